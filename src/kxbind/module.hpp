// Module creation: multi-phase initialisation with a once-per-process guard,
// and the builder through which a module's execution binds, in order, its
// docstring, imports, constants and functions.
#pragma once

#include "function.hpp"

namespace kx {

class module_builder {
public:
    explicit module_builder(handle module)
        : module_(module),
          globals_(ref::borrow(PyModule_GetDict(module.ptr()))),
          name_(module.attr("__name__"_n)) {
        ref builtins = check(PyImport_ImportModule("builtins"));
        builtins_ = ref::borrow(PyModule_GetDict(builtins.ptr()));
        detail::take_original_builtins();
        // Cached look-ups stay exact: every change to these two dicts is heard.
        check_int(api::start_watching());
        check_int(api::watch_dict(globals_.ptr()));
        check_int(api::watch_dict(builtins_.ptr()));
    }

    // The module's global namespace, as the functions will see it.
    ref g(handle name) const { return detail::global(globals_.ptr(), builtins_.ptr(), name); }

    void set(const char* name, handle value) { check_int(PyObject_SetAttrString(module_.ptr(), name, value.ptr())); }
    // ... under a name already interned (a function's, an imported one's)
    void set(handle name, handle value) { check_int(PyObject_SetAttr(module_.ptr(), name.ptr(), value.ptr())); }

    void doc(const char* text) { set("__doc__", str(text)); }

    // import name  (bound under its top-level name, as Python binds it)
    void import(const char* name) {
        ref mod = import_module(name, {});
        std::string_view top(name);
        set(std::string(top.substr(0, top.find('.'))).c_str(), mod);
    }

    // from package import names...
    void from(const char* package, std::initializer_list<const char*> names) {
        ref fromlist = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
        Py_ssize_t i = 0;
        for (const char* n : names) PyTuple_SetItem(fromlist.ptr(), i++, detail::intern(n).release());
        ref mod = import_module(package, fromlist);
        for (i = 0; i < PyTuple_Size(fromlist.ptr()); ++i) {
            handle name(PyTuple_GetItem(fromlist.ptr(), i));  // the tuple, held here, holds it
            set(name, import_from(mod, name));
        }
    }

    // def name(params...): body — bound as a module attribute, its defaults
    // and cells made now.
    template <auto F>
    void def(const fn_spec& spec) {
        ref defaults = spec.defaults ? spec.defaults(*this) : ref();
        ref cells = spec.cells ? spec.cells(*this) : ref();
        ref fn = detail::make_function(detail::function_type(PyUnicode_AsUTF8AndSize(name_.ptr(), nullptr)),
                                       detail::thunk<F>, detail::entry<F>, detail::body_arity<decltype(F)>::value, spec, globals_,
                                       builtins_, name_, defaults, cells);
        set(handle(reinterpret_cast<function*>(fn.ptr())->name), fn);  // interned, held by fn
    }

    // class Name(base): "doc" — an exception class of this module.
    void exception(const char* name, handle base, const char* doc) {
        std::string dotted = std::string(PyUnicode_AsUTF8AndSize(name_.ptr(), nullptr)) + "." + name;
        set(name, check(PyErr_NewExceptionWithDoc(dotted.c_str(), doc, base.ptr(), nullptr)));
    }

private:
    ref import_module(const char* name, handle fromlist) {
        return check(PyImport_ImportModuleLevelObject(str(name).ptr(), globals_.ptr(), nullptr, fromlist.ptr(), 0));
    }

    // What `from mod import name` does for one name, with CPython's wording
    // when the name is missing.
    static ref import_from(handle mod, handle name) {
        PyObject* value = nullptr;
        if (check_int(PyObject_GetOptionalAttr(mod.ptr(), name.ptr(), &value)) == 1) return ref::steal(value);
        ref pkgname = ref::steal(PyObject_GetAttrString(mod.ptr(), "__name__"));
        if (pkgname.is_null() || !PyUnicode_Check(pkgname.ptr())) {
            PyErr_Clear();
            pkgname = str("<unknown module name>");
        } else {
            // A submodule imported elsewhere counts, as in CPython.
            ref full = check(PyUnicode_FromFormat("%U.%U", pkgname.ptr(), name.ptr()));
            if (check_int(PyDict_GetItemRef(PyImport_GetModuleDict(), full.ptr(), &value)) == 1) return ref::steal(value);
        }
        ref path = ref::steal(PyModule_Check(mod.ptr()) ? PyModule_GetFilenameObject(mod.ptr()) : nullptr);
        if (path.is_null()) PyErr_Clear();
        ref msg;
        if (path.is_null() || !PyUnicode_Check(path.ptr()))
            msg = check(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.ptr(), pkgname.ptr()));
        else
            msg = check(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.ptr(), pkgname.ptr(), path.ptr()));
        PyErr_SetImportError(msg.ptr(), pkgname.ptr(), path.ptr());
        raise();
    }

    handle module_;
    ref globals_;
    ref name_;
    ref builtins_;
};

namespace detail {

// One module per process: the first interpreter that imports it keeps it,
// another interpreter is refused, and importing again gives the same object.
template <const char* Name>
struct module_guard {
    static inline std::int64_t interpreter = -1;
    static inline PyObject* created = nullptr;   // the module handed out by create
    static inline PyObject* executed = nullptr;  // the module whose execution succeeded

    static PyObject* create(PyObject* spec, PyModuleDef*) {
        std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (current == -1) return nullptr;
        if (interpreter == -1) {
            interpreter = current;
        } else if (interpreter != current) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
            return nullptr;
        }
        if (created) return Py_NewRef(created);
        PyObject* name = PyObject_GetAttrString(spec, "name");
        if (name == nullptr) return nullptr;
        created = PyModule_NewObject(name);
        Py_DECREF(name);
        return Py_XNewRef(created);
    }

    template <void (*Exec)(module_builder&)>
    static int exec(PyObject* module) {
        if (executed) {
            if (executed == module) return 0;
            PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                         Name);
            return -1;
        }
        try {
            module_builder m(module);
            Exec(m);
        } catch (...) {
            translate_exception();
            // A failed import leaves nothing behind: the next import starts
            // afresh with a new module object.
            Py_CLEAR(created);
            return -1;
        }
        executed = module;
        return 0;
    }
};

}  // namespace detail
}  // namespace kx

// Defines PyInit_<name>, the module's only exported symbol. `exec` binds the
// module's contents through a kx::module_builder.
#define KX_MODULE(NAME, EXEC)                                                                    \
    namespace kx_module {                                                                        \
    inline constexpr char name[] = #NAME;                                                        \
    using guard = ::kx::detail::module_guard<name>;                                              \
    inline PyModuleDef_Slot slots[] = {                                                          \
        {Py_mod_create, reinterpret_cast<void*>(guard::create)},                                 \
        {Py_mod_exec, reinterpret_cast<void*>(guard::exec<EXEC>)},                               \
        {0, nullptr},                                                                            \
    };                                                                                           \
    inline PyModuleDef def = {PyModuleDef_HEAD_INIT, #NAME, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr}; \
    }                                                                                            \
    PyMODINIT_FUNC PyInit_##NAME(void) { return PyModuleDef_Init(&kx_module::def); }
