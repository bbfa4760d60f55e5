"""Stand-ins used by more than one test module."""

import io
import sys

import pytest

WINDOWS = sys.platform == "win32"


def _under_wine():
    if not WINDOWS:
        return False
    import ctypes

    return hasattr(ctypes.WinDLL("ntdll"), "wine_get_version")


# Windows as wine gives it (the Windows wheels' tests run there): for what
# wine lacks, not Windows.
UNDER_WINE = _under_wine()

# What a Windows machine cannot do, each with the reason the skip reports.
needs_pty = pytest.mark.skipif(WINDOWS, reason="needs a POSIX pseudo-terminal (termios); Windows has none")


class StrSubclass(str):
    """A str that is not exactly a str."""


class Stream(io.StringIO):
    """A console that keeps what was written and records each write and flush
    in order, in `events`: ("write", text) and ("flush",)."""

    def __init__(self):
        super().__init__()
        self.events = []

    def write(self, s):
        self.events.append(("write", s))
        return super().write(s)

    def flush(self):
        self.events.append(("flush",))


class PolledChild:
    """A pip child as the progress line sees it: poll() gives None `polls`
    times, then `returncode`."""

    def __init__(self, polls, returncode=0):
        self.returncode = returncode
        self.answers = iter([None] * polls + [returncode])

    def poll(self):
        return next(self.answers)
