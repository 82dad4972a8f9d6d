// The boot decompressor's failure end: a message to the character sink, then
// the processor stops for good. Also the runtime's division-by-zero hook and
// the failure hook of bounds-checked string operations.
#include "zarvo/unpack.h"

extern "C" {

void sink_string(const char *text)
{
    while (*text)
        sink_char(*text++);
}

void fatal_halt(const char *message)
{
    sink_string("\n\n");
    sink_string(message);
    sink_string("\n\n -- System halted");
#ifdef ZARVO_HOST_TEST
    host_test_halted();
#else
    for (;;) {
    }
#endif
}

void report_division_by_zero(void)
{
    fatal_halt("Attempting division by 0!");
}

void report_buffer_overflow(uint32_t reason, uint32_t available, uint32_t size)
{
    (void)reason;
    (void)available;
    (void)size;
    fatal_halt("detected buffer overflow");
}

// The compiler runtime's integer division calls these when the divisor is 0;
// the value they would return to it is never used.
int __aeabi_idiv0(int value)
{
    (void)value;
    report_division_by_zero();
}

long long __aeabi_ldiv0(long long value)
{
    (void)value;
    report_division_by_zero();
}

} // extern "C"
