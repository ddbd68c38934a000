"""`python -m quorvane`: the demo's command line (``--help`` lists its options)."""

from quorvane.demo import main

__all__: list[str] = []

main()
