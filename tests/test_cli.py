"""`python -m quorvane`: the demo's command line and its charts."""

from __future__ import annotations

import subprocess
import sys

import pytest

from quorvane import demo
from quorvane.demo import plots as _plots

PNG = b"\x89PNG\r\n\x1a\n"


def test_help_prints_usage_without_running_the_demo() -> None:
    done = subprocess.run(
        [sys.executable, "-m", "quorvane", "--help"], capture_output=True, text=True, check=True, timeout=120
    )
    assert done.stdout.startswith("usage: python -m quorvane")
    assert "--policies N" in done.stdout and "--plot DIR" in done.stdout
    assert "demo" not in done.stdout.splitlines()[0] and "quorvane" not in done.stderr


@pytest.mark.parametrize("value", ["0", "-3", "many"])
def test_a_bad_policy_count_is_refused_with_the_reason(value: str, capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit) as stop:
        demo.main(["--policies", value])
    assert stop.value.code == 2
    assert f"must be a positive whole number, got '{value}'" in capsys.readouterr().err


def test_plot_writes_every_chart(tmp_path, capsys: pytest.CaptureFixture[str]) -> None:
    demo.main(["--policies", "3", "--plot", str(tmp_path / "charts")])
    out = capsys.readouterr().out
    assert "Block of 3 policies over their terms" in out
    written = sorted(p.name for p in (tmp_path / "charts").iterdir())
    assert written == sorted(_plots.CHARTS)
    for name in written:
        data = (tmp_path / "charts" / name).read_bytes()
        assert data.startswith(PNG) and len(data) > 10_000, name


def test_charts_without_matplotlib_name_the_extra(monkeypatch: pytest.MonkeyPatch, tmp_path) -> None:
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match=r"pip install 'quorvane\[plot\]'"):
        _plots.write_charts(tmp_path, demo.policies(2))


@pytest.mark.parametrize("chart", ["in_force_run_off.png", "block_cash_flows.png"])
def test_block_charts_count_the_policies_asked_for(chart: str) -> None:
    # --policies N sizes every section, the charts included: their titles count the
    # policies of that block still in force, never more than N.
    plt = pytest.importorskip("matplotlib.pyplot")
    fig = _plots.CHARTS[chart](plt, demo.policies(5))
    try:
        title = fig.axes[0].get_title()
    finally:
        plt.close(fig)
    counted = int(title.split(" of the ")[1].split()[0].replace(",", ""))
    assert 0 < counted <= 5, title
