"""Every public function, called many thousands of times on valid inputs and on
inputs that raise: memory does not grow (tracemalloc for the objects the calls
make, the process's resident size, the interpreter's reference total where
the build keeps one, the reference counts of the objects passed in), and no
file descriptor is left open, on success or on error.

The figures are printed (run with -s to see them). KRAXO_LONG=1 selects the
long form (ten times the calls).
"""

import gc
import os
import subprocess
import sys
import tracemalloc
import types

import psutil
import pytest
from packaging.version import Version

from kraxo_installer.utils import errlet, packlet, reqlet, storelet, termlet

LONG = os.environ.get("KRAXO_LONG") == "1"
CALLS = 20000 if LONG else 2000


class Sink:
    def write(self, s):
        return len(s)

    def flush(self):
        pass


class Process:
    """A pip child that finishes at the second poll()."""

    def __init__(self, returncode=0, fail=False):
        self.returncode, self.fail, self.calls = returncode, fail, 0

    def poll(self):
        if self.fail:
            raise OSError("poll failed")
        self.calls += 1
        return None if self.calls < 2 else self.returncode


class Response:
    def __init__(self, status, body):
        self.status_code, self.body, self.text = status, body, "plain text"

    def json(self):
        if self.body is None:
            raise ValueError("no JSON")
        return self.body


def keys(text):
    return iter(text).__next__


def raising(*args):
    raise OSError("no key")


class Boom:
    def __eq__(self, other):
        raise RuntimeError("eq")

    __hash__ = None

    def __len__(self):
        raise RuntimeError("len")

    def __iter__(self):
        raise RuntimeError("iter")

    def __str__(self):
        raise RuntimeError("str")

    __format__ = None


BOOM = Boom()
SUCCESS_RUN = subprocess.CompletedProcess([], 0, "Available versions: 2.0, 1.0\n", "")
FAILED_RUN = subprocess.CompletedProcess([], 1, "", "error")


def dist(name, version):
    return types.SimpleNamespace(metadata={"Name": name, "Version": version})


DISTS = [dist("alpha", "1.0"), dist("beta", "2.0")]

# (name, function, arguments, how many calls relative to CALLS)
CASES = [
    ("print_with_flush", termlet.print_with_flush, ("text",)),
    ("print_with_flush raises", termlet.print_with_flush, (BOOM,)),
    ("handle_keypress", termlet.handle_keypress, ("a", "pw")),
    ("handle_keypress backspace", termlet.handle_keypress, ("\x7f", "pw")),
    ("handle_keypress raises", termlet.handle_keypress, ("a", 1)),
    ("get_password", lambda: termlet.get_password("> ", keys("ab\x7fc\r")), ()),
    ("get_password bytes", lambda: termlet.get_password("> ", keys([b"\xe0", b"H", b"a", b"\r"])), ()),
    ("get_password raises", termlet.get_password, ("> ", raising)),
    ("get_password EOF", lambda: termlet.get_password("> ", keys(["a", ""])), ()),
    ("get_char_win", termlet.get_char_win, ()),
    ("get_char_unix raises", termlet.get_char_unix, ()),
    ("print_message", termlet.print_message, ("hello",)),
    ("print_message raises", termlet.print_message, (BOOM,)),
    ("handle_process_exit_code", termlet.handle_process_exit_code,
     (Process(0), "pkg", "Pkg", "1.0", "install", {"pkg": "1.0"}, True)),
    ("handle_process_exit_code failure", termlet.handle_process_exit_code, (Process(1), "pkg", "Pkg", None, "install")),
    ("handle_process_exit_code raises", termlet.handle_process_exit_code, (Process(0), "pkg", "Pkg", "1", "install", BOOM)),
    ("display_progress_animation", lambda: termlet.display_progress_animation(Process(0), "pkg", "1.0", "install",
                                                                              show_version=True), ()),
    ("display_progress_animation raises", lambda: termlet.display_progress_animation(Process(fail=True), "pkg"), ()),
    ("print_warning_base_connector_package_installed", termlet.print_warning_base_connector_package_installed, ()),
    ("print_additional_dependencies_installed", termlet.print_additional_dependencies_installed, (["a", "b"],)),
    ("print_additional_dependencies_installed raises", termlet.print_additional_dependencies_installed, ([1, 2],)),
    ("print_package_summary", termlet.print_package_summary, ("install", {"a": True}, True)),
    ("print_package_summary raises", termlet.print_package_summary, ("nothing", {"a": False}, False)),
    ("mask_license_key", termlet.mask_license_key, ("https://user:key@host/simple",)),
    ("mask_license_key raises", termlet.mask_license_key, (BOOM,)),
    ("list_current_installed_packages", packlet.list_current_installed_packages, ()),
    ("list_current_installed_packages_with_their_version", packlet.list_current_installed_packages_with_their_version, ()),
    ("clean_path", packlet.clean_path, ("  A/B.whl ",)),
    ("clean_path raises", packlet.clean_path, (1,)),
    ("get_package_name wheel", packlet.get_package_name, ("dir/Pkg_A-1.0-py3-none-any.whl",)),
    ("get_package_name sdist", packlet.get_package_name, ("Pkg-A-1.0.tar.gz",)),
    ("get_package_name other", packlet.get_package_name, ("x/pkg.zip",)),
    ("get_package_name raises", packlet.get_package_name, ("bad.whl",)),
    ("get_latest_package_version", packlet.get_latest_package_version, ("pkg", "http://127.0.0.1:9/simple")),
    ("get_latest_package_version with a key", packlet.get_latest_package_version, ("pkg", "http://u:key@127.0.0.1:9/simple")),
    ("get_latest_package_version malformed", packlet.get_latest_package_version, ("pkg", "http://u:key@[::1/simple")),
    ("get_latest_package_version raises", packlet.get_latest_package_version, (BOOM, None)),
    ("split_base_and_bundles", packlet.split_base_and_bundles, ({"kraxo-enterprise": "base", "b": "bundle"},)),
    ("split_base_and_bundles by name", packlet.split_base_and_bundles, ({"kraxo-enterprise-x": "", "b": ""}, False)),
    ("split_base_and_bundles raises", packlet.split_base_and_bundles, ([],)),
    ("is_version_bigger", packlet.is_version_bigger, ("2.0", "1.0")),
    ("is_version_bigger invalid", packlet.is_version_bigger, ("x y", "1.0")),
    ("is_version_equal", packlet.is_version_equal, ("1.0", "1")),
    ("is_version_equal raises", packlet.is_version_equal, ("1.0", BOOM)),
    ("convert_to_set", packlet.convert_to_set, (["a", "b"],)),
    ("convert_to_set dict", packlet.convert_to_set, ({"a": 1},)),
    ("convert_to_set raises", packlet.convert_to_set, ([[1]],)),
    ("get_requirement_name", packlet.get_requirement_name, ("pkg[extra]>=1; python_version>'3'",)),
    ("get_requirement_name raises", packlet.get_requirement_name, ("not a requirement!",)),
    ("is_none_or_empty_iterate", packlet.is_none_or_empty_iterate, ([],)),
    ("is_none_or_empty_iterate raises", packlet.is_none_or_empty_iterate, (BOOM,)),
    ("determine_additional_kraxo_enterprise_deps", packlet.determine_additional_kraxo_enterprise_deps,
     (["a"], ["a", "kraxo-enterprise", "kraxo-enterprise-x"], ["kraxo-enterprise>=1"])),
    ("determine_additional_kraxo_enterprise_deps raises", packlet.determine_additional_kraxo_enterprise_deps,
     (["a"], ["b"], ["not valid!"])),
    ("check_is_kraxo_enterprise_included", packlet.check_is_kraxo_enterprise_included, (["a", "kraxo-enterprise"],)),
    ("check_is_kraxo_enterprise_included raises", packlet.check_is_kraxo_enterprise_included, ([1],)),
    ("get_os_info", reqlet.get_os_info, ()),
    ("get_architecture", reqlet.get_architecture, ()),
    ("get_current_platform_tag", reqlet.get_current_platform_tag, ()),
    ("get_python_version_code", reqlet.get_python_version_code, ()),
    ("get_system_info", reqlet.get_system_info, ()),
    ("get_user_supported_tags", reqlet.get_user_supported_tags, (), 0.05),
    ("validate_reqlet", reqlet.validate_reqlet, ({"system_bit": "64-bit"},)),
    ("validate_reqlet raises", reqlet.validate_reqlet, ({},)),
    ("print_check_results", reqlet.print_check_results, ()),
    ("store and remove", lambda: (storelet.store_package_name("pkg"), storelet.remove_package_name("pkg")), ()),
    ("store_package_name raises", storelet.store_package_name, ("a\nb",)),
    ("read_stored_packages", storelet.read_stored_packages, ()),
    ("handle_http_error_response 400", errlet.handle_http_error_response, (Response(400, {"detail": "x"}),)),
    ("handle_http_error_response 404", errlet.handle_http_error_response, (Response(404, None),)),
    ("handle_http_error_response 503", errlet.handle_http_error_response, (Response(503, None),)),
    ("handle_http_error_response 418", errlet.handle_http_error_response, (Response(418, [1]),)),
    ("handle_http_error_response raises", errlet.handle_http_error_response, (BOOM,)),
]


@pytest.fixture
def sandbox(monkeypatch, tmp_path):
    """Stand-ins for what would leave the process: console, clock, children, user folders."""
    fake_sys = types.SimpleNamespace(stdout=Sink(), stdin=types.SimpleNamespace(fileno=lambda: -1), platform="linux")
    monkeypatch.setattr(sys, "stdout", Sink())
    monkeypatch.setattr(termlet, "sys", fake_sys)
    monkeypatch.setattr(termlet, "time", types.SimpleNamespace(sleep=lambda s: None))
    monkeypatch.setitem(sys.modules, "msvcrt", types.SimpleNamespace(getch=lambda: b"a"))
    if sys.platform == "win32":  # no terminal there: termios as it fails on a descriptor that is none
        def tcgetattr(fd):
            raise OSError(9, "Bad file descriptor")

        monkeypatch.setitem(sys.modules, "termios", types.SimpleNamespace(tcgetattr=tcgetattr))
        monkeypatch.setitem(sys.modules, "tty", types.SimpleNamespace(setraw=lambda fd: None))

    def run(cmd, **kwargs):
        return SUCCESS_RUN if cmd[-1] != "versions" else FAILED_RUN

    def check_output(cmd, **kwargs):
        return "x86_64\n"

    monkeypatch.setattr(packlet, "subprocess", types.SimpleNamespace(run=run))
    monkeypatch.setattr(packlet, "distributions", lambda: iter(DISTS))
    reqlet_run = subprocess.CompletedProcess([], 0, 'PRETTY_NAME="Debian"\n', "")
    monkeypatch.setattr(reqlet, "subprocess", types.SimpleNamespace(run=lambda *a, **k: reqlet_run, check_output=check_output))
    monkeypatch.setattr(reqlet, "print_message", lambda message: None)
    monkeypatch.setattr(storelet, "user_data_dir", lambda app, author: str(tmp_path / "data"))
    monkeypatch.setattr(storelet, "CONFIG_PATH", tmp_path / "config")
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "installed_packages.txt").write_text("a\nb\n")


def call(fn, args):
    try:
        fn(*args)
    except (Exception, SystemExit):
        pass


def open_fds():
    if sys.platform == "win32":
        return psutil.Process().num_handles()  # files among them (wine counts none)
    return len(os.listdir("/proc/self/fd"))


def traced():
    """Bytes and number of live allocations that tracemalloc sees."""
    return tracemalloc.get_traced_memory()[0], len(tracemalloc.take_snapshot().traces)


def total_refs():
    return sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None


def test_no_growth_on_any_call(sandbox):
    process = psutil.Process()
    rows = []
    rss_start = process.memory_info().rss
    tracemalloc.start()
    try:
        for name, fn, args, *share in CASES:
            n = max(int(CALLS * (share[0] if share else 1)), 50)
            for _ in range(max(n // 10, 20)):  # caches, interned names, first imports
                call(fn, args)
            gc.collect()
            counts = [sys.getrefcount(a) for a in args]
            fds, refs, before = open_fds(), total_refs(), traced()
            for _ in range(n):
                call(fn, args)
            gc.collect()
            rows.append((name, n, before, traced(), fds, open_fds(), refs, total_refs(),
                         counts, [sys.getrefcount(a) for a in args]))
    finally:
        tracemalloc.stop()
    rss_end = process.memory_info().rss

    failures = []
    # sys.stdout is a sink while the sandbox stands.
    out = sys.__stdout__
    print(file=out)
    print(f"{'call':52} {'calls':>6} {'traced bytes':>17} {'allocations':>13} {'fds':>7} {'refs':>15}", file=out)
    for name, n, t0, t1, f0, f1, r0, r1, c0, c1 in rows:
        refs = "n/a" if r0 is None else f"{r0}->{r1}"
        (b0, a0), (b1, a1) = t0, t1
        print(f"{name:52} {n:>6} {b0:>8}->{b1:<8} {a0:>6}->{a1:<6} {f0:>3}->{f1:<3} {refs:>15}", file=out)
        # One object left behind per call is at least 16 bytes and one
        # allocation a call. (The interpreter's own tables, such as that of
        # interned strings, may grow once by a large block: bytes without
        # allocations. Small blocks made inside io.open stay alive in a
        # number that varies from run to run and does not grow with the
        # calls: up to some 170 measured around storing and removing a name,
        # the Python twin's as well; they are not a leak.)
        if b1 - b0 > n * 4 and a1 - a0 > max(n // 100, 500):
            failures.append(f"{name}: {b1 - b0} bytes in {a1 - a0} allocations more after {n} calls")
        if f1 != f0:
            failures.append(f"{name}: {f1 - f0} file descriptors left open")
        if r0 is not None and r1 - r0 > n // 4:
            failures.append(f"{name}: reference total grew by {r1 - r0}")
        if c0 != c1:
            failures.append(f"{name}: references to the arguments {c0} -> {c1}")
    total = sum(r[1] for r in rows)
    print(f"{total} calls in all; resident size {rss_start / 2**20:.1f} MiB -> {rss_end / 2**20:.1f} MiB", file=out)
    out.flush()
    assert not failures, "\n".join(failures)
    # Under AddressSanitizer freed memory waits in its quarantine and the
    # resident size says nothing; the traced figures above still hold.
    if os.environ.get("KRAXO_SANITIZE") != "1":
        assert rss_end - rss_start < 64 * 2**20


def test_no_descriptor_left_by_real_children(tmp_path, isolated_pip):
    """The functions that start real children, on success and on failure."""
    before = open_fds()
    reqlet.get_os_info()
    reqlet.get_architecture()
    # No index answers on port 9: pip fails, quickly.
    assert packlet.get_latest_package_version("pkg", "http://127.0.0.1:9/simple") is None
    assert packlet.get_latest_package_version("pkg", "http://u:key@127.0.0.1:9/simple") is None
    gc.collect()
    after = open_fds()
    print(f"\nreal children: file descriptors {before} -> {after}")
    assert after == before
