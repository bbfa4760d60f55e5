// kxbind: the small binding core the extension modules stand on.
//
//   api.hpp         the full C API build and the stable-ABI build: what they read differently
//   ref.hpp         handle and ref, None/True/False, Python errors as C++ exceptions
//   lookup.hpp      name literals and every cache they carry; globals; module attributes
//   constants.hpp   int and float constants; new values from C++ ones
//   call.hpp        arguments, outgoing calls, method calls
//   operators.hpp   subscript, truth, in, len, comparisons, arithmetic, str/repr/format
//   values.hpp      tuple, list and dict displays, f-strings, iteration, unpacking
//   scope.hpp       what a body sees: globals, cells, builtins answered without a call
//   statements.hpp  raise, try/except, try/finally, with
//   binder.hpp      arguments into parameters, defaults, CPython's wording for a wrong call
//   stack.hpp       how much C stack the calling thread has left
//   function.hpp    the function type: incoming calls, attributes, closures
//   module.hpp      once-per-process modules and the builder that fills them
//   unwind.hpp      a thread ended by force passes through our frames untouched
//   runtime.hpp     the C++ runtime linked into each module
//
// A module includes this header only, and writes each Python construct one
// way:
//
//   Python                          C++ body
//   ------------------------------  -------------------------------------------------
//   def f(a, b=None): "doc"         ref f(const scope& g, handle a, handle b) and an
//                                   fn_spec f_def {.params, .doc, .defaults}; a
//                                   parameter the body rebinds is `local a`
//   name (a global or builtin)      g("name"_n)
//   "text", 400, -1, 0.3, b"\r"      "text"_n, 400_i, -1_i, 0.3_f, bytes("\r") (made per call)
//   True, False, None               true, false (as arguments), boolean(b), none()
//   x = y (a new local)             ref x = ...;  a parameter or constant: ref::borrow(y)
//   obj.attr                        obj.attr("attr"_n)
//   obj.f(x, y, k=z)                obj.method("f"_n)({x, y, kw("k"_n, z)}), for a
//                                   module's function too; one argument: (x)
//   f(x, y)                         g("f"_n)({x, y}); one argument: g("f"_n)(x)
//   obj[k], obj[:-1]                obj[k], obj[slice(none(), -1_i)]
//   a == b, a != b, a < b, ...      a.eq(b), a.ne(b), a.lt(b) (bool); a.compare(b, Py_EQ)
//                                   where the result object is returned
//   a + b, a += b, a / b            a.plus(b), a = a.iadd(b), a.truediv(b)
//   x in c, len(x), isinstance      c.contains(x), g.len(x), g.isinstance(x, "str"_n, ...)
//   hasattr(x, "n"), print(x)       g.hasattr(x, "n"_n), g.print(x)
//   if x:, not x                    if (x.truthy()), !x.truthy();  x is None: x.is_none()
//   (a, b), [a, b], {k: v}          tuple({a, b}), list({a, b}), dict({{k, v}})
//   [], {}, {x}                     new_list(), new_dict(), new_set() and set_add
//   lst.append(x) on a new list     append(lst, x); d[k] = v: set_item(d, k, v)
//   {f(x) for x in s}               ref r = new_set(); for (...) set_add(r, g("f"_n)(x));
//   f"{a} and {b}"                  cat({a, " and "_n, b})
//   for x in obj:                   for (ref& x : iterate(obj))
//   a, b = obj                      auto [a, b] = unpack<2>(obj); a loop's own item:
//                                   unpack<2>(std::move(item))
//   import m (inside a function)    g.import("m"_n)
//   raise E(msg)                    return raise_now(g("E"_n)(msg));
//   try: x = f(a)                   ref x = g("f"_n).try_call(a);  (or obj.try_method)
//   except E: ...                   if (x.is_null()) { auto handled = g.except("E"_n); ... }
//                                   where the failure is an expected outcome of a call
//                                   made often (no C++ throw); any other try:
//   try: <block>                    try { <block> } catch (const py_error&) {
//   except E as e: ...                  auto handled = g.except("E"_n); ... handled.error() }
//   except A: ... except B: ...     auto [clause, handled] = g.except_clauses({"A"_n, "B"_n});
//   try: ... finally: ...           try_finally([&] { ... }, [&] { ... })
//   try: ... except: <undo>; raise  on_error([&] { ... }, [&] { <undo> })
//   with cm as v: ...               with(cm, [&](handle v) { ... })
//   def inner(k): ... outer's x     closure<inner>(g, inner_spec, x); inside: g.cell(0)
//   a constant folded at import     .cells in the fn_spec; in the body: g.cell(i)
//   a typed parameter (x: str)      require_exact(x, &PyUnicode_Type, "x", "str")
//   module level: import m,         m.import("m"), m.from("p", {"a"}), m.set("X", v),
//   from p import a, X = v, def,    m.def<f>(f_def), m.exception("E", base, "doc")
//   class E(Base): "doc"
//
// A call takes at most one argument in parentheses and several only as a
// braced list: C++ evaluates a braced list in order, as Python evaluates
// arguments (see ref.hpp).
#pragma once

#include "api.hpp"
#include "ref.hpp"
#include "lookup.hpp"
#include "constants.hpp"
#include "call.hpp"
#include "operators.hpp"
#include "values.hpp"
#include "scope.hpp"
#include "statements.hpp"
#include "binder.hpp"
#include "stack.hpp"
#include "function.hpp"
#include "module.hpp"
#include "unwind.hpp"
#include "runtime.hpp"
