// What the layers of the XZ decoder share behind xz.h: the three state blocks,
// the probability layout of the LZMA decoder and the functions of each layer.
#pragma once
#include "xz.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the CRC32 and match-copy word accesses assume little-endian");

// Word-sized unaligned copies in the match loop only where the processor
// allows unaligned accesses; ARMv4/v5 cores copy bytes. Host tests also
// build the byte path by defining it to 0.
#ifndef XZ_UNALIGNED_COPY
#if defined(__x86_64__) || defined(__i386__) || defined(__ARM_FEATURE_UNALIGNED) || defined(__aarch64__)
#define XZ_UNALIGNED_COPY 1
#else
#define XZ_UNALIGNED_COPY 0
#endif
#endif

// Offsets into the LZMA probability array (16-bit counters, 11-bit scale).
// Bit trees index their probabilities from 1, so each tree keeps slot 0 free.
enum : uint32_t {
    LZMA_STATES = 12,
    LZMA_POS_STATES_MAX = 16,
    LZMA_IS_MATCH = 0,                                            // [state][pos_state]
    LZMA_IS_REP = LZMA_IS_MATCH + LZMA_STATES * LZMA_POS_STATES_MAX, // [state]
    LZMA_IS_REP0 = LZMA_IS_REP + LZMA_STATES,
    LZMA_IS_REP1 = LZMA_IS_REP0 + LZMA_STATES,
    LZMA_IS_REP2 = LZMA_IS_REP1 + LZMA_STATES,
    LZMA_IS_REP0_LONG = LZMA_IS_REP2 + LZMA_STATES,               // [state][pos_state]
    LZMA_DIST_SLOT = LZMA_IS_REP0_LONG + LZMA_STATES * LZMA_POS_STATES_MAX, // [len_state][64]
    LZMA_DIST_SPECIAL = LZMA_DIST_SLOT + 4 * 64,                  // reverse trees of slots 4..13
    LZMA_ALIGN = LZMA_DIST_SPECIAL + 115,                         // 4-bit reverse tree
    LZMA_MATCH_LEN = LZMA_ALIGN + 16,                             // length coder of new matches
    LZMA_REP_LEN = LZMA_MATCH_LEN + 514,                          // length coder of repeated matches
    LZMA_LITERAL = LZMA_REP_LEN + 514,                            // [context][0x300]
    LZMA_LITERAL_CODER_SIZE = 0x300,
    LZMA_PROBS = LZMA_LITERAL + (LZMA_LITERAL_CODER_SIZE << 4),   // lc + lp is at most 4 in LZMA2
};

// Layout of one length coder: two choice bits, then per pos_state a 3-bit
// tree for lengths 2..9 and one for 10..17, then an 8-bit tree for 18..273.
enum : uint32_t {
    LEN_CHOICE = 0,
    LEN_CHOICE2 = 1,
    LEN_LOW = 2,
    LEN_MID = LEN_LOW + LZMA_POS_STATES_MAX * 8,
    LEN_HIGH = LEN_MID + LZMA_POS_STATES_MAX * 8,
};

// The LZMA2 block: the LZMA state that runs on from one chunk to the next,
// and the probabilities.
struct xz_lzma {
    uint32_t state;
    uint32_t rep0, rep1, rep2, rep3;
    uint32_t lc;
    uint32_t lp;
    uint32_t lp_mask;
    uint32_t pb_mask;
    uint16_t probs[LZMA_PROBS];
};

// The branch-converter block: the position of the next byte to convert,
// counted from the start of the block's uncompressed data.
struct xz_bcj {
    uint32_t pos;
};

// Running summary of the blocks decoded, compared with the index.
struct xz_index_hash {
    uint64_t count;
    uint64_t unpadded_sum;
    uint64_t uncompressed_sum;
    uint32_t crc32;
};

// The decoder block.
struct xz_dec {
    struct xz_bcj *bcj;
    struct xz_lzma *lzma;
    uint32_t check_type;       // 0 none, 1 CRC32
    bool bcj_active;           // the current block's chain starts with the ARM converter
    struct xz_index_hash blocks;
    struct xz_index_hash index;
};

// CRC32 (IEEE 802.3, reflected) of size bytes, continuing from crc (0 to start).
uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc);

// LZMA: the properties byte (lc, lp, pb), a state reset, and one chunk. The
// chunk's compressed bytes are [in, in_end); it decodes exactly [out, out_end)
// with matches reaching back no further than dict. Returns XZ_OK, or
// XZ_DATA_ERROR when the chunk is damaged.
bool xz_lzma_set_props(struct xz_lzma *s, uint8_t props);
void xz_lzma_reset(struct xz_lzma *s);
enum xz_ret xz_lzma_decode_chunk(struct xz_lzma *s, const uint8_t *in, const uint8_t *in_end,
                                 uint8_t *dict, uint8_t *out, uint8_t *out_end);

// LZMA2: decodes one block's chunks from in[*in_pos] up to the end marker,
// writing out[*out_pos...]; both positions advance. XZ_OK, XZ_DATA_ERROR, or
// XZ_BUF_ERROR when a chunk would not fit below out_size.
enum xz_ret xz_lzma2_decode(struct xz_lzma *s, const uint8_t *in, size_t in_size, size_t *in_pos,
                            uint8_t *out, size_t out_size, size_t *out_pos);

// ARM branch converter: turns the absolute targets of BL instructions in the
// whole 4-byte groups of buf[0, size) back into relative ones; s->pos is the
// position of buf[0] and advances by size.
void xz_bcj_arm_decode(struct xz_bcj *s, uint8_t *buf, size_t size);
