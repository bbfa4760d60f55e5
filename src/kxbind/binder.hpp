// The binder: positional and keyword arguments into one array in parameter
// order, defaults filled in, and CPython's own wording for a wrong call —
// its "Did you mean" suggestion for a mistyped keyword included.
//
// It reads of a function its parameter names (`params`, `nparams`) and the
// name its messages give (`qualname`), re-reading them after anything that
// can run Python code.
#pragma once

#include "values.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kx::detail {

// CPython's suggestion for a mistyped keyword ("Did you mean 'x'?"): the
// closest parameter name by its weighted edit distance.
inline std::size_t substitution_cost(char a, char b) {
    if ((a & 31) != (b & 31)) return 2;
    if (a == b) return 0;
    if ('A' <= a && a <= 'Z') a += 'a' - 'A';
    if ('A' <= b && b <= 'Z') b += 'a' - 'A';
    return a == b ? 1 : 2;
}

inline std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t max_cost) {
    while (!a.empty() && !b.empty() && a.front() == b.front()) a.remove_prefix(1), b.remove_prefix(1);
    while (!a.empty() && !b.empty() && a.back() == b.back()) a.remove_suffix(1), b.remove_suffix(1);
    if (a.empty() || b.empty()) return (a.size() + b.size()) * 2;
    if (a.size() > 40 || b.size() > 40) return max_cost + 1;
    if (b.size() < a.size()) std::swap(a, b);
    if ((b.size() - a.size()) * 2 > max_cost) return max_cost + 1;
    std::size_t row[40];
    for (std::size_t i = 0; i < a.size(); ++i) row[i] = (i + 1) * 2;
    std::size_t result = 0;
    for (std::size_t bi = 0; bi < b.size(); ++bi) {
        std::size_t distance = result = bi * 2;
        std::size_t minimum = SIZE_MAX;
        for (std::size_t ai = 0; ai < a.size(); ++ai) {
            std::size_t substitute = distance + substitution_cost(b[bi], a[ai]);
            distance = row[ai];
            std::size_t insert_delete = std::min(result, distance) + 2;
            result = std::min(insert_delete, substitute);
            row[ai] = result;
            minimum = std::min(minimum, result);
        }
        if (minimum > max_cost) return max_cost + 1;
    }
    return result;
}

template <class Function>
PyObject* suggest_keyword(Function* f, PyObject* keyword) {
    Py_ssize_t kn = 0;
    const char* k = PyUnicode_AsUTF8AndSize(keyword, &kn);
    if (k == nullptr) {
        // A name that is not valid UTF-8 (a lone surrogate) has no
        // suggestion; the error is about the keyword, not its encoding.
        PyErr_Clear();
        return nullptr;
    }
    PyObject* best = nullptr;
    std::size_t best_distance = SIZE_MAX;
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        PyObject* item = PyTuple_GetItem(f->params, i);
        if (PyUnicode_Compare(item, keyword) == 0) continue;
        Py_ssize_t in = 0;
        const char* s = PyUnicode_AsUTF8AndSize(item, &in);
        if (s == nullptr) return nullptr;
        std::size_t max_distance = static_cast<std::size_t>((kn + in + 3) * 2 / 6);
        if (best_distance != SIZE_MAX) max_distance = std::min(max_distance, best_distance - 1);
        std::size_t d = edit_distance({k, static_cast<std::size_t>(kn)}, {s, static_cast<std::size_t>(in)}, max_distance);
        if (d > max_distance) continue;
        if (best == nullptr || d < best_distance) best = item, best_distance = d;
    }
    return best;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": CPython's list of missing names.
template <class Function>
PyObject* missing_names(Function* f, const std::vector<Py_ssize_t>& missing) {
    ref parts = new_list();
    std::size_t n = missing.size();
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GetItem(f->params, missing[i]);
        const char* sep = i == 0 ? "" : (n == 2 ? " and " : (i + 1 == n ? ", and " : ", "));
        append(parts, check(PyUnicode_FromFormat("%s'%U'", sep, name)));
    }
    return PyUnicode_Join(interned<"">().ptr(), parts.ptr());
}

// Binds arguments into `out` (nparams slots, borrowed from the caller's
// arguments and from `defaults`, which the caller holds). Raises TypeError
// for a wrong call. Keyword names are matched as CPython
// matches them: by identity, then by `==`, which for a str subclass can run
// Python code; nothing read from `f` is borrowed across that.
template <class Function>
void bind(Function* f, handle defaults, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    Py_ssize_t n = f->nparams;
    // A defaults tuple longer than the parameters gives its last values.
    Py_ssize_t ndefaults = defaults.is_null() ? 0 : PyTuple_Size(defaults.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        if (!PyUnicode_Check(key)) {
            ref qualname = ref::borrow(f->qualname);
            raise(PyExc_TypeError, "%U() keywords must be strings", qualname.ptr());
        }
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyTuple_GetItem(f->params, i) == key) {
                slot = i;
                break;
            }
        for (Py_ssize_t i = 0; slot < 0 && i < n; ++i) {
            if (check_int(PyObject_RichCompareBool(key, PyTuple_GetItem(f->params, i), Py_EQ))) slot = i;
        }
        if (slot < 0) {
            PyObject* hint = suggest_keyword(f, key);
            if (hint == nullptr && PyErr_Occurred()) raise();
            // str(key) may run Python code that renames the function.
            ref qualname = ref::borrow(f->qualname);
            if (hint)
                raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%U'?", qualname.ptr(),
                      key, hint);
            raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname.ptr(), key);
        }
        if (out[slot] != nullptr) {
            ref qualname = ref::borrow(f->qualname);
            raise(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname.ptr(), key);
        }
        out[slot] = args[nargs + k];
    }
    // Too many positional arguments is reported after the keywords, as CPython
    // does, with the same figures (a lower bound below zero included).
    if (nargs > n) {
        if (ndefaults > 0)
            raise(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given", f->qualname,
                  n - ndefaults, n, nargs, nargs == 1 ? "was" : "were");
        raise(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->qualname, n, n == 1 ? "" : "s",
              nargs, nargs == 1 ? "was" : "were");
    }
    std::vector<Py_ssize_t> missing;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (out[i] != nullptr) continue;
        if (i >= n - ndefaults)
            out[i] = PyTuple_GetItem(defaults.ptr(), i - n + ndefaults);
        else
            missing.push_back(i);
    }
    if (!missing.empty()) {
        ref names = check(missing_names(f, missing));
        raise(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname,
              static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", names.ptr());
    }
}

}  // namespace kx::detail

namespace kx {

// The exact-type check of an argument that accepts one built-in type only.
inline void require_exact(handle value, PyTypeObject* type, const char* param, const char* type_name) {
    if (Py_IS_TYPE(value.ptr(), type)) return;
    PyTypeObject* got = Py_TYPE(value.ptr());
    ref name = check(api::type_name(got));
    const char* got_name = PyUnicode_AsUTF8AndSize(name.ptr(), nullptr);
    if (got_name == nullptr) raise();
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param, type_name, got_name);
}

}  // namespace kx
