"""The front-end example of the README, run as written: against a real package index on
127.0.0.1 (the sample session's), with a real pip child, and shown in the README as it stands
in examples/front_end.py."""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest
from _support import UNDER_WINE
from test_sample_session import environment, record_file

from kraxo_installer.constants import ACTION_SUCCESS_MESSAGE, ADDITIONAL_DEPS_MESSAGE_PREFIX, SUMMARY_SUCCESS_MESSAGE

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "front_end.py"
SAMPLE = ROOT / "examples" / "sample_session.py"
KEY = "KX-F00D-CAFE-0001"

pytestmark = pytest.mark.skipif(not EXAMPLE.is_file(), reason="needs the source tree (the tests run from a copy of tests/)")


def load_sample():
    spec = importlib.util.spec_from_file_location("sample_session", SAMPLE)
    sample = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(sample)
    return sample


@pytest.fixture
def index_url(tmp_path):
    sample = load_sample()
    server = sample.IndexServer(sample.build_wheels(tmp_path / "wheels"), sample.USER, KEY)
    server.start()
    yield sample.credentials_url(f"http://127.0.0.1:{server.port}/simple/", sample.USER, KEY)
    server.stop()


@pytest.mark.skipif(not (ROOT / "README.md").is_file(), reason="needs the source tree's README")
def test_readme_shows_the_example_as_it_stands():
    readme = (ROOT / "README.md").read_text()
    example = EXAMPLE.read_text()
    body = example[example.index("from kraxo_installer.utils import"):example.index('\n\nif __name__ == "__main__":')]
    assert body in readme


def test_the_example_installs_from_an_index(tmp_path, index_url):
    site = tmp_path / "site"
    env = {name: value for name, value in environment(tmp_path).items() if not name.startswith("PIP_")}
    env.update(
        KRAXO_INDEX_URL=index_url,
        PIP_TARGET=str(site),  # installed into the test's folder; on the path, so the listing sees it
        PYTHONPATH=str(site),
        PIP_CONFIG_FILE=os.devnull,
        PIP_NO_CACHE_DIR="1",
        PIP_NO_INPUT="1",
        PIP_DISABLE_PIP_VERSION_CHECK="1",
    )
    result = subprocess.run([sys.executable, str(EXAMPLE)], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = [line.rsplit("\r", 1)[-1] for line in result.stdout.split("\n")]
    assert lines[0].startswith("Index: http://demo:****@127.0.0.1")
    assert f"kraxo-enterprise (version 2.0.0) - {ACTION_SUCCESS_MESSAGE['install']}" in lines
    assert f"{ADDITIONAL_DEPS_MESSAGE_PREFIX} (kraxo-enterprise-geo)." in lines
    assert SUMMARY_SUCCESS_MESSAGE["install"] in "\n".join(lines)
    assert KEY not in result.stdout + result.stderr
    assert set(record_file(tmp_path).read_text().split()) == {"kraxo-enterprise", "kraxo-enterprise-geo"}


def test_the_example_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy", reason="needs mypy")
    options = []
    if UNDER_WINE:
        # mypy's native parser loads bcryptprimitives.dll, which wine 8 lacks: its Python parser there.
        (tmp_path / "mypy.ini").write_text("[mypy]\nnative_parser = False\n")
        options = ["--config-file", str(tmp_path / "mypy.ini")]
    result = subprocess.run([sys.executable, "-m", "mypy", *options, "--strict", "--no-incremental", str(EXAMPLE)],
                            capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
