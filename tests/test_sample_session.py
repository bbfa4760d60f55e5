"""The sample installer session, end to end: a real pip child installing from a real index
served on 127.0.0.1, run the way a person runs it, and read the way a person reads it."""

import json
import os
import re
import select
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

import pytest

from _support import WINDOWS, needs_pty
from kraxo_installer.constants import (
    ACTION_ERROR_MESSAGE,
    ACTION_SUCCESS_ALREADY_INSTALLED,
    ACTION_SUCCESS_MESSAGE,
    ADDITIONAL_DEPS_MESSAGE_PREFIX,
    SUMMARY_SUCCESS_MESSAGE,
    SUMMARY_WARNING_MESSAGE,
)
from kraxo_installer.utils import errlet

SAMPLE = Path(__file__).resolve().parents[1] / "examples" / "sample_session.py"
KEY = "KX-5EC2-E7B0-77A1"
SEED = b"  other-package  \n\nkraxo-enterprise-ml\r\n"


def environment(tmp_path, **extra):
    """The session's environment: the user's data folder and the temporary folder in tmp_path."""
    (tmp_path / "tmp").mkdir(exist_ok=True)
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"), TMPDIR=str(tmp_path / "tmp"))
    if WINDOWS:  # platformdirs' and tempfile's folders there
        env.update(WIN_PD_OVERRIDE_LOCAL_APPDATA=str(tmp_path / "data"), TMP=str(tmp_path / "tmp"),
                   TEMP=str(tmp_path / "tmp"))
    env.pop("KRAXO_LICENSE_KEY", None)
    env.update(extra)
    return env


def record_file(tmp_path):
    # The per-user folder: data/<application> on Linux, data/<author>/<application> on Windows.
    folder = tmp_path / "data" / "Taloquin" if WINDOWS else tmp_path / "data"
    return folder / "KRAXO-Installer" / "installed_packages.txt"


# The result lines of a session: installed, the same version again, a version the index lacks.
RESULT_LINES = [
    f"kraxo-enterprise (version 2.0.0) - {ACTION_SUCCESS_MESSAGE['install']}",
    f"kraxo-enterprise (version 2.0.0) - {ACTION_SUCCESS_ALREADY_INSTALLED['install']}",
    f"kraxo-enterprise (version 9.9.9) - {ACTION_ERROR_MESSAGE['install']}",
]


def screen(output):
    """The lines as a terminal leaves them: what follows the last carriage return of each."""
    return [line.rsplit("\r", 1)[-1] for line in output.replace("\r\n", "\n").split("\n")]


# Put on PYTHONPATH, it makes every Python process of a session (the session itself, the pip
# children and theirs) write one line per child it starts: the command and the PIP_INDEX_URL
# handed to the child, if any.
CHILD_RECORDER = """
import json, os, sys

def split(command_line):
    # Windows audits the command line made of the arguments: taken apart as the child does.
    import ctypes
    from ctypes import wintypes

    shell32 = ctypes.WinDLL("shell32")
    shell32.CommandLineToArgvW.restype = ctypes.POINTER(wintypes.LPWSTR)
    count = ctypes.c_int()
    words = shell32.CommandLineToArgvW(command_line, ctypes.byref(count))
    return [words[i] for i in range(count.value)]

def record(event, args):
    if event == "subprocess.Popen":
        _, argv, _, env = args
        if os.name == "nt" and isinstance(argv, str):
            argv = split(argv)
        argv = [argv] if isinstance(argv, (str, bytes, os.PathLike)) else list(argv)
        with open({log!r}, "a") as log:
            log.write(json.dumps([[os.fsdecode(arg) for arg in argv], (env or {{}}).get("PIP_INDEX_URL")]) + "\\n")

sys.addaudithook(record)
"""


def run(tmp_path, *args, key=KEY, **extra):
    """The session in a child process; its output as written (carriage returns kept)."""
    result = subprocess.run(
        [sys.executable, str(SAMPLE), *args],
        env=environment(tmp_path, KRAXO_LICENSE_KEY=key, **extra),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=120,
    )
    result.stdout, result.stderr = result.stdout.decode(), result.stderr.decode()
    if WINDOWS:  # each line end written in text mode is CR LF there; the session's own carriage returns stay
        result.stdout, result.stderr = result.stdout.replace("\r\n", "\n"), result.stderr.replace("\r\n", "\n")
    return result


def unauthorized_message(detail):
    class Response:
        status_code = 401
        text = detail

        def json(self):
            raise ValueError("not JSON")

    with pytest.raises(PermissionError) as raised:
        errlet.handle_http_error_response(Response())
    return str(raised.value)


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    """One default run, over a user's record that already holds names."""
    tmp_path = tmp_path_factory.mktemp("session")
    record_file(tmp_path).parent.mkdir(parents=True)
    record_file(tmp_path).write_bytes(SEED)
    (tmp_path / "recorder").mkdir()
    (tmp_path / "recorder" / "sitecustomize.py").write_text(CHILD_RECORDER.format(log=str(tmp_path / "children.jsonl")))
    result = run(tmp_path, PYTHONPATH=str(tmp_path / "recorder"))
    return tmp_path, result


def test_session_reads_as_a_whole_installation(session):
    tmp_path, result = session
    assert result.returncode == 0, result.stderr
    lines = screen(result.stdout)

    assert "Verifying system requirements for KRAXO Enterprise: " in lines
    passed = "Result: Passed" in lines
    assert passed or "Result: Failed" in lines
    assert f"   The check ended with status {0 if passed else 1}; the session carries on." in lines

    assert re.search(r"^   Index URL: http://demo:\*\*\*\*@127\.0\.0\.1/simple/$", result.stdout, re.M)
    assert "   Newest kraxo-enterprise on the index: 2.0.0" in lines
    assert "   KRAXO Enterprise packages now: kraxo-enterprise 2.0.0, kraxo-enterprise-geo 1.1.0" in lines

    # The progress line runs before each result line, on the same terminal line.
    assert "\rkraxo-enterprise (version 2.0.0) .  " in result.stdout
    assert [line for line in lines if " - " in line] == RESULT_LINES
    assert "   pip: ERROR: No matching distribution found for kraxo-enterprise==9.9.9" in lines

    assert f"{ADDITIONAL_DEPS_MESSAGE_PREFIX} (kraxo-enterprise-geo)." in lines
    assert "   Recorded packages: kraxo-enterprise, kraxo-enterprise-geo, kraxo-enterprise-ml, other-package" in lines
    summaries = [line for line in lines if line in (SUMMARY_SUCCESS_MESSAGE["install"], SUMMARY_WARNING_MESSAGE["install"])]
    assert summaries == [SUMMARY_SUCCESS_MESSAGE["install"], SUMMARY_WARNING_MESSAGE["install"]]

    assert "   GET http://demo:****@127.0.0.1/simple/kraxo-enterprise/ answered 401" in lines
    assert f"   PermissionError: {unauthorized_message('license key not recognised')}" in lines


def test_key_never_shown(session):
    _, result = session
    assert KEY not in result.stdout + result.stderr


def shown_forms(key, output):
    """The forms of the key found in the output: as it is, and percent-encoded as in a URL."""
    return {form for form in (key, urllib.parse.quote(key, safe=""), urllib.parse.quote(key)) if form in output}


@pytest.mark.parametrize(
    "key",
    [
        "k[1]#x/y@z",  # each of these ends or splits the credentials of a URL left as it is
        "a:b@c%41 +?&=;\\\t\x1b[A",  # a percent sign, blanks, an arrow key's escape sequence
        "Schlüssel-é",  # Latin-1 beyond ASCII: pip sends the key as Latin-1 text
        "KX-0000-0000-WRONG",  # the wrong key the session once tried: it must stay wrong
    ],
    ids=["url-characters", "percent-and-controls", "latin-1", "a-once-wrong-key"],
)
def test_any_key_installs_and_stays_hidden(tmp_path, key):
    """A key is one part of the index URL, whatever it holds, and is shown in no form."""
    result = run(tmp_path, key=key)
    assert result.returncode == 0, result.stderr
    lines = screen(result.stdout)
    assert "   Index URL: http://demo:****@127.0.0.1/simple/" in lines
    assert "   Newest kraxo-enterprise on the index: 2.0.0" in lines
    assert [line for line in lines if " - " in line] == RESULT_LINES
    assert "   KRAXO Enterprise packages now: kraxo-enterprise 2.0.0, kraxo-enterprise-geo 1.1.0" in lines
    assert any(line.startswith("   PermissionError: Unauthorized: ") for line in lines)
    assert shown_forms(key, result.stdout + result.stderr) == set()


def test_key_pip_cannot_send_is_refused(tmp_path):
    """pip sends a key as Latin-1 text: a key beyond it is refused up front, without showing it."""
    key = "KX-€-1"
    result = run(tmp_path, key=key)
    assert result.returncode == 2
    assert "pip cannot send" in result.stderr
    assert shown_forms(key, result.stdout + result.stderr) == set()


def test_key_on_no_command_line(session):
    """Every local user can read a process's command line: the key reaches pip in its environment."""
    tmp_path, _ = session
    children = [json.loads(line) for line in (tmp_path / "children.jsonl").read_text().splitlines()]
    assert [argv for argv, _ in children if any(KEY in arg for arg in argv)] == []
    pip_children = {tuple(argv[3:5]): index_url for argv, index_url in children if argv[1:3] == ["-m", "pip"]}
    assert pip_children.keys() == {("index", "versions"), ("install", "--no-cache-dir")}
    assert all(KEY in index_url for index_url in pip_children.values())


def test_machine_left_as_found(session):
    tmp_path, _ = session
    assert record_file(tmp_path).read_bytes() == SEED
    assert list((tmp_path / "tmp").iterdir()) == []


@pytest.mark.parametrize(
    ("args", "record"),
    [
        ((), None),
        (("--keep-record",), "kraxo-enterprise\nkraxo-enterprise-geo\n"),
    ],
    ids=["restored", "kept"],
)
def test_record_of_a_first_installation(tmp_path, args, record):
    result = run(tmp_path, *args)
    assert result.returncode == 0, result.stderr
    if record is None:
        assert not (tmp_path / "data").exists()
    else:
        assert record_file(tmp_path).read_text() == record


@pytest.mark.parametrize(
    "keys",
    [
        list(KEY),
        # A terminal sends an arrow key as one escape sequence; the prompt takes it in as text.
        [*KEY[:5], "\x1b[D", *KEY[5:], "\x1b[A"],
    ],
    ids=["plain", "arrow-keys"],
)
@needs_pty
def test_interactive_key_entry_on_a_terminal(tmp_path, keys):
    """The key typed at the masked prompt is the one the index accepts; only stars are echoed."""
    typed = "".join(keys)
    master, slave = os.openpty()
    child = subprocess.Popen(
        [sys.executable, str(SAMPLE), "--interactive"],
        env=environment(tmp_path, TERM="dumb"),
        stdin=slave, stdout=slave, stderr=slave,
        close_fds=True,
    )
    os.close(slave)
    output = b""

    def read_until(predicate, limit=60):
        nonlocal output
        deadline = time.monotonic() + limit
        while not predicate() and time.monotonic() < deadline:
            if select.select([master], [], [], 0.05)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the child has closed the terminal
                    return
                if not chunk:
                    return
                output += chunk

    import termios

    def raw():
        # On Linux the master reports the terminal's own attributes.
        return not termios.tcgetattr(master)[3] & termios.ICANON

    try:
        read_until(lambda: b"License key" in output)
        for key in [*keys, "\r"]:
            read_until(raw)
            stars = output.count(b"*")
            os.write(master, key.encode())
            if key != "\r":
                read_until(lambda: output.count(b"*") >= stars + len(key))
        # Everything up to the child's end of the terminal (EOF), however long
        # the session takes (minutes under an emulator).
        read_until(lambda: False, limit=900)
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            child.kill()
        os.close(master)

    text = output.decode()
    assert "License key for the demo index (Enter for a made-up one): " + "*" * len(typed) + "\r\n" in text
    assert shown_forms(typed, text) == set()
    assert [line for line in screen(text) if " - " in line] == RESULT_LINES


def test_an_index_that_cannot_be_asked_is_explained_in_pips_words(tmp_path):
    # Nothing listens on port 9 of the loopback; pip gives up at once without retries.
    code = ("import importlib.util, sys\n"
            f"spec = importlib.util.spec_from_file_location('sample', {str(SAMPLE)!r})\n"
            "sample = importlib.util.module_from_spec(spec)\n"
            "spec.loader.exec_module(sample)\n"
            f"print(sample.pip_index_error('kraxo-enterprise', 'http://demo:{KEY}@127.0.0.1:9/simple/', {KEY!r}))\n")
    env = environment(tmp_path, PIP_CONFIG_FILE=os.devnull, PIP_RETRIES="0", PIP_DISABLE_PIP_VERSION_CHECK="1")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "ERROR: No matching distribution found for kraxo-enterprise" in result.stdout
    assert KEY not in result.stdout and "experimental" not in result.stdout
