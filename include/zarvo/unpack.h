// The unpacking driver of the boot decompressor: the one-call glue to the XZ
// decoder, its bump heap, the fatal-error halt and the character sink.
#pragma once
#include <stddef.h>
#include <stdint.h>

extern "C" {

// Unpacks the payload to dest with the heap [heap_start, heap_end); returns
// only on success (every failure ends in fatal_halt). machine_type is unused.
void unpack_kernel(uint8_t *dest, uintptr_t heap_start, uintptr_t heap_end, uint32_t machine_type);

// Decodes the XZ stream at in, whose in_size bytes run to the end of the
// 4-byte decompressed-size word behind it, into out. The output is bounded
// by that size word. Returns 0 on success; otherwise calls error with the
// message for the decoder's result and returns -1.
int xz_unpack_buffer(const uint8_t *in, size_t in_size, uint8_t *out, void (*error)(const char *message));

// The payload and the end of its size word (from the image layout).
const uint8_t *payload_start(void);
const uint8_t *payload_end(void);
// What the kernel needs from its image address on: the decompressed size
// (the word behind the payload) and its zero-initialised data beyond that
// (the size table's word), both as this image records them.
uint32_t payload_kernel_size(void);
uint32_t kernel_bss_size(void);

// The decompressed-size word at w: little-endian, at any alignment (the
// stream before it has any length).
static inline uint32_t read_size_word(const uint8_t *w)
{
    return static_cast<uint32_t>(w[0]) | static_cast<uint32_t>(w[1]) << 8 |
           static_cast<uint32_t>(w[2]) << 16 | static_cast<uint32_t>(w[3]) << 24;
}

// The heap's state, in the zero-initialised data.
extern uintptr_t heap_base;
extern uintptr_t heap_limit;
extern uintptr_t heap_next;
extern int32_t heap_live_count;

[[noreturn]] void fatal_halt(const char *message);
[[noreturn]] void report_division_by_zero(void);
[[noreturn]] void report_buffer_overflow(uint32_t reason, uint32_t available, uint32_t size);

void sink_string(const char *text);
void sink_char(char c);

#ifdef ZARVO_HOST_TEST
// Host tests end a halt here (by unwinding) instead of looping.
[[noreturn]] void host_test_halted(void);
#endif
}
