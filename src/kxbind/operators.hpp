// Operators: obj[key], truth, `in`, len(), isinstance(), comparisons,
// arithmetic, str(), repr() and format(), each as the interpreter performs it
// (with the shortcuts it takes for exact built-in types).
#pragma once

#include "call.hpp"

namespace kx {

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

}  // namespace kx
