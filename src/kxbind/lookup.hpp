// Look-ups and their caches: the name literal "sys"_n and the caches it
// carries, the module globals a body reads at call time, and a module's
// attributes.
//
// A global read through a name literal is served from that literal's cache
// while the dicts it was read from are unchanged: one dict watcher (api.hpp)
// moves a generation counter on any change to a module's globals, to the
// builtins or to a watched module's dict, and an entry of an older generation
// is read again. So a replaced, deleted or added global — by setattr, through
// the module's __dict__, by monkeypatch or its undoing — is what the next
// look-up sees, exactly as without a cache. A miss is never cached. The
// cached value is borrowed from the dict that holds it, which cannot drop it
// without the watcher hearing; what a look-up returns is owned, so a global
// replaced during the call that uses it stays alive for that call.
//
// The method cache of a literal is filled and read by method calls
// (call.hpp); its answers of isinstance and hasattr by the scope (scope.hpp).
#pragma once

#include "ref.hpp"

namespace kx {

// ---------------------------------------------------------------------------
// Interned names: "sys"_n is created once per process and compared by pointer
// first wherever CPython does so. Each name literal of a module carries the
// caches of its own look-ups: the global of that name, the module attribute
// of that name, and the method of that name on one type.

template <std::size_t N>
struct fixed_string {
    char data[N]{};
    constexpr fixed_string(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) data[i] = s[i];
    }
};

// How a cached method look-up is used (name_cache).
enum class method_mode : unsigned char { plain, shadowable, absent };

struct name_cache {
    // The global: `value`, borrowed from `globals` or the builtins, while the
    // watched dicts are at `generation`.
    PyObject* globals = nullptr;
    PyObject* value = nullptr;
    std::uint64_t generation = 0;
    // The attribute of a module: `attr_value`, borrowed from the module's
    // dict `attr_dict` (watched too), while the dicts are at `attr_generation`.
    PyObject* attr_dict = nullptr;
    PyObject* attr_value = nullptr;
    std::uint64_t attr_generation = 0;
    // The method: `method` is the unbound method of this name on `type`
    // while the type's version tag is `version`, unless an object's own dict
    // holds the name (`mode` shadowable: the type's objects have one). Both are
    // borrowed, as in the interpreter's own type cache, so that the cache
    // keeps no class alive: an interpreter gives each version tag to one type
    // only, and any change to the type or its bases (which could drop the
    // method) gives it a new one. So the entry is used only while `type` is
    // the type of a live object, which keeps it alive, and still has the tag
    // `version`, which keeps the method alive; a freed type whose address
    // comes back for a new one comes back with another tag.
    PyTypeObject* type = nullptr;
    PyObject* method = nullptr;
    unsigned int version = 0;
    // Or, with `method` NULL and `mode` absent: the type has no attribute of
    // this name, so an object's attribute is its own dict's entry
    // (api::method_kind::absent).
    method_mode mode = method_mode::plain;
    Py_ssize_t dict_offset = 0;  // where the object's own dict is (stable-ABI build)
    // The stable-ABI build only: the type, held (see api::hold_cached_type).
    PyObject* held_type = nullptr;
    // str.startswith (-1) or str.endswith (+1): called as the C function
    // behind them when the argument is an exact str.
    int tailmatch = 0;
    // Answers that follow from an object's type (scope.hpp), for objects of
    // one type while its version tag stays, borrowed as the method is: of
    // isinstance(obj, <this class name>, others...) while the watched dicts
    // are at `answer_generation` and the globals are `answer_globals`, and
    // of hasattr(obj, <this name>).
    std::uint64_t answer_generation = 0;
    PyObject* answer_globals = nullptr;
    PyTypeObject* answer_type = nullptr;
    unsigned int answer_version = 0;
    PyObject* answer_others[2] = {};
    bool answer = false;
    PyTypeObject* has_type = nullptr;
    unsigned int has_version = 0;
    bool has = false;
    // The method's C function, where it is a built-in type's method
    // descriptor (full API build).
    PyCFunction cmeth = nullptr;
    int cflags = 0;
    bool underscore = false;  // the name begins with "_"
};

class name : public handle {
public:
    name(PyObject* s, name_cache* cache) : handle(s), cache_(cache) {}
    name_cache& cache() const { return *cache_; }
    bool underscore() const { return cache_->underscore; }  // begins with "_"

private:
    // Two words, passed in registers: a name is handed by value.
    name_cache* cache_;
};

template <fixed_string S>
inline name interned() {
    static PyObject* text = nullptr;
    static name_cache cache{.underscore = S.data[0] == '_'};
    if (text == nullptr) {
        text = PyUnicode_InternFromString(S.data);
        if (text == nullptr) raise();
    }
    return name(text, &cache);
}

namespace literals {
template <fixed_string S>
inline name operator""_n() {
    return interned<S>();
}
}  // namespace literals
using namespace literals;

// ---------------------------------------------------------------------------
// Globals: the module's dict, then the builtins, as LOAD_GLOBAL reads them.

namespace detail {

[[noreturn]] KX_NOINLINE inline void not_defined(handle name) {
    ref msg = check(PyUnicode_FromFormat("name '%U' is not defined", name.ptr()));
    ref exc = check(PyObject_CallFunctionObjArgs(PyExc_NameError, msg.ptr(), nullptr));
    check_int(PyObject_SetAttrString(exc.ptr(), "name", name.ptr()));
    PyErr_SetObject(PyExc_NameError, exc.ptr());
    raise();
}

// The global `name`, never cached.
inline ref global(PyObject* globals, PyObject* builtins, handle name) {
    PyObject* value = nullptr;
    if (check_int(PyDict_GetItemRef(globals, name.ptr(), &value)) == 1) return ref::steal(value);
    if (check_int(PyDict_GetItemRef(builtins, name.ptr(), &value)) == 1) return ref::steal(value);
    not_defined(name);
}

KX_NOINLINE inline ref refill_global(PyObject* globals, PyObject* builtins, name n) {
    // The generation is read first: a look-up can run code (a key's
    // __eq__) that changes the dicts, and then the entry is stale at once.
    std::uint64_t generation = api::watch->generation;
    ref value = global(globals, builtins, n);
    if (api::caching()) {
        name_cache& c = n.cache();
        c.globals = globals;
        c.value = value.ptr();
        c.generation = generation;
    }
    return value;
}

// The global of a name literal, from its cache while the dicts are unchanged.
KX_INLINE ref global(PyObject* globals, PyObject* builtins, name n) {
    const name_cache& c = n.cache();
    if (c.generation == api::watch->generation && c.globals == globals) return ref::borrow(c.value);
    return refill_global(globals, builtins, n);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// obj.name

namespace detail {
// module.name: the module type has no attribute of its own without a leading
// underscore and cannot gain one, so such a name found in the module's dict
// is the attribute; anything else goes the general way (a module __getattr__
// and the error message included). `name` is a str without a leading
// underscore.
inline ref module_attr(PyObject* module, PyObject* name) {
    PyObject* value = nullptr;
    if (check_int(PyDict_GetItemRef(PyModule_GetDict(module), name, &value)) == 1) return ref::steal(value);
    return check(PyObject_GetAttr(module, name));
}
}  // namespace detail

inline ref handle::attr(handle name) const {
    if (PyModule_CheckExact(p_) && PyUnicode_CheckExact(name.ptr()) && PyUnicode_GetLength(name.ptr()) > 0 &&
        PyUnicode_ReadChar(name.ptr(), 0) != '_')
        return detail::module_attr(p_, name.ptr());
    return check(PyObject_GetAttr(p_, name.ptr()));
}

// The same through a name literal: a module's attribute is served from the
// literal's cache while the module's dict is unchanged, as a global is.
inline ref handle::attr(name n) const {
    if (!PyModule_CheckExact(p_) || n.underscore()) return check(PyObject_GetAttr(p_, n.ptr()));
    name_cache& c = n.cache();
    PyObject* dict = PyModule_GetDict(p_);
    if (c.attr_generation == api::watch->generation && c.attr_dict == dict) return ref::borrow(c.attr_value);
    std::uint64_t generation = api::watch->generation;
    ref value = attr(static_cast<handle>(n));
    // Only a value that the module's dict holds is cached, and only once
    // the dict is watched: then no change to it goes unheard.
    if (api::caching()) {
        PyObject* held = nullptr;
        if (PyDict_GetItemRef(dict, n.ptr(), &held) == 1 && held == value.ptr() && api::watch_dict(dict) == 0) {
            c.attr_dict = dict;
            c.attr_value = held;
            c.attr_generation = generation;
        }
        Py_XDECREF(held);
        PyErr_Clear();
    }
    return value;
}

}  // namespace kx
