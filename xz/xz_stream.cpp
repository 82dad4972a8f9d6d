// The container layer: stream header, blocks (header, data, padding, check),
// index and footer of one .xz stream, all verified; plus setting up and
// ending the decoder with its three state blocks.
#include "xz_private.h"

static const uint8_t xz_header_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

enum : uint32_t {
    XZ_CHECK_NONE = 0,
    XZ_CHECK_CRC32 = 1,
    XZ_FILTER_ARM = 0x07,
    XZ_FILTER_LZMA2 = 0x21,
    // Uncompressed bytes converted and checked per step, so that both passes
    // over the block's output find it in the cache.
    XZ_FINISH_STEP = 16384,
};

static uint32_t xz_get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// A variable-length integer: 7 bits per byte, low first, at most 9 bytes,
// no superfluous 0x00 byte at the end. False when malformed or past end.
static bool xz_get_vli(const uint8_t *in, size_t end, size_t *pos, uint64_t *value)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < 9; ++i) {
        if (*pos >= end)
            return false;
        uint32_t byte = in[(*pos)++];
        if (byte == 0 && i != 0)
            return false;
        v |= (uint64_t)(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            *value = v;
            return true;
        }
    }
    return false;
}

static void xz_hash_record(struct xz_index_hash *h, uint64_t unpadded, uint64_t uncompressed)
{
    uint8_t record[16];
    for (uint32_t i = 0; i < 8; ++i) {
        record[i] = (uint8_t)(unpadded >> (8 * i));
        record[8 + i] = (uint8_t)(uncompressed >> (8 * i));
    }
    h->count += 1;
    h->unpadded_sum += unpadded;
    h->uncompressed_sum += uncompressed;
    h->crc32 = xz_crc32(record, sizeof(record), h->crc32);
}

// Block header: size byte, flags, optional sizes, filter flags, zero padding,
// CRC32. Accepts LZMA2 alone or the ARM converter then LZMA2. On XZ_OK *pos is
// past the header and the sizes given (or ~0 when absent) are stored.
static enum xz_ret xz_block_header(struct xz_dec *s, const uint8_t *in, size_t in_size, size_t *pos,
                                   uint64_t *compressed, uint64_t *uncompressed)
{
    size_t start = *pos;
    size_t size = ((size_t)in[start] + 1) * 4;
    if (in_size - start < size)
        return XZ_DATA_ERROR;
    size_t end = start + size - 4;
    if (xz_crc32(in + start, size - 4, 0) != xz_get_le32(in + end))
        return XZ_DATA_ERROR;

    uint32_t flags = in[start + 1];
    if (flags & 0x3C)
        return XZ_OPTIONS_ERROR;  // reserved bits: a format newer than this decoder
    size_t p = start + 2;
    *compressed = ~(uint64_t)0;
    *uncompressed = ~(uint64_t)0;
    if ((flags & 0x40) && (!xz_get_vli(in, end, &p, compressed) || *compressed == 0))
        return XZ_DATA_ERROR;
    if ((flags & 0x80) && !xz_get_vli(in, end, &p, uncompressed))
        return XZ_DATA_ERROR;

    uint32_t filters = (flags & 3) + 1;
    if (filters > 2)
        return XZ_OPTIONS_ERROR;
    s->bcj_active = filters == 2;
    for (uint32_t f = 0; f < filters; ++f) {
        uint64_t id, props_size;
        if (!xz_get_vli(in, end, &p, &id) || !xz_get_vli(in, end, &p, &props_size))
            return XZ_DATA_ERROR;
        if (props_size > end - p)
            return XZ_DATA_ERROR;
        bool last = f + 1 == filters;
        if (!last) {
            // The ARM converter without a start offset.
            if (id != XZ_FILTER_ARM || props_size != 0)
                return XZ_OPTIONS_ERROR;
        } else {
            // LZMA2: one byte, the dictionary size, which single-call
            // decoding does not need beyond its range check.
            if (id != XZ_FILTER_LZMA2 || props_size != 1 || in[p] > 40)
                return XZ_OPTIONS_ERROR;
        }
        p += (size_t)props_size;
    }
    // Header padding must be zero; other bytes there mean options this
    // decoder does not know.
    for (; p < end; ++p)
        if (in[p] != 0)
            return XZ_OPTIONS_ERROR;
    *pos = start + size;
    return XZ_OK;
}

// Undoes the branch converter over the block's output and returns the
// CRC32 of the result, step by step while the bytes are in the cache.
static uint32_t xz_block_finish(struct xz_dec *s, uint8_t *buf, size_t size)
{
    uint32_t crc = 0;
    s->bcj->pos = 0;
    while (size != 0) {
        size_t n = size < (size_t)XZ_FINISH_STEP ? size : (size_t)XZ_FINISH_STEP;
        if (s->bcj_active)
            xz_bcj_arm_decode(s->bcj, buf, n);
        if (s->check_type == XZ_CHECK_CRC32)
            crc = xz_crc32(buf, n, crc);
        buf += n;
        size -= n;
    }
    return crc;
}

// One block from its header byte to the end of its check field.
static enum xz_ret xz_block(struct xz_dec *s, const uint8_t *in, size_t in_size, size_t *in_pos,
                            uint8_t *out, size_t out_size, size_t *out_pos)
{
    size_t header_start = *in_pos;
    size_t pos = header_start;
    uint64_t compressed_given, uncompressed_given;
    enum xz_ret ret = xz_block_header(s, in, in_size, &pos, &compressed_given, &uncompressed_given);
    if (ret != XZ_OK)
        return ret;

    size_t data_start = pos;
    size_t out_start = *out_pos;
    size_t op = out_start;
    ret = xz_lzma2_decode(s->lzma, in, in_size, &pos, out, out_size, &op);
    if (ret != XZ_OK)
        return ret;
    uint64_t compressed = pos - data_start;
    uint64_t uncompressed = op - out_start;
    if ((compressed_given != ~(uint64_t)0 && compressed_given != compressed) ||
        (uncompressed_given != ~(uint64_t)0 && uncompressed_given != uncompressed))
        return XZ_DATA_ERROR;

    // Block padding: zero bytes up to a multiple of four.
    for (size_t n = (size_t)compressed; n & 3; ++n, ++pos)
        if (pos >= in_size || in[pos] != 0)
            return XZ_DATA_ERROR;

    uint32_t crc = xz_block_finish(s, out + out_start, (size_t)uncompressed);
    size_t check_size = s->check_type == XZ_CHECK_CRC32 ? 4 : 0;
    if (in_size - pos < check_size)
        return XZ_DATA_ERROR;
    if (check_size != 0 && xz_get_le32(in + pos) != crc)
        return XZ_DATA_ERROR;
    pos += check_size;

    uint64_t unpadded = (data_start - header_start) + compressed + check_size;
    xz_hash_record(&s->blocks, unpadded, uncompressed);
    *in_pos = pos;
    *out_pos = op;
    return XZ_OK;
}

// Index: indicator 0, record count, (unpadded, uncompressed) size per block,
// zero padding, CRC32. It must describe exactly the blocks decoded.
static enum xz_ret xz_index(struct xz_dec *s, const uint8_t *in, size_t in_size, size_t *in_pos,
                            uint64_t *index_size)
{
    size_t start = *in_pos;
    size_t pos = start + 1;
    uint64_t count;
    if (!xz_get_vli(in, in_size, &pos, &count) || count != s->blocks.count)
        return XZ_DATA_ERROR;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t unpadded, uncompressed;
        if (!xz_get_vli(in, in_size, &pos, &unpadded) || !xz_get_vli(in, in_size, &pos, &uncompressed))
            return XZ_DATA_ERROR;
        xz_hash_record(&s->index, unpadded, uncompressed);
    }
    for (; (pos - start) & 3; ++pos)
        if (pos >= in_size || in[pos] != 0)
            return XZ_DATA_ERROR;
    if (in_size - pos < 4 || xz_crc32(in + start, pos - start, 0) != xz_get_le32(in + pos))
        return XZ_DATA_ERROR;
    pos += 4;
    // The record count was compared on reading it.
    if (s->index.unpadded_sum != s->blocks.unpadded_sum ||
        s->index.uncompressed_sum != s->blocks.uncompressed_sum || s->index.crc32 != s->blocks.crc32)
        return XZ_DATA_ERROR;
    *index_size = pos - start;
    *in_pos = pos;
    return XZ_OK;
}

static enum xz_ret xz_stream(struct xz_dec *s, const uint8_t *in, size_t in_size, size_t *in_pos,
                             uint8_t *out, size_t out_size, size_t *out_pos)
{
    // Stream header: magic, two flag bytes, their CRC32.
    size_t pos = *in_pos;
    for (uint32_t i = 0; i < sizeof(xz_header_magic); ++i) {
        if (pos + i >= in_size)
            return XZ_DATA_ERROR;
        if (in[pos + i] != xz_header_magic[i])
            return XZ_FORMAT_ERROR;
    }
    if (in_size - pos < 12)
        return XZ_DATA_ERROR;
    const uint8_t *flags = in + pos + 6;
    if (xz_crc32(flags, 2, 0) != xz_get_le32(in + pos + 8))
        return XZ_DATA_ERROR;
    if (flags[0] != 0 || (flags[1] & 0xF0) != 0)
        return XZ_OPTIONS_ERROR;
    s->check_type = flags[1];
    if (s->check_type != XZ_CHECK_NONE && s->check_type != XZ_CHECK_CRC32)
        return XZ_OPTIONS_ERROR;
    pos += 12;

    // Blocks until the index indicator.
    for (;;) {
        if (pos >= in_size)
            return XZ_DATA_ERROR;
        if (in[pos] == 0x00)
            break;
        enum xz_ret ret = xz_block(s, in, in_size, &pos, out, out_size, out_pos);
        if (ret != XZ_OK)
            return ret;
    }
    uint64_t index_size;
    enum xz_ret ret = xz_index(s, in, in_size, &pos, &index_size);
    if (ret != XZ_OK)
        return ret;

    // Stream footer: CRC32, backward size, the header's flags, magic "YZ".
    // Whatever follows it is not looked at.
    if (in_size - pos < 12)
        return XZ_DATA_ERROR;
    const uint8_t *footer = in + pos;
    if (xz_crc32(footer + 4, 6, 0) != xz_get_le32(footer) ||
        ((uint64_t)xz_get_le32(footer + 4) + 1) * 4 != index_size ||
        footer[8] != flags[0] || footer[9] != flags[1] || footer[10] != 'Y' || footer[11] != 'Z')
        return XZ_DATA_ERROR;
    *in_pos = pos + 12;
    return XZ_STREAM_END;
}

enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b)
{
    if (b->in_pos > b->in_size || b->out_pos > b->out_size)
        return XZ_BUF_ERROR;
    s->blocks = xz_index_hash{};
    s->index = xz_index_hash{};
    size_t in_pos = b->in_pos;
    size_t out_pos = b->out_pos;
    enum xz_ret ret = xz_stream(s, b->in, b->in_size, &in_pos, b->out, b->out_size, &out_pos);
    if (ret == XZ_STREAM_END) {
        b->in_pos = in_pos;
        b->out_pos = out_pos;
    }
    return ret;
}

struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max)
{
    (void)dict_max;
    if (mode != XZ_SINGLE)
        return nullptr;
    struct xz_dec *s = (struct xz_dec *)heap_alloc(sizeof(struct xz_dec));
    if (s == nullptr)
        return nullptr;
    s->bcj = (struct xz_bcj *)heap_alloc(sizeof(struct xz_bcj));
    if (s->bcj == nullptr) {
        heap_free(s);
        return nullptr;
    }
    s->lzma = (struct xz_lzma *)heap_alloc(sizeof(struct xz_lzma));
    if (s->lzma == nullptr) {
        heap_free(s->bcj);
        heap_free(s);
        return nullptr;
    }
    return s;
}

void xz_dec_end(struct xz_dec *s)
{
    if (s == nullptr)
        return;
    heap_free(s->lzma);
    heap_free(s->bcj);
    heap_free(s);
}
