// The function type: a C++ body that Python sees as a Python function.
//
// A function object carries what a Python function carries — its globals and
// builtins, name, qualified name, module, docstring, defaults, annotations and
// closure cells — and is called through vectorcall. The binder turns positional
// and keyword arguments into one array in parameter order, with CPython's own
// wording for a wrong call, and the body receives them as handles together
// with a `scope` through which it reads its module's globals at call time.
#pragma once

#include "object.hpp"
#include "scope.hpp"
#include "stack.hpp"
#include "statements.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace kx {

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
    PyObject* doc;
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL
    PyObject* annotations;  // dict or NULL
    PyObject* type_params;  // tuple or NULL (empty)
    PyObject* globals;
    PyObject* builtins;
    PyObject* cells;  // tuple of captured objects or NULL
};

// Declaration of one function: everything Python shows of it but the defaults,
// which are Python objects made when the module executes.
struct fn_spec {
    const char* name;
    std::vector<const char*> params = {};
    const char* doc = nullptr;
    std::vector<std::pair<const char*, const char*>> annotations = {};
    const char* qualname = nullptr;  // the name, unless nested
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

template <auto F>
PyObject* thunk(function* self, PyObject* const* args) noexcept {
    try {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return F(scope(reinterpret_cast<PyObject*>(self), self->globals, self->builtins, self->cells), handle(args[I])...).release();
        }(std::make_index_sequence<body_arity<decltype(F)>::value>{});
    } catch (...) {
        return translate_exception();
    }
}

// CPython's suggestion for a mistyped keyword ("Did you mean 'x'?"): the
// closest parameter name by its weighted edit distance.
inline std::size_t substitution_cost(char a, char b) {
    if ((a & 31) != (b & 31)) return 2;
    if (a == b) return 0;
    if ('A' <= a && a <= 'Z') a += 'a' - 'A';
    if ('A' <= b && b <= 'Z') b += 'a' - 'A';
    return a == b ? 1 : 2;
}

inline std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t max_cost) {
    while (!a.empty() && !b.empty() && a.front() == b.front()) a.remove_prefix(1), b.remove_prefix(1);
    while (!a.empty() && !b.empty() && a.back() == b.back()) a.remove_suffix(1), b.remove_suffix(1);
    if (a.empty() || b.empty()) return (a.size() + b.size()) * 2;
    if (a.size() > 40 || b.size() > 40) return max_cost + 1;
    if (b.size() < a.size()) std::swap(a, b);
    if ((b.size() - a.size()) * 2 > max_cost) return max_cost + 1;
    std::size_t row[40];
    for (std::size_t i = 0; i < a.size(); ++i) row[i] = (i + 1) * 2;
    std::size_t result = 0;
    for (std::size_t bi = 0; bi < b.size(); ++bi) {
        std::size_t distance = result = bi * 2;
        std::size_t minimum = SIZE_MAX;
        for (std::size_t ai = 0; ai < a.size(); ++ai) {
            std::size_t substitute = distance + substitution_cost(b[bi], a[ai]);
            distance = row[ai];
            std::size_t insert_delete = std::min(result, distance) + 2;
            result = std::min(insert_delete, substitute);
            row[ai] = result;
            minimum = std::min(minimum, result);
        }
        if (minimum > max_cost) return max_cost + 1;
    }
    return result;
}

inline PyObject* suggest_keyword(function* f, PyObject* keyword) {
    Py_ssize_t kn = 0;
    const char* k = PyUnicode_AsUTF8AndSize(keyword, &kn);
    if (k == nullptr) {
        // A name that is not valid UTF-8 (a lone surrogate) has no
        // suggestion; the error is about the keyword, not its encoding.
        PyErr_Clear();
        return nullptr;
    }
    PyObject* best = nullptr;
    std::size_t best_distance = SIZE_MAX;
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        PyObject* item = PyTuple_GetItem(f->params, i);
        if (PyUnicode_Compare(item, keyword) == 0) continue;
        Py_ssize_t in = 0;
        const char* s = PyUnicode_AsUTF8AndSize(item, &in);
        if (s == nullptr) return nullptr;
        std::size_t max_distance = static_cast<std::size_t>((kn + in + 3) * 2 / 6);
        if (best_distance != SIZE_MAX) max_distance = std::min(max_distance, best_distance - 1);
        std::size_t d = edit_distance({k, static_cast<std::size_t>(kn)}, {s, static_cast<std::size_t>(in)}, max_distance);
        if (d > max_distance) continue;
        if (best == nullptr || d < best_distance) best = item, best_distance = d;
    }
    return best;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": CPython's list of missing names.
inline PyObject* missing_names(function* f, const std::vector<Py_ssize_t>& missing) {
    ref parts = new_list();
    std::size_t n = missing.size();
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GetItem(f->params, missing[i]);
        const char* sep = i == 0 ? "" : (n == 2 ? " and " : (i + 1 == n ? ", and " : ", "));
        append(parts, check(PyUnicode_FromFormat("%s'%U'", sep, name)));
    }
    return PyUnicode_Join(interned<"">().ptr(), parts.ptr());
}

// Binds arguments into `out` (nparams slots, borrowed from the caller's
// arguments and from `defaults`, which the caller holds). Returns false with
// TypeError set for a wrong call. Keyword names are matched as CPython
// matches them: by identity, then by `==`, which for a str subclass can run
// Python code; nothing read from `f` is borrowed across that.
inline bool bind(function* f, handle defaults, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** out) {
    Py_ssize_t n = f->nparams;
    // A defaults tuple longer than the parameters gives its last values.
    Py_ssize_t ndefaults = defaults.is_null() ? 0 : PyTuple_Size(defaults.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        if (!PyUnicode_Check(key)) {
            ref qualname = ref::borrow(f->qualname);
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", qualname.ptr());
            return false;
        }
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyTuple_GetItem(f->params, i) == key) {
                slot = i;
                break;
            }
        for (Py_ssize_t i = 0; slot < 0 && i < n; ++i) {
            int equal = PyObject_RichCompareBool(key, PyTuple_GetItem(f->params, i), Py_EQ);
            if (equal < 0) return false;
            if (equal) slot = i;
        }
        if (slot < 0) {
            PyObject* hint = suggest_keyword(f, key);
            if (hint == nullptr && PyErr_Occurred()) return false;
            // str(key) may run Python code that renames the function.
            ref qualname = ref::borrow(f->qualname);
            if (hint)
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%U'?",
                             qualname.ptr(), key, hint);
            else
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname.ptr(), key);
            return false;
        }
        if (out[slot] != nullptr) {
            ref qualname = ref::borrow(f->qualname);
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname.ptr(), key);
            return false;
        }
        out[slot] = args[nargs + k];
    }
    // Too many positional arguments is reported after the keywords, as CPython
    // does, with the same figures (a lower bound below zero included).
    if (nargs > n) {
        if (ndefaults > 0)
            PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given", f->qualname,
                         n - ndefaults, n, nargs, nargs == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->qualname, n,
                         n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    std::vector<Py_ssize_t> missing;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (out[i] != nullptr) continue;
        if (i >= n - ndefaults)
            out[i] = PyTuple_GetItem(defaults.ptr(), i - n + ndefaults);
        else
            missing.push_back(i);
    }
    if (!missing.empty()) {
        try {
            ref names = check(missing_names(f, missing));
            PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname,
                         static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", names.ptr());
        } catch (const py_error&) {
        }
        return false;
    }
    return true;
}

// A call that needs binding: keywords, defaults or a wrong call. Out of line,
// so that the array it binds into is no part of the entry's frame.
KX_NOINLINE inline PyObject* call_bound(function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    try {
        // The call holds the defaults it binds: a body (or a keyword's
        // __eq__) that replaces __defaults__ leaves its values alive.
        ref defaults = ref::borrow(f->defaults);
        PyObject* small[8];
        std::vector<PyObject*> large;
        PyObject** bound = small;
        if (f->nparams > 8) {
            large.resize(static_cast<std::size_t>(f->nparams));
            bound = large.data();
        }
        return bind(f, defaults, args, nargs, kwnames, bound) ? f->thunk(f, bound) : nullptr;
    } catch (...) {
        return translate_exception();
    }
}

KX_COLD inline PyObject* stack_exhausted_error() noexcept {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    return nullptr;
}

// The vectorcall entry. Before anything else it checks the C stack (see
// stack.hpp), and in the stable-ABI build the interpreter's recursion counter.
inline PyObject* call(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    if (stack_exhausted()) return stack_exhausted_error();
    if (!api::enter_call()) return nullptr;
    auto* f = reinterpret_cast<function*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* result =
        kwnames == nullptr && nargs == f->nparams ? f->thunk(f, args) : call_bound(f, args, nargs, kwnames);
    api::leave_call();
    return result;
}

// ---------------------------------------------------------------------------
// The type's slots.

inline int traverse(PyObject* self, visitproc visit, void* arg) {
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
    return 0;
}

inline int clear(PyObject* self) {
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
    return 0;
}

inline void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<function*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

inline PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<function*>(self)->qualname, self);
}

// Types of the interpreter's own that the stable ABI does not name: a bound
// method's and a code object's, taken once from a compiled lambda.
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
    ref code = check(Py_CompileString("(lambda: None).__get__(0)", "<kxbind>", Py_eval_input));
    ref globals = new_dict();
    ref method = check(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
    types.code = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(code.ptr())));
    types.method = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(method.ptr())));
}

// A function stored on a class binds to the instance, as a Python function
// does.
inline PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    PyObject* argv[] = {self, obj};
    return PyObject_Vectorcall(interpreter_types().method, argv, 2, nullptr);
}

inline function* as_fn(PyObject* self) { return reinterpret_cast<function*>(self); }

// Store a new reference in a field, then drop the old one.
inline void replace(PyObject*& field, PyObject* value) {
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
    replace(as_fn(self)->*Field, Py_NewRef(value));
    return 0;
}

template <PyObject* function::*Field>
int set_any_field(PyObject* self, PyObject* value, void*) {
    replace(as_fn(self)->*Field, Py_NewRef(value == nullptr ? Py_None : value));
    return 0;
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
    replace(as_fn(self)->*Field, Py_XNewRef(value));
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
    replace(as_fn(self)->type_params, Py_NewRef(value));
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
inline PyObject* get_builtins(PyObject* self, void*) { return Py_NewRef(as_fn(self)->builtins); }

// copy, deepcopy and pickle take a function by reference: the qualified name,
// found again in the module named by __module__.
inline PyObject* reduce(PyObject* self, PyObject*) { return Py_NewRef(as_fn(self)->qualname); }

inline PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyGetSetDef getsets[] = {
    {"__name__", get_field<&function::name>, set_str_field<&function::name>, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", get_field<&function::qualname>, set_str_field<&function::qualname>, nullptr,
     const_cast<char*>("__qualname__")},
    {"__module__", get_field<&function::module>, set_any_field<&function::module>, nullptr, nullptr},
    {"__doc__", get_field<&function::doc>, set_any_field<&function::doc>, nullptr, nullptr},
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
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(function, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(function, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(function, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The function type of one extension module, made once per process.
inline PyTypeObject* function_type(const char* module_name) {
    static PyObject* type = nullptr;
    if (type) return reinterpret_cast<PyTypeObject*>(type);
    find_interpreter_types();
    static std::string type_name;
    type_name = std::string(module_name) + ".function";
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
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
    type = check(PyType_FromSpec(&spec)).release();
    return reinterpret_cast<PyTypeObject*>(type);
}

inline ref intern(const char* s) { return check(PyUnicode_InternFromString(s)); }

// A new function object for `spec`, whose body is `thunk`.
inline ref make_function(PyTypeObject* type, thunk_t thunk, std::size_t arity, const fn_spec& spec, handle globals,
                         handle builtins, handle module_name, handle defaults, handle cells) {
    if (spec.params.size() != arity)
        raise(PyExc_SystemError, "%s: %zd parameter names for a body of %zd", spec.name, spec.params.size(), arity);
    ref params = check(PyTuple_New(static_cast<Py_ssize_t>(spec.params.size())));
    for (std::size_t i = 0; i < spec.params.size(); ++i)
        PyTuple_SetItem(params.ptr(), static_cast<Py_ssize_t>(i), intern(spec.params[i]).release());
    ref annotations;
    if (!spec.annotations.empty()) {
        annotations = new_dict();
        for (auto& [key, value] : spec.annotations) set_item(annotations, intern(key), str(value));
    }
    ref name = intern(spec.name);
    ref qualname = spec.qualname ? intern(spec.qualname) : name;
    ref doc = spec.doc ? str(spec.doc) : none();

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    ref self = check(alloc(type, 0));
    function* f = as_fn(self.ptr());
    f->vectorcall = call;
    f->thunk = thunk;
    f->nparams = static_cast<Py_ssize_t>(spec.params.size());
    f->params = params.release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Py_NewRef(module_name.ptr());
    f->doc = doc.release();
    f->defaults = defaults.is_null() ? nullptr : Py_NewRef(defaults.ptr());
    f->annotations = annotations.release();
    f->globals = Py_NewRef(globals.ptr());
    f->builtins = Py_NewRef(builtins.ptr());
    f->cells = cells.is_null() ? nullptr : Py_NewRef(cells.ptr());
    return self;
}

}  // namespace detail

// A nested function made at call time (Python's `def` inside a function),
// sharing the enclosing function's globals and capturing `captured...`.
template <auto F, class... C>
ref closure(const scope& outer, const fn_spec& spec, C&&... captured) {
    auto* f = reinterpret_cast<function*>(outer.function_object().ptr());
    return detail::make_function(Py_TYPE(reinterpret_cast<PyObject*>(f)), detail::thunk<F>,
                                 detail::body_arity<decltype(F)>::value, spec, f->globals, f->builtins, f->module, {},
                                 tuple({std::forward<C>(captured)...}));
}

}  // namespace kx
