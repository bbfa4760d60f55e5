// A thread ended by force passes through our frames untouched.
//
// CPython ends a thread that asks for the interpreter lock while the
// interpreter is finalizing (a daemon thread still running when the main
// thread returns) by calling pthread_exit(), and glibc's pthread_exit, like
// pthread_cancel, ends a thread by unwinding its stack: a "forced unwind",
// which runs the clean-ups of every frame on its way out. Through the
// interpreter's own frames, which are C, it passes without a trace. Through a
// C++ frame it runs destructors and `catch (...)` clauses, and at a
// `noexcept` frame it ends the whole process with std::terminate. Our frames
// would release references without the interpreter lock the thread no longer
// holds, set Python errors with no thread state, and end the process at the
// function type's entry.
//
// So, to a forced unwind, every frame of this module looks like a C frame:
// the build links the module with `-Wl,--wrap=__gxx_personality_v0`, which
// sends the C++ runtime's personality routine — the code the unwinder asks,
// frame by frame, what to run there — through the routine below. For a forced
// unwind it answers that there is nothing to do in this frame, and the unwind
// goes on to the caller's; every other exception goes to the C++ runtime's
// routine unchanged. The normal paths pay nothing. What a skipped frame held
// is left as it is, as the interpreter leaves what its own frames held on
// such a thread: no reference is released, no Python object touched.
//
// Only where the toolchain can wrap the symbol (an ELF linker: GNU ld, gold,
// lld, mold) and the unwinder is the DWARF one: the build defines
// KX_PASS_FORCED_UNWIND there. Elsewhere pthread_exit does not unwind
// (macOS, musl, Windows' ExitThread), so there is nothing to let pass. MinGW's
// x86_64 runtime unwinds with SEH and has only __gxx_personality_seh0, though
// its linker takes the wrap: never on Windows.
#pragma once

#if defined(KX_PASS_FORCED_UNWIND) && KX_PASS_FORCED_UNWIND && !defined(_WIN32)
#include <unwind.h>

extern "C" {
_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context);

// `inline` because every module's one translation unit defines it; `used`
// because only the unwind tables refer to it.
[[gnu::used, gnu::visibility("hidden")]] inline _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class, _Unwind_Exception* exception,
    _Unwind_Context* context) {
    if (actions & _UA_FORCE_UNWIND) return _URC_CONTINUE_UNWIND;
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}
}
#endif
