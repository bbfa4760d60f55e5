// The C++ runtime inside each module. On Linux the modules link the pieces of
// libstdc++ they use (exceptions, operator new, thread-safe statics) and
// libgcc's unwinder into themselves, hidden by the version script, instead of
// loading libstdc++.so and libgcc_s.so (see meson.build): two libraries fewer
// to load and relocate at import.
#pragma once

#include <climits>  // a C library header: __GLIBC__ defined where it is glibc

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

#if defined(__linux__) && defined(__GLIBC__) && defined(KX_OWN_UNWINDER) && KX_OWN_UNWINDER
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cstdint>

// glibc 2.35 and later declare _dl_find_object, and a libgcc built against
// them asks it; one built against an older glibc walks the loader's list.
#if defined(DLFO_STRUCT_HAS_EH_DBASE)
#if DLFO_STRUCT_HAS_EH_DBASE || DLFO_STRUCT_HAS_EH_COUNT
#error "the unwinder's object look-up below fills only dlfo_eh_frame: not for this architecture"
#endif

namespace kx::detail {

// One loaded object's extent and unwind table index (PT_GNU_EH_FRAME).
struct loaded_object {
    std::uintptr_t start = 0, end = 0;
    void* eh_frame = nullptr;
};

// The object whose loaded segments hold `pc`, from the loader's list.
inline bool find_loaded_object(std::uintptr_t pc, loaded_object& found) {
    struct search {
        std::uintptr_t pc;
        loaded_object* found;
    } s{pc, &found};
    auto visit = [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto* s = static_cast<search*>(data);
        loaded_object object{UINTPTR_MAX, 0, nullptr};
        bool holds = false;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            std::uintptr_t at = info->dlpi_addr + ph.p_vaddr;
            if (ph.p_type == PT_LOAD) {
                if (at < object.start) object.start = at;
                if (at + ph.p_memsz > object.end) object.end = at + ph.p_memsz;
                if (s->pc >= at && s->pc < at + ph.p_memsz) holds = true;
            } else if (ph.p_type == PT_GNU_EH_FRAME) {
                object.eh_frame = reinterpret_cast<void*>(at);
            }
        }
        if (!holds) return 0;
        *s->found = object;
        return 1;
    };
    return dl_iterate_phdr(visit, &s) == 1;
}

}  // namespace kx::detail

extern "C" {
// The unwinder linked in from libgcc finds the unwind tables of a frame's code
// with glibc's _dl_find_object, which needs GLIBC_2.35, newer than
// manylinux2014 allows. This copy answers it from the loader's object list
// (dl_iterate_phdr, GLIBC_2.2.5), and at once for this module's own code,
// where every exception the module throws is caught: the unwinder asks for
// the frames between a throw and its catch, all of them ours. It fills what
// the unwinder reads: the object's extent and its PT_GNU_EH_FRAME segment
// (no link map). Defined here, not inline: only the linker refers to it.
// Unused where libgcc_s.so is loaded, which asks glibc's own; a thread ended
// by force unwinds with that one (see unwind.hpp).
__attribute__((visibility("hidden"), used)) int _dl_find_object(void* address, dl_find_object* result) noexcept {
    static const kx::detail::loaded_object own = [] {
        kx::detail::loaded_object o;
        kx::detail::find_loaded_object(reinterpret_cast<std::uintptr_t>(&kx::detail::find_loaded_object), o);
        return o;
    }();
    auto pc = reinterpret_cast<std::uintptr_t>(address);
    kx::detail::loaded_object object;
    if (pc >= own.start && pc < own.end)
        object = own;
    else if (!kx::detail::find_loaded_object(pc, object))
        return -1;
    result->dlfo_flags = 0;
    result->dlfo_map_start = reinterpret_cast<void*>(object.start);
    result->dlfo_map_end = reinterpret_cast<void*>(object.end);
    result->dlfo_link_map = nullptr;
    result->dlfo_eh_frame = object.eh_frame;
    return 0;
}
}
#endif  // DLFO_STRUCT_HAS_EH_DBASE

extern "C" {

// The linked-in unwinder refers (weakly: "are there threads?") to two thread
// functions whose default symbol versions are GLIBC_2.34, since glibc moved
// them into libc; the same functions under the versions they have had since
// the architecture's first glibc serve it here.
#if defined(__x86_64__)
#define KX_GLIBC_FIRST "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define KX_GLIBC_FIRST "GLIBC_2.17"
#endif
int kx_first_pthread_once(pthread_once_t* once, void (*init)(void));
int kx_first_pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
__asm__(".symver kx_first_pthread_once, pthread_once@" KX_GLIBC_FIRST);
__asm__(".symver kx_first_pthread_key_create, __pthread_key_create@" KX_GLIBC_FIRST);
#undef KX_GLIBC_FIRST

__attribute__((visibility("hidden"), used)) int pthread_once(pthread_once_t* once, void (*init)(void)) {
    return kx_first_pthread_once(once, init);
}
__attribute__((visibility("hidden"), used)) int __pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    return kx_first_pthread_key_create(key, destructor);
}
}
#endif
