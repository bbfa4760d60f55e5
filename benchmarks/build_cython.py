"""Compiles the Python twins (twins/) with Cython 3, as a vendor would compile
the same Python without writing a line of C: Cython's default directives, and
the C compiler and flags the interpreter was built with (setuptools'
build_ext takes them from sysconfig), with every symbol but the module's
PyInit_ hidden, as the built modules have it. The package is built as `cytwins` in
the build folder, beside the helper that counts instructions under callgrind
(_callgrind.pyx, only where valgrind's headers are installed).

    python benchmarks/build_cython.py [BUILD_DIR]     (default: build/bench/cython)

A twin is compiled again when it changed; the whole folder is built anew when
Cython, the interpreter or its compiler flags changed. At the end, every twin
must import from the folder as an extension module, not from its .py source."""

from __future__ import annotations

import filecmp
import importlib
import importlib.machinery
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import Cython

HERE = Path(__file__).resolve().parent
TWINS = HERE.parent / "tests" / "twins"
PACKAGE = "cytwins"
DEFAULT_DIR = HERE.parent / "build" / "bench" / "cython"
CALLGRIND_HEADER = Path("/usr/include/valgrind/callgrind.h")


# Exports the PyInit_ function alone (PyMODINIT_FUNC marks it visible); the
# compiler's default would export Cython's module-level globals too.
EXTRA_CFLAGS = "" if sys.platform == "win32" else "-fvisibility=hidden"


def stamp() -> str:
    flags = " ".join(str(sysconfig.get_config_var(k)) for k in ("CC", "CFLAGS", "CCSHARED", "LDSHARED"))
    return f"Cython {Cython.__version__}\n{sys.version}\n{flags} {EXTRA_CFLAGS}\n"


def sync(source: Path, target: Path) -> None:
    """target becomes a copy of source (mtimes kept: an unchanged twin is not compiled again)."""
    if not target.exists() or not filecmp.cmp(source, target, shallow=False):
        shutil.copy2(source, target)


def sources(build: Path) -> list[Path]:
    package = build / PACKAGE
    package.mkdir(parents=True, exist_ok=True)
    wanted = {path.name for path in TWINS.glob("*.py")}
    for old in package.iterdir():  # a twin that was removed or renamed
        stem = old.name.split(".")[0]
        if old.is_file() and f"{stem}.py" not in wanted:
            old.unlink()
    for name in sorted(wanted):
        sync(TWINS / name, package / name)
    # The package's __init__ stays Python (it holds only the docstring).
    compiled = [package / name for name in sorted(wanted) if name != "__init__.py"]
    if CALLGRIND_HEADER.exists():
        sync(HERE / "_callgrind.pyx", build / "_callgrind.pyx")
        compiled.append(build / "_callgrind.pyx")
    return compiled


def modules() -> list[str]:
    return [f"{PACKAGE}.{path.stem}" for path in sorted(TWINS.glob("*.py")) if path.name != "__init__.py"]


def check(build: Path) -> None:
    """Each twin imports from the build folder as an extension module."""
    code = (
        "import importlib, importlib.machinery, sys\n"
        f"sys.path.insert(0, {str(build)!r})\n"
        "for name in sys.argv[1:]:\n"
        "    origin = importlib.import_module(name).__spec__.origin\n"
        "    if not origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):\n"
        "        sys.exit(f'{name} was imported from {origin}, not from a compiled module')\n"
    )
    subprocess.run([sys.executable, "-c", code, *modules()], check=True, cwd=build)


def main(argv: list[str]) -> None:
    build = Path(argv[0]).resolve() if argv else DEFAULT_DIR
    stamp_file = build / "stamp.txt"
    if build.exists() and (not stamp_file.exists() or stamp_file.read_text() != stamp()):
        shutil.rmtree(build)
    build.mkdir(parents=True, exist_ok=True)
    compiled = sources(build)
    subprocess.run(
        [sys.executable, "-m", "Cython.Build.Cythonize", "-i", "-q", "-j", str(os.cpu_count() or 1),
         *(str(path.relative_to(build)) for path in compiled)],
        check=True, cwd=build, stdout=subprocess.DEVNULL,
        # build_ext takes CFLAGS from the environment in place of the
        # interpreter's own: the interpreter's, and the one flag more.
        env={**os.environ, "CFLAGS": f"{os.environ.get('CFLAGS', sysconfig.get_config_var('CFLAGS'))} {EXTRA_CFLAGS}".strip()},
    )
    stamp_file.write_text(stamp())
    check(build)
    print(f"Cython {Cython.__version__}: {len(modules())} twins compiled in {build}")


if __name__ == "__main__":
    main(sys.argv[1:])
