// The decompressor's bump heap: the XZ decoder's allocator. Blocks are never
// released one by one; the heap rewinds when its count of live blocks is 0.
#include "zarvo/unpack.h"
#include "xz.h"

extern "C" {

uintptr_t heap_base;
uintptr_t heap_limit;
uintptr_t heap_next;
int32_t heap_live_count;

}

void *heap_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;
    uintptr_t p = heap_next ? heap_next : heap_base;
    p = (p + 7) & ~static_cast<uintptr_t>(7);
    // The size is compared with the room left, so that p + size cannot wrap
    // past 4 GiB and pass. A block may not end exactly at the limit. A failed
    // request leaves heap_next at the limit: later ones fail as well until
    // the live count returns to 0.
    if (p >= heap_limit || static_cast<uintptr_t>(size) >= heap_limit - p) {
        heap_next = heap_limit;
        return nullptr;
    }
    heap_next = p + static_cast<uintptr_t>(size);
    heap_live_count += 1;
    return reinterpret_cast<void *>(p);
}

void heap_free(void *block)
{
    (void)block;
    heap_live_count -= 1;
    if (heap_live_count == 0)
        heap_next = heap_base;
}
