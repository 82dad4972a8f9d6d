// The stub's way to the firmware: the system table, configuration-table
// lookup, memory-map snapshots, page allocation below a limit and the raw
// UTF-16 console write.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// Written once by the PE entry before anything else runs.
extern EFI_SYSTEM_TABLE *system_table;

// A memory map and the numbers that describe it, in one pool block; the
// kernel reads it as the memory-map configuration table, so the layout is
// fixed.
struct memory_map_record {
    UINT32 map_size;           // bytes of descriptors (before a read: the room)
    UINT32 descriptor_size;    // distance between descriptors
    UINT32 descriptor_version;
    UINT32 map_key;            // what ExitBootServices needs
    UINT32 buffer_size;        // room for descriptors; never changes
    UINT32 reserved;
    UINT8 descriptors[];       // buffer_size bytes
};

// 800f683f-d08b-423a-a293-965c3c6fe2b4
#define MEMORY_MAP_TABLE_GUID                                                                  \
    {                                                                                          \
        0x800f683f, 0xd08b, 0x423a, { 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4 }         \
    }

// Spare descriptors the record holds beyond the size probe's answer.
#define MEMORY_MAP_SPARE_DESCRIPTORS 32

// a + b, or 0xffffffff where the sum would wrap: an absurd size then fails
// its allocation instead of becoming a small one.
static inline UINT32 add_saturating(UINT32 a, UINT32 b)
{
    return a > 0xffffffffu - b ? 0xffffffffu : a + b;
}

VOID *find_config_table(EFI_GUID guid);
EFI_STATUS snapshot_memory_map(memory_map_record **out, UINT32 publish);
EFI_STATUS alloc_pages_below(UINT32 size, UINT32 *out, UINT32 limit);
void free_page_range(UINT32 size, UINT32 address);
void console_write_utf16(const CHAR16 *text);

} // extern "C"

static_assert(sizeof(memory_map_record) == 24);
