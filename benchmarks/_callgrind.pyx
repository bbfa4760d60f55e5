# Callgrind's client requests, for instructions.py: the process runs under
# `valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no`, starts
# the instrumentation once its modules are imported, switches the counting on
# and off around each measured loop, and writes the counts of that loop to a
# dump file of its own. Outside valgrind every request does nothing.

cdef extern from *:
    """
    #include <valgrind/callgrind.h>
    static void kx_start(void) { CALLGRIND_START_INSTRUMENTATION; }
    static void kx_toggle(void) { CALLGRIND_TOGGLE_COLLECT; }
    static void kx_dump(const char *label) { CALLGRIND_DUMP_STATS_AT(label); }
    static int kx_on_valgrind(void) { return RUNNING_ON_VALGRIND; }
    """
    void kx_start()
    void kx_toggle()
    void kx_dump(const char *label)
    int kx_on_valgrind()


def start():
    """Instrument the code from here on (translations made so far are dropped)."""
    kx_start()


def toggle():
    """Count from here on, or stop counting."""
    kx_toggle()


def dump(bytes label):
    """Write the counts since the last dump to a new dump file, labelled, and zero them."""
    kx_dump(label)


def on_valgrind():
    return kx_on_valgrind() != 0
