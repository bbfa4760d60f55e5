// References and errors: `handle`, a borrowed view of a Python object that
// carries the Python-shaped operations (defined where their concern is:
// attributes in lookup.hpp, calls in call.hpp, operators in operators.hpp);
// `ref`, an owning reference; and a Python error as the C++ exception
// `py_error`, so a body never tests a return code or counts references.
#pragma once

#include "api.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace kx {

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
class name_literal;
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
    bool is_none() const { return Py_IsNone(p_); }

    // obj.name
    ref attr(handle name) const;
    ref attr(name_literal name) const;
    // obj(), obj(x), obj({x, y, kw("name"_n, z)})
    ref operator()() const;
    ref operator()(const arg& a) const;
    ref operator()(std::initializer_list<arg> args) const;
    // obj.name, looked up now, to be called: obj.method("name"_n)(...)
    method_call method(handle name) const;
    method_call method(name_literal name) const;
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
    // A new reference to an object held elsewhere (a parameter, a constant).
    static ref borrow(handle h) {
        Py_XINCREF(h.ptr());
        return ref(h.ptr());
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

// A parameter that the body rebinds, as a Python local: it starts as the
// argument, borrowed from the call (which holds it while the body runs,
// function.hpp), and owns whatever is assigned to it. A call that never
// rebinds it pays nothing.
class local : public handle {
public:
    local(PyObject* p) : handle(p) {}  // NOLINT: implicit on purpose
    local(const local&) = delete;
    local& operator=(const local&) = delete;
    local& operator=(ref value) noexcept {
        // The value it held is dropped only once the new one is in place.
        std::swap(own_, value);
        static_cast<handle&>(*this) = own_;
        return *this;
    }
    // `return x;`: what it owns, or a new reference to the argument.
    operator ref() && {  // NOLINT: implicit on purpose
        if (own_.is_null()) return ref::borrow(*this);
        return std::move(own_);
    }

private:
    ref own_;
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

inline ref none() { return ref::borrow(Py_None); }
inline ref boolean(bool b) { return ref::borrow(b ? Py_True : Py_False); }
// A possibly-NULL new reference from CPython where NULL means None, not error.
inline ref or_none(PyObject* p) { return p ? ref::steal(p) : none(); }

}  // namespace kx
