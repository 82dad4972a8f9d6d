// The framebuffer-information configuration table that tells the kernel
// where the graphics mode's framebuffer lies, and the graphics-output types
// that describe a mode.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// Pixel layouts of a graphics mode (PixelFormat). Kept as plain numbers:
// firmware may report values outside the list.
#define PIXEL_RGB_RESERVED_8BIT 0u
#define PIXEL_BGR_RESERVED_8BIT 1u
#define PIXEL_BIT_MASK 2u
#define PIXEL_BLT_ONLY 3u

struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    UINT32 PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    UINT32 PixelsPerScanLine;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    UINT32 MaxMode;
    UINT32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
    UINTN SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    EFI_STATUS(EFIAPI *QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber,
                                  UINTN *SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
    EFI_STATUS(EFIAPI *SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
    VOID *Blt; // not used by the stub
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};

// e03fc20a-85dc-406e-b90e-4ab502371d95
#define FRAMEBUFFER_INFO_TABLE_GUID                                                            \
    {                                                                                          \
        0xe03fc20a, 0x85dc, 0x406e, { 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95 }         \
    }
#define FRAMEBUFFER_INFO_RECORD_SIZE 64

// 64 bytes at fixed offsets (see framebuffer.cpp); opaque to everyone else.
struct framebuffer_info_record;

// A zeroed record already installed as a configuration table, or null.
framebuffer_info_record *create_framebuffer_info_record(void);
// Withdraws the table and frees the record; null does nothing.
void drop_framebuffer_info_record(framebuffer_info_record *record);
// Describes the mode the output is in now; the record comes zeroed.
void fill_framebuffer_info_record(framebuffer_info_record *record,
                                  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode);
// Lowest set bit and the width up to the highest set bit; 0 and 0 for 0.
void mask_span(UINT32 mask, UINT8 *position, UINT8 *size);

} // extern "C"

static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);
