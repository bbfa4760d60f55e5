"""The source build's configure step: a compiler without the C++20 the code
uses stops there, with one line naming the compilers that build it."""

import os
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
NEEDED = "it needs g++ 12 or newer, or clang++ 14 or newer (CXX picks the compiler)"

# Stand-ins for old compilers: a shell script in front of the compiler the
# suite was built with, changing only what it does with the C++20 switch.
STAND_INS = {
    # g++ 7 and older: no switch for C++20 at all
    "no C++20 switch": """
        for a do
            case $a in -std=c++20|-std=c++2a) echo "c++: error: unrecognized command-line option '$a'" >&2; exit 1 ;; esac
        done
    """,
    # g++ 8 and 9: the switch is taken, the language is not there yet
    "the switch compiles C++17": """
        for a do
            shift
            case $a in -std=c++20|-std=c++2a) a=-std=c++17 ;; esac
            set -- "$@" "$a"
        done
    """,
    # the same script without a change: the configure step passes
    "unchanged": "",
}


@pytest.mark.skipif(not (ROOT / "meson.build").exists(), reason="needs the source tree")
@pytest.mark.parametrize("behaviour", STAND_INS.values(), ids=STAND_INS)
def test_configure_stops_a_compiler_without_cxx20_with_one_line(behaviour, tmp_path):
    pytest.importorskip("mesonbuild", reason="needs meson")
    real = shlex.split(os.environ.get("CXX") or "c++")
    compiler = tmp_path / "c++"
    compiler.write_text(f'#!/bin/sh\n{behaviour}\nexec {shlex.join(real)} "$@"\n')
    compiler.chmod(0o755)
    build = tmp_path / "build"
    result = subprocess.run([sys.executable, "-m", "mesonbuild.mesonmain", "setup", str(build), str(ROOT)],
                            env={**os.environ, "CXX": str(compiler)}, capture_output=True, text=True)
    errors = [line for line in (result.stdout + result.stderr).splitlines() if "error" in line.lower()]
    if not behaviour:
        assert result.returncode == 0, result.stdout + result.stderr
        assert errors == []
        return
    assert result.returncode != 0
    assert len(errors) == 1, errors
    assert errors[0].startswith("meson.build:") and errors[0].endswith(f"lacks the C++20 this project uses: {NEEDED}")
    assert not (build / "build.ninja").exists()
