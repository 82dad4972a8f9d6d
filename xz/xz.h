// The XZ decoder's interface: one call decodes a whole .xz stream from memory
// straight into the caller's output buffer, which is also the dictionary.
// Accepted: check none or CRC32; filters LZMA2, or the ARM branch converter
// (no start offset) then LZMA2; one or more blocks, with or without sizes in
// their headers. Decoding ends at the first stream's footer.
#pragma once
#include <stddef.h>
#include <stdint.h>

extern "C" {

// The only mode: the whole input and the whole output are given to one call
// of xz_dec_run.
enum xz_mode {
    XZ_SINGLE = 0,
};

// Results of xz_dec_run. A single call ends with XZ_STREAM_END or one of the
// errors; the values are fixed because callers index tables with them.
enum xz_ret {
    XZ_OK = 0,
    XZ_STREAM_END = 1,
    XZ_UNSUPPORTED_CHECK = 2,
    XZ_MEM_ERROR = 3,
    XZ_MEMLIMIT_ERROR = 4,
    XZ_FORMAT_ERROR = 5,   // the input does not begin with the XZ magic
    XZ_OPTIONS_ERROR = 6,  // check type, filter chain or header bits not supported
    XZ_DATA_ERROR = 7,     // damaged, fails a check, or ends before the stream does
    XZ_BUF_ERROR = 8,      // the output is full before the stream ends (or
                           // in_pos/out_pos lie beyond their sizes)
};

struct xz_buf {
    const uint8_t *in;
    size_t in_pos;
    size_t in_size;
    uint8_t *out;
    size_t out_pos;
    size_t out_size;
};

struct xz_dec;

// Fills the CRC32 table (zero-initialised data); call before xz_dec_run.
void xz_crc32_init(void);

// Takes the decoder's state from heap_alloc in three blocks. Returns null when
// an allocation fails (after releasing the blocks it had) or the mode is not
// XZ_SINGLE. dict_max is not used: the output buffer is the dictionary.
struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max);

// Decodes the stream that starts at b->in + b->in_pos into b->out + b->out_pos.
// On XZ_STREAM_END, in_pos is just past the stream footer (nothing after it
// is read) and out_pos past the last byte written. On an error both are left
// as they were given; the output may hold partly decoded data, but nothing
// is ever written at or beyond out_size and nothing read at or beyond in_size.
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);

// Releases the three blocks; a null decoder is ignored.
void xz_dec_end(struct xz_dec *s);

// The caller's allocator: a block of at least size bytes aligned to 8, or null.
void *heap_alloc(int32_t size);
void heap_free(void *block);

}
