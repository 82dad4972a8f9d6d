// The UEFI application's entry and the fixed order in which the stub gets
// the kernel's start ready; every return to the firmware is a failure.
#include "entry.h"
#include "cmdline.h"
#include "console.h"
#include "cpu_state.h"
#include "device_tree.h"
#include "exit.h"
#include "firmware.h"
#include "framebuffer.h"
#include "graphics.h"
#include "initrd.h"
#include "placement.h"
#include "random_seed.h"
#include "tpm_log.h"
#include "zarvo/boot_entry.h"

// 5b1b31a1-9562-11d2-8e3f-00a0c969723b
static const EFI_GUID loaded_image_protocol_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// 9042a9de-23dc-4a38-96fb-7aded080516a
static const EFI_GUID graphics_output_protocol_guid = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};

// Parsed only when the load options give an empty line.
static const char builtin_cmdline[] = "";

// The initial RAM disk stays within 512 MiB of the kernel's 4 MiB block.
static const UINT32 initrd_block_mask = 0xffc00000u;
static const UINT32 initrd_window = 0x20000000u;

EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *systab)
{
    UINT32 image_address = 0, image_size = 0, reserve_address = 0, reserve_size = 0;
    char *cmdline = nullptr;
    system_table = systab;

    // The firmware loaded the image where it liked and fixed nothing up;
    // libfdt reads its stack guard through the global offset table, so the
    // table must hold run-time addresses before the first libfdt call. The
    // start-up's fix-up records what it applied, so the hand-over's own
    // call adds nothing more.
    boot_apply_load_offset();

    if (systab->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;

    EFI_LOADED_IMAGE_PROTOCOL *image;
    EFI_STATUS status = systab->BootServices->HandleProtocol(
        image_handle, &loaded_image_protocol_guid, reinterpret_cast<VOID **>(&image));
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: Failed to get loaded image protocol\n");
        return status;
    }

    status = read_firmware_cmdline(image, &cmdline);
    if (status != EFI_SUCCESS)
        return status;

    log_message(LOG_INFO "Booting Zarvo Kernel...\n");

    status = reserve_kernel_region(&image_address, &image_size, &reserve_address, &reserve_size,
                                   image, image_handle);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: Failed to relocate kernel\n");
        return status;
    }

    status = stub_boot_sequence(image_handle, image, image_address, cmdline);
    // The boot failed. Past ExitBootServices nothing may be given back.
    if (!exit_boot_services_called) {
        free_page_range(image_size, image_address);
        free_page_range(reserve_size, reserve_address);
    }
    return status;
}

EFI_STATUS read_firmware_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *image, char **cmdline)
{
    UINT32 size = 0;
    char *line = load_options_to_cmdline(image, &size);
    if (line == nullptr) {
        log_message(LOG_ERR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }

    EFI_STATUS status = EFI_SUCCESS;
    if (line[0] == 0)
        status = parse_boot_options(builtin_cmdline);
    if (status == EFI_SUCCESS && static_cast<INT32>(size) > 0)
        status = parse_boot_options(line);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: Failed to parse options\n");
        system_table->BootServices->FreePool(line);
        return status;
    }
    // Stays allocated: the device tree gets a copy at the very end.
    *cmdline = line;
    return EFI_SUCCESS;
}

UINT32 initrd_hard_limit(UINT32 image_address)
{
    // Past 4 GiB the sum would wrap to a small address.
    return add_saturating(image_address & initrd_block_mask, initrd_window);
}

// A framebuffer record with its mode set, or null. Never ends the boot.
static framebuffer_info_record *set_up_graphics(void)
{
    UINTN size = 0;
    if (system_table->BootServices->LocateHandle(ByProtocol, &graphics_output_protocol_guid,
                                                 nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return nullptr;
    framebuffer_info_record *record = create_framebuffer_info_record();
    if (record != nullptr &&
        choose_and_set_graphics_mode(record, &graphics_output_protocol_guid, size) != 0) {
        drop_framebuffer_info_record(record);
        record = nullptr;
    }
    return record;
}

// A firmware that says it cannot set a virtual map is booted as "novamap".
static void apply_runtime_properties(void)
{
    const UINT8 *table = static_cast<const UINT8 *>(find_config_table(RT_PROPERTIES_TABLE_GUID));
    if (table == nullptr)
        return;
    UINT32 supported = *reinterpret_cast<const UINT32 *>(table + 4);
    if (!(supported & RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
        opt_novamap = 1;
}

static void publish_memreserve_table(void)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    memreserve_record *record;
    if (bs->AllocatePool(EfiLoaderData, sizeof(*record), reinterpret_cast<VOID **>(&record)) !=
        EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    record->size = 0;
    record->count = 0;
    record->next = 0;
    const EFI_GUID guid = MEMRESERVE_TABLE_GUID;
    if (bs->InstallConfigurationTable(&guid, record) != EFI_SUCCESS)
        log_message(LOG_ERR "ERROR: Failed to install memreserve config table!\n");
}

EFI_STATUS stub_boot_sequence(EFI_HANDLE image_handle, const EFI_LOADED_IMAGE_PROTOCOL *image,
                              UINT32 image_address, const char *cmdline)
{
    EFI_STATUS status = check_cpu_and_record_state();
    if (status != EFI_SUCCESS)
        return status;

    // Each of these goes its own way; none of them ends the boot.
    framebuffer_info_record *framebuffer = set_up_graphics();
    fetch_tpm_event_log();
    load_initial_ramdisk(image, 0xffffffffu, initrd_hard_limit(image_address), nullptr);
    publish_random_seed();
    apply_runtime_properties();
    publish_memreserve_table();

    status = build_dt_and_leave_firmware(image_handle, image, image_address, cmdline);
    if (!exit_boot_services_called)
        drop_framebuffer_info_record(framebuffer);
    return status;
}
