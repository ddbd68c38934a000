"""
Coverage-guided fuzzing of the XTbML reader with atheris (not part of the test suite).

Each input is written to a file and read with `tables.read_xtbml`; a file that
reads is registered as a user would (one table, or a select grid and its
ultimate). The reader may refuse anything with its documented ValueError; any
other exception is a crash: atheris reports it and saves the input.

    pip install atheris
    PYTHONPATH=python python tests/fuzz/xtbml_fuzz.py -max_total_time=300 \
        -dict=tests/fuzz/xtbml.dict CORPUS_DIR tests/fuzz/xtbml_seeds

(`make fuzz-xtbml` runs this.) Only quorvane.tables.published is instrumented: the
parser is the standard library's expat, the registry the native library.
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

import atheris

with atheris.instrument_imports(include=["quorvane.tables.published"]):
    from quorvane import tables
    from quorvane.tables import published

FILE = Path(tempfile.mkdtemp(prefix="xtbml-fuzz-")) / "input.xml"


def test_one_input(data: bytes) -> None:
    FILE.write_bytes(data)
    try:
        xt = tables.read_xtbml(FILE)
    except ValueError as e:
        assert str(e).startswith(f"XTbML file {str(FILE)!r}"), e  # every refusal names the file
        return
    assert isinstance(xt, published.XTbML)
    if xt.is_select_ultimate:
        assert xt.select_period is not None
    try:
        xt.register("fuzz", replace=True)
    except ValueError:
        pass  # several tables that are not a select grid and its ultimate, or a grid its ultimate does not fit


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
