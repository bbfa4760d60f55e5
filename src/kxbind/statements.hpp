// Statements: `raise`, `try`/`except` (both forms: a C++ try around a
// block, and handle::try_call around one call, call.hpp), `try`/`finally` and
// `with`, each as Python runs it — the exception being handled is what
// sys.exception() gives the code they call, and what that code raises is
// chained to it.
#pragma once

#include "scope.hpp"

#include <vector>

namespace kx {

// raise exc: an exception instance, or a class to instantiate, as Python's
// `raise` takes it. Sets the exception (or the error met while making it);
// PyErr_SetObject gives it the exception being handled, if any, as its
// __context__, exactly as `raise` does.
inline void set_exception(handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } else if (PyExceptionClass_Check(exc.ptr())) {
        PyObject* instance = PyObject_CallNoArgs(exc.ptr());
        if (instance == nullptr) return;
        if (PyExceptionInstance_Check(instance))
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
        else
            PyErr_SetString(PyExc_TypeError, "calling an exception class should have returned an instance of BaseException");
        Py_DECREF(instance);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
}

// `return raise_now(exc);` — raise from a body without a C++ throw: the
// exception is set and the body hands back the null reference, which its
// entry passes on. A function whose purpose is to raise (a response turned
// into an exception) does so on every call, and a C++ throw costs
// microseconds (the unwinder searches every frame's tables).
inline ref raise_now(handle exc) {
    set_exception(exc);
    return ref();
}

// ---------------------------------------------------------------------------
// Exceptions raised by Python code while C++ code runs.

// The body of an except clause (or of a `finally` or `__exit__` run because
// of an exception): the exception that arrived, taken out of the
// interpreter, is the exception being handled until the handler ends —
// what sys.exception() gives the code it calls, and the __context__ of what
// that code raises. When the handler ends, the exception handled before it
// is restored, as Python does when it leaves an except clause.
class handling {
public:
    // Takes the pending exception; there must be one.
    handling() : exc_(ref::steal(PyErr_GetRaisedException())), previous_(api::handled_push(exc_.ptr())) {}
    handling(handling&& o) noexcept : exc_(std::move(o.exc_)), previous_(o.previous_), active_(o.active_) {
        o.active_ = false;
    }
    handling(const handling&) = delete;
    handling& operator=(const handling&) = delete;
    ~handling() {
        if (active_) api::handled_pop(previous_);
    }

    handle error() const { return exc_; }  // the exception (`except ... as error`)

    // A bare `raise`: the handled exception propagates again, as it was.
    [[noreturn]] void reraise() {
        PyErr_SetRaisedException(Py_NewRef(exc_.ptr()));
        throw py_error{};
    }

private:
    ref exc_;
    PyObject* previous_;  // owned until handed back to the interpreter
    bool active_ = true;
};

// ---------------------------------------------------------------------------
// except clauses

namespace detail {
// The class an except clause names. A name bound to something that is
// not an exception class (nor, where the name stands alone in its clause, a
// tuple of them: `except (A, B)` is one tuple, and a tuple in it is no
// class) is a TypeError, as in Python.
inline ref clause_class(const scope& g, handle name, bool alone) {
    ref cls = g(name);
    bool valid = PyExceptionClass_Check(cls.ptr());
    if (!valid && alone && PyTuple_Check(cls.ptr())) {
        valid = true;
        for (Py_ssize_t i = 0, n = PyTuple_Size(cls.ptr()); i < n; ++i)
            valid = valid && PyExceptionClass_Check(PyTuple_GetItem(cls.ptr(), i));
    }
    if (!valid) raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    return cls;
}
}  // namespace detail

// `except <name>:` (or `except (A, B):`) inside a C++ catch of py_error.
// The exception that arrived is handled from here on, and the clause's
// classes are looked up now, as Python evaluates an except clause when an
// exception arrives (a failed look-up is chained to it). If it matches,
// the returned `handling` keeps it handled until the clause's scope ends
// (`.error()` is `as e`); otherwise it is raised again.
inline handling scope::except(std::initializer_list<handle> names) const {
    handling exc;
    // The classes of a clause with a few names are kept on the stack: an
    // expected failure on a hot path allocates nothing here.
    constexpr std::size_t few = 4;
    ref few_classes[few];
    std::vector<ref> more;
    ref* classes = few_classes;
    if (names.size() > few) {
        more.resize(names.size());
        classes = more.data();
    }
    std::size_t n = 0;
    for (handle name : names) classes[n++] = detail::clause_class(*this, name, names.size() == 1);
    for (std::size_t i = 0; i < n; ++i)
        if (PyErr_GivenExceptionMatches(exc.error().ptr(), classes[i].ptr())) return exc;
    exc.reraise();
}
inline handling scope::except(handle name) const { return except({name}); }

// `except A: ... except B: ...`: the clauses' classes are looked up one
// by one, as Python tries them. The first that matches gives its index
// and the handled exception; none raises it again.
struct scope::caught {
    std::size_t clause;
    handling handler;
};
inline scope::caught scope::except_clauses(std::initializer_list<handle> names) const {
    handling exc;
    std::size_t clause = 0;
    for (handle name : names) {
        ref cls = detail::clause_class(*this, name, true);
        if (PyErr_GivenExceptionMatches(exc.error().ptr(), cls.ptr())) return {clause, std::move(exc)};
        ++clause;
    }
    exc.reraise();
}

// ---------------------------------------------------------------------------
// try/finally, with

namespace detail {
// An exception left a body: run `cleanup` with it being handled, then raise
// it again. What the clean-up raises replaces it, chained to it.
template <class Cleanup>
[[noreturn]] void unwind(Cleanup& cleanup) {
    handling exc;
    cleanup();
    exc.reraise();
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
// body raises, the exception being handled meanwhile; a true result
// suppresses the exception.
template <class Body>
void with(handle cm, Body&& body) {
    using namespace literals;
    // As the with statement does: both special methods are looked up on the
    // manager's type, __enter__ first, and bound to the manager.
    auto special = [&](handle name, const char* missing) {
        PyObject* fn = nullptr;
        if (check_int(api::lookup_special(cm.ptr(), name.ptr(), &fn)) == 0) {
            ref type_name = check(api::type_name(Py_TYPE(cm.ptr())));
            raise(PyExc_TypeError, "'%U' object does not support the context manager protocol%s", type_name.ptr(),
                  missing);
        }
        return ref::steal(fn);
    };
    ref enter = special("__enter__"_n, "");
    ref exit_fn = special("__exit__"_n, " (missed __exit__ method)");
    ref value = enter();
    try {
        body(handle(value));
    } catch (const py_error&) {
        handling exc;
        handle e = exc.error();
        ref exc_type = ref::steal(PyObject_Type(e.ptr()));
        ref traceback = or_none(PyException_GetTraceback(e.ptr()));
        if (!exit_fn({exc_type, e, traceback}).truthy()) exc.reraise();
        return;
    }
    exit_fn({Py_None, Py_None, Py_None});
}

}  // namespace kx
