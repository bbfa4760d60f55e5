"""Utilities to handle appdirs and store application data."""

import logging as logging
import os as os
from pathlib import Path as Path

from platformdirs import user_data_dir as user_data_dir

APP_NAME: str
APP_AUTHOR: str
LOGGER: logging.Logger
CONFIG_PATH: Path
LOCK_TIMEOUT: int

def store_package_name(package: str) -> None:
    """Store the installed package name in a text file in a platform-specific directory."""

def read_stored_packages() -> set[str]:
    """Read the list of installed packages from the platform-specific data file."""

def remove_package_name(package: str) -> None:
    """Remove a single package name from the installed packages file."""
