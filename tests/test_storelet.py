"""The per-user record of installed package names, on real files.

Every test points the per-user folder and the fallback folder into its own
temporary folder. Tests run as root, so permission failures come from small
stand-ins put in place of the module attribute that raises them."""

from __future__ import annotations

import errno
import inspect
import logging
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from kraxo_installer.utils import storelet

RECORD = "installed_packages.txt"
LOCK = ".installed_packages.txt.lock"
WINDOWS = sys.platform == "win32"
# The signal a test kills a child with, and the status the parent then sees:
# Windows has no signals, os.kill ends the process with that exit code.
KILL = signal.SIGTERM if WINDOWS else signal.SIGKILL
KILLED = (lambda status: status == 1) if WINDOWS else (lambda status: status == -signal.SIGKILL)


# What a folder holds after the module's changes: filelock leaves the lock's
# file on POSIX, and removes it on Windows as it releases the lock.
FILES = [RECORD] if WINDOWS else [LOCK, RECORD]


def disk(text: bytes) -> bytes:
    """What the module writes as `text` is on disk: the record is a text file,
    each line end the platform's (CR LF on Windows)."""
    return text.replace(b"\n", os.linesep.encode())


def error_of(action) -> OSError:
    """The OSError that `action` raises here, for the platform's own wording."""
    with pytest.raises(OSError) as info:
        action()
    return info.value


class Folders:
    def __init__(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
        self.user = tmp_path / "user" / "data"
        self.fallback = tmp_path / "fallback"
        self.fallback.mkdir()
        self.calls: list[tuple] = []
        self.monkeypatch = monkeypatch
        monkeypatch.setattr(storelet, "user_data_dir", self.user_data_dir)
        monkeypatch.setattr(storelet, "CONFIG_PATH", self.fallback)

    def user_data_dir(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return str(self.user)

    @property
    def record(self) -> Path:
        return self.user / RECORD

    @property
    def fallback_record(self) -> Path:
        return self.fallback / RECORD


@pytest.fixture
def folders(tmp_path, monkeypatch):
    return Folders(tmp_path, monkeypatch)


def child_script(folders: Folders, body: str) -> str:
    """A child's program: storelet pointed at the test's folders, then `body`."""
    return textwrap.dedent(
        f"""
        import logging, os, signal, sys
        from pathlib import Path
        from kraxo_installer.utils import storelet

        storelet.user_data_dir = lambda name, author: {str(folders.user)!r}
        storelet.CONFIG_PATH = Path({str(folders.fallback)!r})
        """
    ) + textwrap.dedent(body)


def errors(caplog) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == "kraxo_installer.utils.storelet" and r.levelno == logging.ERROR]


class OsStandIn:
    """The os module, with some of its functions replaced."""

    def __init__(self, **replaced):
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(os, name)


class NoPermissionPath(type(Path())):
    """A path whose folders cannot be created, as for a user without rights."""

    def mkdir(self, *args, **kwargs):
        raise PermissionError(errno.EACCES, "Permission denied", str(self))


# --- the module's frame ----------------------------------------------------


def test_module_frame():
    assert storelet.__doc__ == "Utilities to handle appdirs and store application data."
    names = [n for n in vars(storelet) if not n.startswith("__")]
    assert names == [
        "logging", "os", "Path", "user_data_dir", "APP_NAME", "APP_AUTHOR", "LOGGER", "CONFIG_PATH",
        "LOCK_TIMEOUT", "store_package_name", "read_stored_packages", "remove_package_name",
    ]
    import platformdirs

    assert storelet.user_data_dir is platformdirs.user_data_dir
    assert storelet.LOCK_TIMEOUT == 10
    assert (storelet.APP_NAME, storelet.APP_AUTHOR) == ("KRAXO-Installer", "Taloquin")
    assert storelet.LOGGER is logging.getLogger("kraxo_installer.utils.storelet")
    assert storelet.CONFIG_PATH == Path(storelet.__file__).resolve().parent
    assert storelet.CONFIG_PATH.is_absolute()


def test_filelock_is_imported_by_the_first_change(tmp_path):
    # a run that imports the module, or only reads the record, never loads it
    code = textwrap.dedent(f"""
        import sys
        from kraxo_installer.utils import storelet

        storelet.user_data_dir = lambda name, author: {str(tmp_path)!r}
        seen = ["filelock" in sys.modules]
        try:
            storelet.read_stored_packages()
        except FileNotFoundError:
            pass
        seen.append("filelock" in sys.modules)
        storelet.store_package_name("kraxo-enterprise")
        seen.append("filelock" in sys.modules)
        print(seen, storelet.read_stored_packages())
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (result.stdout, result.stderr) == ("[False, False, True] {'kraxo-enterprise'}\n", "")


@pytest.mark.parametrize(
    "fn, params, first_line",
    [
        (storelet.store_package_name, ["package"],
         "Store the installed package name in a text file in a platform-specific directory."),
        (storelet.read_stored_packages, [], "Read the list of installed packages from the platform-specific data file."),
        (storelet.remove_package_name, ["package"], "Remove a single package name from the installed packages file."),
    ],
)
def test_function_surface(fn, params, first_line):
    assert list(inspect.signature(fn).parameters) == params
    assert fn.__doc__.splitlines()[0] == first_line
    assert fn.__module__ == "kraxo_installer.utils.storelet"
    with pytest.raises(TypeError, match=rf"^{fn.__name__}\(\) takes {len(params)} positional argument"):
        fn(*params, "extra")


def test_wrong_calls_use_cpython_wording():
    with pytest.raises(TypeError, match=r"^store_package_name\(\) missing 1 required positional argument: 'package'$"):
        storelet.store_package_name()
    with pytest.raises(TypeError, match=r"^remove_package_name\(\) got an unexpected keyword argument 'name'$"):
        storelet.remove_package_name(name="x")


# --- round trips and the file's exact bytes ----------------------------------


def test_round_trip_bytes_after_each_step(folders):
    steps = [
        (storelet.store_package_name, "kraxo-enterprise", b"kraxo-enterprise\n"),
        (storelet.store_package_name, "kraxo-enterprise", b"kraxo-enterprise\nkraxo-enterprise\n"),
        (storelet.store_package_name, "kraxo", b"kraxo-enterprise\nkraxo-enterprise\nkraxo\n"),
        (storelet.remove_package_name, "kraxo-enterprise", b"kraxo\n"),
        (storelet.store_package_name, "connector", b"kraxo\nconnector\n"),
        (storelet.remove_package_name, "kraxo", b"connector\n"),
        (storelet.remove_package_name, "connector", b""),
        (storelet.store_package_name, "again", b"again\n"),
    ]
    for fn, name, expected in steps:
        assert fn(name) is None
        assert folders.record.read_bytes() == disk(expected), (fn.__name__, name)
        assert storelet.read_stored_packages() == set(expected.decode().split())
    assert sorted(p.name for p in folders.user.iterdir()) == FILES


def test_removing_the_last_name_keeps_an_empty_file(folders):
    storelet.store_package_name("only")
    storelet.remove_package_name("only")
    assert folders.record.read_bytes() == b""
    assert storelet.read_stored_packages() == set()


def test_read_strips_lines_and_skips_blank_ones(folders):
    folders.user.mkdir(parents=True)
    folders.record.write_bytes(b"  kraxo-enterprise  \n\n \t\nconnector\r\nkraxo-enterprise")
    assert storelet.read_stored_packages() == {"kraxo-enterprise", "connector"}


REWRITE_CASES = [
    # a name not stored still normalises the file; blank lines stay
    (b"  a  \n\n \t\nb\r\n", "absent", b"a\n\n\nb\n"),
    (b"a\r\nb\r\na\r\n", "a", b"b\n"),
    # whole stripped lines are compared, exactly and case-sensitively
    (b"kraxo-enterprise\nkraxo\n", "kraxo", b"kraxo-enterprise\n"),
    (b"Kraxo\n  kraxo \n", "kraxo", b"Kraxo\n"),
    # the name to remove is not stripped
    (b"kraxo\n", " kraxo", b"kraxo\n"),
    (b"\n\n", "x", b"\n\n"),
    (b"", "x", b""),
]


@pytest.mark.parametrize("before, name, after", REWRITE_CASES)
def test_remove_rewrites_the_record(folders, before, name, after):
    folders.user.mkdir(parents=True)
    folders.record.write_bytes(before)
    assert storelet.remove_package_name(name) is None
    assert folders.record.read_bytes() == disk(after)
    assert sorted(p.name for p in folders.user.iterdir()) == FILES


def test_store_starts_a_new_line(folders):
    folders.user.mkdir(parents=True)
    folders.record.write_bytes(b"a\nb")  # no final line end
    storelet.store_package_name("c")
    assert folders.record.read_bytes() == b"a\nb" + disk(b"\nc\n")
    storelet.remove_package_name("a")
    storelet.store_package_name("d")
    assert folders.record.read_bytes() == disk(b"b\nc\nd\n")


def test_nothing_stored_yet(folders):
    with pytest.raises(FileNotFoundError, match=r"^No stored package file found\.$"):
        storelet.read_stored_packages()
    assert storelet.remove_package_name("kraxo") is None
    assert not folders.user.parent.exists()
    assert list(folders.fallback.iterdir()) == []


def test_storage_folder_is_computed_at_each_call(folders, tmp_path, monkeypatch):
    storelet.store_package_name("first")
    assert folders.calls == [(("KRAXO-Installer", "Taloquin"), {})]
    monkeypatch.setattr(storelet, "APP_NAME", "Other")
    other = tmp_path / "other"
    monkeypatch.setattr(storelet, "user_data_dir", lambda name, author: str(other / name / author))
    storelet.store_package_name("second")
    assert (other / "Other" / "Taloquin" / RECORD).read_bytes() == disk(b"second\n")
    assert folders.record.read_bytes() == disk(b"first\n")


def test_non_str_name_fails_inside_the_open_file(folders, caplog):
    with pytest.raises(TypeError):
        storelet.store_package_name(42)
    assert folders.record.read_bytes() == b""
    assert errors(caplog) == []


# --- failures to create the folder or write the record -----------------------


def test_stored_name_logs_nothing(folders, caplog):
    caplog.set_level(logging.DEBUG)
    storelet.store_package_name("kraxo")
    assert [r for r in caplog.records if r.name.startswith("kraxo_installer")] == []


def test_no_permission_for_the_folder_falls_back_beside_the_module(folders, monkeypatch, caplog):
    access = []
    monkeypatch.setattr(storelet, "Path", NoPermissionPath)
    monkeypatch.setattr(storelet, "os", OsStandIn(access=lambda *a: access.append(a) or os.access(*a)))
    storelet.store_package_name("kraxo")
    storelet.store_package_name("connector")
    assert access == [(folders.fallback, os.W_OK)] * 2
    assert folders.fallback_record.read_bytes() == disk(b"kraxo\nconnector\n")
    assert not folders.user.exists()
    assert errors(caplog) == []


def test_no_permission_and_no_writable_fallback_logs_the_lost_name(folders, monkeypatch, caplog):
    monkeypatch.setattr(storelet, "Path", NoPermissionPath)
    monkeypatch.setattr(storelet, "os", OsStandIn(access=lambda path, mode: False))
    assert storelet.store_package_name("kraxo") is None
    assert errors(caplog) == [
        f"Failed to write installed package 'kraxo' to '{folders.user}': "
        f"{PermissionError(errno.EACCES, 'Permission denied', str(folders.user))}"
    ]
    assert list(folders.fallback.iterdir()) == []


def test_folder_blocked_by_a_file_logs_the_lost_name(folders, monkeypatch, caplog):
    # another OSError: a regular file stands where a parent folder should be
    folders.user.parent.write_text("not a folder")
    error = error_of(lambda: folders.user.mkdir(parents=True, exist_ok=True))
    assert storelet.store_package_name("kraxo") is None
    assert errors(caplog) == [f"Failed to write installed package 'kraxo' to '{folders.user}': {error}"]
    assert list(folders.fallback.iterdir()) == []


class BrokenPath(type(Path())):
    def mkdir(self, *args, **kwargs):
        raise LookupError("not an OSError")


def test_other_errors_from_creating_the_folder_propagate(folders, monkeypatch, caplog):
    monkeypatch.setattr(storelet, "Path", BrokenPath)
    with pytest.raises(LookupError, match="^not an OSError$"):
        storelet.store_package_name("kraxo")
    assert errors(caplog) == []
    assert list(folders.fallback.iterdir()) == []


def test_record_that_is_a_folder_logs_one_error(folders, caplog):
    folders.record.mkdir(parents=True)
    error = error_of(lambda: folders.record.open("a"))
    assert storelet.store_package_name("kraxo") is None
    assert errors(caplog) == [f"Failed to write installed package 'kraxo' to '{folders.record}': {error}"]


def test_logger_is_looked_up_at_call_time(folders, monkeypatch, caplog):
    folders.record.mkdir(parents=True)
    other = logging.getLogger("kraxo_tests.other")
    monkeypatch.setattr(storelet, "LOGGER", other)
    storelet.store_package_name("kraxo")
    assert [r.name for r in caplog.records] == ["kraxo_tests.other"]


# --- names that would break the record ---------------------------------------


@pytest.mark.parametrize("name", ["a\nb", "a\r", "\r\nkraxo", "\n"])
def test_line_breaks_in_a_name_are_refused_before_anything_is_touched(folders, name, caplog):
    with pytest.raises(ValueError, match="line break"):
        storelet.store_package_name(name)
    assert not folders.user.parent.exists()
    assert list(folders.fallback.iterdir()) == []
    assert errors(caplog) == []


# --- the fallback record ------------------------------------------------------


def test_fallback_record_is_read_and_cleaned_with_the_user_record(folders, monkeypatch):
    storelet.store_package_name("kraxo")
    storelet.store_package_name("shared")
    with monkeypatch.context() as m:
        m.setattr(storelet, "Path", NoPermissionPath)
        storelet.store_package_name("connector")
        storelet.store_package_name("shared")
    assert folders.fallback_record.read_bytes() == disk(b"connector\nshared\n")
    assert storelet.read_stored_packages() == {"kraxo", "connector", "shared"}
    storelet.remove_package_name("shared")
    assert folders.record.read_bytes() == disk(b"kraxo\n")
    assert folders.fallback_record.read_bytes() == disk(b"connector\n")
    storelet.remove_package_name("connector")
    assert storelet.read_stored_packages() == {"kraxo"}


def test_fallback_record_alone_is_read(folders):
    folders.fallback_record.write_text("connector\n")
    assert storelet.read_stored_packages() == {"connector"}
    storelet.remove_package_name("connector")
    assert folders.fallback_record.read_bytes() == b""
    assert not folders.user.parent.exists()


# --- interrupted rewrites -----------------------------------------------------


class HalfWrittenFile:
    """A file on a full disk: half the text reaches it, then the write fails."""

    def __init__(self, file):
        self.file = file

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.file.close()

    def write(self, text):
        self.file.write(text[: len(text) // 2])
        self.file.flush()
        raise OSError(errno.ENOSPC, "No space left on device")


class FullDiskPath(type(Path())):
    def open(self, mode="r", *args, **kwargs):
        file = super().open(mode, *args, **kwargs)
        return HalfWrittenFile(file) if mode == "w" else file


def fail_replace(*args):
    raise OSError(errno.EXDEV, "Invalid cross-device link")


def interrupt_replace(*args):
    raise KeyboardInterrupt


FAILED_REWRITE_CASES = [
    ("Path", FullDiskPath, OSError),
    ("os", OsStandIn(replace=fail_replace), OSError),
    ("os", OsStandIn(replace=interrupt_replace), KeyboardInterrupt),
]


@pytest.mark.parametrize("attribute, stand_in, raised", FAILED_REWRITE_CASES, ids=["write", "replace", "interrupt"])
def test_failed_rewrite_keeps_the_record_and_leaves_no_temporary_file(folders, monkeypatch, attribute, stand_in, raised):
    before = b"kraxo\n connector \nkraxo-enterprise\n"
    folders.user.mkdir(parents=True)
    folders.record.write_bytes(before)
    monkeypatch.setattr(storelet, attribute, stand_in)
    with pytest.raises(raised):
        storelet.remove_package_name("kraxo")
    assert folders.record.read_bytes() == before
    assert sorted(p.name for p in folders.user.iterdir()) == FILES


def test_rewrite_killed_half_way_keeps_the_record(folders, tmp_path):
    before = b"kraxo\nconnector\n"
    folders.user.mkdir(parents=True)
    folders.record.write_bytes(before)
    child = textwrap.dedent(
        f"""
        import os, signal
        from pathlib import Path
        from kraxo_installer.utils import storelet

        class KilledOs:
            def __getattr__(self, name):
                return getattr(os, name)

            def replace(self, *args):
                os.kill(os.getpid(), {int(KILL)})

        storelet.user_data_dir = lambda name, author: {str(folders.user)!r}
        storelet.CONFIG_PATH = Path({str(folders.fallback)!r})
        storelet.os = KilledOs()
        storelet.remove_package_name("kraxo")
        """
    )
    result = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True)
    assert result.returncode == (KILL if WINDOWS else -KILL), result.stderr
    assert folders.record.read_bytes() == before
    # the kill left the kept names in a temporary file: never read as the record
    leftovers = [p for p in folders.user.iterdir() if p.name not in (RECORD, LOCK)]
    assert len(leftovers) == 1 and leftovers[0].read_bytes() == disk(b"connector\n")
    assert storelet.read_stored_packages() == {"kraxo", "connector"}
    storelet.remove_package_name("connector")
    assert folders.record.read_bytes() == disk(b"kraxo\n")
    assert storelet.read_stored_packages() == {"kraxo"}
    # the next rewrite takes the same temporary name: nothing piles up
    assert sorted(p.name for p in folders.user.iterdir()) == FILES


# --- a full disk ---------------------------------------------------------------


def fail_truncate(*args):
    raise OSError(errno.EIO, "Input/output error")


@pytest.mark.parametrize(
    "truncate, after",
    [
        # the failed append is cut back off the record
        ("os.truncate", b"first\nthird\n"),
        # and if even that fails, the next name still gets a line of its own
        ("fail_truncate", b"first\nsec\nthird\n"),
    ],
)
@pytest.mark.skipif(WINDOWS, reason="makes a full disk with RLIMIT_FSIZE, which Windows does not have")
def test_append_that_fails_part_way_glues_nothing(folders, truncate, after):
    folders.user.mkdir(parents=True)
    folders.record.write_bytes(b"first\n")
    # The file may grow to 9 bytes: "second\n" stops after "sec".
    child = child_script(folders, f"""
        import errno, resource

        def fail_truncate(*args):
            raise OSError(errno.EIO, "Input/output error")

        class PartialOs:
            def __getattr__(self, name):
                return getattr(os, name)

        storelet.os = PartialOs()
        storelet.os.truncate = {truncate}
        logging.basicConfig(format="%(levelname)s %(message)s")
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (9, hard))
        storelet.store_package_name("second")
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        storelet.store_package_name("third")
        """)
    result = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [
        f"ERROR Failed to write installed package 'second' to '{folders.record}': [Errno 27] File too large"
    ]
    assert folders.record.read_bytes() == after


# --- installer runs at once ------------------------------------------------------


def test_runs_at_once_lose_and_resurrect_nothing(folders):
    """Each child stores names of its own and removes every third again, all
    children at once: the record holds exactly the names that remain. Each
    also reads the record after every store, taking no lock, while the others
    replace it (on Windows a replace fails while a reader holds the file
    open): no call fails, and its own last name is always there."""
    runs, names = 4, 60
    folders.user.mkdir(parents=True)
    folders.record.write_bytes(b"kept\n")
    child = child_script(folders, f"""
        run = sys.argv[1]
        sys.stdin.readline()  # all start together
        for i in range({names}):
            storelet.store_package_name(f"run{{run}}-{{i}}")
            assert f"run{{run}}-{{i}}" in storelet.read_stored_packages()
            if i % 3 == 2:
                storelet.remove_package_name(f"run{{run}}-{{i - 1}}")
        """)
    children = [
        subprocess.Popen([sys.executable, "-c", child, str(run)], stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for run in range(runs)
    ]
    for process in children:
        process.stdin.write("go\n")
        process.stdin.flush()
    for process in children:
        process.stdin.close()
        assert process.wait(timeout=120) == 0, process.stderr.read()
        process.stderr.close()
    remaining = ["kept"] + [f"run{run}-{i}" for run in range(runs) for i in range(names) if i % 3 != 1]
    lines = folders.record.read_text().splitlines()
    assert sorted(lines) == sorted(remaining)
    assert storelet.read_stored_packages() == set(remaining)
    assert sorted(p.name for p in folders.user.iterdir()) == FILES


def test_lock_held_by_another_run_then_killed(folders, monkeypatch, caplog):
    """A run stopped with the lock held makes the others wait, then fail
    openly; killed, it takes the lock with it."""
    from filelock import Timeout

    folders.user.mkdir(parents=True)
    folders.record.write_bytes(b"kept\ngone\n")
    child = child_script(folders, """
        import time

        class HeldPath(type(Path())):
            def open(self, mode="r", *args, **kwargs):
                if mode == "a":  # the record's lock is held now
                    print("holding", flush=True)
                    time.sleep(120)
                return super().open(mode, *args, **kwargs)

        storelet.Path = HeldPath
        storelet.store_package_name("never")
        """)
    holder = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        monkeypatch.setattr(storelet, "LOCK_TIMEOUT", 0.2)
        assert storelet.store_package_name("blocked") is None
        [message] = errors(caplog)
        lock = folders.user / LOCK
        assert message == (f"Failed to write installed package 'blocked' to '{folders.record}': "
                           f"The file lock '{lock}' could not be acquired.")
        with pytest.raises(Timeout):
            storelet.remove_package_name("gone")
        assert folders.record.read_bytes() == b"kept\ngone\n"
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()
    assert KILLED(holder.returncode), holder.returncode
    storelet.remove_package_name("gone")
    storelet.store_package_name("after")
    assert folders.record.read_bytes() == disk(b"kept\nafter\n")
