// Constants and new values: 400_i, -1_i and 0.3_f are made once, as a code
// object holds its constants ("text"_n, the str constant, is lookup.hpp's, as
// it carries caches); str(), bytes() and the empty containers make a new
// object at each call.
#pragma once

#include "lookup.hpp"

#include <string_view>

namespace kx {

namespace detail {
template <char... Digits>
constexpr long long decimal() {
    long long v = 0;
    ((v = v * 10 + (Digits - '0')), ...);
    return v;
}

// The int constant V: converts to the object, made at its first use;
// -400_i is the constant -400.
template <long long V>
struct int_constant {
    operator handle() const {  // NOLINT: implicit on purpose
        static PyObject* value = nullptr;
        if (value == nullptr) {
            value = PyLong_FromLongLong(V);
            if (value == nullptr) raise();
        }
        return value;
    }
    constexpr int_constant<-V> operator-() const { return {}; }
};
}  // namespace detail

namespace literals {
template <char... Digits>
constexpr detail::int_constant<detail::decimal<Digits...>()> operator""_i() {
    return {};
}

// 0.3_f: a float constant, made once. The literal's text is read as Python
// reads it, whatever LC_NUMERIC a front end has set (strtod would read "0.3"
// as 0 under a locale whose decimal point is a comma).
template <char... Chars>
inline handle operator""_f() {
    static PyObject* value = nullptr;
    if (value == nullptr) {
        static constexpr char text[] = {Chars..., '\0'};
        double v = PyOS_string_to_double(text, nullptr, nullptr);
        if (v == -1.0 && PyErr_Occurred()) raise();
        value = PyFloat_FromDouble(v);
        if (value == nullptr) raise();
    }
    return value;
}
}  // namespace literals

// ---------------------------------------------------------------------------
// Values made from C++ ones, where a body needs a new object each time.

inline ref str(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline ref bytes(std::string_view s) {
    return check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
// slice(start, stop, step), for obj[start:stop:step]
inline ref slice(handle start, handle stop, handle step = Py_None) {
    return check(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
}
inline ref new_list() { return check(PyList_New(0)); }
inline ref new_dict() { return check(PyDict_New()); }
inline ref new_set(handle iterable = {}) { return check(PySet_New(iterable.ptr())); }

}  // namespace kx
