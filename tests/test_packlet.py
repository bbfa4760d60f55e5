"""The version query against a real pip child and the version comparisons."""

import importlib.util
import json
import os
import subprocess
import sys
import textwrap
import threading
import types
from pathlib import Path

import pytest

from _support import StrSubclass
from kraxo_installer.utils import packlet
from kraxo_installer.utils.packlet import get_latest_package_version, is_version_bigger, is_version_equal


SAMPLE = Path(__file__).resolve().parents[1] / "examples" / "sample_session.py"
KEY = "KX-5EC2-E7B0-77A1"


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
def authenticated_index(tmp_path):
    """The sample session's index on 127.0.0.1 (kraxo-enterprise 1.0.0 and 2.0.0), open to the
    user "demo" with KEY; gives the index URL with a key of the test's choosing."""
    spec = importlib.util.spec_from_file_location("sample_session", SAMPLE)
    sample = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(sample)
    server = sample.IndexServer(sample.build_wheels(tmp_path / "wheels"), "demo", KEY)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield lambda key: f"http://demo:{key}@127.0.0.1:{server.port}/simple/"
    server.shutdown()
    server.server_close()


@pytest.fixture
def recorded_runs(monkeypatch):
    """The real subprocess.run, with every call's command and keywords recorded."""
    calls = []

    def run(cmd, **kwargs):
        calls.append((list(cmd), kwargs))
        return subprocess.run(cmd, **kwargs)

    monkeypatch.setattr(packlet, "subprocess", types.SimpleNamespace(run=run))
    return calls


@pytest.mark.parametrize("key, expected", [(KEY, "2.0.0"), ("KX-0000-0000-WRONG", None)], ids=["right", "wrong"])
def test_key_reaches_a_real_pip_through_its_environment(isolated_pip, authenticated_index, recorded_runs, capfd,
                                                        key, expected):
    url = authenticated_index(key)
    assert get_latest_package_version("kraxo-enterprise", url) == expected
    [(cmd, kwargs)] = recorded_runs
    assert not [arg for arg in cmd if key in arg]
    assert cmd == [sys.executable, "-m", "pip", "index", "versions", "kraxo-enterprise"]
    assert kwargs == {"capture_output": True, "text": True, "env": {**os.environ, "PIP_INDEX_URL": url}}
    assert capfd.readouterr() == ("", "")


@pytest.fixture
def fake_interpreter(tmp_path, monkeypatch):
    """Replaces packlet.sys by a stand-in whose `executable` is a real script: it records its
    arguments and its environment and prints what the test asks for."""

    def make(stdout, status=0):
        record = tmp_path / "seen.json"
        program = textwrap.dedent(
            f"""
            import json, os, sys
            json.dump([sys.argv[1:], dict(os.environ)], open({str(record)!r}, "w"))
            sys.stdout.write({stdout!r})
            sys.exit({status})
            """
        )
        if sys.platform == "win32":
            # Windows starts no "#!" script: a batch file runs the program
            # with this interpreter, its arguments and exit status passed on.
            (tmp_path / "fake-python.py").write_text(program)
            script = tmp_path / "fake-python.cmd"
            script.write_text(f'@"{sys.executable}" "{tmp_path / "fake-python.py"}" %*\r\n@exit /b %errorlevel%\r\n')
        else:
            script = tmp_path / "fake-python"
            script.write_text(f"#!{sys.executable}\n{program}")
            script.chmod(0o755)
        monkeypatch.setattr(packlet, "sys", types.SimpleNamespace(executable=str(script)))
        return lambda: json.loads(record.read_text())

    return make


PIP_OUTPUT_CASES = [
    ("pkg (2.1.0)\nAvailable versions: 2.1.0, 2.0.0, 1.9.1\n", "2.1.0"),
    ("Available versions: 1.0,0.9\n", "1.0"),
    ("Available versions: \n", ""),
    ("Available versions: 3.0 \n", "3.0 "),
    ("x Available versions: 9.9\nAvailable versions: 1.2, 1.1\nAvailable versions: 5.0\n", "1.2"),
    ("Available versions: 7.0, Available versions: 6.0\n", "7.0"),
    ("Nothing listed here\n", None),
    ("", None),
]


@pytest.mark.parametrize("stdout, expected", PIP_OUTPUT_CASES)
def test_output_parsing(fake_interpreter, stdout, expected):
    fake_interpreter(stdout)
    assert get_latest_package_version("pkg") == expected


@pytest.mark.parametrize("index_url", [None, ""])
def test_command_without_index_url(fake_interpreter, index_url):
    seen = fake_interpreter("Available versions: 1.0\n")
    assert get_latest_package_version("kraxo-enterprise", index_url) == "1.0"
    assert seen()[0] == ["-m", "pip", "index", "versions", "kraxo-enterprise"]


CALLERS_INDEX = "https://mirror.invalid/simple"


@pytest.mark.parametrize(
    "index_url, credentials",
    [
        ("https://user:SECRET@example.invalid/simple", True),
        ("https://SECRET@example.invalid/simple", True),  # a token as the user name
        ("https://:SECRET@example.invalid:8443/simple", True),
        ("https://@example.invalid/simple", True),  # an empty user name is still one
        ("http://user:SECRET@[::1/simple", True),  # too malformed to split
        (StrSubclass("https://user:SECRET@example.invalid/simple"), True),
        ("https://example.invalid/simple", False),
        ("https://example.invalid/simple/@scope/", False),  # "@" outside the network location
        ("file:///srv/simple", False),
        ("u", False),
    ],
    ids=["user-and-key", "token-as-user", "key-only", "empty-user", "malformed", "str-subclass",
         "no-credentials", "at-sign-in-path", "file", "bare-word"],
)
def test_index_url_with_credentials_goes_to_the_child_environment(fake_interpreter, monkeypatch, index_url,
                                                                  credentials):
    monkeypatch.setenv("PIP_INDEX_URL", CALLERS_INDEX)
    monkeypatch.setenv("KRAXO_CALLER_SETTING", "kept")
    seen = fake_interpreter("Available versions: 1.0\n")
    assert get_latest_package_version("kraxo-enterprise", index_url) == "1.0"
    argv, environ = seen()
    assert environ["KRAXO_CALLER_SETTING"] == "kept"
    if credentials:
        assert argv == ["-m", "pip", "index", "versions", "kraxo-enterprise"]
        assert environ["PIP_INDEX_URL"] == index_url
    else:
        assert argv == ["-m", "pip", "index", "versions", "kraxo-enterprise", "--index-url", index_url]
        assert environ["PIP_INDEX_URL"] == CALLERS_INDEX


def test_nonzero_status_returns_none_whatever_the_output(fake_interpreter):
    fake_interpreter("Available versions: 1.0\n", status=3)
    assert get_latest_package_version("pkg") is None


def failed_exec_is_reported():
    """Whether starting a missing program raises here. Under user-mode
    emulation (qemu-user runs a child's exec itself) the child just exits
    with status 127 and the parent hears of no error."""
    try:
        subprocess.run(["/nonexistent/program"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except FileNotFoundError:
        return True
    return False


def test_missing_interpreter_propagates(monkeypatch, tmp_path):
    if not failed_exec_is_reported():
        pytest.skip("this system reports no failed exec to the parent (user-mode emulation)")
    monkeypatch.setattr(packlet, "sys", types.SimpleNamespace(executable=str(tmp_path / "missing")))
    with pytest.raises(FileNotFoundError):
        get_latest_package_version("pkg")


def test_subprocess_errors_propagate(monkeypatch):
    with pytest.raises(TypeError):
        get_latest_package_version(None)
    with pytest.raises(TypeError):
        get_latest_package_version("pkg", 5)  # no str: it goes on the command line, as ever
    monkeypatch.setattr(packlet, "urlsplit", lambda url: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        get_latest_package_version("pkg", "https://user:key@example.invalid/simple")


def test_subprocess_is_looked_up_at_call_time(monkeypatch):
    calls = []

    def run(cmd, **kwargs):
        calls.append((cmd, kwargs))
        return types.SimpleNamespace(returncode=0, stdout="Available versions: 4.2, 4.1")

    monkeypatch.setattr(packlet, "subprocess", types.SimpleNamespace(run=run))
    assert get_latest_package_version("p", "u") == "4.2"
    monkeypatch.setattr(packlet, "os", types.SimpleNamespace(environ={"HOME": "/h"}))
    assert get_latest_package_version("p", "https://key@h/s") == "4.2"
    monkeypatch.setattr(packlet, "urlsplit", lambda url: types.SimpleNamespace(username=None, password="key"))
    assert get_latest_package_version("p", "u") == "4.2"
    command = [sys.executable, "-m", "pip", "index", "versions", "p"]
    assert calls == [
        (command + ["--index-url", "u"], {"capture_output": True, "text": True}),
        (command, {"capture_output": True, "text": True, "env": {"HOME": "/h", "PIP_INDEX_URL": "https://key@h/s"}}),
        (command, {"capture_output": True, "text": True, "env": {"HOME": "/h", "PIP_INDEX_URL": "u"}}),
    ]


COMPARISON_CASES = [
    ("1.10", "1.9", True, False),
    ("1.0", "1.0", False, True),
    ("2.0.0rc1", "1.9", True, False),
    ("1.0", "1.0.0", False, True),
    ("1.0", "1.0.1", False, False),
    ("0.9", "1.0", False, False),
    (StrSubclass("2.0"), "1.0", True, False),
    (None, "1.0", False, False),
    ("1.0", None, False, False),
    (b"2.0", "1.0", False, False),
    ("2.0", b"1.0", False, False),
    (2, "1.0", False, False),
    ("not a version", "1.0", False, False),
    ("1.0", "1.0-bad-", False, False),
    ("", "", False, False),
]


@pytest.mark.parametrize("installed, requested, bigger, equal", COMPARISON_CASES)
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
