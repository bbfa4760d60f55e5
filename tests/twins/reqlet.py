"""System requirements utility functions."""

import platform
import re
import subprocess
import sys
import sysconfig

import pip
from packaging.tags import sys_tags
from packaging.version import Version

from kraxo_installer.constants import MAX_PYTHON_VERSION, MIN_PYTHON_VERSION, REQUIRED_BITNESS

from .termlet import print_message


def get_os_info():
    """Detects the operating system type and version."""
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
        # PRETTY_NAME in single quotes (to the line's last one), in double
        # quotes, or bare to the line end: exactly one group takes part.
        match = re.search(r"""PRETTY_NAME=(?:'(.*)'|"(.*)"|([^'"\n].*))""", output.stdout.strip())
        linux_distro = match.group(match.lastindex) if match else None
    return system, version.split(".")[0], linux_distro, is_linux


def get_architecture():
    """Determines the system architecture (e.g., arm64, x86_64)."""
    if platform.system().lower() == "windows":
        return sysconfig.get_platform()
    return subprocess.check_output(["uname", "-m"], text=True).strip().lower()


def get_current_platform_tag():
    """Returns the normalized platform tag for the current system."""
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


def get_python_version_code():
    """Returns the current Python major and minor version as a tuple."""
    major = sys.version_info.major
    minor = sys.version_info.minor
    return Version(f"{major}.{minor}")


def get_system_info():
    """Collects all relevant system information for KRAXO Installer validation."""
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
    """Retrieves the set of platform tags supported by the current Python environment."""
    tags = set()
    for tag in sys_tags():
        tags.add(tag.platform)
    return tags


def validate_reqlet(info):
    """Validates the current system against the minimum technical requirements."""
    errors = []
    python_version = get_python_version_code()
    if python_version < MIN_PYTHON_VERSION or python_version > MAX_PYTHON_VERSION:
        errors.append("python_version")
    if info["system_bit"] != REQUIRED_BITNESS:
        errors.append("system_bit")
    return errors


def print_check_results():
    """Runs the system checks and prints the result in a user-friendly format."""
    print_message("Verifying system requirements for KRAXO Enterprise: \n")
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
    print_message("\nResult: " + ("Failed" if errors else "Passed"))
    if not errors:
        print_message("Your system meets the technical requirements for KRAXO Enterprise.")
        sys.exit(0)
    else:
        print_message(
            "Your system may not meet the technical requirements for KRAXO Enterprise. Please check the items "
            "marked by (!) and try updating the KRAXO Installer if something doesn't seem right."
        )
        print_message("The most up-to-date requirements are on the KRAXO Enterprise docs site.")
        sys.exit(1)
