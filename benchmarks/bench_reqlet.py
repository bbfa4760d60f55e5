"""reqlet beside its Python twin: the functions that do their own work (the
child processes of the OS probes are left out by standing in for them in both
modules, as they would dominate every figure)."""

from __future__ import annotations

import types
from types import SimpleNamespace

from _timing import header, row

from kraxo_installer.utils import reqlet

TWIN_SOURCE = '''
import platform
import re
import subprocess
import sys
import sysconfig

import pip
from packaging.tags import sys_tags
from packaging.version import Version

from kraxo_installer.constants import MAX_PYTHON_VERSION, MIN_PYTHON_VERSION, REQUIRED_BITNESS
from kraxo_installer.utils.termlet import print_message


def get_os_info():
    system = platform.system()
    version = platform.version()
    is_linux = sys.platform == "linux"
    linux_distro = None
    if sys.platform == "darwin":
        version = subprocess.check_output(["sw_vers", "-productVersion"], text=True).strip()
        system = "macOS"
    elif is_linux:
        version = platform.release()
        output = subprocess.run("cat /etc/*-release", shell=True, capture_output=True, text=True)
        match = re.search(r"""PRETTY_NAME=(?:'(.*)'|"(.*)"|([^'"\\n].*))""", output.stdout.strip())
        linux_distro = match.group(match.lastindex) if match else None
    return system, version.split(".")[0], linux_distro, is_linux


def get_architecture():
    if platform.system().lower() == "windows":
        return sysconfig.get_platform()
    return subprocess.check_output(["uname", "-m"], text=True).strip().lower()


def get_current_platform_tag():
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


def get_python_version_code():
    major = sys.version_info.major
    minor = sys.version_info.minor
    return Version(f"{major}.{minor}")


def get_system_info():
    os_system, os_version, linux_distro, is_linux = get_os_info()
    arch = get_architecture()
    python_version = platform.python_version()
    bitness = "64-bit" if sys.maxsize > 4294967296 else "32-bit"
    pip_version = pip.__version__
    processor = platform.processor()
    platform_tag = get_current_platform_tag()
    return {
        "os_system": os_system,
        "os_version": os_version,
        "linux_distro": linux_distro,
        "architecture": arch,
        "python_version": python_version,
        "system_bit": bitness,
        "pip_version": pip_version,
        "platform_tag": platform_tag,
        "processor": processor,
        "is_linux": is_linux,
    }


def get_user_supported_tags():
    tags = set()
    for tag in sys_tags():
        tags.add(tag.platform)
    return tags


def validate_reqlet(info):
    errors = []
    python_version = get_python_version_code()
    if python_version < MIN_PYTHON_VERSION or python_version > MAX_PYTHON_VERSION:
        errors.append("python_version")
    if info["system_bit"] != REQUIRED_BITNESS:
        errors.append("system_bit")
    return errors


def print_check_results():
    print_message("Verifying system requirements for KRAXO Enterprise: \\n")
    info = get_system_info()
    errors = validate_reqlet(info)

    def mark(key):
        return " (!)" if key in errors else ""

    print_message(f"Operating system: {info['os_system']}")
    print_message(f"OS Version: {info['os_version']}")
    if info["is_linux"] and info["linux_distro"]:
        print_message(f"Linux Distribution: {info['linux_distro']}")
    print_message(f"Architecture: {info['architecture']}")
    print_message(f"Python Version: {info['python_version']}{mark('python_version')}")
    print_message(f"System bit: {info['system_bit']}{mark('system_bit')}")
    print_message(f"Pip version: {info['pip_version']}")
    print_message("\\nResult: " + ("Failed" if errors else "Passed"))
    if not errors:
        print_message("Your system meets the technical requirements for KRAXO Enterprise.")
        sys.exit(0)
    else:
        print_message("Your system may not meet the technical requirements for KRAXO Enterprise. Please check the "
                      "items marked by (!) and try updating the KRAXO Installer if something doesn't seem right.")
        print_message("The most up-to-date requirements are on the KRAXO Enterprise docs site.")
        sys.exit(1)
'''


def make_twin() -> types.ModuleType:
    twin = types.ModuleType("reqlet_twin")
    exec(compile(TWIN_SOURCE, "reqlet_twin", "exec"), twin.__dict__)
    return twin


def quiet(module) -> None:
    """No child processes and no output: the OS probes answer at once, the
    report goes nowhere and the exit returns."""
    module.get_os_info = lambda: ("Linux", "6", "Example Linux 22.04", True)
    module.get_architecture = lambda: "x86_64"
    module.print_message = lambda message: None
    real_sys = module.sys
    module.sys = SimpleNamespace(
        maxsize=real_sys.maxsize, version_info=real_sys.version_info, platform=real_sys.platform, exit=lambda code: None
    )


def main() -> None:
    twin = make_twin()
    header("reqlet")
    row("get_current_platform_tag()", reqlet.get_current_platform_tag, twin.get_current_platform_tag)
    row("get_python_version_code()", reqlet.get_python_version_code, twin.get_python_version_code)
    row("get_user_supported_tags()", reqlet.get_user_supported_tags, twin.get_user_supported_tags, min_time=0.5)
    row("get_architecture()  [uname child]", reqlet.get_architecture, twin.get_architecture, repeat=3)
    row("get_os_info()  [release-file shell child]", reqlet.get_os_info, twin.get_os_info, repeat=3)

    quiet(reqlet)
    quiet(twin)
    info = reqlet.get_system_info()
    row("get_system_info()  [probes stood in]", reqlet.get_system_info, twin.get_system_info)
    row("validate_reqlet(info)", lambda: reqlet.validate_reqlet(info), lambda: twin.validate_reqlet(info))
    row("print_check_results()  [probes stood in, quiet]", reqlet.print_check_results, twin.print_check_results)


if __name__ == "__main__":
    main()
