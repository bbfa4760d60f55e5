"""Constants shared by the KRAXO Installer's front end and its utility modules."""

from enum import Enum, IntEnum

from packaging.version import Version


class ExitCode(IntEnum):
    """Exit status of the installer and of the ``pip`` children it runs."""

    SUCCESS = 0
    ERROR = 1


class ProductType(Enum):
    """Kind of a product package in the vendor's catalogue."""

    BASE = "base"
    BUNDLE = "bundle"


# Per-package result messages, keyed by the action performed.
ACTION_SUCCESS_MESSAGE = {
    "install": "Installed successfully.",
    "download": "Downloaded successfully.",
}
ACTION_SUCCESS_ALREADY_UPDATED = {
    "install": "Already up to date.",
    "download": "Already up to date.",
}
ACTION_SUCCESS_ALREADY_INSTALLED = {
    "install": "Already installed.",
    "download": "Already downloaded.",
}
ACTION_ERROR_MESSAGE = {
    "install": "Installation failed.",
    "download": "Download failed.",
}

# End-of-run summaries, keyed by the action performed.
SUMMARY_SUCCESS_MESSAGE = {
    "install": "KRAXO Enterprise was installed successfully.",
    "download": "KRAXO Enterprise was downloaded successfully.",
}
SUMMARY_PARTIAL_SUCCESS_MESSAGE = {
    "install": "The requested packages were installed successfully.",
    "download": "The requested packages were downloaded successfully.",
}
SUMMARY_WARNING_MESSAGE = {
    "install": "Some packages could not be installed. Please check the messages above.",
    "download": "Some packages could not be downloaded. Please check the messages above.",
}

ADDITIONAL_DEPS_MESSAGE_PREFIX = "The following additional KRAXO Enterprise packages were installed"

# Keys of the masked license-key entry.
ENTER_KEY = "\r"
NEWLINE_KEY = "\n"
BACKSPACE_KEYS = ("\x7f", "\x08")

# Every base and bundle package a user can install.
EXPECTED_PACKAGES = {
    "kraxo-enterprise",
    "kraxo-enterprise-connectors",
    "kraxo-enterprise-geo",
    "kraxo-enterprise-ml",
}

# System requirements.
MIN_PYTHON_VERSION = Version("3.9")
MAX_PYTHON_VERSION = Version("3.13")
REQUIRED_BITNESS = "64-bit"
