// kxbind: the small binding core the extension modules stand on.
//
//   object.hpp    owning references, errors, Python-shaped helpers
//   function.hpp  the function type: binding, introspection, closures
//   stack.hpp     how much C stack the calling thread has left
//   module.hpp    once-per-process modules and the builder that fills them
//
// A module includes this header only.
#pragma once

#include "object.hpp"
#include "function.hpp"
#include "module.hpp"
