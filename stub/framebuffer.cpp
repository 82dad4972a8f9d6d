// The framebuffer-information record: made zeroed and published before the
// graphics mode is chosen, filled from the mode in force afterwards, and
// withdrawn when graphics or the boot fails.
#include "framebuffer.h"
#include "firmware.h"
#include "zarvo/string.h"

// The kernel reads this layout byte for byte; the two words at 0x36 and
// 0x3a lie off their natural alignment.
struct __attribute__((packed)) framebuffer_info_record {
    UINT8 unused_00[15];
    UINT8 display_kind;
    UINT16 unused_10;
    UINT16 width;
    UINT16 height;
    UINT16 depth;
    // Low half of the framebuffer address; base_high at 0x3a holds the upper 32 bits.
    UINT32 base_low;
    UINT32 size;
    UINT8 unused_20[4];
    UINT16 line_length;
    UINT8 red_size;
    UINT8 red_position;
    UINT8 green_size;
    UINT8 green_position;
    UINT8 blue_size;
    UINT8 blue_position;
    UINT8 reserved_size;
    UINT8 reserved_position;
    UINT8 unused_2e[4];
    UINT16 one_32; // always 1
    UINT8 unused_34[2];
    UINT32 flags;
    UINT32 base_high;
    UINT8 unused_3e[2];
};
// Without the packed attribute flags would move from 0x36 to 0x38 and base_high to 0x3c, and the
// record would grow to 68 bytes.
static_assert(sizeof(framebuffer_info_record) == FRAMEBUFFER_INFO_RECORD_SIZE);
static_assert(offsetof(framebuffer_info_record, display_kind) == 0x0f);
static_assert(offsetof(framebuffer_info_record, width) == 0x12);
static_assert(offsetof(framebuffer_info_record, base_low) == 0x18);
static_assert(offsetof(framebuffer_info_record, line_length) == 0x24);
static_assert(offsetof(framebuffer_info_record, reserved_position) == 0x2d);
static_assert(offsetof(framebuffer_info_record, one_32) == 0x32);
static_assert(offsetof(framebuffer_info_record, flags) == 0x36);
static_assert(offsetof(framebuffer_info_record, base_high) == 0x3a);

static const EFI_GUID framebuffer_info_table_guid = FRAMEBUFFER_INFO_TABLE_GUID;

static const UINT8 display_kind_efi = 0x70;
static const UINT32 flag_always = 0x1;
static const UINT32 flag_base_above_4g = 0x2;

framebuffer_info_record *create_framebuffer_info_record(void)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    framebuffer_info_record *record;
    if (bs->AllocatePool(EfiACPIReclaimMemory, sizeof(*record),
                         reinterpret_cast<VOID **>(&record)) != EFI_SUCCESS)
        return nullptr;
    // Pool memory arrives with arbitrary contents. Clearing it before the install keeps stray
    // bytes out of the published table, and fill_framebuffer_info_record relies on it: it ORs bits
    // into flags and never writes the unused fields.
    ZARVO_LIBC(memset)(record, 0, sizeof(*record));
    if (bs->InstallConfigurationTable(&framebuffer_info_table_guid, record) != EFI_SUCCESS) {
        bs->FreePool(record);
        return nullptr;
    }
    return record;
}

// Undoes create_framebuffer_info_record in reverse order. The caller's pointer is dead afterwards.
void drop_framebuffer_info_record(framebuffer_info_record *record)
{
    if (record == nullptr)
        return;
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    // The table must not point at freed memory, whatever the removal says.
    bs->InstallConfigurationTable(&framebuffer_info_table_guid, nullptr);
    bs->FreePool(record);
}

// Finds the lowest and highest set bits by scanning from both ends: 0x00ff0000 gives low 16 and
// high 23, so position 16 and size 8. Gaps count towards the size: 0x5 gives position 0 and size
// 3.
void mask_span(UINT32 mask, UINT8 *position, UINT8 *size)
{
    // Both scans below need a set bit to stop at; with an empty mask they would shift by more than
    // 31, which is undefined.
    if (mask == 0) {
        *position = 0;
        *size = 0;
        return;
    }
    UINT8 low = 0, high = 31;
    while (!(mask & (1u << low)))
        low++;
    while (!(mask & (1u << high)))
        high--;
    *position = low;
    *size = static_cast<UINT8>(high + 1 - low);
}

void fill_framebuffer_info_record(framebuffer_info_record *record,
                                  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode)
{
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;

    record->display_kind = display_kind_efi;
    record->width = static_cast<UINT16>(info->HorizontalResolution);
    record->height = static_cast<UINT16>(info->VerticalResolution);

    // A base of 0x180000000 splits into base_high 1 and base_low 0x80000000, and sets
    // flag_base_above_4g.
    record->base_high = static_cast<UINT32>(mode->FrameBufferBase >> 32);
    record->base_low = static_cast<UINT32>(mode->FrameBufferBase);
    if (record->base_high != 0)
        record->flags |= flag_base_above_4g;

    record->one_32 = 1;

    if (info->PixelFormat == PIXEL_BIT_MASK) {
        const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
        mask_span(masks.RedMask, &record->red_position, &record->red_size);
        mask_span(masks.GreenMask, &record->green_position, &record->green_size);
        mask_span(masks.BlueMask, &record->blue_position, &record->blue_size);
        mask_span(masks.ReservedMask, &record->reserved_position, &record->reserved_size);
        // The mask_span calls must come first, since depth is the sum of their sizes. Masks
        // 0xf800, 0x07e0, 0x001f and 0 give 5 + 6 + 5 + 0 = 16 bits; 1024 pixels per scan line
        // then make 1024 * 16 >> 3 = 2048 bytes.
        record->depth = static_cast<UINT16>(record->red_size + record->green_size +
                                            record->blue_size + record->reserved_size);
        record->line_length = static_cast<UINT16>((info->PixelsPerScanLine * record->depth) >> 3);
    } else {
        // Both 8-bit layouts share green and reserved; red and blue swap.
        bool rgb = info->PixelFormat == PIXEL_RGB_RESERVED_8BIT;
        record->red_size = 8;
        // Every format other than PIXEL_RGB_RESERVED_8BIT and PIXEL_BIT_MASK gets the layout with
        // red at bit 16, including values outside the list.
        record->red_position = rgb ? 0 : 16;
        record->green_size = 8;
        record->green_position = 8;
        record->blue_size = 8;
        record->blue_position = rgb ? 16 : 0;
        record->reserved_size = 8;
        record->reserved_position = 24;
        record->depth = 32;
        record->line_length = static_cast<UINT16>(info->PixelsPerScanLine * 4);
    }

    // Needs line_length from either branch above: 4096 bytes by 768 lines make 3145728. The cast
    // keeps the product unsigned; two 16-bit operands would be multiplied as int and could
    // overflow it.
    record->size = static_cast<UINT32>(record->line_length) * record->height;
    // ORed in so that flag_base_above_4g, if set earlier, survives.
    record->flags |= flag_always;
}
