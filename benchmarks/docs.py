"""Writes the figures of a saved run (benchmarks/baseline.json by default) into
docs/speed.md, between its two marker lines, as Markdown tables: what a user
waits for, the geometric means per group, and every call's instructions on
the three sides. The page's figures are made from the run, never typed;
tests/test_docs.py checks that the page holds what this would write.

    python benchmarks/docs.py [RUN.json] [--check]

--check writes nothing and exits 1 when the page differs from the run.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from table import GROUPS, SIDES, geomean, load, load_waits

HERE = Path(__file__).resolve().parent
BASELINE = HERE / "baseline.json"
PAGE = HERE.parent / "docs" / "speed.md"
BEGIN = "<!-- figures: written by benchmarks/docs.py from benchmarks/baseline.json -->"
END = "<!-- end of figures -->"

WAITS = [
    ("import of the five modules and all they import, `-X importtime`, best of several rounds (ms)", "import_ms",
     "{:.1f}"),
    ("of which the five modules' own part (ms)", "import_own_ms", "{:.2f}"),
    ("the same import, instructions under callgrind", "import_instructions", "{:,.0f}"),
    ("the result line after a real child's exit, median (ms)", "result_line_ms", "{:.0f}"),
    ("the same, worst (ms)", "result_line_worst_ms", "{:.0f}"),
]


def ratio(value: float | None) -> str:
    return "-" if value is None else f"{value:.2f}×"


def render(run: Path) -> str:
    lines = []
    waits = load_waits(str(run))
    if waits:
        sides = [side for side in SIDES if side in waits]
        children = waits.get("C++", {}).get("children")
        lines += [f"What a user waits for (the result line over {children} children per side):", "",
                  "| | " + " | ".join({"C++": "built modules", "Cython": "Cython twins",
                                         "Python": "Python twins"}[s] for s in sides) + " |",
                  "|---|" + "---|" * len(sides)]
        for label, key, fmt in WAITS:
            if any(key in waits[s] for s in sides):
                lines.append(f"| {label} | " + " | ".join(
                    fmt.format(waits[s][key]) if key in waits[s] else "-" for s in sides) + " |")
        lines.append("")
    calls = load(str(run))
    lines += ["Per call, geometric means of the twin's figure over the built function's (above 1: the built",
              "function is faster, or runs fewer instructions):", "",
              "| group | calls | time, Python/C++ | time, Cython/C++ | instructions, Python/C++ | "
              "instructions, Cython/C++ |", "|---|---|---|---|---|---|"]
    for group in GROUPS:
        chosen = [c for c in calls.values() if c.group == group]
        cells = [ratio(geomean(c.ratio(side, figure) for c in chosen))
                 for figure in ("time", "instructions") for side in ("Python", "Cython")]
        lines.append(f"| {group} | {len(chosen)} | " + " | ".join(cells) + " |")
    lines += ["", "Instructions per call under callgrind (the figure the machine's load does not move):", "",
              "| call | group | C++ | Cython | Python | Python/C++ | Cython/C++ |", "|---|---|---|---|---|---|---|"]
    for call in calls.values():
        counts = [call.figure(side, "instructions") for side in SIDES]
        cells = ["-" if n is None else f"{n:,.0f}" for n in counts]
        lines.append(f"| `{call.name}` | {call.group} | " + " | ".join(cells) + " | "
                     f"{ratio(call.ratio('Python', 'instructions'))} | {ratio(call.ratio('Cython', 'instructions'))} |")
    return "\n".join(lines) + "\n"


def with_figures(page: str, figures: str) -> str:
    head, _, rest = page.partition(BEGIN + "\n")
    _, _, tail = rest.partition(END)
    if not rest or not tail and END not in rest:
        raise SystemExit(f"{PAGE} lacks the marker lines")
    return f"{head}{BEGIN}\n{figures}{END}{tail}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("run", nargs="?", default=str(BASELINE), help="a saved run (default: %(default)s)")
    parser.add_argument("--check", action="store_true", help="only tell whether the page holds these figures")
    args = parser.parse_args()
    page = PAGE.read_text()
    new = with_figures(page, render(Path(args.run)))
    if args.check:
        sys.exit(0 if new == page else 1)
    PAGE.write_text(new)


if __name__ == "__main__":
    main()
