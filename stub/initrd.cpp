// The initial RAM disk: a Load File 2 handle on the vendor media path is
// asked first, then "initrd=" in the load options. Once its table is
// installed, the pages and the record are the kernel's.
#include "initrd.h"

#include "cmdline.h"
#include "console.h"
#include "files.h"
#include "firmware.h"
#include "tpm_measure.h"

static const EFI_GUID load_file2_guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
static const EFI_GUID initrd_media_guid = ZARVO_EFI_INITRD_MEDIA_GUID;
static const CHAR16 initrd_option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};

const ramdisk_device_path ramdisk_vendor_path = {
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID), 0}},
    ZARVO_EFI_INITRD_MEDIA_GUID,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

// Loads the RAM disk from the handle that offers Load File 2 on the vendor
// path. EFI_NOT_FOUND (and only that) means: no such RAM disk, try the
// command line.
// *allocated receives the size the pages were allocated for.
static EFI_STATUS load_from_vendor_path(UINT32 hard_limit, UINT32 *base, UINT32 *size,
                                        UINT32 *allocated)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    // The firmware only reads the path; it moves the pointer past the nodes
    // that matched the handle.
    EFI_DEVICE_PATH_PROTOCOL *path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(&ramdisk_vendor_path));
    EFI_HANDLE handle;
    EFI_STATUS status = bs->LocateDevicePath(&load_file2_guid, &path, &handle);
    if (status != EFI_SUCCESS)
        return status;
    EFI_LOAD_FILE2_PROTOCOL *load_file;
    status = bs->HandleProtocol(handle, &load_file2_guid, reinterpret_cast<VOID **>(&load_file));
    if (status != EFI_SUCCESS)
        return status;

    UINTN probe = 0;
    if (load_file->LoadFile(load_file, path, 0, &probe, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    UINT32 pages_base;
    status = alloc_pages_below(probe, &pages_base, hard_limit);
    if (status != EFI_SUCCESS)
        return status;

    // The pages are freed by the size they were allocated with, whatever a
    // failed call left in its size; a RAM disk said to be longer than its
    // pages would have the kernel read past them.
    UINTN loaded = probe;
    if (load_file->LoadFile(load_file, path, 0, &loaded,
                            reinterpret_cast<VOID *>(pages_base)) != EFI_SUCCESS ||
        loaded > probe) {
        free_page_range(probe, pages_base);
        return EFI_LOAD_ERROR;
    }

    log_message(LOG_INFO "Loaded initrd from ZARVO_EFI_INITRD_MEDIA_GUID device path\n");
    if (loaded != 0 && extend_pcr_with_tag_event(pages_base, loaded, TPM_EVENT_INITRD) ==
                           EFI_SUCCESS)
        log_message(LOG_INFO "Measured initrd data into PCR 9\n");
    *base = pages_base;
    *size = loaded;
    *allocated = probe;
    return EFI_SUCCESS;
}

// The table for the kernel; on a failure the RAM disk's pages (pages_size
// bytes' worth) are given back.
static EFI_STATUS publish_initrd(UINT32 base, UINT32 size, UINT32 pages_size, VOID **out_table)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    initrd_table *record;
    EFI_STATUS status =
        bs->AllocatePool(EfiLoaderData, sizeof(*record), reinterpret_cast<VOID **>(&record));
    if (status != EFI_SUCCESS) {
        free_page_range(pages_size, base);
        return status;
    }
    record->base = base;
    record->size = size;
    status = bs->InstallConfigurationTable(&initrd_media_guid, record);
    if (status != EFI_SUCCESS) {
        bs->FreePool(record);
        free_page_range(pages_size, base);
        return status;
    }
    if (out_table != nullptr)
        *out_table = record;
    return EFI_SUCCESS;
}

EFI_STATUS load_initial_ramdisk(const EFI_LOADED_IMAGE_PROTOCOL *image, UINT32 soft_limit,
                                UINT32 hard_limit, VOID **out_table)
{
    if (opt_noinitrd)
        return EFI_SUCCESS;

    UINT32 base = 0, size = 0, pages_size = 0;
    EFI_STATUS status = load_from_vendor_path(hard_limit, &base, &size, &pages_size);
    if (status == EFI_NOT_FOUND) {
        if (image == nullptr)
            return EFI_SUCCESS;
        status = load_files_from_cmdline(image, initrd_option, sizeof(initrd_option), soft_limit,
                                         hard_limit, &base, &size);
        if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED)
            return EFI_SUCCESS;
        if (status == EFI_SUCCESS) {
            log_message(LOG_INFO "Loaded initrd from command line option\n");
            pages_size = size;
        }
    }
    if (status == EFI_SUCCESS)
        status = publish_initrd(base, size, pages_size, out_table);
    if (status != EFI_SUCCESS)
        log_message(LOG_ERR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}
