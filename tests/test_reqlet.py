"""System facts, their validation and the requirements report.

Facts of this machine are checked against the standard library; other
systems are played by small stand-ins put in place of the module's own
`sys`, `platform`, `subprocess` and `sysconfig`.
"""

import gc
import importlib.metadata
import inspect
import os
import platform
import shlex
import subprocess
import sys
import sysconfig
from types import SimpleNamespace

import pytest
from packaging.tags import sys_tags
from packaging.version import Version

from kraxo_installer import constants
from kraxo_installer.utils import reqlet, termlet

RECORD_KEYS = [
    "os_system",
    "os_version",
    "linux_distro",
    "architecture",
    "python_version",
    "system_bit",
    "pip_version",
    "platform_tag",
    "processor",
    "is_linux",
]

FAILURE_LINE = (
    "Your system may not meet the technical requirements for KRAXO Enterprise. Please check the items marked by (!) "
    "and try updating the KRAXO Installer if something doesn't seem right."
)
DOCS_LINE = "The most up-to-date requirements are on the KRAXO Enterprise docs site."
# The report's lines 1 to 7 for the LINUX record, none marked.
LINUX_LINES = [
    "Verifying system requirements for KRAXO Enterprise: \n",
    "Operating system: Linux",
    "OS Version: 6",
    "Linux Distribution: Example Linux 22.04",
    "Architecture: x86_64",
    "Python Version: 3.13.0",
    "System bit: 64-bit",
]
SUCCESS_LINE = "Your system meets the technical requirements for KRAXO Enterprise."


# --- stand-ins --------------------------------------------------------------


class Commands:
    """subprocess stand-in: `check_output` answers from a table of commands,
    `run` goes to the given function; every call is recorded."""

    def __init__(self, outputs=None, run=None):
        self.outputs = outputs or {}
        self._run = run
        self.calls = []

    def check_output(self, command, **kwargs):
        self.calls.append(("check_output", command, kwargs))
        if tuple(command) not in self.outputs:
            raise FileNotFoundError(2, "No such file or directory", command[0])
        return self.outputs[tuple(command)]

    def run(self, command, **kwargs):
        self.calls.append(("run", command, kwargs))
        return self._run(command, **kwargs)


def fake_platform(system, version="", release=""):
    return SimpleNamespace(system=lambda: system, version=lambda: version, release=lambda: release)


def release_files(tmp_path, files):
    """A real shell run of the release-file probe, with /etc moved to a
    folder holding `files`."""
    etc = tmp_path / "etc"
    etc.mkdir()
    for name, text in files.items():
        (etc / name).write_text(text)

    def run(command, **kwargs):
        return subprocess.run(command.replace("/etc/", shlex.quote(str(etc)) + "/"), **kwargs)

    return run


def distro_here():
    try:
        return platform.freedesktop_os_release().get("PRETTY_NAME")
    except OSError:
        return None


# --- the module -------------------------------------------------------------


def test_module_binds_imports_then_functions_in_order():
    names = [name for name in vars(reqlet) if not name.startswith("__")]
    assert names == [
        "platform", "re", "subprocess", "sys", "sysconfig", "pip", "sys_tags", "Version",
        "MAX_PYTHON_VERSION", "MIN_PYTHON_VERSION", "REQUIRED_BITNESS", "print_message",
        "get_os_info", "get_architecture", "get_current_platform_tag", "get_python_version_code",
        "get_system_info", "get_user_supported_tags", "validate_reqlet", "print_check_results",
    ]  # fmt: skip
    assert reqlet.__doc__ == "System requirements utility functions."
    assert reqlet.print_message is termlet.print_message
    assert reqlet.MIN_PYTHON_VERSION is constants.MIN_PYTHON_VERSION


@pytest.mark.parametrize(
    "name, first_line, sections",
    [
        ("get_os_info", "Detects the operating system type and version.", ["Returns:"]),
        ("get_architecture", "Determines the system architecture (e.g., arm64, x86_64).", ["Returns:"]),
        ("get_current_platform_tag", "Returns the normalized platform tag for the current system.", []),
        ("get_python_version_code", "Returns the current Python major and minor version as a tuple.", []),
        ("get_system_info", "Collects all relevant system information for KRAXO Installer validation.", ["Returns:"]),
        (
            "get_user_supported_tags",
            "Retrieves the set of platform tags supported by the current Python environment.",
            ["Returns:"],
        ),
        (
            "validate_reqlet",
            "Validates the current system against the minimum technical requirements.",
            ["Args:", "Returns:"],
        ),
        ("print_check_results", "Runs the system checks and prints the result in a user-friendly format.", []),
    ],
)
def test_docstrings_and_signatures(name, first_line, sections):
    fn = getattr(reqlet, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "kraxo_installer.utils.reqlet")
    assert str(inspect.signature(fn)) == ("(info)" if name == "validate_reqlet" else "()")
    lines = fn.__doc__.splitlines()
    assert lines[0] == first_line
    if sections:
        assert lines[1] == ""
        # Section headings sit four blanks in, their entries deeper.
        headings = [line for line in lines if line.startswith("    ") and line[4:5].strip() and line.endswith(":")]
        assert [h.strip() for h in headings] == sections
    else:
        assert len(lines) == 1


def test_multi_line_docstring_layout():
    assert reqlet.get_os_info.__doc__.splitlines()[2:5] == [
        "    Returns:",
        "        Tuple[str, str, Optional[str], bool]:",
        "            - os_system (str): 'macOS', 'Linux', or another OS name.",
    ]
    system_info_entries = [line.strip()[2:].split(" ")[0] for line in reqlet.get_system_info.__doc__.splitlines()[4:14]]
    assert system_info_entries == RECORD_KEYS


@pytest.mark.parametrize(
    "name",
    ["get_os_info", "get_architecture", "get_current_platform_tag", "get_python_version_code", "get_system_info",
     "get_user_supported_tags", "print_check_results"],
)  # fmt: skip
def test_no_argument_functions_refuse_arguments(name):
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes 0 positional arguments but 1 was given$"):
        getattr(reqlet, name)(1)


def test_validate_reqlet_wrong_calls():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'info'"):
        reqlet.validate_reqlet()
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        reqlet.validate_reqlet({}, {})
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'record'"):
        reqlet.validate_reqlet(record={})


# --- this machine -----------------------------------------------------------


def test_os_info_here():
    os_system, os_version, linux_distro, is_linux = reqlet.get_os_info()
    assert is_linux is (sys.platform == "linux")
    if sys.platform == "linux":
        assert (os_system, os_version) == (platform.system(), platform.release().split(".")[0])
        assert linux_distro == distro_here()
    elif sys.platform == "darwin":
        assert os_system == "macOS"
        assert linux_distro is None
    else:
        assert (os_system, os_version, linux_distro) == (platform.system(), platform.version().split(".")[0], None)


def test_architecture_and_platform_tag_here():
    if platform.system().lower() == "windows":
        assert reqlet.get_architecture() == sysconfig.get_platform()
    else:
        assert reqlet.get_architecture() == os.uname().machine.lower()
    assert reqlet.get_current_platform_tag() == sysconfig.get_platform().replace("-", "_").replace(".", "_")


def test_python_version_code_here():
    code = reqlet.get_python_version_code()
    assert type(code) is Version
    assert code == Version(f"{sys.version_info.major}.{sys.version_info.minor}")


def test_system_info_here():
    info = reqlet.get_system_info()
    assert type(info) is dict
    assert list(info) == RECORD_KEYS
    os_info = reqlet.get_os_info()
    assert (info["os_system"], info["os_version"], info["linux_distro"], info["is_linux"]) == os_info
    assert info["architecture"] == reqlet.get_architecture()
    assert info["python_version"] == platform.python_version()
    assert info["system_bit"] == ("64-bit" if sys.maxsize > 2**32 else "32-bit")
    assert info["pip_version"] == importlib.metadata.version("pip")
    assert info["platform_tag"] == reqlet.get_current_platform_tag()
    assert info["processor"] == platform.processor()
    assert reqlet.get_system_info() is not info


def test_supported_tags_here():
    tags = reqlet.get_user_supported_tags()
    assert type(tags) is set
    assert tags == {tag.platform for tag in sys_tags()}
    assert all(type(tag) is str for tag in tags)


def expected_report_here(errors):
    """The report of this machine, built from the standard library."""
    distro = distro_here() if sys.platform == "linux" else None
    system = "macOS" if sys.platform == "darwin" else platform.system()

    def mark(key):
        return " (!)" if key in errors else ""

    if sys.platform == "linux":
        version = platform.release()
    elif sys.platform == "darwin":
        version = platform.mac_ver()[0]
    else:
        version = platform.version()
    windows = platform.system().lower() == "windows"
    lines = ["Verifying system requirements for KRAXO Enterprise: ", "", f"Operating system: {system}"]
    lines.append(f"OS Version: {version.split('.')[0]}")
    if distro:
        lines.append(f"Linux Distribution: {distro}")
    lines += [
        f"Architecture: {sysconfig.get_platform() if windows else os.uname().machine.lower()}",
        f"Python Version: {platform.python_version()}{mark('python_version')}",
        f"System bit: {'64-bit' if sys.maxsize > 2**32 else '32-bit'}{mark('system_bit')}",
        f"Pip version: {importlib.metadata.version('pip')}",
        "",
    ]
    if errors:
        lines += ["Result: Failed", FAILURE_LINE, DOCS_LINE]
    else:
        lines += ["Result: Passed", SUCCESS_LINE]
    return lines


LIMITS_THAT_FAIL = (
    "import kraxo_installer.constants as c; from packaging.version import Version; "
    "c.MIN_PYTHON_VERSION = Version('2.0'); c.MAX_PYTHON_VERSION = Version('3.0'); "
    "c.REQUIRED_BITNESS = '{other}'; "
).format(other="32-bit" if sys.maxsize > 2**32 else "64-bit")


@pytest.mark.parametrize("setup", ["", LIMITS_THAT_FAIL], ids=["limits as shipped", "failing limits"])
def test_report_of_this_machine_in_a_child(setup):
    child = subprocess.run(
        [sys.executable, "-c", setup + "from kraxo_installer.utils.reqlet import print_check_results; print_check_results()"],
        capture_output=True,
        text=True,
    )
    here = Version(f"{sys.version_info.major}.{sys.version_info.minor}")
    if setup:
        errors = ["python_version", "system_bit"]
    else:
        errors = []
        if not constants.MIN_PYTHON_VERSION <= here <= constants.MAX_PYTHON_VERSION:
            errors.append("python_version")
        if ("64-bit" if sys.maxsize > 2**32 else "32-bit") != constants.REQUIRED_BITNESS:
            errors.append("system_bit")
    assert child.stderr == ""
    assert child.stdout.splitlines() == expected_report_here(errors)
    assert child.stdout.endswith("\n")
    assert child.returncode == (1 if errors else 0)


def test_missing_uname_propagates(monkeypatch, tmp_path):
    if platform.system().lower() == "windows":
        pytest.skip("uname is not asked on Windows")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        reqlet.get_architecture()


# --- other systems ----------------------------------------------------------


def test_macos(monkeypatch):
    commands = Commands({("sw_vers", "-productVersion"): "14.2.1\n", ("uname", "-m"): "arm64\n"})
    monkeypatch.setattr(reqlet, "sys", SimpleNamespace(platform="darwin"))
    monkeypatch.setattr(reqlet, "platform", fake_platform("Darwin", version="Darwin Kernel Version 23.2.0: Wed Nov 15"))
    monkeypatch.setattr(reqlet, "subprocess", commands)
    monkeypatch.setattr(reqlet, "sysconfig", SimpleNamespace(get_platform=lambda: "macosx-11.0-arm64"))

    assert reqlet.get_os_info() == ("macOS", "14", None, False)
    assert reqlet.get_architecture() == "arm64"
    assert reqlet.get_current_platform_tag() == "macosx_11_0_arm64"
    assert commands.calls == [
        ("check_output", ["sw_vers", "-productVersion"], {"text": True}),
        ("check_output", ["uname", "-m"], {"text": True}),
    ]


def test_windows_runs_no_command(monkeypatch):
    commands = Commands(run=lambda *a, **k: pytest.fail("no command on Windows"))
    monkeypatch.setattr(reqlet, "sys", SimpleNamespace(platform="win32"))
    monkeypatch.setattr(reqlet, "platform", fake_platform("Windows", version="10.0.22631"))
    monkeypatch.setattr(reqlet, "subprocess", commands)
    monkeypatch.setattr(reqlet, "sysconfig", SimpleNamespace(get_platform=lambda: "win-amd64"))

    result = reqlet.get_os_info()
    assert result == ("Windows", "10", None, False)
    assert type(result) is tuple
    assert reqlet.get_architecture() == "win-amd64"
    assert reqlet.get_current_platform_tag() == "win_amd64"
    assert commands.calls == []


RELEASE_FILE_CASES = [
    ({"os-release": "NAME=Example\nPRETTY_NAME='Example Linux 22.04'\nID=example\n"}, "Example Linux 22.04"),
    ({"os-release": 'NAME="Example"\nPRETTY_NAME="Example Linux 22.04"\nID=example\n'}, "Example Linux 22.04"),
    ({"os-release": "NAME=Example\nPRETTY_NAME=Example\nID=example\n"}, "Example"),
    ({"os-release": "PRETTY_NAME='A' B'\nID=x'y'\n"}, "A' B"),
    ({"os-release": 'PRETTY_NAME="Say "hi" Linux"\n'}, 'Say "hi" Linux'),
    ({"a-release": "PRETTY_NAME='First'\n", "os-release": "PRETTY_NAME='Second'\n"}, "First"),
    ({"lsb-release": "DISTRIB_ID=Example\n", "os-release": 'PRETTY_NAME="Second"\n'}, "Second"),
    ({"lsb-release": "DISTRIB_ID=Example\nDISTRIB_DESCRIPTION='Example 1'\n"}, None),
    ({"os-release": "PRETTY_NAME=\nID=example\n"}, None),
    ({}, None),
]


@pytest.mark.parametrize(
    "files, distro",
    RELEASE_FILE_CASES,
    ids=["single quotes", "double quotes", "no quotes", "greedy", "greedy double", "first file wins",
         "later file", "no pretty name", "empty value", "no release file"],
)  # fmt: skip
@pytest.mark.skipif(sys.platform == "win32", reason="the release-file probe is a POSIX shell's `cat /etc/*-release`; Windows' shell has no cat")
def test_linux_release_files(monkeypatch, tmp_path, files, distro):
    commands = Commands(run=release_files(tmp_path, files))
    monkeypatch.setattr(reqlet, "sys", SimpleNamespace(platform="linux"))
    monkeypatch.setattr(reqlet, "platform", fake_platform("Linux", version="#1 SMP 2024", release="6.5.0-14-generic"))
    monkeypatch.setattr(reqlet, "subprocess", commands)

    assert reqlet.get_os_info() == ("Linux", "6", distro, True)
    assert commands.calls == [
        ("run", "cat /etc/*-release", {"shell": True, "capture_output": True, "text": True}),
    ]


OTHER_SYSTEM_CASES = [
    ("FreeBSD", "FreeBSD 14.0-RELEASE", ("FreeBSD 14", None)),
    ("SunOS", "11", ("11", None)),
]


@pytest.mark.parametrize("system, version, output", OTHER_SYSTEM_CASES)
def test_other_systems_use_platform_version(monkeypatch, system, version, output):
    commands = Commands(run=lambda *a, **k: pytest.fail("no release files outside Linux"))
    monkeypatch.setattr(reqlet, "sys", SimpleNamespace(platform=system.lower()))
    monkeypatch.setattr(reqlet, "platform", fake_platform(system, version=version))
    monkeypatch.setattr(reqlet, "subprocess", commands)
    assert reqlet.get_os_info() == (system, *output, False)
    assert commands.calls == []


UNAME_CASES = [("X86_64\n", "x86_64"), ("aarch64\n", "aarch64"), ("  arm64 \n", "arm64")]


@pytest.mark.parametrize("output, arch", UNAME_CASES)
def test_uname_output_is_stripped_and_lowered(monkeypatch, output, arch):
    monkeypatch.setattr(reqlet, "platform", fake_platform("Linux"))
    monkeypatch.setattr(reqlet, "subprocess", Commands({("uname", "-m"): output}))
    assert reqlet.get_architecture() == arch


PLATFORM_TAG_CASES = [
    ("macosx-11.0-arm64", "macosx_11_0_arm64"),
    ("linux-x86_64", "linux_x86_64"),
    ("win-amd64", "win_amd64"),
    ("macosx-10.9-universal2", "macosx_10_9_universal2"),
    ("win32", "win32"),
]


@pytest.mark.parametrize("platform_name, tag", PLATFORM_TAG_CASES)
def test_platform_tags(monkeypatch, platform_name, tag):
    monkeypatch.setattr(reqlet, "sysconfig", SimpleNamespace(get_platform=lambda: platform_name))
    assert reqlet.get_current_platform_tag() == tag


VERSION_CODE_CASES = [
    ((3, 13, 0, "candidate", 1), "3.13"),
    ((3, 9, 18, "final", 0), "3.9"),
    ((3, 10, 2, "final", 0), "3.10"),
    ((4, 0, 0, "alpha", 1), "4.0"),
]


@pytest.mark.parametrize("version_info, code", VERSION_CODE_CASES)
def test_python_version_codes(monkeypatch, version_info, code):
    major, minor, micro, releaselevel, serial = version_info
    info = SimpleNamespace(major=major, minor=minor, micro=micro, releaselevel=releaselevel, serial=serial)
    monkeypatch.setattr(reqlet, "sys", SimpleNamespace(version_info=info))
    result = reqlet.get_python_version_code()
    assert type(result) is Version
    assert result == Version(code)
    assert str(result) == code


@pytest.fixture
def elsewhere(monkeypatch):
    """A machine described by stand-ins for every source of the record."""
    calls = []

    def fact(name, value):
        def gather():
            calls.append(name)
            return value

        return gather

    monkeypatch.setattr(reqlet, "get_os_info", fact("os", ("Elsewhere", "9", None, False)))
    monkeypatch.setattr(reqlet, "get_architecture", fact("arch", "sparc64"))
    monkeypatch.setattr(reqlet, "get_current_platform_tag", fact("tag", "elsewhere_sparc64"))
    monkeypatch.setattr(reqlet, "platform", SimpleNamespace(python_version=lambda: "3.13.0rc1", processor=lambda: ""))
    monkeypatch.setattr(reqlet, "pip", SimpleNamespace(__version__="99.1"))
    monkeypatch.setattr(reqlet, "sys", SimpleNamespace(maxsize=2**63 - 1))
    return calls


def test_system_info_from_its_sources(elsewhere):
    info = reqlet.get_system_info()
    assert list(info.items()) == [
        ("os_system", "Elsewhere"),
        ("os_version", "9"),
        ("linux_distro", None),
        ("architecture", "sparc64"),
        ("python_version", "3.13.0rc1"),
        ("system_bit", "64-bit"),
        ("pip_version", "99.1"),
        ("platform_tag", "elsewhere_sparc64"),
        ("processor", ""),
        ("is_linux", False),
    ]
    assert elsewhere == ["os", "arch", "tag"]


BITNESS_CASES = [(2**63 - 1, "64-bit"), (2**31 - 1, "32-bit"), (2**32, "32-bit"), (2**32 + 1, "64-bit")]


@pytest.mark.parametrize("maxsize, bits", BITNESS_CASES)
def test_bitness_boundary(monkeypatch, elsewhere, maxsize, bits):
    monkeypatch.setattr(reqlet, "sys", SimpleNamespace(maxsize=maxsize))
    assert reqlet.get_system_info()["system_bit"] == bits


class ListSubclass(list):
    pass


@pytest.mark.parametrize(
    "make",
    [lambda: ("a", "b", "c"), lambda: ("a",) * 5, lambda: ["a"] * 5, lambda: dict.fromkeys("abcde"),
     lambda: ListSubclass("abcde"), lambda: "abcde", lambda: iter("abcde")],
    ids=["tuple of 3", "tuple of 5", "list of 5", "dict of 5", "list subclass", "str", "iterator"],
)  # fmt: skip
def test_os_info_of_the_wrong_shape(monkeypatch, elsewhere, make):
    """The running interpreter's own words (since 3.14 they count an exact
    list, tuple or dict that is too long)."""
    with pytest.raises(ValueError) as python:
        os_system, os_version, linux_distro, is_linux = make()
    monkeypatch.setattr(reqlet, "get_os_info", make)
    with pytest.raises(ValueError) as built:
        reqlet.get_system_info()
    assert str(built.value) == str(python.value)
    assert elsewhere == []


def test_supported_tags_from_sys_tags(monkeypatch):
    tags = [SimpleNamespace(platform=p) for p in ("linux_x86_64", "any", "linux_x86_64", "manylinux1_x86_64")]
    monkeypatch.setattr(reqlet, "sys_tags", lambda: iter(tags))
    assert reqlet.get_user_supported_tags() == {"linux_x86_64", "any", "manylinux1_x86_64"}


# --- validation -------------------------------------------------------------


@pytest.fixture
def limits(monkeypatch):
    monkeypatch.setattr(reqlet, "MIN_PYTHON_VERSION", Version("3.9"))
    monkeypatch.setattr(reqlet, "MAX_PYTHON_VERSION", Version("3.13"))
    monkeypatch.setattr(reqlet, "REQUIRED_BITNESS", "64-bit")


@pytest.mark.parametrize(
    "interpreter, system_bit, errors",
    [
        ((3, 9), "64-bit", []),
        ((3, 13), "64-bit", []),
        ((3, 11), "64-bit", []),
        ((3, 8), "64-bit", ["python_version"]),
        ((3, 14), "64-bit", ["python_version"]),
        ((2, 7), "64-bit", ["python_version"]),
        ((3, 12), "32-bit", ["system_bit"]),
        ((3, 14), "32-bit", ["python_version", "system_bit"]),
        ((3, 8), "32-bit", ["python_version", "system_bit"]),
    ],
)
def test_validate_reqlet(monkeypatch, limits, interpreter, system_bit, errors):
    major, minor = interpreter
    monkeypatch.setattr(reqlet, "sys", SimpleNamespace(version_info=SimpleNamespace(major=major, minor=minor)))
    # The record's own Python version is not what is checked.
    info = {"python_version": "2.7.18", "system_bit": system_bit}
    result = reqlet.validate_reqlet(info)
    assert type(result) is list
    assert result == errors
    assert reqlet.validate_reqlet(info=info) is not result


def test_validate_reqlet_reads_the_version_before_the_record(monkeypatch, limits):
    asked = []
    monkeypatch.setattr(reqlet, "get_python_version_code", lambda: asked.append(1) or Version("3.11"))
    with pytest.raises(KeyError, match="system_bit"):
        reqlet.validate_reqlet({})
    assert asked == [1]


def test_validate_reqlet_with_an_unorderable_limit(monkeypatch, limits):
    monkeypatch.setattr(reqlet, "MIN_PYTHON_VERSION", "3.9")
    with pytest.raises(TypeError):
        reqlet.validate_reqlet({"system_bit": "64-bit"})


# --- the report -------------------------------------------------------------

LINUX = {
    "os_system": "Linux",
    "os_version": "6",
    "linux_distro": "Example Linux 22.04",
    "architecture": "x86_64",
    "python_version": "3.13.0",
    "system_bit": "64-bit",
    "pip_version": "24.2",
    "platform_tag": "linux_x86_64",
    "processor": "x86_64",
    "is_linux": True,
}


@pytest.fixture
def report(monkeypatch):
    """Runs print_check_results on a given record and failed-key list and
    returns the printed lines and the exit code."""

    def run(record, errors):
        lines = []
        monkeypatch.setattr(reqlet, "print_message", lines.append)
        monkeypatch.setattr(reqlet, "get_system_info", lambda: record)
        monkeypatch.setattr(reqlet, "validate_reqlet", lambda info: (info is record or pytest.fail()) and list(errors))
        with pytest.raises(SystemExit) as exit_info:
            reqlet.print_check_results()
        return lines, exit_info.value.code

    return run


def test_report_of_a_passing_linux_machine(report):
    assert report(LINUX, []) == (
        [
            *LINUX_LINES,
            "Pip version: 24.2",
            "\nResult: Passed",
            SUCCESS_LINE,
        ],
        0,
    )


FAILING_MACHINE_CASES = [
    (["python_version"], "Python Version: 3.13.0 (!)", "System bit: 64-bit"),
    (["system_bit"], "Python Version: 3.13.0", "System bit: 64-bit (!)"),
    (["python_version", "system_bit"], "Python Version: 3.13.0 (!)", "System bit: 64-bit (!)"),
    (["processor"], "Python Version: 3.13.0", "System bit: 64-bit"),
]


@pytest.mark.parametrize("errors, python_line, bits_line", FAILING_MACHINE_CASES)
def test_report_of_a_failing_machine(report, errors, python_line, bits_line):
    lines, code = report(LINUX, errors)
    assert lines[5:] == [python_line, bits_line, "Pip version: 24.2", "\nResult: Failed", FAILURE_LINE, DOCS_LINE]
    assert code == 1


DISTRIBUTION_LINE_CASES = [
    (True, "Example Linux 22.04", True),
    (True, None, False),
    (True, "", False),
    (False, "Example Linux 22.04", False),
    (False, None, False),
    (1, "Example", True),
]


@pytest.mark.parametrize("is_linux, distro, shown", DISTRIBUTION_LINE_CASES)
def test_distribution_line_conditions(report, is_linux, distro, shown):
    lines, _ = report({**LINUX, "is_linux": is_linux, "linux_distro": distro}, [])
    assert any(line.startswith("Linux Distribution: ") for line in lines) is shown
    assert len(lines) == (10 if shown else 9)


def test_report_of_a_macos_record(report):
    record = {**LINUX, "os_system": "macOS", "os_version": "14", "linux_distro": None, "is_linux": False,
              "architecture": "arm64", "system_bit": 64}  # fmt: skip
    lines, _ = report(record, [])
    assert lines[1:7] == [
        "Operating system: macOS",
        "OS Version: 14",
        "Architecture: arm64",
        "Python Version: 3.13.0",
        "System bit: 64",
        "Pip version: 24.2",
    ]


MISSING_KEY_CASES = [("os_system", 1), ("os_version", 2), ("is_linux", 3), ("linux_distro", 3), ("architecture", 4),
                     ("python_version", 5), ("system_bit", 6), ("pip_version", 7)]  # fmt: skip


@pytest.mark.parametrize("missing, printed", MISSING_KEY_CASES)
def test_record_missing_a_key(monkeypatch, missing, printed):
    lines = []
    record = {key: value for key, value in LINUX.items() if key != missing}
    monkeypatch.setattr(reqlet, "print_message", lines.append)
    monkeypatch.setattr(reqlet, "get_system_info", lambda: record)
    monkeypatch.setattr(reqlet, "validate_reqlet", lambda info: [])
    with pytest.raises(KeyError, match=missing):
        reqlet.print_check_results()
    assert lines == LINUX_LINES[:printed]


def test_gathering_failure_after_the_first_line(monkeypatch):
    lines = []
    monkeypatch.setattr(reqlet, "print_message", lines.append)
    monkeypatch.setattr(reqlet, "get_os_info", lambda: ())
    with pytest.raises(ValueError):
        reqlet.print_check_results()
    assert lines == ["Verifying system requirements for KRAXO Enterprise: \n"]


@pytest.mark.parametrize("errors, status", [([], 0), (["system_bit"], 1)])
def test_exit_through_the_module_sys(monkeypatch, errors, status):
    exits = []
    monkeypatch.setattr(reqlet, "sys", SimpleNamespace(exit=exits.append))
    monkeypatch.setattr(reqlet, "print_message", lambda message: None)
    monkeypatch.setattr(reqlet, "get_system_info", lambda: LINUX)
    monkeypatch.setattr(reqlet, "validate_reqlet", lambda info: errors)
    assert reqlet.print_check_results() is None
    assert exits == [status]


def test_validation_of_the_gathered_record(monkeypatch, elsewhere, limits):
    lines = []
    monkeypatch.setattr(reqlet, "print_message", lines.append)
    monkeypatch.setattr(reqlet, "get_python_version_code", lambda: Version("3.8"))
    monkeypatch.setattr(reqlet, "sys", SimpleNamespace(maxsize=2**31 - 1, exit=sys.exit))
    with pytest.raises(SystemExit) as exit_info:
        reqlet.print_check_results()
    assert exit_info.value.code == 1
    assert lines[1:] == [
        "Operating system: Elsewhere",
        "OS Version: 9",
        "Architecture: sparc64",
        "Python Version: 3.13.0rc1 (!)",
        "System bit: 32-bit (!)",
        "Pip version: 99.1",
        "\nResult: Failed",
        FAILURE_LINE,
        DOCS_LINE,
    ]


def find_mark(errors):
    """The mark closure of a running print_check_results: the function that
    holds the tuple of captured objects that holds `errors`."""
    for cells in gc.get_referrers(errors):
        if type(cells) is tuple:
            for fn in gc.get_referrers(cells):
                if getattr(fn, "__name__", None) == "mark":
                    return fn
    return None


def test_mark_is_a_fresh_closure_over_the_failed_keys(monkeypatch):
    seen = []

    def validate(info):
        errors = ["python_version"]
        seen.append(errors)
        return errors

    marks = []

    def capture(message):
        if message.startswith("Pip version"):
            marks.append(find_mark(seen[-1]))

    monkeypatch.setattr(reqlet, "print_message", capture)
    monkeypatch.setattr(reqlet, "get_system_info", lambda: LINUX)
    monkeypatch.setattr(reqlet, "validate_reqlet", validate)
    for _ in range(2):
        with pytest.raises(SystemExit):
            reqlet.print_check_results()

    first, second = marks
    assert first is not None and second is not None and first is not second
    assert first.__qualname__ == "print_check_results.<locals>.mark"
    assert first.__doc__ is None
    assert str(inspect.signature(first)) == "(key)"
    assert first("python_version") == " (!)"
    assert first(key="system_bit") == ""
    assert first("python") == ""
    seen[0].append("system_bit")
    assert first("system_bit") == " (!)"
    assert second("system_bit") == ""
