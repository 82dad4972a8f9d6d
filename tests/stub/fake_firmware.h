// A fake UEFI firmware for host tests of the stub: a system table whose boot
// services, runtime services and consoles are plain function tables, backed
// by a scripted memory map, a page and pool ledger, a configuration-table
// registry, protocol handles, variables, events, console capture and
// failure injection.
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zarvo/efi.h"

// Services that count calls and accept injected failures.
enum fake_service {
    FAKE_ALLOCATE_PAGES,
    FAKE_FREE_PAGES,
    FAKE_GET_MEMORY_MAP,
    FAKE_ALLOCATE_POOL,
    FAKE_FREE_POOL,
    FAKE_CREATE_EVENT,
    FAKE_SET_TIMER,
    FAKE_WAIT_FOR_EVENT,
    FAKE_SIGNAL_EVENT,
    FAKE_CLOSE_EVENT,
    FAKE_CHECK_EVENT,
    FAKE_INSTALL_PROTOCOL_INTERFACE,
    FAKE_UNINSTALL_PROTOCOL_INTERFACE,
    FAKE_HANDLE_PROTOCOL,
    FAKE_LOCATE_HANDLE,
    FAKE_LOCATE_DEVICE_PATH,
    FAKE_INSTALL_CONFIGURATION_TABLE,
    FAKE_EXIT_BOOT_SERVICES,
    FAKE_STALL,
    FAKE_SET_WATCHDOG_TIMER,
    FAKE_CONNECT_CONTROLLER,
    FAKE_DISCONNECT_CONTROLLER,
    FAKE_OPEN_PROTOCOL,
    FAKE_CLOSE_PROTOCOL,
    FAKE_LOCATE_HANDLE_BUFFER,
    FAKE_LOCATE_PROTOCOL,
    FAKE_GET_VARIABLE,
    FAKE_SET_VARIABLE,
    FAKE_SET_VIRTUAL_ADDRESS_MAP,
    FAKE_OUTPUT_STRING,
    FAKE_READ_KEY_STROKE,
    FAKE_SERVICE_COUNT
};

struct fake_page_block {
    uint64_t address;
    UINTN pages;
    EFI_MEMORY_TYPE type;
    bool keep; // left allocated on purpose (handed to the kernel)
};

struct fake_pool_block {
    UINTN size;
    EFI_MEMORY_TYPE type;
    bool keep;
};

struct fake_page_request {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memory_type;
    UINTN pages;
    uint64_t address; // the address argument as passed in
};

struct fake_injection {
    fake_service service;
    unsigned nth;      // 1 = the first call
    EFI_STATUS status;
    bool and_later;    // every call from the nth on
};

struct fake_variable {
    UINT32 attributes;
    std::vector<uint8_t> data;
};

struct fake_handle {
    std::vector<std::pair<EFI_GUID, void *>> protocols;
};

struct fake_event {
    UINT32 type;
    bool signaled;
    bool key_event;       // ConIn's WaitForKey
    uint64_t timer;       // relative trigger time, 100 ns units; 0 = no timer
};

struct fake_firmware {
    EFI_SYSTEM_TABLE system;
    EFI_BOOT_SERVICES boot;
    EFI_RUNTIME_SERVICES runtime;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
    SIMPLE_TEXT_OUTPUT_MODE con_out_mode;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in;

    // Memory map: the scripted descriptors, then one per live page block.
    std::vector<EFI_MEMORY_DESCRIPTOR> memory_map;
    UINTN descriptor_size;
    UINT32 descriptor_version;
    UINTN map_key;
    // Runs after GetMemoryMap answered EFI_BUFFER_TOO_SMALL (to grow the map
    // between a probe and the read).
    std::function<void()> after_map_probe;

    std::map<uint64_t, fake_page_block> pages;
    std::set<uint64_t> freed_pages;
    std::vector<fake_page_request> page_requests;
    UINTN page_budget; // pages that can still be handed out

    std::map<void *, fake_pool_block> pool;
    std::set<void *> freed_pool;

    std::vector<EFI_CONFIGURATION_TABLE> config_tables;

    std::deque<fake_handle> handles;
    std::deque<fake_event> events;
    std::set<fake_event *> closed_events;
    std::function<EFI_STATUS(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *)>
        locate_device_path;
    std::vector<EFI_HANDLE> disconnected;

    std::map<std::pair<std::u16string, std::string>, fake_variable> variables;

    std::u16string console;                 // everything OutputString received
    std::vector<std::u16string> batches;    // one entry per OutputString call
    std::deque<EFI_INPUT_KEY> keys;
    fake_event *key_event;

    uint64_t stalled_us;
    bool exited; // ExitBootServices succeeded
    std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map;

    unsigned calls[FAKE_SERVICE_COUNT];
    std::vector<fake_injection> injections;
};

// The one fake instance; fake_firmware_start points system_table at it.
fake_firmware &fake_fw();

// Fresh firmware: empty ledger and registry, a small conventional-memory map.
void fake_firmware_start();
// Fails the test for every page or pool block still allocated that was not
// kept, then gives all memory back.
void fake_firmware_finish();

// The nth call (1-based) of a service returns status without doing anything.
void fake_fail(fake_service service, unsigned nth, EFI_STATUS status, bool and_later = false);
unsigned fake_calls(fake_service service);

// Marks a pool block or the page block at an address as left on purpose.
void fake_keep(const void *block);
void fake_keep_pages(uint64_t address);
size_t fake_live_pool_blocks();
size_t fake_live_page_blocks();
const fake_pool_block *fake_pool_info(const void *block);

void fake_memory_map_add(EFI_MEMORY_TYPE type, uint64_t start, uint64_t pages,
                         uint64_t attribute = EFI_MEMORY_WB);
// The whole memory map as GetMemoryMap gives it: the scripted descriptors,
// then one per live page block.
std::vector<EFI_MEMORY_DESCRIPTOR> fake_map_now();

// Configuration-table registry as the firmware holds it.
void *fake_config_table(const EFI_GUID &guid);
bool fake_has_config_table(const EFI_GUID &guid);
void fake_install_config_table(const EFI_GUID &guid, void *table);

// Protocols: a null handle makes a new one.
EFI_HANDLE fake_install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);

void fake_set_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                       const std::vector<uint8_t> &data);
const fake_variable *fake_get_variable(const std::u16string &name, const EFI_GUID &guid);

void fake_push_key(UINT16 scan_code, CHAR16 unicode);

// The console output converted to UTF-8 (CR LF kept as they came).
std::string fake_console_utf8();
void fake_console_clear();

inline bool fake_same_guid(const EFI_GUID &a, const EFI_GUID &b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Test helpers for UTF-16 texts.
std::u16string fake_utf16(const std::string &utf8);
