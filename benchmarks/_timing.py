"""Shared timing helpers: each benchmark prints one table row per function,
the built function's time per call beside its Python twin's, and the ratio."""

from __future__ import annotations

import sys
import timeit
from typing import Callable


def per_call(fn: Callable[[], object], *, repeat: int = 7, min_time: float = 0.2) -> float:
    """Best time of one call of ``fn`` in nanoseconds."""
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    number = max(number, int(number * min_time / 0.2))
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def header(title: str) -> None:
    print(f"\n{title}")
    print(f"{'case':<58} {'C++ ns':>10} {'Python ns':>10} {'ratio':>7}")
    print("-" * 88)


def row(name: str, built: Callable[[], object], twin: Callable[[], object], **kw) -> tuple[float, float]:
    b = per_call(built, **kw)
    t = per_call(twin, **kw)
    print(f"{name:<58} {b:>10.1f} {t:>10.1f} {b / t:>7.2f}")
    sys.stdout.flush()
    return b, t
