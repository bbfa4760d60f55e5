// How much C stack the calling thread has left.
//
// A loop of calls that runs only through built functions recurses in C++, and
// the interpreter's call counter alone does not stop it before a small thread
// stack runs out. So the function type's entry also compares the current stack
// address with the lowest one this thread may use, found once per thread from
// the C library, and raises RecursionError while a margin is still left.
#pragma once

#include "api.hpp"

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#elif defined(__APPLE__)
#include <pthread.h>
#elif defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__) || defined(__DragonFly__)
#include <pthread.h>
#if defined(__FreeBSD__) || defined(__DragonFly__)
#include <pthread_np.h>
#endif
#elif defined(__linux__)
#include <pthread.h>
#endif

// glibc gave pthread_getattr_np a new symbol version in 2.32 (when it moved
// into libc) and pthread_attr_getstack one in 2.34 (when libpthread was merged
// into libc); the code behind the old and the new versions is the same. A
// reference to the default version would make the extensions need glibc 2.34,
// so they bind the architecture's oldest version of both, here at compile time
// rather than by a dlsym at first use: no run-time look-up, and dlsym itself
// has the same problem. Before 2.34 those versions live in libpthread.so.0,
// which every CPython on such a glibc has loaded already (its threads need
// it), and the extensions also link the threads library. An architecture not
// named here keeps the default versions.
#if defined(__linux__) && defined(__GLIBC__)
#if defined(__x86_64__) && defined(__LP64__)
#define KX_GLIBC_OLDEST "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define KX_GLIBC_OLDEST "GLIBC_2.17"
#endif
#ifdef KX_GLIBC_OLDEST
__asm__(".symver pthread_getattr_np, pthread_getattr_np@" KX_GLIBC_OLDEST);
__asm__(".symver pthread_attr_getstack, pthread_attr_getstack@" KX_GLIBC_OLDEST);
#endif
#endif

namespace kx::detail {

// What must still be free when a built function is entered. It covers what
// runs below the entry without passing through it again: setting the error
// and unwinding the C++ frames (the unwinder's own frames take a few KiB);
// the interpreter's code between two entries (a call through a builtin, a
// bound method, functools.partial, or a Python function that calls back into
// ours); and the clean-up a body runs while an exception leaves it (an
// `__exit__`, a `finally`), which may call a few levels of Python and C of its
// own. 128 KiB covers well over a hundred rounds of a recursion through built
// and Python functions beyond the deepest entry (tests/test_core.py recurses
// through both, on small thread stacks too), and leaves most of a thread's
// stack to the recursion. A stack smaller than four margins keeps a quarter of
// itself as the margin.
inline constexpr std::size_t stack_margin = 128 * 1024;

// The lowest address this thread's stack may use, and that address plus the
// margin: below `limit` a call raises RecursionError. Unknown bounds are
// {0, 1}: no frame is below them, and only the call counter applies.
struct stack_bounds {
    std::uintptr_t low = 0;
    std::uintptr_t limit = 0;  // 0: not asked for yet
};

inline stack_bounds bounds_of(std::uintptr_t low, std::size_t size) {
    std::size_t margin = size / 4 < stack_margin ? size / 4 : stack_margin;
    return {low, low + margin};
}

KX_COLD inline stack_bounds find_stack_bounds() noexcept {
    constexpr stack_bounds unknown{0, 1};
#if defined(_WIN32)
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    if (high <= low) return unknown;
    return bounds_of(static_cast<std::uintptr_t>(low), static_cast<std::size_t>(high - low));
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    auto high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    std::size_t size = pthread_get_stacksize_np(self);
    if (high == 0 || size == 0 || size > high) return unknown;
    return bounds_of(high - size, size);
#elif defined(__linux__) || defined(__FreeBSD__) || defined(__DragonFly__) || defined(__NetBSD__)
    // glibc and musl (pthread_getattr_np), the BSDs (pthread_attr_get_np):
    // the attributes of the running thread, the main thread's included, whose
    // size follows RLIMIT_STACK.
    pthread_attr_t attr;
#if defined(__linux__) || defined(__NetBSD__)
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return unknown;
#else
    if (pthread_attr_init(&attr) != 0) return unknown;
    if (pthread_attr_get_np(pthread_self(), &attr) != 0) {
        pthread_attr_destroy(&attr);
        return unknown;
    }
#endif
    void* addr = nullptr;
    std::size_t size = 0;
    int failed = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (failed || addr == nullptr || size == 0) return unknown;
    return bounds_of(reinterpret_cast<std::uintptr_t>(addr), size);
#else
    return unknown;
#endif
}

// The address of the running frame. Not the address of a local: under
// AddressSanitizer's use-after-return detection locals live on a heap-backed
// fake stack.
#if defined(__GNUC__) || defined(__clang__)
#define KX_FRAME_ADDRESS() reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))
#elif defined(_MSC_VER)
#include <intrin.h>
#define KX_FRAME_ADDRESS() reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress())
#else
#define KX_FRAME_ADDRESS() [] { char here; return reinterpret_cast<std::uintptr_t>(&here); }()
#endif

// True when less than the margin is left below the caller. One thread-local
// read and a compare; the bounds are asked for on a thread's first call. A
// frame below the thread's stack runs on a stack of some coroutine library's
// own, whose bounds are unknown: it is not judged.
//
// With glibc the variable sits in the static TLS block (16 bytes of the space
// glibc keeps for libraries loaded later), read without a call to
// __tls_get_addr; elsewhere the default model is kept.
#if defined(__GLIBC__) && (defined(__GNUC__) || defined(__clang__))
#define KX_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define KX_FAST_TLS
#endif
inline bool stack_exhausted() noexcept {
    static thread_local stack_bounds bounds KX_FAST_TLS;
    if (bounds.limit == 0) bounds = find_stack_bounds();
    std::uintptr_t here = KX_FRAME_ADDRESS();
    return here < bounds.limit && here >= bounds.low;
}

}  // namespace kx::detail
