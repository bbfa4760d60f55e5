"""One line per CPython version and build, from the runs scripts/bench-wheels
saves as VERSION-KIND.json (KIND: full or abi3): the geometric means of the
ratio Python/C++ over own-code and dependency-bound calls, and the calls
where the built function is slower than its twin.

    python benchmarks/versions.py RUN.json... [--markdown]
"""

from __future__ import annotations

import argparse
import os
import re

from table import GROUPS, geomean, load

KINDS = {"full": "full C API", "abi3": "stable ABI (abi3)"}


def version_key(version: str):
    return tuple(int(part) for part in version.split("."))


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("runs", nargs="+")
    parser.add_argument("--markdown", action="store_true", help="a Markdown table (docs/speed.md)")
    args = parser.parse_args(argv)
    rows = []
    for path in args.runs:
        found = re.fullmatch(r"(\d+\.\d+)-(full|abi3)\.json", os.path.basename(path))
        if not found:
            parser.error(f"{path}: expected VERSION-KIND.json")
        calls = load(path)
        means = [geomean(c.ratio("Python") for c in calls.values() if c.group == group) for group in GROUPS]
        behind = sorted((c for c in calls.values() if (c.ratio("Python") or 1) < 1), key=lambda c: c.ratio("Python"))
        rows.append((found[1], found[2], means, behind))
    rows.sort(key=lambda r: (version_key(r[0]), r[1] != "full"))
    if args.markdown:
        print("| CPython | build | own-code | dependency-bound | calls slower than the twin |")
        print("|---|---|---|---|---|")
    for version, kind, (own, dep), behind in rows:
        slower = ", ".join(f"`{c.name}` {c.ratio('Python'):.2f}×" for c in behind) or "none"
        if args.markdown:
            print(f"| {version} | {KINDS[kind]} | {own:.2f}× | {dep:.2f}× | {slower} |")
        else:
            print(f"CPython {version}, {KINDS[kind]}: Python/C++ own-code x{own:.2f}, dependency-bound x{dep:.2f}; "
                  f"slower than the twin: {slower}")


if __name__ == "__main__":
    main()
