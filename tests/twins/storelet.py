"""Utilities to handle appdirs and store application data."""

import logging
import os
from pathlib import Path

from platformdirs import user_data_dir

APP_NAME = "KRAXO-Installer"
APP_AUTHOR = "Taloquin"
LOGGER = logging.getLogger(__name__)
CONFIG_PATH = Path(__file__).resolve().parent
LOCK_TIMEOUT = 10


def _lock_of(package_file):
    # imported by the first change of the record, not with the module
    import filelock

    return filelock.FileLock(package_file.with_name(f".{package_file.name}.lock"), timeout=LOCK_TIMEOUT)


def _ends_a_line(package_file):
    with package_file.open("rb") as record:
        record.seek(-1, 2)
        last = record.read(1)
    return last in b"\r\n"


def store_package_name(package):
    """Store the installed package name in a text file in a platform-specific directory."""
    # A line break would split one name into several records.
    if isinstance(package, str) and ("\n" in package or "\r" in package):
        raise ValueError(f"Package name must not contain a line break: {package!r}")
    storage_dir = Path(user_data_dir(APP_NAME, APP_AUTHOR))
    try:
        storage_dir.mkdir(parents=True, exist_ok=True)
    except PermissionError as error:
        if os.access(CONFIG_PATH, os.W_OK):
            storage_dir = CONFIG_PATH
        else:
            LOGGER.error(f"Failed to write installed package '{package}' to '{storage_dir}': {error}")
            return None
    except OSError as error:
        LOGGER.error(f"Failed to write installed package '{package}' to '{storage_dir}': {error}")
        return None
    package_file = storage_dir / "installed_packages.txt"
    try:
        with _lock_of(package_file):
            size = None
            try:
                with package_file.open("a") as file:
                    size = file.tell()
                    line = package + "\n"
                    if size and not _ends_a_line(package_file):
                        line = "\n" + line
                    file.write(line)
            except BaseException:
                if size is not None:
                    try:
                        os.truncate(package_file, size)
                    except OSError:
                        pass
                raise
    except (PermissionError, OSError) as error:
        LOGGER.error(f"Failed to write installed package '{package}' to '{package_file}': {error}")
    return None


def read_stored_packages():
    """Read the list of installed packages from the platform-specific data file."""
    # The per-user record and the fallback beside this module, whichever exist.
    package_files = [
        Path(user_data_dir(APP_NAME, APP_AUTHOR)) / "installed_packages.txt",
        CONFIG_PATH / "installed_packages.txt",
    ]
    packages = []
    found = False
    for package_file in package_files:
        if not package_file.exists():
            continue
        found = True
        with package_file.open("r") as file:
            for line in file:
                if line.strip():
                    packages.append(line.strip())
    if not found:
        raise FileNotFoundError("No stored package file found.")
    return set(packages)


def remove_package_name(package):
    """Remove a single package name from the installed packages file."""
    package_files = [
        Path(user_data_dir(APP_NAME, APP_AUTHOR)) / "installed_packages.txt",
        CONFIG_PATH / "installed_packages.txt",
    ]
    for package_file in package_files:
        if not package_file.exists():
            continue
        with _lock_of(package_file):
            packages = []
            with package_file.open("r") as file:
                for line in file:
                    if line.strip() != package:
                        packages.append(line.strip())
            content = "\n".join(packages) + "\n" if packages else ""
            # The kept names go to a temporary file beside the record, which
            # then takes the record's place in one step.
            temp_file = package_file.with_name(f".{package_file.name}.tmp")
            temp = temp_file.open("w")
            try:
                with temp as file:
                    file.write(content)
                os.replace(temp_file, package_file)
            except BaseException:
                temp_file.unlink(missing_ok=True)
                raise
    return None
