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
        uint64_t memlimit = UINT64_MAX;
        size_t ref_in = 0, ref_out = 0;
        lzma_ret lr = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in, &ref_in, b.in_pos, ref, &ref_out,
                                                b.out_pos + 1);
        if (lr != LZMA_OK || ref_in != b.in_pos || ref_out != b.out_pos || memcmp(ref, out, b.out_pos) != 0)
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
    case XZ_OPTIONS_ERROR:
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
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
