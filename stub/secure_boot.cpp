// The Secure Boot state from the firmware variables "SecureBoot", "SetupMode"
// and a first-stage loader's "MokSBStateRT"; nothing is written or kept.
#include "secure_boot.h"

#include "console.h"
#include "firmware.h"

// 8be4df61-93ca-11d2-aa0d-00e098032b8c
#define EFI_GLOBAL_VARIABLE                                                                    \
    {                                                                                          \
        0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c }         \
    }
static const EFI_GUID efi_global_variable_guid = EFI_GLOBAL_VARIABLE;
// 605dab50-e046-4300-abb6-3dd810dd8b23
static const EFI_GUID mok_state_vendor_guid = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

static const CHAR16 secure_boot_name[] = {'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0};
static const CHAR16 setup_mode_name[] = {'S', 'e', 't', 'u', 'p', 'M', 'o', 'd', 'e', 0};
static const CHAR16 mok_state_name[] = {'M', 'o', 'k', 'S', 'B', 'S', 't', 'a', 't', 'e',
                                        'R', 'T', 0};

// A one-byte variable; attributes may be null.
static EFI_STATUS read_byte_variable(const CHAR16 *name, const EFI_GUID *guid,
                                     UINT32 *attributes, UINT8 *value)
{
    UINTN size = 1;
    return system_table->RuntimeServices->GetVariable(name, guid, attributes, &size, value);
}

int query_secure_boot_state(void)
{
    UINT8 secure_boot;
    EFI_STATUS status =
        read_byte_variable(secure_boot_name, &efi_global_variable_guid, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return secure_boot_disabled;
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return secure_boot_unknown;
    }

    // Unreadable counts as not in setup mode.
    UINT8 setup_mode = 0;
    read_byte_variable(setup_mode_name, &efi_global_variable_guid, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return secure_boot_disabled;

    // A first-stage loader may have been told to stop validating; only a
    // volatile variable (set during this boot) is believed.
    UINT8 mok_state;
    UINT32 attributes;
    if (read_byte_variable(mok_state_name, &mok_state_vendor_guid, &attributes, &mok_state) ==
            EFI_SUCCESS &&
        (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1)
        return secure_boot_disabled;

    log_message(LOG_INFO "UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
}
