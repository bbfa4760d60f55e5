"""Utility functions for securely handling password input with character masking."""

import sys
import time
from urllib.parse import urlparse, urlunparse

from kraxo_installer.constants import (
    ACTION_ERROR_MESSAGE,
    ACTION_SUCCESS_ALREADY_INSTALLED,
    ACTION_SUCCESS_ALREADY_UPDATED,
    ACTION_SUCCESS_MESSAGE,
    ADDITIONAL_DEPS_MESSAGE_PREFIX,
    BACKSPACE_KEYS,
    ENTER_KEY,
    NEWLINE_KEY,
    SUMMARY_PARTIAL_SUCCESS_MESSAGE,
    SUMMARY_SUCCESS_MESSAGE,
    SUMMARY_WARNING_MESSAGE,
    ExitCode,
)

from .packlet import is_version_bigger, is_version_equal


def print_with_flush(text):
    """Helper function to print text and flush the output immediately."""
    sys.stdout.write(text)
    sys.stdout.flush()


def handle_keypress(character, password):
    """Handles user keypresses: backspace and normal characteracter input."""
    if character in BACKSPACE_KEYS:
        if password:
            password = password[:-1]
            print_with_flush("\b \b")
    else:
        password += character
        print_with_flush("*")
    return password


def get_password(prompt, get_char_func):
    """Generic password input handler."""
    print_with_flush(prompt)
    password = ""
    while True:
        char = get_char_func()
        if isinstance(char, bytes):
            # A Windows console sends an arrow, function or editing key as a
            # prefix and a key code: neither is text.
            if char in (b"\x00", b"\xe0"):
                get_char_func()
                continue
            char = char.decode("utf-8")
        if char == "":
            # End of input: no Enter will ever come.
            print_with_flush("\n")
            raise EOFError
        if char == ENTER_KEY or char == NEWLINE_KEY:
            print_with_flush("\n")
            return password
        password = handle_keypress(char, password)


def get_char_win():
    """Windows-specific character reading function."""
    import msvcrt

    return msvcrt.getch()


def get_char_unix():
    """Unix-specific character reading function."""
    import termios
    import tty

    fd = sys.stdin.fileno()
    old_settings = termios.tcgetattr(fd)
    try:
        tty.setraw(fd)
        return sys.stdin.read(1)
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, old_settings)


def get_password_input(prompt="Enter your license key: "):
    """Password getter with stars."""
    if sys.platform == "win32":
        return get_password(prompt, get_char_win)
    return get_password(prompt, get_char_unix)


def print_message(message):
    """Function to be used to print messages across the library."""
    print(message)


def handle_process_exit_code(process, package, printable_package, version=None, action=None,
                             installed_packages=None, upgrade=False):
    """Handle and display messages based on a subprocess exit code."""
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
        # Every other code is a failure, a negative one from a signal included.
        msg = ACTION_ERROR_MESSAGE.get(action)
    sys.stdout.write(f"\r{printable_package} - {msg}\n")
    sys.stdout.flush()


def display_progress_animation(process, package, version=None, action=None, installed_packages=None,
                               upgrade=False, show_version=False):
    """Display an animated progress indicator while a subprocess is running."""
    printable_package = f"{package} (version {version})" if show_version and version else package
    animation = [f"{printable_package} .  ", f"{printable_package} .. ", f"{printable_package} ..."]
    while True:
        for frame in animation:
            sys.stdout.write(f"\r{frame}")
            sys.stdout.flush()
            time.sleep(0.3)
            if process.poll() is not None:
                handle_process_exit_code(process, package, printable_package, version, action,
                                         installed_packages, upgrade)
                return


def print_warning_base_connector_package_installed():
    """Print a 'warning' message indicating that the base connector package will be installed."""
    print_message(
        "\nWarning: In order to use Tarnel Connectors, you'll need to install database-specific packages. "
        "Please use the `--options` flag to specify your database variants."
    )


def print_additional_dependencies_installed(additional_dependencies):
    """Print a message indicating that additional enterprise-related packages were installed."""
    if len(additional_dependencies) == 0:
        return
    message = f"{ADDITIONAL_DEPS_MESSAGE_PREFIX} ("
    message += ", ".join(additional_dependencies) + ")."
    print_message(f"\n{message}")


def print_package_summary(action, package_status, kraxo_included):
    """Print a summary message indicating that whether or not the installation was successful."""
    all_success = all(package_status.values())
    if all_success and kraxo_included:
        mapping = SUMMARY_SUCCESS_MESSAGE
    elif all_success:
        mapping = SUMMARY_PARTIAL_SUCCESS_MESSAGE
    else:
        mapping = SUMMARY_WARNING_MESSAGE
    print_message("\n" + mapping[action])


def mask_license_key(url):
    """Mask the license key in a URL with stars."""
    parsed = urlparse(url)
    # A key without a user name is a credential all the same.
    if not parsed.username and not parsed.password:
        return url
    netloc = f"{parsed.username}:****@{parsed.hostname}"
    return urlunparse(parsed._replace(netloc=netloc))
