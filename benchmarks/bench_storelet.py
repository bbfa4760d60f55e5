"""Time per call of the record functions beside their Python twins.

Both sides work on real files in a temporary folder; run with the project's
virtual environment: .venv/bin/python benchmarks/bench_storelet.py"""

from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from _timing import header, row  # noqa: E402

from kraxo_installer.utils import storelet  # noqa: E402


class Twin:
    """The same three functions written in Python, over the same folders."""

    def __init__(self, user: Path, fallback: Path):
        self.user, self.fallback = user, fallback

    def storage_dir(self) -> Path:
        return Path(str(self.user))

    def store_package_name(self, package):
        if isinstance(package, str) and ("\n" in package or "\r" in package):
            raise ValueError(f"Package name must not contain a line break: {package!r}")
        storage_dir = self.storage_dir()
        storage_dir.mkdir(parents=True, exist_ok=True)
        package_file = storage_dir / "installed_packages.txt"
        with package_file.open("a") as file:
            file.write(package + "\n")

    def read_stored_packages(self):
        packages = []
        for package_file in (self.storage_dir() / "installed_packages.txt", self.fallback / "installed_packages.txt"):
            if package_file.exists():
                with package_file.open("r") as file:
                    packages += [line.strip() for line in file if line.strip()]
        return set(packages)

    def remove_package_name(self, package):
        for package_file in (self.storage_dir() / "installed_packages.txt", self.fallback / "installed_packages.txt"):
            if not package_file.exists():
                continue
            with package_file.open("r") as file:
                packages = [line.strip() for line in file if line.strip() != package]
            temp_file = package_file.with_name(f".{package_file.name}.{os.getpid()}.tmp")
            temp = temp_file.open("w")
            try:
                with temp:
                    temp.write("\n".join(packages) + "\n" if packages else "")
                os.replace(temp_file, package_file)
            except BaseException:
                temp_file.unlink(missing_ok=True)
                raise


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        sides = {}
        for side in ("built", "twin"):
            user, fallback = root / side / "user", root / side / "fallback"
            fallback.mkdir(parents=True)
            sides[side] = (user, fallback)
        storelet.user_data_dir = lambda name, author: str(sides["built"][0])
        storelet.CONFIG_PATH = sides["built"][1]
        twin = Twin(*sides["twin"])
        names = [f"kraxo-package-{i}" for i in range(50)]
        for name in names:
            storelet.store_package_name(name)
            twin.store_package_name(name)

        header("storelet (a record of 50 names)")
        row("read_stored_packages()", storelet.read_stored_packages, twin.read_stored_packages)
        row("remove_package_name(absent name): read + atomic rewrite",
            lambda: storelet.remove_package_name("absent"), lambda: twin.remove_package_name("absent"))

        def built_cycle():
            storelet.store_package_name("cycled")
            storelet.remove_package_name("cycled")

        def twin_cycle():
            twin.store_package_name("cycled")
            twin.remove_package_name("cycled")

        row("store_package_name + remove_package_name", built_cycle, twin_cycle)


if __name__ == "__main__":
    main()
