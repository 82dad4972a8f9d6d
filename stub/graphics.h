// Graphics options ("video=efifb:...") and the choice of a graphics output
// and mode, described to the kernel through the framebuffer record.
#pragma once
#include "framebuffer.h"
#include "zarvo/efi.h"

extern "C" {

// What "video=efifb:" asked for: numbers only, nothing points into the
// command line.
#define GRAPHICS_KIND_CURRENT 0u    // nothing accepted: the current mode
#define GRAPHICS_KIND_MODE 1u       // "mode=N"
#define GRAPHICS_KIND_RESOLUTION 2u // WxH, optionally "-rgb", "-bgr" or "-DEPTH"
#define GRAPHICS_KIND_AUTO 3u       // "auto": the largest usable mode
#define GRAPHICS_KIND_LIST 4u       // "list": print the modes, wait for a key

struct graphics_request_record {
    UINT32 kind;
    UINT32 mode_or_width;
    UINT32 height;
    INT32 pixel_format; // -1 any
    UINT8 depth;        // 0 any
};
extern graphics_request_record graphics_request;

// d3b36f2c-d551-11d4-9a46-0090273fc14d
#define EFI_CONSOLE_OUT_DEVICE_GUID                                                            \
    {                                                                                          \
        0xd3b36f2c, 0xd551, 0x11d4, { 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d }         \
    }

// The listing waits this long for a key, and as long again when none can
// be read.
#define GRAPHICS_LIST_WAIT_US 10000000u

int has_prefix(const char *text, const char *prefix);
// Bits per pixel: 32, or for a bit-mask format the span the masks cover.
UINT8 pixel_format_depth(UINT32 pixel_format, UINT32 red, UINT32 green, UINT32 blue,
                         UINT32 reserved);
// The rest of a "video" option's value after "efifb:"; only read.
void parse_video_options(const char *text);
// Picks and sets a mode on the graphics output and fills the record in;
// handles_size is what LocateHandle's size probe reported.
EFI_STATUS choose_and_set_graphics_mode(framebuffer_info_record *record, const EFI_GUID *protocol,
                                        UINTN handles_size);
// 0 with the key read, EFI_TIMEOUT when the time ran out first.
EFI_STATUS wait_key_with_timeout(UINT32 microseconds, EFI_INPUT_KEY *key);

} // extern "C"
