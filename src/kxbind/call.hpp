// Calls: the arguments of a call, made in Python's order; outgoing calls,
// which enter a function of this module, a built-in's C function or anything
// else through vectorcall; and method calls, looked up as the interpreter
// looks them up (and cached in the name literal, lookup.hpp). Incoming calls
// are function.hpp's.
#pragma once

#include "constants.hpp"

#include <cstring>
#include <vector>

namespace kx {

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
    arg(bool b) : p_(b ? Py_True : Py_False) {}
    template <long long V>
    arg(detail::int_constant<V> c) : p_(handle(c).ptr()) {}
    // A constant is written as one (0_i, 0.3_f, "text"_n), made once, not
    // made anew from a C++ value at each call.
    arg(const char*) = delete;
    arg(int) = delete;
    arg(long) = delete;
    arg(long long) = delete;
    arg(double) = delete;
    arg(arg&& o) noexcept : own_(std::move(o.own_)), p_(o.p_), name_(o.name_) {}
    arg(const arg&) = delete;
    arg& operator=(const arg&) = delete;

    PyObject* ptr() const { return p_; }
    PyObject* keyword() const { return name_; }  // NULL for a positional argument

private:
    friend arg kw(handle name, arg value);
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

// The function type of this package's modules (function.hpp), once made or
// found, and the head its objects start with: their vectorcall entry.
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
// space. A function of the package is entered through its own entry, a
// built-in function through its C function; anything else through vectorcall.
inline PyObject* call_out_positional(PyObject* callable, PyObject* const* argv, std::size_t n) {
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
inline PyObject* call_out(PyObject* callable, PyObject* self, const arg* args, std::size_t n) {
    constexpr std::size_t small = 8;
    PyObject* small_argv[small + 2] = {};
    std::vector<PyObject*> large;
    PyObject** argv = small_argv;
    if (n > small) {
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
    if (nkw == 0) return call_out_positional(callable, out, i);
    PyObject* kwnames = PyTuple_New(static_cast<Py_ssize_t>(nkw));
    if (kwnames == nullptr) return nullptr;
    for (std::size_t k = 0; k < nkw; ++k)
        PyTuple_SetItem(kwnames, static_cast<Py_ssize_t>(k), Py_NewRef(args[n - nkw + k].keyword()));
    PyObject* result = PyObject_Vectorcall(callable, out, (i - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    Py_DECREF(kwnames);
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
    KX_INLINE method_call(handle self, name_literal name) {
        method_entry& c = name.cache().method;
        if (c.type == Py_TYPE(self.ptr()) && api::unchanged(c.type, c.version)) {
            if (c.mode == method_mode::plain ||
                (c.mode == method_mode::shadowable && !api::instance_dict_has(self.ptr(), name.ptr(), c.dict_offset))) {
                // Owned for the call: code it runs may refill this cache.
                owned_ = ref::borrow(c.fn);
                fn_ = c.fn;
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
        if (self_ == nullptr) return check(detail::call_out_positional(fn_, nullptr, 0));
        PyObject* argv[2] = {nullptr, self_};
        return check(call_unbound(argv + 1, 1));
    }
    ref operator()(const arg& a) const {
        if (a.keyword() == nullptr) {
            if (tailmatch_ != 0 && PyUnicode_CheckExact(a.ptr()))
                return boolean(check_int(static_cast<int>(
                                   PyUnicode_Tailmatch(self_, a.ptr(), 0, PY_SSIZE_T_MAX, tailmatch_))) == 1);
            PyObject* argv[3] = {nullptr, self_, a.ptr()};
            if (self_ == nullptr) return check(detail::call_out_positional(fn_, argv + 2, 1));
            return check(call_unbound(argv + 1, 2));
        }
        return check(detail::call_out(fn_, self_, &a, 1));
    }
    ref operator()(std::initializer_list<arg> args) const {
        return check(detail::call_out(fn_, self_, args.begin(), args.size()));
    }

private:
    // fn_(self_, *argv[1:n]) with argv[0] the receiver.
    PyObject* call_unbound(PyObject* const* argv, std::size_t n) const {
#if KX_FULL_API
        if (entry_.meth != nullptr) {
            bool handled = false;
            PyObject* result = detail::call_entry(entry_, argv[0], argv + 1, n - 1, &handled);
            if (handled) return result;
        }
#endif
        return PyObject_Vectorcall(fn_, argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }

    KX_NOINLINE void look_up(handle self, name_literal name, method_entry* cache) {
        // module.f(...): the module's attribute, from the literal's cache.
        if (PyModule_CheckExact(self.ptr()) && !name.underscore()) {
            owned_ = self.attr(name);
            fn_ = owned_.ptr();
            return;
        }
        look_up(self, static_cast<handle>(name), cache);
    }

    KX_NOINLINE void look_up(handle self, handle name, method_entry* cache) {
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
            // checked. Found on the receiver's type, the descriptor may still
            // be another type's (`class S: startswith = str.startswith`):
            // then the descriptor's own call raises Python's TypeError.
            if (Py_IS_TYPE(found, &PyMethodDescr_Type) && PyObject_TypeCheck(self.ptr(), PyDescr_TYPE(found)))
                entry_ = detail::entry_of(reinterpret_cast<PyMethodDescrObject*>(found)->d_method);
#endif
            if (cache && kind.cacheable) {
                PyTypeObject* type = Py_TYPE(self.ptr());
                cache->fn = found;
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
            cache->fn = nullptr;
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
// handle's calls.

inline ref handle::operator()() const { return check(detail::call_out_positional(p_, nullptr, 0)); }
inline ref handle::operator()(const arg& a) const {
    if (a.keyword() == nullptr) {
        PyObject* argv[2] = {nullptr, a.ptr()};
        return check(detail::call_out_positional(p_, argv + 1, 1));
    }
    return check(detail::call_out(p_, nullptr, &a, 1));
}
inline ref handle::operator()(std::initializer_list<arg> args) const {
    return check(detail::call_out(p_, nullptr, args.begin(), args.size()));
}
inline method_call handle::method(handle name) const { return method_call(*this, name); }
inline method_call handle::method(name_literal name) const { return method_call(*this, name); }
inline ref handle::try_call(const arg& a) const { return ref::steal(detail::call_out(p_, nullptr, &a, 1)); }
inline ref handle::try_method(handle name) const {
    PyObject* fn = nullptr;
    api::method_kind kind;
    int r = api::lookup_method(p_, name.ptr(), &fn, &kind);
    if (r < 0) return {};
    ref owned = ref::steal(fn);
    return ref::steal(detail::call_out(fn, r == 1 ? p_ : nullptr, nullptr, 0));
}

}  // namespace kx
