// libFuzzer target: memory_start_from_dt over mutated trees. The input is
// the tree itself; its total-size header word is set to the input's length,
// as a boot loader's tree would be, so that libfdt stays inside the buffer.
// libfdt reads the whole header before it checks the sizes, so an input is
// at least a header long (in memory the words after a magic are readable).
#include "zarvo/memory_start.h"

#include <libfdt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// libfdt 1.6.1 walks for ever over a property whose length runs past the
// tree (a negative length, for one): such trees are left out, as libfdt's
// own fault. This walk looks at nothing else.
bool property_lengths_fit(const uint8_t *tree, size_t size)
{
    uint32_t off = be32(tree + 8);
    const uint32_t end = uint32_t(size);
    if (off > end)
        return true; // libfdt refuses the header itself
    while (off + 4 <= end) {
        uint32_t tag = be32(tree + off);
        if (tag == FDT_PROP) {
            if (off + 12 > end || be32(tree + off + 4) > end - off - 12)
                return false;
            off += 12 + ((be32(tree + off + 4) + 3) & ~3u);
        } else if (tag == FDT_BEGIN_NODE) {
            off += 4;
            while (off < end && tree[off] != 0)
                off++;
            off = (off + 4) & ~3u;
        } else if (tag == FDT_END_NODE || tag == FDT_NOP) {
            off += 4;
        } else {
            return true; // FDT_END or a bad tag: libfdt stops there
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint32_t estimate = 0x48000000;
    if (size < sizeof(fdt_header) || size > (1u << 20))
        return 0;
    // An exact-size heap block (malloc aligns it to 16), so that
    // AddressSanitizer sees any read past its end.
    uint8_t *tree = static_cast<uint8_t *>(malloc(size));
    memcpy(tree, data, size);
    tree[4] = uint8_t(size >> 24);
    tree[5] = uint8_t(size >> 16);
    tree[6] = uint8_t(size >> 8);
    tree[7] = uint8_t(size);
    if (!property_lengths_fit(tree, size)) {
        free(tree);
        return 0;
    }
    uint32_t start = memory_start_from_dt(estimate, tree);
    // The answer is the estimate or a start rounded to 2 MiB.
    if (start != estimate && (start & (DT_RAM_START_ALIGN - 1)) != 0)
        abort();
    free(tree);
    return 0;
}
