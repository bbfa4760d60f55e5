// Values: displays (tuple, list, dict), f-strings, and taking values apart
// again (iteration, unpacking).
#pragma once

#include "operators.hpp"

#include <array>
#include <cstring>

namespace kx {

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
            ref name = check(api::type_name(type));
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

}  // namespace kx
