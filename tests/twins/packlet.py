"""Utility functions for package and virtual env."""

import os
import pathlib
import subprocess
import sys
from importlib.metadata import distributions
from typing import Dict, Tuple
from urllib.parse import urlsplit

from packaging.requirements import Requirement
from packaging.utils import parse_sdist_filename, parse_wheel_filename
from packaging.version import InvalidVersion, Version

from kraxo_installer.constants import EXPECTED_PACKAGES, ProductType

from ._checks import require_exact as _require_exact

BASE_PREFIX = "kraxo-enterprise"


def list_current_installed_packages():
    """Returns a list of currently installed package names."""
    installed = []
    for dist in distributions():
        try:
            name = dist.metadata["Name"]
        except KeyError:  # 3.15: a missing field raises
            name = None
        installed.append(name)
    return installed


def list_current_installed_packages_with_their_version():
    """Returns a list of currently installed package names."""
    installed = {}
    for dist in distributions():
        try:
            name = dist.metadata["Name"]
        except KeyError:
            name = None
        try:
            version = dist.metadata["Version"]
        except KeyError:
            version = None
        installed[name] = version
    return installed


def clean_path(path: "str"):
    """Cleans a file path by stripping leading/trailing whitespace and converting to lowercase."""
    _require_exact(path, "str", "path")
    return path.strip().lower()


def get_package_name(file_path: "str"):
    """Extracts the package name from a given file path."""
    _require_exact(file_path, "str", "file_path")
    if not file_path or not file_path.strip():
        return None
    file_path = clean_path(file_path)
    wheel = file_path.endswith(".whl")
    if wheel or file_path.endswith(".tar.gz"):
        file_name = os.path.basename(file_path)
        if wheel:
            name, version, build, tags = parse_wheel_filename(file_name)
            return name
        name, version = parse_sdist_filename(file_name)
        return name
    return pathlib.PurePath(file_path).name


def _carries_credentials(index_url):
    if not isinstance(index_url, str):
        return False
    try:
        parts = urlsplit(index_url)
    except ValueError:
        return True
    return parts.username is not None or parts.password is not None


def get_latest_package_version(package_name, index_url=None):
    """Returns a sorted list of available versions for a given package."""
    cmd = [sys.executable, "-m", "pip", "index", "versions", package_name]
    env = None
    if index_url:
        if _carries_credentials(index_url):
            env = dict(os.environ, PIP_INDEX_URL=index_url)
        else:
            cmd.extend(["--index-url", index_url])
    if env is None:
        result = subprocess.run(cmd, capture_output=True, text=True)
    else:
        result = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        return None
    for line in result.stdout.splitlines():
        if line.startswith("Available versions: "):
            versions = line.replace("Available versions: ", "").split(",")
            return versions[0]
    # pip succeeded but listed no versions: nothing to report.
    return None


def split_base_and_bundles(packages: "Dict[str, str]", use_product_type: "bool" = True) -> "Tuple[str, list]":
    """Split base kraxo-enterprise packages from bundles."""
    _require_exact(packages, "dict", "packages")
    base_packages = []
    bundles = []
    if use_product_type:
        for package_name, product_type in packages.items():
            if product_type == ProductType.BASE.value:
                base_packages.append(package_name)
            elif product_type == ProductType.BUNDLE.value:
                bundles.append(package_name)
    else:
        for package_name in packages:
            if package_name.startswith(BASE_PREFIX):
                base_packages.append(package_name)
            else:
                bundles.append(package_name)
    return sorted(base_packages), sorted(bundles)


def is_version_bigger(installed_version, requested_version):
    """Check if the installed version is greater than the requested version."""
    if not isinstance(installed_version, str) or not isinstance(requested_version, str):
        return False
    try:
        return Version(installed_version) > Version(requested_version)
    except InvalidVersion:
        return False


def is_version_equal(installed_version, requested_version):
    """Check if the installed version is equal to the requested version."""
    if not isinstance(installed_version, str) or not isinstance(requested_version, str):
        return False
    try:
        return Version(installed_version) == Version(requested_version)
    except InvalidVersion:
        return False


def convert_to_set(obj):
    """Convert a list, tuple, str, int, float, or dictionary to a set."""
    if isinstance(obj, (list, tuple)):
        return set(obj)
    if isinstance(obj, (str, int, float)):
        return {obj}
    if isinstance(obj, dict):
        return set(obj.keys())
    return obj


def get_requirement_name(requirement_name):
    """Get the name of a requirement, useful to remove extra_requires, specifiers, markers."""
    if not isinstance(requirement_name, str):
        return requirement_name
    return Requirement(requirement_name).name


def is_none_or_empty_iterate(obj):
    """Check if object is None or an empty list/dict/iterate."""
    if obj is None:
        return True
    if hasattr(obj, "__len__"):
        return len(obj) == 0
    return False


def determine_additional_kraxo_enterprise_deps(
    packages_before_install,
    packages_after_install,
    user_requested_packages,
    all_kraxo_enterprise_related_pkgs=EXPECTED_PACKAGES,
):
    """Determine the additional kraxo-enterprise related packages installed, given before & after."""
    if is_none_or_empty_iterate(user_requested_packages):
        return set()
    packages_before_install = convert_to_set(packages_before_install)
    packages_after_install = convert_to_set(packages_after_install)
    user_requested_packages = convert_to_set(user_requested_packages)
    user_requested_packages = {get_requirement_name(pkg) for pkg in user_requested_packages}
    all_kraxo_enterprise_related_pkgs = convert_to_set(all_kraxo_enterprise_related_pkgs)
    all_installed_pkgs = packages_after_install.difference(packages_before_install)
    installed_pkgs_related_to_kraxo_enterprise = all_installed_pkgs.intersection(all_kraxo_enterprise_related_pkgs)
    return installed_pkgs_related_to_kraxo_enterprise.difference(user_requested_packages)


def check_is_kraxo_enterprise_included(packages):
    """Check if any of the given package names includes 'kraxo-enterprise'."""
    for pkg in packages:
        if pkg.startswith(BASE_PREFIX):
            return True
    return False
