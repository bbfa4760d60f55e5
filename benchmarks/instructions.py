"""Instructions per call of every case on each side, counted by callgrind:
a figure that does not follow the machine's load, beside run.py's times.

For each case and side, in one process under
`valgrind --tool=callgrind`: the case's statement runs in a loop of its
own, as pyperf's timeit runs it (the same locals), first a few times to warm
up, then N times and then not at all, each of these two counted alone; the
count of the loop of none is taken from that of the N calls, and the rest
divided by N. N is chosen per case from a short timing outside valgrind:
about 2 ms of the Python twin's calls, rounded down to a step of a fixed
ladder (3 to 2000), the same N for the three sides. So that a run counts as
the one before it did, the cases are shared out among the valgrind
processes by their place in the list, not by their timings, and string
hashing is fixed (PYTHONHASHSEED=0): sets and dicts are laid out alike in
every run.

    python benchmarks/instructions.py [--only REGEX] [--jobs 2] [--into RUN.json] [-o OUT.json]
    python benchmarks/instructions.py --sim [--only REGEX]

--into adds the counts to a run of run.py (metadata of each call's
benchmark) so that table.py shows them. --sim also simulates the caches
and the branch predictors (`--cache-sim=yes --branch-sim=yes`, slower) and
prints, per call and side, the instructions, the level-1 and last-level
cache misses and the mispredicted branches.
"""

from __future__ import annotations

import argparse
import gc
import glob
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from _cases import CYTHON_DIR, SIDES, Case

BUDGET = 0.002  # seconds of the Python twin's calls per counted loop
LADDER = (2000, 1000, 500, 200, 100, 50, 20, 10, 5, 3)  # the Ns a loop may have
MOST = LADDER[0]
SIM_EVENTS = {"Ir": "instructions", "I1mr": "L1 instruction misses", "D1mr": "L1 data read misses",
              "D1mw": "L1 data write misses", "ILmr": "LL instruction misses", "DLmr": "LL data read misses",
              "DLmw": "LL data write misses", "Bcm": "mispredicted conditional branches",
              "Bim": "mispredicted indirect branches"}


def all_cases() -> list[Case]:
    from run import CASES

    return CASES


def loop_of(case: Case):
    """The timed loop with the case's names as parameters: inside it they are
    locals, as in pyperf's timeit; `_mark` is called before and after."""
    names = case.names()
    body = "\n".join("        " + line for line in case.stmt.splitlines())
    source = (f"def loop(_it, _mark{''.join(', ' + n for n in names)}):\n"
              f"    _mark()\n"
              f"    for _i in _it:\n"
              f"{body}\n"
              f"    _mark()\n")
    namespace: dict = {}
    exec(compile(source, f"<loop of {case.name}>", "exec"), namespace)
    return namespace["loop"], names


def nothing():
    pass


def calls_per_loop(case: Case) -> int:
    """N: about BUDGET of the Python twin's calls, rounded down to a step of LADDER."""
    loop, names = loop_of(case)
    env = case.environment("Python")
    try:
        args = [env[n] for n in names]
        loop(itertools.repeat(None, 3), nothing, *args)
        n = 1
        while True:  # the shortest of three loops: the machine's load lengthens some
            spent = min(timed(loop, n, args) for _ in range(3))
            if spent >= BUDGET / 4 or n >= MOST:
                break
            n *= 4
    finally:
        env.undo()
    fits = BUDGET * n / spent if spent else MOST
    return next((step for step in LADDER if step <= fits), LADDER[-1])


def timed(loop, n, args) -> float:
    start = time.perf_counter()
    loop(itertools.repeat(None, n), nothing, *args)
    return time.perf_counter() - start


def worker(plan_file: str) -> None:
    """Runs inside valgrind: each planned case on each side, labelled dumps."""
    sys.path.insert(0, CYTHON_DIR)
    import _callgrind

    cases = {case.name: case for case in all_cases()}
    with open(plan_file) as f:
        plan = json.load(f)
    started = False
    for index, name, n in plan:
        case = cases[name]
        loop, names = loop_of(case)
        for side in SIDES:
            env = case.environment(side)
            try:
                args = [env[key] for key in names]
                if not started:  # instrumentation from the first loop on; imports ran uncounted
                    _callgrind.start()
                    started = True
                loop(itertools.repeat(None, max(2, min(50, n // 10))), nothing, *args)  # warm-up
                for count in (n, 0):
                    gc.collect()
                    loop(itertools.repeat(None, count), _callgrind.toggle, *args)
                    _callgrind.dump(f"kx {index} {side} {count}".encode())
            finally:
                env.undo()


REQUEST = "desc: Trigger: Client Request: "


def read_dump(path: str) -> tuple[str | None, dict[str, int]]:
    label, events, totals = None, [], []
    with open(path) as f:
        for line in f:
            if line.startswith(REQUEST):
                label = line.removeprefix(REQUEST).strip()
            elif line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("totals:"):
                totals = [int(v) for v in line.split()[1:]]
    return label, dict(zip(events, totals + [0] * (len(events) - len(totals))))


def count(cases: list[Case], jobs: int, sim: bool) -> dict:
    """{call: {side: {"n": N, event: per call, ...}}}, every case counted on every side."""
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed (scripts/bench installs it)")
    planned = [(index, case, calls_per_loop(case)) for index, case in enumerate(cases)]
    plans = [[(index, case.name, n) for index, case, n in planned[job::jobs]] for job in range(jobs)]
    folder = tempfile.mkdtemp(prefix="kraxo-callgrind-")
    try:
        children = []
        for job, plan in enumerate(plans):
            if not plan:
                continue
            plan_file = os.path.join(folder, f"plan-{job}.json")
            with open(plan_file, "w") as f:
                json.dump(plan, f)
            command = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
                       f"--callgrind-out-file={folder}/job-{job}.out", f"--log-file={folder}/job-{job}.log",
                       *(["--cache-sim=yes", "--branch-sim=yes"] if sim else []),
                       sys.executable, os.path.abspath(__file__), "--worker", plan_file]
            children.append((job, subprocess.Popen(command, env={**os.environ, "PYTHONHASHSEED": "0"})))
        for job, child in children:
            if child.wait() != 0:
                with open(os.path.join(folder, f"job-{job}.log")) as f:
                    log = f.read()
                sys.exit(f"the callgrind run {job} failed:\n{log[-3000:]}")
        counted: dict = {}
        for path in glob.glob(os.path.join(folder, "job-*.out.*")):
            label, totals = read_dump(path)
            if label and label.startswith("kx "):
                _, index, side, n = label.split()
                counted[(int(index), side, int(n))] = totals
    finally:
        shutil.rmtree(folder)
    result: dict = {}
    for index, case, n in planned:
        for side in SIDES:
            full, empty = counted[(index, side, n)], counted[(index, side, 0)]
            per_call = {event: (full[event] - empty.get(event, 0)) / n for event in full}
            result.setdefault(case.name, {})[side] = {"n": n, **per_call}
    return result


def into(run_file: str, counts: dict) -> None:
    """Each benchmark of the run gets its call's count as metadata."""
    import pyperf

    suite = pyperf.BenchmarkSuite.load(run_file)
    for bench in suite.get_benchmarks():
        meta = bench.get_metadata()
        found = counts.get(meta.get("kx_call"), {}).get(meta.get("kx_side"))
        if found:
            bench.update_metadata({"kx_instructions": float(found["Ir"]), "kx_instructions_n": found["n"]})
    suite.dump(run_file, replace=True)


def print_sim(counts: dict) -> None:
    events = [e for e in SIM_EVENTS if any(e in sides[s] for sides in counts.values() for s in sides)]
    print("per call: " + "; ".join(f"{e} {SIM_EVENTS[e]}" for e in events))
    width = max(len(name) for name in counts) + 2
    print(f"{'call':<{width}}{'side':<8}" + "".join(f"{e:>10}" for e in events))
    for name, sides in counts.items():
        for side, figures in sides.items():
            print(f"{name if side == SIDES[0] else '':<{width}}{side:<8}"
                  + "".join(f"{figures.get(e, 0):>10,.1f}" for e in events))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", help="count only the calls whose name matches this regular expression")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="valgrind processes at once")
    parser.add_argument("--into", metavar="RUN", help="add the counts to this run of run.py")
    parser.add_argument("-o", "--output", metavar="OUT", help="write the counts as JSON")
    parser.add_argument("--sim", action="store_true", help="simulate caches and branch predictors too")
    parser.add_argument("--worker", metavar="PLAN", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker)
        return
    cases = [case for case in all_cases() if not args.only or re.search(args.only, case.name)]
    if not cases:
        sys.exit("no call matches")
    started = time.monotonic()
    counts = count(cases, max(1, args.jobs), args.sim)
    print(f"instructions of {len(cases)} calls x {len(SIDES)} sides counted under callgrind "
          f"in {time.monotonic() - started:.0f} s", file=sys.stderr)
    if args.output:
        with open(args.output, "w") as f:
            json.dump(counts, f, indent=1)
    if args.into:
        into(args.into, counts)
    if args.sim:
        print_sim(counts)


if __name__ == "__main__":
    main()
