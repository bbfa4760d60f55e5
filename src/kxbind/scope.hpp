// The scope: what a body sees of its function — its globals, read at call
// time (lookup.hpp), its cells, and the builtins it calls answered without a
// call while they are still the builtins: isinstance, hasattr, len, print and
// the import statement. Its except clauses are statements.hpp's.
#pragma once

#include "values.hpp"

namespace kx {

class handling;

namespace detail {

// The builtins that some look-ups answer without a call, found at the first
// module's execution. Each is checked to be the builtins module's own
// function of that name, so that a replacement made before the import is not
// taken for it; NULL (no fast path) otherwise.
struct original_builtins {
    PyObject* isinstance = nullptr;
    PyObject* hasattr = nullptr;
    PyObject* len = nullptr;
    PyObject* print = nullptr;
    // The interpreter's sys dict, where print finds sys.stdout; NULL (no
    // print fast path) where the module `sys` imports as is another one.
    PyObject* sysdict = nullptr;
};
inline original_builtins originals;

inline PyObject* original_builtin(PyObject* builtins_module, const char* name) {
    PyObject* fn = PyObject_GetAttrString(builtins_module, name);
    if (fn == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    bool genuine = PyCFunction_Check(fn) && PyCFunction_GetSelf(fn) == builtins_module;
    if (genuine) {
        PyObject* fn_name = PyObject_GetAttrString(fn, "__name__");
        genuine = fn_name && PyUnicode_Check(fn_name) && PyUnicode_CompareWithASCIIString(fn_name, name) == 0;
        Py_XDECREF(fn_name);
        PyErr_Clear();
    }
    if (!genuine) Py_CLEAR(fn);
    return fn;  // kept for the life of the process
}

inline void take_original_builtins() {
    if (originals.isinstance) return;
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (builtins == nullptr) raise();
    originals.isinstance = original_builtin(builtins, "isinstance");
    originals.hasattr = original_builtin(builtins, "hasattr");
    originals.len = original_builtin(builtins, "len");
    originals.print = original_builtin(builtins, "print");
    Py_DECREF(builtins);
    // The sys module's dict is the interpreter's: its `modules` is the
    // dict that sys.modules is.
    PyObject* sys = PyImport_ImportModule("sys");
    if (sys == nullptr) raise();
    PyObject* dict = PyModule_GetDict(sys);
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict, "modules"_n.ptr(), &found) < 0) PyErr_Clear();
    if (found != nullptr && found == modules) originals.sysdict = Py_NewRef(dict);  // kept for the life of the process
    Py_XDECREF(found);
    Py_DECREF(sys);
}

// Types whose `__class__` is their type and cannot be made otherwise: for
// their objects, isinstance with a class whose metaclass is exactly `type` is
// a subclass test and nothing else.
inline bool plain_builtin_type(PyTypeObject* t) {
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyList_Type || t == &PyTuple_Type ||
           t == &PyDict_Type || t == Py_TYPE(Py_None) || t == &PyBool_Type || t == &PyFloat_Type ||
           t == &PyBytes_Type || t == &PySet_Type || t == &PyFrozenSet_Type;
}

// The answer of isinstance(obj, cls) where it needs no call: 1 or 0, or -1
// where PyObject_IsInstance must be asked. `plain` caches whether obj's type
// is one of the above (-1: not asked yet).
inline int instance_of_type(PyTypeObject* type, PyObject* cls, int* plain) {
    if (reinterpret_cast<PyObject*>(type) == cls) return 1;
    if (!PyType_CheckExact(cls)) return -1;
    // PyObject_IsInstance answers yes from the type alone, and no only
    // after asking the object's __class__, which these types fix.
    if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls))) return 1;
    if (*plain < 0) *plain = plain_builtin_type(type);
    return *plain ? 0 : -1;
}

#if KX_FULL_API
// hasattr(obj, name) answered from the type alone, where the type's
// attribute look-up is the generic one and its objects have no dict of their
// own: 1 where the name is a Python function, or a built-in method or slot
// wrapper that applies to the object's type (binding cannot fail), 0 where neither
// the type nor its bases have the name (the look-up could only fail). -1
// where the look-up must run: another type's method descriptor stored in a
// class raises TypeError when bound, and hasattr lets that through.
inline int has_from_type(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0 ||
        (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || !PyUnicode_CheckExact(name))
        return -1;
    PyObject* descr = _PyType_Lookup(type, name);  // borrowed, from the type cache
    if (descr == nullptr) return PyErr_Occurred() ? -1 : 0;
    if (PyFunction_Check(descr)) return 1;
    if ((Py_IS_TYPE(descr, &PyMethodDescr_Type) || Py_IS_TYPE(descr, &PyWrapperDescr_Type)) &&
        PyObject_TypeCheck(obj, PyDescr_TYPE(descr)))
        return 1;
    return -1;
}
#else
inline int has_from_type(PyObject*, PyObject*) { return -1; }
#endif

}  // namespace detail

class scope {
public:
    scope(PyObject* function, PyObject* globals, PyObject* builtins, PyObject* cells)
        : function_(function), globals_(globals), builtins_(builtins), cells_(cells) {}

    // A global read through a name literal, cached.
    KX_INLINE ref operator()(name_literal n) const { return detail::global(globals_, builtins_, n); }

    // A global read through any other name object, never cached.
    ref operator()(handle name) const { return detail::global(globals_, builtins_, name); }

    // isinstance(obj, A) or isinstance(obj, (A, B, ...)) with every name read
    // as a global at call time, in Python's order; while `isinstance` is still
    // the builtin it is not called through Python.
    template <class... Names>
    KX_INLINE bool isinstance(handle obj, name_literal cls_name, Names... more) const {
        if constexpr (sizeof...(Names) <= 2) {
            PyTypeObject* type = Py_TYPE(obj.ptr());
            const isinstance_entry& c = cls_name.cache().isinstance;
            if (c.generation == api::watch->generation && c.type == type && c.globals == globals_ &&
                api::unchanged(type, c.version) && others_are(c, more...))
                return c.answer;
        }
        return isinstance_now(obj, cls_name, more...);
    }

    template <class... Names>
    KX_NOINLINE bool isinstance_now(handle obj, name_literal cls_name, Names... more) const {
        PyTypeObject* type = Py_TYPE(obj.ptr());
        isinstance_entry& c = cls_name.cache().isinstance;
        constexpr bool keyed = sizeof...(Names) <= 2;  // the further names fit the entry
        std::uint64_t generation = api::watch->generation;
        ref fn = (*this)("isinstance"_n);
        ref classes[] = {(*this)(cls_name), (*this)(more)...};
        if (fn.ptr() == detail::originals.isinstance) {
            int plain = -1;
            bool from_type = true;  // the answer follows from the type alone
            bool result = false;
            for (const ref& cls : classes) {
                int answer = detail::instance_of_type(type, cls.ptr(), &plain);
                if (answer < 0) {
                    from_type = false;
                    answer = check_int(PyObject_IsInstance(obj.ptr(), cls.ptr()));
                }
                if (answer) {
                    result = true;
                    break;
                }
            }
            if constexpr (keyed) {
                if (from_type && api::caching() && api::type_version(type) != 0) {
                    c.generation = generation;
                    c.globals = globals_;
                    c.type = type;
                    c.version = api::type_version(type);
                    PyObject* others[] = {more.ptr()..., nullptr, nullptr};
                    c.others[0] = others[0];
                    c.others[1] = others[1];
                    c.answer = result;
                }
            }
            return result;
        }
        if constexpr (sizeof...(Names) == 0) {
            return fn({obj, classes[0]}).truthy();
        } else {
            ref group = check(PyTuple_New(1 + sizeof...(Names)));
            for (Py_ssize_t i = 0; i <= static_cast<Py_ssize_t>(sizeof...(Names)); ++i)
                PyTuple_SetItem(group.ptr(), i, classes[i].release());
            return fn({obj, group}).truthy();
        }
    }

    // bool(hasattr(obj, attr)), the builtin answered without a call.
    bool hasattr(handle obj, handle attr) const {
        ref fn;
        if (global_is("hasattr"_n, detail::originals.hasattr, fn)) {
            if (detail::has_from_type(obj.ptr(), attr.ptr()) == 1) return true;
            return has_attr_now(obj, attr);
        }
        return fn({obj, attr}).truthy();
    }

    // The same through a name literal: an answer that follows from the type
    // alone is kept in the literal's cache for objects of that type while
    // its version tag stays (any change to the type or its bases moves it).
    bool hasattr(handle obj, name_literal attr) const {
        ref fn;
        if (!global_is("hasattr"_n, detail::originals.hasattr, fn)) return fn({obj, attr}).truthy();
        PyTypeObject* type = Py_TYPE(obj.ptr());
        hasattr_entry& c = attr.cache().hasattr;
        if (c.type == type && c.version != 0 && api::unchanged(type, c.version)) return c.answer;
        int answer = detail::has_from_type(obj.ptr(), attr.ptr());
        if (answer < 0) return has_attr_now(obj, attr);
        if (api::type_version(type) != 0) {
            c.type = type;
            c.version = api::type_version(type);
            c.answer = answer == 1;
        }
        return answer == 1;
    }

    // len(obj), the builtin answered without a call.
    ref len(handle obj) const {
        ref fn;
        if (global_is("len"_n, detail::originals.len, fn)) {
            Py_ssize_t n = PyObject_Size(obj.ptr());
            if (n < 0) raise();
            return check(PyLong_FromSsize_t(n));
        }
        return fn(obj);
    }

    // print(value) while `print` is still the builtin: what it does with one
    // argument and its defaults, without the call — sys.stdout read now
    // (None: nothing is written), its `write` looked up before str(value)
    // is made, and then "\n" written the same way.
    ref print(handle value) const {
        ref fn;
        if (!global_is("print"_n, detail::originals.print, fn) || detail::originals.sysdict == nullptr) {
            if (fn.is_null()) fn = (*this)("print"_n);
            return fn(value);
        }
        PyObject* found = nullptr;
        if (check_int(PyDict_GetItemRef(detail::originals.sysdict, "stdout"_n.ptr(), &found)) == 0)
            raise(PyExc_RuntimeError, "lost sys.stdout");
        ref file = ref::steal(found);
        if (file.is_none()) return none();
        file.method("write"_n)(value.str());
        file.method("write"_n)("\n"_n);
        return none();
    }

    // `import name` inside a function: the statement calls the builtins'
    // __import__ each time it runs, so a module in sys.modules (or a
    // replaced __import__) is what the body gets.
    ref import(handle name) const {
        PyObject* import_ = nullptr;
        if (check_int(PyDict_GetItemRef(builtins_, "__import__"_n.ptr(), &import_)) == 0)
            raise(PyExc_ImportError, "__import__ not found");
        return ref::steal(import_)({name, handle(globals_), Py_None, Py_None, 0_i});
    }

    handle cell(Py_ssize_t i) const { return PyTuple_GetItem(cells_, i); }
    handle function_object() const { return function_; }

    // `except <name>:` (or `except (A, B):`) and `except A: ... except B:`
    // inside a C++ catch of py_error (statements.hpp).
    [[nodiscard]] handling except(std::initializer_list<handle> names) const;
    [[nodiscard]] handling except(handle name) const;
    struct caught;
    [[nodiscard]] caught except_clauses(std::initializer_list<handle> names) const;

private:
    // Whether the global `n` is `original` (a builtin kept for the life of
    // the process); where it is not, `value` is set to what it is.
    bool global_is(name_literal n, PyObject* original, ref& value) const {
        const global_entry& c = n.cache().global;
        if (c.generation == api::watch->generation && c.globals == globals_ && c.value == original &&
            original != nullptr)
            return true;
        value = (*this)(n);
        return value.ptr() == original;
    }

    static bool has_attr_now(handle obj, handle attr) {
        PyObject* value = nullptr;
        int found = check_int(PyObject_GetOptionalAttr(obj.ptr(), attr.ptr(), &value));
        Py_XDECREF(value);
        return found == 1;
    }

    template <class... Names>
    KX_INLINE static bool others_are(const isinstance_entry& c, Names... more) {
        PyObject* others[] = {more.ptr()..., nullptr, nullptr};
        return c.others[0] == others[0] && c.others[1] == others[1];
    }

    PyObject* function_;
    PyObject* globals_;
    PyObject* builtins_;
    PyObject* cells_;
};

}  // namespace kx
