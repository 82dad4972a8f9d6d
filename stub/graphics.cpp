// Graphics options and mode selection: "video=efifb:" sub-options become one
// request; later one graphics output is picked and put into the mode the
// request names, and the framebuffer record is filled from the mode in force.
// Nothing here ends the boot.
#include "graphics.h"
#include "console.h"
#include "firmware.h"
#include "parsers.h"
#include "zarvo/string.h"

graphics_request_record graphics_request;

int has_prefix(const char *text, const char *prefix)
{
    return ZARVO_LIBC(strncmp)(text, prefix, ZARVO_LIBC(strlen)(prefix)) == 0;
}

UINT8 pixel_format_depth(UINT32 pixel_format, UINT32 red, UINT32 green, UINT32 blue,
                         UINT32 reserved)
{
    if (pixel_format != PIXEL_BIT_MASK)
        return 32;
    UINT8 position, size;
    mask_span(red | green | blue | reserved, &position, &size);
    return size;
}

// ---- "video=efifb:" ----

static bool is_digit(char c)
{
    return (char_class_table[static_cast<UINT8>(c)] & CHAR_CLASS_DIGIT) != 0;
}

static bool ends_item(const char *p)
{
    return *p == 0 || *p == ',';
}

// A mode number, width or height that does not fit in 32 bits would wrap to
// another value; such a number makes its item unusable. Leading zeros and a
// "0x" do not count as digits. Past 16 digits (in base 8, 10 or 16) the value
// is at least 2^48; up to 16 the 64-bit reading cannot have wrapped, so its
// value decides.
static bool read_u32(const char *text, char **end, unsigned base, UINT32 *value)
{
    uint64_t v = parse_unsigned(text, end, base);
    const char *digit = text;
    while (digit < *end && (*digit == '0' || *digit == 'x' || *digit == 'X'))
        digit++;
    if (*end - digit > 16 || v > 0xffffffffu)
        return false;
    *value = static_cast<UINT32>(v);
    return true;
}

// Each reader writes the request only when the whole item is accepted, and
// then leaves *end at the byte after the item.
static bool read_mode_item(const char *item, const char **end)
{
    static const char prefix[] = "mode=";
    if (!has_prefix(item, prefix))
        return false;
    char *after;
    UINT32 mode;
    if (!read_u32(item + sizeof(prefix) - 1, &after, 0, &mode) || !ends_item(after))
        return false;
    graphics_request.kind = GRAPHICS_KIND_MODE;
    graphics_request.mode_or_width = mode;
    *end = after;
    return true;
}

static bool read_resolution_item(const char *item, const char **end)
{
    if (!is_digit(item[0]))
        return false;
    char *p;
    UINT32 width, height;
    if (!read_u32(item, &p, 10, &width) || p[0] != 'x' || !is_digit(p[1]) ||
        !read_u32(p + 1, &p, 10, &height))
        return false;
    INT32 pixel_format = -1;
    UINT8 depth = 0;
    if (*p == '-') {
        p++;
        if (has_prefix(p, "rgb")) {
            pixel_format = PIXEL_RGB_RESERVED_8BIT;
            p += 3;
        } else if (has_prefix(p, "bgr")) {
            pixel_format = PIXEL_BGR_RESERVED_8BIT;
            p += 3;
        } else if (is_digit(*p)) {
            depth = static_cast<UINT8>(parse_unsigned(p, &p, 10));
        } else {
            return false;
        }
    }
    if (!ends_item(p))
        return false;
    graphics_request.kind = GRAPHICS_KIND_RESOLUTION;
    graphics_request.mode_or_width = width;
    graphics_request.height = height;
    graphics_request.pixel_format = pixel_format;
    graphics_request.depth = depth;
    *end = p;
    return true;
}

// "auto" and "list": the four letters alone make the item.
static bool read_word_item(const char *item, const char *word, UINT32 kind, const char **end)
{
    if (!has_prefix(item, word) || !ends_item(item + 4))
        return false;
    graphics_request.kind = kind;
    *end = item + 4;
    return true;
}

void parse_video_options(const char *text)
{
    const char *p = text;
    while (*p != 0) {
        const char *end;
        if (!read_mode_item(p, &end) && !read_resolution_item(p, &end) &&
            !read_word_item(p, "auto", GRAPHICS_KIND_AUTO, &end) &&
            !read_word_item(p, "list", GRAPHICS_KIND_LIST, &end)) {
            // Unknown or malformed: skipped without a word.
            end = p;
            while (!ends_item(end))
                end++;
        }
        p = end;
        if (*p == ',')
            p++;
    }
}

// ---- the output and its mode ----

// Blt-only (3) and the positive values above it have no framebuffer; values
// with the top bit set count as usable.
static bool is_usable(UINT32 pixel_format)
{
    return static_cast<INT32>(pixel_format) <= static_cast<INT32>(PIXEL_BIT_MASK);
}

static UINT8 mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info)
{
    const EFI_PIXEL_BITMASK &m = info.PixelInformation;
    return pixel_format_depth(info.PixelFormat, m.RedMask, m.GreenMask, m.BlueMask,
                              m.ReservedMask);
}

static UINT32 mode_area(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info)
{
    return info.HorizontalResolution * info.VerticalResolution;
}

// Copies the mode's information and gives the firmware's block back at once.
static bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 mode,
                       EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *out)
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info;
    UINTN size;
    if (gop->QueryMode(gop, mode, &size, &info) != EFI_SUCCESS)
        return false;
    *out = *info;
    system_table->BootServices->FreePool(info);
    return true;
}

// The output that drives the console wins; otherwise the first usable one.
static EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_output(const EFI_HANDLE *handles, UINTN count,
                                                   const EFI_GUID *protocol)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    const EFI_GUID console_out_guid = EFI_CONSOLE_OUT_DEVICE_GUID;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *first = nullptr;
    for (UINTN i = 0; i < count; i++) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop;
        if (bs->HandleProtocol(handles[i], protocol, reinterpret_cast<VOID **>(&gop)) !=
            EFI_SUCCESS)
            continue;
        if (!is_usable(gop->Mode->Info->PixelFormat))
            continue;
        VOID *console;
        if (bs->HandleProtocol(handles[i], &console_out_guid, &console) == EFI_SUCCESS)
            return gop;
        if (first == nullptr)
            first = gop;
    }
    return first;
}

static UINT32 choose_numbered_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    UINT32 cur = gop->Mode->Mode, max = gop->Mode->MaxMode;
    UINT32 mode = graphics_request.mode_or_width;
    if (mode == cur)
        return cur;
    if (mode >= max) {
        log_message(LOG_ERR "ERROR: Requested mode is invalid\n");
        return cur;
    }
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (!query_mode(gop, mode, &info)) {
        log_message(LOG_ERR "ERROR: Couldn't get mode information\n");
        return cur;
    }
    if (!is_usable(info.PixelFormat)) {
        log_message(LOG_ERR "ERROR: Invalid PixelFormat\n");
        return cur;
    }
    return mode;
}

static bool matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info)
{
    const graphics_request_record &r = graphics_request;
    return info.HorizontalResolution == r.mode_or_width && info.VerticalResolution == r.height &&
           (r.pixel_format < 0 || static_cast<UINT32>(r.pixel_format) == info.PixelFormat) &&
           (r.depth == 0 || r.depth == mode_depth(info));
}

static UINT32 choose_resolution_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    UINT32 cur = gop->Mode->Mode, max = gop->Mode->MaxMode;
    if (matches_resolution(*gop->Mode->Info))
        return cur;
    for (UINT32 mode = 0; mode < max; mode++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        if (mode == cur || !query_mode(gop, mode, &info) || !is_usable(info.PixelFormat))
            continue;
        if (matches_resolution(info))
            return mode;
    }
    log_message(LOG_ERR "ERROR: Couldn't find requested mode\n");
    return cur;
}

// The largest area wins, then the greatest depth; a full tie keeps the
// earlier candidate (the current mode first).
static UINT32 choose_largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    UINT32 cur = gop->Mode->Mode, max = gop->Mode->MaxMode;
    UINT32 best = cur;
    UINT32 best_area = mode_area(*gop->Mode->Info);
    UINT8 best_depth = mode_depth(*gop->Mode->Info);
    for (UINT32 mode = 0; mode < max; mode++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        if (mode == cur || !query_mode(gop, mode, &info) || !is_usable(info.PixelFormat))
            continue;
        UINT32 area = mode_area(info);
        if (area < best_area)
            continue;
        UINT8 depth = mode_depth(info);
        if (depth > best_depth || area > best_area) {
            best = mode;
            best_area = area;
            best_depth = depth;
        }
    }
    return best;
}

static void list_mode(UINT32 mode, UINT32 cur, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info)
{
    const char *name = "xxx";
    char unusable = ' ';
    UINT8 depth = 0;
    switch (info.PixelFormat) {
    case PIXEL_RGB_RESERVED_8BIT:
        name = "rgb";
        break;
    case PIXEL_BGR_RESERVED_8BIT:
        name = "bgr";
        break;
    case PIXEL_BIT_MASK:
        name = "";
        depth = mode_depth(info);
        break;
    case PIXEL_BLT_ONLY:
        name = "blt";
        unusable = '-';
        break;
    default:
        if (static_cast<INT32>(info.PixelFormat) > 0)
            unusable = '-';
        break;
    }
    // "%.0hhu" prints nothing for 0: only bit-mask modes show a depth.
    log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == cur ? '*' : ' ',
                unusable, info.HorizontalResolution, info.VerticalResolution, name, depth);
}

static UINT32 list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    UINT32 cur = gop->Mode->Mode, max = gop->Mode->MaxMode;
    log_message("Available graphics modes are 0-%u\n", max - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    for (UINT32 mode = 0; mode < max; mode++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        if (query_mode(gop, mode, &info))
            list_mode(mode, cur, info);
    }
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    EFI_STATUS status = wait_key_with_timeout(GRAPHICS_LIST_WAIT_US, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        log_message(LOG_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
        system_table->BootServices->Stall(GRAPHICS_LIST_WAIT_US);
    }
    return cur;
}

static UINT32 choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    switch (graphics_request.kind) {
    case GRAPHICS_KIND_MODE:
        return choose_numbered_mode(gop);
    case GRAPHICS_KIND_RESOLUTION:
        return choose_resolution_mode(gop);
    case GRAPHICS_KIND_AUTO:
        return choose_largest_mode(gop);
    case GRAPHICS_KIND_LIST:
        return list_modes(gop);
    default:
        return gop->Mode->Mode;
    }
}

EFI_STATUS choose_and_set_graphics_mode(framebuffer_info_record *record, const EFI_GUID *protocol,
                                        UINTN handles_size)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_HANDLE *handles;
    EFI_STATUS status =
        bs->AllocatePool(EfiLoaderData, handles_size, reinterpret_cast<VOID **>(&handles));
    if (status != EFI_SUCCESS)
        return status;
    UINTN size = handles_size;
    status = bs->LocateHandle(ByProtocol, protocol, nullptr, &size, handles);
    if (status != EFI_SUCCESS) {
        bs->FreePool(handles);
        return status;
    }

    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_output(handles, size / sizeof(EFI_HANDLE), protocol);
    if (gop == nullptr) {
        bs->FreePool(handles);
        return EFI_NOT_FOUND;
    }

    UINT32 mode = choose_mode(gop);
    if (mode != gop->Mode->Mode && gop->SetMode(gop, mode) != EFI_SUCCESS)
        log_message(LOG_ERR "ERROR: Failed to set requested mode\n");
    // Whatever was asked for, the record tells the kernel what is in force.
    fill_framebuffer_info_record(record, gop->Mode);

    bs->FreePool(handles);
    return EFI_SUCCESS;
}

EFI_STATUS wait_key_with_timeout(UINT32 microseconds, EFI_INPUT_KEY *key)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = system_table->ConIn;
    if (in == nullptr)
        return EFI_UNSUPPORTED;
    EFI_EVENT timer;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    // The timer counts 100 ns units.
    status = bs->SetTimer(timer, TimerRelative, static_cast<UINT64>(microseconds) * 10);
    if (status != EFI_SUCCESS) {
        bs->CloseEvent(timer);
        return status;
    }
    EFI_EVENT events[2] = {in->WaitForKey, timer};
    UINTN index;
    status = bs->WaitForEvent(2, events, &index);
    if (status == EFI_SUCCESS)
        status = index == 0 ? in->ReadKeyStroke(in, key) : EFI_TIMEOUT;
    bs->CloseEvent(timer);
    return status;
}
