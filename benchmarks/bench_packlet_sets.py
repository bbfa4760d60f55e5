"""packlet's package-file and package-set functions beside Python twins.

Run with the project's environment: .venv/bin/python benchmarks/bench_packlet_sets.py
"""

from __future__ import annotations

import os
import pathlib
import sys

from packaging.requirements import Requirement
from packaging.utils import parse_sdist_filename, parse_wheel_filename

sys.path.insert(0, os.path.dirname(__file__))

from _timing import header, row  # noqa: E402

from kraxo_installer.constants import EXPECTED_PACKAGES, ProductType  # noqa: E402
from kraxo_installer.utils import packlet  # noqa: E402

BASE_PREFIX = "kraxo-enterprise"


# ---------------------------------------------------------------------------
# Python twins: the same steps, written as plain Python.


def clean_path(path: str):
    return path.strip().lower()


def get_package_name(file_path: str):
    if not file_path or not file_path.strip():
        return None
    file_path = clean_path(file_path)
    if file_path.endswith(".whl") or file_path.endswith(".tar.gz"):
        file_name = os.path.basename(file_path)
        if file_path.endswith(".whl"):
            name, _, _, _ = parse_wheel_filename(file_name)
        else:
            name, _ = parse_sdist_filename(file_name)
    else:
        name = pathlib.PurePath(file_path).name
    return name


def split_base_and_bundles(packages, use_product_type=True):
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


def convert_to_set(obj):
    if isinstance(obj, (list, tuple)):
        return set(obj)
    if isinstance(obj, (str, int, float)):
        return {obj}
    if isinstance(obj, dict):
        return set(obj.keys())
    return obj


def get_requirement_name(requirement_name):
    if not isinstance(requirement_name, str):
        return requirement_name
    return Requirement(requirement_name).name


def is_none_or_empty_iterate(obj):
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
    if is_none_or_empty_iterate(user_requested_packages):
        return set()
    packages_before_install = convert_to_set(packages_before_install)
    packages_after_install = convert_to_set(packages_after_install)
    user_requested_packages = convert_to_set(user_requested_packages)
    user_requested_packages = {get_requirement_name(pkg) for pkg in user_requested_packages}
    all_kraxo_enterprise_related_pkgs = convert_to_set(all_kraxo_enterprise_related_pkgs)
    all_installed_pkgs = packages_after_install.difference(packages_before_install)
    related = all_installed_pkgs.intersection(all_kraxo_enterprise_related_pkgs)
    return related.difference(user_requested_packages)


def check_is_kraxo_enterprise_included(packages):
    for pkg in packages:
        if pkg.startswith(BASE_PREFIX):
            return True
    return False


# ---------------------------------------------------------------------------


def deps_case(n: int):
    """Before/after lists of n names, a request of one requirement, n/10 related names."""
    before = [f"dep-{i}" for i in range(n)]
    added = [f"{BASE_PREFIX}-{i}" for i in range(max(1, n // 10))]
    after = set(before) | set(added)
    related = set(added) | {BASE_PREFIX}
    return set(before), after, {f"{added[0]}>=1.0"}, related


def main() -> None:
    p = packlet
    header("packlet: package file names")
    path = "  Downloads/Some_Archive-1.0.ZIP \n"
    row("clean_path", lambda: p.clean_path(path), lambda: clean_path(path))
    row("get_package_name (other archive)", lambda: p.get_package_name(path), lambda: get_package_name(path))
    wheel = " dist/Kraxo_Enterprise-1.2.0-py3-none-any.whl"
    row("get_package_name (wheel)", lambda: p.get_package_name(wheel), lambda: get_package_name(wheel))
    row("get_package_name (blank)", lambda: p.get_package_name("   "), lambda: get_package_name("   "))

    header("packlet: package sets")
    names = ["kraxo-enterprise", "numpy", "pandas"]
    for label, value in (("list", names), ("str", "numpy"), ("dict", dict.fromkeys(names)), ("set", set(names))):
        row(f"convert_to_set ({label})", lambda v=value: p.convert_to_set(v), lambda v=value: convert_to_set(v))
    for label, value in (("None", None), ("empty list", []), ("int", 0)):
        row(
            f"is_none_or_empty_iterate ({label})",
            lambda v=value: p.is_none_or_empty_iterate(v),
            lambda v=value: is_none_or_empty_iterate(v),
        )
    for n in (10, 1000):
        before, after, requested, related = deps_case(n)
        row(
            f"determine_additional_kraxo_enterprise_deps ({n} names)",
            lambda: p.determine_additional_kraxo_enterprise_deps(before, after, requested, related),
            lambda: determine_additional_kraxo_enterprise_deps(before, after, requested, related),
        )
    plain = [f"dep-{i}" for i in range(20)]
    row(
        "check_is_kraxo_enterprise_included (20, no match)",
        lambda: p.check_is_kraxo_enterprise_included(plain),
        lambda: check_is_kraxo_enterprise_included(plain),
    )
    catalogue = {
        (f"{BASE_PREFIX}-{i}" if i % 3 == 0 else f"bundle-{i}"): ("base" if i % 3 == 0 else "bundle")
        for i in range(1000)
    }
    row(
        "split_base_and_bundles (1000, by product type)",
        lambda: p.split_base_and_bundles(catalogue),
        lambda: split_base_and_bundles(catalogue),
    )
    row(
        "split_base_and_bundles (1000, by name)",
        lambda: p.split_base_and_bundles(catalogue, False),
        lambda: split_base_and_bundles(catalogue, False),
    )


if __name__ == "__main__":
    main()
