// Leaving the firmware's boot services with the final memory map, and the
// virtual map the runtime services run under afterwards.
#pragma once
#include "firmware.h"
#include "zarvo/efi.h"

extern "C" {

// What the device-tree builder hands through leave_boot_services to the
// callback.
struct leave_firmware_state {
    memory_map_record *boot_map; // the final map, published
    UINT8 *runtime_map;          // runtime descriptors for SetVirtualAddressMap; none with novamap
    UINT32 runtime_map_size;     // bytes runtime_map holds
    UINT32 runtime_count;        // descriptors laid out in runtime_map
    void *new_tree;              // the kernel's packed device tree
};

typedef EFI_STATUS (*leave_callback)(memory_map_record *map, leave_firmware_state *state);

// Runtime regions get virtual addresses from here upwards.
#define RUNTIME_VIRTUAL_BASE 0x20000000ull

// Set just before the first ExitBootServices call: from then on only
// GetMemoryMap and ExitBootServices may be called, so no failure path
// prints or frees anything.
extern UINT8 exit_boot_services_called;

// A pool block as large as the whole map is now; *size receives its bytes.
EFI_STATUS alloc_runtime_map_buffer(VOID **buffer, UINT32 *size);
// Sets VirtualStart of every runtime descriptor and copies them to out,
// which holds out_size bytes. False when they did not all fit.
bool build_runtime_virtual_map(UINT8 *descriptors, UINT32 map_size, UINT32 descriptor_size,
                               UINT8 *out, UINT32 out_size, UINT32 *count);
// Calls no boot service and prints nothing.
EFI_STATUS patch_dt_memory_map(memory_map_record *map, leave_firmware_state *state);
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, leave_firmware_state *state,
                               leave_callback callback);
// After a successful leave_boot_services, unless novamap is in force.
void apply_runtime_virtual_map(const leave_firmware_state *state);

} // extern "C"
