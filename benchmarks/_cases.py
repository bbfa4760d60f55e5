"""What a benchmark is: one call of a function, timed on the built module, on
its Python twin (tests/twins/) and on that twin compiled with Cython
(build_cython.py), each under its own pyperf name.

A case's statement is timed in a loop as pyperf's timeit runs it; the names
it reads are locals that the case's `prepare` gives, so the loop costs the
same on both sides and the call itself is what differs."""

from __future__ import annotations

import ast
import builtins
import importlib
import importlib.machinery
import io
import os
import sys
from dataclasses import dataclass
from typing import Callable

OWN = "own-code"
DEPENDENCY = "dependency-bound"
SIDES = ("C++", "Cython", "Python")
PACKAGES = {"C++": "kraxo_installer.utils", "Cython": "cytwins", "Python": "twins"}
# The twins are the tests' (tests/twins): importable by name from here too.
TWINS_HOME = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
if TWINS_HOME not in sys.path:
    sys.path.append(TWINS_HOME)
# Where build_cython.py puts the compiled twins (scripts/bench builds them).
CYTHON_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "bench", "cython")


def module_of(side: str, name: str):
    if side == "Cython" and CYTHON_DIR not in sys.path:
        sys.path.insert(0, CYTHON_DIR)
    module = importlib.import_module(f"{PACKAGES[side]}.{name}")
    if side == "Cython" and not module.__spec__.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        raise ImportError(f"{module.__name__} comes from {module.__spec__.origin}, not from a compiled module")
    return module


class Env(dict):
    """The locals of one timed loop, and the module attributes it replaced
    (put back after the loop)."""

    def __init__(self):
        super().__init__()
        self._undo: list[Callable[[], object]] = []

    def patch(self, obj, name, value):
        old = getattr(obj, name)
        setattr(obj, name, value)
        self._undo.append(lambda: setattr(obj, name, old))

    def quiet(self):
        """Standard output into a fresh StringIO for the loop."""
        self.patch(sys, "stdout", io.StringIO())

    def on_undo(self, fn):
        self._undo.append(fn)

    def undo(self):
        while self._undo:
            self._undo.pop()()


@dataclass
class Case:
    module: str
    name: str
    group: str
    stmt: str
    prepare: Callable  # (module, env) -> dict of the statement's locals

    def names(self) -> list[str]:
        found = {n.id for n in ast.walk(ast.parse(self.stmt)) if isinstance(n, ast.Name)}
        return sorted(n for n in found if not hasattr(builtins, n))

    def setup_code(self) -> str:
        return "\n".join(["_env = _prepare()", *(f"{n} = _env[{n!r}]" for n in self.names())])

    def environment(self, side: str) -> Env:
        env = Env()
        env.update(self.prepare(module_of(side, self.module), env))
        return env


def call(module: str, function: str, *args, group: str, label: str | None = None, setup=None) -> Case:
    """A case that calls `function` with `args` (bound once, as locals);
    `setup(module, env)` may replace attributes or quieten the output."""

    def prepare(m, env):
        if setup:
            setup(m, env)
        return {"f": getattr(m, function), **{f"a{i}": a for i, a in enumerate(args)}}

    stmt = f"f({', '.join(f'a{i}' for i in range(len(args)))})"
    name = f"{module}.{function}({label if label is not None else ', '.join(map(short, args))})"
    return Case(module, name, group, stmt, prepare)


def short(value) -> str:
    text = repr(value)
    return text if len(text) <= 28 else text[:25] + "..."


def quiet(m, env):
    env.quiet()
