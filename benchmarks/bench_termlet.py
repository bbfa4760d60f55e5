"""termlet's calls. The console is a StringIO; the progress line's sleep and
poll are stood in by C callables, so the animation's own work is timed."""

import itertools
import sys
from types import SimpleNamespace

from _cases import DEPENDENCY, OWN, Case, call, quiet

PKG = "kraxo-enterprise"
OK, FAILED = SimpleNamespace(returncode=0), SimpleNamespace(returncode=1)


def animation(m, env):
    env.quiet()
    env.patch(m, "time", SimpleNamespace(sleep=abs))  # no sleep
    # every call polls three times: running, running, ended
    process = SimpleNamespace(returncode=0, poll=itertools.cycle([None, None, 0]).__next__)
    return {"f": m.display_progress_animation, "process": process}


class Console:
    """A console whose write and flush are Python methods (a front end's own
    stream, or a test's capture): each call enters the interpreter twice."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def python_console(m, env):
    env.patch(sys, "stdout", Console())


def password(m, env):
    env.quiet()
    return {"f": m.get_password, "keys": ["s", "e", "c", "\x7f", "c", "r", "\r"]}


CASES = [
    call("termlet", "print_with_flush", "abc", group=OWN, setup=quiet),
    call("termlet", "print_with_flush", "abc", group=OWN, setup=python_console, label="'abc', Python console"),
    call("termlet", "print_message", "abc", group=OWN, setup=quiet),
    call("termlet", "handle_keypress", "k", "secret", group=OWN, setup=quiet),
    call("termlet", "handle_keypress", "\x7f", "secret", group=OWN, setup=quiet),
    Case("termlet", "termlet.get_password('Key: ', 7 keys)", OWN, "f('Key: ', iter(keys).__next__)", password),
    call("termlet", "handle_process_exit_code", FAILED, PKG, PKG, None, "download", group=OWN, setup=quiet,
         label="failed download"),
    call("termlet", "handle_process_exit_code", OK, PKG, PKG, "2.1.0", "install", {PKG: "2.1.0"}, group=DEPENDENCY,
         setup=quiet, label="install, already installed"),
    Case("termlet", "termlet.display_progress_animation(3 frames, no sleep)", OWN,
         "f(process, 'kraxo-enterprise', '2.1.0', 'install', None, False, True)", animation),
    call("termlet", "print_warning_base_connector_package_installed", group=OWN, setup=quiet),
    call("termlet", "print_additional_dependencies_installed", [f"{PKG}-geo", f"{PKG}-ml", f"{PKG}-x"], group=OWN,
         setup=quiet, label="3 names"),
    call("termlet", "print_package_summary", "install", {PKG: True, f"{PKG}-geo": True}, True, group=OWN,
         setup=quiet, label="'install', 2 ok, True"),
    call("termlet", "mask_license_key", "https://user:0123456789abcdef@index.example.com:8443/simple/",
         group=DEPENDENCY, label="key and port"),
    call("termlet", "mask_license_key", "https://index.example.com/simple/", group=DEPENDENCY,
         label="no credentials"),
]
