// The function type: a C++ body that Python sees as a Python function.
//
// A function object carries what a Python function carries — its globals and
// builtins, name, qualified name, module, docstring, defaults, annotations and
// closure cells — and is called through vectorcall. The binder (binder.hpp)
// turns positional and keyword arguments into one array in parameter order,
// with CPython's own wording for a wrong call, and the body receives them as
// handles (`local`s where it rebinds them, ref.hpp) together with a `scope`
// (scope.hpp) through which it reads its module's globals at call time. C++
// errors become Python exceptions here, at the one boundary.
#pragma once

#include "binder.hpp"
#include "stack.hpp"
#include "statements.hpp"

#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

namespace kx {

class module_builder;
struct function;
using thunk_t = PyObject* (*)(function*, PyObject* const*);

struct function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    thunk_t thunk;
    Py_ssize_t nparams;
    PyObject* params;  // tuple of interned parameter names
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;          // NULL: None, or doc_text not yet made into a str
    const char* doc_text;   // the docstring, made into `doc` when first read
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL
    PyObject* annotations;  // dict or NULL
    PyObject* type_params;  // tuple or NULL (empty)
    PyObject* globals;
    PyObject* builtins;
    PyObject* cells;  // tuple of captured objects or NULL
    // A closure's __closure__: its captured objects in cells, made when
    // first asked for (NULL until then); a function made by the module's
    // execution, whose cells are constants, has none.
    PyObject* closure;
    bool is_closure;
};

// Declaration of one function: everything Python shows of it. Its defaults
// and cells are Python objects, made when the module executes (`defaults`,
// `cells`); the rest is plain data. It stands beside the body; the module's
// execution binds it in its place. `params` names the body's parameters after
// the scope, in the body's own order: the module's execution checks only
// their count, so a name given out of order would bind the wrong argument.
struct fn_spec {
    const char* name;
    std::vector<const char*> params = {};
    const char* doc = nullptr;
    std::vector<std::pair<const char*, const char*>> annotations = {};
    const char* qualname = nullptr;  // the name, unless nested
    // __defaults__, made when the module executes the def (so a default
    // such as a module constant is the object bound at that moment)
    ref (*defaults)(module_builder&) = nullptr;
    // objects made once at import that the body reads with g.cell(i), as a
    // Python function reads constants folded into its code
    ref (*cells)(module_builder&) = nullptr;
};

namespace detail {

template <class F> struct body_arity;
template <class... A> struct body_arity<ref (*)(const scope&, A...)> {
    static constexpr std::size_t value = sizeof...(A);
};

// The one boundary where C++ errors become Python exceptions.
inline PyObject* translate_exception() noexcept {
    try {
        throw;
    } catch (const py_error&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return nullptr;
}

KX_COLD inline PyObject* error_return() noexcept {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    return nullptr;
}

// The call's own references to its function and its arguments, taken before
// the body runs and dropped after it, as a Python frame holds them: the
// caller's may go while the body runs Python code (functools.partial passes
// the items of its args tuple, which its __setstate__ can replace, and the
// array itself goes with that tuple). A forced unwind skips the destructor
// (unwind.hpp), as it must: the references then stay, as a thread's do.
template <std::size_t N>
struct held_call {
    PyObject* fn;
    PyObject* args[N == 0 ? 1 : N];

    template <std::size_t... I>
    KX_INLINE held_call(function* f, PyObject* const* a, std::index_sequence<I...>)
        : fn(Py_NewRef(reinterpret_cast<PyObject*>(f))), args{Py_NewRef(a[I])...} {}
    KX_INLINE ~held_call() {
        for (std::size_t i = 0; i < N; ++i) Py_DECREF(args[i]);
        Py_DECREF(fn);
    }
    held_call(const held_call&) = delete;
    held_call& operator=(const held_call&) = delete;
};

// Each parameter, a `handle` or a `local`, is made from the held argument.
template <auto F, std::size_t... I>
KX_INLINE PyObject* run_body(function* self, PyObject* const* args, std::index_sequence<I...> seq) {
    held_call<sizeof...(I)> held(self, args, seq);
    return F(scope(held.fn, self->globals, self->builtins, self->cells), held.args[I]...).release();
}

template <auto F>
KX_INLINE PyObject* thunk(function* self, PyObject* const* args) noexcept {
    try {
        return run_body<F>(self, args, std::make_index_sequence<body_arity<decltype(F)>::value>{});
    } catch (const py_error&) {
        // The usual case caught here, not rethrown to be told apart.
        return error_return();
    } catch (...) {
        return translate_exception();
    }
}

// New references to `n` objects, dropped at the end of the scope; a few
// without an allocation.
class held_objects {
public:
    held_objects(PyObject* const* items, std::size_t n) : n_(n) {
        if (n > std::size(small_)) {
            large_.resize(n);
            items_ = large_.data();
        }
        for (std::size_t i = 0; i < n; ++i) items_[i] = Py_NewRef(items[i]);
    }
    ~held_objects() {
        for (std::size_t i = 0; i < n_; ++i) Py_DECREF(items_[i]);
    }
    held_objects(const held_objects&) = delete;
    held_objects& operator=(const held_objects&) = delete;
    PyObject* const* data() const { return items_; }

private:
    PyObject* small_[8];
    std::vector<PyObject*> large_;
    PyObject** items_ = small_;
    std::size_t n_;
};

// A call that needs binding: keywords, defaults or a wrong call. Out of line,
// so that the array it binds into is no part of the entry's frame.
KX_NOINLINE inline PyObject* enter_bound(function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    try {
        // The binding holds all it reads of the call, the array of arguments
        // copied: a keyword's __eq__ may drop the caller's references to the
        // function, the names and the arguments, and the array with them. It
        // holds the defaults it binds too: that code may replace __defaults__.
        ref fn = ref::borrow(reinterpret_cast<PyObject*>(f));
        ref names = ref::borrow(kwnames);
        held_objects held(args, static_cast<std::size_t>(nargs + (kwnames ? PyTuple_Size(kwnames) : 0)));
        ref defaults = ref::borrow(f->defaults);
        PyObject* small[8];
        std::vector<PyObject*> large;
        PyObject** bound = small;
        if (f->nparams > 8) {
            large.resize(static_cast<std::size_t>(f->nparams));
            bound = large.data();
        }
        bind(f, defaults, held.data(), nargs, names.ptr(), bound);
        return f->thunk(f, bound);
    } catch (...) {
        return translate_exception();
    }
}

KX_COLD inline PyObject* stack_exhausted_error() noexcept {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    return nullptr;
}

// A call with fewer positional arguments than parameters and no keywords,
// the rest from the defaults: bound here, without the general binder.
KX_NOINLINE inline PyObject* enter_with_defaults(function* f, PyObject* const* args, Py_ssize_t nargs) noexcept {
    Py_ssize_t n = f->nparams;
    Py_ssize_t ndefaults = f->defaults == nullptr ? 0 : api::tuple_size(f->defaults);
    if (n > 8 || nargs >= n || nargs < n - ndefaults) return enter_bound(f, args, nargs, nullptr);
    // No Python code runs before the body holds what is bound here.
    PyObject* bound[8];
    for (Py_ssize_t i = 0; i < n; ++i) bound[i] = i < nargs ? args[i] : api::tuple_item(f->defaults, i - n + ndefaults);
    return f->thunk(f, bound);
}

// The vectorcall entry of a function whose body is F. Before anything else
// it checks the C stack (see stack.hpp), and in the stable-ABI build the
// interpreter's recursion counter; a call whose arguments are the parameters
// runs the body in this frame.
template <auto F>
PyObject* entry(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    if (stack_exhausted()) return stack_exhausted_error();
    if (!api::enter_call()) return nullptr;
    auto* f = reinterpret_cast<function*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* result = kwnames == nullptr && nargs == static_cast<Py_ssize_t>(body_arity<decltype(F)>::value)
                           ? thunk<F>(f, args)
                       : kwnames == nullptr ? enter_with_defaults(f, args, nargs)
                                            : enter_bound(f, args, nargs, kwnames);
    api::leave_call();
    return result;
}

// ---------------------------------------------------------------------------
// The type's slots.

inline int slot_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<function*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->params);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->type_params);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->cells);
    Py_VISIT(f->closure);
    return 0;
}

inline int slot_clear(PyObject* self) {
    auto* f = reinterpret_cast<function*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->params);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->type_params);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->cells);
    Py_CLEAR(f->closure);
    return 0;
}

inline void slot_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<function*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
    slot_clear(self);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

inline PyObject* slot_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<function*>(self)->qualname, self);
}

// Types of the interpreter's own that the stable ABI does not name: a bound
// method's and a code object's, taken once from a compiled lambda (the full
// API names them: no compiling at import).
struct python_types {
    PyObject* method = nullptr;
    PyObject* code = nullptr;
};

inline python_types& interpreter_types() {
    static python_types types;
    return types;
}

inline void find_interpreter_types() {
    python_types& types = interpreter_types();
    if (types.method) return;
#if KX_FULL_API
    types.code = Py_NewRef(reinterpret_cast<PyObject*>(&PyCode_Type));
    types.method = Py_NewRef(reinterpret_cast<PyObject*>(&PyMethod_Type));
#else
    ref code = check(Py_CompileString("(lambda: None).__get__(0)", "<kxbind>", Py_eval_input));
    ref globals = new_dict();
    ref method = check(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
    types.code = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(code.ptr())));
    types.method = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(method.ptr())));
#endif
}

// A function stored on a class binds to the instance, as a Python function
// does.
inline PyObject* slot_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    PyObject* argv[] = {self, obj};
    return PyObject_Vectorcall(interpreter_types().method, argv, 2, nullptr);
}

inline function* as_fn(PyObject* self) { return reinterpret_cast<function*>(self); }

// Store a new reference in a field, then drop the old one.
inline void replace_field(PyObject*& field, PyObject* value) {
    PyObject* old = field;
    field = value;
    Py_XDECREF(old);
}

template <PyObject* function::*Field>
PyObject* get_field(PyObject* self, void*) {
    PyObject* v = as_fn(self)->*Field;
    return Py_NewRef(v ? v : Py_None);
}

template <PyObject* function::*Field>
int set_str_field(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(closure));
        return -1;
    }
    replace_field(as_fn(self)->*Field, Py_NewRef(value));
    return 0;
}

template <PyObject* function::*Field>
int set_any_field(PyObject* self, PyObject* value, void*) {
    replace_field(as_fn(self)->*Field, Py_NewRef(value == nullptr ? Py_None : value));
    return 0;
}

// __doc__: a module's function makes its docstring into a str when it is
// first read (an import reads none of them).
inline PyObject* get_doc(PyObject* self, void*) {
    function* f = as_fn(self);
    if (f->doc == nullptr && f->doc_text != nullptr) {
        f->doc = PyUnicode_FromString(f->doc_text);
        if (f->doc == nullptr) return nullptr;
        f->doc_text = nullptr;
    }
    return Py_NewRef(f->doc ? f->doc : Py_None);
}

inline int set_doc(PyObject* self, PyObject* value, void* closure) {
    as_fn(self)->doc_text = nullptr;
    return set_any_field<&function::doc>(self, value, closure);
}

// __defaults__ (a tuple), __kwdefaults__ and __annotations__ (dicts): None
// or deletion clears them.
template <PyObject* function::*Field, bool (*Valid)(PyObject*)>
int set_optional_field(PyObject* self, PyObject* value, void* closure) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !Valid(value)) {
        PyErr_SetString(PyExc_TypeError, static_cast<const char*>(closure));
        return -1;
    }
    replace_field(as_fn(self)->*Field, Py_XNewRef(value));
    return 0;
}

inline bool is_tuple(PyObject* o) { return PyTuple_Check(o); }
inline bool is_dict(PyObject* o) { return PyDict_Check(o); }

inline PyObject* get_annotations(PyObject* self, void*) {
    function* f = as_fn(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

inline PyObject* get_type_params(PyObject* self, void*) {
    function* f = as_fn(self);
    return f->type_params ? Py_NewRef(f->type_params) : PyTuple_New(0);
}

inline int set_type_params(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    replace_field(as_fn(self)->type_params, Py_NewRef(value));
    return 0;
}

// The body is C++: there is no code object to show, and none can take its
// place.
inline int set_code(PyObject*, PyObject* value, void*) {
    if (value == nullptr || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(interpreter_types().code))
        PyErr_SetString(PyExc_TypeError, "__code__ must be set to a code object");
    else
        PyErr_SetString(PyExc_TypeError, "the __code__ of a built function cannot be replaced");
    return -1;
}

// inspect.Signature built from the parameters, current defaults and
// annotations, so inspect.signature() and help() show the Python signature.
inline PyObject* get_signature(PyObject* self, void*) {
    try {
        function* f = as_fn(self);
        // Everything read from the function is held while the signature is
        // built: making a Parameter or comparing an annotation key runs
        // Python code, which may replace __defaults__ or __annotations__.
        ref params = ref::borrow(f->params);
        ref defaults = ref::borrow(f->defaults);
        ref annotations = ref::borrow(f->annotations);
        Py_ssize_t n = PyTuple_Size(params.ptr());
        // The values a call binds: the last ones of a longer tuple.
        Py_ssize_t ndefaults = defaults.is_null() ? 0 : PyTuple_Size(defaults.ptr());
        ref inspect = check(PyImport_ImportModule("inspect"));
        ref parameter = inspect.attr("Parameter"_n);
        ref kind = parameter.attr("POSITIONAL_OR_KEYWORD"_n);
        ref empty = parameter.attr("empty"_n);
        auto annotation_of = [&](handle key) -> ref {
            PyObject* v = nullptr;
            if (annotations.is_null() || check_int(PyDict_GetItemRef(annotations.ptr(), key.ptr(), &v)) == 0) return empty;
            return ref::steal(v);
        };
        ref list = new_list();
        for (Py_ssize_t i = 0; i < n; ++i) {
            ref name = ref::borrow(PyTuple_GetItem(params.ptr(), i));
            ref def = i >= n - ndefaults ? ref::borrow(PyTuple_GetItem(defaults.ptr(), i - n + ndefaults)) : empty;
            ref annotation = annotation_of(name);
            append(list, parameter({name, kind, kw("default"_n, def), kw("annotation"_n, annotation)}));
        }
        ref returns = annotation_of("return"_n);
        return inspect.attr("Signature"_n)({list, kw("return_annotation"_n, returns)}).release();
    } catch (...) {
        return translate_exception();
    }
}

inline PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_fn(self)->globals); }

inline PyObject* get_closure(PyObject* self, void*) {
    function* f = as_fn(self);
    if (!f->is_closure || f->cells == nullptr) return Py_NewRef(Py_None);
    if (f->closure == nullptr) {
        try {
            ref cells = ref::borrow(f->cells);
            Py_ssize_t n = PyTuple_Size(cells.ptr());
            ref closure = check(PyTuple_New(n));
#if !KX_FULL_API
            ref cell_type = check(PyImport_ImportModule("types")).attr("CellType"_n);
#endif
            for (Py_ssize_t i = 0; i < n; ++i) {
#if KX_FULL_API
                ref cell = check(PyCell_New(PyTuple_GetItem(cells.ptr(), i)));
#else
                ref cell = cell_type(handle(PyTuple_GetItem(cells.ptr(), i)));
#endif
                PyTuple_SetItem(closure.ptr(), i, cell.release());
            }
            if (f->closure == nullptr) f->closure = closure.release();  // unless made meanwhile
        } catch (...) {
            return translate_exception();
        }
    }
    return Py_NewRef(f->closure);
}
inline PyObject* get_builtins(PyObject* self, void*) { return Py_NewRef(as_fn(self)->builtins); }

// copy, deepcopy and pickle take a function by reference: the qualified name,
// found again in the module named by __module__.
inline PyObject* method_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_fn(self)->qualname); }

inline PyMethodDef methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyGetSetDef getsets[] = {
    {"__name__", get_field<&function::name>, set_str_field<&function::name>, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", get_field<&function::qualname>, set_str_field<&function::qualname>, nullptr,
     const_cast<char*>("__qualname__")},
    {"__module__", get_field<&function::module>, set_any_field<&function::module>, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_field<&function::defaults>, set_optional_field<&function::defaults, is_tuple>, nullptr,
     const_cast<char*>("__defaults__ must be set to a tuple object")},
    {"__kwdefaults__", get_field<&function::kwdefaults>, set_optional_field<&function::kwdefaults, is_dict>, nullptr,
     const_cast<char*>("__kwdefaults__ must be set to a dict object")},
    {"__annotations__", get_annotations, set_optional_field<&function::annotations, is_dict>, nullptr,
     const_cast<char*>("__annotations__ must be set to a dict object")},
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
    {"__code__", nullptr, set_code, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(function, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(function, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(function, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The layout and slots of the function type, as the modules of one build
// share it: change this number with either.
inline constexpr int function_type_layout = 1;

// The function type of a package's modules, made once per process by the
// first of them to execute and found by the others in the interpreter's dict
// (making a type is most of what a module's execution costs beyond its own
// contents). The key names the package, the layout and the API the slots
// were built for, so only modules of the same build share it.
inline PyTypeObject* function_type(const char* module_name) {
    static PyObject* type = nullptr;
    if (type) return reinterpret_cast<PyTypeObject*>(type);
    find_interpreter_types();
    std::string_view module(module_name);
    std::string_view package = module.substr(0, module.rfind('.') == std::string_view::npos ? 0 : module.rfind('.'));
    static std::string type_name;
    type_name = package.empty() ? std::string(module) + ".function" : std::string(package) + ".function";
    std::string key_text = "kxbind.function_type:" + type_name + ":" + std::to_string(function_type_layout) + ":" +
                           std::to_string(sizeof(function)) + (KX_FULL_API ? ":full" : ":abi3");
    PyObject* idict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (idict == nullptr) raise();
    ref key = str(key_text);
    PyObject* found = nullptr;
    if (check_int(PyDict_GetItemRef(idict, key.ptr(), &found)) == 1) {
        if (!PyType_Check(found)) {
            Py_DECREF(found);
            raise(PyExc_SystemError, "%s is not a type", key_text.c_str());
        }
        type = found;
    } else {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(slot_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(slot_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(slot_clear)},
            {Py_tp_repr, reinterpret_cast<void*>(slot_repr)},
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(slot_descr_get)},
            {Py_tp_methods, methods},
            {Py_tp_getset, getsets},
            {Py_tp_members, members},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            type_name.c_str(),
            sizeof(function),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        ref made = check(PyType_FromSpec(&spec));
        check_int(PyDict_SetItem(idict, key.ptr(), made.ptr()));
        type = made.release();
    }
    own_function_type = reinterpret_cast<PyTypeObject*>(type);
    return reinterpret_cast<PyTypeObject*>(type);
}

inline ref intern(const char* s) { return check(PyUnicode_InternFromString(s)); }

// What every function object made from one spec shares: its parameter
// names, name, qualified name and docstring, all immutable.
struct spec_parts {
    ref params;
    ref name;
    ref qualname;
    ref doc;
};

inline spec_parts make_parts(const fn_spec& spec, bool with_doc = true) {
    spec_parts parts;
    parts.params = check(PyTuple_New(static_cast<Py_ssize_t>(spec.params.size())));
    for (std::size_t i = 0; i < spec.params.size(); ++i)
        PyTuple_SetItem(parts.params.ptr(), static_cast<Py_ssize_t>(i), intern(spec.params[i]).release());
    parts.name = intern(spec.name);
    parts.qualname = spec.qualname ? intern(spec.qualname) : parts.name;
    if (with_doc && spec.doc) parts.doc = str(spec.doc);
    return parts;
}

// A new function object for `spec`, whose body is `thunk`; `shared`, where
// given, is made from the same spec.
inline ref make_function(PyTypeObject* type, thunk_t thunk, vectorcallfunc entry, std::size_t arity, const fn_spec& spec, handle globals,
                         handle builtins, handle module_name, handle defaults, handle cells,
                         const spec_parts* shared = nullptr, bool is_closure = false) {
    if (spec.params.size() != arity)
        raise(PyExc_SystemError, "%s: %zd parameter names for a body of %zd", spec.name, spec.params.size(), arity);
    spec_parts own;
    if (shared == nullptr) {
        own = make_parts(spec, false);
        shared = &own;
    }
    ref params = shared->params;
    ref annotations;
    if (!spec.annotations.empty()) {
        annotations = new_dict();
        for (auto& [key, value] : spec.annotations) set_item(annotations, intern(key), str(value));
    }
    ref name = shared->name;
    ref qualname = shared->qualname;
    ref doc = shared->doc;  // a closure's, made with the first one

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    ref self = check(alloc(type, 0));
    function* f = as_fn(self.ptr());
    f->vectorcall = entry;
    f->thunk = thunk;
    f->nparams = static_cast<Py_ssize_t>(spec.params.size());
    f->params = params.release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Py_NewRef(module_name.ptr());
    f->doc = doc.release();
    f->doc_text = shared == &own ? spec.doc : nullptr;
    f->defaults = defaults.is_null() ? nullptr : Py_NewRef(defaults.ptr());
    f->annotations = annotations.release();
    f->globals = Py_NewRef(globals.ptr());
    f->builtins = Py_NewRef(builtins.ptr());
    f->cells = cells.is_null() ? nullptr : Py_NewRef(cells.ptr());
    f->is_closure = is_closure;
    return self;
}

}  // namespace detail

// A nested function made at call time (Python's `def` inside a function),
// sharing the enclosing function's globals and capturing `captured...`.
template <auto F, class... C>
ref closure(const scope& outer, const fn_spec& spec, C&&... captured) {
    auto* f = reinterpret_cast<function*>(outer.function_object().ptr());
    // The parts every closure of this spec shares, made at the first one:
    // strings and a tuple of them, as a code object holds its constants.
    static const detail::spec_parts* shared = nullptr;
    static const fn_spec* shared_spec = nullptr;
    if (shared == nullptr || shared_spec != &spec) {
        shared = new detail::spec_parts(detail::make_parts(spec));
        shared_spec = &spec;
    }
    return detail::make_function(Py_TYPE(reinterpret_cast<PyObject*>(f)), detail::thunk<F>, detail::entry<F>,
                                 detail::body_arity<decltype(F)>::value, spec, f->globals, f->builtins, f->module, {},
                                 tuple({std::forward<C>(captured)...}), shared, true);
}

}  // namespace kx
