// The kernel's device tree: a copy of the source tree (files named by
// "dtb=", the firmware's table, or an empty one) in a new 2 MiB buffer with
// "/chosen" filled in; then the exit from boot services and the hand-over.
#include "device_tree.h"
#include "cmdline.h"
#include "console.h"
#include "cpu_state.h"
#include "exit.h"
#include "files.h"
#include "firmware.h"
#include "secure_boot.h"
#include "zarvo/boot_entry.h"
#include "zarvo/string.h"
#include <libfdt.h>

// b1b621d5-f19c-41a5-830b-d9152c69aae0
static const EFI_GUID dtb_table_guid = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

static const CHAR16 dtb_option[] = {'d', 't', 'b', '='};

// The tree the new one is copied from.
struct dt_source {
    const void *tree; // null: generate an empty tree
    UINT32 size;
    bool from_files;  // only then is it the stub's to free
};

UINT32 load_be32(const void *address)
{
    const UINT8 *p = static_cast<const UINT8 *>(address);
    return static_cast<UINT32>(p[0]) << 24 | static_cast<UINT32>(p[1]) << 16 |
           static_cast<UINT32>(p[2]) << 8 | p[3];
}

void store_be32(void *address, UINT32 value)
{
    UINT8 *p = static_cast<UINT8 *>(address);
    p[0] = static_cast<UINT8>(value >> 24);
    p[1] = static_cast<UINT8>(value >> 16);
    p[2] = static_cast<UINT8>(value >> 8);
    p[3] = static_cast<UINT8>(value);
}

const void *dt_from_config_table(UINT32 *size)
{
    const void *tree = find_config_table(dtb_table_guid);
    if (tree == nullptr)
        return nullptr;
    if (fdt_check_header(tree) != 0) {
        log_message(LOG_ERR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = load_be32(static_cast<const UINT8 *>(tree) + 4);
    return tree;
}

// Files when Secure Boot is off, else the firmware's table, else none.
// False when named files could not be loaded.
static bool choose_source(const EFI_LOADED_IMAGE_PROTOCOL *image, const char *cmdline,
                          dt_source *source)
{
    if (query_secure_boot_state() == SECURE_BOOT_DISABLED) {
        UINT32 address, size;
        EFI_STATUS status = load_files_from_cmdline(image, dtb_option, sizeof(dtb_option),
                                                    0xffffffff, 0xffffffff, &address, &size);
        if (status == EFI_SUCCESS) {
            source->tree = reinterpret_cast<const void *>(address);
            source->size = size;
            source->from_files = true;
        } else if (status != EFI_NOT_READY) {
            log_message(LOG_ERR "ERROR: Failed to load device tree!\n");
            return false;
        }
    } else if (ZARVO_LIBC(strstr)(cmdline, "dtb=") != nullptr) {
        log_message(LOG_ERR "ERROR: Ignoring DTB from command line.\n");
    }

    if (source->from_files) {
        log_message(LOG_INFO "Using DTB from command line\n");
    } else {
        source->tree = dt_from_config_table(&source->size);
        if (source->tree != nullptr)
            log_message(LOG_INFO "Using DTB from configuration table\n");
        else
            log_message(LOG_INFO "Generating empty DTB\n");
    }
    return true;
}

// The source (or an empty tree) in the new buffer, without reservation
// entries, with "/chosen" and the memory-map placeholders; not yet packed.
static bool construct_tree(void *tree, const dt_source *source, const char *cmdline)
{
    if (source->tree != nullptr) {
        if (fdt_check_header(source->tree) != 0) {
            log_message(LOG_ERR "ERROR: Device Tree header not valid!\n");
            return false;
        }
        if (source->size != 0 && source->size < load_be32(static_cast<const UINT8 *>(source->tree) + 4)) {
            log_message(LOG_ERR "ERROR: Truncated device tree! foo!\n");
            return false;
        }
        if (fdt_open_into(source->tree, tree, DT_BUFFER_SIZE) != 0)
            return false;
    } else {
        if (fdt_create_empty_tree(tree, DT_BUFFER_SIZE) != 0)
            return false;
        UINT8 two[4];
        store_be32(two, 2);
        int root = fdt_path_offset(tree, "/");
        fdt_setprop(tree, root, "#address-cells", two, sizeof(two));
        fdt_setprop(tree, root, "#size-cells", two, sizeof(two));
    }

    for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; i--)
        fdt_del_mem_rsv(tree, i);

    int chosen = fdt_subnode_offset(tree, 0, "chosen");
    if (chosen < 0)
        chosen = fdt_add_subnode(tree, 0, "chosen");
    if (chosen < 0)
        return false;
    UINT32 length = ZARVO_LIBC(strlen)(cmdline);
    if (length != 0 && fdt_setprop(tree, chosen, "bootargs", cmdline, length + 1) != 0)
        return false;

    // The memory-map properties get their final lengths now, so that the
    // exit callback can fill them in place in the packed tree.
    chosen = fdt_subnode_offset(tree, 0, "chosen");
    UINT8 system[8] = {0, 0, 0, 0};
    store_be32(system + 4, reinterpret_cast<UINT32>(system_table));
    UINT8 unknown[8];
    ZARVO_LIBC(memset)(unknown, 0xff, sizeof(unknown));
    return fdt_setprop(tree, chosen, "zarvo,uefi-system-table", system, 8) == 0 &&
           fdt_setprop(tree, chosen, "zarvo,uefi-mmap-start", unknown, 8) == 0 &&
           fdt_setprop(tree, chosen, "zarvo,uefi-mmap-size", unknown, 4) == 0 &&
           fdt_setprop(tree, chosen, "zarvo,uefi-mmap-desc-size", unknown, 4) == 0 &&
           fdt_setprop(tree, chosen, "zarvo,uefi-mmap-desc-ver", unknown, 4) == 0;
}

// Gives back what this run took (the new buffer only when it was had).
static EFI_STATUS give_up(const UINT32 *new_tree, const dt_source *source, VOID *runtime_map)
{
    if (new_tree != nullptr)
        free_page_range(DT_BUFFER_SIZE, *new_tree);
    if (source->from_files)
        free_page_range(source->size, reinterpret_cast<UINT32>(source->tree));
    if (!opt_novamap)
        system_table->BootServices->FreePool(runtime_map);
    log_message(LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}

EFI_STATUS build_dt_and_leave_firmware(EFI_HANDLE image_handle,
                                       const EFI_LOADED_IMAGE_PROTOCOL *image,
                                       UINT32 image_address, const char *cmdline)
{
    leave_firmware_state state = {};
    VOID *runtime_map = nullptr;
    if (!opt_novamap) {
        EFI_STATUS status = alloc_runtime_map_buffer(&runtime_map, &state.runtime_map_size);
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERR "ERROR: Unable to retrieve UEFI memory map.\n");
            log_message(LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
            return status;
        }
        state.runtime_map = static_cast<UINT8 *>(runtime_map);
    }

    dt_source source = {nullptr, 0, false};
    if (!choose_source(image, cmdline, &source))
        return give_up(nullptr, &source, runtime_map);
    log_message(LOG_INFO "Exiting boot services...\n");

    UINT32 new_tree;
    if (alloc_pages_below(DT_BUFFER_SIZE, &new_tree, 0xffffffff) != EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: Unable to allocate memory for new device tree.\n");
        return give_up(nullptr, &source, runtime_map);
    }
    void *tree = reinterpret_cast<void *>(new_tree);
    if (!construct_tree(tree, &source, cmdline)) {
        log_message(LOG_ERR "ERROR: Unable to construct new device tree.\n");
        return give_up(&new_tree, &source, runtime_map);
    }
    fdt_pack(tree);

    state.new_tree = tree;
    if (leave_boot_services(image_handle, &state, patch_dt_memory_map) != EFI_SUCCESS) {
        // Once ExitBootServices has been called, boot services may be gone:
        // nothing is printed or given back any more.
        if (exit_boot_services_called)
            return EFI_LOAD_ERROR;
        log_message(LOG_ERR "ERROR: Exit boot services failed.\n");
        return give_up(&new_tree, &source, runtime_map);
    }

    if (!opt_novamap)
        apply_runtime_virtual_map(&state);
    record_cpu_state_at_exit();
    firmware_stub_handoff(image_address, tree, load_be32(static_cast<UINT8 *>(tree) + 4));
}
