// CRC32 of the XZ container and of the uncompressed data, eight bytes per
// step through eight tables ("slicing by 8") built at run time.
#include "xz_private.h"

// Zero-initialised: filled by xz_crc32_init, so the image carries no table.
static uint32_t xz_crc32_table[8][256];

void xz_crc32_init(void)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int k = 0; k < 8; ++k)
            r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
        xz_crc32_table[0][i] = r;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int t = 1; t < 8; ++t) {
            uint32_t prev = xz_crc32_table[t - 1][i];
            xz_crc32_table[t][i] = (prev >> 8) ^ xz_crc32_table[0][prev & 0xFF];
        }
}

uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc)
{
    const uint32_t (*t)[256] = xz_crc32_table;
    crc = ~crc;
    // Bytes up to a word boundary, so that the loop below loads aligned words.
    while (size != 0 && ((uintptr_t)buf & 3) != 0) {
        crc = t[0][(crc ^ *buf++) & 0xFF] ^ (crc >> 8);
        --size;
    }
    for (; size >= 8; size -= 8, buf += 8) {
        const uint32_t *w = (const uint32_t *)__builtin_assume_aligned(buf, 4);
        uint32_t lo, hi;
        __builtin_memcpy(&lo, w, 4);
        __builtin_memcpy(&hi, w + 1, 4);
        lo ^= crc;
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    while (size-- != 0)
        crc = t[0][(crc ^ *buf++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
