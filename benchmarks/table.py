"""Prints a run of run.py (with instructions.py's counts, where it has them)
as one table per figure: each call's time on the built module (C++), on its
Python twin compiled with Cython and on the Python twin itself (median of all
values, ± their median absolute deviation), then the instructions per call of
the three; beside each, the ratios twin/C++ and Cython/C++ (above 1: the built
function is faster, or runs fewer instructions), and the geometric means of
the ratios over own-code calls and over dependency-bound calls. A `<` marks a
call whose built function is behind the Cython twin. With --compare OLD.json,
each call's C++ time and instructions beside those of the older run.

    python benchmarks/table.py RUN.json [--compare OLD.json]

What a user waits for (waits.py's figures, where the run holds them) comes first.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from dataclasses import dataclass

import pyperf

GROUPS = ("own-code", "dependency-bound")
SIDES = ("C++", "Cython", "Python")
FIGURES = ("time", "instructions")


@dataclass
class Side:
    median: float  # ns
    spread: float  # ns, median absolute deviation
    instructions: float | None = None  # per call, under callgrind
    n: int | None = None  # calls in the counted loop

    def figure(self, figure: str) -> float | None:
        return self.median if figure == "time" else self.instructions


@dataclass
class Call:
    name: str
    group: str
    sides: dict

    def figure(self, side: str, figure: str) -> float | None:
        return self.sides[side].figure(figure) if side in self.sides else None

    def ratio(self, side: str, figure: str = "time") -> float | None:
        """side / C++: above 1, the built function is faster (or runs fewer instructions)."""
        mine, cpp = self.figure(side, figure), self.figure("C++", figure)
        return mine / cpp if mine and cpp else None

    def behind(self, figure: str) -> bool:
        ratio = self.ratio("Cython", figure)
        return ratio is not None and ratio < 1


def load(path: str) -> dict[str, Call]:
    calls: dict[str, Call] = {}
    for bench in pyperf.BenchmarkSuite.load(path).get_benchmarks():
        meta = bench.get_metadata()
        name, side = meta["kx_call"], meta["kx_side"]
        call = calls.setdefault(name, Call(name, meta["kx_group"], {}))
        median = bench.median() * 1e9
        spread = bench.median_abs_dev() * 1e9 if bench.get_nvalue() > 1 else 0.0
        call.sides[side] = Side(median, spread, meta.get("kx_instructions"), meta.get("kx_instructions_n"))
    return calls


def geomean(values) -> float | None:
    values = [v for v in values if v]
    return math.exp(sum(map(math.log, values)) / len(values)) if values else None


def ns(value: float | None) -> str:
    if value is None:
        return "-"
    return f"{value:,.0f}" if value >= 100 else f"{value:.1f}"


def count(value: float | None) -> str:
    return "-" if value is None else f"{value:,.0f}"


def pct(side: Side | None) -> str:
    return f"±{side.spread / side.median * 100:.0f}%" if side and side.median else ""


def times(value: float | None) -> str:
    return "-" if value is None else f"x{value:.2f}"


def short_group(group: str) -> str:
    return "own" if group == "own-code" else "dep"


def has(calls: dict[str, Call], figure: str) -> bool:
    return any(call.figure("C++", figure) for call in calls.values())


def print_table(calls: dict[str, Call], figure: str, out=sys.stdout) -> None:
    width = max(len(name) for name in calls) + 2
    unit = "ns" if figure == "time" else "instr"
    cell = 16 if figure == "time" else 13
    head = "".join(f"{f'{side} {unit}':>{cell}}" for side in SIDES)
    print(f"{'call':<{width}}{'grp':<5}{head}{'Py/C++':>9}{'Cy/C++':>9}", file=out)
    print("-" * (width + 5 + 3 * cell + 20), file=out)
    for call in calls.values():
        if figure == "time":
            cells = "".join(f"{ns(call.figure(side, figure)):>{cell - 5}}{pct(call.sides.get(side)):>5}"
                            for side in SIDES)
        else:
            cells = "".join(f"{count(call.figure(side, figure)):>{cell}}" for side in SIDES)
        print(f"{call.name:<{width}}{short_group(call.group):<5}{cells}"
              f"{times(call.ratio('Python', figure)):>9}{times(call.ratio('Cython', figure)):>9}"
              f"{' <' if call.behind(figure) else ''}", file=out)


def print_means(calls: dict[str, Call], figures, out=sys.stdout) -> None:
    print("Geometric means of the ratios (above 1: the built functions are faster, or run fewer instructions):",
          file=out)
    for figure in figures:
        for group in (*GROUPS, "all"):
            chosen = [c for c in calls.values() if group in ("all", c.group)]
            py = geomean(c.ratio("Python", figure) for c in chosen)
            cy = geomean(c.ratio("Cython", figure) for c in chosen)
            py_cy = geomean(c.figure("Python", figure) / c.figure("Cython", figure) for c in chosen
                            if c.figure("Python", figure) and c.figure("Cython", figure))
            print(f"  {figure + ',':<14}{group + ' calls':<23}{f'({len(chosen)}):':<6} Python/C++ {times(py)}, "
                  f"Cython/C++ {times(cy)}   (Python/Cython {times(py_cy)})", file=out)


def print_behind(calls: dict[str, Call], figures, out=sys.stdout) -> None:
    for figure in figures:
        behind = [c for c in calls.values() if c.behind(figure)]
        fmt = ns if figure == "time" else count
        print(f"C++ behind the Cython twin in {figure}: {len(behind) or 'none'}", file=out)
        for c in behind:
            cpp, cy = c.figure("C++", figure), c.figure("Cython", figure)
            print(f"  {(cpp / cy - 1) * 100:+6.1f}%  {c.name}: {fmt(cpp)} {'ns' if figure == 'time' else 'instr'} "
                  f"against {fmt(cy)}", file=out)


def print_run(calls: dict[str, Call], out=sys.stdout) -> None:
    figures = [figure for figure in FIGURES if has(calls, figure)]
    for figure in figures:
        if figure == "instructions":
            ns_ = sorted({side.n for call in calls.values() for side in call.sides.values() if side.n})
            print(f"Instructions per call under callgrind (a loop of N calls less a loop of none; "
                  f"N from {ns_[0]} to {ns_[-1]}):", file=out)
        else:
            print("Time per call (median of pyperf's values, ± their median absolute deviation):", file=out)
        print_table(calls, figure, out)
        print(file=out)
    print_means(calls, figures, out)
    print(file=out)
    print_behind(calls, figures, out)


def print_comparison(new: dict[str, Call], old: dict[str, Call], out=sys.stdout) -> None:
    names = list(new) + [name for name in old if name not in new]
    width = max(len(name) for name in names) + 2
    print(f"{'call':<{width}}{'grp':<5}{'C++ ns old':>12}{'C++ ns new':>12}{'old/new':>9}"
          f"{'C++ Ir old':>13}{'C++ Ir new':>13}{'old/new':>9}{'Cy/C++ old':>12}{'Cy/C++ new':>12}", file=out)
    print("-" * (width + 97), file=out)
    changes: dict[tuple, list] = {}
    for name in names:
        a, b = old.get(name), new.get(name)
        group = (b or a).group
        cells = ""
        for figure, fmt in (("time", ns), ("instructions", count)):
            x = a.figure("C++", figure) if a else None
            y = b.figure("C++", figure) if b else None
            change = x / y if x and y else None
            changes.setdefault((group, figure), []).append(change)
            cells += f"{fmt(x):>{12 if figure == 'time' else 13}}{fmt(y):>{12 if figure == 'time' else 13}}" \
                     f"{times(change):>9}"
        print(f"{name:<{width}}{short_group(group):<5}{cells}"
              f"{times(a.ratio('Cython') if a else None):>12}{times(b.ratio('Cython') if b else None):>12}", file=out)
    print(file=out)
    print("old/new above 1: the C++ call got faster (or runs fewer instructions). Absolute times follow the", file=out)
    print("machine's load; the ratios, their sides timed moments apart, follow it less; instructions not at all.",
          file=out)
    for group in GROUPS:
        for figure in FIGURES:
            ratios = []
            for side in ("Python", "Cython"):
                before = geomean(c.ratio(side, figure) for c in old.values() if c.group == group)
                after = geomean(c.ratio(side, figure) for c in new.values() if c.group == group)
                short = "Py" if side == "Python" else "Cy"
                ratios.append(f"{short}/C++ {times(before)} -> {times(after)}")
            print(f"{group}, {figure}: C++ old/new {times(geomean(changes.get((group, figure), [])))}; "
                  + "; ".join(ratios), file=out)


def load_waits(path: str) -> dict | None:
    with open(path) as f:
        return json.load(f).get("kx_waits")


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("run", help="a JSON file written by run.py")
    parser.add_argument("--compare", metavar="OLD", help="an older run to compare with")
    args = parser.parse_args(argv)
    waits = load_waits(args.run)
    if waits:
        from waits import print_waits

        print_waits(waits, load_waits(args.compare) if args.compare else None)
        print()
    new = load(args.run)
    print_run(new)
    if args.compare:
        print()
        print(f"Compared with {args.compare}:")
        print()
        print_comparison(new, load(args.compare))


if __name__ == "__main__":
    main()
