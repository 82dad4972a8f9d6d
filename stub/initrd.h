// The initial RAM disk: from a Load File 2 handle on a fixed vendor media
// path, else from the files named by "initrd=", loaded below a limit and
// published for the kernel as a configuration table.
#pragma once
#include "zarvo/efi.h"

extern "C" {

struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This,
                                 EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                 UINTN *BufferSize, VOID *Buffer);
};

// 4006c0c1-fcb3-403e-996d-4a6c8724e06d
#define EFI_LOAD_FILE2_PROTOCOL_GUID                                                           \
    {                                                                                          \
        0x4006c0c1, 0xfcb3, 0x403e, { 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d }         \
    }
// 5568e427-68fc-4f3d-ac74-ca555231cc68: the vendor node of the RAM disk's
// device path and the GUID of its configuration table.
#define ZARVO_EFI_INITRD_MEDIA_GUID                                                            \
    {                                                                                          \
        0x5568e427, 0x68fc, 0x4f3d, { 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68 }         \
    }

// What the kernel reads from the table.
struct initrd_table {
    UINT32 base;
    UINT32 size;
};
static_assert(sizeof(initrd_table) == 8);

// A vendor media node with the RAM disk's GUID, then the end node.
struct ramdisk_device_path {
    EFI_DEVICE_PATH_PROTOCOL vendor;
    EFI_GUID guid;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(ramdisk_device_path) == 24);
extern const ramdisk_device_path ramdisk_vendor_path;

// out_table, when not null, receives the installed table's record. A null
// image leaves "initrd=" unread. EFI_SUCCESS also when there is nothing to
// load.
EFI_STATUS load_initial_ramdisk(const EFI_LOADED_IMAGE_PROTOCOL *image, UINT32 soft_limit,
                                UINT32 hard_limit, VOID **out_table);

} // extern "C"
