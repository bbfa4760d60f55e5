"""Prints a pyperf run of run.py as one table: each call's time on the built
module and on its Python twin (median of all values, ± their median absolute
deviation), the ratio Python/C++ (above 1: the built function is faster), and
the geometric means of the ratio over own-code calls and over
dependency-bound calls. With --compare OLD.json, each call's C++ time and
ratio beside those of the older run.

    python benchmarks/table.py RUN.json [--compare OLD.json]
"""

from __future__ import annotations

import argparse
import math
import sys
from dataclasses import dataclass

import pyperf

GROUPS = ("own-code", "dependency-bound")


@dataclass
class Side:
    median: float  # ns
    spread: float  # ns, median absolute deviation


@dataclass
class Call:
    name: str
    group: str
    sides: dict

    @property
    def ratio(self) -> float | None:
        if "C++" in self.sides and "Python" in self.sides:
            return self.sides["Python"].median / self.sides["C++"].median
        return None


def load(path: str) -> dict[str, Call]:
    calls: dict[str, Call] = {}
    for bench in pyperf.BenchmarkSuite.load(path).get_benchmarks():
        meta = bench.get_metadata()
        name, side = meta["kx_call"], meta["kx_side"]
        call = calls.setdefault(name, Call(name, meta["kx_group"], {}))
        median = bench.median() * 1e9
        spread = bench.median_abs_dev() * 1e9 if bench.get_nvalue() > 1 else 0.0
        call.sides[side] = Side(median, spread)
    return calls


def geomean(values) -> float | None:
    values = [v for v in values if v]
    return math.exp(sum(map(math.log, values)) / len(values)) if values else None


def ns(value: float | None) -> str:
    if value is None:
        return "-"
    return f"{value:,.0f}" if value >= 100 else f"{value:.1f}"


def pct(side: Side) -> str:
    return f"±{side.spread / side.median * 100:.0f}%" if side.median else ""


def times(value: float | None) -> str:
    return "-" if value is None else f"x{value:.2f}"


def short_group(group: str) -> str:
    return "own" if group == "own-code" else "dep"


def print_run(calls: dict[str, Call], out=sys.stdout) -> None:
    width = max(len(name) for name in calls) + 2
    print(f"{'call':<{width}}{'grp':<5}{'C++ ns':>12}{'':>6}{'Python ns':>12}{'':>6}{'Py/C++':>8}", file=out)
    print("-" * (width + 49), file=out)
    for call in calls.values():
        cpp, py = call.sides.get("C++"), call.sides.get("Python")
        print(f"{call.name:<{width}}{short_group(call.group):<5}"
              f"{ns(cpp.median if cpp else None):>12}{pct(cpp) if cpp else '':>6}"
              f"{ns(py.median if py else None):>12}{pct(py) if py else '':>6}"
              f"{times(call.ratio):>8}", file=out)
    print(file=out)
    for group in GROUPS:
        ratios = [c.ratio for c in calls.values() if c.group == group]
        print(f"geometric mean of Python/C++, {group} calls ({len(ratios)}): {times(geomean(ratios))}", file=out)
    all_ratios = [c.ratio for c in calls.values()]
    print(f"geometric mean of Python/C++, all calls ({len(all_ratios)}): {times(geomean(all_ratios))}", file=out)


def print_comparison(new: dict[str, Call], old: dict[str, Call], out=sys.stdout) -> None:
    names = list(new) + [name for name in old if name not in new]
    width = max(len(name) for name in names) + 2
    print(f"{'call':<{width}}{'grp':<5}{'C++ ns old':>12}{'C++ ns new':>12}{'old/new':>9}"
          f"{'Py/C++ old':>12}{'Py/C++ new':>12}", file=out)
    print("-" * (width + 62), file=out)
    changes: dict[str, list] = {group: [] for group in GROUPS}
    for name in names:
        a, b = old.get(name), new.get(name)
        a_cpp = a.sides["C++"].median if a and "C++" in a.sides else None
        b_cpp = b.sides["C++"].median if b and "C++" in b.sides else None
        change = a_cpp / b_cpp if a_cpp and b_cpp else None
        group = (b or a).group
        changes.setdefault(group, []).append(change)
        print(f"{name:<{width}}{short_group(group):<5}{ns(a_cpp):>12}{ns(b_cpp):>12}{times(change):>9}"
              f"{times(a.ratio if a else None):>12}{times(b.ratio if b else None):>12}", file=out)
    print(file=out)
    print("old/new above 1: the C++ call got faster. Absolute times follow the machine's load; the ratio,",
          file=out)
    print("its two sides timed moments apart, follows it less.", file=out)
    for group in GROUPS:
        old_ratio = geomean(c.ratio for c in old.values() if c.group == group)
        new_ratio = geomean(c.ratio for c in new.values() if c.group == group)
        print(f"{group}: C++ old/new {times(geomean(changes.get(group, [])))}; "
              f"geometric mean of Python/C++ {times(old_ratio)} -> {times(new_ratio)}", file=out)


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("run", help="a JSON file written by run.py")
    parser.add_argument("--compare", metavar="OLD", help="an older run to compare with")
    args = parser.parse_args(argv)
    new = load(args.run)
    print_run(new)
    if args.compare:
        print()
        print(f"Compared with {args.compare}:")
        print()
        print_comparison(new, load(args.compare))


if __name__ == "__main__":
    main()
