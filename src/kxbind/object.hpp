// Owning references, Python errors as C++ exceptions, and small helpers named
// after the Python they perform. Every helper checks its result and throws
// `py_error` when CPython reports a failure, so a module body reads as a
// sequence of Python steps and never tests a return code or counts references.
#pragma once

#ifndef Py_LIMITED_API
#error "kxbind targets the stable ABI: build with Py_LIMITED_API set"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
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

// A borrowed, non-owning view of a Python object. It carries the
// Python-shaped operations; `ref` adds ownership on top.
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
    // hasattr(obj, name) with only AttributeError meaning "no"
    bool has_attr(handle name) const;
    // obj(*args, **kw): arguments may be handles, refs, C++ strings,
    // integers, bools, or kw(name, value) pairs
    template <class... A> ref operator()(A&&... args) const;
    // obj.name(*args, **kw)
    template <class... A> ref method(handle name, A&&... args) const;
    // The same two calls for the body of a `try:` whose failure is an
    // expected outcome: NULL with the exception left pending, for a
    // following `except`, instead of a C++ throw.
    template <class... A> ref try_call(A&&... args) const;
    template <class... A> ref try_method(handle name, A&&... args) const;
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
// first wherever CPython does so.

template <std::size_t N>
struct fixed_string {
    char data[N]{};
    constexpr fixed_string(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) data[i] = s[i];
    }
};

template <fixed_string S>
inline handle interned() {
    static PyObject* name = nullptr;
    if (name == nullptr) {
        name = PyUnicode_InternFromString(S.data);
        if (name == nullptr) raise();
    }
    return name;
}

namespace literals {
template <fixed_string S>
inline handle operator""_n() {
    return interned<S>();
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
inline ref floating(double v) { return check(PyFloat_FromDouble(v)); }
// slice(start, stop, step), for obj[start:stop:step]
inline ref slice(handle start, handle stop, handle step = Py_None) {
    return check(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
}
inline ref new_list() { return check(PyList_New(0)); }
inline ref new_dict() { return check(PyDict_New()); }
inline ref new_set(handle iterable = {}) { return check(PySet_New(iterable.ptr())); }

template <class... A>
ref tuple(A&&... items);
template <class... A>
ref list(A&&... items);

// A keyword argument for a call: kw("text"_n, true)
template <class T>
struct kw_arg {
    handle name;
    T value;
};
template <class T>
kw_arg<T> kw(handle name, T&& value) {
    return {name, std::forward<T>(value)};
}

namespace detail {

template <class T> struct is_kw : std::false_type {};
template <class T> struct is_kw<kw_arg<T>> : std::true_type {};

// Turn a C++ argument into an owned Python object.
inline ref to_object(handle h) { return ref::borrow(h.ptr()); }
inline ref to_object(const ref& r) { return ref::borrow(r.ptr()); }
inline ref to_object(ref&& r) { return std::move(r); }
inline ref to_object(PyObject* p) { return ref::borrow(p); }
inline ref to_object(const char* s) { return str(s); }
inline ref to_object(std::string_view s) { return str(s); }
inline ref to_object(bool b) { return boolean(b); }
inline ref to_object(int v) { return integer(v); }
inline ref to_object(long v) { return integer(v); }
inline ref to_object(long long v) { return integer(v); }
inline ref to_object(double v) { return floating(v); }

// One argument of a call. Objects the caller already holds are passed
// borrowed (the caller's reference outlives the call); only values made here
// from C++ ones need a reference of their own.
// The method `name` of an exact str, bytes, int, float, list, tuple, dict,
// set or frozenset. These types and their methods cannot be changed, so the
// method found once is the method for good: later calls skip the look-up
// through the type. NULL (no error) for any other receiver or name.
inline PyObject* builtin_method(PyObject* self, PyObject* name) {
    static PyTypeObject* const types[] = {&PyUnicode_Type, &PyBytes_Type, &PyLong_Type,  &PyFloat_Type,
                                          &PyList_Type,    &PyTuple_Type, &PyDict_Type,  &PySet_Type,
                                          &PyFrozenSet_Type};
    constexpr std::size_t ntypes = sizeof(types) / sizeof(types[0]);
    struct entry {
        PyObject* name;   // a strong reference: the pointer stays this name's
        PyObject* descr;  // a strong reference, or NULL if not a method descriptor
    };
    static std::vector<entry> cache[ntypes];
    PyTypeObject* type = Py_TYPE(self);
    std::size_t t = 0;
    while (t < ntypes && types[t] != type) ++t;
    if (t == ntypes) return nullptr;
    for (const entry& e : cache[t])
        if (e.name == name) return e.descr;
    if (!PyUnicode_CheckExact(name)) return nullptr;
    // Only a plain method descriptor is cached: anything else (a data
    // descriptor, a missing name) goes the general way every time.
    PyObject* descr = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name);
    if (descr == nullptr) {
        PyErr_Clear();
    } else if (!(PyType_GetFlags(Py_TYPE(descr)) & Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        Py_CLEAR(descr);
    }
    cache[t].push_back({Py_NewRef(name), descr});
    return descr;
}

template <class T>
inline void put(ref* slots, PyObject** argv, std::size_t& i, T&& a) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, handle> || std::is_same_v<D, PyObject*> ||
                  (std::is_same_v<D, ref> && std::is_lvalue_reference_v<T>)) {
        argv[i] = handle(a).ptr();
    } else if constexpr (std::is_same_v<D, bool>) {
        argv[i] = a ? Py_True : Py_False;
    } else {
        slots[i] = to_object(std::forward<T>(a));
        argv[i] = slots[i].ptr();
    }
    ++i;
}

// Positional arguments first, then keyword values in order; kwnames names the
// keyword values, as vectorcall wants them.
template <class... A>
PyObject* vectorcall_raw(handle callable, handle self_or_null, handle method_name, A&&... args) {
    constexpr std::size_t n = sizeof...(A);
    constexpr std::size_t nkw = (0 + ... + (is_kw<std::decay_t<A>>::value ? 1 : 0));
    constexpr std::size_t npos = n - nkw;
    // argv[0] is free scratch space (PY_VECTORCALL_ARGUMENTS_OFFSET) or self.
    ref slots[n + 1];
    PyObject* argv[n + 2] = {};
    std::size_t i = 1;
    ref kwnames;
    if constexpr (nkw > 0) kwnames = check(PyTuple_New(nkw));
    auto one = [&](auto&& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (!is_kw<T>::value) put(slots, argv, i, std::forward<decltype(a)>(a));
    };
    (one(std::forward<A>(args)), ...);
    (void)one;
    if constexpr (nkw > 0) {
        std::size_t k = 0;
        auto kwone = [&](auto&& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (is_kw<T>::value) {
                PyTuple_SetItem(kwnames.ptr(), static_cast<Py_ssize_t>(k++), Py_NewRef(a.name.ptr()));
                put(slots, argv, i, std::move(a.value));
            }
        };
        (kwone(std::forward<A>(args)), ...);
    }
    if (!method_name.is_null()) {
        argv[0] = self_or_null.ptr();
        if (PyObject* descr = builtin_method(self_or_null.ptr(), method_name.ptr()))
            return PyObject_Vectorcall(descr, argv, npos + 1, kwnames.ptr());
        if (PyErr_Occurred()) return nullptr;
        return PyObject_VectorcallMethod(method_name.ptr(), argv, (npos + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         kwnames.ptr());
    }
    return PyObject_Vectorcall(callable.ptr(), argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr());
}

}  // namespace detail

// ---------------------------------------------------------------------------
// handle's operations.

inline ref handle::attr(handle name) const {
    // module.name: the module type has no attribute of its own without a
    // leading underscore and cannot gain one, so such a name found in the
    // module's dict is the attribute; anything else goes the general way
    // (a module __getattr__ and the error message included).
    if (PyModule_CheckExact(p_) && PyUnicode_CheckExact(name.ptr()) && PyUnicode_GetLength(name.ptr()) > 0 &&
        PyUnicode_ReadChar(name.ptr(), 0) != '_') {
        PyObject* value = nullptr;
        if (check_int(PyDict_GetItemRef(PyModule_GetDict(p_), name.ptr(), &value)) == 1) return ref::steal(value);
    }
    return check(PyObject_GetAttr(p_, name.ptr()));
}

inline bool handle::has_attr(handle name) const {
    PyObject* out = nullptr;
    int r = check_int(PyObject_GetOptionalAttr(p_, name.ptr(), &out));
    Py_XDECREF(out);
    return r == 1;
}

template <class... A>
ref handle::operator()(A&&... args) const {
    return check(detail::vectorcall_raw(*this, {}, {}, std::forward<A>(args)...));
}

template <class... A>
ref handle::method(handle name, A&&... args) const {
    return check(detail::vectorcall_raw({}, *this, name, std::forward<A>(args)...));
}

template <class... A>
ref handle::try_call(A&&... args) const {
    return ref::steal(detail::vectorcall_raw(*this, {}, {}, std::forward<A>(args)...));
}

template <class... A>
ref handle::try_method(handle name, A&&... args) const {
    return ref::steal(detail::vectorcall_raw({}, *this, name, std::forward<A>(args)...));
}

inline ref handle::operator[](handle key) const { return check(PyObject_GetItem(p_, key.ptr())); }
inline bool handle::truthy() const { return check_int(PyObject_IsTrue(p_)) == 1; }
inline bool handle::contains(handle item) const { return check_int(PySequence_Contains(p_, item.ptr())) == 1; }
inline Py_ssize_t handle::len() const {
    Py_ssize_t n = PyObject_Size(p_);
    if (n < 0) raise();
    return n;
}
inline bool handle::isinstance(handle cls) const { return check_int(PyObject_IsInstance(p_, cls.ptr())) == 1; }
inline ref handle::compare(handle o, int op) const { return check(PyObject_RichCompare(p_, o.ptr(), op)); }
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
// Building containers and text.

template <class... A>
ref tuple(A&&... items) {
    ref t = check(PyTuple_New(sizeof...(A)));
    Py_ssize_t i = 0;
    ((PyTuple_SetItem(t.ptr(), i++, detail::to_object(std::forward<A>(items)).release())), ...);
    return t;
}

template <class... A>
ref list(A&&... items) {
    ref l = check(PyList_New(0));
    ((check_int(PyList_Append(l.ptr(), detail::to_object(std::forward<A>(items)).ptr()))), ...);
    return l;
}

inline void append(handle list, handle item) { check_int(PyList_Append(list.ptr(), item.ptr())); }
inline void set_item(handle dict, handle key, handle value) { check_int(PyObject_SetItem(dict.ptr(), key.ptr(), value.ptr())); }
inline void set_add(handle set, handle item) { check_int(PySet_Add(set.ptr(), item.ptr())); }

// f"{a}{b}{c}": each piece as an f-string inserts it, joined once.
template <class... A>
ref cat(A&&... pieces) {
    // A braced list is evaluated left to right, as an f-string's pieces are.
    ref parts[] = {detail::to_object(std::forward<A>(pieces)).text()...};
    ref seq = check(PyTuple_New(sizeof...(A)));
    for (std::size_t i = 0; i < sizeof...(A); ++i) PyTuple_SetItem(seq.ptr(), static_cast<Py_ssize_t>(i), parts[i].release());
    return check(PyUnicode_Join(interned<"">().ptr(), seq.ptr()));
}

// raise exc: an exception instance, or a class to instantiate, as Python's
// `raise` takes it. Sets the exception (or the error met while making it).
inline void set_exception(handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    } else if (PyExceptionClass_Check(exc.ptr())) {
        PyObject* instance = PyObject_CallNoArgs(exc.ptr());
        if (instance == nullptr) return;
        if (PyExceptionInstance_Check(instance))
            PyErr_SetRaisedException(instance);
        else {
            Py_DECREF(instance);
            PyErr_SetString(PyExc_TypeError, "calling an exception class should have returned an instance of BaseException");
        }
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
}

[[noreturn]] inline void raise_exception(handle exc) {
    set_exception(exc);
    throw py_error{};
}

// `return raise_now(exc);` — raise from a body without a C++ throw: the
// exception is set and the body hands back the null reference.
inline ref raise_now(handle exc) {
    set_exception(exc);
    return ref();
}

// obj.startswith(prefix) / obj.endswith(suffix), as truth values. The
// methods of the exact str type cannot be replaced, so for a str and a str
// argument the C implementation is called without the method look-up.
inline bool startswith(handle obj, handle prefix) {
    using namespace literals;
    if (PyUnicode_CheckExact(obj.ptr()) && PyUnicode_CheckExact(prefix.ptr()))
        return check_int(static_cast<int>(PyUnicode_Tailmatch(obj.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1))) == 1;
    return obj.method("startswith"_n, prefix).truthy();
}

inline bool endswith(handle obj, handle suffix) {
    using namespace literals;
    if (PyUnicode_CheckExact(obj.ptr()) && PyUnicode_CheckExact(suffix.ptr()))
        return check_int(static_cast<int>(PyUnicode_Tailmatch(obj.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1))) == 1;
    return obj.method("endswith"_n, suffix).truthy();
}

// for (ref item : iterate(obj)) — iter(obj) and next() until exhausted.
class iterate {
public:
    explicit iterate(handle iterable) : it_(check(PyObject_GetIter(iterable.ptr()))) {}
    class iterator {
    public:
        explicit iterator(handle it) : it_(it) { advance(); }
        iterator() = default;
        ref& operator*() { return cur_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator!=(const iterator& o) const { return cur_.ptr() != o.cur_.ptr(); }

    private:
        void advance() {
            cur_ = ref::steal(PyIter_Next(it_.ptr()));
            if (cur_.is_null() && PyErr_Occurred()) raise();
        }
        handle it_;
        ref cur_;
    };
    iterator begin() { return iterator(it_); }
    iterator end() { return iterator(); }

private:
    ref it_;
};

// a, b, ... = obj — with CPython's messages for the wrong number of values.
template <std::size_t N>
std::array<ref, N> unpack(handle obj) {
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
    if (!extra.is_null()) raise(PyExc_ValueError, "too many values to unpack (expected %d)", static_cast<int>(N));
    if (PyErr_Occurred()) raise();
    return out;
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

// ---------------------------------------------------------------------------
// Exceptions raised by Python code while C++ code runs.

// The exception being raised, taken out of the interpreter; `restore` puts it
// back. Used where Python would run code while an exception is in flight.
class pending_exception {
public:
    pending_exception() : exc_(ref::steal(PyErr_GetRaisedException())) {}
    handle get() const { return exc_; }
    [[noreturn]] void restore() {
        PyErr_SetRaisedException(exc_.release());
        throw py_error{};
    }
    ref take() { return std::move(exc_); }

private:
    ref exc_;
};

// exc.__context__ = context, as Python sets it when `exc` is raised while
// `context` is being handled: nothing when they are the same object, and a
// chain that already leads back to `exc` is cut there, so that no exception
// ends up in its own context chain.
inline void set_context(handle exc, ref context) {
    if (exc.is_null() || context.is_null() || exc.is(context)) return;
    PyObject* o = context.ptr();
    PyObject* slow = o;
    bool slow_step = false;
    while (true) {
        PyObject* next = PyException_GetContext(o);  // new reference
        if (next == nullptr) break;
        Py_DECREF(next);  // still held by `o`
        if (next == exc.ptr()) {
            PyException_SetContext(o, nullptr);
            break;
        }
        o = next;
        // A cycle already present elsewhere in the chain ends the walk.
        if (o == slow) break;
        if (slow_step) {
            PyObject* s = PyException_GetContext(slow);
            Py_XDECREF(s);
            slow = s;
        }
        slow_step = !slow_step;
    }
    PyException_SetContext(exc.ptr(), context.release());
}

namespace detail {
// An exception left `cleanup`; if the clean-up raises too, its exception wins
// and carries the first one as its context, as in Python.
template <class Cleanup>
[[noreturn]] void unwind(Cleanup& cleanup) {
    pending_exception original;
    try {
        cleanup();
    } catch (const py_error&) {
        pending_exception second;
        set_context(second.get(), original.take());
        second.restore();
    }
    original.restore();
}
}  // namespace detail

// try: return body() finally: cleanup()
template <class Body, class Cleanup>
auto try_finally(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
        } catch (const py_error&) {
            detail::unwind(cleanup);
        }
        cleanup();
    } else {
        decltype(body()) result;
        try {
            result = body();
        } catch (const py_error&) {
            detail::unwind(cleanup);
        }
        cleanup();
        return result;
    }
}

// try: return body() except BaseException: cleanup(); raise
template <class Body, class Cleanup>
decltype(auto) on_error(Body&& body, Cleanup&& cleanup) {
    try {
        return body();
    } catch (const py_error&) {
        detail::unwind(cleanup);
    }
}

// with cm as value: body(value)
// The exit is called with the exception's type, value and traceback when the
// body raises; a true result suppresses the exception.
template <class Body>
void with(handle cm, Body&& body) {
    using namespace literals;
    // As the with statement does: both special methods are looked up on the
    // type, __enter__ first, and called with the manager as first argument.
    ref type = ref::steal(PyObject_Type(cm.ptr()));
    auto special = [&](handle name, const char* missing) {
        PyObject* fn = nullptr;
        if (check_int(PyObject_GetOptionalAttr(type.ptr(), name.ptr(), &fn)) == 0) {
            ref type_name = check(PyType_GetName(reinterpret_cast<PyTypeObject*>(type.ptr())));
            raise(PyExc_TypeError, "'%U' object does not support the context manager protocol%s", type_name.ptr(),
                  missing);
        }
        return ref::steal(fn);
    };
    ref enter = special("__enter__"_n, "");
    ref exit_fn = special("__exit__"_n, " (missed __exit__ method)");
    ref value = enter(cm);
    auto exit = [&](auto&&... a) { return exit_fn(cm, a...); };
    try {
        body(handle(value));
    } catch (const py_error&) {
        pending_exception exc;
        handle e = exc.get();
        bool suppress = false;
        try {
            suppress = exit(ref::steal(PyObject_Type(e.ptr())), e, or_none(PyException_GetTraceback(e.ptr()))).truthy();
        } catch (const py_error&) {
            pending_exception second;
            set_context(second.get(), exc.take());
            second.restore();
        }
        if (!suppress) exc.restore();
        return;
    }
    exit(Py_None, Py_None, Py_None);
}

}  // namespace kx
