"""One installation of the product's base package, the way an installer's front end drives the
utility layer: the environment before, the newest version on the index, pip in a child process
under the progress line, the record, the additional packages and the summary.

    KRAXO_INDEX_URL=https://USER:KEY@index.example/simple/ python examples/front_end.py

KRAXO_INDEX_URL names the package index, the user name and the license key in it (the
sample session serves one on 127.0.0.1; the tests run this file against such an index).
"""

from __future__ import annotations

import os
import subprocess
import sys

from kraxo_installer.utils import packlet, storelet, termlet

PACKAGE = "kraxo-enterprise"


def main() -> int:
    index_url = os.environ.get("KRAXO_INDEX_URL")
    if not index_url:
        print("KRAXO_INDEX_URL names the package index, with the license key in it.", file=sys.stderr)
        return 2
    termlet.print_message(f"Index: {termlet.mask_license_key(index_url)}")  # the key as ****

    before = packlet.list_current_installed_packages()
    versions = packlet.list_current_installed_packages_with_their_version()
    latest = packlet.get_latest_package_version(PACKAGE, index_url)
    if latest is None:
        termlet.print_message(f"The index has no {PACKAGE}, or could not be asked.")
        return 1

    # pip reads the index URL from its environment: the key stays off every command line.
    child = subprocess.Popen(
        [sys.executable, "-m", "pip", "install", "--quiet", f"{PACKAGE}=={latest}"],
        env={**os.environ, "PIP_INDEX_URL": index_url},
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    termlet.display_progress_animation(child, PACKAGE, latest, "install", versions, show_version=True)
    installed = child.returncode == 0

    after = packlet.list_current_installed_packages()
    extra = packlet.determine_additional_kraxo_enterprise_deps(before, after, [f"{PACKAGE}=={latest}"])
    if installed:
        for name in [PACKAGE, *sorted(extra)]:
            storelet.store_package_name(name)
    termlet.print_additional_dependencies_installed(sorted(extra))
    termlet.print_package_summary("install", {PACKAGE: installed}, packlet.check_is_kraxo_enterprise_included(after))
    return 0 if installed else 1


if __name__ == "__main__":
    sys.exit(main())
