// The kernel command line: UTF-16 load options to a bounded UTF-8 line, and
// the parse of the stub's own options from it.
#include "cmdline.h"
#include "console.h"
#include "firmware.h"
#include "format.h"
#include "graphics.h"
#include "parsers.h"
#include "tpm_measure.h"
#include "zarvo/string.h"

// Sizes the firmware's UTF-16 options in one pass, allocates exactly that many bytes plus a NUL,
// and lets the formatter write the UTF-8 line. The byte count must therefore agree with what the
// formatter emits for every kind of unit. The option parse then takes a finished line and leaves
// its results in the flags below and in log_threshold. Both steps allocate through system_table,
// so it must be set first.
UINT8 opt_nokaslr = 1;
UINT8 opt_efi_flag0 = 0;
UINT8 opt_noinitrd = 0;
UINT8 opt_nochunk = 0;
UINT8 opt_novamap = 0;
UINT8 opt_disable_early_pci_dma = 0;

static bool is_high_surrogate(CHAR16 unit)
{
    // The mask keeps the top six bits, so 0xd800 to 0xdbff match.
    return (unit & 0xfc00) == 0xd800;
}

static bool is_low_surrogate(CHAR16 unit)
{
    return (unit & 0xfc00) == 0xdc00;
}

// The UTF-8 bytes that the formatter's "%.*ls" makes of the options, cut
// before the last white space outside double quotes when the line would
// reach CMDLINE_MAX_BYTES + 1.
static UINT32 count_cmdline_bytes(const CHAR16 *options, UINT32 units)
{
    UINT32 count = 0, safe_length = 0;
    bool quoted = false;
    for (UINT32 i = 0; i < units;) {
        CHAR16 unit = options[i++];
        if (unit == 0 || unit == '\n')
            break;
        if (unit < 0x80) {
            // safe_length is the count before the space itself, so a cut there drops the space. A
            // space inside quotes is no cut point, which keeps a quoted value from being split.
            if (unit == '"')
                quoted = !quoted;
            else if (!quoted && (char_class_table[unit] & CHAR_CLASS_SPACE))
                safe_length = count;
            count += 1;
        } else if (unit < 0x800) {
            count += 2;
        } else if (!is_high_surrogate(unit)) {
            // A low surrogate without a high one before it also lands here and counts three bytes.
            count += 3;
        } else if (i == units) {
            // A high surrogate cut off by the options' end is not written.
        } else if (is_low_surrogate(options[i])) {
            count += 4;
            i++;
        } else {
            // Only the unpaired high surrogate is counted; i stays on the unit after it, which the
            // next round counts by itself.
            count += 3;
        }
        // With 1023 bytes counted, an unquoted space sets safe_length to 1023 and raises count to
        // 1024, so all 1023 bytes are kept. A line without an unquoted space is cut to nothing.
        if (count > CMDLINE_MAX_BYTES) {
            log_message(LOG_ERR "ERROR: Command line is too long: truncated to %d bytes\n",
                        static_cast<int>(safe_length));
            return safe_length;
        }
    }
    return count;
}

char *load_options_to_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *image, UINT32 *size)
{
    UINT32 options_size = image->LoadOptionsSize;
    const CHAR16 *options = static_cast<const CHAR16 *>(image->LoadOptions);
    if (options_size != 0)
        extend_pcr_with_tag_event(reinterpret_cast<UINT32>(options), options_size,
                                  TPM_EVENT_LOAD_OPTIONS);

    // Halving turns bytes into units and drops an odd last byte.
    UINT32 count = options ? count_cmdline_bytes(options, options_size / 2) : 0;
    char *line;
    if (system_table->BootServices->AllocatePool(EfiLoaderData, count + 1,
                                                 reinterpret_cast<VOID **>(&line)) != EFI_SUCCESS)
        return nullptr;
    format(line, count + 1, "%.*ls", static_cast<int>(count), options);
    *size = count + 1;
    return line;
}

// Applies an "efi" option's comma list.
static void apply_efi_option(const char *list)
{
    // Assigned, not or-ed: a later "efi=" list without "nochunk" clears it again, whereas novamap
    // stays set once seen.
    opt_nochunk = option_list_contains(list, "nochunk");
    opt_novamap |= option_list_contains(list, "novamap");
    opt_efi_flag0 = 0;
    if (option_list_contains(list, "disable_early_pci_dma"))
        opt_disable_early_pci_dma = 1;
    // Tested second, so it wins when one list holds both forms.
    if (option_list_contains(list, "no_disable_early_pci_dma"))
        opt_disable_early_pci_dma = 0;
    if (option_list_contains(list, "debug"))
        log_threshold = LOG_THRESHOLD_DEBUG;
}

EFI_STATUS parse_boot_options(const char *line)
{
    if (line == nullptr)
        return EFI_SUCCESS;

    // The parse cuts its own copy into pieces; the line goes on unchanged.
    UINT32 n = ZARVO_LIBC(strnlen)(line, CMDLINE_MAX_BYTES);
    char *copy;
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, n + 1, reinterpret_cast<VOID **>(&copy));
    if (status != EFI_SUCCESS)
        return status;
    ZARVO_LIBC(memcpy)(copy, line, n);
    copy[n] = 0;

    static const char video_prefix[] = "efifb:";
    char *next = skip_whitespace(copy);
    while (*next != 0) {
        char *name, *value;
        // name and value point into copy, so it must stay allocated until the loop ends.
        next = split_next_argument(next, &name, &value);
        if (value == nullptr && ZARVO_LIBC(strcmp)(name, "--") == 0)
            break;
        if (ZARVO_LIBC(strcmp)(name, "nokaslr") == 0) {
            opt_nokaslr = 1;
        } else if (ZARVO_LIBC(strcmp)(name, "quiet") == 0) {
            // The last option wins: "quiet efi=debug" ends at 10, "efi=debug quiet" at 4.
            log_threshold = LOG_THRESHOLD_QUIET;
        } else if (ZARVO_LIBC(strcmp)(name, "noinitrd") == 0) {
            opt_noinitrd = 1;
        } else if (ZARVO_LIBC(strcmp)(name, "efi") == 0) {
            if (value != nullptr)
                apply_efi_option(value);
        } else if (ZARVO_LIBC(strcmp)(name, "video") == 0) {
            if (value != nullptr &&
                ZARVO_LIBC(strncmp)(value, video_prefix, ZARVO_LIBC(strlen)(video_prefix)) == 0)
                parse_video_options(value + ZARVO_LIBC(strlen)(video_prefix));
        }
    }
    bs->FreePool(copy);
    return EFI_SUCCESS;
}

void adjust_load_options_hook(const CHAR16 **, UINT32 *)
{
}

UINT8 query_option_byte_clear(void)
{
    return opt_efi_flag0 == 0 ? 1 : 0;
}
