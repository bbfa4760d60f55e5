"""Utility functions for securely handling password input with character masking."""

import sys as sys
import time as time
from collections.abc import Callable, Collection, Mapping
from typing import Any, Protocol
from urllib.parse import urlparse as urlparse, urlunparse as urlunparse

from kraxo_installer.constants import (
    ACTION_ERROR_MESSAGE as ACTION_ERROR_MESSAGE,
    ACTION_SUCCESS_ALREADY_INSTALLED as ACTION_SUCCESS_ALREADY_INSTALLED,
    ACTION_SUCCESS_ALREADY_UPDATED as ACTION_SUCCESS_ALREADY_UPDATED,
    ACTION_SUCCESS_MESSAGE as ACTION_SUCCESS_MESSAGE,
    ADDITIONAL_DEPS_MESSAGE_PREFIX as ADDITIONAL_DEPS_MESSAGE_PREFIX,
    BACKSPACE_KEYS as BACKSPACE_KEYS,
    ENTER_KEY as ENTER_KEY,
    NEWLINE_KEY as NEWLINE_KEY,
    SUMMARY_PARTIAL_SUCCESS_MESSAGE as SUMMARY_PARTIAL_SUCCESS_MESSAGE,
    SUMMARY_SUCCESS_MESSAGE as SUMMARY_SUCCESS_MESSAGE,
    SUMMARY_WARNING_MESSAGE as SUMMARY_WARNING_MESSAGE,
    ExitCode as ExitCode,
)
from kraxo_installer.utils.packlet import is_version_bigger as is_version_bigger, is_version_equal as is_version_equal

class _Finished(Protocol):
    returncode: int | None

class _Polled(_Finished, Protocol):
    def poll(self) -> int | None: ...

def print_with_flush(text: str) -> None: ...
def handle_keypress(character: str, password: str) -> str: ...
def get_password(prompt: str, get_char_func: Callable[[], str | bytes]) -> str: ...
def get_char_win() -> bytes: ...
def get_char_unix() -> str: ...
def get_password_input(prompt: str = "Enter your license key: ") -> str: ...
def print_message(message: Any) -> None: ...
def handle_process_exit_code(
    process: _Finished,
    package: str,
    printable_package: str,
    version: str | None = None,
    action: str | None = None,
    installed_packages: Mapping[str, str] | None = None,
    upgrade: bool = False,
) -> None: ...
def display_progress_animation(
    process: _Polled,
    package: str,
    version: str | None = None,
    action: str | None = None,
    installed_packages: Mapping[str, str] | None = None,
    upgrade: bool = False,
    show_version: bool = False,
) -> None: ...
def print_warning_base_connector_package_installed() -> None: ...
def print_additional_dependencies_installed(additional_dependencies: Collection[str]) -> None: ...
def print_package_summary(action: str, package_status: Mapping[str, object], kraxo_included: object) -> None: ...
def mask_license_key(url: str) -> str: ...
