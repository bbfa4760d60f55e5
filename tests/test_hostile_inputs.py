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

Every call has a watchdog: one that has not returned after KRAXO_HOSTILE_CALL_TIMEOUT seconds
(10 by default, 30 for the sanitizer build) ends its child with a report naming the function and the example, instead of
hanging the test run. An alarm signal stops a call that still runs Python code (every hostile
object is Python code); one that does not come back even then is ended by faulthandler, and the
test names the call the child last started.

The examples are drawn from a fixed seed (KRAXO_HOSTILE_SEED), so that every run calls the same
ones; KRAXO_HOSTILE_SEED=random draws a fresh seed, printed with the results. KRAXO_LONG=1
selects the long form (many more examples per function).
"""

import os
import random
import subprocess
import sys
import time

import pytest

MODULES = ["termlet", "packlet", "reqlet", "storelet", "errlet"]
LONG = os.environ.get("KRAXO_LONG") == "1"
EXAMPLES = int(os.environ.get("KRAXO_HOSTILE_EXAMPLES", 1000 if LONG else 200))
SEED = os.environ.get("KRAXO_HOSTILE_SEED", "1907")
SEED = random.randrange(2**32) if SEED == "random" else int(SEED)
# The sanitizer build runs calls several times slower.
CALL_TIMEOUT = float(os.environ.get("KRAXO_HOSTILE_CALL_TIMEOUT", 30 if os.environ.get("KRAXO_SANITIZE") == "1" else 10))
# faulthandler ends a call that does not answer the alarm this much later.
BACKSTOP = 5


def start_child(module, folder, *extra, call_timeout=CALL_TIMEOUT):
    """A child interpreter calling the functions of one module; the call it last started is
    kept in folder/current-call."""
    folder.mkdir(exist_ok=True)
    return subprocess.Popen(
        [sys.executable, "-X", "faulthandler", __file__, module, str(folder), str(EXAMPLES), str(SEED),
         str(call_timeout), *extra],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=folder,
        # The same examples each run also behave the same: no set or dict order by chance.
        env=dict(os.environ, PYTHONHASHSEED="0"),
    )


def finish(module, child, folder, timeout):
    """The child's output, and what went wrong with it, if anything."""
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        err += f"\n(no answer within {timeout} s: ended)"
    if child.returncode == 0 and "Fatal Python error" not in err and f"{module}: done" in out:
        return out, None
    failure = f"{module}: exit status {child.returncode} (seed {SEED})\n{err[-6000:]}"
    last = folder / "current-call"
    if last.exists() and "did not return within" not in err:
        failure += f"\nthe call it last started: {last.read_text()}"
    return out, failure


def test_every_call_returns_or_raises(tmp_path):
    # One child per module, all at once.
    children = {module: start_child(module, tmp_path / module) for module in MODULES}
    failures = []
    for module, child in children.items():
        out, failure = finish(module, child, tmp_path / module, timeout=3600)
        print(out, end="")
        if failure:
            failures.append(failure)
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize(
    ("case", "ended_by"),
    [
        ("endless", "did not return within"),  # a sequence that never ends: the alarm stops it
        ("alarm-ignored", "Timeout ("),  # faulthandler's dump, then the call it last started
    ],
    ids=["endless", "alarm-ignored"],
)
def test_a_call_that_never_returns_is_reported(tmp_path, case, ended_by):
    """The watchdog, fed a call that never returns: the test fails within a minute, naming the
    function and its example."""
    started = time.monotonic()
    child = start_child("packlet", tmp_path, "--never-returns", case, call_timeout=5)
    _, failure = finish("packlet", child, tmp_path, timeout=60)
    assert time.monotonic() - started < 60
    assert failure is not None
    assert ended_by in failure
    assert "packlet.determine_additional_kraxo_enterprise_deps(['a'], ['b'], " in failure
    assert f"Evil(object; __getitem__: {case} 'x')" in failure


# ---------------------------------------------------------------------------
# The child: hostile values and the calls.


def _worker(module_name, tmp, examples, base_seed, call_timeout, never_returns=None):
    import collections
    import faulthandler
    import importlib
    import inspect
    import io
    import signal
    import threading
    import traceback
    import types
    import weakref
    import zlib
    from pathlib import Path

    from hypothesis import HealthCheck, given, seed, settings
    from hypothesis import strategies as st

    from kraxo_installer.constants import ExitCode, ProductType
    from packaging.version import Version

    module = importlib.import_module(f"kraxo_installer.utils.{module_name}")
    # The watchdog's signal (see below).
    ALARM = getattr(signal, "SIGALRM", signal.SIGINT)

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
    SEQUENCE_END = 4  # a __getitem__ that answers ends the sequence it makes at this index

    def fault(name, mode, wrong):
        if mode == "raise":
            return boom
        answer = (lambda self: self) if mode == "self" else (lambda self: wrong)
        if name == "__getitem__":
            if mode == "endless":  # only for the watchdog's own test
                return lambda self, *a, **k: wrong
            if mode == "alarm-ignored":  # the same, deaf to the watchdog's alarm
                return lambda self, *a, **k: (signal.signal(ALARM, signal.SIG_IGN), wrong)[1]

            # Without __iter__, __getitem__ makes the object a sequence (for iteration and
            # `in`): an endless one is not a fault of ours, so each ends with IndexError.
            def __getitem__(self, key, *a, **k):
                if type(key) is int and key >= SEQUENCE_END:
                    raise IndexError(key)
                return answer(self)

            return __getitem__
        return lambda self, *a, **k: answer(self)

    # What each hostile class is made of, for the report of a call that does not return.
    made_of = weakref.WeakKeyDictionary()

    def make_evil(base, faults, attrs, getattr_raises, name):
        """An object of a new class: `faults` maps a method's name to (mode, wrong value),
        `attrs` an attribute's name to its value (boom: a property that raises)."""
        ns = {method: fault(method, mode, wrong) for method, (mode, wrong) in faults.items()}
        ns.update({attr: property(boom) if value is boom else value for attr, value in attrs.items()})
        if getattr_raises:
            ns["__getattr__"] = boom
        try:
            cls = type(name, (base,), ns)
        except (TypeError, ValueError):  # a base that takes no subclass, a name Python refuses
            cls = type("Evil", (object,), ns)
        parts = [", ".join(f"{method}: {mode}" + ("" if mode in ("raise", "self") else f" {wrong!r}")
                           for method, (mode, wrong) in faults.items()),
                 ", ".join(f"{attr} = {'<raises>' if value is boom else show(value)}" for attr, value in attrs.items()),
                 "__getattr__ raises" if getattr_raises else ""]
        if cls.__name__ != "Evil":
            parts.append(f"named {cls.__name__!r}")
        made_of[cls] = f"Evil({cls.__mro__[1].__name__}; {'; '.join(part for part in parts if part)})"
        init = {str: ("install",), bytes: (b"\r",), int: (0,), dict: ({"a": "1.0"},), list: (["a"],),
                tuple: (("a",),), set: ({"a"},)}.get(cls.__mro__[1], ())
        try:
            return cls(*init)
        except BaseException:
            return cls.__new__(cls)

    @st.composite
    def evil(draw, leaves):
        base = draw(st.sampled_from(BASES))
        faults = {}
        for names in (DUNDERS, METHODS):
            for name in draw(st.lists(st.sampled_from(names), max_size=5, unique=True)):
                mode = draw(st.sampled_from(["raise", "wrong", "self"]))
                wrong = draw(st.sampled_from(WRONG[1:] if name in LOOPING else WRONG))
                if name == "__next__" and mode != "raise":
                    mode = "raise"  # an iterator that never ends is not a fault of ours
                faults[name] = (mode, wrong)
        attrs = {}
        for name in draw(st.lists(st.sampled_from(ATTRS), max_size=4, unique=True)):
            attrs[name] = boom if draw(st.booleans()) else draw(leaves)
        getattr_raises = draw(st.booleans())
        return make_evil(base, faults, attrs, getattr_raises, draw(st.sampled_from(["Evil", "str", "\udc80"])))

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

    # -- the report of a call --------------------------------------------------

    def show(value, depth=0):
        """A repr that holds for hostile objects: what each is made of, never its own repr."""
        cls = type(value)
        if depth > 6:
            return "..."
        if cls in made_of:
            return made_of[cls]
        if cls in (list, tuple):
            items = ", ".join(show(item, depth + 1) for item in value)
            return f"[{items}]" if cls is list else f"({items}{',' if len(value) == 1 else ''})"
        if cls is dict:
            return "{" + ", ".join(f"{show(k, depth + 1)}: {show(v, depth + 1)}" for k, v in value.items()) + "}"
        if cls is frozenset:
            return "frozenset({" + ", ".join(sorted(show(item, depth + 1) for item in value)) + "})"
        if cls is Keys:
            return f"Keys({show(value.keys, depth + 1)})"
        if cls is Process:
            return (f"Process(running={value.running}, code={show(value.code, depth + 1)}, "
                    f"returncode={show(value.returncode, depth + 1)}, fail_at={value.fail_at})")
        if cls is types.SimpleNamespace:
            return "namespace(" + ", ".join(f"{k}={show(v, depth + 1)}" for k, v in vars(value).items()) + ")"
        try:
            text = repr(value)
        except BaseException:
            return f"<{cls.__name__} object>"
        return text if len(text) <= 200 else text[:200] + "..."

    def describe(fn, args, kwargs, replaced):
        call = ", ".join([show(arg) for arg in args] + [f"{name}={show(value)}" for name, value in kwargs.items()])
        text = f"{module_name}.{fn.__name__}({call})"
        if replaced:
            text += " with " + ", ".join(f"{name} = {show(value)}" for name, value in replaced.items())
        return text

    # -- the watchdog -------------------------------------------------------

    class Hang(BaseException):
        """The watchdog's alarm: a call has run past its time."""

    alarms = 0

    def alarm(signum, frame):
        nonlocal alarms
        alarms += 1
        raise Hang

    # The alarm: SIGALRM from an interval timer; Windows has neither, so there
    # a thread hands the main thread SIGINT (the signal Python can be given
    # there) as the timer would, after the call's time and then every second.
    if hasattr(signal, "setitimer"):
        def start_alarm():
            signal.setitimer(signal.ITIMER_REAL, call_timeout, 1)

        def stop_alarm():
            signal.setitimer(signal.ITIMER_REAL, 0)
    else:
        import _thread

        ringing = []

        def start_alarm():
            stop = threading.Event()

            def ring(wait=call_timeout):
                while not stop.wait(wait):
                    _thread.interrupt_main(ALARM)
                    wait = 1

            thread = threading.Thread(target=ring, daemon=True)
            ringing[:] = [stop, thread]
            thread.start()

        def stop_alarm():
            stop, thread = ringing
            stop.set()
            thread.join()

    signal.signal(ALARM, alarm)
    last_call = os.open(os.path.join(tmp, "current-call"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)

    def hung(description, error):
        """Ends the child: the call did not return in time."""
        lines = [f"{description}\n    did not return within {call_timeout} s (seed {base_seed})"]
        if error is not None:
            lines += ["    where the alarm found it:", "".join(traceback.format_exception(error)[-8:]).rstrip()]
        print("\n".join(lines), file=sys.__stderr__, flush=True)
        os._exit(3)

    def guarded(fn, args, kwargs, replaced, answer):
        """fn(*args, **kwargs) under the watchdog; `answer` takes the exception it raised, or
        None. Gives the time the call took."""
        nonlocal alarms
        description = describe(fn, args, kwargs, replaced)
        data = description.encode("utf-8", "backslashreplace")
        os.lseek(last_call, 0, os.SEEK_SET)
        os.write(last_call, data)
        os.ftruncate(last_call, len(data))
        alarms = 0
        # The alarm comes again every second, in case the call swallows one.
        start_alarm()
        faulthandler.dump_traceback_later(call_timeout + BACKSTOP, exit=True)
        started = time.monotonic()
        try:
            try:
                fn(*args, **kwargs)
            finally:
                stop_alarm()
                faulthandler.cancel_dump_traceback_later()
                took = time.monotonic() - started
        except BaseException as error:
            if alarms:
                hung(description, error)
            answer(error)
        else:
            if alarms:
                hung(description, None)
            answer(None)
        return took

    if never_returns is not None:
        fn = module.determine_additional_kraxo_enterprise_deps
        endless = make_evil(object, {"__getitem__": (never_returns, "x")}, {}, False, "Evil")
        guarded(fn, (["a"], ["b"], endless), {}, {}, lambda error: None)
        print(f"{module_name}: the call returned", file=report)
        return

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
    slowest = collections.Counter()

    def check(fn):
        params = list(inspect.signature(fn).parameters)
        tally = counts.setdefault(fn.__name__, collections.Counter())

        @seed(base_seed + zlib.crc32(fn.__name__.encode()))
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

            def answer(e):
                if e is None:
                    tally["returned"] += 1
                    return
                if isinstance(e, SystemError) or type(e).__module__.startswith("hypothesis"):
                    raise e
                # every other exception is an answer
                tally[type(e).__name__] += 1
                assert chain_is_finite(e), f"{fn.__name__}: an exception is in its own context chain"
                if type(e) is Boom:
                    assert e.args == ("boom",)

            try:
                stand_ins = dict(replaced, msvcrt=sys.modules["msvcrt"]) if module_name == "termlet" else replaced
                took = guarded(fn, args, kwargs, stand_ins, answer)
                slowest[fn.__name__] = max(slowest[fn.__name__], took)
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
            print(f"{module_name}.{name}: {sum(tally.values())} calls ({top}), slowest {slowest[name]:.3f} s",
                  file=report)
    print(f"{module_name}: done (seed {base_seed})", file=report)


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("module")
    parser.add_argument("tmp")
    parser.add_argument("examples", type=int)
    parser.add_argument("seed", type=int)
    parser.add_argument("call_timeout", type=float)
    parser.add_argument("--never-returns", choices=["endless", "alarm-ignored"])
    options = parser.parse_args()
    _worker(options.module, options.tmp, options.examples, options.seed, options.call_timeout, options.never_returns)
