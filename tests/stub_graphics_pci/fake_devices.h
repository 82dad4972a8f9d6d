// Devices for the graphics, PCI and memory-protection tests on top of the
// shared fake firmware: graphics outputs with scripted modes, PCI functions
// with a class word and a Command register, the memory-attribute protocol,
// and one ordered log of the calls whose order matters.
#pragma once
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "stub/framebuffer.h"
#include "stub/memory_protection.h"
#include "stub/pci.h"
#include "zarvo/efi.h"

// Calls in the order they came: "disconnect <name>", "write <name> 0x....",
// "remove-table", "free-pool", "query <mode>", "set-mode <mode>".
extern std::vector<std::string> fake_call_log;

struct fake_gop {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol; // first: This points here
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current;
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
    std::set<UINT32> query_fails;
    EFI_STATUS set_mode_status;
    std::vector<UINT32> set_modes;
    EFI_HANDLE handle;
};

// A mode's information block: PixelFormat, then the four masks.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION fake_mode(UINT32 width, UINT32 height, UINT32 format,
                                               UINT32 red = 0, UINT32 green = 0, UINT32 blue = 0,
                                               UINT32 reserved = 0);
// A graphics output in mode `current` on a new handle, optionally also the
// console-output device. Its framebuffer lies at base + 0x100000 * mode.
fake_gop *fake_add_gop(const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> &modes,
                       UINT32 current, bool console_out = false, uint64_t base = 0x80000000);

struct fake_pci_function {
    EFI_PCI_IO_PROTOCOL protocol; // first: This points here
    std::string name;
    UINTN bus;
    UINT16 class_word;
    UINT16 command;
    bool location_fails;
    bool class_read_fails;
    bool command_read_fails;
    EFI_STATUS write_status;
    EFI_HANDLE handle;
};

fake_pci_function *fake_add_pci(const std::string &name, UINTN bus, UINT16 class_word,
                                UINT16 command);

struct fake_attribute_call {
    std::string op; // "get", "set", "clear"
    uint64_t base;
    uint64_t length;
    uint64_t attributes;
};

struct fake_memory_attributes {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol; // first: This points here
    uint64_t region_attributes;             // what GetMemoryAttributes answers
    EFI_STATUS get_status;
    std::deque<EFI_STATUS> set_status; // per SetMemoryAttributes call; then success
    EFI_STATUS clear_status;
    std::vector<fake_attribute_call> calls;
};

fake_memory_attributes *fake_add_memory_attributes();

// Logs InstallConfigurationTable(null), FreePool and DisconnectController
// into fake_call_log; call after fake_firmware_start.
void fake_devices_install();
// Drops every device made since the last call.
void fake_devices_reset();
