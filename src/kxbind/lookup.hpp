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

// What a name literal caches: one record per literal, in five parts. Each
// part is written only by the file of the look-up it serves (the global and
// the module attribute here, the method by call.hpp, the answers of
// isinstance and hasattr by scope.hpp), and is defined here only because the
// record holds them all. One record rather than one per cache: a name
// literal is two words, its text and this record, handed in registers
// (lookup.hpp's and call.hpp's inlined fast paths take it that way); a
// pointer per cache would make it six.

// The global: `value`, borrowed from `globals` or the builtins, while the
// watched dicts are at `generation`.
struct global_entry {
    PyObject* globals = nullptr;
    PyObject* value = nullptr;
    std::uint64_t generation = 0;
};

// The attribute of a module: `value`, borrowed from the module's dict `dict`
// (watched too), while the dicts are at `generation`.
struct module_attr_entry {
    PyObject* dict = nullptr;
    PyObject* value = nullptr;
    std::uint64_t generation = 0;
};

// How a cached method look-up is used.
enum class method_mode : unsigned char { plain, shadowable, absent };

// The method: `fn` is the unbound method of this name on `type` while the
// type's version tag is `version`, unless an object's own dict holds the
// name (`mode` shadowable: the type's objects have one). Both are borrowed,
// as in the interpreter's own type cache, so that the cache keeps no class
// alive: an interpreter gives each version tag to one type only, and any
// change to the type or its bases (which could drop the method) gives it a
// new one. So the entry is used only while `type` is the type of a live
// object, which keeps it alive, and still has the tag `version`, which keeps
// the method alive; a freed type whose address comes back for a new one
// comes back with another tag.
struct method_entry {
    PyTypeObject* type = nullptr;
    PyObject* fn = nullptr;
    unsigned int version = 0;
    // Or, with `fn` NULL and `mode` absent: the type has no attribute of
    // this name, so an object's attribute is its own dict's entry
    // (api::method_kind::absent).
    method_mode mode = method_mode::plain;
    Py_ssize_t dict_offset = 0;  // where the object's own dict is (stable-ABI build)
    // The stable-ABI build only: the type, held (see api::hold_cached_type).
    PyObject* held_type = nullptr;
    // str.startswith (-1) or str.endswith (+1): called as the C function
    // behind them when the argument is an exact str.
    int tailmatch = 0;
    // The method's C function, where it is a built-in type's method
    // descriptor that applies to `type` (full API build).
    PyCFunction cmeth = nullptr;
    int cflags = 0;
};

// Answers that follow from an object's type, for objects of one type while
// its version tag stays, the type borrowed as the method's is. Of
// isinstance(obj, <this class name>, others...), while the watched dicts are
// at `generation` and the globals are `globals`:
struct isinstance_entry {
    std::uint64_t generation = 0;
    PyObject* globals = nullptr;
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    PyObject* others[2] = {};
    bool answer = false;
};

// and of hasattr(obj, <this name>).
struct hasattr_entry {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    bool answer = false;
};

struct name_cache {
    global_entry global;
    module_attr_entry module_attr;
    method_entry method;
    isinstance_entry isinstance;
    hasattr_entry hasattr;
    bool underscore = false;  // the name begins with "_"
};

class name_literal : public handle {
public:
    name_literal(PyObject* s, name_cache* cache) : handle(s), cache_(cache) {}
    name_cache& cache() const { return *cache_; }
    bool underscore() const { return cache_->underscore; }  // begins with "_"

private:
    // Two words, passed in registers: a name is handed by value.
    name_cache* cache_;
};

template <fixed_string S>
inline name_literal interned() {
    static PyObject* text = nullptr;
    static name_cache cache{
        .global = {}, .module_attr = {}, .method = {}, .isinstance = {}, .hasattr = {}, .underscore = S.data[0] == '_'};
    if (text == nullptr) {
        text = PyUnicode_InternFromString(S.data);
        if (text == nullptr) raise();
    }
    return name_literal(text, &cache);
}

namespace literals {
template <fixed_string S>
inline name_literal operator""_n() {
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

KX_NOINLINE inline ref refill_global(PyObject* globals, PyObject* builtins, name_literal n) {
    // The generation is read first: a look-up can run code (a key's
    // __eq__) that changes the dicts, and then the entry is stale at once.
    std::uint64_t generation = api::watch->generation;
    ref value = global(globals, builtins, n);
    if (api::caching()) {
        global_entry& c = n.cache().global;
        c.globals = globals;
        c.value = value.ptr();
        c.generation = generation;
    }
    return value;
}

// The global of a name literal, from its cache while the dicts are unchanged.
KX_INLINE ref global(PyObject* globals, PyObject* builtins, name_literal n) {
    const global_entry& c = n.cache().global;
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
inline ref handle::attr(name_literal n) const {
    if (!PyModule_CheckExact(p_) || n.underscore()) return check(PyObject_GetAttr(p_, n.ptr()));
    module_attr_entry& c = n.cache().module_attr;
    PyObject* dict = PyModule_GetDict(p_);
    if (c.generation == api::watch->generation && c.dict == dict) return ref::borrow(c.value);
    std::uint64_t generation = api::watch->generation;
    ref value = attr(static_cast<handle>(n));
    // Only a value that the module's dict holds is cached, and only once
    // the dict is watched: then no change to it goes unheard.
    if (api::caching()) {
        PyObject* held = nullptr;
        if (PyDict_GetItemRef(dict, n.ptr(), &held) == 1 && held == value.ptr() && api::watch_dict(dict) == 0) {
            c.dict = dict;
            c.value = held;
            c.generation = generation;
        }
        Py_XDECREF(held);
        PyErr_Clear();
    }
    return value;
}

}  // namespace kx
