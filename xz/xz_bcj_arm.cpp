// The ARM branch converter (BCJ filter 7), decoding direction: the encoder
// made the targets of BL instructions absolute so that repeated calls of the
// same function compress well; this turns them back into PC-relative offsets.
#include "xz_private.h"

void xz_bcj_arm_decode(struct xz_bcj *s, uint8_t *buf, size_t size)
{
    // A BL is a word whose top byte is 0xEB (condition "always"); its low 24
    // bits count words from the instruction's address + 8.
    uint32_t pos = s->pos + 8;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        if (buf[i + 3] != 0xEB)
            continue;
        uint32_t target = ((uint32_t)buf[i + 2] << 16) | ((uint32_t)buf[i + 1] << 8) | buf[i];
        uint32_t offset = (target - ((pos + (uint32_t)i) >> 2));
        buf[i] = (uint8_t)offset;
        buf[i + 1] = (uint8_t)(offset >> 8);
        buf[i + 2] = (uint8_t)(offset >> 16);
    }
    s->pos += (uint32_t)size;
}
