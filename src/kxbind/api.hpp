// The two builds, and everything in which they differ.
//
// By default the core is built against the running CPython's full C API: a
// cpXY binary with inline reference counts, dict watchers that keep cached
// global look-ups exact, and method look-ups that make no bound method. With
// meson's option -Dpython.allow_limited_api=true it is built against the
// stable ABI: one abi3 binary for every later CPython, whose method look-ups
// make no bound method only on types that cannot change, and whose global
// and module-attribute look-ups are cached where the running interpreter
// offers dict watchers (see `dict_watchers` below) and read per call where
// it does not. What the two builds read differently is defined here, and
// the rest of the core calls it; four shortcuts that only the full API
// allows are written beside the code they shorten, each under
// `#if KX_FULL_API`: a built-in's C function (and set()) called directly
// (call.hpp), two small ints compared in place (operators.hpp), an
// f-string's characters copied into the new str (values.hpp) and hasattr
// answered from the type (scope.hpp). Modules never see the difference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#ifdef Py_LIMITED_API
#define KX_FULL_API 0
#else
#define KX_FULL_API 1
#endif

// Out of line: kept out of the frames a recursion passes through, and off
// the paths that run on every call.
#if defined(__GNUC__) || defined(__clang__)
#define KX_NOINLINE __attribute__((noinline))
#define KX_COLD __attribute__((noinline, cold))
#define KX_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define KX_NOINLINE __declspec(noinline)
#define KX_COLD __declspec(noinline)
#define KX_INLINE __forceinline
#else
#define KX_NOINLINE
#define KX_COLD
#define KX_INLINE inline
#endif

namespace kx::api {

// ---------------------------------------------------------------------------
// Dict watchers: one for the whole package in this interpreter. It moves
// `generation` on any change to a dict it watches (a module's globals, the
// builtins), so a look-up cached under an older generation is made again.

struct watch_state {
    int watcher = -1;  // -1: no watcher slot was free, nothing is cached
    std::uint64_t generation = 1;
};

// The state shared by every module of the package; set when the first module
// executes. Until then, and in the stable-ABI build, nothing is cached.
inline watch_state no_watch;
inline watch_state* watch = &no_watch;

// The dict watcher functions. The full API declares them. The stable ABI
// does not include them, yet every CPython the abi3 binary can load in (3.13
// and later) has them as public C API, which changes only after deprecation:
// the abi3 build refers to them weakly, so that it still loads where they
// are missing, and asks at run time whether the interpreter has them. An
// interpreter without them (or a platform without weak references) reads
// globals per call, as does one whose watcher slots are all taken.
#if KX_FULL_API
inline bool dict_watchers() { return true; }
#elif defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
extern "C" {
// As the full C API declares them, with the event (an enum there) as int.
__attribute__((weak)) int PyDict_AddWatcher(int (*callback)(int, PyObject*, PyObject*, PyObject*));
__attribute__((weak)) int PyDict_Watch(int watcher_id, PyObject* dict);
}
inline bool dict_watchers() { return PyDict_AddWatcher != nullptr && PyDict_Watch != nullptr; }
#else
inline bool dict_watchers() { return false; }
inline int PyDict_AddWatcher(int (*)(int, PyObject*, PyObject*, PyObject*)) { return -1; }
inline int PyDict_Watch(int, PyObject*) { return -1; }
#endif

#if KX_FULL_API
using dict_event = PyDict_WatchEvent;
#else
using dict_event = int;
#endif

inline int on_dict_event(dict_event, PyObject*, PyObject*, PyObject*) noexcept {
    ++watch->generation;
    return 0;
}

// Finds the package's watcher in the interpreter's dict, or registers it. The
// five modules are separate shared objects: the state lives in the first one
// that runs this and the others reach it through a capsule. When the
// interpreter has no watcher slot left, or no dict watchers at all, look-ups
// are simply not cached.
inline int start_watching() {
    if (watch != &no_watch) return 0;
    static const char capsule_name[] = "kraxo_installer.kxbind.dict_watcher";
    PyObject* idict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (idict == nullptr) return -1;
    PyObject* key = PyUnicode_InternFromString(capsule_name);
    if (key == nullptr) return -1;
    PyObject* capsule = nullptr;
    int found = PyDict_GetItemRef(idict, key, &capsule);
    if (found < 0) {
        Py_DECREF(key);
        return -1;
    }
    if (found == 1) {
        auto* state = static_cast<watch_state*>(PyCapsule_GetPointer(capsule, capsule_name));
        Py_DECREF(capsule);
        Py_DECREF(key);
        if (state == nullptr) return -1;
        watch = state;
        return 0;
    }
    // Lives as long as the process: the capsule has no destructor, since a
    // module of the package may still read it while the interpreter ends.
    auto* state = new watch_state;
    watch = state;
    if (dict_watchers()) {
        state->watcher = PyDict_AddWatcher(on_dict_event);
        if (state->watcher < 0) PyErr_Clear();  // every slot taken: per-call look-ups
    }
    capsule = PyCapsule_New(state, capsule_name, nullptr);
    int r = capsule ? PyDict_SetItem(idict, key, capsule) : -1;
    Py_XDECREF(capsule);
    Py_DECREF(key);
    return r;
}

inline int watch_dict(PyObject* dict) {
    if (watch->watcher < 0) return 0;
    return PyDict_Watch(watch->watcher, dict);
}

// Whether look-ups are cached: while the package holds a dict watcher.
inline bool caching() { return watch->watcher >= 0; }

// The interpreter's recursion counter around a call of a built function. The
// full API build relies on the C stack bound alone (stack.hpp), as CPython's
// own C functions called through vectorcall do; the stable-ABI build keeps the
// counter as well.
#if KX_FULL_API
inline bool enter_call() { return true; }
inline void leave_call() {}
#else
inline bool enter_call() { return Py_EnterRecursiveCall(" while calling a Python object") == 0; }
inline void leave_call() { Py_LeaveRecursiveCall(); }
#endif

// ---------------------------------------------------------------------------
// Method look-up as Python's `obj.name(...)` does it, without a bound method
// where the method is a plain method descriptor of the type that no instance
// attribute shadows.
//
// Returns 1 with `*out` the unbound method (to be called with `self` first),
// 0 with `*out` the attribute's value, -1 with an error set. `kind` says
// whether the unbound answer may be reused for other objects of the same
// type: while the type's version tag is `version` (any change to the type or
// its bases gives it a new one), and, where `shadowable`, while the object's
// own dict lacks the name (in the stable-ABI build, the dict at `dict_offset`).

struct method_kind {
    bool cacheable = false;
    bool shadowable = false;
    unsigned int version = 0;
    Py_ssize_t dict_offset = 0;
    // Returned with 0: neither the type nor its bases have the name, and its
    // objects use the generic look-up, so the attribute is their own dict's
    // entry (or AttributeError) while the type keeps `version`: where
    // `absent_where` finds that dict, `instance_value` reads it without the
    // general look-up.
    bool absent = false;
};

#if KX_FULL_API
inline unsigned int type_version(PyTypeObject* type) { return type->tp_version_tag; }
// Whether `type`, cached under `version`, still has it.
inline bool unchanged(PyTypeObject* type, unsigned int version) { return type->tp_version_tag == version; }
// Version tags tell a freed type from a new one at its address: the method
// cache holds no type.
inline void hold_cached_type(PyObject*&, PyTypeObject*) {}

// The object's own dict as `*dict` (a new reference, NULL where it has
// none); -1 with an error set. An object whose dict the interpreter manages
// (an instance of a class written in Python) keeps its attributes beside it
// until its dict is asked for, as `obj.__dict__` asks: asked for here, once.
inline int own_dict(PyObject* self, PyObject** dict) {
    if (PyType_HasFeature(Py_TYPE(self), Py_TPFLAGS_MANAGED_DICT)) {
        *dict = PyObject_GenericGetDict(self, nullptr);
        return *dict ? 0 : -1;
    }
    PyObject** dictptr = _PyObject_GetDictPtr(self);
    *dict = dictptr != nullptr && *dictptr != nullptr ? Py_NewRef(*dictptr) : nullptr;
    return 0;
}

// Whether the object's own dict holds `name`.
inline bool instance_dict_has(PyObject* self, PyObject* name, Py_ssize_t) {
    PyObject* dict = nullptr;
    if (own_dict(self, &dict) < 0) {
        PyErr_Clear();  // then the general look-up meets the error
        return true;
    }
    if (dict == nullptr) return false;
    int found = PyDict_Contains(dict, name);
    Py_DECREF(dict);
    if (found < 0) PyErr_Clear();  // then the general look-up meets the error
    return found != 0;
}

// The object's own dict's entry `name` as `*out` (a new reference): 1, or 0
// where the dict lacks it or the object has none; -1 with an error set.
inline int instance_value(PyObject* self, PyObject* name, Py_ssize_t, PyObject** out) {
    PyObject* dict = nullptr;
    *out = nullptr;
    if (own_dict(self, &dict) < 0) return -1;
    if (dict == nullptr) return 0;
    int found = PyDict_GetItemRef(dict, name, out);
    Py_DECREF(dict);
    return found;
}

// Whether objects of `type`, where `kind` says a name is absent from it,
// have a dict of their own (the answer can be cached); the place of that dict
// into `kind`.
inline bool absent_where(PyTypeObject*, method_kind*) { return true; }

inline int lookup_method(PyObject* self, PyObject* name, PyObject** out, method_kind* kind) {
    PyTypeObject* type = Py_TYPE(self);
    *kind = {};
    // As the interpreter's own method call looks up: a method descriptor of
    // the type (a function of a class written in Python included) is taken
    // unbound unless the object's own dict holds the name.
    if (type->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name)) {
        PyObject* descr = _PyType_LookupRef(type, name);
        unsigned int version = type->tp_version_tag;
        if (descr != nullptr && PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            // A method descriptor is not a data descriptor: an attribute of
            // the same name in the object's own dict comes first.
            int found = instance_value(self, name, 0, out);
            if (found != 0) {
                Py_DECREF(descr);
                return found < 0 ? -1 : 0;
            }
            kind->cacheable = version != 0;  // 0: the type has no valid tag
            kind->shadowable = type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
            kind->version = version;
            *out = descr;
            return 1;
        }
        if (descr == nullptr && version != 0 &&
            (type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT))) {
            kind->absent = true;
            kind->version = version;
        }
        Py_XDECREF(descr);
    }
    *out = PyObject_GetAttr(self, name);
    return *out ? 0 : -1;
}
#else
// The stable ABI shows neither a type's dict nor its version tag, so a method
// is taken unbound, and reused, only from a type that cannot change: an
// immutable type (every built-in type is one, and so are the types of the
// standard library's C modules) whose bases are all immutable, whose
// metatype is `type` and whose objects use the generic attribute look-up.
// Its method descriptor is what `type.name` gives; where its objects have a
// dict of their own, at the offset the type shows as `__dictoffset__`, that
// dict is looked into first, as Python does. A name with two leading
// underscores goes the general way: `type` has data descriptors of such
// names, which `type.name` would give instead. Everything else is called
// through the attribute's value.
//
// A type's version tag, where answers that follow from the type alone are
// cached under it, is what stands in for one here: a static type (one not
// made on the heap) that is immutable, as every built-in type is, can
// neither change nor be freed, and has the one tag 1 for the life of the
// process; every other type has none (0), and nothing is cached under it
// but the methods of immutable heap types, which the cache holds.
inline unsigned int type_version(PyTypeObject* type) {
    unsigned long flags = PyType_GetFlags(type);
    return (flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IMMUTABLETYPE)) == Py_TPFLAGS_IMMUTABLETYPE ? 1 : 0;
}
// Every entry here is for a type that cannot change: one with the tag 1, or
// an immutable heap type that the method cache holds.
inline bool unchanged(PyTypeObject*, unsigned int) { return true; }

// Without version tags, nothing tells a type that was freed from a new one
// made at its address. So the method cache holds the heap types it serves
// (immutable types made by C extensions, which their modules keep alive
// anyway; no class made in Python is served from it); a static type is never
// freed. `held` is the cache's slot; the type it held before is dropped last.
inline void hold_cached_type(PyObject*& held, PyTypeObject* type) {
    PyObject* previous = held;
    held = (PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) ? Py_NewRef(reinterpret_cast<PyObject*>(type)) : nullptr;
    Py_XDECREF(previous);
}

// As in the full build; `dict_offset` (not 0) is where the object keeps it.
inline int instance_value(PyObject* self, PyObject* name, Py_ssize_t dict_offset, PyObject** out) {
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + dict_offset);
    *out = nullptr;
    if (dict == nullptr) return 0;
    Py_INCREF(dict);
    int found = PyDict_GetItemRef(dict, name, out);
    Py_DECREF(dict);
    return found;
}

inline bool instance_dict_has(PyObject* self, PyObject* name, Py_ssize_t dict_offset) {
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + dict_offset);
    if (dict == nullptr) return false;
    Py_INCREF(dict);
    int found = PyDict_Contains(dict, name);
    Py_DECREF(dict);
    if (found < 0) PyErr_Clear();  // then the general look-up meets the error
    return found != 0;
}

inline bool is_builtin(PyTypeObject* type) {
    static PyTypeObject* const builtin[] = {&PyUnicode_Type, &PyBytes_Type, &PyLong_Type,  &PyFloat_Type,
                                            &PyList_Type,    &PyTuple_Type, &PyDict_Type,  &PySet_Type,
                                            &PyFrozenSet_Type};
    for (PyTypeObject* t : builtin)
        if (t == type) return true;
    return false;
}

inline bool immutable(PyTypeObject* type) { return (PyType_GetFlags(type) & Py_TPFLAGS_IMMUTABLETYPE) != 0; }

// What can be asked of `type` at the cost of a few calls: whether it may
// have methods fixed for all its objects.
inline bool maybe_fixed(PyTypeObject* type) {
    return is_builtin(type) ||
           (immutable(type) && Py_TYPE(reinterpret_cast<PyObject*>(type)) == &PyType_Type &&
            PyType_GetSlot(type, Py_tp_getattro) == reinterpret_cast<void*>(PyObject_GenericGetAttr));
}

// The rest, asked once a method descriptor was found: whether every base of
// `type` is immutable too, and where (0: nowhere) its objects keep a dict of
// their own. Answers no when anything it asks the type fails.
KX_NOINLINE inline bool fixed(PyTypeObject* type, Py_ssize_t* dict_offset) {
    *dict_offset = 0;
    if (is_builtin(type)) return true;
    auto* as_object = reinterpret_cast<PyObject*>(type);
    PyObject* mro = PyObject_GetAttrString(as_object, "__mro__");
    bool ok = mro != nullptr && PyTuple_Check(mro);
    for (Py_ssize_t i = 0, n = ok ? PyTuple_Size(mro) : 0; ok && i < n; ++i) {
        PyObject* base = PyTuple_GetItem(mro, i);
        ok = base != nullptr && PyType_Check(base) && immutable(reinterpret_cast<PyTypeObject*>(base));
    }
    Py_XDECREF(mro);
    PyObject* offset = ok ? PyObject_GetAttrString(as_object, "__dictoffset__") : nullptr;
    *dict_offset = offset ? PyLong_AsSsize_t(offset) : -1;
    Py_XDECREF(offset);
    PyErr_Clear();
    // Below zero: the dict sits after a variable-size object's items, or
    // the interpreter manages it; no fixed place to look.
    return ok && *dict_offset >= 0;
}

inline bool absent_where(PyTypeObject* type, method_kind* kind) {
    Py_ssize_t dict_offset = 0;
    if (!fixed(type, &dict_offset) || dict_offset <= 0) return false;
    kind->dict_offset = dict_offset;
    return true;
}

inline int lookup_method(PyObject* self, PyObject* name, PyObject** out, method_kind* kind) {
    PyTypeObject* type = Py_TYPE(self);
    *kind = {};
    bool dunder = !PyUnicode_Check(name) ||
                  (PyUnicode_GetLength(name) >= 2 && PyUnicode_ReadChar(name, 0) == '_' && PyUnicode_ReadChar(name, 1) == '_');
    PyObject* descr = nullptr;
    int on_type = -1;  // whether `type.name` exists; -1: not asked, or it failed
    if (!dunder && maybe_fixed(type)) {
        on_type = PyObject_GetOptionalAttr(reinterpret_cast<PyObject*>(type), name, &descr);
        if (on_type < 0) PyErr_Clear();  // the general look-up below meets the error again
    }
    Py_ssize_t dict_offset = 0;
    if (descr != nullptr && (PyType_GetFlags(Py_TYPE(descr)) & Py_TPFLAGS_METHOD_DESCRIPTOR) && fixed(type, &dict_offset)) {
        if (dict_offset != 0) {
            // Not a data descriptor: the object's own dict comes first.
            int found = instance_value(self, name, dict_offset, out);
            if (found != 0) {
                Py_DECREF(descr);
                return found < 0 ? -1 : 0;
            }
        }
        kind->cacheable = true;
        kind->shadowable = dict_offset != 0;
        kind->dict_offset = dict_offset;
        kind->version = type_version(type);
        *out = descr;
        return 1;
    }
    // Neither the type, nor its bases, nor `type` itself has the name; where
    // the answer is to be cached, `absent_where` tells whether it can be.
    kind->absent = on_type == 0;
    kind->version = type_version(type);
    Py_XDECREF(descr);
    *out = PyObject_GetAttr(self, name);
    return *out ? 0 : -1;
}
#endif

// ---------------------------------------------------------------------------
// A special method as the interpreter looks it up for `with`: on the
// object's type and its bases only (never on the metatype, nor in the
// object's own dict), then bound to the object through its __get__ where it
// has one. 1 with `*out` what to call (a new reference), 0 where the type
// lacks the name, -1 with an error set.

inline int bind_special(PyObject* obj, PyObject* descr, PyObject** out) {
    auto get = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(descr), Py_tp_descr_get));
    if (get == nullptr) {
        *out = descr;
        return 1;
    }
    *out = get(descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    Py_DECREF(descr);
    return *out ? 1 : -1;
}

#if KX_FULL_API
inline int lookup_special(PyObject* obj, PyObject* name, PyObject** out) {
    *out = nullptr;
    PyObject* descr = _PyType_LookupRef(Py_TYPE(obj), name);
    if (descr == nullptr) return PyErr_Occurred() ? -1 : 0;
    return bind_special(obj, descr, out);
}
#else
// The stable ABI shows neither a type's method resolution order nor its
// dict as C fields: both are read as the type's __mro__ and each class's
// __dict__.
inline int lookup_special(PyObject* obj, PyObject* name, PyObject** out) {
    *out = nullptr;
    // Interned once: a name made anew for each look-up would be a new key
    // each time for the interpreter's attribute caches.
    static PyObject* const mro_name = PyUnicode_InternFromString("__mro__");
    static PyObject* const dict_name = PyUnicode_InternFromString("__dict__");
    if (mro_name == nullptr || dict_name == nullptr) return -1;
    PyObject* mro = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), mro_name);
    if (mro == nullptr) return -1;
    PyObject* descr = nullptr;
    int found = PyTuple_Check(mro) ? 0 : -1;
    if (found < 0) PyErr_SetString(PyExc_TypeError, "a type's __mro__ must be a tuple");
    for (Py_ssize_t i = 0, n = found == 0 ? PyTuple_Size(mro) : 0; found == 0 && i < n; ++i) {
        PyObject* dict = PyObject_GetAttr(PyTuple_GetItem(mro, i), dict_name);
        found = dict ? PyMapping_GetOptionalItem(dict, name, &descr) : -1;
        Py_XDECREF(dict);
    }
    Py_DECREF(mro);
    return found == 1 ? bind_special(obj, descr, out) : found;
}
#endif

// ---------------------------------------------------------------------------
// The name CPython's own messages give a type, its tp_name (a new reference,
// NULL with an error set): the bare name of a class made in Python, the
// dotted one of a type made in C (`re.Pattern`).

#if KX_FULL_API
inline PyObject* type_name(PyTypeObject* type) { return PyUnicode_FromString(type->tp_name); }
#else
// The stable ABI does not show tp_name. A class made by a class statement
// is a heap type that can change, named by its bare name; a type made in C
// is static, or made from a spec and (as every type of the standard
// library's C modules) immutable, named by its module and name. A heap type
// made in C that can still change is named bare here.
inline PyObject* type_name(PyTypeObject* type) {
    unsigned long flags = PyType_GetFlags(type);
    bool python_class = (flags & Py_TPFLAGS_HEAPTYPE) && !(flags & Py_TPFLAGS_IMMUTABLETYPE);
    return python_class ? PyType_GetName(type) : PyType_GetFullyQualifiedName(type);
}
#endif

// ---------------------------------------------------------------------------
// Items of an exact list or tuple, borrowed, without a call per item where
// the API allows it. The caller checks the exact type.

#if KX_FULL_API
inline Py_ssize_t list_size(PyObject* l) { return PyList_GET_SIZE(l); }
inline PyObject* list_item(PyObject* l, Py_ssize_t i) { return PyList_GET_ITEM(l, i); }
inline Py_ssize_t tuple_size(PyObject* t) { return PyTuple_GET_SIZE(t); }
inline PyObject* tuple_item(PyObject* t, Py_ssize_t i) { return PyTuple_GET_ITEM(t, i); }
#else
inline Py_ssize_t list_size(PyObject* l) { return PyList_Size(l); }
inline PyObject* list_item(PyObject* l, Py_ssize_t i) { return PyList_GetItem(l, i); }
inline Py_ssize_t tuple_size(PyObject* t) { return PyTuple_Size(t); }
inline PyObject* tuple_item(PyObject* t, Py_ssize_t i) { return PyTuple_GetItem(t, i); }
#endif

// ---------------------------------------------------------------------------
// The exception being handled (what sys.exception() gives), set for the body
// of an except clause and restored after it, as the interpreter does when it
// enters and leaves one. `handled_push` returns what was there before (a new
// reference or NULL), `handled_pop` puts it back and drops the reference.

#if KX_FULL_API
// Exactly the interpreter's own slot: what is restored is what was there,
// even where that was "nothing" in a generator's frame above a handler.
inline PyObject* handled_push(PyObject* exc) {
    _PyErr_StackItem* item = PyThreadState_Get()->exc_info;
    PyObject* previous = item->exc_value;
    item->exc_value = Py_NewRef(exc);
    return previous;
}
inline void handled_pop(PyObject* previous) {
    _PyErr_StackItem* item = PyThreadState_Get()->exc_info;
    PyObject* current = item->exc_value;
    item->exc_value = previous;
    Py_XDECREF(current);
}
#else
// The stable ABI shows only the innermost exception being handled anywhere
// up the stack; that is what is saved and restored.
inline PyObject* handled_push(PyObject* exc) {
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(exc);
    return previous;
}
inline void handled_pop(PyObject* previous) {
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
}
#endif

}  // namespace kx::api
