// The unpacking driver: one single-call run of the XZ decoder, straight from
// the payload into the kernel's place, which also serves as the dictionary.
#include "zarvo/unpack.h"
#include "xz.h"

namespace {

enum message_id : uint8_t {
    msg_success,
    msg_out_of_memory,
    msg_not_xz,
    msg_unsupported,
    msg_corrupt,
    msg_bug,
};

// What each decoder result from 1 to 8 means here, indexed by result - 1.
// Results outside 1 to 8 are bugs of the decoder in single-call mode.
const uint8_t result_message[8] = {
    msg_success,       // 1 end of stream
    msg_bug,           // 2 unsupported check (never ends a single-call run)
    msg_out_of_memory, // 3
    msg_bug,           // 4 memory limit (no limit in single-call mode)
    msg_not_xz,        // 5
    msg_unsupported,   // 6
    msg_corrupt,       // 7
    msg_corrupt,       // 8 no progress possible
};

// A switch, not a table of pointers: initialised data may hold no address.
const char *message_text(unsigned id)
{
    switch (id) {
    case msg_out_of_memory:
        return "XZ decompressor ran out of memory";
    case msg_not_xz:
        return "Input is not in the XZ format (wrong magic bytes)";
    case msg_unsupported:
        return "Input was encoded with settings that are not supported by this XZ decoder";
    case msg_corrupt:
        return "XZ-compressed data is corrupt";
    default:
        return "Bug in the XZ decompressor";
    }
}

unsigned message_for_result(unsigned result)
{
    if (result < 1 || result > 8)
        return msg_bug;
    return result_message[result - 1];
}

// The memory set aside for the kernel holds exactly the decompressed size
// that the word behind the stream gives; a damaged stream that would decode
// to more must not write past it.
size_t output_limit(const uint8_t *in, size_t in_size)
{
    if (in_size < 4)
        return 0;
    return read_size_word(in + in_size - 4);
}

} // namespace

extern "C" {

int xz_unpack_buffer(const uint8_t *in, size_t in_size, uint8_t *out, void (*error)(const char *message))
{
    xz_crc32_init();
    struct xz_dec *decoder = xz_dec_init(XZ_SINGLE, 0);
    if (!decoder) {
        error(message_text(msg_out_of_memory));
        return -1;
    }
    struct xz_buf buf;
    buf.in = in;
    buf.in_pos = 0;
    buf.in_size = in_size;
    buf.out = out;
    buf.out_pos = 0;
    buf.out_size = output_limit(in, in_size);
    const unsigned result = static_cast<unsigned>(xz_dec_run(decoder, &buf));
    xz_dec_end(decoder);
    const unsigned id = message_for_result(result);
    if (id == msg_success)
        return 0;
    error(message_text(id));
    return -1;
}

void unpack_kernel(uint8_t *dest, uintptr_t heap_start, uintptr_t heap_end, uint32_t machine_type)
{
    (void)machine_type;
    heap_base = heap_start;
    heap_limit = heap_end;
    sink_string("Uncompressing Zarvo...");
    const uint8_t *in = payload_start();
    const int r = xz_unpack_buffer(in, static_cast<size_t>(payload_end() - in), dest, fatal_halt);
    if (r != 0)
        fatal_halt("decompressor returned an error");
    sink_string(" done, booting the kernel.\n");
}

} // extern "C"
