"""The binding core on its own. kxprobe (tests/core/kxprobe.cpp) writes each
construct of the phrasebook in kxbind.hpp as a module body writes it; TWIN
below is the same module written in Python. Each case runs once against the
twin and once against the probe, and what the two return, raise (with the
chain of exceptions), print and pass to the functions they call must be the
same: Python is the oracle, not the core's internals."""

import builtins
import collections
import ctypes
import inspect
import re
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest
from _support import StrSubclass

kxprobe = pytest.importorskip(
    "kxprobe", reason="kxprobe, the binding core's test module, is built by the dev and test builds only "
    "(meson option core_probe); an installed wheel has none")

TWIN = '''
"""The binding core's constructs, one function each, for its tests."""
import sys
from os import sep

LIMIT = 10
GREETING = "Hello"


class ProbeError(ValueError):
    """An error the probe raises."""


def lookup(x):
    return convert(x, limit=LIMIT)


def size(x):
    return len(x)


def kind(x):
    if isinstance(x, str):
        return "str"
    if isinstance(x, (list, tuple, dict)):
        return "container"
    return "other"


def has_upper(x):
    return "yes" if hasattr(x, "upper") else "no"


def show(x):
    print(x)


def attribute(obj):
    return obj.value


def starts(obj, prefix):
    return obj.startswith(prefix)


def stripped(obj):
    return obj.strip()


def appended(obj, item):
    obj.append(item)
    return obj


def split_once(obj, separator):
    return obj.split(separator, maxsplit=1)


def module_call(x):
    return tools.convert(x)


def ordered(obj, a, b):
    return obj.report(first(a), second(b), key=third(a))


def displays(a, b):
    pair = (first(a), second(b))
    items = [first(b), second(a)]
    table = {first(a): second(b), first(b): second(a)}
    single = {first(a)}
    return pair, items, table, single


def formatted(a, b):
    return f"{first(a)} and {second(b)}"


def fail(message):
    raise ProbeError(message)


def parse_or(text, otherwise):
    try:
        value = parse(text)
    except ValueError:
        return fallback(otherwise)
    return value


def guarded(x):
    try:
        return step(x)
    except (KeyError, IndexError) as error:
        return recover(error)


def clauses(x):
    try:
        return step(x)
    except LookupError as error:
        return recover(error)
    except ValueError:
        undo(x)
        raise


def cleaned(x):
    try:
        return step(x)
    finally:
        cleanup(x)


def undone(x):
    try:
        return step(x)
    except BaseException:
        undo(x)
        raise


def within(cm, x):
    with cm as value:
        return step(value, x)


def recurse(depth):
    return descend(depth + 1)


def greet(name, greeting=GREETING):
    return f"{greeting}, {name}!"


def rebind(value, extra):
    if value:
        value = value[:-1]
    value += extra
    return value


def make_adder(base):
    def add(x):
        return base + x
    return add


def imported():
    import os.path
    return os


def converted(items):
    result = []
    for item in items:
        result.append(convert(item))
    return result


def distinct(items):
    return {convert(item) for item in items}


def swapped(pair):
    a, b = pair
    return b, a


def inverted(mapping):
    result = {}
    for key, value in mapping.items():
        result[value] = key
    return result


def constants():
    return "text", 400, -1, 0.3, b"\\r", True, False, None


def compare(a, b):
    return a == b, a < b, "ne" if a != b else "", "gt" if a > b else "", "ge" if a >= b else ""


def arithmetic(a, b):
    total = a + b
    total += b
    return total, a / b


def subscript(obj, key):
    return obj[key], obj[:-1]


def truth(x, container):
    return not x, x is None, x in container, x in (1, 2, 3), "yes" if x else "no"


def typed(text: "str"):
    # the check of a parameter that accepts exactly one built-in type
    if type(text) is not str:
        raise TypeError(f"Argument 'text' has incorrect type (expected str, got {_type_name(type(text))})")
    return text
'''

# tp_name, the name CPython's own messages give a type: the bare name of a
# class made in Python, the dotted one of a type made in C outside builtins.
TP_NAME_OFFSET = object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t)


def type_name(cls):
    return ctypes.c_char_p.from_address(id(cls) + TP_NAME_OFFSET).value.decode()


@pytest.fixture(scope="module")
def twin():
    module = types.ModuleType("kxprobe")  # the probe's name: __module__ and __qualname__ agree
    module._type_name = type_name
    exec(compile(TWIN, "<twin of kxprobe>", "exec"), vars(module))
    return module


def public(module):
    return {name: value for name, value in vars(module).items() if not name.startswith("_")}


def routines(module):
    return {name: value for name, value in public(module).items() if callable(value) and not isinstance(value, type)}


# ---------------------------------------------------------------------------
# What a run observes, in a form that compares equal between the twin and the
# probe: an exception as its type, message and chain; a function, class or
# module by name; any other object by its type.


def described(e, depth=4):
    if e is None or depth == 0:
        return None
    return (type(e).__qualname__, str(e), getattr(e, "name", None), described(e.__cause__, depth - 1),
            described(e.__context__, depth - 1), e.__suppress_context__)


def comparable(v):
    cls = type(v)  # not isinstance(): an object may claim another __class__
    if issubclass(cls, BaseException):
        return described(v)
    if issubclass(cls, (tuple, list)):
        return cls.__name__, [comparable(x) for x in v]
    if issubclass(cls, dict):
        return "dict", [(comparable(k), comparable(x)) for k, x in v.items()]
    if issubclass(cls, (set, frozenset)):
        return cls.__name__, sorted(repr(comparable(x)) for x in v)
    if issubclass(cls, Tagged):
        return "tagged", v.tag
    if issubclass(cls, type):
        return "class", v.__qualname__
    if issubclass(cls, types.ModuleType):
        return "module", v.__name__
    if v is None or issubclass(cls, (str, bytes, int, float)):
        return cls.__name__, v
    if callable(v) and hasattr(v, "__qualname__"):
        return "function", v.__qualname__
    return "object", cls.__qualname__


class Run:
    """One run of a case against one module, the twin or the probe: what each
    call returned or raised and printed, and what each hook was called with
    and saw handled, in order (`events`)."""

    def __init__(self, module, monkeypatch, capsys):
        self.m, self.monkeypatch, self.capsys = module, monkeypatch, capsys
        self.events = []

    def set(self, name, value, on=None):
        self.monkeypatch.setattr(self.m if on is None else on, name, value, raising=False)

    def delete(self, name):
        self.monkeypatch.delattr(self.m, name)

    def hook(self, tag, returns=None, raises=None):
        """A function that records its arguments and the exception being
        handled, then raises raises(tag) or returns returns(*args, **kwargs)
        (`returns` itself where it is not callable)."""

        def hooked(*args, **kwargs):
            self.events.append(("hook", tag, comparable(args), comparable(kwargs), described(sys.exception())))
            if raises is not None:
                raise raises(tag)
            return returns(*args, **kwargs) if callable(returns) else returns

        return hooked

    def note(self, *values):
        self.events.append(("note", comparable(values)))

    def call(self, f, *args, **kwargs):
        return self.call_with({}, f, *args, **kwargs)

    def call_with(self, replaced_builtins, f, *args, **kwargs):
        """f(*args, **kwargs), f a name of the module or a callable, with the
        builtins named in `replaced_builtins` replaced (or, for MISSING,
        deleted) for the call only."""
        f = getattr(self.m, f) if isinstance(f, str) else f
        saved = {name: getattr(builtins, name) for name in replaced_builtins}
        for name, replacement in replaced_builtins.items():
            if replacement is MISSING:
                delattr(builtins, name)
            else:
                setattr(builtins, name, replacement)
        error = result = None
        try:
            result = f(*args, **kwargs)
        except BaseException as e:
            error = e
        finally:
            for name, original in saved.items():
                setattr(builtins, name, original)
        outcome = ("raised", described(error)) if error is not None else ("returned", comparable(result))
        printed = self.capsys.readouterr().out
        self.events.append((outcome, printed) if printed else outcome)
        return result


MISSING = object()


class Tagged:
    """A value that records when it is formatted or hashed."""

    def __init__(self, run, tag):
        self.run, self.tag = run, tag

    def __format__(self, spec):
        self.run.events.append(("format", self.tag))
        return self.tag

    def __hash__(self):
        self.run.events.append(("hash", self.tag))
        return hash(self.tag)


class Receiver:
    """An object whose every attribute is looked up through __getattr__, which
    records the look-up."""

    def __init__(self, run):
        self._run = run

    def __getattr__(self, name):
        self._run.events.append(("look up", name))
        return self._run.hook(name, returns="reported")


def inside_handler(f, *args):
    """f(*args) called from an except clause."""
    try:
        raise KeyError("outer")
    except KeyError:
        return f(*args)


def handled_after(f, *args):
    """f(*args) called from an except clause, and the exception handled
    there once it has returned or raised: the clause's own again."""
    try:
        raise KeyError("outer")
    except KeyError:
        try:
            result = f(*args)
        except Exception as e:
            result = e
        return result, sys.exception()


def tagging(p, tag):
    return p.hook(tag, returns=lambda x: Tagged(p, f"{tag}({x})"))


# ---------------------------------------------------------------------------
# Globals and builtins read at call time


def globals_read_at_call_time(p):
    p.set("convert", p.hook("convert", returns=lambda x, limit: x + limit))
    for _ in range(2):  # the second call is served from the cache
        p.call("lookup", 1)
    p.set("LIMIT", 20)
    p.call("lookup", 1)
    vars(p.m)["LIMIT"] = 30
    p.call("lookup", 1)
    p.set("convert", p.hook("replaced"))
    p.call("lookup", 1)
    p.delete("LIMIT")
    p.call("lookup", 1)
    p.delete("convert")
    p.call("lookup", 1)


# probe: the builtin it calls, and the arguments it is called with
BUILTIN_PROBES = {
    "len": ("size", lambda: ["abc", [], 1]),
    "isinstance": ("kind", lambda: ["abc", StrSubclass("a"), [1], (1,), {}, 1, None,
                                    type("Liar", (), {"__class__": property(lambda self: str)})()]),
    "hasattr": ("has_upper", lambda: ["abc", 1, type("Slotted", (), {"__slots__": (), "upper": lambda self: 0})(),
                                      type("Foreign", (), {"__slots__": (), "upper": str.upper})(),
                                      type("Raising", (), {"__getattr__": lambda self, name: 1 / 0})()]),
    "print": ("show", lambda: ["abc", 1, None]),
}


def builtin_replaced(name):
    probe, values = BUILTIN_PROBES[name]

    def case(p):
        def run_all(replaced=None):
            for value in values():
                p.call_with(replaced or {}, probe, value)

        seen = []
        fake = lambda *args: (seen.append(args), "replaced")[1]  # calls no builtin: it runs while they are replaced
        run_all()
        run_all()  # from the caches
        p.set(name, fake)  # a global that shadows the builtin
        run_all()
        p.delete(name)
        run_all()
        run_all({name: fake})  # the builtin itself replaced
        run_all()
        p.note(seen)

    return case


def isinstance_reads_its_classes_as_globals(p):
    for _ in range(2):
        p.call("kind", b"x")
    p.set("str", bytes)
    p.call("kind", b"x")
    p.set("tuple", bytes)
    p.call("kind", b"x")
    p.set("str", "not a class")
    p.call("kind", b"x")


def hasattr_follows_the_class(p):
    Box = type("Box", (), {"__slots__": ()})
    for _ in range(2):
        p.call("has_upper", Box())
    Box.upper = lambda self: 0
    p.call("has_upper", Box())
    Box.upper = property(lambda self: 1 / 0)  # the look-up raises: hasattr lets ZeroDivisionError through
    p.call("has_upper", Box())
    del Box.upper
    p.call("has_upper", Box())


def print_reads_sys_stdout(p):
    class Console:
        def __getattr__(self, name):
            p.events.append(("console look up", name))
            return p.hook("write")

    class Shown:
        def __str__(self):
            p.events.append(("str",))
            return "shown"

    p.call("show", Shown())
    p.set("stdout", Console(), on=sys)
    p.call("show", Shown())
    p.set("stdout", None, on=sys)
    p.call("show", "nowhere")
    p.set("stdout", object(), on=sys)
    p.call("show", "x")
    p.monkeypatch.delattr(sys, "stdout")
    p.call("show", "x")


# ---------------------------------------------------------------------------
# Attributes and method calls


def attributes_read_anew(p):
    class Plain:
        pass

    obj = Plain()
    obj.value = 1
    for _ in range(2):
        p.call("attribute", obj)
    obj.value = 2
    p.call("attribute", obj)
    del obj.value
    p.call("attribute", obj)
    Plain.value = property(lambda self: "property")
    p.call("attribute", obj)
    p.call("attribute", type("Fallback", (), {"__getattr__": lambda self, name: ("fallback", name)})())
    tools = types.ModuleType("tools")
    tools.value = "module"
    for _ in range(2):
        p.call("attribute", tools)
    vars(tools)["value"] = "changed"
    p.call("attribute", tools)
    del tools.value
    p.call("attribute", tools)
    tools.__getattr__ = lambda name: ("module __getattr__", name)
    p.call("attribute", tools)


def module_function_called(p):
    tools = types.ModuleType("tools")
    tools.convert = p.hook("convert", returns=lambda x: x + 1)
    p.set("tools", tools)
    for _ in range(2):
        p.call("module_call", 1)
    tools.convert = p.hook("replaced")
    p.call("module_call", 1)
    del tools.convert
    p.call("module_call", 1)
    tools.__getattr__ = lambda name: p.hook(f"module __getattr__ {name}")
    p.call("module_call", 1)
    p.set("tools", types.SimpleNamespace(convert=p.hook("namespace")))
    p.call("module_call", 1)


# probe: the method it calls, a built-in object that has it, its arguments,
# and arguments of a type the built-in method refuses
METHOD_PROBES = {
    "starts": ("startswith", lambda: "abc", ("a",), (1,)),
    "stripped": ("strip", lambda: " abc ", (), None),
    "appended": ("append", lambda: [1], (2,), None),
    "split_once": ("split", lambda: "a,b,c", (",",), (1,)),
}


def method_called(probe):
    name, make, args, refused = METHOD_PROBES[probe]

    def case(p):
        def method(tag):
            return lambda self, *a, **k: (tag, a, k)

        base = type(make())
        for _ in range(2):  # the second from the cache
            p.call(probe, make(), *args)
        if refused:
            p.call(probe, make(), *refused)
        p.call(probe, type("Sub", (base,), {name: method("subclass")})(make()), *args)
        # the built-in type's method stored in another class: Python's TypeError
        foreign = type("Foreign", (), {name: getattr(base, name)})
        for _ in range(2):
            p.call(probe, foreign(), *args)
        own_class = type("Own", (), {name: method("class")})
        own = own_class()
        for _ in range(2):
            p.call(probe, own, *args)
        setattr(own, name, lambda *a, **k: ("instance", a, k))  # shadows the class's method
        p.call(probe, own, *args)
        p.call(probe, own_class(), *args)
        delattr(own, name)
        p.call(probe, own, *args)
        setattr(own_class, name, method("replaced on the class"))
        p.call(probe, own, *args)
        slotted = type("Slotted", (), {"__slots__": (), name: method("slotted")})
        for _ in range(2):
            p.call(probe, slotted(), *args)
        bare_class = type("Bare", (), {})
        bare = bare_class()
        setattr(bare, name, lambda *a, **k: ("own attribute", a, k))  # the class has no such name
        for _ in range(2):
            p.call(probe, bare, *args)
        p.call(probe, bare_class(), *args)
        setattr(bare_class, name, method("added to the class"))
        p.call(probe, bare, *args)
        delattr(bare, name)
        p.call(probe, bare, *args)
        setattr(bare_class, name, property(lambda self: lambda *a, **k: ("property", a, k)))
        vars(bare)[name] = "not called: a property comes first"
        p.call(probe, bare, *args)
        p.call(probe, object(), *args)

    return case


# ---------------------------------------------------------------------------
# Order of evaluation


def call_arguments_in_order(p):
    for tag in ("first", "second", "third"):
        p.set(tag, tagging(p, tag))
    p.call("ordered", Receiver(p), "a", "b")
    p.set("second", p.hook("second", raises=KeyError))
    p.call("ordered", Receiver(p), "a", "b")


def display_items_in_order(p):
    for tag in ("first", "second"):
        p.set(tag, tagging(p, tag))
    p.call("displays", "a", "b")
    p.set("first", p.hook("first", returns=lambda x: "same key"))  # the first key kept, the last value
    p.call("displays", "a", "b")
    p.set("first", p.hook("first", returns=lambda x: [x]))  # unhashable: the dict display fails
    p.call("displays", "a", "b")


def fstring_pieces_in_order(p):
    for tag in ("first", "second"):
        p.set(tag, tagging(p, tag))
    p.call("formatted", "a", "b")
    p.set("first", p.hook("first", returns=lambda x: 1.5))
    p.call("formatted", "a", "b")
    # pieces of each width of str (one, two and four bytes a character), and a str subclass
    for one, two in (("\xe9", "\u20ac\U0001f600"), ("", "\u20ac"), (StrSubclass("sub"), "")):
        p.set("first", p.hook("first", returns=one))
        p.set("second", p.hook("second", returns=two))
        p.call("formatted", "a", "b")
    p.set("second", p.hook("second", raises=KeyError))
    p.call("formatted", "a", "b")


# ---------------------------------------------------------------------------
# raise, except, finally, with


def raise_statement(p):
    for _ in range(2):
        p.call("fail", "bad")
    p.call(inside_handler, p.m.fail, "bad")  # chained to the exception being handled
    p.set("ProbeError", KeyError)
    p.call("fail", "k")
    p.set("ProbeError", lambda message: ValueError)  # a class, instantiated by raise
    p.call("fail", "x")
    p.set("ProbeError", str)
    p.call("fail", "not an exception")
    p.delete("ProbeError")
    p.call("fail", "x")


def expected_failure_of_one_call(p):
    p.set("fallback", p.hook("fallback", returns="fallback"))
    for outcome in (dict(returns=lambda text: text.upper()), dict(raises=ValueError), dict(raises=p.m.ProbeError),
                    dict(raises=KeyError)):
        p.set("parse", p.hook("parse", **outcome))
        for _ in range(2):
            p.call("parse_or", "a", 0)
    p.set("parse", p.hook("parse", raises=ValueError))
    p.call(handled_after, p.m.parse_or, "a", 0)
    p.set("fallback", p.hook("fallback", raises=RuntimeError))
    p.call("parse_or", "a", 0)
    p.set("parse", p.hook("parse", raises=KeyError))
    p.set("ValueError", KeyError)
    p.call("parse_or", "a", 0)
    p.set("ValueError", "not a class")
    p.call("parse_or", "a", 0)


def except_as(p):
    p.set("recover", p.hook("recover", returns="recovered"))
    for error in (None, KeyError, IndexError, ValueError):
        p.set("step", p.hook("step", raises=error, returns="stepped"))
        p.call("guarded", 1)
    p.set("step", p.hook("step", raises=KeyError))
    p.set("recover", p.hook("recover", raises=RuntimeError))
    p.call("guarded", 1)
    p.call(handled_after, p.m.guarded, 1)
    p.set("IndexError", 0)
    p.call("guarded", 1)


def except_name_bound_to_a_tuple(p):
    p.set("recover", p.hook("recover", returns="recovered"))
    p.set("step", p.hook("step", raises=KeyError))
    p.set("KeyError", (KeyError, IndexError))  # `except (KeyError, IndexError)` now holds a tuple in a tuple
    p.call("guarded", 1)


def except_clauses_in_turn(p):
    p.set("recover", p.hook("recover", returns="recovered"))
    p.set("undo", p.hook("undo"))
    for error in (None, KeyError, IndexError, ValueError, p.m.ProbeError, TypeError):
        p.set("step", p.hook("step", raises=error, returns="stepped"))
        p.call("clauses", 1)
    p.set("step", p.hook("step", raises=ValueError))
    p.set("undo", p.hook("undo", raises=RuntimeError))
    p.call("clauses", 1)
    p.call(handled_after, p.m.clauses, 1)
    p.set("LookupError", 1)  # the first clause is evaluated first
    p.call("clauses", 1)
    p.set("LookupError", (KeyError, ValueError))
    p.call("clauses", 1)


def cleanup_run(probe, name):
    """try/finally (cleanup runs always) and on_error (undo runs on an error)."""

    def case(p):
        p.set(name, p.hook(name))
        for error in (None, KeyError, SystemExit):
            p.set("step", p.hook("step", raises=error, returns="stepped"))
            p.call(probe, 1)
        p.call(inside_handler, getattr(p.m, probe), 1)
        p.set(name, p.hook(name, raises=RuntimeError))
        for error in (None, KeyError):
            p.set("step", p.hook("step", raises=error, returns="stepped"))
            p.call(probe, 1)

    return case


def manager(enter, exit):
    return type("Manager", (), {"__enter__": lambda self: enter(), "__exit__": lambda self, *exc: exit(*exc)})()


def with_statement(p):
    p.set("step", p.hook("step", returns=lambda value, x: (value, x)))
    enter = p.hook("enter", returns="entered")
    p.call("within", manager(enter, p.hook("exit")), 1)
    p.set("step", p.hook("step", raises=KeyError))
    p.call("within", manager(enter, p.hook("exit")), 1)
    p.call("within", manager(enter, p.hook("exit", returns=True)), 1)  # suppressed
    p.call("within", manager(enter, p.hook("exit", raises=RuntimeError)), 1)
    p.call("within", manager(enter, p.hook("exit", returns=BadBool())), 1)
    p.call(handled_after, p.m.within, manager(enter, p.hook("exit", returns=True)), 1)
    p.call("within", manager(p.hook("enter", raises=OSError), p.hook("exit")), 1)
    p.call("within", 1, 1)
    p.call("within", type("EnterOnly", (), {"__enter__": lambda self: 1})(), 1)
    own = type("Plain", (), {})()
    own.__enter__, own.__exit__ = enter, p.hook("exit")  # special methods are the type's, not the object's
    p.call("within", own, 1)


def with_statement_names_a_c_type_as_cpython_does(p):
    p.call("within", re.compile("x"), 1)


def with_statement_looks_in_the_class_only(p):
    class Meta(type):
        def __enter__(cls):
            return "entered through the metaclass"

        def __exit__(cls, *exc):
            return None

    p.set("step", p.hook("step"))
    p.call("within", Meta("Managed", (), {})(), 1)


def with_statement_binds_methods_as_descriptors(p):
    p.set("step", p.hook("step"))
    p.call("within", type("Static", (), {"__enter__": staticmethod(p.hook("enter", returns="entered")),
                                         "__exit__": staticmethod(p.hook("exit"))})(), 1)


# ---------------------------------------------------------------------------
# Defaults, a rebound parameter, a closure, import


def defaults_rebound(p):
    greet = p.m.greet
    for _ in range(2):
        p.call("greet", "Ann")
    p.call("greet", "Ann", "Hi")
    p.call("greet", greeting="Hey", name="Bo")
    p.call("greet", "Ann", greeting="Hey")
    p.call("greet", "Ann", 5)
    p.set("GREETING", "Yo")  # the default was bound when the def ran
    p.call("greet", "Ann")
    for defaults in (("Hi",), ("first", "last"), ("a", "b", "c"), None):
        p.set("__defaults__", defaults, on=greet)
        p.note(greet.__defaults__)
        p.call("greet", "Ann")
        p.call("greet")
    p.set("__defaults__", ("Hi",), on=greet)
    del greet.__defaults__
    p.note(greet.__defaults__)
    p.call("greet", "Ann")


def parameter_rebound(p):
    for value, extra in (("abc", "d"), ("", "d"), ((1, 2), (3,)), (0, 2), (1, 2)):
        p.call("rebind", value, extra)
    items = [1, 2]
    result = p.call("rebind", items, [3])  # += extends the caller's list in place
    p.note(items, result is items)


def closure_made_at_call_time(p):
    add = p.call("make_adder", 1)
    for _ in range(2):
        p.call(add, 2)
    p.call(add, "x")
    p.note(add.__name__, add.__qualname__, add.__module__, add.__defaults__, add.__globals__ is vars(p.m),
           str(inspect.signature(add)))
    p.call(add, 1, 2)
    p.call(add, y=1)
    other = p.call("make_adder", "a")
    p.call(other, "b")
    p.call(add, 3)


def closure_shows_its_cells(p):
    add = p.m.make_adder(1)
    p.call(lambda: [cell.cell_contents for cell in add.__closure__])


def import_inside_a_function(p):
    for _ in range(2):
        p.call("imported")
    seen = []
    fake = lambda *args: (seen.append((args[0], args[1] is vars(p.m), args[2:])), "imported")[1]
    p.call_with({"__import__": fake}, "imported")
    p.call("imported")
    p.call_with({"__import__": MISSING}, "imported")
    p.set("__import__", fake)  # a global of that name is not the statement's
    p.call("imported")
    p.note(seen)


# ---------------------------------------------------------------------------
# Iteration and unpacking


class Indexed:
    """Iterable through __getitem__ alone."""

    def __getitem__(self, i):
        if i < 2:
            return i
        raise IndexError(i)


def reversed_list(items):
    """A list whose own __iter__ goes backwards."""
    return type("Reversed", (list,), {"__iter__": lambda self: reversed(self)})(items)


def failing_after_one():
    yield 1
    raise KeyError("midway")


def iterated(p):
    p.set("convert", p.hook("convert", returns=lambda x: x))
    for items in ([1, 2], (1, 2), iter([1, 2]), {"a": 1}, "ab", range(2), Indexed(), failing_after_one(), 1,
                  reversed_list([1, 2]),
                  type("BadIter", (), {"__iter__": lambda self: 1})()):
        p.call("converted", items)
    items = [1, 2]
    p.set("convert", p.hook("convert", returns=lambda x: items.append(3) if x == 1 else x))
    p.call("converted", items)  # the list's length is read again at every step
    items = [1, 2, 3]
    p.set("convert", p.hook("convert", returns=lambda x: items.pop() if x == 1 else x))
    p.call("converted", items)
    p.set("convert", p.hook("convert", returns=lambda x: x % 2))
    p.call("distinct", [1, 2, 3])
    p.set("convert", p.hook("convert", returns=lambda x: [x]))
    p.call("distinct", [1])


def unpacked(p):
    for pair in ((1, 2), [1, 2], "ab", iter([1, 2]), {1: 2, 3: 4}, Indexed(), (1, 2, 3), [1, 2, 3], [1], (), "abc",
                 iter([1, 2, 3]), {1: 2, 3: 4, 5: 6}, 1, None, failing_after_one(), 0.5, reversed_list([1, 2]),
                 reversed_list([1, 2, 3])):
        p.call("swapped", pair)
    for mapping in ({"a": 1, "b": 2}, {}, types.SimpleNamespace(items=lambda: [(1, 2, 3)]),
                    types.SimpleNamespace(items=lambda: [1]), types.SimpleNamespace(items=lambda: iter([(1, 2)])), 1):
        p.call("inverted", mapping)


def unpacked_names_a_c_type_as_cpython_does(p):
    p.call("swapped", re.compile("x"))


# ---------------------------------------------------------------------------
# Constants, operators, a typed parameter


class Falsy:
    def __bool__(self):
        return False


class BadBool:
    def __bool__(self):
        return 2


class Odd:
    """Comparisons that return objects other than bools."""

    def __eq__(self, other):
        return [other]

    def __lt__(self, other):
        return BadBool()

    __hash__ = object.__hash__


def constants_made_once(p):
    first = p.call("constants")
    second = p.call("constants")
    p.note([a is b for a, b in zip(first[:4], second[:4])])


def operators(p):
    for a, b in ((1, 2), (2, 2), (-5, 3), (10**30, 1), ("a", "b"), ("b", "b"), (StrSubclass("a"), "a"), (1.5, 1),
                 ("a", 1), (Odd(), 1)):
        p.call("compare", a, b)
    for a, b in ((1, 2), (1.5, 0.5), ("a", "b"), ([1], [2]), (1, 0), (1, "a")):
        p.call("arithmetic", a, b)
    for obj, key in (("abc", 1), ([1, 2, 3], 5), ({"a": 1}, "a"), ({}, "missing"), (1, 0),
                     ({}, []), (collections.defaultdict(int, a=1), "b")):
        p.call("subscript", obj, key)
    for x, container in ((0, [0]), (1, [0]), ("", ""), (None, [None]), (2, (1, 2)), (Falsy(), []), (BadBool(), []),
                         (1, 1)):
        p.call("truth", x, container)


def typed_parameter(p):
    for value in ("abc", StrSubclass("a"), 1, None, b"x", collections.OrderedDict(), Falsy()):
        p.call("typed", value)


def typed_parameter_names_a_c_type_as_cpython_does(p):
    p.call("typed", re.compile("x"))


CASES = {
    "globals read at call time": globals_read_at_call_time,
    **{f"{name} replaced": builtin_replaced(name) for name in BUILTIN_PROBES},
    "isinstance reads its classes as globals": isinstance_reads_its_classes_as_globals,
    "hasattr follows the class": hasattr_follows_the_class,
    "print reads sys.stdout": print_reads_sys_stdout,
    "attributes read anew": attributes_read_anew,
    "a module's function called": module_function_called,
    **{f"method call: {probe}": method_called(probe) for probe in METHOD_PROBES},
    "call arguments in order": call_arguments_in_order,
    "display items in order": display_items_in_order,
    "f-string pieces in order": fstring_pieces_in_order,
    "raise": raise_statement,
    "try/except around one call": expected_failure_of_one_call,
    "except (A, B) as error": except_as,
    "except (A, B) with A bound to a tuple": except_name_bound_to_a_tuple,
    "except A: ... except B:": except_clauses_in_turn,
    "try/finally": cleanup_run("cleaned", "cleanup"),
    "on_error": cleanup_run("undone", "undo"),
    "with": with_statement,
    "with: a type made in C named as CPython names it": with_statement_names_a_c_type_as_cpython_does,
    "with: __enter__ looked up in the class only": with_statement_looks_in_the_class_only,
    "with: __enter__ and __exit__ bound as descriptors": with_statement_binds_methods_as_descriptors,
    "defaults rebound through __defaults__": defaults_rebound,
    "a local parameter rebound": parameter_rebound,
    "a closure made at call time": closure_made_at_call_time,
    "a closure's __closure__": closure_shows_its_cells,
    "import inside a function": import_inside_a_function,
    "iteration": iterated,
    "unpacking": unpacked,
    "unpacking: a type made in C named as CPython names it": unpacked_names_a_c_type_as_cpython_does,
    "constants made once": constants_made_once,
    "operators": operators,
    "a typed parameter": typed_parameter,
    "a typed parameter: a type made in C named as CPython names it": typed_parameter_names_a_c_type_as_cpython_does,
}

# Where the core is known to differ from Python: these cases fail, marked as
# expected failures until the core is fixed (strictly: once a fix makes one
# pass, the run fails until its mark is taken out).
KNOWN_FAULTS: dict[str, str] = {}


@pytest.mark.parametrize("case", [
    pytest.param(case, id=name, marks=[pytest.mark.xfail(strict=True, reason=KNOWN_FAULTS[name])]
                 if name in KNOWN_FAULTS else [])
    for name, case in CASES.items()
])
def test_probe_does_what_its_twin_does(case, twin, monkeypatch, capsys):
    def run(module):
        p = Run(module, monkeypatch, capsys)
        case(p)
        monkeypatch.undo()
        return p.events

    expected = run(twin)
    assert run(kxprobe) == expected


# ---------------------------------------------------------------------------
# The module and its functions as Python shows them; wrong calls


def test_probe_module_binds_what_its_twin_binds(twin):
    def shape(v):
        if isinstance(v, type):
            return "class", v.__qualname__, v.__module__, v.__doc__, v.__bases__
        if isinstance(v, types.ModuleType):
            return "module", v
        if callable(v):
            return ("function", v.__name__, v.__qualname__, v.__module__, v.__doc__, str(inspect.signature(v)),
                    v.__defaults__, v.__annotations__)
        return "value", v

    assert kxprobe.__doc__ == twin.__doc__
    assert {k: shape(v) for k, v in public(kxprobe).items()} == {k: shape(v) for k, v in public(twin).items()}


PROBE_SOURCE = Path(__file__).parent / "core" / "kxprobe.cpp"


@pytest.mark.skipif(not PROBE_SOURCE.exists(), reason="needs the source tree")
def test_each_probe_body_and_its_declaration_name_the_same_parameters():
    from test_core import cpp_parameters

    bodies, specs, bound = cpp_parameters(PROBE_SOURCE.read_text())
    assert sorted(body for body, _ in bound) == sorted([*routines(kxprobe), "add"])
    for body, spec in bound:
        assert bodies[body] == specs[spec], f"{body} is bound with {spec}"


# Calls the binder refuses, made of each function's own parameter names.
CALL_SHAPES = {
    "no arguments": lambda names: ((), {}),
    "one too many": lambda names: ((0,) * (len(names) + 1), {}),
    "too many, and an unknown keyword": lambda names: ((0,) * (len(names) + 2), {"bogus": 0}),
    "an unknown keyword": lambda names: ((), {"bogus": 0}),
    "a mistyped keyword": lambda names: ((), {names[0] + "s": 0}) if names else None,
    "a parameter given twice": lambda names: ((0,), {names[0]: 0}) if names else None,
    "the last parameter by keyword only": lambda names: ((), {names[-1]: 0}) if names else None,
}


@pytest.mark.parametrize("shape", CALL_SHAPES.values(), ids=CALL_SHAPES)
def test_wrong_calls_are_worded_as_cpython_words_them(shape, twin):
    pairs = [(f, getattr(kxprobe, name)) for name, f in routines(twin).items()]
    pairs.append((twin.make_adder(1), kxprobe.make_adder(1)))
    checked, differ = 0, []
    for expected_f, f in pairs:
        call = shape(list(inspect.signature(expected_f).parameters))
        if call is None:
            continue
        args, kwargs = call
        try:
            inspect.signature(expected_f).bind(*args, **kwargs)
            continue  # a call the binder takes
        except TypeError:
            pass
        with pytest.raises(TypeError) as expected:
            expected_f(*args, **kwargs)
        with pytest.raises(TypeError) as got:
            f(*args, **kwargs)
        checked += 1
        if str(got.value) != str(expected.value):
            differ.append((str(got.value), str(expected.value)))
    assert checked
    assert differ == []


# ---------------------------------------------------------------------------
# Deep recursion ends in RecursionError, in a child so that a blown stack
# fails this test only. Only the type is compared: a recursion through C calls
# is worded "... while calling a Python object", one through Python frames
# is not, in CPython as here.

RECURSION = """
    import functools, sys, threading, types
    import kxprobe
    twin = types.ModuleType("kxprobe")
    exec({twin!r}, vars(twin))

    def run(m):
        m.descend = {loop}
        try:
            print(m.recurse(0))
        except RecursionError:
            print("RecursionError")
        m.descend = lambda depth: depth
        print(m.recurse(0))  # and the next call works

    for m in (twin, kxprobe):
        if {thread_stack}:
            threading.stack_size({thread_stack})
            thread = threading.Thread(target=run, args=(m,))
            thread.start()
            thread.join()
        else:
            run(m)
"""

RECURSION_CASES = {
    "direct": ("m.recurse", 0),
    "through functools.partial": ("functools.partial(m.recurse)", 0),
    "through a Python function": ("lambda depth: m.recurse(depth)", 0),
    "bounded": ("lambda depth: depth if depth > 50 else m.recurse(depth)", 0),
    "direct, in a thread with a 512 KiB stack": ("m.recurse", 512 << 10),
}


@pytest.mark.parametrize("loop, thread_stack", RECURSION_CASES.values(), ids=RECURSION_CASES)
def test_deep_recursion_ends_in_recursion_error(loop, thread_stack):
    code = textwrap.dedent(RECURSION).format(twin=TWIN, loop=loop, thread_stack=thread_stack)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    twin_lines, probe_lines = result.stdout.splitlines()[:2], result.stdout.splitlines()[2:]
    assert probe_lines == twin_lines
    assert twin_lines[1] == "1"
