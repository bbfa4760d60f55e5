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

from filelock import FileLock  # noqa: E402

from kraxo_installer.utils import storelet  # noqa: E402


class NoLock:
    """A lock that locks nothing: put in place of FileLock, it shows what the lock costs."""

    def __init__(self, *args, **kwargs):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


class Twin:
    """The same three functions written in Python, over the same folders."""

    def __init__(self, user: Path, fallback: Path):
        self.user, self.fallback = user, fallback
        self.file_lock = FileLock

    def storage_dir(self) -> Path:
        return Path(str(self.user))

    def lock_of(self, package_file: Path):
        return self.file_lock(package_file.with_name(f".{package_file.name}.lock"), timeout=10)

    def store_package_name(self, package):
        if isinstance(package, str) and ("\n" in package or "\r" in package):
            raise ValueError(f"Package name must not contain a line break: {package!r}")
        storage_dir = self.storage_dir()
        storage_dir.mkdir(parents=True, exist_ok=True)
        package_file = storage_dir / "installed_packages.txt"
        with self.lock_of(package_file):
            size = None
            try:
                with package_file.open("a") as file:
                    size = file.tell()
                    line = package + "\n"
                    if size:
                        with package_file.open("rb") as record:
                            record.seek(-1, 2)
                            if record.read(1) not in b"\r\n":
                                line = "\n" + line
                    file.write(line)
            except BaseException:
                if size is not None:
                    try:
                        os.truncate(package_file, size)
                    except OSError:
                        pass
                raise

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
            with self.lock_of(package_file):
                with package_file.open("r") as file:
                    packages = [line.strip() for line in file if line.strip() != package]
                temp_file = package_file.with_name(f".{package_file.name}.tmp")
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

        def fill():
            # the record of 50 names again, whatever a row left in it
            for side in sides.values():
                (side[0] / "installed_packages.txt").write_text("".join(name + "\n" for name in names))

        storelet.store_package_name("first")
        twin.store_package_name("first")
        fill()

        header("storelet (a record of 50 names)")
        row("read_stored_packages()", storelet.read_stored_packages, twin.read_stored_packages)

        def built_cycle():
            storelet.store_package_name("cycled")
            storelet.remove_package_name("cycled")

        def twin_cycle():
            twin.store_package_name("cycled")
            twin.remove_package_name("cycled")

        # Each change of the record with its lock, then with a lock that locks
        # nothing: the difference is what the lock costs per call.
        figures = {}
        for locked in (True, False):
            storelet.FileLock = FileLock if locked else NoLock
            twin.file_lock = FileLock if locked else NoLock
            how = "" if locked else ", no lock"
            figures["remove", locked] = row(
                f"remove_package_name(absent name): read + atomic rewrite{how}",
                lambda: storelet.remove_package_name("absent"), lambda: twin.remove_package_name("absent"))
            figures["store", locked] = row(
                f"store_package_name (append){how}",
                lambda: storelet.store_package_name("stored"), lambda: twin.store_package_name("stored"))
            fill()
            row(f"store_package_name + remove_package_name{how}", built_cycle, twin_cycle)
        storelet.FileLock = FileLock

        print("\nthe lock's cost per call (with the lock minus without; C++, Python):")
        for what in ("store", "remove"):
            (built, python), (built_bare, python_bare) = figures[what, True], figures[what, False]
            print(f"  {what:<6} {built - built_bare:>10.1f} ns {python - python_bare:>10.1f} ns")

if __name__ == "__main__":
    main()
