// Owning references, Python errors as C++ exceptions, and small helpers named
// after the Python they perform. Every helper checks its result and throws
// `py_error` when CPython reports a failure, so a module body reads as a
// sequence of Python steps and never tests a return code or counts references.
#pragma once

#include "api.hpp"

#include <array>
#include <cstring>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <vector>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kx {

// A Python exception is set; the function boundary turns this into NULL.
struct py_error {};

[[noreturn]] inline void raise() { throw py_error{}; }

template <class... A>
[[noreturn]] inline void raise(PyObject* type, const char* fmt, A... a) {
    if constexpr (sizeof...(A) == 0)
        PyErr_SetString(type, fmt);
    else
        PyErr_Format(type, fmt, a...);
    throw py_error{};
}

class ref;
class arg;
class name;
class method_call;

// A borrowed, non-owning view of a Python object. It carries the
// Python-shaped operations; `ref` adds ownership on top.
//
// Evaluation order: Python evaluates a call's callee, then its arguments left
// to right; C++ leaves the order of function arguments unspecified. So a call
// takes at most one argument in parentheses, `f(x)`, and several only as a
// braced list, `f({x, y, kw("z"_n, w)})`, whose items C++ evaluates in order.
// A method is looked up before its arguments are evaluated, as Python does:
// `obj.method("name"_n)({x, y})`. A braced list belongs in a statement of its
// own or an `if`, not inside a conditional expression (`c ? f({x}) : y`):
// g++ 12 ends the life of the list's items there too early when one of them
// raises while the list is made.
class handle {
public:
    handle() = default;
    handle(PyObject* p) : p_(p) {}  // NOLINT: implicit on purpose

    PyObject* ptr() const { return p_; }
    bool is_null() const { return p_ == nullptr; }
    bool is(handle o) const { return p_ == o.p_; }
    bool is_none() const { return Py_IsNone(p_); }

    // obj.name
    ref attr(handle name) const;
    ref attr(const name& name) const;
    // obj(), obj(x), obj({x, y, kw("name"_n, z)})
    ref operator()() const;
    ref operator()(const arg& a) const;
    ref operator()(std::initializer_list<arg> args) const;
    // obj.name, looked up now, to be called: obj.method("name"_n)(...)
    method_call method(handle name) const;
    method_call method(const name& name) const;
    // The body of a `try:` whose failure is an expected outcome: NULL with
    // the exception left pending, for a following `except`, instead of a C++
    // throw, which costs microseconds (the unwinder searches every frame's
    // tables): an expected failure on a hot path must not pay that.
    // try_method looks up and calls a method without arguments.
    ref try_call(const arg& a) const;
    ref try_method(handle name) const;
    // obj[key]
    ref operator[](handle key) const;

    bool truthy() const;                 // bool(obj)
    bool contains(handle item) const;    // item in obj
    Py_ssize_t len() const;              // len(obj)
    bool isinstance(handle cls) const;   // isinstance(obj, cls)

    ref compare(handle o, int op) const;  // obj <op> o, the result object
    bool eq(handle o) const;              // bool(obj == o)
    bool ne(handle o) const;
    bool lt(handle o) const;
    bool gt(handle o) const;
    bool ge(handle o) const;

    ref plus(handle o) const;             // obj + o
    ref iadd(handle o) const;             // obj += o, the new value
    ref truediv(handle o) const;          // obj / o
    ref str() const;                      // str(obj)
    ref repr() const;                     // repr(obj)
    ref text() const;                     // f"{obj}": str unchanged, else format(obj, "")

private:
    PyObject* p_ = nullptr;
};

// An owning reference: exactly one Py_DECREF when it dies, none when moved or
// released.
class ref : public handle {
public:
    ref() = default;
    static ref steal(PyObject* p) { return ref(p); }
    static ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return ref(p);
    }
    ref(const ref& o) : handle(o.ptr()) { Py_XINCREF(o.ptr()); }
    ref(ref&& o) noexcept : handle(o.release()) {}
    ref& operator=(ref o) noexcept {
        std::swap(static_cast<handle&>(*this), static_cast<handle&>(o));
        return *this;
    }
    ~ref() { Py_XDECREF(ptr()); }

    // Hand the reference over to CPython.
    PyObject* release() {
        PyObject* p = ptr();
        static_cast<handle&>(*this) = handle();
        return p;
    }

private:
    explicit ref(PyObject* p) : handle(p) {}
};

// Take a new reference returned by CPython; NULL means an error is set.
inline ref check(PyObject* p) {
    if (p == nullptr) raise();
    return ref::steal(p);
}

inline int check_int(int r) {
    if (r < 0) raise();
    return r;
}

// ---------------------------------------------------------------------------
// Interned names: "sys"_n is created once per process and compared by pointer
// first wherever CPython does so. Each name literal of a module carries the
// caches of its own look-ups: the global of that name (see scope.hpp) and the
// method of that name on one static type.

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
};

class name : public handle {
public:
    name(PyObject* s, name_cache* cache, bool underscore) : handle(s), cache_(cache), underscore_(underscore) {}
    name_cache& cache() const { return *cache_; }
    bool underscore() const { return underscore_; }  // begins with "_"

private:
    name_cache* cache_;
    bool underscore_;
};

template <fixed_string S>
inline name interned() {
    static PyObject* text = nullptr;
    static name_cache cache;
    if (text == nullptr) {
        text = PyUnicode_InternFromString(S.data);
        if (text == nullptr) raise();
    }
    return name(text, &cache, S.data[0] == '_');
}

namespace detail {
template <char... Digits>
constexpr long long decimal() {
    long long v = 0;
    ((v = v * 10 + (Digits - '0')), ...);
    return v;
}
}  // namespace detail

namespace literals {
template <fixed_string S>
inline name operator""_n() {
    return interned<S>();
}

// 400_i: an int constant, made once, as a code object holds its constants.
template <char... Digits>
inline handle operator""_i() {
    static PyObject* value = nullptr;
    if (value == nullptr) {
        value = PyLong_FromLongLong(detail::decimal<Digits...>());
        if (value == nullptr) raise();
    }
    return value;
}
}  // namespace literals
using namespace literals;

// ---------------------------------------------------------------------------
// Making Python values.

inline ref none() { return ref::borrow(Py_None); }
// A possibly-NULL new reference from CPython where NULL means None, not error.
inline ref or_none(PyObject* p) { return p ? ref::steal(p) : none(); }
inline ref boolean(bool b) { return ref::borrow(b ? Py_True : Py_False); }
inline ref str(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline ref bytes(std::string_view s) {
    return check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
// slice(start, stop, step), for obj[start:stop:step]
inline ref slice(handle start, handle stop, handle step = Py_None) {
    return check(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
}
inline ref new_list() { return check(PyList_New(0)); }
inline ref new_dict() { return check(PyDict_New()); }
inline ref new_set(handle iterable = {}) { return check(PySet_New(iterable.ptr())); }

// ---------------------------------------------------------------------------
// Arguments of a call.

// One argument of a call, made where it stands in the call's braced list.
// Objects the caller already holds are passed borrowed (the caller's reference,
// or the temporary's, lasts until the call returns); values made here from
// C++ ones, and temporaries moved in, are owned by the argument.
class arg {
public:
    arg(handle h) : p_(h.ptr()) {}  // NOLINT: implicit on purpose, as are the rest
    arg(PyObject* p) : p_(p) {}
    arg(const ref& r) : p_(r.ptr()) {}
    arg(ref&& r) : own_(std::move(r)), p_(own_.ptr()) {}
    arg(const char* s) : own_(make_str(s)), p_(own_.ptr()) {}
    arg(std::string_view s) : own_(make_str(s)), p_(own_.ptr()) {}
    arg(bool b) : p_(b ? Py_True : Py_False) {}
    arg(int v) : own_(check(PyLong_FromLong(v))), p_(own_.ptr()) {}
    arg(long v) : own_(check(PyLong_FromLong(v))), p_(own_.ptr()) {}
    arg(long long v) : own_(check(PyLong_FromLongLong(v))), p_(own_.ptr()) {}
    arg(double v) : own_(check(PyFloat_FromDouble(v))), p_(own_.ptr()) {}
    arg(arg&& o) noexcept : own_(std::move(o.own_)), p_(o.p_), name_(o.name_) {}
    arg(const arg&) = delete;
    arg& operator=(const arg&) = delete;

    PyObject* ptr() const { return p_; }
    PyObject* keyword() const { return name_; }  // NULL for a positional argument

private:
    friend arg kw(handle name, arg value);
    static ref make_str(std::string_view s) {
        return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
    ref own_;
    PyObject* p_;
    PyObject* name_ = nullptr;
};

// A keyword argument: f({x, kw("text"_n, true)}). Keywords come last, as in
// Python.
inline arg kw(handle name, arg value) {
    value.name_ = name.ptr();
    return value;
}

namespace detail {

// The function type of this extension module (function.hpp), once made, and
// the head its objects start with: their vectorcall entry.
inline PyTypeObject* own_function_type = nullptr;
struct function_head {
    PyObject_HEAD
    vectorcallfunc vectorcall;
};

// The C function behind a built-in function or method descriptor, and the
// calling convention it was declared with (0: none that is called directly).
struct c_entry {
    PyCFunction meth = nullptr;
    int flags = 0;
};

#if KX_FULL_API
inline c_entry entry_of(PyMethodDef* def) {
    int flags = def->ml_flags & ~METH_COEXIST;
    switch (flags) {
        case METH_NOARGS:
        case METH_O:
        case METH_FASTCALL:
        case METH_FASTCALL | METH_KEYWORDS:
            return {def->ml_meth, flags};
        default:
            return {};
    }
}

// Calls `e` with `self` and n positional arguments, as the interpreter's
// vectorcall of a built-in function or method descriptor does once it has
// checked the count; NULL with `*handled` false where the count does not fit
// the convention (the general call then gives the interpreter's message).
inline PyObject* call_entry(const c_entry& e, PyObject* self, PyObject* const* args, std::size_t n, bool* handled) {
    *handled = true;
    switch (e.flags) {
        case METH_NOARGS:
            if (n == 0) return e.meth(self, nullptr);
            break;
        case METH_O:
            if (n == 1) return e.meth(self, args[0]);
            break;
        case METH_FASTCALL:
            return reinterpret_cast<PyCFunctionFast>(reinterpret_cast<void (*)()>(e.meth))(self, args, static_cast<Py_ssize_t>(n));
        case METH_FASTCALL | METH_KEYWORDS:
            return reinterpret_cast<PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(e.meth))(
                self, args, static_cast<Py_ssize_t>(n), nullptr);
        default:
            break;
    }
    *handled = false;
    return nullptr;
}
#endif

// callable(*argv[0:n]) with positional arguments only; argv[-1] is scratch
// space. A function of this module is entered through its own entry, a
// built-in function through its C function; anything else through vectorcall.
inline PyObject* call_positional(PyObject* callable, PyObject* const* argv, std::size_t n) {
    std::size_t nargsf = argv == nullptr ? 0 : n | PY_VECTORCALL_ARGUMENTS_OFFSET;
    PyTypeObject* type = Py_TYPE(callable);
    if (type == own_function_type) return reinterpret_cast<function_head*>(callable)->vectorcall(callable, argv, nargsf, nullptr);
#if KX_FULL_API
    // set(iterable) and set(): what the type's vectorcall does with them.
    if (callable == reinterpret_cast<PyObject*>(&PySet_Type) && n <= 1) return PySet_New(n == 1 ? argv[0] : nullptr);
    if (type == &PyCFunction_Type) {
        auto* fn = reinterpret_cast<PyCFunctionObject*>(callable);
        bool handled = false;
        PyObject* result = call_entry(entry_of(fn->m_ml), fn->m_self, argv, n, &handled);
        if (handled) return result;
    }
#endif
    return PyObject_Vectorcall(callable, argv, nargsf, nullptr);
}

// Calls `callable` with `self` (if not NULL) ahead of `args`: positional
// arguments first, then keyword values, named by kwnames as vectorcall wants.
inline PyObject* vectorcall(PyObject* callable, PyObject* self, const arg* args, std::size_t n) {
    constexpr std::size_t small = 8;
    PyObject* small_argv[small + 2] = {};
    std::vector<PyObject*> large;
    PyObject** argv = small_argv;
    if (n + 2 > small + 2) {
        large.resize(n + 2);
        argv = large.data();
    }
    // argv[0] is scratch space for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject** out = argv + 1;
    std::size_t i = 0;
    if (self) out[i++] = self;
    std::size_t nkw = 0;
    for (std::size_t k = 0; k < n; ++k) {
        out[i++] = args[k].ptr();
        if (args[k].keyword()) ++nkw;
        else if (nkw) {
            PyErr_SetString(PyExc_SystemError, "positional argument follows keyword argument");
            return nullptr;
        }
    }
    if (nkw == 0) return call_positional(callable, out, i);
    PyObject* kwnames = nullptr;
    if (nkw) {
        kwnames = PyTuple_New(static_cast<Py_ssize_t>(nkw));
        if (kwnames == nullptr) return nullptr;
        for (std::size_t k = 0; k < nkw; ++k)
            PyTuple_SetItem(kwnames, static_cast<Py_ssize_t>(k), Py_NewRef(args[n - nkw + k].keyword()));
    }
    PyObject* result = PyObject_Vectorcall(callable, out, (i - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    Py_XDECREF(kwnames);
    return result;
}


}  // namespace detail

// obj.name looked up as Python's method call looks it up, before the
// arguments are evaluated; calling it gives the call's result. A plain
// method of the type is called unbound with the receiver first, anything else
// through the attribute's value.
class method_call {
public:
    method_call(handle self, handle name) { look_up(self, name, nullptr); }
    KX_INLINE method_call(handle self, const kx::name& name) {
        name_cache& c = name.cache();
        if (c.type == Py_TYPE(self.ptr()) && api::unchanged(c.type, c.version)) {
            if (c.mode == method_mode::plain ||
                (c.mode == method_mode::shadowable && !api::instance_dict_has(self.ptr(), name.ptr(), c.dict_offset))) {
                // Owned for the call: code it runs may refill this cache.
                owned_ = ref::borrow(c.method);
                fn_ = c.method;
                self_ = self.ptr();
                tailmatch_ = c.tailmatch;
                entry_ = {c.cmeth, c.cflags};
                return;
            }
        }
        look_up(self, name, &c);
    }
    method_call(const method_call&) = delete;
    method_call& operator=(const method_call&) = delete;

    ref operator()() const {
        if (self_ == nullptr) return check(detail::call_positional(fn_, nullptr, 0));
        PyObject* argv[2] = {nullptr, self_};
        return check(call(argv + 1, 1));
    }
    ref operator()(const arg& a) const {
        if (a.keyword() == nullptr) {
            if (tailmatch_ != 0 && PyUnicode_CheckExact(a.ptr()))
                return boolean(check_int(static_cast<int>(
                                   PyUnicode_Tailmatch(self_, a.ptr(), 0, PY_SSIZE_T_MAX, tailmatch_))) == 1);
            PyObject* argv[3] = {nullptr, self_, a.ptr()};
            if (self_ == nullptr) return check(detail::call_positional(fn_, argv + 2, 1));
            return check(call(argv + 1, 2));
        }
        return check(detail::vectorcall(fn_, self_, &a, 1));
    }
    ref operator()(std::initializer_list<arg> args) const {
        return check(detail::vectorcall(fn_, self_, args.begin(), args.size()));
    }

private:
    // fn_(self_, *argv[1:n]) with argv[0] the receiver.
    PyObject* call(PyObject* const* argv, std::size_t n) const {
#if KX_FULL_API
        if (entry_.meth != nullptr) {
            bool handled = false;
            PyObject* result = detail::call_entry(entry_, argv[0], argv + 1, n - 1, &handled);
            if (handled) return result;
        }
#endif
        return PyObject_Vectorcall(fn_, argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }

    KX_NOINLINE void look_up(handle self, handle name, name_cache* cache) {
        // An attribute of the object's own, where its type has none of that
        // name (a cached answer): called through its value, read from the
        // object's dict. Where the dict lacks it, the general look-up below
        // raises as Python does.
        if (cache && cache->mode == method_mode::absent && cache->type == Py_TYPE(self.ptr()) &&
            api::unchanged(cache->type, cache->version)) {
            PyObject* value = nullptr;
            int found = api::instance_value(self.ptr(), name.ptr(), cache->dict_offset, &value);
            if (found == 1) {
                owned_ = ref::steal(value);
                fn_ = value;
                return;
            }
            if (found < 0) PyErr_Clear();  // the general look-up meets the error again
        }
        PyObject* found = nullptr;
        api::method_kind kind;
        int r = api::lookup_method(self.ptr(), name.ptr(), &found, &kind);
        if (r < 0) raise();
        owned_ = ref::steal(found);
        fn_ = found;
        if (r == 1) {
            self_ = self.ptr();
#if KX_FULL_API
            // A built-in type's method: its C function, called as the
            // descriptor's vectorcall calls it once the receiver's type is
            // checked (it is: the method was found on that type).
            if (Py_IS_TYPE(found, &PyMethodDescr_Type))
                entry_ = detail::entry_of(reinterpret_cast<PyMethodDescrObject*>(found)->d_method);
#endif
            if (cache && kind.cacheable) {
                PyTypeObject* type = Py_TYPE(self.ptr());
                cache->method = found;
                cache->type = type;
                cache->version = kind.version;
                cache->mode = kind.shadowable ? method_mode::shadowable : method_mode::plain;
                cache->dict_offset = kind.dict_offset;
                cache->tailmatch = 0;
                cache->cmeth = entry_.meth;
                cache->cflags = entry_.flags;
                if (type == &PyUnicode_Type) {
                    if (PyUnicode_CompareWithASCIIString(name.ptr(), "startswith") == 0) cache->tailmatch = -1;
                    if (PyUnicode_CompareWithASCIIString(name.ptr(), "endswith") == 0) cache->tailmatch = 1;
                }
                tailmatch_ = cache->tailmatch;
                api::hold_cached_type(cache->held_type, type);  // last: it may free a type
            }
        } else if (cache && kind.absent && api::absent_where(Py_TYPE(self.ptr()), &kind)) {
            PyTypeObject* type = Py_TYPE(self.ptr());
            cache->method = nullptr;
            cache->type = type;
            cache->version = kind.version;
            cache->mode = method_mode::absent;
            cache->dict_offset = kind.dict_offset;
            cache->tailmatch = 0;
            cache->cmeth = nullptr;
            cache->cflags = 0;
            api::hold_cached_type(cache->held_type, type);  // last: it may free a type
        }
    }

    // The receiver is borrowed: it outlives the full expression that calls
    // it. The method is owned.
    PyObject* fn_ = nullptr;
    PyObject* self_ = nullptr;  // set when fn_ is called unbound
    int tailmatch_ = 0;
    detail::c_entry entry_;
    ref owned_;
};

// ---------------------------------------------------------------------------
// handle's operations.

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
inline ref handle::attr(const name& n) const {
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

inline ref handle::operator()() const { return check(detail::call_positional(p_, nullptr, 0)); }
inline ref handle::operator()(const arg& a) const {
    if (a.keyword() == nullptr) {
        PyObject* argv[2] = {nullptr, a.ptr()};
        return check(detail::call_positional(p_, argv + 1, 1));
    }
    return check(detail::vectorcall(p_, nullptr, &a, 1));
}
inline ref handle::operator()(std::initializer_list<arg> args) const {
    return check(detail::vectorcall(p_, nullptr, args.begin(), args.size()));
}
inline method_call handle::method(handle name) const { return method_call(*this, name); }
inline method_call handle::method(const name& name) const { return method_call(*this, name); }
inline ref handle::try_call(const arg& a) const { return ref::steal(detail::vectorcall(p_, nullptr, &a, 1)); }
inline ref handle::try_method(handle name) const {
    PyObject* fn = nullptr;
    api::method_kind kind;
    int r = api::lookup_method(p_, name.ptr(), &fn, &kind);
    if (r < 0) return {};
    ref owned = ref::steal(fn);
    return ref::steal(detail::vectorcall(fn, r == 1 ? p_ : nullptr, nullptr, 0));
}

inline ref handle::operator[](handle key) const {
    // An exact dict (no __missing__) found holding the key answers at once;
    // a miss goes the general way, to the interpreter's KeyError.
    if (PyDict_CheckExact(p_)) {
        PyObject* value = nullptr;
        if (check_int(PyDict_GetItemRef(p_, key.ptr(), &value)) == 1) return ref::steal(value);
    }
    return check(PyObject_GetItem(p_, key.ptr()));
}
inline bool handle::truthy() const {
    if (p_ == Py_True) return true;
    if (p_ == Py_False || p_ == Py_None) return false;
    return check_int(PyObject_IsTrue(p_)) == 1;
}
inline bool handle::contains(handle item) const { return check_int(PySequence_Contains(p_, item.ptr())) == 1; }
inline Py_ssize_t handle::len() const {
    Py_ssize_t n = PyObject_Size(p_);
    if (n < 0) raise();
    return n;
}
inline bool handle::isinstance(handle cls) const { return check_int(PyObject_IsInstance(p_, cls.ptr())) == 1; }
namespace detail {
// a <op> b for two exact ints that fit a machine word, as int's own
// comparison answers it: 1 or 0; -1 for any other pair.
inline int compare_small(PyObject* a, PyObject* b, int op) {
#if KX_FULL_API
    if (!PyLong_CheckExact(a) || !PyLong_CheckExact(b)) return -1;
    auto* x = reinterpret_cast<PyLongObject*>(a);
    auto* y = reinterpret_cast<PyLongObject*>(b);
    if (!PyUnstable_Long_IsCompact(x) || !PyUnstable_Long_IsCompact(y)) return -1;
    Py_ssize_t l = PyUnstable_Long_CompactValue(x), r = PyUnstable_Long_CompactValue(y);
    switch (op) {
        case Py_LT: return l < r;
        case Py_LE: return l <= r;
        case Py_EQ: return l == r;
        case Py_NE: return l != r;
        case Py_GT: return l > r;
        case Py_GE: return l >= r;
        default: return -1;
    }
#else
    (void)a, (void)b, (void)op;
    return -1;
#endif
}
}  // namespace detail

inline ref handle::compare(handle o, int op) const {
    int small = detail::compare_small(p_, o.ptr(), op);
    if (small >= 0) return boolean(small == 1);
    // Two exact strs: str's own comparison, which the general one would
    // reach after asking the types.
    if (PyUnicode_CheckExact(p_) && PyUnicode_CheckExact(o.ptr())) return check(PyUnicode_RichCompare(p_, o.ptr(), op));
    return check(PyObject_RichCompare(p_, o.ptr(), op));
}
inline bool handle::eq(handle o) const { return compare(o, Py_EQ).truthy(); }
inline bool handle::ne(handle o) const { return compare(o, Py_NE).truthy(); }
inline bool handle::lt(handle o) const { return compare(o, Py_LT).truthy(); }
inline bool handle::gt(handle o) const { return compare(o, Py_GT).truthy(); }
inline bool handle::ge(handle o) const { return compare(o, Py_GE).truthy(); }
inline ref handle::plus(handle o) const { return check(PyNumber_Add(p_, o.ptr())); }
inline ref handle::iadd(handle o) const { return check(PyNumber_InPlaceAdd(p_, o.ptr())); }
inline ref handle::truediv(handle o) const { return check(PyNumber_TrueDivide(p_, o.ptr())); }
inline ref handle::str() const { return check(PyObject_Str(p_)); }
inline ref handle::repr() const { return check(PyObject_Repr(p_)); }
inline ref handle::text() const {
    if (PyUnicode_CheckExact(p_)) return ref::borrow(p_);
    return check(PyObject_Format(p_, nullptr));
}

// ---------------------------------------------------------------------------
// Building containers and text. Each takes its items as a braced list, so
// they are evaluated left to right, as a display's items are.

// (a, b, ...)
inline ref tuple(std::initializer_list<arg> items = {}) {
    ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const arg& item : items) PyTuple_SetItem(t.ptr(), i++, Py_NewRef(item.ptr()));
    return t;
}

// [a, b, ...]
inline ref list(std::initializer_list<arg> items = {}) {
    ref l = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const arg& item : items) PyList_SetItem(l.ptr(), i++, Py_NewRef(item.ptr()));
    return l;
}

// {k: v, ...}: each key, then its value, in order
struct item {
    arg key;
    arg value;
};
inline ref dict(std::initializer_list<item> items = {}) {
    ref d = new_dict();
    for (const item& i : items) check_int(PyDict_SetItem(d.ptr(), i.key.ptr(), i.value.ptr()));
    return d;
}

inline void append(handle list, handle item) { check_int(PyList_Append(list.ptr(), item.ptr())); }
inline void set_item(handle dict, handle key, handle value) { check_int(PyObject_SetItem(dict.ptr(), key.ptr(), value.ptr())); }
inline void set_add(handle set, handle item) { check_int(PySet_Add(set.ptr(), item.ptr())); }

// One piece of an f-string, formatted as soon as it is evaluated, before the
// next piece is: f"{a}{b}" formats a before it evaluates b.
class piece {
public:
    piece(handle h) : text_(h.text()) {}  // NOLINT: implicit on purpose, as are the rest
    piece(const ref& r) : text_(r.text()) {}
    piece(ref&& r) : text_(r.text()) {}
    piece(const char* s) : text_(str(s)) {}
    handle text() const { return text_; }

private:
    ref text_;
};

// f"{a}{b}{c}": cat({a, b, c})
inline ref cat(std::initializer_list<piece> pieces) {
#if KX_FULL_API
    // The pieces' characters copied into one new str, as the interpreter
    // joins an f-string's pieces: no sequence made to hold them.
    if (pieces.size() > 1) {
        Py_ssize_t length = 0;
        Py_UCS4 maxchar = 0;
        for (const piece& p : pieces) {
            PyObject* t = p.text().ptr();
            Py_ssize_t n = PyUnicode_GET_LENGTH(t);
            if (n > PY_SSIZE_T_MAX - length) raise(PyExc_OverflowError, "join() result is too long for a Python string");
            length += n;
            Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(t);
            if (m > maxchar) maxchar = m;
        }
        ref out = check(PyUnicode_New(length, maxchar));
        if (length == 0) return out;
        int kind = PyUnicode_KIND(out.ptr());
        char* to = static_cast<char*>(PyUnicode_DATA(out.ptr()));
        Py_ssize_t at = 0;
        for (const piece& p : pieces) {
            PyObject* t = p.text().ptr();
            Py_ssize_t n = PyUnicode_GET_LENGTH(t);
            if (n == 0) continue;
            if (PyUnicode_KIND(t) == kind)
                std::memcpy(to + at * kind, PyUnicode_DATA(t), static_cast<std::size_t>(n) * static_cast<std::size_t>(kind));
            else if (PyUnicode_CopyCharacters(out.ptr(), at, t, 0, n) < 0)
                raise();
            at += n;
        }
        return out;
    }
#endif
    ref seq = check(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
    Py_ssize_t i = 0;
    for (const piece& p : pieces) PyTuple_SetItem(seq.ptr(), i++, Py_NewRef(p.text().ptr()));
    return check(PyUnicode_Join(interned<"">().ptr(), seq.ptr()));
}

// for (ref& item : iterate(obj)) — iter(obj) and next() until exhausted.
class iterate {
public:
    // An exact list or tuple is walked by index, as its own iterator walks it
    // (a list's length read again at every step); anything else through
    // iter() and next().
    explicit iterate(handle iterable) {
        if (PyList_CheckExact(iterable.ptr()) || PyTuple_CheckExact(iterable.ptr())) {
            seq_ = ref::borrow(iterable.ptr());
            list_ = PyList_CheckExact(iterable.ptr());
        } else {
            it_ = check(PyObject_GetIter(iterable.ptr()));
        }
    }
    class iterator {
    public:
        explicit iterator(const iterate* owner) : owner_(owner) { advance(); }
        iterator() = default;
        ref& operator*() { return cur_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator!=(const iterator& o) const { return cur_.ptr() != o.cur_.ptr(); }

    private:
        void advance() {
            if (PyObject* seq = owner_->seq_.ptr()) {
                Py_ssize_t n = owner_->list_ ? api::list_size(seq) : api::tuple_size(seq);
                cur_ = index_ < n ? ref::borrow(owner_->list_ ? api::list_item(seq, index_) : api::tuple_item(seq, index_))
                                  : ref();
                ++index_;
                return;
            }
            cur_ = ref::steal(PyIter_Next(owner_->it_.ptr()));
            if (cur_.is_null() && PyErr_Occurred()) raise();
        }
        const iterate* owner_ = nullptr;
        Py_ssize_t index_ = 0;
        ref cur_;
    };
    iterator begin() const { return iterator(this); }
    iterator end() const { return iterator(); }

private:
    ref it_;
    ref seq_;
    bool list_ = false;
};

namespace detail {
// The running interpreter's words for a sequence longer than its targets:
// since 3.14 it gives the length of an exact list, tuple or dict as well.
// Decided at run time: one stable-ABI binary serves several versions.
[[noreturn]] KX_COLD inline void too_many_values(handle obj, std::size_t expected) {
    PyObject* o = obj.ptr();
    if (Py_Version >= 0x030E0000 && (PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o))) {
        Py_ssize_t got = PyObject_Size(o);
        if (got < 0) raise();
        if (got > static_cast<Py_ssize_t>(expected))
            raise(PyExc_ValueError, "too many values to unpack (expected %d, got %zd)", static_cast<int>(expected), got);
    }
    raise(PyExc_ValueError, "too many values to unpack (expected %d)", static_cast<int>(expected));
}
}  // namespace detail

// a, b, ... = obj — with the running CPython's messages for the wrong number
// of values.
template <std::size_t N>
std::array<ref, N> unpack(handle obj) {
    // An exact tuple or list of the right length, item by item.
    bool tuple = PyTuple_CheckExact(obj.ptr());
    if (tuple || PyList_CheckExact(obj.ptr())) {
        PyObject* seq = obj.ptr();
        if ((tuple ? api::tuple_size(seq) : api::list_size(seq)) == static_cast<Py_ssize_t>(N)) {
            std::array<ref, N> out;
            for (std::size_t i = 0; i < N; ++i) {
                auto k = static_cast<Py_ssize_t>(i);
                out[i] = ref::borrow(tuple ? api::tuple_item(seq, k) : api::list_item(seq, k));
            }
            return out;
        }
    }
    ref it = ref::steal(PyObject_GetIter(obj.ptr()));
    if (it.is_null()) {
        PyTypeObject* type = Py_TYPE(obj.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && PyType_GetSlot(type, Py_tp_iter) == nullptr &&
            !PySequence_Check(obj.ptr())) {
            PyErr_Clear();
            ref name = check(PyType_GetName(type));
            raise(PyExc_TypeError, "cannot unpack non-iterable %U object", name.ptr());
        }
        raise();
    }
    std::array<ref, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = ref::steal(PyIter_Next(it.ptr()));
        if (out[i].is_null()) {
            if (PyErr_Occurred()) raise();
            raise(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", static_cast<int>(N), static_cast<int>(i));
        }
    }
    ref extra = ref::steal(PyIter_Next(it.ptr()));
    if (!extra.is_null()) detail::too_many_values(obj, N);
    if (PyErr_Occurred()) raise();
    return out;
}

// for a, b in pairs: `auto [a, b] = unpack<2>(std::move(item));` — the same,
// with the loop's item dropped once unpacked, as the interpreter drops it: a
// dict's items() iterator then reuses its pair for the next item instead of
// making a new one.
template <std::size_t N>
std::array<ref, N> unpack(ref&& obj) {
    ref held = std::move(obj);
    return unpack<N>(static_cast<handle>(held));
}

// The exact-type check of an argument that accepts one built-in type only.
inline void require_exact(handle value, PyTypeObject* type, const char* param, const char* type_name) {
    if (Py_IS_TYPE(value.ptr(), type)) return;
    PyTypeObject* got = Py_TYPE(value.ptr());
    // CPython's own messages show tp_name: the bare name for classes made in
    // Python, the dotted one for types made in C outside builtins.
    ref name = check(PyType_GetFlags(got) & Py_TPFLAGS_HEAPTYPE ? PyType_GetName(got) : PyType_GetFullyQualifiedName(got));
    const char* got_name = PyUnicode_AsUTF8AndSize(name.ptr(), nullptr);
    if (got_name == nullptr) raise();
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param, type_name, got_name);
}

}  // namespace kx
