// libFuzzer target of the XZ decoder: any input must end in a defined result
// without reading past in_size or writing past out_size (AddressSanitizer
// watches the exact-size buffers), release its blocks, and whatever it
// accepts must be a stream that liblzma decodes to the same bytes.
#include <lzma.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "xz.h"

static int live_blocks;

extern "C" void *heap_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;
    ++live_blocks;
    return malloc((size_t)size);
}

extern "C" void heap_free(void *block)
{
    --live_blocks;
    free(block);
}

// liblzma on in[0, in_size): its result, or LZMA_MEMLIMIT_ERROR when the
// stream declares a dictionary over 1 MiB, which liblzma would allocate on
// every run (the decoder under test needs none); the seeds stay below it.
static lzma_ret reference(const uint8_t *in, size_t in_size, size_t *in_pos, uint8_t *out, size_t *out_pos,
                          size_t out_size)
{
    uint64_t memlimit = 2 << 20;
    *in_pos = *out_pos = 0;
    return lzma_stream_buffer_decode(&memlimit, 0, nullptr, in, in_pos, in_size, out, out_pos, out_size);
}

static enum xz_ret decode(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size, struct xz_buf *b)
{
    struct xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    if (s == nullptr)
        abort();
    *b = {in, 0, in_size, out, 0, out_size};
    enum xz_ret r = xz_dec_run(s, b);
    xz_dec_end(s);
    if (live_blocks != 0)
        abort();
    return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const size_t out_max = 1 << 18;
    static bool crc_ready;
    if (!crc_ready) {
        xz_crc32_init();
        crc_ready = true;
    }
    uint8_t *in = new uint8_t[size];
    memcpy(in, data, size);
    uint8_t *out = new uint8_t[out_max];

    struct xz_buf b;
    enum xz_ret r = decode(in, size, out, out_max, &b);
    switch (r) {
    case XZ_STREAM_END: {
        if (b.in_pos > size || b.out_pos > out_max)
            abort();
        // liblzma must agree on the stream the decoder took.
        uint8_t *ref = new uint8_t[b.out_pos + 1];
        size_t ref_in, ref_out;
        lzma_ret lr = reference(in, b.in_pos, &ref_in, ref, &ref_out, b.out_pos + 1);
        if (lr != LZMA_MEMLIMIT_ERROR &&
            (lr != LZMA_OK || ref_in != b.in_pos || ref_out != b.out_pos || memcmp(ref, out, b.out_pos) != 0))
            abort();
        delete[] ref;
        // One byte less room must be refused, within an exact-size buffer.
        if (b.out_pos != 0) {
            size_t small_size = b.out_pos - 1;
            uint8_t *small = new uint8_t[small_size];
            struct xz_buf b2;
            if (decode(in, size, small, small_size, &b2) != XZ_BUF_ERROR)
                abort();
            delete[] small;
        }
        break;
    }
    case XZ_FORMAT_ERROR:
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR: {
        if (b.in_pos != 0 || b.out_pos != 0)
            abort();
        // Refused for damage: liblzma must not find a whole stream there that
        // fits the output (settings it knows beyond ours are XZ_OPTIONS_ERROR).
        size_t ref_in, ref_out;
        if (reference(in, size, &ref_in, out, &ref_out, out_max) == LZMA_OK)
            abort();
        break;
    }
    case XZ_OPTIONS_ERROR:
        if (b.in_pos != 0 || b.out_pos != 0)
            abort();
        break;
    default:
        abort();
    }
    delete[] in;
    delete[] out;
    return 0;
}
