// Files named on the command line ("dtb=", "initrd="), loaded back to back
// into one buffer of pages below a limit, and the file-system protocols
// they are read through.
#pragma once
#include "zarvo/efi.h"

extern "C" {

struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                             const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
    EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
    EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *This);
    EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
    EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);
    EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
    EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
    EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                UINTN *BufferSize, VOID *Buffer);
    EFI_STATUS(EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                UINTN BufferSize, const VOID *Buffer);
    EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *This);
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);

#define EFI_FILE_MODE_READ 0x1ull

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                   EFI_FILE_PROTOCOL **Root);
};

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDeviceNode)(const CHAR16 *TextDeviceNode);
    EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDevicePath)(const CHAR16 *TextDevicePath);
};

// EFI_FILE_INFO with room for a name of 255 units and its NUL: the largest
// record GetInfo may fill here. The name a file is opened by lives in
// FileName too; GetInfo overwrites it once it is no longer needed.
#define FILE_NAME_UNITS 256
struct file_info_record {
    UINT64 Size;
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    CHAR16 FileName[FILE_NAME_UNITS];
};
static_assert(sizeof(file_info_record) == 592);
static_assert(offsetof(file_info_record, FileName) == 80);

// 964e5b22-6459-11d2-8e39-00a0c969723b
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID                                                   \
    {                                                                                          \
        0x964e5b22, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b }         \
    }
// 09576e92-6d3f-11d2-8e39-00a0c969723b
#define EFI_FILE_INFO_ID                                                                       \
    {                                                                                          \
        0x09576e92, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b }         \
    }
// 05c99a21-c70f-4ad2-8a5f-35df3343f51e
#define EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID                                                \
    {                                                                                          \
        0x05c99a21, 0xc70f, 0x4ad2, { 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e }         \
    }

// Device-path node kinds the loader looks at.
#define MEDIA_DEVICE_PATH 4
#define MEDIA_VENDOR_DP 3
#define MEDIA_FILEPATH_DP 4
#define END_DEVICE_PATH_TYPE 0x7f
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xff

// Looked up on first use; stays set once found.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *text_to_device_path_protocol;

// option: UTF-16 text with its "=", option_size its bytes (no terminator).
// EFI_NOT_READY with both outputs 0 when nothing was named or every named
// file was empty; on a failure the outputs are left alone.
EFI_STATUS load_files_from_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
                                   INT32 option_size, UINT32 soft_limit, UINT32 hard_limit,
                                   UINT32 *out_address, UINT32 *out_size);

} // extern "C"
