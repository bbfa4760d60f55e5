// kxbind: the small binding core the extension modules stand on.
//
//   api.hpp         the full C API build and the stable-ABI build: all they differ in
//   object.hpp      owning references, errors, calls, Python-shaped helpers
//   statements.hpp  raise, except clauses, try/finally, with
//   scope.hpp       what a body sees: globals read at call time (cached, exact), except clauses
//   binder.hpp      arguments into parameters, defaults, CPython's wording for a wrong call
//   stack.hpp       how much C stack the calling thread has left
//   function.hpp    the function type: its call entry, attributes, closures
//   module.hpp      once-per-process modules and the builder that fills them
//   unwind.hpp      a thread ended by force passes through our frames untouched
//
// A module includes this header only.
#pragma once

#include "api.hpp"
#include "object.hpp"
#include "statements.hpp"
#include "scope.hpp"
#include "binder.hpp"
#include "stack.hpp"
#include "function.hpp"
#include "module.hpp"
#include "unwind.hpp"
