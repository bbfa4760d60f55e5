"""Every public function of the five modules, called with arbitrary objects and
argument shapes: None, numbers, bytes, str subclasses, containers of the wrong
things, objects whose special methods or attributes raise or return the wrong
type, mappings whose .get raises, a stdout whose write or flush raises, a
process whose poll() raises or keeps running for a while.

The calls run in a child interpreter (this file run as a script), so that a
crash fails the test instead of ending the test run. Each call must return or
raise a Python exception; an exception raised by one of the objects passed in
must come out as it was raised, and no exception may end up in its own
context chain. Nothing outside a temporary folder is touched and no real
child process is started: the modules' subprocess, time, sys and storage
folders are replaced by stand-ins.

KRAXO_LONG=1 selects the long form (many more examples per function).
"""

import os
import subprocess
import sys

import pytest

MODULES = ["termlet", "packlet", "reqlet", "storelet", "errlet"]
LONG = os.environ.get("KRAXO_LONG") == "1"
EXAMPLES = int(os.environ.get("KRAXO_HOSTILE_EXAMPLES", 1000 if LONG else 200))


def test_every_call_returns_or_raises(tmp_path):
    # One child per module, all at once.
    children = {}
    for module in MODULES:
        folder = tmp_path / module
        folder.mkdir()
        children[module] = subprocess.Popen(
            [sys.executable, "-X", "faulthandler", __file__, module, str(folder), str(EXAMPLES)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            cwd=folder,
        )
    failures = []
    for module, child in children.items():
        out, err = child.communicate(timeout=3600)
        print(out, end="")
        if child.returncode != 0 or "Fatal Python error" in err or f"{module}: done" not in out:
            failures.append(f"{module}: exit status {child.returncode}\n{err[-6000:]}")
    assert not failures, "\n".join(failures)


# ---------------------------------------------------------------------------
# The child: hostile values and the calls.


def _worker(module_name, tmp, examples):
    import collections
    import importlib
    import inspect
    import io
    import types
    from pathlib import Path

    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st

    from kraxo_installer.constants import ExitCode, ProductType
    from packaging.version import Version

    module = importlib.import_module(f"kraxo_installer.utils.{module_name}")

    class Boom(Exception):
        """Raised by the objects passed in; must come out unchanged."""

    class Stop(Exception):
        """Ends a key sequence or a process that would otherwise go on."""

    def boom(*args, **kwargs):
        raise Boom("boom")

    class Sink(io.TextIOBase):
        def write(self, s):
            return len(s) if isinstance(s, str) else 0

        def flush(self):
            pass

    import logging

    logging.getLogger(f"kraxo_installer.utils.{module_name}").addHandler(logging.NullHandler())
    report = sys.stdout
    sink = Sink()
    sys.stdout = sink

    # -- hostile objects ----------------------------------------------------

    WRONG = [None, 0, 1, -1, 2**70, 0.5, float("nan"), "", "x", b"", b"\xff", (), [], {}, object(), NotImplemented, ...]
    DUNDERS = [
        "__eq__", "__ne__", "__lt__", "__gt__", "__ge__", "__le__", "__hash__", "__len__", "__str__", "__repr__",
        "__format__", "__iter__", "__next__", "__bool__", "__contains__", "__getitem__", "__add__", "__radd__",
        "__iadd__", "__index__", "__int__", "__fspath__", "__enter__", "__exit__", "__truediv__",
    ]
    METHODS = [
        "get", "items", "values", "keys", "strip", "lower", "startswith", "endswith", "decode", "split",
        "splitlines", "replace", "poll", "json", "write", "flush", "read", "fileno", "open", "exists", "mkdir",
        "difference", "intersection", "add", "join", "group", "_replace", "extend",
    ]
    ATTRS = [
        "returncode", "status_code", "text", "stdout", "metadata", "name", "username", "password", "hostname",
        "platform", "lastindex", "value", "BASE", "BUNDLE", "SUCCESS",
    ]
    BASES = [object, str, bytes, int, dict, list, tuple, set, Exception]
    LOOPING = {"poll"}  # a None from these would never end the call

    def fault(mode, wrong):
        if mode == "raise":
            return boom
        if mode == "self":
            return lambda self, *a, **k: self
        return lambda self, *a, **k: wrong

    def running_out(getitem):
        # Without __iter__, iteration asks __getitem__ for 0, 1, 2, ... until
        # IndexError: one that answers every index never ends a loop, Python's
        # own included, so it is not a fault of ours either.
        def get(self, key, *args, **kwargs):
            if isinstance(key, int) and key >= 3:
                raise IndexError(key)
            return getitem(self, key, *args, **kwargs)

        return get

    @st.composite
    def evil(draw, leaves):
        base = draw(st.sampled_from(BASES))
        ns = {}
        for names, kind in ((DUNDERS, "dunder"), (METHODS, "method")):
            for name in draw(st.lists(st.sampled_from(names), max_size=5, unique=True)):
                mode = draw(st.sampled_from(["raise", "wrong", "self"]))
                wrong = draw(st.sampled_from(WRONG[1:] if name in LOOPING else WRONG))
                if name == "__next__" and mode != "raise":
                    mode = "raise"  # an iterator that never ends is not a fault of ours
                ns[name] = fault(mode, wrong)
                if name == "__getitem__" and mode != "raise":
                    ns[name] = running_out(ns[name])
        for name in draw(st.lists(st.sampled_from(ATTRS), max_size=4, unique=True)):
            if draw(st.booleans()):
                ns[name] = property(boom)
            else:
                ns[name] = draw(leaves)
        if draw(st.booleans()):
            ns["__getattr__"] = boom
        try:
            cls = type(draw(st.sampled_from(["Evil", "str", "\udc80"])), (base,), ns)
        except (TypeError, ValueError):  # a base that takes no subclass, a name Python refuses
            cls = type("Evil", (object,), ns)
        init = {str: ("install",), bytes: (b"\r",), int: (0,), dict: ({"a": "1.0"},), list: (["a"],),
                tuple: (("a",),), set: ({"a"},)}.get(cls.__mro__[1], ())
        try:
            return cls(*init)
        except BaseException:
            return cls.__new__(cls)

    class Keys:
        """A key source: its keys in turn, then Stop."""

        def __init__(self, keys):
            self.keys = list(keys)

        def __call__(self):
            if not self.keys:
                raise Stop
            return self.keys.pop(0)

        getch = __call__

    class Process:
        """A pip child: poll() gives None `running` times, then `code`; or raises at call `fail_at`."""

        def __init__(self, running, code, returncode, fail_at):
            self.running, self.code, self.returncode, self.fail_at, self.calls = running, code, returncode, fail_at, 0

        def poll(self):
            self.calls += 1
            if self.calls == self.fail_at:
                raise Boom("boom")
            if self.calls > 50:
                raise Stop
            return None if self.calls <= self.running else self.code

    texts = st.one_of(
        st.text(max_size=12),
        st.sampled_from([
            "install", "download", "1.0", "2.0.1", "kraxo-enterprise", "kraxo-enterprise-x", "pkg-1.0-py3-none-any.whl",
            "dir/Pkg-1.0.tar.gz", "x.zip", " ", "\r", "\n", "\x7f", "\b", "\x08", "a\nb", "http://user:key@host/x",
            "http://:key@host", "http://[::1", "\udc80", "a\udcff", "pkg>=1; python_version<'3'", "system_bit",
            "python_version", "64-bit", "Available versions: 1.0, 0.9", "PRETTY_NAME=\"Deb\"",
        ]),
    )
    leaves = st.one_of(
        st.none(), st.booleans(), st.integers(), st.floats(), texts, st.binary(max_size=6),
        st.sampled_from([b"\x00", b"\xe0", b"\r", b"\xff", ..., NotImplemented, ProductType.BASE, ProductType.BUNDLE,
                         ExitCode.SUCCESS, Version("1.0"), int, str, boom, object()]),
    )
    hashable = st.one_of(st.none(), st.integers(), texts, st.binary(max_size=4))
    hostile = st.recursive(
        st.one_of(leaves, evil(leaves)),
        lambda children: st.one_of(
            st.lists(children, max_size=4),
            st.lists(children, max_size=4).map(tuple),
            st.dictionaries(hashable, children, max_size=4),
            st.frozensets(hashable, max_size=4),
            evil(children),
            st.lists(children, max_size=4).map(Keys),
            st.builds(Process, st.integers(0, 4), children, children, st.none() | st.integers(1, 4)),
            # a function that keeps giving one value, for a while
            st.builds(lambda v, n: Keys([v] * n), children, st.integers(1, 20)),
        ),
        max_leaves=6,
    )
    streams = st.one_of(st.just(sink), evil(leaves))

    # -- sandbox: stand-ins for what would leave the process ---------------

    class Run:
        def __init__(self, draw):
            self.draw = draw

        def __call__(self, *args, **kwargs):
            return self.draw(st.one_of(hostile, st.builds(
                types.SimpleNamespace, returncode=st.sampled_from([0, 1, -9]) | hostile,
                stdout=texts | hostile)), label="run() result")

    class CheckOutput(Run):
        def __call__(self, *args, **kwargs):
            if self.draw(st.booleans(), label="check_output raises"):
                raise subprocess.CalledProcessError(1, args[0] if args else "?")
            return self.draw(texts | hostile, label="check_output() result")

    def sandbox(draw):
        """Module globals replaced for this example; restored by the caller."""
        fake_sys = types.SimpleNamespace(
            stdout=draw(streams, label="stdout"),
            stdin=draw(streams, label="stdin"),
            platform=draw(st.sampled_from(["linux", "win32", "darwin"]) | hostile, label="platform"),
            executable=sys.executable,
            version_info=sys.version_info,
            maxsize=sys.maxsize,
            exit=sys.exit,
        )
        fake_subprocess = types.SimpleNamespace(run=Run(draw), check_output=CheckOutput(draw),
                                                CalledProcessError=subprocess.CalledProcessError)
        sys.modules["msvcrt"] = Keys(draw(st.lists(hostile, max_size=4), label="getch keys"))
        replaced = {"sys": fake_sys, "time": types.SimpleNamespace(sleep=lambda s: None),
                    "subprocess": fake_subprocess}
        # The real distributions now and then: reading them all is slow.
        if module_name == "packlet" and draw(st.integers(0, 7), label="stand-in distributions"):
            dists = draw(st.lists(st.builds(types.SimpleNamespace, metadata=hostile), max_size=3), label="dists")
            replaced["distributions"] = lambda: dists
        if module_name == "storelet":
            # Only the two folders under tmp, or objects that are no path at
            # all (the child also runs in tmp, for relative names).
            not_a_path = hostile.filter(lambda v: not isinstance(v, (str, bytes, os.PathLike)))
            data = draw(st.sampled_from(["data", "data/x.txt/sub"]) | not_a_path, label="data dir")
            replaced["user_data_dir"] = lambda app, author: os.path.join(tmp, data) if isinstance(data, str) else data
            replaced["CONFIG_PATH"] = Path(tmp) / "config"
            (Path(tmp) / "data").mkdir(exist_ok=True)
            (Path(tmp) / "data" / "x.txt").write_text("x\n")
            (Path(tmp) / "config").mkdir(exist_ok=True)
        return {k: v for k, v in replaced.items() if hasattr(module, k)}, fake_sys.stdout

    # -- the calls ----------------------------------------------------------

    def chain_is_finite(e):
        seen = set()
        while e is not None:
            if id(e) in seen:
                return False
            seen.add(id(e))
            e = e.__context__
        return True

    counts = {}

    def check(fn):
        params = list(inspect.signature(fn).parameters)
        tally = counts.setdefault(fn.__name__, collections.Counter())

        @settings(max_examples=examples, database=None, deadline=None, suppress_health_check=list(HealthCheck))
        @given(st.data())
        def run(data):
            draw = data.draw
            # Mostly the right shape, so that the bodies run; sometimes a wrong call.
            npos = draw(st.sampled_from([len(params)] * 6) | st.integers(0, len(params) + 1), label="positional count")
            args = [draw(texts | hostile, label=f"arg {i}") for i in range(npos)]
            names = []
            if draw(st.integers(0, 4), label="with keywords") == 0:
                names = draw(st.lists(st.sampled_from(params + ["bogus", "\udc80"]), max_size=3, unique=True),
                             label="keywords")
            kwargs = {n: draw(texts | hostile, label=f"kw {n!r}") for n in names}
            replaced, stdout = sandbox(draw)
            saved = {k: getattr(module, k) for k in replaced}
            for k, v in replaced.items():
                setattr(module, k, v)
            sys.stdout = stdout
            try:
                fn(*args, **kwargs)
                tally["returned"] += 1
            except SystemError:
                raise
            except BaseException as e:  # every other exception is an answer
                if type(e).__module__.startswith("hypothesis"):
                    raise
                tally[type(e).__name__] += 1
                assert chain_is_finite(e), f"{fn.__name__}: an exception is in its own context chain"
                if type(e) is Boom:
                    assert e.args == ("boom",)
            finally:
                sys.stdout = sink
                for k, v in saved.items():
                    setattr(module, k, v)

        run()

    for name, fn in sorted(vars(module).items()):
        if inspect.isroutine(fn) and getattr(fn, "__module__", None) == module.__name__:
            check(fn)
            tally = counts[name]
            top = ", ".join(f"{k} {v}" for k, v in tally.most_common(4))
            print(f"{module_name}.{name}: {sum(tally.values())} calls ({top})", file=report)
    print(f"{module_name}: done", file=report)


if __name__ == "__main__":
    _worker(sys.argv[1], sys.argv[2], int(sys.argv[3]))
