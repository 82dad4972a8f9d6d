// Files named on the command line: every "dtb=" or "initrd=" in the raw load
// options names a file, on a file system picked by device-path text or on the
// stub's own volume; they are read back to back into one page buffer.
#include "files.h"

#include "cmdline.h"
#include "console.h"
#include "firmware.h"
#include "zarvo/string.h"

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *text_to_device_path_protocol;

static const EFI_GUID device_path_from_text_guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
static const EFI_GUID simple_file_system_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
static const EFI_GUID file_info_guid = EFI_FILE_INFO_ID;

// Past this a total can no longer be rounded up to whole pages in 32 bits.
static const UINT32 max_total = 0xfffff000u;

static UINT32 rounded_to_pages(UINT32 size)
{
    return ((size - 1) | (EFI_PAGE_SIZE - 1)) + 1;
}

static bool ends_name(CHAR16 unit)
{
    return unit == 0 || unit == ' ' || unit == '\n';
}

// Opens the volume the name selects as device-path text. The name may be
// replaced by the path of the file-path node behind the file system.
static EFI_STATUS open_volume_from_text(CHAR16 *name, EFI_FILE_PROTOCOL **root)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    if (text_to_device_path_protocol == nullptr &&
        bs->LocateProtocol(&device_path_from_text_guid, nullptr,
                           reinterpret_cast<VOID **>(&text_to_device_path_protocol)) !=
            EFI_SUCCESS)
        return EFI_UNSUPPORTED;

    EFI_DEVICE_PATH_PROTOCOL *path = text_to_device_path_protocol->ConvertTextToDevicePath(name);
    if (path == nullptr)
        return EFI_NOT_FOUND;
    EFI_HANDLE handle;
    if (bs->LocateDevicePath(&simple_file_system_guid, &path, &handle) != EFI_SUCCESS)
        return EFI_NOT_FOUND;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system;
    if (bs->HandleProtocol(handle, &simple_file_system_guid,
                           reinterpret_cast<VOID **>(&file_system)) != EFI_SUCCESS)
        return EFI_NOT_FOUND;

    if (path->Type != MEDIA_DEVICE_PATH || path->SubType != MEDIA_FILEPATH_DP) {
        log_message(LOG_WARN "WARNING: Unexpected device path node type: (%x, %x)\n",
                    path->Type, path->SubType);
        return EFI_LOAD_ERROR;
    }
    // A node shorter than its own header carries no path at all.
    UINT32 length = path->Length[0] | (path->Length[1] << 8);
    UINT32 bytes = length > 4 ? length - 4 : 0;
    if (bytes > (FILE_NAME_UNITS - 1) * sizeof(CHAR16))
        bytes = (FILE_NAME_UNITS - 1) * sizeof(CHAR16);
    ZARVO_LIBC(memcpy)(name, reinterpret_cast<const UINT8 *>(path) + 4, bytes);
    name[FILE_NAME_UNITS - 1] = 0;

    EFI_STATUS status = file_system->OpenVolume(file_system, root);
    if (status != EFI_SUCCESS)
        log_message(LOG_ERR "ERROR: Failed to open volume\n");
    return status;
}

static EFI_STATUS open_own_volume(const EFI_LOADED_IMAGE_PROTOCOL *image, EFI_FILE_PROTOCOL **root)
{
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system;
    EFI_STATUS status = system_table->BootServices->HandleProtocol(
        image->DeviceHandle, &simple_file_system_guid, reinterpret_cast<VOID **>(&file_system));
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = file_system->OpenVolume(file_system, root);
    if (status != EFI_SUCCESS)
        log_message(LOG_ERR "ERROR: Failed to open volume\n");
    return status;
}

// Reads the rest of the file into destination. A Read that succeeds without
// progress, or claims more than was asked, would loop or overrun: a failure.
static EFI_STATUS read_whole(EFI_FILE_PROTOCOL *file, UINT8 *destination, UINT32 remaining)
{
    while (remaining > 0) {
        UINTN n = remaining;
        EFI_STATUS status = file->Read(file, &n, destination);
        if (status == EFI_SUCCESS && (n == 0 || n > remaining))
            status = EFI_DEVICE_ERROR;
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERR "ERROR: Failed to read file\n");
            return status;
        }
        destination += n;
        remaining -= n;
    }
    return EFI_SUCCESS;
}

// Makes room for file_size more bytes behind the total, moving what buffer
// holds when the page count grows. The size is the file's whole 64-bit one:
// cut to 32 bits, a file of 4 GiB or more would be read short and taken as
// loaded. total never passes max_total, so the room left cannot wrap.
// buffer is left alone on a failure.
static EFI_STATUS grow_buffer(UINT32 *buffer, UINT32 total, UINT64 file_size, UINT32 soft_limit,
                              UINT32 hard_limit)
{
    if (file_size > max_total - total) {
        log_message(LOG_ERR "ERROR: Failed to allocate memory for files\n");
        return EFI_OUT_OF_RESOURCES;
    }
    UINT32 new_total = total + static_cast<UINT32>(file_size);
    if (rounded_to_pages(new_total) <= rounded_to_pages(total))
        return EFI_SUCCESS;

    UINT32 old = *buffer;
    EFI_STATUS status;
    if (soft_limit < hard_limit) {
        status = alloc_pages_below(new_total, buffer, soft_limit);
        if (status == EFI_OUT_OF_RESOURCES)
            status = alloc_pages_below(new_total, buffer, hard_limit);
    } else {
        status = alloc_pages_below(new_total, buffer, hard_limit);
    }
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: Failed to allocate memory for files\n");
        return status;
    }
    if (total != 0) {
        ZARVO_LIBC(memcpy)(reinterpret_cast<void *>(*buffer), reinterpret_cast<const void *>(old),
                           total);
        free_page_range(total, old);
    }
    return EFI_SUCCESS;
}

// Opens and reads one named file into the buffer; total grows by
// what was set aside for it, also when reading fails (so the right number
// of pages is freed).
static EFI_STATUS load_one_file(const EFI_LOADED_IMAGE_PROTOCOL *image, file_info_record *info,
                                UINT32 *buffer, UINT32 *total, UINT32 soft_limit,
                                UINT32 hard_limit)
{
    CHAR16 *name = info->FileName;
    EFI_FILE_PROTOCOL *root;
    EFI_STATUS status = open_volume_from_text(name, &root);
    if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED)
        status = open_own_volume(image, &root);
    if (status != EFI_SUCCESS)
        return status;

    for (CHAR16 *p = name; *p != 0; p++)
        if (*p == '/')
            *p = '\\';

    EFI_FILE_PROTOCOL *file;
    status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: Failed to open file: %ls\n", name);
        root->Close(root);
        return status;
    }

    UINTN info_size = sizeof(*info);
    status = file->GetInfo(file, &file_info_guid, &info_size, info);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: Failed to get file info\n");
    } else {
        status = grow_buffer(buffer, *total, info->FileSize, soft_limit, hard_limit);
        if (status == EFI_SUCCESS) {
            UINT32 file_size = static_cast<UINT32>(info->FileSize); // fits: checked above
            status = read_whole(file, reinterpret_cast<UINT8 *>(*buffer) + *total, file_size);
            *total += file_size;
        }
    }
    file->Close(file);
    root->Close(root);
    return status;
}

EFI_STATUS load_files_from_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
                                   INT32 option_size, UINT32 soft_limit, UINT32 hard_limit,
                                   UINT32 *out_address, UINT32 *out_size)
{
    if (out_address == nullptr || out_size == nullptr)
        return EFI_INVALID_PARAMETER;

    const CHAR16 *text = static_cast<const CHAR16 *>(image->LoadOptions);
    UINT32 size = image->LoadOptionsSize;
    adjust_load_options_hook(&text, &size);
    UINT32 left = size / 2;
    // A negative size would compare far past the option.
    UINT32 m = option_size > 0 ? static_cast<UINT32>(option_size) / 2 : left;
    UINT32 buffer = 0, total = 0;
    file_info_record info;

    for (;;) {
        UINT32 k = 0;
        while (m + k < left && ZARVO_LIBC(memcmp)(text + k, option, option_size) != 0)
            k++;
        if (m + k >= left)
            break;

        UINT32 j = k + m;
        while (j < left && (text[j] == '/' || text[j] == '\\'))
            j++;
        UINT32 length = 0;
        while (length < FILE_NAME_UNITS - 1 && j < left) {
            CHAR16 unit = text[j++];
            if (ends_name(unit))
                break;
            info.FileName[length++] = unit;
        }
        info.FileName[length] = 0;
        text += j;
        left -= j;

        EFI_STATUS status = load_one_file(image, &info, &buffer, &total, soft_limit, hard_limit);
        if (status != EFI_SUCCESS) {
            free_page_range(total, buffer);
            return status;
        }
    }

    *out_address = buffer;
    *out_size = total;
    return total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}
