// The LZMA2 layer: splits a block's data into chunks (LZMA or stored), keeps
// the rules on dictionary, state and property resets, and hands each LZMA
// chunk whole to the LZMA layer.
#include "xz_private.h"

enum xz_ret xz_lzma2_decode(struct xz_lzma *s, const uint8_t *in, size_t in_size, size_t *in_pos,
                            uint8_t *out, size_t out_size, size_t *out_pos)
{
    size_t ip = *in_pos;
    size_t op = *out_pos;
    uint8_t *dict = out + op;
    bool need_dict_reset = true;  // the first chunk must reset the dictionary
    bool need_props = true;       // and an LZMA chunk after a reset must bring properties

    for (;;) {
        if (ip >= in_size)
            return XZ_DATA_ERROR;
        uint32_t control = in[ip++];
        if (control == 0x00)
            break;  // end of the block's data

        if (control >= 0xE0 || control == 0x01) {
            need_dict_reset = false;
            need_props = true;
            dict = out + op;
        } else if (need_dict_reset) {
            return XZ_DATA_ERROR;
        }

        if (control >= 0x80) {
            // LZMA chunk: 21-bit uncompressed size - 1, 16-bit compressed
            // size - 1, both big-endian, then the properties on a reset.
            if (in_size - ip < 4)
                return XZ_DATA_ERROR;
            size_t usize = (((size_t)control & 0x1F) << 16) + ((size_t)in[ip] << 8) + in[ip + 1] + 1;
            size_t csize = ((size_t)in[ip + 2] << 8) + in[ip + 3] + 1;
            ip += 4;
            if (control >= 0xC0) {
                if (ip >= in_size || !xz_lzma_set_props(s, in[ip]))
                    return XZ_DATA_ERROR;
                ++ip;
                need_props = false;
                xz_lzma_reset(s);
            } else if (need_props) {
                return XZ_DATA_ERROR;
            } else if (control >= 0xA0) {
                xz_lzma_reset(s);
            }
            if (in_size - ip < csize)
                return XZ_DATA_ERROR;
            if (out_size - op < usize)
                return XZ_BUF_ERROR;
            enum xz_ret ret = xz_lzma_decode_chunk(s, in + ip, in + ip + csize, dict, out + op, out + op + usize);
            if (ret != XZ_OK)
                return ret;
            ip += csize;
            op += usize;
        } else if (control <= 0x02) {
            // Stored chunk: 16-bit size - 1, then the bytes as they are.
            if (in_size - ip < 2)
                return XZ_DATA_ERROR;
            size_t size = ((size_t)in[ip] << 8) + in[ip + 1] + 1;
            ip += 2;
            if (in_size - ip < size)
                return XZ_DATA_ERROR;
            if (out_size - op < size)
                return XZ_BUF_ERROR;
            __builtin_memcpy(out + op, in + ip, size);
            ip += size;
            op += size;
        } else {
            return XZ_DATA_ERROR;  // 0x03..0x7F are not chunk types
        }
    }
    *in_pos = ip;
    *out_pos = op;
    return XZ_OK;
}
