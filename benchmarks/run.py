"""Times every case on the built module, on its Python twin compiled with
Cython and on the Python twin itself, with pyperf (calibrated loops, warm-up,
values from several worker processes); the three sides of a call one after
the other.

    python benchmarks/run.py -o build/bench/latest.json [--only REGEX] [--sides C++,Python] [pyperf options]

scripts/bench compiles the Cython side first (build_cython.py), runs it, adds
the instructions per call (instructions.py) and prints the tables (table.py)."""

from __future__ import annotations

import re

import pyperf

import bench_errlet
import bench_packlet
import bench_reqlet
import bench_storelet
import bench_termlet
from _cases import SIDES

CASES = [*bench_termlet.CASES, *bench_packlet.CASES, *bench_reqlet.CASES, *bench_storelet.CASES,
         *bench_errlet.CASES]


def pass_only(cmd, args):
    if args.only:
        cmd.extend(["--only", args.only])
    cmd.extend(["--sides", args.sides])


def main():
    # Fewer processes and shorter values than pyperf's defaults: nearly two
    # hundred benchmarks in a few minutes; --fast halves the processes, --rigorous
    # doubles them.
    runner = pyperf.Runner(processes=4, values=3, min_time=0.05, add_cmdline_args=pass_only)
    runner.argparser.add_argument("--only", help="time only the calls whose name matches this regular expression")
    runner.argparser.add_argument("--sides", default=",".join(SIDES),
                                  help="the sides to time, comma-separated (default: %(default)s)")
    args = runner.parse_args()
    sides = args.sides.split(",")
    unknown = set(sides) - set(SIDES)
    if unknown:
        runner.argparser.error(f"unknown sides: {', '.join(sorted(unknown))}")
    names = [case.name for case in CASES]
    assert len(set(names)) == len(names), "two cases share a name"
    for case in CASES:
        if args.only and not re.search(args.only, case.name):
            continue
        for side in sides:
            runner.timeit(
                f"{case.name} [{side}]",
                stmt=case.stmt,
                setup=case.setup_code(),
                teardown="_env.undo()",
                globals={"_prepare": lambda case=case, side=side: case.environment(side)},
                metadata={"kx_group": case.group, "kx_call": case.name, "kx_side": side},
            )


if __name__ == "__main__":
    main()
