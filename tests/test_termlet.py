import inspect
import os
import select
import subprocess
import sys
import textwrap
import time
import types

import pytest

from _support import WINDOWS, PolledChild, Stream, needs_pty
from kraxo_installer import constants as C
from kraxo_installer.utils import termlet

PKG = "kraxo-enterprise"


def run_child(code):
    """A finished child of the running interpreter."""
    proc = subprocess.Popen([sys.executable, "-c", code])
    proc.wait()
    return proc


@pytest.fixture(scope="module")
def children():
    killed = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    killed.kill()
    killed.wait()
    return {
        0: run_child("pass"),
        1: run_child("raise SystemExit(1)"),
        2: run_child("raise SystemExit(2)"),
        -9: killed,
    }


# ---------------------------------------------------------------------------
# The module as Python sees it


def test_module_frame():
    assert termlet.__doc__ == "Utility functions for securely handling password input with character masking."
    functions = [n for n, v in vars(termlet).items() if inspect.isroutine(v) and not n.startswith("_")]
    assert functions[:2] == ["urlparse", "urlunparse"]
    assert functions[2:] == [
        "is_version_bigger", "is_version_equal",
        "print_with_flush",
        "handle_keypress", "get_password", "get_char_win", "get_char_unix", "get_password_input",
        "print_message", "handle_process_exit_code", "display_progress_animation",
        "print_warning_base_connector_package_installed", "print_additional_dependencies_installed",
        "print_package_summary", "mask_license_key",
    ]
    for name in ["ExitCode", "ENTER_KEY", "BACKSPACE_KEYS", "SUMMARY_WARNING_MESSAGE", "ADDITIONAL_DEPS_MESSAGE_PREFIX"]:
        assert getattr(termlet, name) is getattr(C, name)
    assert termlet.sys is sys and termlet.time is time
    assert str(inspect.signature(termlet.get_password_input)) == "(prompt='Enter your license key: ')"
    assert str(inspect.signature(termlet.display_progress_animation)) == (
        "(process, package, version=None, action=None, installed_packages=None, upgrade=False, show_version=False)"
    )
    assert str(inspect.signature(termlet.handle_process_exit_code)) == (
        "(process, package, printable_package, version=None, action=None, installed_packages=None, upgrade=False)"
    )
    assert termlet.handle_keypress.__doc__ == "Handles user keypresses: backspace and normal characteracter input."
    assert termlet.get_char_unix.__doc__ == "Unix-specific character reading function."
    assert termlet.print_package_summary.__doc__.splitlines()[:3] == [
        "Print a summary message indicating that whether or not the installation was successful.",
        "",
        "    Args:",
    ]
    with pytest.raises(TypeError, match=r"^handle_keypress\(\) missing 1 required positional argument: 'password'$"):
        termlet.handle_keypress("a")
    with pytest.raises(TypeError, match=r"^get_char_unix\(\) takes 0 positional arguments but 1 was given$"):
        termlet.get_char_unix(0)


# ---------------------------------------------------------------------------
# Flushed writes and messages


def test_print_with_flush_and_print_message(monkeypatch):
    out = Stream()
    monkeypatch.setattr(sys, "stdout", out)  # the sys.stdout of the moment is used
    assert termlet.print_with_flush("a\rb") is None
    assert termlet.print_message("line") is None
    assert out.events[:2] == [("write", "a\rb"), ("flush",)]
    assert out.getvalue() == "a\rbline\n"
    assert ("flush",) not in out.events[2:]


def test_globals_are_read_at_call_time(monkeypatch, capsys):
    out = Stream()
    monkeypatch.setattr(termlet, "sys", types.SimpleNamespace(stdout=out, platform="linux"))
    termlet.print_with_flush("x")
    assert out.events == [("write", "x"), ("flush",)]
    monkeypatch.undo()

    echoed, printed = [], []
    monkeypatch.setattr(termlet, "print_with_flush", echoed.append)
    monkeypatch.setattr(termlet, "print_message", printed.append)
    assert termlet.handle_keypress("k", "") == "k"
    termlet.print_package_summary("install", {}, True)
    assert echoed == ["*"] and printed == ["\n" + C.SUMMARY_SUCCESS_MESSAGE["install"]]
    monkeypatch.setattr(termlet, "print", printed.append, raising=False)  # shadows the builtin
    termlet.print_message("via global print")
    assert printed[-1] == "via global print"
    assert capsys.readouterr().out == ""

    monkeypatch.delattr(termlet, "ExitCode")
    with pytest.raises(NameError, match="^name 'ExitCode' is not defined$"):
        termlet.handle_process_exit_code(types.SimpleNamespace(returncode=0), PKG, PKG)


# ---------------------------------------------------------------------------
# The result line and the progress animation

S, UPD, INS, ERR = C.ACTION_SUCCESS_MESSAGE, C.ACTION_SUCCESS_ALREADY_UPDATED, C.ACTION_SUCCESS_ALREADY_INSTALLED, C.ACTION_ERROR_MESSAGE


class Untouchable:
    """installed_packages that must never be read."""

    def __bool__(self):
        raise AssertionError("read")

    def get(self, key):
        raise AssertionError("read")


RESULT_LINE_CASES = [
    # upgrade: installed newer, equal, older
    (0, "install", {PKG: "2.0"}, "1.0", True, UPD["install"]),
    (0, "install", {PKG: "1.0"}, "1.0.0", 1, UPD["install"]),
    (0, "install", {PKG: "1.0"}, "2.0", True, S["install"]),
    # plain install: installed newer, equal, older
    (0, "install", {PKG: "2.0"}, "1.0", False, S["install"]),
    (0, "install", {PKG: "1.0"}, "1.0", False, INS["install"]),
    (0, "install", {PKG: "1.0"}, "2.0", False, S["install"]),
    # nothing installed to compare with, or nothing to compare against
    (0, "install", None, "1.0", True, S["install"]),
    (0, "install", {}, "1.0", False, S["install"]),
    (0, "install", {"other": "1.0"}, "1.0", False, S["install"]),
    (0, "install", {PKG: ""}, "1.0", True, S["install"]),
    (0, "install", {PKG: "1.0"}, None, True, S["install"]),
    (0, "install", {PKG: "1.0"}, "not-a-version", True, S["install"]),
    # other actions never read the installed versions
    (0, "download", Untouchable(), "1.0", True, S["download"]),
    (0, None, Untouchable(), None, False, "None"),
    # failures: every code that is not success, a signal included
    (1, "install", {PKG: "1.0"}, "1.0", True, ERR["install"]),
    (2, "download", None, None, False, ERR["download"]),
    (-9, "install", None, None, False, ERR["install"]),
    (1, "upgrade", None, None, False, "None"),
]


@pytest.mark.parametrize("rc, action, installed, version, upgrade, message", RESULT_LINE_CASES)
def test_result_line(children, capsys, rc, action, installed, version, upgrade, message):
    termlet.handle_process_exit_code(children[rc], PKG, "Shown Name", version, action, installed, upgrade)
    assert capsys.readouterr().out == f"\rShown Name - {message}\n"


def frames(name):
    return [f"\r{name} .  ", f"\r{name} .. ", f"\r{name} ..."]


ENDED_CHILD_CASES = [
    (True, "1.0", f"{PKG} (version 1.0)", INS["install"]),
    (True, None, PKG, S["install"]),
    (True, "", PKG, S["install"]),
    (False, "1.0", PKG, INS["install"]),
]


@pytest.mark.parametrize("show_version, version, shown, message", ENDED_CHILD_CASES)
def test_animation_of_an_ended_child(children, capsys, show_version, version, shown, message):
    start = time.monotonic()
    termlet.display_progress_animation(children[0], PKG, version, "install", {PKG: "1.0"}, False, show_version)
    assert time.monotonic() - start >= 0.3
    # one frame, one sleep, then the result line; the version key is the bare package
    assert capsys.readouterr().out == frames(shown)[0] + f"\r{shown} - {message}\n"


@pytest.mark.parametrize("code, message", [("import time; time.sleep(1)", S["install"]), ("import time; time.sleep(1); raise SystemExit(3)", ERR["install"])])
def test_animation_of_a_running_child(capsys, code, message):
    proc = subprocess.Popen([sys.executable, "-c", code])
    try:
        termlet.display_progress_animation(proc, PKG, action="install")
    finally:
        proc.wait()
    out = capsys.readouterr().out
    assert out.endswith(f"\r{PKG} - {message}\n") and out.count("\n") == 1
    shown = out[: -len(f"\r{PKG} - {message}\n")]
    count = shown.count("\r")
    assert count >= 4  # about a second at 0.3 s per frame
    assert shown == "".join(frames(PKG)[i % 3] for i in range(count))


def test_animation_interrupted_leaves_the_frame(children, capsys, monkeypatch):
    def sleep(seconds):
        assert seconds == 0.3
        raise KeyboardInterrupt

    monkeypatch.setattr(termlet, "time", types.SimpleNamespace(sleep=sleep))
    with pytest.raises(KeyboardInterrupt):
        termlet.display_progress_animation(children[0], PKG, action="install")
    assert capsys.readouterr().out == frames(PKG)[0]


def test_animation_polls_until_done(capsys, monkeypatch):
    sleeps = []
    monkeypatch.setattr(termlet, "time", types.SimpleNamespace(sleep=sleeps.append))

    termlet.display_progress_animation(PolledChild(4), PKG, "1.0", "download", show_version=True)
    name = f"{PKG} (version 1.0)"
    assert capsys.readouterr().out == "".join(frames(name)[i % 3] for i in range(5)) + f"\r{name} - {S['download']}\n"
    assert sleeps == [0.3] * 5


# ---------------------------------------------------------------------------
# Masked entry with a scripted reader


def reader(*keys):
    it = iter(keys)
    return lambda: next(it)


ERASE = "\b \b"


PASSWORD_CASES = [
    (["a", "b", "c", "\r"], "abc", "***\n"),
    ([b"a", b"b", b"c", b"\r"], "abc", "***\n"),
    (["x", "\n"], "x", "*\n"),
    ([b"\n"], "", "\n"),
    (["\x7f", "a", "b", "\x08", "\r"], "a", "**" + ERASE + "\n"),
    (["a", "\x7f", "\x7f", "\x7f", "b", "\r"], "b", "*" + ERASE + "*\n"),
    (["\x03", "\x1b", "\r"], "\x03\x1b", "**\n"),
    ([b"\xc3\xa9", "\u20ac", "\r"], "\u00e9\u20ac", "**\n"),
    # Windows special keys: prefix and key code are skipped together
    ([b"\xe0", b"K", b"x", b"\x00", b";", b"\xe0", b"S", b"\r"], "x", "*\n"),
    ([b"\xe0", b"\r", b"\r"], "", "\n"),
]


@pytest.mark.parametrize("keys, secret, shown", PASSWORD_CASES)
def test_get_password(capsys, keys, secret, shown):
    assert termlet.get_password("Key: ", reader(*keys)) == secret
    assert capsys.readouterr().out == "Key: " + shown


class Boom(Exception):
    pass


def broken():
    raise Boom


PASSWORD_ERROR_CASES = [
    ([""], EOFError, "\n"),
    (["a", b""], EOFError, "*\n"),
    (["a", b"\xff"], UnicodeDecodeError, "*"),
    ([b"\xe9"], UnicodeDecodeError, ""),
]


@pytest.mark.parametrize("keys, error, shown", PASSWORD_ERROR_CASES)
def test_get_password_ends_with_an_error(capsys, keys, error, shown):
    with pytest.raises(error):
        termlet.get_password("Key: ", reader(*keys))
    assert capsys.readouterr().out == "Key: " + shown


def test_get_password_reader_error_propagates(capsys):
    with pytest.raises(Boom):
        termlet.get_password("Key: ", broken)
    assert capsys.readouterr().out == "Key: "


def test_handle_keypress_backspace_on_empty(capsys):
    for key in C.BACKSPACE_KEYS:
        assert termlet.handle_keypress(key, "") == ""
    assert termlet.handle_keypress("\x08", "ab") == "a"
    assert capsys.readouterr().out == ERASE


def test_windows_entry_with_a_stand_in_console(monkeypatch, capsys):
    keys = [b"s", b"\xe0", b"H", b"t", b"\x08", b"k", b"\r"]
    msvcrt = types.ModuleType("msvcrt")
    msvcrt.getch = lambda: keys.pop(0)
    monkeypatch.setitem(sys.modules, "msvcrt", msvcrt)
    monkeypatch.setattr(termlet, "sys", types.SimpleNamespace(platform="win32", stdout=sys.stdout))
    assert termlet.get_char_win() == b"s"
    assert termlet.get_password_input() == "k"
    assert capsys.readouterr().out == "Enter your license key: *" + ERASE + "*\n"


# ---------------------------------------------------------------------------
# Masked entry in a real terminal

CHILD = textwrap.dedent(
    """
    import os, sys, termios
    from kraxo_installer.utils import termlet

    side = os.fdopen(int(sys.argv[1]), "w", buffering=1)
    before = termios.tcgetattr(0)
    real = termlet.get_char_unix

    def traced():
        try:
            char = real()
        except BaseException as e:
            side.write(f"raised {type(e).__name__} {termios.tcgetattr(0) == before}\\n")
            raise
        side.write(f"read {char!r} {termios.tcgetattr(0) == before}\\n")
        return char

    termlet.get_char_unix = traced
    try:
        side.write(f"result {termlet.get_password_input(*sys.argv[2:])!r}\\n")
    except Exception as e:
        side.write(f"error {type(e).__name__}\\n")
    side.write(f"restored {termios.tcgetattr(0) == before}\\n")
    """
)


class Terminal:
    """A child running the masked entry on a pseudo-terminal, typed at key by key."""

    def __init__(self, *prompt):
        import termios

        self.master, slave = os.openpty()
        side_r, side_w = os.pipe()
        self.side, self.lines, self.shown = side_r, b"", b""
        self.before = termios.tcgetattr(self.master)
        env = dict(os.environ, PYTHONIOENCODING="utf-8:strict")
        self.proc = subprocess.Popen(
            [sys.executable, "-c", CHILD, str(side_w), *prompt],
            stdin=slave, stdout=slave, stderr=subprocess.PIPE, pass_fds=[side_w], env=env, start_new_session=True,
        )
        os.close(slave)
        os.close(side_w)

    def _pump(self, deadline):
        ready, _, _ = select.select([self.master, self.side], [], [], max(0.0, min(0.05, deadline - time.monotonic())))
        if self.master in ready:
            try:
                self.shown += os.read(self.master, 4096)
            except OSError:
                pass
        if self.side in ready:
            self.lines += os.read(self.side, 4096)

    def _until(self, condition, what):
        deadline = time.monotonic() + 20
        while not condition():
            if time.monotonic() > deadline:
                self.proc.kill()
                raise AssertionError(f"timed out waiting for {what}; shown={self.shown!r} side={self.lines!r}")
            self._pump(deadline)

    def raw(self):
        import termios

        return not termios.tcgetattr(self.master)[3] & termios.ICANON

    def type(self, key):
        # Raw mode is entered with a flush of pending input, so each key waits
        # for the read to be ready, and for its trace before the next one.
        count = self.lines.count(b"\n")
        self._until(self.raw, "raw mode")
        os.write(self.master, key)
        self._until(lambda: self.lines.count(b"\n") > count, "the key to be read")

    def finish(self):
        self._until(lambda: b"restored" in self.lines, "the end of the entry")
        self.proc.wait(timeout=20)
        deadline = time.monotonic() + 0.2
        while time.monotonic() < deadline:
            self._pump(deadline)
        import termios

        after = termios.tcgetattr(self.master)
        stderr = self.proc.stderr.read()
        os.close(self.master)
        os.close(self.side)
        return self.lines.decode().splitlines(), self.shown, after == self.before, stderr


@needs_pty
def test_masked_entry_in_a_terminal():
    term = Terminal()
    for key in [b"\x7f", b"a", b"b", b"\x7f", b"c", b"\x03", b"\r"]:
        term.type(key)
    lines, shown, same, stderr = term.finish()
    assert stderr == b""
    assert lines == [
        "read '\\x7f' True", "read 'a' True", "read 'b' True", "read '\\x7f' True", "read 'c' True",
        "read '\\x03' True", "read '\\r' True", "result 'ac\\x03'", "restored True",
    ]
    # the terminal turns the closing line feed into CR LF
    assert shown == b"Enter your license key: **\b \b**\r\n"
    assert same


@needs_pty
def test_terminal_restored_after_a_failed_read():
    term = Terminal("Key? ")
    term.type(b"x")
    term.type(b"\xff")
    lines, shown, same, stderr = term.finish()
    assert lines == ["read 'x' True", "raised UnicodeDecodeError True", "error UnicodeDecodeError", "restored True"]
    assert shown == b"Key? *"
    assert same, stderr


@pytest.mark.skipif(WINDOWS, reason="termios is POSIX's; on Windows msvcrt.getch reads the console, not standard input")
def test_entry_without_a_terminal():
    code = "from kraxo_installer.utils import termlet; termlet.get_password_input('Key: ')"
    result = subprocess.run([sys.executable, "-c", code], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stdout == "Key: "
    assert result.stderr.rstrip().splitlines()[-1].startswith("termios.error")


# ---------------------------------------------------------------------------
# Summaries


def test_connector_warning(capsys):
    assert termlet.print_warning_base_connector_package_installed() is None
    assert capsys.readouterr().out == (
        "\nWarning: In order to use Tarnel Connectors, you'll need to install database-specific packages. "
        "Please use the `--options` flag to specify your database variants.\n"
    )


ADDITIONAL_DEPENDENCIES_CASES = [
    ([], ""),
    ((), ""),
    (["kraxo-enterprise-geo"], "kraxo-enterprise-geo"),
    (["b", "a", "c"], "b, a, c"),
    ({"x": 1, "y": 2}, "x, y"),
]


@pytest.mark.parametrize("packages, shown", ADDITIONAL_DEPENDENCIES_CASES)
def test_additional_dependencies(capsys, packages, shown):
    termlet.print_additional_dependencies_installed(packages)
    expected = f"\n{C.ADDITIONAL_DEPS_MESSAGE_PREFIX} ({shown}).\n" if shown else ""
    assert capsys.readouterr().out == expected


ADDITIONAL_DEPENDENCIES_ERRORS = [iter(["a"]), ["a", 1], None]


@pytest.mark.parametrize("packages", ADDITIONAL_DEPENDENCIES_ERRORS)
def test_additional_dependencies_errors(capsys, packages):
    with pytest.raises(TypeError):
        termlet.print_additional_dependencies_installed(packages)
    assert capsys.readouterr().out == ""


PACKAGE_SUMMARY_CASES = [
    ("install", {}, True, C.SUMMARY_SUCCESS_MESSAGE),
    ("install", {}, False, C.SUMMARY_PARTIAL_SUCCESS_MESSAGE),
    ("install", {"a": True, "b": 1}, "yes", C.SUMMARY_SUCCESS_MESSAGE),
    ("download", {"a": True}, 0, C.SUMMARY_PARTIAL_SUCCESS_MESSAGE),
    ("install", {"a": True, "b": False}, True, C.SUMMARY_WARNING_MESSAGE),
    ("download", {"a": None}, False, C.SUMMARY_WARNING_MESSAGE),
]


@pytest.mark.parametrize("action, status, included, table", PACKAGE_SUMMARY_CASES)
def test_package_summary(capsys, action, status, included, table):
    termlet.print_package_summary(action, status, included)
    assert capsys.readouterr().out == "\n" + table[action] + "\n"


def test_package_summary_errors(capsys, monkeypatch):
    with pytest.raises(KeyError):
        termlet.print_package_summary("upgrade", {}, True)
    monkeypatch.setattr(termlet, "SUMMARY_WARNING_MESSAGE", {"install": 7})
    with pytest.raises(TypeError):
        termlet.print_package_summary("install", {"a": False}, True)
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# URL key masking


MASKED_URL_CASES = [
    ("https://user:key@host/simple/", "https://user:****@host/simple/"),
    ("https://user:key@host:8443/simple/;p?a=1#frag", "https://user:****@host/simple/;p?a=1#frag"),
    ("https://user@host/simple/", "https://user:****@host/simple/"),
    ("https://user:@host/", "https://user:****@host/"),
    ("https://us%40er:k%3Ay@Index.Example.COM/simple/", "https://us%40er:****@index.example.com/simple/"),
    ("https://user:key@[::1]:8080/simple/", "https://user:****@::1/simple/"),
    ("https://user:key@/simple/", "https://user:****@None/simple/"),
    ("https://user:key@host:notaport/x", "https://user:****@host/x"),
    # a key without a user name is masked too
    ("https://:key@host:8443/simple/", "https://:****@host/simple/"),
]


@pytest.mark.parametrize("url, masked", MASKED_URL_CASES)
def test_mask_license_key(url, masked):
    assert termlet.mask_license_key(url) == masked


URLS_WITHOUT_CREDENTIALS = ["https://host/simple/", "https://@host/", "host/path", ""]


@pytest.mark.parametrize("url", URLS_WITHOUT_CREDENTIALS)
def test_mask_license_key_without_credentials(url):
    assert termlet.mask_license_key(url) is url


def test_mask_license_key_bad_url():
    with pytest.raises(ValueError):
        termlet.mask_license_key("https://user:key@[::1/simple/")
