"""The speed page's figures are the saved run's, as benchmarks/docs.py writes them."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


@pytest.mark.skipif(not (ROOT / "docs" / "speed.md").is_file(), reason="needs the source tree")
def test_the_speed_page_holds_the_saved_runs_figures():
    pytest.importorskip("pyperf", reason="needs pyperf")
    result = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "docs.py"), "--check"], capture_output=True,
                            text=True)
    assert result.returncode == 0, "docs/speed.md differs from benchmarks/baseline.json: run python benchmarks/docs.py"
