"""reqlet's calls: the probes run their real children; where a call gathers
the whole record or prints the report, what it calls is stood in by C
callables so that its own work is timed."""

import itertools
import sys
from types import SimpleNamespace

from _cases import DEPENDENCY, OWN, call

RECORD = {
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


def probes_stood_in(m, env):
    env.patch(m, "get_os_info", itertools.repeat(("Linux", "6", "Example Linux 22.04", True)).__next__)
    env.patch(m, "get_architecture", itertools.repeat("x86_64").__next__)


def report_stood_in(m, env):
    env.patch(m, "get_system_info", itertools.repeat(RECORD).__next__)
    env.patch(m, "validate_reqlet", frozenset().intersection)  # nothing failed
    env.patch(m, "print_message", len)
    env.patch(m, "sys", SimpleNamespace(exit=abs, platform=sys.platform))


CASES = [
    call("reqlet", "get_os_info", group=DEPENDENCY, label="release-file shell child"),
    call("reqlet", "get_architecture", group=DEPENDENCY, label="uname child"),
    call("reqlet", "get_current_platform_tag", group=DEPENDENCY),
    call("reqlet", "get_python_version_code", group=DEPENDENCY),
    call("reqlet", "get_system_info", group=DEPENDENCY, setup=probes_stood_in, label="probes stood in"),
    call("reqlet", "get_user_supported_tags", group=DEPENDENCY),
    call("reqlet", "validate_reqlet", RECORD, group=DEPENDENCY, label="record"),
    call("reqlet", "print_check_results", group=OWN, setup=report_stood_in, label="record and output stood in"),
]
