"""`make demo` runs the whole projection end to end."""

from __future__ import annotations

import pytest

from quorvane import demo


def test_demo_runs_every_section(capsys: pytest.CaptureFixture[str]) -> None:
    demo.main()
    out = capsys.readouterr().out
    for heading in (
        "internal rates of return",
        "Durations and the value of premiums still due",
        "Mortality per projection month",
        "Smith-Wilson",
        "Universal-life projection of the block",
    ):
        assert heading in out
    assert "Block of 8 policies over their terms: premiums" in out
