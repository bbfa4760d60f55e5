// The C++ runtime inside each module. On Linux the modules link the pieces of
// libstdc++ they use (exceptions, operator new, thread-safe statics) into
// themselves, hidden by the version script, instead of loading libstdc++.so
// (see meson.build): one library fewer to load and relocate at import.
#pragma once

#if defined(__linux__) && defined(__GLIBC__)
extern "C" {
// libstdc++ reads this flag of glibc's to skip atomic operations while a
// process has one thread; a reference to glibc's would need GLIBC_2.32, newer
// than manylinux2014 allows. The linked-in runtime reads this copy instead,
// which always says "maybe more than one thread": atomic operations, always
// right. Unused where libstdc++.so is loaded, which reads glibc's own.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
#endif
