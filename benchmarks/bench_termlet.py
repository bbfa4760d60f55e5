"""termlet beside Python twins of its functions, and how the progress line
behaves around a real child: how late the result line comes after the child
has ended, and how much CPU the animation takes while it waits."""

from __future__ import annotations

import contextlib
import io
import os
import statistics
import subprocess
import sys
import time
import types
from urllib.parse import urlparse, urlunparse

sys.path.insert(0, os.path.dirname(__file__))

from _timing import header, per_call  # noqa: E402

from kraxo_installer.constants import (  # noqa: E402
    ACTION_ERROR_MESSAGE,
    ACTION_SUCCESS_ALREADY_INSTALLED,
    ACTION_SUCCESS_ALREADY_UPDATED,
    ACTION_SUCCESS_MESSAGE,
    BACKSPACE_KEYS,
    SUMMARY_PARTIAL_SUCCESS_MESSAGE,
    SUMMARY_SUCCESS_MESSAGE,
    SUMMARY_WARNING_MESSAGE,
    ExitCode,
)
from kraxo_installer.utils import termlet  # noqa: E402
from kraxo_installer.utils.packlet import is_version_bigger, is_version_equal  # noqa: E402

# ---------------------------------------------------------------------------
# Python twins


def print_with_flush(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def print_message(message):
    print(message)


def handle_keypress(character, password):
    if character in BACKSPACE_KEYS:
        if password:
            password = password[:-1]
            print_with_flush("\b \b")
    else:
        password += character
        print_with_flush("*")
    return password


def handle_process_exit_code(process, package, printable_package, version=None, action=None,
                             installed_packages=None, upgrade=False):
    if process.returncode == ExitCode.SUCCESS:
        msg = ACTION_SUCCESS_MESSAGE.get(action)
        if action == "install":
            installed_version = installed_packages.get(package) if installed_packages else None
            if installed_version:
                bigger = is_version_bigger(installed_version, version)
                equal = is_version_equal(installed_version, version)
                if upgrade and (bigger or equal):
                    msg = ACTION_SUCCESS_ALREADY_UPDATED.get(action)
                elif equal:
                    msg = ACTION_SUCCESS_ALREADY_INSTALLED.get(action)
    else:
        msg = ACTION_ERROR_MESSAGE.get(action)
    sys.stdout.write(f"\r{printable_package} - {msg}\n")
    sys.stdout.flush()


def print_package_summary(action, package_status, kraxo_included):
    all_success = all(package_status.values())
    if all_success and kraxo_included:
        mapping = SUMMARY_SUCCESS_MESSAGE
    elif all_success:
        mapping = SUMMARY_PARTIAL_SUCCESS_MESSAGE
    else:
        mapping = SUMMARY_WARNING_MESSAGE
    print_message("\n" + mapping[action])


def mask_license_key(url):
    parsed = urlparse(url)
    if not parsed.username and not parsed.password:
        return url
    netloc = f"{parsed.username}:****@{parsed.hostname}"
    return urlunparse(parsed._replace(netloc=netloc))


# ---------------------------------------------------------------------------


def row(name, built, twin, sink=None):
    """One table row; with a sink, standard output goes there while timing."""
    with contextlib.redirect_stdout(sink) if sink is not None else contextlib.nullcontext():
        b = per_call(built)
        t = per_call(twin)
    print(f"{name:<58} {b:>10.1f} {t:>10.1f} {b / t:>7.2f}")
    sys.stdout.flush()


def calls():
    header("termlet: C++ beside its Python twin")
    text = io.StringIO()
    row("print_with_flush('abc') to StringIO", lambda: termlet.print_with_flush("abc"),
        lambda: print_with_flush("abc"), text)
    row("print_message('abc') to StringIO", lambda: termlet.print_message("abc"), lambda: print_message("abc"), text)

    null = open(os.devnull, "w")
    row("handle_keypress('k', 'secret')", lambda: termlet.handle_keypress("k", "secret"),
        lambda: handle_keypress("k", "secret"), null)
    row("handle_keypress(backspace, 'secret')", lambda: termlet.handle_keypress("\x7f", "secret"),
        lambda: handle_keypress("\x7f", "secret"), null)
    row("handle_keypress(backspace, '')", lambda: termlet.handle_keypress("\x7f", ""),
        lambda: handle_keypress("\x7f", ""), null)

    ok, failed = types.SimpleNamespace(returncode=0), types.SimpleNamespace(returncode=1)
    installed = {"kraxo-enterprise": "2.1.0"}
    row("handle_process_exit_code: install, already installed",
        lambda: termlet.handle_process_exit_code(ok, "kraxo-enterprise", "kraxo-enterprise", "2.1.0", "install",
                                                 installed),
        lambda: handle_process_exit_code(ok, "kraxo-enterprise", "kraxo-enterprise", "2.1.0", "install", installed),
        null)
    row("handle_process_exit_code: download, failed",
        lambda: termlet.handle_process_exit_code(failed, "kraxo-enterprise", "kraxo-enterprise", None, "download"),
        lambda: handle_process_exit_code(failed, "kraxo-enterprise", "kraxo-enterprise", None, "download"), null)

    status = {"kraxo-enterprise": True, "kraxo-enterprise-geo": True}
    row("print_package_summary('install', 2 ok, True)",
        lambda: termlet.print_package_summary("install", status, True),
        lambda: print_package_summary("install", status, True), null)

    with_key = "https://user:0123456789abcdef@index.example.com:8443/simple/"
    plain = "https://index.example.com/simple/"
    row("mask_license_key(with key and port)", lambda: termlet.mask_license_key(with_key),
        lambda: mask_license_key(with_key))
    row("mask_license_key(no credentials)", lambda: termlet.mask_license_key(plain), lambda: mask_license_key(plain))
    null.close()


class Stamped(io.StringIO):
    """Records when the result line (the only line feed) is written."""

    line_at = None

    def write(self, s):
        if "\n" in s and self.line_at is None:
            self.line_at = time.monotonic()
        return super().write(s)


def animation():
    print("\ndisplay_progress_animation around a real child")
    print("-" * 88)
    delays = []
    durations = [0.5 + 0.07 * i for i in range(12)]
    for seconds in durations:
        # The child says when it is about to end; CLOCK_MONOTONIC is shared by processes.
        child = subprocess.Popen(
            [sys.executable, "-c", f"import time; time.sleep({seconds}); print(time.monotonic(), flush=True)"],
            stdout=subprocess.PIPE, text=True,
        )
        out = Stamped()
        with contextlib.redirect_stdout(out):
            termlet.display_progress_animation(child, "kraxo-enterprise", action="install")
        ended = float(child.stdout.read())
        child.wait()
        child.stdout.close()
        delays.append(out.line_at - ended)
    print(f"result line after the child ended, {len(delays)} children of 0.5-1.3 s: "
          f"mean {statistics.mean(delays) * 1000:.0f} ms, max {max(delays) * 1000:.0f} ms")

    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3)"])
    cpu, wall = time.process_time(), time.monotonic()
    with contextlib.redirect_stdout(io.StringIO()):
        termlet.display_progress_animation(child, "kraxo-enterprise", action="install")
    cpu, wall = time.process_time() - cpu, time.monotonic() - wall
    child.wait()
    print(f"CPU while animating a 3 s child: {cpu * 1000:.2f} ms over {wall:.2f} s "
          f"({cpu / wall * 100:.3f} % of one core)")


if __name__ == "__main__":
    calls()
    animation()
