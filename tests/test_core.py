"""What every built function and module shares: Python-function behaviour,
globals read at call time, and the once-per-process module."""

import copy
import ctypes
import functools
import gc
import importlib
import importlib.machinery
import importlib.metadata
import inspect
import io
import multiprocessing
import os
import pickle
import pydoc
import re
import shutil
import subprocess
import sys
import textwrap
import types
import weakref
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import pytest

import kraxo_installer.utils
from _support import UNDER_WINE
from kraxo_installer.utils import errlet, packlet, termlet

MODULES = ["termlet", "packlet", "reqlet", "storelet", "errlet"]


def routines(module):
    return [v for v in vars(module).values() if inspect.isroutine(v) and getattr(v, "__module__", None) == module.__name__]


def test_function_introspection():
    f = packlet.get_latest_package_version
    assert f.__name__ == f.__qualname__ == "get_latest_package_version"
    assert f.__module__ == "kraxo_installer.utils.packlet"
    assert f.__doc__.startswith("Returns a sorted list of available versions for a given package.\n\n    ")
    assert f.__defaults__ == (None,)
    assert f.__kwdefaults__ is None
    assert f.__annotations__ == {}
    assert f.__globals__ is vars(packlet)
    assert str(inspect.signature(f)) == "(package_name, index_url=None)"
    assert inspect.isroutine(f) and callable(f)
    assert repr(f).startswith("<function get_latest_package_version at 0x")
    assert inspect.getmodule(f) is packlet


def test_a_docstring_reads_replaces_and_deletes_as_a_python_functions_does():
    # made into a str when first read, then the same object each time
    f = termlet.print_message
    doc = f.__doc__
    assert isinstance(doc, str) and doc and f.__doc__ is doc
    try:
        f.__doc__ = 5
        assert f.__doc__ == 5
        del f.__doc__
        assert f.__doc__ is None
    finally:
        f.__doc__ = doc
    assert f.__doc__ is doc


def test_functions_behave_like_python_functions_elsewhere():
    f = packlet.is_version_equal
    f.custom = 1  # an instance dict, like a function's
    assert f.custom == 1
    del f.custom

    class Holder:
        equal = f

    # bound as a method, like a Python function stored on a class
    assert Holder().equal("1.0") is False
    assert Holder.equal("1.0", "1") is True

    import weakref

    assert weakref.ref(f)() is f


@pytest.mark.parametrize("name", MODULES)
def test_help_lists_every_function_with_signature_and_doc(name):
    module = importlib.import_module(f"kraxo_installer.utils.{name}")
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    flat = "".join(text.split())  # pydoc wraps long signatures over lines
    for f in routines(module):
        sig = inspect.signature(f)
        # Since 3.14 pydoc shows a string annotation unquoted.
        shown = sig.format(quote_annotation_strings=False) if sys.version_info >= (3, 14) else str(sig)
        assert "".join(f"{f.__name__}{shown}".split()) in flat
        if f.__doc__:
            assert f.__doc__.splitlines()[0] in text


def python_twin(f):
    """A def with the same parameters and defaults as the built function."""
    sig = inspect.signature(f)
    names = ", ".join(
        p.name if p.default is inspect.Parameter.empty else f"{p.name}=_d{i}" for i, p in enumerate(sig.parameters.values())
    )
    ns = {f"_d{i}": p.default for i, p in enumerate(sig.parameters.values())}
    exec(f"def {f.__name__}({names}): pass", ns)
    return ns[f.__name__]


CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4, 5, 6, 7, 8), {}),
    ((), {"bogus": 1}),
    ((), {"versio": 1}),
    ((), {"installed_versio": 1}),
    ((1,), {"installed_version": 2}),
    ((1,), {"package_name": 2}),
    ((1, 2, 3, 4, 5, 6, 7, 8), {"bogus": 1}),
]


def all_functions():
    for name in MODULES:
        module = importlib.import_module(f"kraxo_installer.utils.{name}")
        yield from routines(module)


@pytest.mark.parametrize("args, kwargs", CALLS)
def test_wrong_calls_are_worded_as_cpython_words_them(args, kwargs):
    checked = 0
    for f in all_functions():
        twin = python_twin(f)
        try:
            twin(*args, **kwargs)
        except TypeError as expected:
            with pytest.raises(TypeError) as got:
                f(*args, **kwargs)
            assert str(got.value) == str(expected), f.__name__
            checked += 1
    assert checked


# ---------------------------------------------------------------------------
# The function object beside a def: the same operations, the same outcomes.


class Keyword(str):
    """A keyword name of a str subclass: == is also true for `equals`, and
    str() shows `shown`."""

    def __new__(cls, text, equals=None, shown=None):
        self = super().__new__(cls, text)
        self.equals, self.shown = equals, shown
        return self

    def __eq__(self, other):
        return str.__eq__(self, other) is True or (self.equals is not None and other == self.equals)

    __hash__ = str.__hash__

    def __str__(self):
        return self.shown if self.shown is not None else str.__str__(self)


def outcome(operation, f):
    try:
        return "returned", operation(f)
    except Exception as e:
        return type(e).__name__, str(e)


def wrapped_by_functools(f):
    f.tag = "custom"
    wrapper = functools.wraps(f)(lambda *a: None)
    return wrapper.tag, wrapper.__name__, wrapper.__type_params__, wrapper.__wrapped__ is f


def bound_as_method_without_types(f):
    saved = sys.modules["types"]
    sys.modules["types"] = None
    try:
        holder = type("Holder", (), {"equal": f})
        return holder().equal("1.0"), inspect.ismethod(holder().equal)
    finally:
        sys.modules["types"] = saved


LONG_DEFAULTS = ("9", "1.0", "1")  # the last two are equal versions, the first two are not

FUNCTION_OBJECT_CASES = {
    "vars": lambda f: (setattr(f, "tag", 1), vars(f))[1],
    "__dict__ replaced": lambda f: (setattr(f, "__dict__", {"a": 1}), f.a, vars(f))[1:],
    "__dict__ deleted": lambda f: delattr(f, "__dict__"),
    "__dict__ not a dict": lambda f: setattr(f, "__dict__", 1),
    "functools.wraps": wrapped_by_functools,
    "__kwdefaults__ a dict": lambda f: (setattr(f, "__kwdefaults__", {"a": 1}), f.__kwdefaults__)[1],
    "__kwdefaults__ None": lambda f: (setattr(f, "__kwdefaults__", None), f.__kwdefaults__)[1],
    "__kwdefaults__ not a dict": lambda f: setattr(f, "__kwdefaults__", 1),
    "__code__ not code": lambda f: setattr(f, "__code__", 1),
    "__type_params__": lambda f: f.__type_params__,
    "__type_params__ not a tuple": lambda f: setattr(f, "__type_params__", [1]),
    "copy and deepcopy": lambda f: (copy.copy(f) is f, copy.deepcopy({"f": [f]})["f"][0] is f),
    "long __defaults__ bind their last values": lambda f: (setattr(f, "__defaults__", LONG_DEFAULTS), f())[1],
    "long __defaults__, too many arguments": lambda f: (setattr(f, "__defaults__", LONG_DEFAULTS), f(1, 2, 3)),
    "str subclass keyword matched by ==": lambda f: f("1.0", **{Keyword("other", equals="requested_version"): "1"}),
    "unexpected str subclass keyword": lambda f: f("1.0", **{Keyword("other", shown="shown"): "1"}),
    "unexpected keyword with a suggestion": lambda f: f("1.0", **{Keyword("requested_versio", shown="shown"): "1"}),
    "str subclass keyword given twice": lambda f: f("1.0", "1", **{Keyword("requested_version", shown="shown"): "1"}),
    "bound as a method without the types module": bound_as_method_without_types,
}


@pytest.fixture
def is_version_equal():
    """packlet.is_version_equal, its attributes put back afterwards."""
    f = packlet.is_version_equal
    saved = f.__defaults__, f.__kwdefaults__, dict(vars(f))
    yield f
    f.__defaults__, f.__kwdefaults__, f.__dict__ = saved


def def_twin_of_is_version_equal():
    """A fresh def of the twin's is_version_equal (the cases change the function they get)."""
    from twins import packlet as twin

    f = twin.is_version_equal
    fresh = types.FunctionType(f.__code__, f.__globals__, f.__name__, f.__defaults__, f.__closure__)
    fresh.__doc__ = f.__doc__
    return fresh


@pytest.mark.parametrize("operation", FUNCTION_OBJECT_CASES.values(), ids=FUNCTION_OBJECT_CASES)
def test_function_object_behaves_as_a_def(operation, is_version_equal):
    expected = outcome(operation, def_twin_of_is_version_equal())
    assert outcome(operation, is_version_equal) == expected


def test_functions_pickle_by_reference_into_a_spawned_process():
    from kraxo_installer.utils import termlet

    for f in [packlet.is_version_equal, termlet.mask_license_key]:
        assert pickle.loads(pickle.dumps(f)) is f
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        assert pool.submit(packlet.is_version_equal, "1.0", "1").result() is True
        assert pool.submit(getattr, packlet.is_version_equal, "__qualname__").result() == "is_version_equal"


# Python code that replaces what the function reads, run while the core reads
# it. Each runs in a child, so that a crash fails its case only.
REPLACED_WHILE_READ = {
    "annotation key replaces __defaults__ during inspect.signature": ("""
        import inspect
        from kraxo_installer.utils import packlet
        f = packlet.split_base_and_bundles

        class Key:
            def __hash__(self):
                return hash("packages")

            def __eq__(self, other):
                f.__defaults__ = None
                return False

        f.__defaults__ = ("".join(["de", "fault"]),)
        f.__annotations__ = {Key(): 1, "return": "".join(["Tu", "ple"])}
        print(inspect.signature(f))
        """, "(packages, use_product_type='default') -> 'Tuple'"),
    "__annotations__ replaced while three threads read the signature": ("""
        import inspect, threading, time
        from kraxo_installer.utils import packlet
        f = packlet.split_base_and_bundles
        stop = time.monotonic() + 1.5

        def assign():
            while time.monotonic() < stop:
                f.__annotations__ = {"packages": "".join(["Di", "ct"]), "return": "".join(["Tu", "ple"])}

        def read():
            while time.monotonic() < stop:
                inspect.signature(f)

        threads = [threading.Thread(target=assign)] + [threading.Thread(target=read) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(inspect.signature(f))
        """, "(packages: 'Dict', use_product_type=True) -> 'Tuple'"),
    "keyword __eq__ replaces __defaults__ during the call": ("""
        from kraxo_installer.utils import packlet
        f = packlet.is_version_equal

        class Keyword(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                f.__defaults__ = None
                return other == "installed_version"

        f.__defaults__ = ("".join(["1.", "0"]),)
        print(f(**{Keyword("version"): "1"}))  # bound to installed_version; "1.0" from the defaults
        """, "True"),
    # functools.partial passes the items of its args tuple borrowed, the
    # tuple's own array as the call's; __setstate__ replaces the tuple.
    "partial's arguments dropped while the result line is made": ("""
        import functools, io, sys
        from kraxo_installer.utils import termlet

        class Finished:
            @property
            def returncode(self):
                part.__setstate__((termlet.handle_process_exit_code, (), None, None))
                return 0

        name = "".join(["kraxo-", "enterprise"])
        part = functools.partial(termlet.handle_process_exit_code, Finished(), "pkg", name, None, "install")
        del name
        sys.stdout = io.StringIO()
        part()
        written, sys.stdout = sys.stdout.getvalue(), sys.__stdout__
        print(repr(written))
        """, "'\\rkraxo-enterprise - Installed successfully.\\n'"),
    "partial's arguments dropped while keys are read": ("""
        import functools
        from kraxo_installer.utils import termlet

        def make_reader():
            keys = iter("".join(["a", "b", "\\r"]))
            def read():
                part.__setstate__((termlet.get_password, (), None, None))
                return next(keys)
            return read

        part = functools.partial(termlet.get_password, "".join(["Key", ": "]), make_reader())
        print(repr(part()))
        """, "Key: **\n'ab'"),
    "partial's keyword dropped while a keyword is matched": ("""
        import functools
        from kraxo_installer.utils import packlet

        class Keyword(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                part.__setstate__((packlet.is_version_equal, (), None, None))
                return str.__eq__(self, other)

        part = functools.partial(packlet.is_version_equal, "".join(["1.", "0"]),
                                 **{Keyword("requested_version"): "".join(["1.0", ".0"])})
        print(part())
        """, "True"),
}


@pytest.mark.parametrize("code, expected", REPLACED_WHILE_READ.values(), ids=REPLACED_WHILE_READ)
def test_attributes_replaced_while_read_stay_alive(code, expected):
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected + "\n"


# A loop of calls through built functions only, each call recursing in C++,
# must end in RecursionError before the thread's stack runs out.
RECURSION = """
    import functools, threading
    from kraxo_installer.utils import termlet
    {loop}

    def run():
        try:
            call()
        except RecursionError as e:
            print("RecursionError:", e)

    if {thread_stack}:
        threading.stack_size({thread_stack})
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    else:
        run()
"""
DIRECT = 'termlet.print = termlet.print_message; call = lambda: termlet.print_message("x")'
# partial passes a keyword: each call goes through the binder
BINDER = (
    'termlet.print_with_flush = functools.partial(termlet.handle_keypress, password=""); '
    'call = lambda: termlet.print_with_flush("x")'
)

STACK_CASES = {
    "thread with a 3 MiB stack": (DIRECT, 3 << 20, None),
    "main thread under ulimit -s 3072": (DIRECT, 0, 3 << 20),
    "through the binder, thread with a 2 MiB stack": (BINDER, 2 << 20, None),
    "thread with a 512 KiB stack": (DIRECT, 512 << 10, None),
}


RECURSION_ERROR = "RecursionError: maximum recursion depth exceeded while calling a Python object\n"


@pytest.mark.parametrize("loop, thread_stack, main_stack", STACK_CASES.values(), ids=STACK_CASES)
def test_deep_recursion_through_built_functions_raises_recursion_error(loop, thread_stack, main_stack):
    if main_stack and sys.platform == "win32":
        pytest.skip("the main thread's stack size is fixed in python.exe on Windows (no ulimit -s)")

    def limit_main_stack():
        if main_stack:
            import resource

            resource.setrlimit(resource.RLIMIT_STACK, (main_stack, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    code = textwrap.dedent(RECURSION).format(loop=loop, thread_stack=thread_stack)
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, preexec_fn=limit_main_stack if main_stack else None
    )
    assert result.returncode == 0, result.stderr
    if sys.platform == "win32" and result.stdout != RECURSION_ERROR:
        # CPython's own count of C calls stops at a smaller depth on Windows,
        # and may come first: still a RecursionError, worded for its place.
        assert result.stdout.startswith("RecursionError: maximum recursion depth exceeded"), result.stdout
    else:
        assert result.stdout == RECURSION_ERROR


def test_globals_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(packlet, "isinstance", lambda obj, cls: True, raising=False)
    monkeypatch.setattr(packlet, "Version", lambda text: len(text))
    assert packlet.is_version_bigger("100", "10") is True
    monkeypatch.undo()
    monkeypatch.delattr(packlet, "Version")
    with pytest.raises(NameError) as info:
        packlet.is_version_bigger("1", "2")
    assert str(info.value) == "name 'Version' is not defined"
    assert info.value.name == "Version"


def test_reimport_gives_the_same_module_object():
    for name in MODULES:
        full = f"kraxo_installer.utils.{name}"
        first = importlib.import_module(full)
        del sys.modules[full]
        again = importlib.import_module(full)
        assert again is first
        assert again.__dict__ is first.__dict__
        setattr(kraxo_installer.utils, name, first)


def test_second_interpreter_is_refused():
    interpreters = pytest.importorskip("_interpreters", reason="needs the _interpreters module")
    interp = interpreters.create("legacy")
    try:
        for name in MODULES:
            result = interpreters.run_string(interp, f"import kraxo_installer.utils.{name}")
            assert result is not None, name
            assert result.type.__name__ == "ImportError"
            assert result.msg == ("Interpreter change detected - this module can only be loaded into one "
                                  "interpreter per process.")
    finally:
        interpreters.destroy(interp)


def test_executing_the_definition_into_another_module_is_refused():
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    for name, module in [("packlet", packlet), ("errlet", errlet)]:
        definition = api.PyModule_GetDef(module)
        assert definition
        # the module's own object: nothing happens
        assert api.PyModule_ExecDef(module, definition) == 0
        with pytest.raises(RuntimeError) as info:
            api.PyModule_ExecDef(types.ModuleType("other"), definition)
        assert str(info.value) == f"Module '{name}' has already been imported. Re-initialisation is not supported."


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_missing_import_name_is_worded_as_cpython_words_it():
    result = run_python(
        """
        import sys, types
        import kraxo_installer.constants as real
        fake = types.ModuleType("kraxo_installer.constants")
        fake.EXPECTED_PACKAGES = real.EXPECTED_PACKAGES
        sys.modules["kraxo_installer.constants"] = fake
        try:
            from kraxo_installer.constants import ProductType
        except ImportError as e:
            expected = (str(e), e.name, e.path)
        try:
            import kraxo_installer.utils.packlet
        except ImportError as e:
            got = (str(e), e.name, e.path)
        print(expected == got, got)
        # the failed import leaves nothing behind: it works once the name exists
        fake.ProductType = real.ProductType
        import kraxo_installer.utils.packlet as p
        print(p.ProductType is real.ProductType)
        """
    )
    assert result.stdout.split("\n")[0].startswith("True (\"cannot import name 'ProductType' from"), result.stderr
    assert result.stdout.split("\n")[1] == "True"


def shared_objects():
    folder = Path(packlet.__file__).parent
    return sorted(folder.glob("*.pyd" if sys.platform == "win32" else "*.so"))


def installed_abi_tag():
    """The ABI part of the installed wheel's tag: "abi3" or "cp313"."""
    wheel = importlib.metadata.distribution("kraxo-installer").read_text("WHEEL")
    tags = {line.split(":", 1)[1].strip().split("-")[1] for line in wheel.splitlines() if line.startswith("Tag:")}
    assert len(tags) == 1, wheel
    return tags.pop()


def test_every_module_is_one_shared_object_of_the_wheels_abi():
    # A stable-ABI wheel holds abi3 extensions only; a full-API wheel holds
    # extensions for the interpreter that built it, which is this one.
    abi = installed_abi_tag()
    stable = ".pyd" if sys.platform == "win32" else ".abi3.so"
    suffix = stable if abi == "abi3" else importlib.machinery.EXTENSION_SUFFIXES[0]
    assert abi in ("abi3", sys.implementation.cache_tag.replace("cpython-", "cp"))
    names = sorted(p.name for p in shared_objects())
    assert names == sorted(m + suffix for m in MODULES)


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_each_shared_object_exports_its_init_function_only():
    for so in shared_objects():
        out = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True, text=True, check=True).stdout
        exported = [line.split()[-1] for line in out.splitlines() if line.strip()]
        assert exported == ["PyInit_" + so.name.split(".")[0]], so.name


# The newest symbol versions a manylinux2014 (manylinux_2_17) wheel may need
# from the system's C and C++ runtimes. Needing a newer one would pin a newer
# glibc or libstdc++ on everyone who installs the wheel.
MANYLINUX2014 = {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}


@pytest.mark.skipif(sys.platform != "linux" or shutil.which("objdump") is None, reason="needs Linux and objdump")
@pytest.mark.skipif(os.environ.get("KRAXO_SANITIZE") == "1",
                    reason="the sanitizer build is a debug build, never shipped: libstdc++'s assertions and its "
                    "allocators left out of line call newer libstdc++ symbols")
def test_shared_objects_need_no_newer_runtime_than_manylinux2014():
    too_new = []
    for so in shared_objects():
        out = subprocess.run(["objdump", "-T", str(so)], capture_output=True, text=True, check=True).stdout
        for library, version, symbol in re.findall(r"\*UND\*\s+\S+\s+\(?(GLIBC|GLIBCXX|CXXABI|GCC)_([\d.]+)\)?\s+(\S+)", out):
            if tuple(map(int, version.split("."))) > MANYLINUX2014[library]:
                too_new.append(f"{so.name}: {symbol}@{library}_{version}")
    assert too_new == []


@pytest.mark.skipif(sys.platform != "linux" or shutil.which("objdump") is None, reason="needs Linux and objdump")
@pytest.mark.skipif(os.environ.get("KRAXO_SANITIZE") == "1",
                    reason="the sanitizer build loads libstdc++.so, whose allocation functions its runtime replaces")
def test_shared_objects_carry_their_own_cxx_runtime():
    # libstdc++.so is not loaded to import them: what they use of it is inside each
    for so in shared_objects():
        out = subprocess.run(["objdump", "-p", str(so)], capture_output=True, text=True, check=True).stdout
        needed = re.findall(r"NEEDED\s+(\S+)", out)
        assert needed and not [lib for lib in needed if lib.startswith("libstdc++")], (so.name, needed)


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_stable_abi_objects_need_the_dict_watchers_only_where_present():
    # The abi3 extensions use the dict watchers where the interpreter has
    # them; referred to weakly, they cannot keep a module from loading on
    # one that lacks them.
    if installed_abi_tag() != "abi3":
        pytest.skip("a full-API build links them as any other function")
    for so in shared_objects():
        out = subprocess.run(["nm", "-D", "--undefined-only", str(so)], capture_output=True, text=True,
                             check=True).stdout
        kinds = {line.split()[-1]: line.split()[0] for line in out.splitlines() if line.strip()}
        assert {kinds.get("PyDict_AddWatcher"), kinds.get("PyDict_Watch")} == {"w"}, so.name


def test_type_stubs_agree_with_the_built_modules(tmp_path):
    pytest.importorskip("mypy", reason="needs mypy")
    modules = [f"kraxo_installer.utils.{m}" for m in MODULES] + ["kraxo_installer.constants"]
    options = []
    if UNDER_WINE:
        # mypy's native parser loads bcryptprimitives.dll, which wine 8 lacks: its Python parser there.
        (tmp_path / "mypy.ini").write_text("[mypy]\nnative_parser = False\n")
        options = ["--mypy-config-file", str(tmp_path / "mypy.ini")]
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", *options, *modules], capture_output=True,
                            text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# A function's parameters are written three times beside the stub: in the C++
# body (by position), in its declaration (by name, bound to the body by
# position only) and in the Python twin. A name out of order in one of them
# binds the wrong argument; these keep the copies in step.
SOURCES = Path(__file__).resolve().parents[1] / "src" / "kraxo_installer" / "utils"


def cpp_parameters(source):
    """Each body's parameter names and each declaration's, and which
    declaration each body is bound with, read from a module's C++ source."""
    bodies = {m[1]: re.findall(r"\b(?:handle|local)\s+(\w+)", m[2])
              for m in re.finditer(r"^ref (\w+)\(const scope&\s*\w*([^)]*)\)", source, re.M)}
    specs = {}
    for m in re.finditer(r"^(?:const |static const )?fn_spec (\w+) = \{(.*?)\};$", source, re.M | re.S):
        params = re.search(r"\.params = \{([^}]*)\}", m[2])
        specs[m[1]] = re.findall(r'"(\w+)"', params[1]) if params else []
    bound = re.findall(r"m\.def<(\w+)>\((\w+)\)", source) + re.findall(r"closure<(?:::)?(\w+)>\(\w+, (\w+)", source)
    return bodies, specs, bound


@pytest.mark.skipif(not SOURCES.is_dir(), reason="needs the source tree (the tests run from a copy of tests/)")
@pytest.mark.parametrize("name", MODULES)
def test_each_body_and_its_declaration_name_the_same_parameters(name):
    bodies, specs, bound = cpp_parameters((SOURCES / f"{name}.cpp").read_text())
    assert bound
    for body, spec in bound:
        assert bodies[body] == specs[spec], f"{body} is bound with {spec}"


@pytest.mark.parametrize("name", MODULES)
def test_each_function_has_its_twins_signature(name):
    module = importlib.import_module(f"kraxo_installer.utils.{name}")
    twin = importlib.import_module(f"twins.{name}")

    def shape(f):
        return [(p.name, p.kind, p.default) for p in inspect.signature(f).parameters.values()]

    for f in routines(module):
        assert shape(f) == shape(getattr(twin, f.__name__)), f.__name__


# ---------------------------------------------------------------------------
# Faults found by the hostile-input and sanitizer runs.


def test_keyword_that_is_not_utf8_is_an_unexpected_keyword():
    from kraxo_installer.utils import termlet

    with pytest.raises(TypeError) as info:
        termlet.mask_license_key(**{"\udc80": 1})
    assert str(info.value) == "mask_license_key() got an unexpected keyword argument '\udc80'"


def test_defaults_stay_alive_when_replaced_during_the_call(monkeypatch, capsys):
    from kraxo_installer.utils import termlet

    f = termlet.display_progress_animation
    saved = f.__defaults__
    monkeypatch.setattr(termlet, "time", types.SimpleNamespace(sleep=lambda s: None))
    # Values held by the defaults tuple only.
    f.__defaults__ = ("".join(["1.", "2.3"]), "".join(["inst", "all"]), {"".join(["pk", "g"]): "1.0"}, False, True)

    class Process:
        returncode = 0

        def poll(self):
            f.__defaults__ = saved  # drops the tuple the running call took its values from
            return 0

    try:
        f(Process(), "pkg")
    finally:
        f.__defaults__ = saved
    assert capsys.readouterr().out.endswith("\rpkg (version 1.2.3) - Installed successfully.\n")


class _Terminal:
    """termios and tty as get_char_unix uses them; tcsetattr raises `restore_error`."""

    TCSADRAIN = 1

    def __init__(self, restore_error):
        self.restore_error = restore_error

    def tcgetattr(self, fd):
        return [fd]

    def tcsetattr(self, fd, when, settings):
        raise self.restore_error

    def setraw(self, fd):
        pass


def _read_key_failing(monkeypatch, read_error, restore_error):
    from kraxo_installer.utils import termlet

    terminal = _Terminal(restore_error)
    monkeypatch.setitem(sys.modules, "termios", terminal)
    monkeypatch.setitem(sys.modules, "tty", terminal)

    def read(n):
        raise read_error

    monkeypatch.setattr(termlet, "sys", types.SimpleNamespace(stdin=types.SimpleNamespace(fileno=lambda: 0, read=read)))
    with pytest.raises(BaseException) as info:
        termlet.get_char_unix()
    return info.value


def test_cleanup_raising_the_same_exception_is_not_its_own_context(monkeypatch):
    error = OSError("gone")
    assert _read_key_failing(monkeypatch, error, error) is error
    assert error.__context__ is None


def test_cleanup_exception_already_in_the_chain_does_not_make_a_cycle(monkeypatch):
    restore = ValueError("restore")
    read = OSError("read")
    read.__context__ = restore
    raised = _read_key_failing(monkeypatch, read, restore)
    assert raised is restore
    # As Python chains them: the new exception's context is the one being
    # handled, and the old link back to it is cut.
    assert restore.__context__ is read and read.__context__ is None


def test_except_clause_bound_to_a_non_exception_is_a_type_error(monkeypatch):
    # As in Python: the clause is evaluated when an exception arrives, and a
    # class that is no exception cannot be caught with.
    monkeypatch.setattr(packlet, "InvalidVersion", 42)
    with pytest.raises(TypeError, match="catching classes that do not inherit from BaseException") as info:
        packlet.is_version_equal("bad", "1.0")
    assert type(info.value.__context__).__name__ == "InvalidVersion"
    assert packlet.is_version_equal("1.0", "1.0") is True


# ---------------------------------------------------------------------------
# Python's order of evaluation: a call's arguments, a display's items and an
# f-string's pieces left to right, a method looked up before its arguments.


class Recorder:
    """Logs what is done to it; formats as its name and a running count."""

    def __init__(self, log, name):
        self.log, self.name, self.count = log, name, 0

    def __format__(self, spec):
        self.count += 1
        self.log.append(f"format {self.name}")
        return f"{self.name}{self.count}"

    def __contains__(self, item):
        self.log.append(f"in {self.name} {item}")
        return False


class Finished:
    returncode = 1

    def poll(self):
        return 1


def order_termlet_result_line(monkeypatch, log, out):
    from kraxo_installer.utils import termlet

    monkeypatch.setattr(termlet, "ACTION_ERROR_MESSAGE", {"x": Recorder(log, "msg")})
    termlet.handle_process_exit_code(Finished(), "p", Recorder(log, "printable"), action="x")
    return log == ["format printable", "format msg"] and out() == "\rprintable1 - msg1\n"


def order_termlet_progress_label(monkeypatch, log, out):
    from kraxo_installer.utils import termlet

    monkeypatch.setattr(termlet, "ACTION_ERROR_MESSAGE", {"x": "failed"})
    termlet.display_progress_animation(Finished(), Recorder(log, "pkg"), Recorder(log, "ver"), "x", show_version=True)
    return log == ["format pkg", "format ver"]


def order_termlet_progress_frames(monkeypatch, log, out):
    from kraxo_installer.utils import termlet

    monkeypatch.setattr(termlet, "ACTION_ERROR_MESSAGE", {"x": "failed"})
    monkeypatch.setattr(termlet, "time", types.SimpleNamespace(sleep=lambda s: None))
    termlet.display_progress_animation(Finished(), Recorder(log, "pkg"), None, "x")
    return out().startswith("\rpkg1 .  \r")


def order_termlet_mask(monkeypatch, log, out):
    from kraxo_installer.utils import termlet

    class Parsed:
        def __getattr__(self, name):
            log.append(name)
            return {"username": "u", "hostname": "h"}.get(name, lambda **kw: "parts")

    monkeypatch.setattr(termlet, "urlparse", lambda url: Parsed())
    monkeypatch.setattr(termlet, "urlunparse", lambda parts: "url")
    termlet.mask_license_key("x")
    return log == ["username", "username", "hostname", "_replace"]


def order_errlet_rows(monkeypatch, log, out):
    class Response:
        status_code = 429

        def json(self):
            return detail

    detail = Recorder(log, "d")
    with pytest.raises(Exception) as raised:
        errlet.handle_http_error_response(Response())
    # the rows 400, 401 and 422 format the detail before the fallback does
    return str(raised.value) == "Unexpected Error (429): d4"


def order_errlet_exception_before_message(monkeypatch, log, out):
    class Replaced(Exception):
        pass

    formatted = []

    class Detail:
        def __format__(self, spec):
            formatted.append(spec)
            if len(formatted) == 4:  # the fallback's message: its class was read before
                errlet.Exception = Replaced
            return "d"

    class Response:
        status_code = 299

        def json(self):
            return Detail()

    monkeypatch.setattr(errlet, "Exception", Exception, raising=False)
    with pytest.raises(Exception) as raised:
        errlet.handle_http_error_response(Response())
    return type(raised.value) is Exception


def order_packlet_sorted_base_first(monkeypatch, log, out):
    packages = {"a": "base", 1: "base", "b": "bundle", None: "bundle"}
    monkeypatch.setattr(packlet, "ProductType", types.SimpleNamespace(
        BASE=types.SimpleNamespace(value="base"), BUNDLE=types.SimpleNamespace(value="bundle")))
    with pytest.raises(TypeError, match="'int' and 'str'"):
        packlet.split_base_and_bundles(packages)
    return True


@pytest.fixture
def module_dicts_kept():
    """Module globals as they were, in their order, after a test deletes some."""
    from kraxo_installer.utils import storelet

    saved = [(vars(m), dict(vars(m))) for m in (packlet, storelet)]
    yield
    for namespace, before in saved:
        namespace.clear()
        namespace.update(before)


@pytest.mark.usefixtures("module_dicts_kept")
@pytest.mark.parametrize("call", [
    lambda: packlet.check_is_kraxo_enterprise_included([1]),
    lambda: packlet.split_base_and_bundles({1: "x"}, False),
], ids=["check_is_included", "split_by_name"])
def test_method_is_looked_up_before_its_argument(monkeypatch, call):
    monkeypatch.delattr(packlet, "BASE_PREFIX")
    with pytest.raises(AttributeError, match="'int' object has no attribute 'startswith'"):
        call()


def order_storelet_user_folder_first(monkeypatch, log, out, tmp_path):
    from kraxo_installer.utils import storelet

    class Fallback:
        def __truediv__(self, name):
            log.append("fallback")
            return tmp_path / "fallback" / name

    def user_data_dir(name, author):
        log.append("user")
        return str(tmp_path / "user")

    monkeypatch.setattr(storelet, "user_data_dir", user_data_dir)
    monkeypatch.setattr(storelet, "CONFIG_PATH", Fallback())
    with pytest.raises(FileNotFoundError):
        storelet.read_stored_packages()
    return log == ["user", "fallback"]


def order_storelet_message_pieces(monkeypatch, log, out, tmp_path):
    from kraxo_installer.utils import storelet

    class Failing(OSError):
        def __format__(self, spec):
            log.append("format error")
            return "boom"

    class Name:
        def __format__(self, spec):
            log.append("format name")
            return "name"

        def __add__(self, other):
            raise Failing()

    logged = []
    monkeypatch.setattr(storelet, "user_data_dir", lambda name, author: str(tmp_path))
    monkeypatch.setattr(storelet, "LOGGER", types.SimpleNamespace(error=logged.append))
    storelet.store_package_name(Name())
    return log == ["format name", "format error"] and logged[0].endswith("': boom")


def order_storelet_first_missing_global(monkeypatch, log, out, tmp_path):
    from kraxo_installer.utils import storelet

    monkeypatch.delattr(storelet, "APP_NAME")
    monkeypatch.delattr(storelet, "APP_AUTHOR")
    with pytest.raises(NameError, match="'APP_NAME'"):
        storelet.read_stored_packages()
    return True


def order_reqlet_report_line(monkeypatch, log, out):
    from kraxo_installer.utils import reqlet

    class Info(dict):
        def __getitem__(self, key):
            log.append(f"info {key}")
            return Recorder(log, key) if key in ("python_version", "system_bit") else "v"

    monkeypatch.setattr(reqlet, "get_system_info", lambda: Info(is_linux=False))
    monkeypatch.setattr(reqlet, "validate_reqlet", lambda info: Recorder(log, "errors"))
    monkeypatch.setattr(reqlet, "print_message", lambda m: None)
    with pytest.raises(SystemExit):
        reqlet.print_check_results()
    start = log.index("info python_version")
    return log[start:start + 6] == [
        "info python_version", "format python_version", "in errors python_version",
        "info system_bit", "format system_bit", "in errors system_bit",
    ]


ORDER_CASES = [
    order_termlet_result_line, order_termlet_progress_label, order_termlet_progress_frames, order_termlet_mask,
    order_errlet_rows, order_errlet_exception_before_message, order_packlet_sorted_base_first,
    order_storelet_user_folder_first, order_storelet_message_pieces, order_storelet_first_missing_global,
    order_reqlet_report_line,
]


@pytest.mark.usefixtures("module_dicts_kept")
@pytest.mark.parametrize("case", ORDER_CASES, ids=lambda c: c.__name__.removeprefix("order_"))
def test_pieces_are_evaluated_left_to_right(case, monkeypatch, capsys, tmp_path):
    log = []
    out = lambda: capsys.readouterr().out  # noqa: E731
    extra = {"tmp_path": tmp_path} if "tmp_path" in inspect.signature(case).parameters else {}
    assert case(monkeypatch, log, out, **extra), log


# ---------------------------------------------------------------------------
# Exceptions chain as Python's `raise` chains them.


class Outer(Exception):
    pass


def raise_in_errlet(status, json_error=None):
    class Response:
        status_code = status
        text = "t"

        def json(self):
            if json_error:
                raise json_error
            return "d"

    errlet.handle_http_error_response(Response())


def raise_in_password(tmp_path, monkeypatch):
    from kraxo_installer.utils import termlet

    monkeypatch.setattr(termlet, "print_with_flush", lambda text: None)
    termlet.get_password("", lambda: "")


def raise_no_record(tmp_path, monkeypatch):
    from kraxo_installer.utils import storelet

    monkeypatch.setattr(storelet, "user_data_dir", lambda name, author: str(tmp_path / "u"))
    monkeypatch.setattr(storelet, "CONFIG_PATH", tmp_path / "c")
    storelet.read_stored_packages()


def raise_line_break(tmp_path, monkeypatch):
    from kraxo_installer.utils import storelet

    storelet.store_package_name("a\nb")


@pytest.mark.parametrize("call, raised", [
    (lambda t, m: raise_in_errlet(400), ValueError),
    (lambda t, m: raise_in_errlet(401), PermissionError),
    (lambda t, m: raise_in_errlet(403), PermissionError),
    (lambda t, m: raise_in_errlet(404), errlet.NotFoundError),
    (lambda t, m: raise_in_errlet(405), RuntimeError),
    (lambda t, m: raise_in_errlet(422), ValueError),
    (lambda t, m: raise_in_errlet(503), RuntimeError),
    (lambda t, m: raise_in_errlet(429), Exception),
    (raise_in_password, EOFError),
    (raise_no_record, FileNotFoundError),
    (raise_line_break, ValueError),
], ids=["400", "401", "403", "404", "405", "422", "503", "429", "eof", "no-record", "line-break"])
def test_raised_inside_a_handler_chains_to_it(call, raised, tmp_path, monkeypatch):
    try:
        raise Outer("being handled")
    except Outer as outer:
        with pytest.raises(raised) as info:
            call(tmp_path, monkeypatch)
        assert info.value.__context__ is outer
        assert sys.exception() is outer  # the handler's exception is back


def test_code_called_from_an_except_clause_sees_the_exception_handled():
    seen = []
    json_error = ValueError("not json")

    class Response:
        status_code = 400

        def json(self):
            raise json_error

        @property
        def text(self):
            seen.append(sys.exception())
            raise KeyError("no text")

    try:
        raise Outer()
    except Outer as outer:
        with pytest.raises(KeyError) as info:
            errlet.handle_http_error_response(Response())
        assert seen == [json_error]
        assert info.value.__context__ is json_error and json_error.__context__ is outer
        assert sys.exception() is outer

    class TextResponse(Response):
        text = "plain"

    with pytest.raises(ValueError, match="Bad Request: plain") as info:
        errlet.handle_http_error_response(TextResponse())
    assert info.value.__context__ is None and sys.exception() is None  # raised after the clause


def test_storelet_handlers_see_the_exception_handled(tmp_path, monkeypatch):
    from kraxo_installer.utils import storelet

    seen = {}
    blocked = PermissionError("folder")

    class BlockedPath(type(tmp_path)):
        def mkdir(self, *args, **kwargs):
            raise blocked

    def access(path, mode):
        seen["access"] = sys.exception()
        return False

    monkeypatch.setattr(storelet, "user_data_dir", lambda name, author: str(tmp_path))
    monkeypatch.setattr(storelet, "Path", BlockedPath)
    monkeypatch.setattr(storelet, "os", types.SimpleNamespace(access=access, W_OK=os.W_OK))
    monkeypatch.setattr(storelet, "LOGGER", types.SimpleNamespace(error=lambda m: seen.setdefault("log", sys.exception())))
    storelet.store_package_name("name")
    assert seen == {"access": blocked, "log": blocked}
    assert sys.exception() is None


def test_finally_and_exit_run_with_the_exception_handled(monkeypatch):
    from kraxo_installer.utils import termlet

    seen = []
    failure = OSError("read failed")
    fake_termios = types.SimpleNamespace(
        tcgetattr=lambda fd: "old", TCSADRAIN=1, tcsetattr=lambda *a: seen.append(sys.exception()))
    monkeypatch.setitem(sys.modules, "termios", fake_termios)
    monkeypatch.setitem(sys.modules, "tty", types.SimpleNamespace(setraw=lambda fd: None))

    def read(n):
        raise failure

    monkeypatch.setattr(termlet, "sys", types.SimpleNamespace(stdin=types.SimpleNamespace(fileno=lambda: 0, read=read)))
    with pytest.raises(OSError) as info:
        termlet.get_char_unix()
    assert info.value is failure and seen == [failure] and sys.exception() is None


# ---------------------------------------------------------------------------
# Globals read through a cache that every change to the dicts invalidates.


def set_attribute(module, name, value):
    setattr(module, name, value)


def write_dict(module, name, value):
    vars(module)[name] = value


def update_dict(module, name, value):
    vars(module).update({name: value})


def pop_and_set(module, name, value):
    vars(module).pop(name, None)
    vars(module).setdefault(name, value)


@pytest.mark.usefixtures("module_dicts_kept")
@pytest.mark.parametrize("change", [set_attribute, write_dict, update_dict, pop_and_set])
def test_a_cached_global_follows_every_change(change):
    included = packlet.check_is_kraxo_enterprise_included
    for _ in range(3):  # the look-up is cached by now
        assert included(["kraxo-enterprise-geo"]) is True
    change(packlet, "BASE_PREFIX", "other")
    assert included(["kraxo-enterprise-geo"]) is False and included(["other-x"]) is True
    del packlet.BASE_PREFIX
    with pytest.raises(NameError, match="name 'BASE_PREFIX' is not defined"):
        included(["x"])
    with pytest.raises(NameError):  # a miss is not remembered either
        included(["x"])
    change(packlet, "BASE_PREFIX", "again")
    assert included(["again"]) is True


@pytest.mark.usefixtures("module_dicts_kept")
def test_builtins_and_globals_shadowing_them_are_followed(monkeypatch):
    import builtins

    split = packlet.split_base_and_bundles
    catalogue = {"kraxo-enterprise-b": 0, "kraxo-enterprise-a": 0, "z": 0, "y": 0}
    assert split(catalogue, False) == (["kraxo-enterprise-a", "kraxo-enterprise-b"], ["y", "z"])
    monkeypatch.setattr(builtins, "sorted", lambda names: ["builtin"])
    assert split(catalogue, False) == (["builtin"], ["builtin"])
    monkeypatch.setattr(packlet, "sorted", lambda names: ["global"], raising=False)
    assert split(catalogue, False) == (["global"], ["global"])
    monkeypatch.undo()  # both come back, the module's global removed again
    assert "sorted" not in vars(packlet)
    assert split(catalogue, False) == (["kraxo-enterprise-a", "kraxo-enterprise-b"], ["y", "z"])


def test_a_global_replaced_during_the_call_is_read_again_and_kept_alive(monkeypatch):
    from kraxo_installer.utils import termlet

    events = []

    class Second:
        def write(self, text):
            events.append("second write")

        def flush(self):
            events.append("second flush")

    class First:
        def write(self, text):
            events.append("first write")
            termlet.sys = types.SimpleNamespace(stdout=Second())  # drops the only reference to this one

        def flush(self):
            events.append("first flush")

    monkeypatch.setattr(termlet, "sys", types.SimpleNamespace(stdout=First()))
    for _ in range(2):
        termlet.sys = types.SimpleNamespace(stdout=First())
        termlet.print_with_flush("x")
    assert events == ["first write", "second flush"] * 2


# Shortcuts taken while a name is still the builtin or function it was:
# isinstance, hasattr, len and print answered without a call, set() and a
# function of the same module called directly. Each is served from a cache
# by the third call; the replacement is seen by the next one, and the
# original again once it is put back.
RECORDED = []


def record(*args):
    RECORDED.append(args)
    return False


SHORTCUTS = {
    "print": (lambda: termlet.print_message("x"), "builtins", "print", record, None),
    "isinstance": (lambda: packlet.convert_to_set("a"), "builtins", "isinstance", record, "a"),
    "a global shadowing str": (lambda: packlet.convert_to_set("a"), "packlet", "str", bytes, "a"),
    "hasattr": (lambda: packlet.is_none_or_empty_iterate([]), "builtins", "hasattr", record, False),
    "len": (lambda: packlet.is_none_or_empty_iterate([1]), "builtins", "len", record, True),
    "set": (lambda: packlet.convert_to_set([1]), "builtins", "set", tuple, (1,)),
    "a function of the module": (lambda: termlet.handle_keypress("k", ""), "termlet", "print_with_flush", record, "k"),
}


@pytest.mark.parametrize("call, owner, name, replacement, after", SHORTCUTS.values(), ids=SHORTCUTS)
def test_a_shortcut_yields_to_a_replaced_name_at_once(call, owner, name, replacement, after, monkeypatch, capsys):
    import builtins

    module = {"builtins": builtins, "packlet": packlet, "termlet": termlet}[owner]
    before = [call() for _ in range(3)]
    RECORDED.clear()
    monkeypatch.setattr(module, name, replacement, raising=False)
    replaced = call()
    recorded = list(RECORDED)
    monkeypatch.undo()
    capsys.readouterr()
    assert (replaced, bool(recorded)) == (after, replacement is record)
    assert call() == before[0] == before[2]


def test_print_reads_sys_stdout_per_call(monkeypatch, capsys):
    for _ in range(3):
        termlet.print_message("a")
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    termlet.print_message("b")
    monkeypatch.setattr(sys, "stdout", None)  # as python -c under pythonw: nothing is written
    assert termlet.print_message("c") is None
    monkeypatch.delattr(sys, "stdout")
    with pytest.raises(RuntimeError, match="^lost sys.stdout$"):
        termlet.print_message("d")
    monkeypatch.undo()
    assert out.getvalue() == "b\n" and capsys.readouterr().out == "a\n" * 3


def test_print_looks_up_write_before_it_makes_the_text(monkeypatch):
    events = []

    class Text:
        def __str__(self):
            events.append("str")
            return "t"

    class Out:
        def __getattribute__(self, name):
            events.append(name)
            return object.__getattribute__(self, name)

        def write(self, text):
            events.append(text)

    monkeypatch.setattr(sys, "stdout", Out())
    termlet.print_message(Text())
    assert events == ["write", "str", "t", "write", "\n"]


def test_an_answer_from_the_type_follows_the_class():
    class Box:
        __slots__ = ()

    box = Box()
    assert [packlet.is_none_or_empty_iterate(box) for _ in range(3)] == [False] * 3
    Box.__len__ = lambda self: 0
    assert packlet.is_none_or_empty_iterate(box) is True
    del Box.__len__
    assert packlet.is_none_or_empty_iterate(box) is False


def test_a_method_of_a_python_class_is_looked_up_as_python_does(monkeypatch):
    written = []

    class Out:
        def write(self, text):
            written.append(("write", text))

        def flush(self):
            pass

    out = Out()
    monkeypatch.setattr(sys, "stdout", out)
    for _ in range(3):
        termlet.print_with_flush("a")
    Out.write = lambda self, text: written.append(("class", text))
    termlet.print_with_flush("b")
    out.write = lambda text: written.append(("own", text))
    termlet.print_with_flush("c")
    del out.write
    termlet.print_with_flush("d")
    assert written == [("write", "a")] * 3 + [("class", "b"), ("own", "c"), ("class", "d")]


@pytest.mark.parametrize("kind", ["namespace", "class"])
def test_an_attribute_of_the_objects_own_is_read_anew_each_call(monkeypatch, kind):
    # sys.stdout's write and flush held by the object itself, not its type:
    # a C type with a dict (SimpleNamespace) and a class written in Python.
    written = []

    class Out:
        pass

    out = types.SimpleNamespace() if kind == "namespace" else Out()
    out.write = lambda text: written.append(("own", text))
    out.flush = lambda: None
    monkeypatch.setattr(sys, "stdout", out)
    for _ in range(3):
        termlet.print_with_flush("a")
    out.write = lambda text: written.append(("replaced", text))
    termlet.print_with_flush("b")
    del out.write
    with pytest.raises(AttributeError) as info:
        termlet.print_with_flush("c")
    with pytest.raises(AttributeError) as python:
        out.write  # noqa: B018
    assert str(info.value) == str(python.value)
    out.write = lambda text: written.append(("again", text))
    termlet.print_with_flush("d")
    if kind == "class":  # a data descriptor the class gains comes before the object's own
        Out.write = property(lambda self: lambda text: written.append(("property", text)))
        termlet.print_with_flush("e")
    expected = [("own", "a")] * 3 + [("replaced", "b"), ("again", "d")] + [("property", "e")] * (kind == "class")
    assert written == expected


def test_without_a_free_watcher_slot_look_ups_are_made_per_call():
    # Every dict watcher slot is taken before the modules are imported.
    code = textwrap.dedent(
        """
        import ctypes
        callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.py_object,
                                         ctypes.py_object)
        callback = callback_type(lambda *args: 0)
        add = ctypes.pythonapi.PyDict_AddWatcher
        add.argtypes, add.restype = [callback_type], ctypes.c_int
        taken = 0
        while True:
            try:
                add(callback)
            except RuntimeError:
                break
            taken += 1
        from kraxo_installer.utils import packlet
        included = packlet.check_is_kraxo_enterprise_included
        seen = [included(["kraxo-enterprise"]) for _ in range(3)]
        packlet.BASE_PREFIX = "other"
        seen.append(included(["other"]))
        vars(packlet)["BASE_PREFIX"] = "third"
        seen.append(included(["third"]))
        print(taken > 0, seen)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.stdout.strip() == "True [True, True, True, True, True]", result.stderr


def test_a_cached_module_attribute_follows_its_module(monkeypatch):
    from kraxo_installer.utils import termlet

    first, second = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", first)
    for _ in range(3):
        termlet.print_with_flush("a")
    vars(sys)["stdout"] = second  # straight into the module's dict
    termlet.print_with_flush("b")
    monkeypatch.undo()
    assert (first.getvalue(), second.getvalue()) == ("aaa", "b")


# ---------------------------------------------------------------------------
# Threads that the interpreter ends at exit. A daemon thread still inside a
# call when the main thread returns is ended by the C library unwinding its
# stack (pthread_exit): that unwind passes through the call's frames, which
# must neither catch it nor release references without the interpreter lock.

DAEMONS_IN_CALLS = {
    "daemon threads looping on a call": """
        import threading, time
        from kraxo_installer.utils import packlet

        def loop():
            while True:
                packlet.is_version_equal("1.0", "1.0")

        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.05)
    """,
    "the progress line over a real child in a daemon thread": """
        import io, subprocess, sys, threading, time
        from kraxo_installer.utils import termlet

        # frames every half millisecond instead of 0.3 s: the threads are
        # between two frames, out of the interpreter lock, when it ends
        termlet.sys = type("sys", (), {"stdout": io.StringIO()})
        termlet.time = type("time", (), {"sleep": staticmethod(lambda seconds: time.sleep(0.0005))})
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3)"])
        for _ in range(4):
            threading.Thread(target=termlet.display_progress_animation,
                             args=(child, "kraxo-enterprise", "1.0", "install"), kwargs={"show_version": True},
                             daemon=True).start()
        time.sleep(0.1)
        child.kill()
    """,
}


@pytest.mark.parametrize("code", DAEMONS_IN_CALLS.values(), ids=DAEMONS_IN_CALLS)
def test_daemon_threads_inside_calls_end_quietly_at_exit(code):
    runs = 100 if os.environ.get("KRAXO_LONG") == "1" else 20
    code = textwrap.dedent(code)
    for _ in range(runs // 2):
        # two at a time: the machine's two cores, and runs that overlap
        children = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True) for _ in range(2)]
        for child in children:
            out, err = child.communicate(timeout=60)
            assert (child.returncode, err) == (0, ""), err


@pytest.mark.skipif(sys.platform == "win32", reason="Windows has no pthread_exit: its ExitThread unwinds nothing")
def test_thread_ended_by_pthread_exit_inside_a_call_passes_through_it():
    # The thread's poll() ends it where the call is deepest: the unwind runs
    # through the call's frames and the thread is gone; the process goes on.
    result = run_python("""
        import ctypes, io, threading
        from kraxo_installer.utils import termlet

        libc = ctypes.CDLL(None)
        libc.pthread_exit.argtypes = [ctypes.c_void_p]
        started = threading.Event()

        class Child:
            returncode = None
            def poll(self):
                started.set()
                libc.pthread_exit(None)

        termlet.sys = type("sys", (), {"stdout": io.StringIO()})
        thread = threading.Thread(target=termlet.display_progress_animation,
                                  args=(Child(), "kraxo-enterprise", "1.0", "install"), daemon=True)
        thread.start()
        started.wait()
        thread.join(0.5)
        print("main thread goes on", termlet.mask_license_key("https://u:k@h/"))
    """)
    assert (result.returncode, result.stderr, result.stdout) == (0, "", "main thread goes on https://u:****@h/\n")


# ---------------------------------------------------------------------------
# A built-in type's method stored in another class: Python's call checks the
# receiver against the method's type and raises; so must every shortcut that
# calls the method's C function. Each runs in a child, a crash failing its
# case only.
FOREIGN_METHODS = {
    "str.startswith in a package name's class": ("""
        class S:
            startswith = str.startswith
        """, "packlet.check_is_kraxo_enterprise_included([S()])",
        "descriptor 'startswith' for 'str' objects doesn't apply to a 'S' object"),
    "str.startswith in a package key's class": ("""
        class S:
            startswith = str.startswith
        """, "packlet.split_base_and_bundles({S(): 'x'}, False)",
        "descriptor 'startswith' for 'str' objects doesn't apply to a 'S' object"),
    "list.append as the console's write": ("""
        class W:
            write = list.append
        sys.stdout = W()
        """, "termlet.print_with_flush('x')",
        "descriptor 'append' for 'list' objects doesn't apply to a 'W' object"),
    "int.bit_length as the child's poll": ("""
        import time
        time.sleep = lambda seconds: None
        class P:
            poll = int.bit_length
        """, "termlet.display_progress_animation(P(), 'pkg')",
        "descriptor 'bit_length' for 'int' objects doesn't apply to a 'P' object"),
    "set.difference in the packages' class": ("""
        class D:
            difference = set.difference
        """, "packlet.determine_additional_kraxo_enterprise_deps(set(), D(), ['x'])",
        "descriptor 'difference' for 'set' objects doesn't apply to a 'D' object"),
    "list.__len__ in a slotted class, asked by hasattr": ("""
        class L:
            __slots__ = ()
            __len__ = list.__len__
        """, "packlet.is_none_or_empty_iterate(L())",
        "descriptor '__len__' for 'list' objects doesn't apply to a 'L' object"),
}


@pytest.mark.parametrize("setup, call, message", FOREIGN_METHODS.values(), ids=FOREIGN_METHODS)
def test_a_method_of_another_type_raises_as_python_does(setup, call, message):
    # Three calls: the later ones are served from the caches.
    result = run_python("import sys\n"
                        "from kraxo_installer.utils import packlet, termlet\n" + textwrap.dedent(setup) +
                        "for _ in range(3):\n"
                        "    try:\n"
                        f"        {call}\n"
                        "    except TypeError as e:\n"
                        "        print(e, file=sys.__stderr__)\n"
                        "sys.stdout = sys.__stdout__\n")
    assert result.returncode == 0, result.stderr
    assert result.stderr == (message + "\n") * 3


# ---------------------------------------------------------------------------
# Caches keep nothing alive: a method looked up on an argument's class is
# served again while the class is unchanged, but the class dies with the
# caller's last reference to it.

class Succeeded:
    returncode = 0


def written_to(out):
    saved, sys.stdout = sys.stdout, out
    try:
        termlet.print_with_flush("x")
    finally:
        sys.stdout = saved


def slotted_str(base):
    return type("Name", (base,), {"__slots__": ()})


METHOD_CACHE_CALLS = {
    "startswith, on a str subclass with __slots__": (
        lambda cls: packlet.check_is_kraxo_enterprise_included([cls("kraxo-enterprise")]),
        lambda: slotted_str(str)),
    "values, on a dict subclass with __slots__": (
        lambda cls: termlet.print_package_summary("install", cls({"a": True}), True),
        lambda: slotted_str(dict)),
    "hasattr, on a class with __slots__": (
        lambda cls: packlet.is_none_or_empty_iterate(cls()),
        lambda: type("Box", (), {"__slots__": (), "__len__": lambda self: 0})),
    "isinstance, on a list subclass": (
        lambda cls: packlet.convert_to_set(cls()),
        lambda: type("Names", (list,), {})),
    "write, on a class written in Python": (
        lambda cls: written_to(cls()),
        lambda: type("Out", (), {"write": lambda self, text: None, "flush": lambda self: None})),
    "get, on a tuple subclass with __slots__": (
        lambda cls: termlet.handle_process_exit_code(Succeeded(), "pkg", "pkg", "1.0", "install", cls(("pkg",))),
        lambda: type("Installed", (tuple,), {"__slots__": (), "get": lambda self, key, default=None: default})),
}


@pytest.mark.parametrize("call, make_class", METHOD_CACHE_CALLS.values(), ids=METHOD_CACHE_CALLS)
def test_a_cached_method_keeps_its_class_alive_no_longer_than_the_caller(call, make_class, capsys):
    cls = make_class()
    for _ in range(3):  # the first call fills the cache, the others are served from it
        call(cls)
    alive = weakref.ref(cls)
    del cls
    gc.collect()
    assert alive() is None


def test_a_cached_method_yields_to_the_objects_own_attribute(monkeypatch):
    """A method of a C type whose objects have a dict (StringIO) is taken once
    and called unbound; an attribute of the same name in one object's dict
    still comes first, and leaves the others alone."""
    from kraxo_installer.utils import termlet

    plain, shadowed = io.StringIO(), io.StringIO()
    written = []
    shadowed.write = written.append
    for out in (plain, plain, shadowed, plain):  # the method is cached by the second call
        monkeypatch.setattr(sys, "stdout", out)
        termlet.print_with_flush("x")
    del shadowed.write
    monkeypatch.setattr(sys, "stdout", shadowed)
    termlet.print_with_flush("y")
    monkeypatch.undo()
    assert (plain.getvalue(), written, shadowed.getvalue()) == ("xxx", ["x"], "y")
