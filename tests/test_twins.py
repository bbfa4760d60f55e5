"""Each built function beside its Python twin (tests/twins), over the
case tables of the other test modules and a few stand-in machines.

Both run the same call on their own copies of the arguments, with the same
stand-ins put in place of their own module attributes; what each returned or
raised, and what it wrote and flushed on standard output, must be the same.
A difference is a fault in the built function or in its twin: the twins are
also what the benchmarks time the built functions against.
"""

from __future__ import annotations

import builtins
import contextlib
import copy
import itertools
import os
import sys
import tempfile
from pathlib import Path
from types import SimpleNamespace

import pytest

import test_errlet
import test_packlet
import test_packlet_sets
import test_reqlet
import test_storelet
import test_termlet
from _support import PolledChild, Stream
from kraxo_installer import constants
from kraxo_installer.utils import errlet, packlet, reqlet, storelet, termlet
from twins import errlet as errlet_twin
from twins import packlet as packlet_twin
from twins import reqlet as reqlet_twin
from twins import storelet as storelet_twin
from twins import termlet as termlet_twin

PAIRS = {
    "termlet": (termlet, termlet_twin),
    "packlet": (packlet, packlet_twin),
    "reqlet": (reqlet, reqlet_twin),
    "storelet": (storelet, storelet_twin),
    "errlet": (errlet, errlet_twin),
}
PKG = "kraxo-enterprise"


# --- running one call on both sides -------------------------------------------


class Fresh:
    """An argument or stand-in made anew for each side (readers, iterators)."""

    def __init__(self, make):
        self.make = make


def own_copy(value):
    if isinstance(value, Fresh):
        return value.make()
    try:
        return copy.deepcopy(value)
    except TypeError:  # generators and the like: shared, and read by neither side
        return value


def kind(error):
    """An exception's class, the twin's own classes named as the built ones."""
    cls = type(error)
    return cls.__module__.replace("twins.", "kraxo_installer.utils."), cls.__qualname__


def outcome(module, name, args, kwargs, patch):
    """What one call did on one side."""
    args = [own_copy(a) for a in args]
    kwargs = {k: own_copy(v) for k, v in kwargs.items()}
    log = []
    out = Stream()
    function = getattr(module, name)  # before its own global is replaced or removed
    with pytest.MonkeyPatch.context() as mp:
        for attr, value in (patch(log) if patch else {}).items():
            if value is DELETE:
                mp.delattr(module, attr, raising=False)
            else:
                mp.setattr(module, attr, value, raising=False)
        with contextlib.redirect_stdout(out):
            try:
                result = function(*args, **kwargs)
            except BaseException as error:  # SystemExit and KeyboardInterrupt included
                done = ("raised", kind(error), str(error).replace("'twins.", "'kraxo_installer.utils."))
            else:
                same = [i for i, a in enumerate(args) if a is result]
                # an argument given back is compared by position, not by value
                done = ("returned", type(result).__qualname__, None if same else result, same)
    return done, out.events, log


DELETE = object()


def compare(module, name, *args, patch=None, **kwargs):
    """Runs `module.name(*args, **kwargs)` built and twin; `patch(log)` gives
    the module attributes to replace (DELETE removes one), made per side, and
    whatever the stand-ins append to `log` is compared too."""
    built, twin = (outcome(m, name, args, kwargs, patch) for m in PAIRS[module])
    assert built == twin, f"{module}.{name}{tuple(args)}:\n  built {built}\n  twin  {twin}"
    return built


# --- termlet ------------------------------------------------------------------


@pytest.mark.parametrize("rc, action, installed, version, upgrade",
                         [(rc, action, installed, version, upgrade)
                          for rc, action, installed, version, upgrade, _ in test_termlet.RESULT_LINE_CASES])
def test_result_line(rc, action, installed, version, upgrade):
    compare("termlet", "handle_process_exit_code", SimpleNamespace(returncode=rc), PKG, "Shown Name", version, action,
            installed, upgrade)


def ended_after(polls, returncode=0):
    return Fresh(lambda: PolledChild(polls, returncode))


def no_sleep(log):
    return {"time": SimpleNamespace(sleep=log.append)}


@pytest.mark.parametrize("show_version, version",
                         [(show_version, version) for show_version, version, _, _ in test_termlet.ENDED_CHILD_CASES])
@pytest.mark.parametrize("polls, returncode", [(0, 0), (4, 0), (2, 3)])
def test_animation(show_version, version, polls, returncode):
    compare("termlet", "display_progress_animation", ended_after(polls, returncode), PKG, version, "install",
            {PKG: "1.0"}, False, show_version, patch=no_sleep)


def test_animation_keyword_defaults():
    compare("termlet", "display_progress_animation", ended_after(1), package=PKG, action="download",
            patch=no_sleep)


def reader(keys):
    return Fresh(lambda: test_termlet.reader(*keys))


@pytest.mark.parametrize("keys", [keys for keys, _, _ in test_termlet.PASSWORD_CASES]
                         + [keys for keys, _, _ in test_termlet.PASSWORD_ERROR_CASES])
def test_get_password(keys):
    compare("termlet", "get_password", "Key: ", reader(keys))


@pytest.mark.parametrize("character, password",
                         list(itertools.product([*constants.BACKSPACE_KEYS, "k", "\x03", "\r"], ["", "ab"])))
def test_handle_keypress(character, password):
    compare("termlet", "handle_keypress", character, password)


@pytest.mark.parametrize("platform", ["win32", "linux", "darwin"])
@pytest.mark.parametrize("args", [(), ("Key: ",)])
def test_password_input_picks_the_reader(platform, args):
    def patch(log):
        return {"sys": SimpleNamespace(platform=platform),
                "get_password": lambda prompt, reader: log.append((prompt, reader.__name__)) or "secret"}

    compare("termlet", "get_password_input", *args, patch=patch)


def test_char_reader_without_a_terminal():
    with open(os.devnull) as stdin:
        compare("termlet", "get_char_unix", patch=lambda log: {"sys": SimpleNamespace(stdin=stdin)})
    compare("termlet", "get_char_win")  # no msvcrt here: the same ImportError


@pytest.mark.parametrize("packages", [packages for packages, _ in test_termlet.ADDITIONAL_DEPENDENCIES_CASES]
                         + test_termlet.ADDITIONAL_DEPENDENCIES_ERRORS)
def test_additional_dependencies(packages):
    compare("termlet", "print_additional_dependencies_installed", packages)


@pytest.mark.parametrize("action, status, included",
                         [(action, status, included)
                          for action, status, included, _ in test_termlet.PACKAGE_SUMMARY_CASES]
                         + [("upgrade", {}, True), ("install", {"a": False}, True)])
def test_package_summary(action, status, included):
    compare("termlet", "print_package_summary", action, status, included)
    compare("termlet", "print_package_summary", action, status, included,
            patch=lambda log: {"SUMMARY_WARNING_MESSAGE": {"install": 7}})


@pytest.mark.parametrize("url", [url for url, _ in test_termlet.MASKED_URL_CASES]
                         + test_termlet.URLS_WITHOUT_CREDENTIALS
                         + ["https://user:key@[::1/simple/", b"https://u:k@h/"])
def test_mask_license_key(url):
    compare("termlet", "mask_license_key", url)


@pytest.mark.parametrize("text", ["a\rb", "", "\u20ac", 3])
def test_messages(text):
    compare("termlet", "print_with_flush", text)
    compare("termlet", "print_message", text)
    compare("termlet", "print_warning_base_connector_package_installed")


# --- packlet ------------------------------------------------------------------


@pytest.mark.parametrize("installed, requested",
                         [(installed, requested) for installed, requested, _, _ in test_packlet.COMPARISON_CASES])
def test_comparisons(installed, requested):
    compare("packlet", "is_version_bigger", installed, requested)
    compare("packlet", "is_version_equal", installed, requested)


def canned_pip(stdout, returncode=0):
    def patch(log):
        def run(cmd, **kwargs):
            log.append((cmd, kwargs))
            return SimpleNamespace(returncode=returncode, stdout=stdout)

        return {"subprocess": SimpleNamespace(run=run)}

    return patch


@pytest.mark.parametrize("stdout", [stdout for stdout, _ in test_packlet.PIP_OUTPUT_CASES])
@pytest.mark.parametrize("returncode", [0, 1])
@pytest.mark.parametrize("index_url", [None, "", "https://user:key@example.invalid/simple"])
def test_version_query(stdout, returncode, index_url):
    compare("packlet", "get_latest_package_version", "pkg", index_url, patch=canned_pip(stdout, returncode))


def distributions_missing_fields(log):
    dists = [SimpleNamespace(metadata=m) for m in [{"Name": "a", "Version": "1"}, {"Version": "2"}, {"Name": "c"}]]
    return {"distributions": lambda: iter(dists)}


@pytest.mark.parametrize("patch", [None, distributions_missing_fields], ids=["installed", "missing fields"])
def test_installed_distributions(patch):
    compare("packlet", "list_current_installed_packages", patch=patch)
    compare("packlet", "list_current_installed_packages_with_their_version", patch=patch)


@pytest.mark.parametrize("path", [path for path, _, _ in test_packlet_sets.PACKAGE_FILE_CASES]
                         + [path for path, _ in test_packlet_sets.UNPARSABLE_PACKAGE_FILES]
                         # each value of the wrong type once per function of the exact-type test
                         + [value for value, _ in test_packlet_sets.WRONG_TYPES
                            for _ in test_packlet_sets.EXACT_TYPE_FUNCTIONS])
def test_package_files(path):
    compare("packlet", "clean_path", path)
    compare("packlet", "get_package_name", path)
    compare("packlet", "get_package_name", file_path=path)
    compare("packlet", "split_base_and_bundles", path)


@pytest.mark.parametrize("catalogue, use_product_type",
                         [(catalogue, use) for catalogue, use, _ in test_packlet_sets.SPLIT_CASES]
                         + [(catalogue, use) for catalogue, use, _ in test_packlet_sets.SPLIT_ERROR_CASES])
def test_split_base_and_bundles(catalogue, use_product_type):
    compare("packlet", "split_base_and_bundles", catalogue, use_product_type)
    compare("packlet", "split_base_and_bundles", packages=catalogue)


@pytest.mark.parametrize("obj", [obj for obj, _ in test_packlet_sets.CONVERT_TO_SET_CASES]
                         + test_packlet_sets.GIVEN_BACK_BY_CONVERT_TO_SET
                         + [obj for obj, _ in test_packlet_sets.EMPTINESS_CASES]
                         + [test_packlet_sets.LenRaises()])
def test_sets_and_emptiness(obj):
    compare("packlet", "convert_to_set", obj)
    compare("packlet", "is_none_or_empty_iterate", obj)
    compare("packlet", "get_requirement_name", obj)
    compare("packlet", "check_is_kraxo_enterprise_included", obj)


@pytest.mark.parametrize("requirement", [requirement for requirement, _ in test_packlet_sets.REQUIREMENT_NAME_CASES]
                         + test_packlet_sets.NOT_A_REQUIREMENT_STRING
                         + test_packlet_sets.INVALID_REQUIREMENTS)
def test_requirement_names(requirement):
    compare("packlet", "get_requirement_name", requirement)


@pytest.mark.parametrize("before, after, requested, related",
                         [(before, after, requested, related)
                          for before, after, requested, related, _ in test_packlet_sets.ADDITIONAL_DEPS_CASES]
                         + [(before, after, requested, test_packlet_sets.RELATED)
                            for before, after, requested, _ in test_packlet_sets.ADDITIONAL_DEPS_ERROR_CASES])
def test_additional_product_packages(before, after, requested, related):
    compare("packlet", "determine_additional_kraxo_enterprise_deps", before, after, requested, related)
    compare("packlet", "determine_additional_kraxo_enterprise_deps", before, after, requested)


@pytest.mark.parametrize("packages", [packages for packages, _ in test_packlet_sets.PRODUCT_INCLUDED_CASES]
                         + [["numpy", None, PKG]])
def test_product_included(packages):
    compare("packlet", "check_is_kraxo_enterprise_included", packages)


# --- reqlet -------------------------------------------------------------------

fake_platform = test_reqlet.fake_platform
Commands = test_reqlet.Commands


def machine(platform_name, system, version="", release="", run=None, outputs=None, get_platform="linux-x86_64"):
    """Stand-ins for a whole machine; the commands the functions run go to `log`."""

    def patch(log):
        commands = Commands(outputs, run)
        commands.calls = log
        return {
            "sys": SimpleNamespace(platform=platform_name, maxsize=sys.maxsize, version_info=sys.version_info),
            "platform": fake_platform(system, version=version, release=release),
            "subprocess": commands,
            "sysconfig": SimpleNamespace(get_platform=lambda: get_platform),
        }

    return patch


@pytest.mark.parametrize("files", [files for files, _ in test_reqlet.RELEASE_FILE_CASES])
def test_linux_release_files(tmp_path, files):
    run = test_reqlet.release_files(tmp_path, files)
    compare("reqlet", "get_os_info", patch=machine("linux", "Linux", "#1 SMP", "6.5.0-14-generic", run=run))


@pytest.mark.parametrize("system, version", [(system, version) for system, version, _ in test_reqlet.OTHER_SYSTEM_CASES]
                         + [("Windows", "10.0.22631")])
def test_other_systems(system, version):
    patch = machine(system.lower().replace("windows", "win32"), system, version, get_platform="win-amd64")
    for name in ("get_os_info", "get_architecture", "get_current_platform_tag"):
        compare("reqlet", name, patch=patch)


@pytest.mark.parametrize("output", [output for output, _ in test_reqlet.UNAME_CASES])
def test_macos_and_uname(output):
    patch = machine("darwin", "Darwin", "Darwin Kernel", outputs={("sw_vers", "-productVersion"): "14.2.1\n",
                                                                  ("uname", "-m"): output})
    compare("reqlet", "get_os_info", patch=patch)
    compare("reqlet", "get_architecture", patch=patch)
    compare("reqlet", "get_architecture", patch=machine("darwin", "Darwin"))  # no uname: FileNotFoundError


@pytest.mark.parametrize("platform_name", [platform_name for platform_name, _ in test_reqlet.PLATFORM_TAG_CASES])
def test_platform_tags(platform_name):
    compare("reqlet", "get_current_platform_tag", patch=machine("linux", "Linux", get_platform=platform_name))


@pytest.mark.parametrize("version_info", [version_info for version_info, _ in test_reqlet.VERSION_CODE_CASES])
@pytest.mark.parametrize("system_bit", ["64-bit", "32-bit", 64])
def test_version_code_and_validation(version_info, system_bit):
    major, minor, *_ = version_info

    def patch(log):
        return {"sys": SimpleNamespace(version_info=SimpleNamespace(major=major, minor=minor))}

    compare("reqlet", "get_python_version_code", patch=patch)
    compare("reqlet", "validate_reqlet", {"python_version": "2.7", "system_bit": system_bit}, patch=patch)
    compare("reqlet", "validate_reqlet", {}, patch=patch)


@pytest.mark.parametrize("maxsize", [maxsize for maxsize, _ in test_reqlet.BITNESS_CASES])
@pytest.mark.parametrize("os_info", [("Elsewhere", "9", None, False), ("a", "b", "c"), ("a",) * 5, ["a"] * 5])
def test_system_info(maxsize, os_info):
    def patch(log):
        return {
            "get_os_info": lambda: log.append("os") or os_info,
            "get_architecture": lambda: log.append("arch") or "sparc64",
            "get_current_platform_tag": lambda: log.append("tag") or "elsewhere_sparc64",
            "platform": SimpleNamespace(python_version=lambda: "3.13.0rc1", processor=lambda: ""),
            "pip": SimpleNamespace(__version__="99.1"),
            "sys": SimpleNamespace(maxsize=maxsize),
        }

    compare("reqlet", "get_system_info", patch=patch)


def report(record, errors, exits=True):
    def patch(log):
        stand_ins = {
            "print_message": log.append,
            "get_system_info": lambda: record,
            "validate_reqlet": lambda info: list(errors),
        }
        if not exits:
            stand_ins["sys"] = SimpleNamespace(exit=lambda code: log.append(("exit", code)))
        return stand_ins

    return patch


LINUX = test_reqlet.LINUX


@pytest.mark.parametrize("errors", [[]] + [errors for errors, _, _ in test_reqlet.FAILING_MACHINE_CASES])
@pytest.mark.parametrize("exits", [True, False])
def test_report(errors, exits):
    compare("reqlet", "print_check_results", patch=report(LINUX, errors, exits))


@pytest.mark.parametrize("is_linux, distro",
                         [(is_linux, distro) for is_linux, distro, _ in test_reqlet.DISTRIBUTION_LINE_CASES])
def test_report_distribution_line(is_linux, distro):
    compare("reqlet", "print_check_results", patch=report({**LINUX, "is_linux": is_linux, "linux_distro": distro}, []))


@pytest.mark.parametrize("missing", [missing for missing, _ in test_reqlet.MISSING_KEY_CASES])
def test_report_of_a_record_missing_a_key(missing):
    record = {k: v for k, v in LINUX.items() if k != missing}
    compare("reqlet", "print_check_results", patch=report(record, ["system_bit"]))


@pytest.mark.parametrize("name", ["get_os_info", "get_architecture", "get_current_platform_tag",
                                  "get_python_version_code", "get_system_info", "get_user_supported_tags"])
def test_facts_of_this_machine(name):
    compare("reqlet", name)


def test_report_of_this_machine():
    compare("reqlet", "print_check_results", patch=lambda log: {"print_message": log.append})


# --- storelet -----------------------------------------------------------------


def hide(side: Path, text: str) -> str:
    """`text` with the side's folder named "<side>", also where it stands
    escaped, as in an OSError's repr of a Windows path."""
    return text.replace(repr(str(side))[1:-1], "<side>").replace(str(side), "<side>")


def folders(root: Path, **more):
    """Each side's per-user folder and fallback folder under `root`, its log
    records kept; `more` replaces further module attributes."""

    def patch(log):
        side = Path(tempfile.mkdtemp(dir=root))
        (side / "fallback").mkdir()
        return {"user_data_dir": lambda name, author: log.append((name, author)) or str(side / "user"),
                "CONFIG_PATH": side / "fallback",
                "LOGGER": SimpleNamespace(error=lambda message: log.append(hide(side, message))),
                **more}

    return patch


def run_steps(module, side, steps):
    """The steps in order on one side; the files' bytes after each step are
    part of the outcome."""
    done = []
    for name, args, prepare in steps:
        if prepare:
            prepare(side)
        try:
            done.append(("returned", getattr(module, name)(*args)))
        except BaseException as error:  # KeyboardInterrupt included
            done.append(("raised", kind(error), hide(side, str(error))))
        done.append(sorted((str(p.relative_to(side)), p.is_file() and p.read_bytes()) for p in side.rglob("*")))
    return done


def compare_steps(root, steps, **more):
    results = []
    for module in PAIRS["storelet"]:
        log = []
        with pytest.MonkeyPatch.context() as mp:
            stand_ins = folders(root, **more)(log)
            for attr, value in stand_ins.items():
                mp.setattr(module, attr, value)
            results.append((run_steps(module, stand_ins["CONFIG_PATH"].parent, steps), log))
    assert results[0] == results[1]


def write(record):
    def prepare(side):
        (side / "user").mkdir(exist_ok=True)
        (side / "user" / test_storelet.RECORD).write_bytes(record)

    return prepare


def test_record_round_trip(tmp_path):
    compare_steps(tmp_path, [
        ("read_stored_packages", (), None),
        ("remove_package_name", ("kraxo",), None),
        ("store_package_name", ("kraxo-enterprise",), None),
        ("store_package_name", ("kraxo-enterprise",), None),
        ("store_package_name", ("kraxo",), None),
        ("read_stored_packages", (), None),
        ("remove_package_name", ("kraxo-enterprise",), None),
        ("store_package_name", ("a\nb",), None),
        ("store_package_name", (42,), None),
        ("remove_package_name", ("kraxo",), None),
        ("read_stored_packages", (), None),
    ])


@pytest.mark.parametrize("before, name", [(before, name) for before, name, _ in test_storelet.REWRITE_CASES])
def test_record_rewrite(tmp_path, before, name):
    compare_steps(tmp_path, [("remove_package_name", (name,), write(before)),
                             ("read_stored_packages", (), None),
                             ("store_package_name", (name,), None)])


@pytest.mark.parametrize("writable", [True, False])
def test_record_without_permission_for_the_folder(tmp_path, writable):
    os_stand_in = test_storelet.OsStandIn(access=lambda path, mode: writable)
    compare_steps(tmp_path, [("store_package_name", ("kraxo",), None), ("read_stored_packages", (), None),
                             ("remove_package_name", ("kraxo",), None)],
                  Path=test_storelet.NoPermissionPath, os=os_stand_in)


def test_record_that_cannot_be_written(tmp_path):
    def blocked_folder(side):
        (side / "user").write_text("not a folder")

    def record_is_a_folder(side):
        (side / "user").unlink()
        (side / "user" / test_storelet.RECORD).mkdir(parents=True)

    compare_steps(tmp_path, [("store_package_name", ("kraxo",), blocked_folder),
                             ("store_package_name", ("kraxo",), record_is_a_folder),
                             ("read_stored_packages", (), None),
                             ("remove_package_name", ("kraxo",), None)])


@pytest.mark.parametrize("attribute, stand_in",
                         [(attribute, stand_in) for attribute, stand_in, _ in test_storelet.FAILED_REWRITE_CASES])
def test_record_failed_rewrite(tmp_path, attribute, stand_in):
    steps = [("remove_package_name", ("kraxo",), write(b"kraxo\n connector \n")), ("read_stored_packages", (), None)]
    compare_steps(tmp_path, steps, **{attribute: stand_in})


# --- errlet -------------------------------------------------------------------

Response = test_errlet.Response


class JsonFails(Response):
    def json(self):
        raise KeyError("boom")


@pytest.mark.parametrize("response", [Response(status, body) for status, body, _, _ in test_errlet.STATUS_CASES]
                         + [Response(None, "x"), Response("404", "x"), JsonFails(400), SimpleNamespace(text="x")])
def test_http_errors(response):
    compare("errlet", "handle_http_error_response", response)
    compare("errlet", "handle_http_error_response", response=response)


# --- the globals each function reads --------------------------------------------


def probes(tmp_path):
    """One or more representative calls of every function, made cheap by
    stand-ins, as (module, function, args, patch)."""
    no_children = machine("linux", "Linux", "#1", "6.5.0", run=lambda *a, **k: SimpleNamespace(
        stdout="PRETTY_NAME='Example'\n"), outputs={("uname", "-m"): "X86_64\n"})
    done = SimpleNamespace(returncode=0)
    return [
        ("termlet", "print_with_flush", ("x",), None),
        ("termlet", "handle_keypress", ("k", "ab"), None),
        ("termlet", "handle_keypress", ("\x7f", "ab"), None),
        ("termlet", "get_password", ("Key: ", reader([b"\xe0", b"K", b"a", "\x7f", "b", "\r"])), None),
        ("termlet", "get_password", ("Key: ", reader(["a", ""])), None),
        ("termlet", "get_password_input", (), lambda log: {"get_password": lambda p, r: log.append(r.__name__)}),
        ("termlet", "print_message", ("x",), None),
        ("termlet", "handle_process_exit_code", (done, PKG, PKG, "1.0", "install", {PKG: "1.0"}, True), None),
        ("termlet", "handle_process_exit_code", (done, PKG, PKG, "1.0", "install", {PKG: "1.0"}), None),
        ("termlet", "handle_process_exit_code", (SimpleNamespace(returncode=1), PKG, PKG), None),
        ("termlet", "display_progress_animation", (ended_after(1), PKG, "1.0", "install", None, False, True),
         no_sleep),
        ("termlet", "print_warning_base_connector_package_installed", (), None),
        ("termlet", "print_additional_dependencies_installed", (["a", "b"],), None),
        ("termlet", "print_package_summary", ("install", {"a": True}, True), None),
        ("termlet", "print_package_summary", ("install", {"a": True}, False), None),
        ("termlet", "print_package_summary", ("install", {"a": False}, True), None),
        ("termlet", "mask_license_key", ("https://u:k@h/s",), None),
        ("packlet", "list_current_installed_packages", (), two_distributions),
        ("packlet", "list_current_installed_packages_with_their_version", (), two_distributions),
        ("packlet", "clean_path", (" A ",), None),
        ("packlet", "get_package_name", ("x/Kraxo_Enterprise-1.0-py3-none-any.whl",), None),
        ("packlet", "get_package_name", ("x/kraxo-enterprise-1.0.tar.gz",), None),
        ("packlet", "get_package_name", ("x/a.zip",), None),
        ("packlet", "get_latest_package_version", ("p", "u"), canned_pip("Available versions: 1.0, 0.9\n")),
        ("packlet", "split_base_and_bundles", ({"b": "base", "a": "bundle", "c": "x"},), None),
        ("packlet", "split_base_and_bundles", ({"kraxo-enterprise-a": 1, "b": 2}, False), None),
        ("packlet", "is_version_bigger", ("1.10", "1.9"), None),
        ("packlet", "is_version_equal", ("1.0", "bad"), None),
        ("packlet", "convert_to_set", (["a"],), None),
        ("packlet", "convert_to_set", ("a",), None),
        ("packlet", "convert_to_set", ({"a": 1},), None),
        ("packlet", "get_requirement_name", ("a[x]>1",), None),
        ("packlet", "is_none_or_empty_iterate", ([],), None),
        ("packlet", "determine_additional_kraxo_enterprise_deps", (["a"], ["a", PKG, "b"], "b>1"), None),
        ("packlet", "determine_additional_kraxo_enterprise_deps", (["a"], ["a"], None), None),
        ("packlet", "check_is_kraxo_enterprise_included", (["a", PKG],), None),
        ("reqlet", "get_os_info", (), no_children),
        ("reqlet", "get_architecture", (), no_children),
        ("reqlet", "get_current_platform_tag", (), no_children),
        ("reqlet", "get_python_version_code", (), no_children),
        ("reqlet", "get_system_info", (), no_children),
        ("reqlet", "get_user_supported_tags", (), None),
        ("reqlet", "validate_reqlet", ({"system_bit": "32-bit"},), None),
        ("reqlet", "print_check_results", (), lambda log: {**no_children(log), "sys": SimpleNamespace(
            platform="linux", maxsize=2**31, version_info=sys.version_info, exit=lambda code: log.append(code))}),
        ("storelet", "store_package_name", ("kraxo",), folders(tmp_path)),
        ("storelet", "read_stored_packages", (), folders(tmp_path)),
        ("storelet", "remove_package_name", ("kraxo",), folders(tmp_path)),
        ("storelet", "store_package_name", ("kraxo",), folders(tmp_path, Path=test_storelet.NoPermissionPath)),
        ("errlet", "handle_http_error_response", (Response(404, '"x"'),), None),
        ("errlet", "handle_http_error_response", (Response(400, "not json"),), None),
        ("errlet", "handle_http_error_response", (Response(503, ""),), None),
    ]


def two_distributions(log):
    dists = [SimpleNamespace(metadata={"Name": n, "Version": v}) for n, v in [("a", "1"), ("b", "2"), ("a", "3")]]
    return {"distributions": lambda: iter(dists)}


class Tripwire:
    """Stands in for a global: any use of it raises."""

    def __init__(self, name):
        self.name = name

    def __call__(self, *args, **kwargs):
        raise LookupError(f"{self.name} called")

    def __getattr__(self, attr):
        raise LookupError(f"{self.name}.{attr} read")


def with_global(patch, name, value):
    def patched(log):
        return {**(patch(log) if patch else {}), name: value}

    return patched


def differences(calls):
    found = []
    for module, name, args, patch in calls:
        try:
            compare(module, name, *args, patch=patch)
        except AssertionError as error:
            found.append(str(error))
    return found


def test_every_function_is_probed(tmp_path):
    probed = {(m, f) for m, f, _, _ in probes(tmp_path)}
    for module_name, (built, _) in PAIRS.items():
        for name, value in vars(built).items():
            if callable(value) and getattr(value, "__module__", None) == built.__name__ and not isinstance(value, type):
                assert (module_name, name) in probed or name.startswith("get_char"), name


@pytest.mark.parametrize("module_name", list(PAIRS))
def test_removed_globals(tmp_path, module_name):
    """Every global of the built module removed in turn, on both sides: each
    function must fail, or not, the same way."""
    built = PAIRS[module_name][0]
    names = [n for n in vars(built) if not n.startswith("__")]
    calls = [(m, f, args, with_global(patch, name, DELETE))
             for name in names for m, f, args, patch in probes(tmp_path)
             if m == module_name]
    found = differences(calls)
    assert not found, "\n\n".join(found)


@pytest.mark.parametrize("module_name", list(PAIRS))
def test_shadowed_builtins(tmp_path, module_name):
    """Every builtin shadowed in turn by a module global that raises when used:
    the twin and the built function must use the same builtins, at the same
    points, through the module's globals."""
    names = [n for n in dir(builtins) if not n.startswith("_")]
    calls = [(m, f, args, with_global(patch, name, Tripwire(name)))
             for name in names for m, f, args, patch in probes(tmp_path) if m == module_name]
    found = differences(calls)
    assert not found, "\n\n".join(found)


# --- the benchmarks' own cases ---------------------------------------------------


def benchmark_cases():
    import bench_errlet
    import bench_packlet
    import bench_reqlet
    import bench_storelet
    import bench_termlet

    return [*bench_termlet.CASES, *bench_packlet.CASES, *bench_reqlet.CASES, *bench_storelet.CASES,
            *bench_errlet.CASES]


@pytest.mark.parametrize("case", benchmark_cases(), ids=lambda case: case.name)
def test_benchmark_cases_run(case):
    """Each timed statement runs on both sides, as the timing loop runs it,
    and leaves the module as it found it."""
    for module in PAIRS[case.module]:
        before = dict(vars(module))
        namespace = {"_prepare": lambda: case.environment("C++" if module.__name__.startswith("kraxo") else "Python")}
        exec(case.setup_code(), namespace)
        try:
            for _ in range(2):
                exec(case.stmt, namespace)
        finally:
            exec("_env.undo()", namespace)
        assert dict(vars(module)) == before


# --- the fast paths --------------------------------------------------------------
# Each answer the built modules give without calling through Python (a builtin
# still the original, a method of an exact built-in type, an exact list or
# tuple walked by index) must be the answer of the general way: replaced
# builtins, subclasses, and objects whose methods call back decide as they do
# in Python.


class Prefixed(str):
    def startswith(self, prefix, *rest):
        return True


class Listed(list):
    def __iter__(self):
        return iter(["kraxo-enterprise-from-iter"])


class Growing(str):
    """Its prefix test appends to the list being walked."""

    def startswith(self, prefix, *rest):
        self.into.append("kraxo-enterprise-late")
        return False


def growing():
    names = []
    names.append(Growing("x"))
    names[0].into = names
    return names


class Sized:
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


class Pretender:
    """Claims to be a str through __class__, as a proxy does."""

    @property
    def __class__(self):
        return str

    def __eq__(self, other):
        return type(other) is type(self)

    def __hash__(self):
        return 0


class ShadowedWrite:
    def write(self, text):
        return 0

    def flush(self):
        pass


def shadowed_stdout(log):
    out = ShadowedWrite()
    out.write = lambda text: log.append(("instance write", text))
    return {"sys": SimpleNamespace(stdout=out)}


def builtin_replaced(name, value):
    def patch(log):
        def stand_in(*args):
            log.append((name, args))
            return value

        return {name: stand_in}

    return patch


FAST_PATHS = [
    ("packlet", "check_is_kraxo_enterprise_included", ([Prefixed("other")],), None),
    ("packlet", "check_is_kraxo_enterprise_included", (Listed(["other"]),), None),
    ("packlet", "check_is_kraxo_enterprise_included", (Fresh(growing),), None),
    ("packlet", "check_is_kraxo_enterprise_included", (("a", "kraxo-enterprise-b"),), None),
    ("packlet", "split_base_and_bundles", ({Prefixed("b"): 1, "kraxo-enterprise-a": 2}, False), None),
    ("packlet", "convert_to_set", ("abc",), builtin_replaced("isinstance", False)),
    ("packlet", "convert_to_set", (Pretender(),), None),
    ("packlet", "convert_to_set", (True,), None),
    ("packlet", "convert_to_set", (Prefixed("x"),), None),
    ("packlet", "is_none_or_empty_iterate", ([],), builtin_replaced("len", 1)),
    ("packlet", "is_none_or_empty_iterate", ([],), builtin_replaced("hasattr", False)),
    ("packlet", "is_none_or_empty_iterate", (Sized(0),), None),
    ("packlet", "is_none_or_empty_iterate", (Sized(-1),), None),
    ("packlet", "clean_path", (" A ",), None),
    ("packlet", "is_version_bigger", (Prefixed("1.0"), "0.9"), builtin_replaced("isinstance", True)),
    ("termlet", "print_with_flush", ("abc",), shadowed_stdout),
    ("termlet", "print_additional_dependencies_installed", (["a"],), builtin_replaced("len", 0)),
]


@pytest.mark.parametrize("module, name, args, patch", FAST_PATHS,
                         ids=[f"{m}.{n}-{i}" for i, (m, n, _, _) in enumerate(FAST_PATHS)])
def test_fast_paths_answer_as_the_general_way(module, name, args, patch):
    compare(module, name, *args, patch=patch)


def test_fast_paths_with_the_builtins_module_itself_replaced(monkeypatch):
    # builtins.len replaced (no module global in between): both sides see it
    seen = []
    real_len = builtins.len
    monkeypatch.setattr(builtins, "len", lambda obj: seen.append(type(obj).__name__) or real_len(obj))
    for module in PAIRS["packlet"]:
        assert module.is_none_or_empty_iterate([1]) is False
    monkeypatch.undo()
    assert seen == ["list", "list"]
