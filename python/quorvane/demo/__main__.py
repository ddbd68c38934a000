"""`python -m quorvane.demo`: the demo's command line, as ``python -m quorvane``."""

from quorvane.demo import main

__all__: list[str] = []

main()
