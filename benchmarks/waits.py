"""What a user of the installer waits for, where these modules decide it, on
each side (the built modules, the Python twins compiled with Cython, the
Python twins):

- the import of the five modules with everything they import: `python -X
  importtime` in fresh interpreters, the sides one after the other, best of
  several rounds; and the instructions of that import under callgrind, one
  fresh interpreter per side (the count does not follow the machine's load);
- the result line of a package after its pip child has ended: for real
  children that end at moments spread over the animation's frames, the time
  from the child's last act (it prints the clock, then leaves at once) to the
  result line, the sides taking turns child by child; median and worst;
- the CPU the built progress line takes while it waits for a 3 s child.

Figures of a process's life, not per-call times: pyperf does not take them.

    python benchmarks/waits.py [--rounds 7] [--children 20] [--no-instructions] [--into RUN.json]
                               [--twins-dir DIR] [--cython-dir DIR] [--before DIR] [--imports-only]

--into adds the figures to a run of run.py (its "kx_waits"), which table.py
prints first. --twins-dir and --cython-dir name the folders that hold the
`twins` and `cytwins` packages (to measure an older state of them); the
built modules are whichever `kraxo_installer` the interpreter imports
(PYTHONPATH may name another build). --before DIR adds the import of an older
build (DIR holds its `kraxo_installer`) to the same alternating rounds.
"""

from __future__ import annotations

import argparse
import compileall
import contextlib
import importlib
import importlib.util
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from _cases import CYTHON_DIR, PACKAGES, SIDES

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")  # where the twins are
MODULES = ("errlet", "packlet", "reqlet", "storelet", "termlet")
MARK = "kx-import-starts"


BEFORE = "C++ before"


def import_code(side: str, path: list[str], callgrind: bool = False) -> str:
    """The five modules of a side imported in a fresh interpreter, with the
    same sys.path for every side (an older build's folder ahead of it for
    that side); the import alone is marked (importtime) or counted (callgrind)."""
    first, last = path, []
    if side == BEFORE:
        side, first = "C++", path[-1:] + path[:-1]
    elif len(path) > 2:
        first, last = path[:2], path[2:]
    lines = ["import sys", f"sys.path[0:0] = {first!r}", f"sys.path += {last!r}"]
    if callgrind:
        lines += ["import _callgrind", "_callgrind.toggle()"]
    else:
        lines += [f"sys.stderr.write({MARK + chr(10)!r})", "sys.stderr.flush()"]
    lines.append(f"from {PACKAGES[side]} import {', '.join(MODULES)}")
    if callgrind:
        lines += ["_callgrind.toggle()", "_callgrind.dump(b'kx import')"]
    return "\n".join(lines)


def importtime(side: str, path: list[str]) -> tuple[float, float]:
    """(whole import, the five modules' own part) in ms: the cumulative time
    of each top-level import after the mark, and the own time of the five."""
    done = subprocess.run([sys.executable, "-X", "importtime", "-c", import_code(side, path)],
                          capture_output=True, text=True, check=True)
    lines = done.stderr.split(MARK + "\n", 1)[1].splitlines()
    whole = own = 0
    for line in lines:
        if not line.startswith("import time:"):
            continue
        self_us, cumulative_us, name = line.removeprefix("import time:").split("|")
        if not self_us.strip().isdigit():  # the heading
            continue
        if not name.startswith("  "):  # one space follows the bar; deeper imports are indented
            whole += int(cumulative_us)
        if name.strip() in {f"{PACKAGES.get(side, PACKAGES['C++'])}.{m}" for m in MODULES}:
            own += int(self_us)
    return whole / 1000, own / 1000


def instructions(side: str, path: list[str]) -> int:
    """Instructions of the import under callgrind, ld.so's work on the shared
    objects included."""
    folder = tempfile.mkdtemp(prefix="kraxo-import-")
    try:
        subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                        f"--callgrind-out-file={folder}/out", f"--log-file={folder}/log",
                        sys.executable, "-c", import_code(side, path, callgrind=True)],
                       check=True, env={**os.environ, "PYTHONHASHSEED": "0"})
        for name in os.listdir(folder):
            if not name.startswith("out."):
                continue
            with open(os.path.join(folder, name)) as f:
                text = f.read()
            if "kx import" in text:
                totals = next(line for line in text.splitlines() if line.startswith("totals:"))
                return int(totals.split()[1])
        raise RuntimeError(f"no count of the import on the {side} side")
    finally:
        shutil.rmtree(folder)


class Stamped(io.StringIO):
    """Records when the result line (the only line feed) is written."""

    line_at = None

    def write(self, s):
        if "\n" in s and self.line_at is None:
            self.line_at = time.monotonic()
        return super().write(s)


def result_line_delay(termlet, seconds: float) -> float:
    """Seconds from a real child's last act to its result line."""
    # CLOCK_MONOTONIC is shared by processes; the child leaves at once after
    # printing it, without the interpreter's shutdown.
    code = f"import os, time; time.sleep({seconds}); print(time.monotonic(), flush=True); os._exit(0)"
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    out = Stamped()
    with contextlib.redirect_stdout(out):
        termlet.display_progress_animation(child, "kraxo-enterprise", action="install")
    ended = float(child.stdout.read())
    child.wait()
    child.stdout.close()
    return out.line_at - ended


def animation_cpu(termlet) -> tuple[float, float]:
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3)"])
    cpu, wall = time.process_time(), time.monotonic()
    with contextlib.redirect_stdout(io.StringIO()):
        termlet.display_progress_animation(child, "kraxo-enterprise", action="install")
    cpu, wall = time.process_time() - cpu, time.monotonic() - wall
    child.wait()
    return cpu, wall


def measure(args) -> dict:
    # An older build, if named, is the path's last entry: first for its side,
    # last (behind the installed build) for the others.
    path = [args.twins_dir, args.cython_dir, *([os.path.abspath(args.before)] if args.before else [])]
    sides = [side for side in SIDES if side != "Cython" or os.path.isdir(os.path.join(args.cython_dir, "cytwins"))]
    import_sides = [*sides, *([BEFORE] if args.before else [])]
    figures: dict = {side: {} for side in import_sides}

    # Bytecode as an installation has it (pip compiles what it installs),
    # whatever PYTHONDONTWRITEBYTECODE says: else the Python side compiles
    # its sources at every import.
    for folder in {os.path.join(args.twins_dir, PACKAGES["Python"]), os.path.dirname(importlib.util.find_spec("kraxo_installer").origin)}:
        compileall.compile_dir(folder, quiet=1)
    for side in import_sides:  # the files in the page cache
        importtime(side, path)
    rounds = [[importtime(side, path) for side in import_sides] for _ in range(args.rounds)]
    for i, side in enumerate(import_sides):
        figures[side]["import_ms"] = min(r[i][0] for r in rounds)
        figures[side]["import_own_ms"] = min(r[i][1] for r in rounds)

    if args.instructions and shutil.which("valgrind") and os.path.exists(args.cython_dir):
        for side in import_sides:
            figures[side]["import_instructions"] = instructions(side, path)
    if args.imports_only:
        return figures

    sys.path[0:0] = path[:2]
    modules = {side: importlib.import_module(f"{PACKAGES[side]}.termlet") for side in sides}
    # Exits spread evenly over three frames (0.9 s), past the first one.
    durations = [0.35 + 0.9 * i / args.children for i in range(args.children)]
    delays: dict = {side: [] for side in sides}
    for seconds in durations:
        for side in sides:
            delays[side].append(result_line_delay(modules[side], seconds))
    for side in sides:
        figures[side]["result_line_ms"] = statistics.median(delays[side]) * 1000
        figures[side]["result_line_worst_ms"] = max(delays[side]) * 1000
        figures[side]["children"] = args.children
    cpu, wall = animation_cpu(modules["C++"])
    figures["C++"]["animation_cpu_share"] = cpu / wall
    return figures


def print_waits(figures: dict, older: dict | None = None, out=sys.stdout) -> None:
    """The figures, a side per column; with `older`, each C++ figure beside the older run's."""
    sides = [side for side in (*SIDES, BEFORE) if side in figures]
    rows = [
        ("import, -X importtime (ms, best)", "import_ms", "{:.1f}"),
        ("  of which the five modules' own (ms)", "import_own_ms", "{:.2f}"),
        ("import, instructions (callgrind)", "import_instructions", "{:,.0f}"),
        ("result line after the child's exit (ms, median)", "result_line_ms", "{:.1f}"),
        ("  worst (ms)", "result_line_worst_ms", "{:.1f}"),
    ]
    children = figures.get("C++", {}).get("children")
    print(f"What a user waits for{f' ({children} children for the result line)' if children else ''}:", file=out)
    head = "".join(f"{side:>14}" for side in sides) + ("  C++ baseline" if older else "")
    print(f"{'':<50}{head}", file=out)
    for label, key, fmt in rows:
        if not any(key in figures[side] for side in sides):
            continue
        cells = "".join(f"{fmt.format(figures[side][key]) if key in figures[side] else '-':>14}" for side in sides)
        if older:
            old = older.get("C++", {}).get(key)
            cells += f"{fmt.format(old) if old is not None else '-':>14}"
        print(f"{label:<50}{cells}", file=out)
    share = figures.get("C++", {}).get("animation_cpu_share")
    if share is not None:
        print(f"CPU of the built progress line while a 3 s child runs: {share * 100:.3f} % of one core", file=out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7, help="importtime rounds, best taken (default: %(default)s)")
    parser.add_argument("--children", type=int, default=20, help="children per side (default: %(default)s)")
    parser.add_argument("--no-instructions", dest="instructions", action="store_false",
                        help="leave out the count under callgrind")
    parser.add_argument("--into", metavar="RUN", help="add the figures to this run of run.py")
    parser.add_argument("--before", metavar="DIR",
                        help="a folder holding an older build's kraxo_installer: its import measured beside the others")
    parser.add_argument("--imports-only", action="store_true", help="leave out the result line")
    parser.add_argument("--twins-dir", default=TESTS, help="the folder that holds the twins package")
    parser.add_argument("--cython-dir", default=CYTHON_DIR, help="the folder that holds the cytwins package")
    args = parser.parse_args()
    figures = measure(args)
    print_waits(figures)
    if args.into:
        with open(args.into) as f:
            run = json.load(f)
        run["kx_waits"] = figures
        with open(args.into, "w") as f:
            json.dump(run, f, sort_keys=True, separators=(",", ":"))
            f.write("\n")


if __name__ == "__main__":
    main()
