// The stack-protector hooks that the prebuilt libfdt expects from its
// environment. The guard lives in ".data" (reached through the global
// offset table by libfdt); a smashed stack stops the processor for good.
#include <stdint.h>

extern "C" {

uintptr_t __stack_chk_guard = 0x5a0b3c9d;

[[noreturn]] void __stack_chk_fail(void)
{
    for (;;) {
    }
}

} // extern "C"
