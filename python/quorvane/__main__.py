"""`python -m quorvane` runs the demo."""

from quorvane.demo import main

__all__: list[str] = []

main()
