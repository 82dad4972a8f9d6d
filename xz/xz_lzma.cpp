// The LZMA layer: range decoder, literals, matches and repeated matches of
// one LZMA2 chunk, decoded straight into the output, which is the window.
#include "xz_private.h"

bool xz_lzma_set_props(struct xz_lzma *s, uint8_t props)
{
    // props = (pb * 5 + lp) * 9 + lc; LZMA2 limits lc + lp to 4.
    if (props >= 9 * 5 * 5)
        return false;
    uint32_t lc = props % 9;
    props /= 9;
    uint32_t lp = props % 5;
    uint32_t pb = props / 5;
    if (lc + lp > 4)
        return false;
    s->lc = lc;
    s->lp = lp;
    s->lp_mask = (1u << lp) - 1;
    s->pb_mask = (1u << pb) - 1;
    return true;
}

void xz_lzma_reset(struct xz_lzma *s)
{
    s->state = 0;
    s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
    // Every probability starts at one half. Only the literal coders that the
    // current lc + lp can reach need it.
    uint32_t n = LZMA_LITERAL + (LZMA_LITERAL_CODER_SIZE << (s->lc + s->lp));
    for (uint32_t i = 0; i < n; ++i)
        s->probs[i] = 1024;
}

// The range decoder is written as macros over the locals range, code and in,
// so that the compiler keeps them in registers across the whole loop.
// RC_NORM takes one more input byte when the range has shrunk below 2^24;
// running out of input inside a chunk is damage. Normalising before each
// bit and once after the last leaves the decoder consuming exactly the
// chunk's compressed size.
#define RC_TOP (1u << 24)
#define RC_NORM                                                                 \
    if (range < RC_TOP) {                                                       \
        if (in == in_end)                                                       \
            goto corrupt;                                                       \
        range <<= 8;                                                            \
        code = (code << 8) | *in++;                                             \
    }

// Decodes one bit with probability *(p); runs zero or one after it.
#define RC_BIT(p, zero, one)                                                    \
    {                                                                           \
        uint16_t *p_ = (p);                                                     \
        uint32_t pv_ = *p_;                                                     \
        RC_NORM                                                                 \
        uint32_t bound_ = (range >> 11) * pv_;                                  \
        if (code < bound_) {                                                    \
            range = bound_;                                                     \
            *p_ = (uint16_t)(pv_ + ((2048 - pv_) >> 5));                        \
            zero;                                                               \
        } else {                                                                \
            range -= bound_;                                                    \
            code -= bound_;                                                     \
            *p_ = (uint16_t)(pv_ - (pv_ >> 5));                                 \
            one;                                                                \
        }                                                                       \
    }

// One step down a bit tree: sym gains the decoded bit at the bottom.
#define RC_TREE(probs, sym) RC_BIT((probs) + (sym), (sym) += (sym), (sym) += (sym) + 1)

// One step of a reverse bit tree: the decoded bit goes to dist at weight m.
#define RC_REV(probs, i, m, dist)                                               \
    RC_BIT((probs) + (i), (i) += (i), { (i) += (i) + 1; (dist) += (m); })       \
    (m) += (m);

// One bit of a literal after a match: while offs is 0x100 the next bit of
// match selects the probabilities (0x100 + sym for a 0, 0x200 + sym for a 1);
// from the first bit that differs offs is 0 and the plain tree at sym is used.
#define MATCHED_BIT                                                             \
    match += match;                                                             \
    bit = offs;                                                                 \
    offs &= match;                                                              \
    RC_BIT(lit + offs + bit + sym, { sym += sym; offs ^= bit; }, sym += sym + 1)

// Length coder at probs + base -> len (2..273).
#define LEN_DECODE(base)                                                        \
    {                                                                           \
        uint16_t *lp_ = probs + (base);                                         \
        len = 1;                                                                \
        RC_BIT(lp_ + LEN_CHOICE,                                                \
               {                                                                \
                   lp_ += LEN_LOW + pos_state * 8;                              \
                   RC_TREE(lp_, len) RC_TREE(lp_, len) RC_TREE(lp_, len)        \
                   len -= 8 - 2;                                                \
               },                                                               \
               {                                                                \
                   RC_BIT(lp_ + LEN_CHOICE2,                                    \
                          {                                                     \
                              lp_ += LEN_MID + pos_state * 8;                   \
                              RC_TREE(lp_, len) RC_TREE(lp_, len)               \
                              RC_TREE(lp_, len)                                 \
                              len += 2;                                         \
                          },                                                    \
                          {                                                     \
                              lp_ += LEN_HIGH;                                  \
                              RC_TREE(lp_, len) RC_TREE(lp_, len)               \
                              RC_TREE(lp_, len) RC_TREE(lp_, len)               \
                              RC_TREE(lp_, len) RC_TREE(lp_, len)               \
                              RC_TREE(lp_, len) RC_TREE(lp_, len)               \
                              len -= 256 - 18;                                  \
                          })                                                    \
               })                                                               \
    }

// State after a literal: 0-3 -> 0, 4-9 -> minus 3, 10-11 -> minus 6.
static const uint8_t lzma_next_after_literal[LZMA_STATES] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

enum xz_ret xz_lzma_decode_chunk(struct xz_lzma *s, const uint8_t *in, const uint8_t *in_end,
                                 uint8_t *dict, uint8_t *out, uint8_t *out_end)
{
    // Five bytes start the range decoder; the first is always 0.
    if (in_end - in < 5 || in[0] != 0)
        return XZ_DATA_ERROR;
    uint32_t code = ((uint32_t)in[1] << 24) | ((uint32_t)in[2] << 16) | ((uint32_t)in[3] << 8) | in[4];
    uint32_t range = 0xFFFFFFFFu;
    in += 5;

    uint16_t *const probs = s->probs;
    const uint32_t lc = s->lc;
    const uint32_t lp_mask = s->lp_mask;
    const uint32_t pb_mask = s->pb_mask;
    uint32_t state = s->state;
    uint32_t rep0 = s->rep0, rep1 = s->rep1, rep2 = s->rep2, rep3 = s->rep3;

    while (out < out_end) {
        // pos counts bytes since the dictionary reset; distances must stay in it.
        uint32_t pos = (uint32_t)(out - dict);
        size_t pos_state = pos & pb_mask;
        size_t len;
        uint16_t *p = probs + LZMA_IS_MATCH + state * LZMA_POS_STATES_MAX + pos_state;
        uint32_t pv = *p;
        RC_NORM
        uint32_t bound = (range >> 11) * pv;
        if (code < bound) {
            range = bound;
            *p = (uint16_t)(pv + ((2048 - pv) >> 5));
            // Literal, coded in the context of the previous byte and position.
            uint32_t prev = pos != 0 ? out[-1] : 0;
            uint16_t *lit = probs + LZMA_LITERAL +
                            LZMA_LITERAL_CODER_SIZE * (((pos & lp_mask) << lc) + (prev >> (8 - lc)));
            size_t sym = 1;
            if (state < 7) {
                RC_TREE(lit, sym) RC_TREE(lit, sym) RC_TREE(lit, sym) RC_TREE(lit, sym)
                RC_TREE(lit, sym) RC_TREE(lit, sym) RC_TREE(lit, sym) RC_TREE(lit, sym)
            } else {
                // After a match the byte at rep0 predicts the literal until
                // their first differing bit; offs drops to 0 from there on.
                // The previous match checked rep0 against pos.
                size_t match = out[-(ptrdiff_t)rep0 - 1];
                size_t offs = 0x100, bit;
                MATCHED_BIT MATCHED_BIT MATCHED_BIT MATCHED_BIT
                MATCHED_BIT MATCHED_BIT MATCHED_BIT MATCHED_BIT
            }
            *out++ = (uint8_t)sym;
            state = lzma_next_after_literal[state];
            continue;
        }
        range -= bound;
        code -= bound;
        *p = (uint16_t)(pv - (pv >> 5));

        p = probs + LZMA_IS_REP + state;
        pv = *p;
        RC_NORM
        bound = (range >> 11) * pv;
        if (code < bound) {
            // A new match: its length, then its distance.
            range = bound;
            *p = (uint16_t)(pv + ((2048 - pv) >> 5));
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            LEN_DECODE(LZMA_MATCH_LEN)
            state = state < 7 ? 7 : 10;

            uint16_t *ds = probs + LZMA_DIST_SLOT + ((len < 6 ? len - 2 : 3) << 6);
            size_t slot = 1;
            RC_TREE(ds, slot) RC_TREE(ds, slot) RC_TREE(ds, slot)
            RC_TREE(ds, slot) RC_TREE(ds, slot) RC_TREE(ds, slot)
            slot -= 64;
            uint32_t dist = slot;
            if (slot >= 4) {
                uint32_t bits = (slot >> 1) - 1;
                dist = (2 | (slot & 1)) << bits;
                size_t i = 1; uint32_t m = 1;
                if (slot < 14) {
                    uint16_t *sp = probs + LZMA_DIST_SPECIAL + dist - slot;
                    do {
                        RC_REV(sp, i, m, dist)
                    } while (--bits != 0);
                } else {
                    // Direct bits at probability one half, then four aligned bits.
                    uint32_t hi = 2 | (slot & 1);
                    bits -= 4;
                    do {
                        RC_NORM
                        range >>= 1;
                        code -= range;
                        uint32_t t = 0u - (code >> 31);
                        code += range & t;
                        hi = (hi << 1) + (t + 1);
                    } while (--bits != 0);
                    dist = hi << 4;
                    uint16_t *ap = probs + LZMA_ALIGN;
                    RC_REV(ap, i, m, dist) RC_REV(ap, i, m, dist)
                    RC_REV(ap, i, m, dist) RC_REV(ap, i, m, dist)
                }
            }
            // Also refuses the end marker (distance 0xFFFFFFFF), which LZMA2
            // chunks never carry.
            if (dist >= pos)
                goto corrupt;
            rep0 = dist;
        } else {
            range -= bound;
            code -= bound;
            *p = (uint16_t)(pv - (pv >> 5));
            // A repeated distance; every one in use lies inside a window of
            // at least one byte.
            if (pos == 0)
                goto corrupt;
            p = probs + LZMA_IS_REP0 + state;
            pv = *p;
            RC_NORM
            bound = (range >> 11) * pv;
            if (code < bound) {
                range = bound;
                *p = (uint16_t)(pv + ((2048 - pv) >> 5));
                p = probs + LZMA_IS_REP0_LONG + state * LZMA_POS_STATES_MAX + pos_state;
                pv = *p;
                RC_NORM
                bound = (range >> 11) * pv;
                if (code < bound) {
                    // One byte from rep0.
                    range = bound;
                    *p = (uint16_t)(pv + ((2048 - pv) >> 5));
                    state = state < 7 ? 9 : 11;
                    *out = out[-(ptrdiff_t)rep0 - 1];
                    ++out;
                    continue;
                }
                range -= bound;
                code -= bound;
                *p = (uint16_t)(pv - (pv >> 5));
            } else {
                range -= bound;
                code -= bound;
                *p = (uint16_t)(pv - (pv >> 5));
                uint32_t dist;
                RC_BIT(probs + LZMA_IS_REP1 + state, { dist = rep1; },
                       {
                           RC_BIT(probs + LZMA_IS_REP2 + state, { dist = rep2; },
                                  {
                                      dist = rep3;
                                      rep3 = rep2;
                                  })
                           rep2 = rep1;
                       })
                rep1 = rep0;
                rep0 = dist;
            }
            LEN_DECODE(LZMA_REP_LEN)
            state = state < 7 ? 8 : 11;
        }

        // Copy len bytes from rep0 + 1 back; a match never runs past its chunk.
        if (len > (size_t)(out_end - out))
            goto corrupt;
        const uint8_t *src = out - rep0 - 1;
        uint8_t *end = out + len;
#if XZ_UNALIGNED_COPY
        // Eight bytes at a time when they never read what they write and the
        // overshoot (up to 7 bytes, rewritten by the next symbols) stays
        // inside the chunk.
        if (rep0 >= 7 && (size_t)(out_end - end) >= 8) {
            do {
                uint64_t w;
                __builtin_memcpy(&w, src, 8);
                __builtin_memcpy(out, &w, 8);
                src += 8;
                out += 8;
            } while (out < end);
            out = end;
            continue;
        }
#endif
        do {
            *out++ = *src++;
        } while (out < end);
    }
    RC_NORM
    // The chunk must end exactly with its compressed bytes, range coder flushed.
    if (in != in_end || code != 0)
        goto corrupt;
    s->state = state;
    s->rep0 = rep0;
    s->rep1 = rep1;
    s->rep2 = rep2;
    s->rep3 = rep3;
    return XZ_OK;

corrupt:
    return XZ_DATA_ERROR;
}
