"""The version query against a real pip child and the version comparisons."""

import json
import os
import subprocess
import sys
import textwrap
import types

import pytest

from kraxo_installer.utils import packlet
from kraxo_installer.utils.packlet import get_latest_package_version, is_version_bigger, is_version_equal


@pytest.fixture
def isolated_pip(monkeypatch):
    """pip sees only the index a test gives it, not this machine's mirrors."""
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    for name in ("PIP_FIND_LINKS", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_NO_INDEX"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def simple_index(tmp_path):
    """A file:// simple index with kraxo-demo in three versions, listed unsorted."""
    project = tmp_path / "simple" / "kraxo-demo"
    project.mkdir(parents=True)
    links = []
    for version in ("1.9.1", "2.1.0", "2.0.0"):
        name = f"kraxo_demo-{version}-py3-none-any.whl"
        (project / name).write_bytes(b"")
        links.append(f'<a href="{name}">{name}</a>')
    (project / "index.html").write_text("<html><body>" + "\n".join(links) + "</body></html>")
    return (tmp_path / "simple").as_uri()


def test_latest_version_from_a_real_index(isolated_pip, simple_index):
    assert get_latest_package_version("kraxo-demo", simple_index) == "2.1.0"
    assert get_latest_package_version(package_name="kraxo-demo", index_url=simple_index) == "2.1.0"


def test_failing_query_returns_none(isolated_pip, simple_index):
    assert get_latest_package_version("no-such-package", simple_index) is None


@pytest.fixture
def fake_interpreter(tmp_path, monkeypatch):
    """Replaces packlet.sys by a stand-in whose `executable` is a real script:
    it records its arguments and prints what the test asks for."""

    def make(stdout, status=0):
        record = tmp_path / "argv.json"
        script = tmp_path / "fake-python"
        script.write_text(
            f"#!{sys.executable}\n"
            + textwrap.dedent(
                f"""
                import json, sys
                json.dump(sys.argv[1:], open({str(record)!r}, "w"))
                sys.stdout.write({stdout!r})
                sys.exit({status})
                """
            )
        )
        script.chmod(0o755)
        monkeypatch.setattr(packlet, "sys", types.SimpleNamespace(executable=str(script)))
        return lambda: json.loads(record.read_text())

    return make


@pytest.mark.parametrize(
    "stdout, expected",
    [
        ("pkg (2.1.0)\nAvailable versions: 2.1.0, 2.0.0, 1.9.1\n", "2.1.0"),
        ("Available versions: 1.0,0.9\n", "1.0"),
        ("Available versions: \n", ""),
        ("Available versions: 3.0 \n", "3.0 "),
        ("x Available versions: 9.9\nAvailable versions: 1.2, 1.1\nAvailable versions: 5.0\n", "1.2"),
        ("Available versions: 7.0, Available versions: 6.0\n", "7.0"),
        ("Nothing listed here\n", None),
        ("", None),
    ],
)
def test_output_parsing(fake_interpreter, stdout, expected):
    fake_interpreter(stdout)
    assert get_latest_package_version("pkg") == expected


@pytest.mark.parametrize("index_url", [None, ""])
def test_command_without_index_url(fake_interpreter, index_url):
    argv = fake_interpreter("Available versions: 1.0\n")
    assert get_latest_package_version("kraxo-enterprise", index_url) == "1.0"
    assert argv() == ["-m", "pip", "index", "versions", "kraxo-enterprise"]


def test_command_with_index_url(fake_interpreter):
    argv = fake_interpreter("Available versions: 1.0\n")
    get_latest_package_version("kraxo-enterprise", "https://user:key@example.invalid/simple")
    assert argv() == ["-m", "pip", "index", "versions", "kraxo-enterprise", "--index-url",
                      "https://user:key@example.invalid/simple"]


def test_nonzero_status_returns_none_whatever_the_output(fake_interpreter):
    fake_interpreter("Available versions: 1.0\n", status=3)
    assert get_latest_package_version("pkg") is None


def test_subprocess_errors_propagate(monkeypatch, tmp_path):
    monkeypatch.setattr(packlet, "sys", types.SimpleNamespace(executable=str(tmp_path / "missing")))
    with pytest.raises(FileNotFoundError):
        get_latest_package_version("pkg")
    monkeypatch.undo()
    with pytest.raises(TypeError):
        get_latest_package_version(None)


def test_subprocess_is_looked_up_at_call_time(monkeypatch):
    calls = []

    def run(cmd, **kwargs):
        calls.append((cmd, kwargs))
        return types.SimpleNamespace(returncode=0, stdout="Available versions: 4.2, 4.1")

    monkeypatch.setattr(packlet, "subprocess", types.SimpleNamespace(run=run))
    assert get_latest_package_version("p", "u") == "4.2"
    assert calls == [([sys.executable, "-m", "pip", "index", "versions", "p", "--index-url", "u"],
                      {"capture_output": True, "text": True})]


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "installed, requested, bigger, equal",
    [
        ("1.10", "1.9", True, False),
        ("1.0", "1.0", False, True),
        ("2.0.0rc1", "1.9", True, False),
        ("1.0", "1.0.0", False, True),
        ("1.0", "1.0.1", False, False),
        ("0.9", "1.0", False, False),
        (StrSub("2.0"), "1.0", True, False),
        (None, "1.0", False, False),
        ("1.0", None, False, False),
        (b"2.0", "1.0", False, False),
        ("2.0", b"1.0", False, False),
        (2, "1.0", False, False),
        ("not a version", "1.0", False, False),
        ("1.0", "1.0-bad-", False, False),
        ("", "", False, False),
    ],
)
def test_comparisons(installed, requested, bigger, equal):
    assert is_version_bigger(installed, requested) is bigger
    assert is_version_equal(installed, requested) is equal


def test_comparison_errors_other_than_invalid_version_propagate(monkeypatch):
    def broken(text):
        raise ZeroDivisionError(text)

    monkeypatch.setattr(packlet, "Version", broken)
    with pytest.raises(ZeroDivisionError):
        is_version_bigger("1.0", "1.0")
    # an InvalidVersion of a replaced class is the one caught
    monkeypatch.setattr(packlet, "InvalidVersion", ZeroDivisionError)
    assert is_version_equal("1.0", "1.0") is False


def test_pip_is_run_not_imported():
    code = "import sys, kraxo_installer.utils.packlet; print('pip' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"
