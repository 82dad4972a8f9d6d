// The fake firmware's services. Each counts its calls, honours injected
// failures and fails the test when it is used after ExitBootServices or
// asked to free what it never handed out.
#include "fake_firmware.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "stub/firmware.h"

namespace {

// The services have the firmware's own signatures, which leave no room for a context argument, so
// all of them reach their state through this pointer. fake_firmware_start creates the object and
// release_all deletes it. Most helpers use it without a null check, so the start has to come
// first.
fake_firmware *instance;

// Code that steps through the map by sizeof(EFI_MEMORY_DESCRIPTOR), 40 bytes, instead of the
// reported size would read the second record from the wrong place.
const UINTN fake_descriptor_size = 48; // larger than the record, as real firmware does

// The raw bytes serve as a map key; the explicit length keeps the zero bytes that a GUID may
// contain.
std::string guid_key(const EFI_GUID &guid)
{
    return std::string(reinterpret_cast<const char *>(&guid), sizeof(guid));
}

// Counts the call; true with *status set when an injected failure applies.
bool enter(fake_service service, EFI_STATUS *status)
{
    fake_firmware &fw = *instance;
    // Counted before the injections are looked at, so a failed call has a number too and nth
    // starts at 1.
    unsigned n = ++fw.calls[service];
    for (const fake_injection &inj : fw.injections) {
        // With nth 2, the second call fails and the third succeeds; with and_later set, the third
        // and those after it fail as well. The first injection that matches decides, in the order
        // they were added.
        if (inj.service == service && (n == inj.nth || (inj.and_later && n > inj.nth))) {
            *status = inj.status;
            return true;
        }
    }
    // The status is left unset here, so callers may read it after a true result and not otherwise.
    return false;
}

// Boot services are gone after a successful ExitBootServices.
bool boot_services_gone(const char *name)
{
    // The misuse is recorded as a test failure and the caller still gets a status, so the test
    // runs on to its end.
    if (instance->exited) {
        ADD_FAILURE() << name << " called after ExitBootServices";
        return true;
    }
    return false;
}

// Belongs at the top of a service that returns EFI_STATUS, since it returns from the enclosing
// function. The exit check is first, so a call made after the exit is neither counted nor able to
// use up an injection.
#define BOOT_SERVICE(service, name)                                                            \
    do {                                                                                       \
        EFI_STATUS injected_;                                                                  \
        if (boot_services_gone(name))                                                          \
            return EFI_UNSUPPORTED;                                                            \
        if (enter(service, &injected_))                                                        \
            return injected_;                                                                  \
    } while (0)

// ---- memory ----

void *map_pages_at(uint64_t address, size_t bytes)
{
    void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
    // MAP_FIXED_NOREPLACE makes the call fail when the range is in use; plain MAP_FIXED would
    // silently replace memory of the test process. MAP_NORESERVE keeps large, mostly untouched
    // blocks cheap.
    void *got = mmap(want, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED)
        return nullptr;
    // Kernels that do not know the flag take the address as a hint and may map elsewhere, so the
    // result has to be compared.
    if (got != want) {
        munmap(got, bytes);
        return nullptr;
    }
    return got;
}

// Host pages whose last byte lies at or below max; nullptr when none found.
void *map_pages_below(uint64_t max, size_t bytes)
{
    // The kernel chooses first; its choice is kept if it happens to lie under the limit.
    void *got = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (got == MAP_FAILED)
        return nullptr;
    uint64_t start = reinterpret_cast<uintptr_t>(got);
    // The limit is inclusive: a block from 0x7fffe000 of 0x2000 bytes ends at 0x7fffffff and
    // passes for that max.
    if (start + bytes - 1 <= max)
        return got;
    munmap(got, bytes);
    // Search downwards from the limit for a free range.
    if (max + 1 < bytes)
        return nullptr;
    // At least 1 MiB, otherwise the size rounded up to whole MiB: 0x180000 becomes 0x200000. As
    // the step is no smaller than the block, successive candidates do not overlap.
    uint64_t step = bytes < 0x100000 ? 0x100000 : (bytes + 0xfffff) & ~0xfffffull;
    // The highest page-aligned start that still fits: max 0x7fffffff and 0x2000 bytes give
    // 0x7fffe000.
    uint64_t candidate = ((max + 1 - bytes) & ~0xfffull);
    // 4096 steps of 1 MiB cover 4 GiB, the whole range a 32-bit limit can name.
    for (int tries = 0; tries < 4096; tries++) {
        // The lowest 64 KiB are left out, so address 0 is not handed out as a block.
        if (candidate >= 0x10000) {
            void *p = map_pages_at(candidate, bytes);
            if (p)
                return p;
        }
        // Stops before the unsigned subtraction would wrap round to a huge address.
        if (candidate < step)
            break;
        candidate -= step;
    }
    return nullptr;
}

EFI_STATUS EFIAPI fake_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                      UINTN pages, EFI_PHYSICAL_ADDRESS *memory)
{
    BOOT_SERVICE(FAKE_ALLOCATE_PAGES, "AllocatePages");
    fake_firmware &fw = *instance;
    // Noted before the checks, with the address as the caller passed it, so tests can also see
    // requests that are refused below. Injected failures return earlier and are not noted.
    fw.page_requests.push_back({type, memory_type, pages, *memory});
    if (pages == 0 || type >= MaxAllocateType)
        return EFI_INVALID_PARAMETER;
    // The budget falls with each allocation and rises with each free, which lets a test run the
    // firmware out of pages; a single request is also capped at 4 GiB.
    if (pages > fw.page_budget || pages > (1u << 20))
        return EFI_OUT_OF_RESOURCES;
    size_t bytes = static_cast<size_t>(pages) * EFI_PAGE_SIZE;
    void *p = nullptr;
    if (type == AllocateAddress) {
        // An unaligned address is answered like an occupied one.
        if (*memory & 0xfff)
            return EFI_NOT_FOUND;
        p = map_pages_at(*memory, bytes);
        if (!p)
            return EFI_NOT_FOUND;
    } else {
        // AllocateMaxAddress reads the limit from *memory; AllocateAnyPages gets the top of the
        // 32-bit space, so the addresses fit 32-bit code.
        p = map_pages_below(type == AllocateMaxAddress ? *memory : 0xffffffffull, bytes);
        if (!p)
            return EFI_OUT_OF_RESOURCES;
    }
    // Pages are not cleared by the firmware: make that visible.
    std::memset(p, 0x5a, bytes < 0x10000 ? bytes : 0x10000);
    uint64_t address = reinterpret_cast<uintptr_t>(p);
    // Keyed by the start address, which fake_free_pages needs to find the block; the false means
    // that it has to be freed by the end of the test.
    fw.pages[address] = {address, pages, memory_type, false};
    // The kernel may hand out an address that was freed before; it is live again and no longer
    // counts as freed.
    fw.freed_pages.erase(address);
    fw.page_budget -= pages;
    // A changed memory map makes the keys given out earlier stale, and ExitBootServices then
    // refuses them.
    fw.map_key++;
    *memory = address;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    BOOT_SERVICE(FAKE_FREE_PAGES, "FreePages");
    fake_firmware &fw = *instance;
    auto it = fw.pages.find(memory);
    if (it == fw.pages.end()) {
        // An address that was valid once points to a double free, any other to a pointer that
        // never came from here. Both give the caller the same status.
        if (fw.freed_pages.count(memory))
            ADD_FAILURE() << "FreePages: double free of 0x" << std::hex << memory;
        else
            ADD_FAILURE() << "FreePages: 0x" << std::hex << memory << " was not handed out";
        return EFI_NOT_FOUND;
    }
    // Blocks go back whole: freeing 2 pages of a block of 4 is reported and the block stays
    // allocated.
    if (it->second.pages != pages) {
        ADD_FAILURE() << "FreePages: " << pages << " pages freed of a block of "
                      << it->second.pages;
        return EFI_NOT_FOUND;
    }
    // Once unmapped, a later access through an old pointer faults instead of quietly reading old
    // data.
    munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(memory)), pages * EFI_PAGE_SIZE);
    fw.page_budget += pages;
    fw.pages.erase(it);
    fw.freed_pages.insert(memory);
    fw.map_key++;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                      UINTN *descriptor_size, UINT32 *descriptor_version)
{
    BOOT_SERVICE(FAKE_GET_MEMORY_MAP, "GetMemoryMap");
    fake_firmware &fw = *instance;
    if (!size)
        return EFI_INVALID_PARAMETER;
    // Taken afresh on every call, so page blocks allocated since the last call are in it.
    std::vector<EFI_MEMORY_DESCRIPTOR> now = fake_map_now();
    // The two ranges from the start and one page block make three records of 48 bytes, 144 in all.
    UINTN needed = now.size() * fw.descriptor_size;
    // Written before the size check, because a caller that is only asking for the size needs the
    // record size to leave room for more entries.
    if (descriptor_size)
        *descriptor_size = fw.descriptor_size;
    if (descriptor_version)
        *descriptor_version = fw.descriptor_version;
    if (*size < needed || !map) {
        *size = needed;
        // Runs between the size query and the caller's next call, which is where a test can change
        // the map so that the size just learned no longer fits or the key moves on.
        if (fw.after_map_probe)
            fw.after_map_probe();
        return EFI_BUFFER_TOO_SMALL;
    }
    uint8_t *out = reinterpret_cast<uint8_t *>(map);
    for (size_t i = 0; i < now.size(); i++) {
        // Clears the whole 48-byte slot first, so the bytes behind the record do not carry over
        // what was in the caller's buffer.
        std::memset(out + i * fw.descriptor_size, 0, fw.descriptor_size);
        std::memcpy(out + i * fw.descriptor_size, &now[i], sizeof(now[i]));
    }
    *size = needed;
    // Given out with a complete map alone; a size query leaves the caller's key as it was.
    if (key)
        *key = fw.map_key;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer)
{
    BOOT_SERVICE(FAKE_ALLOCATE_POOL, "AllocatePool");
    fake_firmware &fw = *instance;
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    // Exactly the size asked for, so the sanitizer sees every overrun.
    void *p = std::malloc(size ? size : 1);
    if (!p)
        return EFI_OUT_OF_RESOURCES;
    // The fill makes reads of unset fields show up as 0xa5 bytes instead of a lucky zero.
    std::memset(p, 0xa5, size); // pool memory is not cleared
    fw.pool[p] = {size, type, false};
    // malloc reuses addresses, so one that was freed earlier must not be taken for freed any
    // longer.
    fw.freed_pool.erase(p);
    // Pool allocations also make the key stale: a buffer allocated between GetMemoryMap and
    // ExitBootServices makes the exit fail.
    fw.map_key++;
    *buffer = p;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_free_pool(VOID *buffer)
{
    BOOT_SERVICE(FAKE_FREE_POOL, "FreePool");
    fake_firmware &fw = *instance;
    // Looked up before anything is released, so a wrong pointer ends in a reported failure and not
    // in std::free. Null was never handed out and is reported as well.
    auto it = fw.pool.find(buffer);
    if (it == fw.pool.end()) {
        if (fw.freed_pool.count(buffer))
            ADD_FAILURE() << "FreePool: double free of " << buffer;
        else
            ADD_FAILURE() << "FreePool: " << buffer << " was not handed out";
        return EFI_INVALID_PARAMETER;
    }
    fw.pool.erase(it);
    // Remembered so that a second free of this address can be told from a pointer that was never
    // valid.
    fw.freed_pool.insert(buffer);
    std::free(buffer);
    fw.map_key++;
    return EFI_SUCCESS;
}

// ---- events and timers ----

fake_event *as_event(EFI_EVENT event)
{
    fake_firmware &fw = *instance;
    // Compares addresses without following the caller's pointer, so a wild handle is harmless
    // here. The handles are the addresses of the elements, which therefore must not move when
    // events are added.
    for (fake_event &e : fw.events)
        if (&e == event && !fw.closed_events.count(&e))
            return &e;
    ADD_FAILURE() << "unknown or closed event " << event;
    return nullptr;
}

EFI_STATUS EFIAPI fake_create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY, VOID *,
                                    EFI_EVENT *event)
{
    BOOT_SERVICE(FAKE_CREATE_EVENT, "CreateEvent");
    if (!event)
        return EFI_INVALID_PARAMETER;
    // The type is stored, but the notify function and its context are dropped, so no callback runs
    // when the event is signalled.
    instance->events.push_back({type, false, false, 0});
    *event = &instance->events.back();
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger)
{
    BOOT_SERVICE(FAKE_SET_TIMER, "SetTimer");
    fake_event *e = as_event(event);
    if (!e)
        return EFI_INVALID_PARAMETER;
    // Zero stands for a cancelled timer, so a trigger of 0 is stored as 1 to count as armed.
    // Periodic and relative timers are treated alike.
    e->timer = type == TimerCancel ? 0 : (trigger ? trigger : 1);
    return EFI_SUCCESS;
}

// Signalled events first, then a key press, then the timer that fires.
EFI_STATUS EFIAPI fake_wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index)
{
    BOOT_SERVICE(FAKE_WAIT_FOR_EVENT, "WaitForEvent");
    for (UINTN i = 0; i < count; i++) {
        // This first pass also checks the handles, which lets the two passes below cast them
        // directly.
        fake_event *e = as_event(events[i]);
        if (!e)
            return EFI_INVALID_PARAMETER;
        if (e->signaled) {
            // Returning a signalled event uses the signal up; a second wait needs a new one.
            e->signaled = false;
            *index = i;
            return EFI_SUCCESS;
        }
    }
    for (UINTN i = 0; i < count; i++) {
        // The key stays in the queue, so waiting again returns at once until ReadKeyStroke takes
        // it.
        if (static_cast<fake_event *>(events[i])->key_event && !instance->keys.empty()) {
            *index = i;
            return EFI_SUCCESS;
        }
    }
    for (UINTN i = 0; i < count; i++) {
        // An armed timer fires immediately, so tests need no real time. It stays armed and
        // satisfies the next wait as well.
        if (static_cast<fake_event *>(events[i])->timer) {
            *index = i;
            return EFI_SUCCESS;
        }
    }
    // With no signal, key or timer a real wait would hang; the test fails and goes on instead.
    ADD_FAILURE() << "WaitForEvent would wait for ever";
    return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI fake_signal_event(EFI_EVENT event)
{
    BOOT_SERVICE(FAKE_SIGNAL_EVENT, "SignalEvent");
    fake_event *e = as_event(event);
    if (!e)
        return EFI_INVALID_PARAMETER;
    e->signaled = true;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_close_event(EFI_EVENT event)
{
    BOOT_SERVICE(FAKE_CLOSE_EVENT, "CloseEvent");
    fake_event *e = as_event(event);
    if (!e)
        return EFI_INVALID_PARAMETER;
    // The element stays in place and is marked as closed, so its address is not reused and
    // as_event can recognise later use.
    instance->closed_events.insert(e);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_check_event(EFI_EVENT event)
{
    BOOT_SERVICE(FAKE_CHECK_EVENT, "CheckEvent");
    fake_event *e = as_event(event);
    if (!e)
        return EFI_INVALID_PARAMETER;
    // The keyboard event is ready as long as keys are queued, the others once they are signalled.
    // An armed timer does not make an event ready here, unlike in WaitForEvent.
    if (e->key_event ? instance->keys.empty() : !e->signaled)
        return EFI_NOT_READY;
    e->signaled = false;
    return EFI_SUCCESS;
}

// ---- protocols and handles ----

fake_handle *as_handle(EFI_HANDLE handle)
{
    // Again by address alone; an unknown handle gives null and no test failure, and the callers
    // turn that into a status.
    for (fake_handle &h : instance->handles)
        if (&h == handle)
            return &h;
    return nullptr;
}

// The interface may itself be null, so a null result does not prove that the protocol is absent;
// has_protocol answers that question.
void *find_protocol(fake_handle *h, const EFI_GUID *guid)
{
    if (!h || !guid)
        return nullptr;
    for (auto &[g, iface] : h->protocols)
        if (fake_same_guid(g, *guid))
            return iface;
    return nullptr;
}

bool has_protocol(fake_handle *h, const EFI_GUID *guid)
{
    if (!h || !guid)
        return false;
    for (auto &entry : h->protocols)
        if (fake_same_guid(entry.first, *guid))
            return true;
    return false;
}

EFI_STATUS EFIAPI fake_install_protocol_interface(EFI_HANDLE *handle, const EFI_GUID *guid,
                                                  EFI_INTERFACE_TYPE, VOID *interface)
{
    BOOT_SERVICE(FAKE_INSTALL_PROTOCOL_INTERFACE, "InstallProtocolInterface");
    if (!handle || !guid)
        return EFI_INVALID_PARAMETER;
    // A null *handle matches nothing, so fake_install_protocol creates a new handle and its
    // address is passed back.
    fake_handle *h = as_handle(*handle);
    // A handle carries a given protocol once, so a second interface for the same GUID is refused.
    if (h && has_protocol(h, guid))
        return EFI_INVALID_PARAMETER;
    *handle = fake_install_protocol(*handle, *guid, interface);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *guid,
                                                    VOID *interface)
{
    BOOT_SERVICE(FAKE_UNINSTALL_PROTOCOL_INTERFACE, "UninstallProtocolInterface");
    fake_handle *h = as_handle(handle);
    if (!h || !guid)
        return EFI_NOT_FOUND;
    for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it) {
        // GUID and interface must both match, so a caller cannot remove a protocol with another's
        // interface. The handle stays in the list even when its last protocol is gone.
        if (fake_same_guid(it->first, *guid) && it->second == interface) {
            h->protocols.erase(it);
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI fake_handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface)
{
    BOOT_SERVICE(FAKE_HANDLE_PROTOCOL, "HandleProtocol");
    if (!interface || !guid)
        return EFI_INVALID_PARAMETER;
    fake_handle *h = as_handle(handle);
    if (!h)
        return EFI_INVALID_PARAMETER;
    // Asked separately from the lookup, so that a protocol installed with a null interface still
    // counts as found. On failure *interface is not touched.
    if (!has_protocol(h, guid))
        return EFI_UNSUPPORTED;
    *interface = find_protocol(h, guid);
    return EFI_SUCCESS;
}

std::vector<EFI_HANDLE> handles_for(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid)
{
    std::vector<EFI_HANDLE> found;
    // The order is that in which the handles were created, so results are the same from run to
    // run. Search types other than these two find nothing.
    for (fake_handle &h : instance->handles)
        if (type == AllHandles || (type == ByProtocol && has_protocol(&h, guid)))
            found.push_back(&h);
    return found;
}

EFI_STATUS EFIAPI fake_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *,
                                     UINTN *size, EFI_HANDLE *buffer)
{
    BOOT_SERVICE(FAKE_LOCATE_HANDLE, "LocateHandle");
    if (!size || (type == ByProtocol && !guid) || type == ByRegisterNotify)
        return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> found = handles_for(type, guid);
    if (found.empty())
        return EFI_NOT_FOUND;
    UINTN needed = found.size() * sizeof(EFI_HANDLE);
    // A first call with size 0 or no buffer learns the number of bytes, not of handles; the second
    // call then copies them.
    if (*size < needed || !buffer) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, found.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                          EFI_HANDLE *device)
{
    BOOT_SERVICE(FAKE_LOCATE_DEVICE_PATH, "LocateDevicePath");
    // Tests that need a device path match supply their own function; without one nothing is found.
    if (instance->locate_device_path)
        return instance->locate_device_path(guid, path, device);
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI fake_install_configuration_table(const EFI_GUID *guid, VOID *table)
{
    BOOT_SERVICE(FAKE_INSTALL_CONFIGURATION_TABLE, "InstallConfigurationTable");
    if (!guid)
        return EFI_INVALID_PARAMETER;
    fake_firmware &fw = *instance;
    for (auto it = fw.config_tables.begin(); it != fw.config_tables.end(); ++it) {
        // An existing entry is updated in place, or removed when table is null, so this service
        // adds no second entry for a GUID.
        if (fake_same_guid(it->VendorGuid, *guid)) {
            if (table)
                it->VendorTable = table;
            else
                fw.config_tables.erase(it);
            // The vector's storage may move and its length changes, so the system table's pointer
            // and count have to be refreshed after every change.
            fw.system.ConfigurationTable = fw.config_tables.data();
            fw.system.NumberOfTableEntries = fw.config_tables.size();
            fw.map_key++;
            return EFI_SUCCESS;
        }
    }
    // Removing a table that was never installed is an error, not a silent success.
    if (!table)
        return EFI_NOT_FOUND;
    fake_install_config_table(*guid, table);
    fw.map_key++;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_exit_boot_services(EFI_HANDLE, UINTN key)
{
    BOOT_SERVICE(FAKE_EXIT_BOOT_SERVICES, "ExitBootServices");
    // The key must be the current one. A refusal leaves boot services usable, so the caller can
    // fetch the map again and retry.
    if (key != instance->map_key)
        return EFI_INVALID_PARAMETER;
    // From here on the boot services and the console output fail the test when they are called.
    instance->exited = true;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_stall(UINTN microseconds)
{
    BOOT_SERVICE(FAKE_STALL, "Stall");
    // Adds up the requested time instead of waiting, so tests can check a delay without spending
    // it.
    instance->stalled_us += microseconds;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_watchdog_timer(UINTN, UINT64, UINTN, CHAR16 *)
{
    BOOT_SERVICE(FAKE_SET_WATCHDOG_TIMER, "SetWatchdogTimer");
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_connect_controller(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *,
                                          BOOLEAN)
{
    BOOT_SERVICE(FAKE_CONNECT_CONTROLLER, "ConnectController");
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE)
{
    BOOT_SERVICE(FAKE_DISCONNECT_CONTROLLER, "DisconnectController");
    if (!as_handle(controller))
        return EFI_INVALID_PARAMETER;
    // Keeps the order of the calls, which lets a test check which controllers were released and
    // when.
    instance->disconnected.push_back(controller);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_open_protocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface,
                                     EFI_HANDLE, EFI_HANDLE, UINT32 attributes)
{
    BOOT_SERVICE(FAKE_OPEN_PROTOCOL, "OpenProtocol");
    fake_handle *h = as_handle(handle);
    // A null interface is acceptable when the caller merely tests for the protocol.
    if (!h || !guid || (!interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL))
        return EFI_INVALID_PARAMETER;
    if (!has_protocol(h, guid))
        return EFI_UNSUPPORTED;
    // With the test attribute the answer is in the status and *interface stays as it was.
    if (interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
        *interface = find_protocol(h, guid);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_close_protocol(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE,
                                      EFI_HANDLE)
{
    BOOT_SERVICE(FAKE_CLOSE_PROTOCOL, "CloseProtocol");
    // Opens are not tracked, so closing succeeds for any protocol the handle has, opened or not.
    if (!has_protocol(as_handle(handle), guid))
        return EFI_NOT_FOUND;
    return EFI_SUCCESS;
}

// The handle buffer comes from the pool: the caller must give it back.
EFI_STATUS EFIAPI fake_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid,
                                            VOID *, UINTN *count, EFI_HANDLE **buffer)
{
    BOOT_SERVICE(FAKE_LOCATE_HANDLE_BUFFER, "LocateHandleBuffer");
    if (!count || !buffer || (type == ByProtocol && !guid) || type == ByRegisterNotify)
        return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> found = handles_for(type, guid);
    if (found.empty())
        return EFI_NOT_FOUND;
    void *p = std::malloc(found.size() * sizeof(EFI_HANDLE));
    std::memcpy(p, found.data(), found.size() * sizeof(EFI_HANDLE));
    // Entered among the pool blocks, so FreePool accepts the buffer and fake_firmware_finish
    // reports it when the caller forgets it.
    instance->pool[p] = {static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE)),
                         EfiBootServicesData, false};
    instance->freed_pool.erase(p);
    *count = found.size();
    *buffer = static_cast<EFI_HANDLE *>(p);
    return EFI_SUCCESS;
}

// Leaves *interface alone when nothing offers the protocol.
EFI_STATUS EFIAPI fake_locate_protocol(const EFI_GUID *guid, VOID *, VOID **interface)
{
    BOOT_SERVICE(FAKE_LOCATE_PROTOCOL, "LocateProtocol");
    if (!guid || !interface)
        return EFI_INVALID_PARAMETER;
    // Handles are searched in creation order; when several offer the protocol, the one created
    // first is used.
    for (fake_handle &h : instance->handles) {
        if (has_protocol(&h, guid)) {
            *interface = find_protocol(&h, guid);
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

// ---- services nothing here needs yet ----

EFI_TPL EFIAPI fake_raise_tpl(EFI_TPL)
{
    // Priority levels are not modelled: the previous level is reported as the lowest one, and
    // restoring it does nothing.
    return TPL_APPLICATION;
}

VOID EFIAPI fake_restore_tpl(EFI_TPL)
{
}

VOID EFIAPI fake_copy_mem(VOID *dest, const VOID *src, UINTN n)
{
    // memmove and not memcpy, because the two buffers given to CopyMem may overlap.
    std::memmove(dest, src, n);
}

VOID EFIAPI fake_set_mem(VOID *buffer, UINTN n, UINT8 value)
{
    std::memset(buffer, value, n);
}

// The arguments are deduced from the table slot it is assigned to, so one definition fits all the
// fixed signatures that return EFI_STATUS.
template <typename... Args> EFI_STATUS EFIAPI fake_unsupported(Args...)
{
    return EFI_UNSUPPORTED;
}

// A C ellipsis cannot be matched by a parameter pack, so the variadic slots need functions of
// their own.
EFI_STATUS EFIAPI fake_unsupported_varargs(EFI_HANDLE *, ...)
{
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI fake_unsupported_varargs_handle(EFI_HANDLE, ...)
{
    return EFI_UNSUPPORTED;
}

// ---- runtime services ----

std::u16string wide(const CHAR16 *text)
{
    std::u16string s;
    // Null gives an empty string, so callers need no check; otherwise the copy ends before the
    // NUL.
    for (; text && *text; text++)
        s.push_back(*text);
    return s;
}

EFI_STATUS EFIAPI fake_get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                    UINTN *size, VOID *data)
{
    EFI_STATUS injected;
    // Runtime services use enter directly and skip the check for ended boot services, because they
    // stay available after the exit.
    if (enter(FAKE_GET_VARIABLE, &injected))
        return injected;
    if (!name || !guid || !size)
        return EFI_INVALID_PARAMETER;
    auto it = instance->variables.find({wide(name), guid_key(*guid)});
    if (it == instance->variables.end())
        return EFI_NOT_FOUND;
    const fake_variable &v = it->second;
    // The usual two-call pattern: the needed size is returned and neither data nor attributes are
    // written.
    if (*size < v.data.size() || !data) {
        *size = v.data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(data, v.data.data(), v.data.size());
    *size = v.data.size();
    if (attributes)
        *attributes = v.attributes;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                    UINTN size, const VOID *data)
{
    EFI_STATUS injected;
    if (enter(FAKE_SET_VARIABLE, &injected))
        return injected;
    if (!name || !guid || (size && !data))
        return EFI_INVALID_PARAMETER;
    auto key = std::make_pair(wide(name), guid_key(*guid));
    // Size 0 or no attributes deletes the variable, and deleting one that does not exist gives
    // EFI_NOT_FOUND.
    if (size == 0 || attributes == 0) {
        return instance->variables.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // Replaces attributes and data together; there is no appending to an older value.
    instance->variables[key] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_virtual_address_map(UINTN map_size, UINTN descriptor_size, UINT32,
                                               EFI_MEMORY_DESCRIPTOR *map)
{
    EFI_STATUS injected;
    if (enter(FAKE_SET_VIRTUAL_ADDRESS_MAP, &injected))
        return injected;
    // The order is the reverse of that for boot services: this one may be called once
    // ExitBootServices has succeeded.
    if (!instance->exited) {
        ADD_FAILURE() << "SetVirtualAddressMap called before ExitBootServices";
        return EFI_UNSUPPORTED;
    }
    // Starts over, so what remains is the map of the last call and not a mixture of several.
    instance->virtual_map.clear();
    const uint8_t *p = reinterpret_cast<const uint8_t *>(map);
    // Steps by the caller's record size: 144 bytes at 48 give records at 0, 48 and 96, and an
    // incomplete tail is ignored. A record size of 0 would never advance, so it yields no records.
    for (UINTN off = 0; descriptor_size && off + descriptor_size <= map_size;
         off += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, p + off, sizeof(d));
        instance->virtual_map.push_back(d);
    }
    return EFI_SUCCESS;
}

VOID EFIAPI fake_reset_system(EFI_RESET_TYPE, EFI_STATUS, UINTN, const VOID *)
{
    // Unlike the real service this returns, so the calling code carries on after the recorded
    // failure.
    ADD_FAILURE() << "ResetSystem called";
}

// ---- consoles ----

EFI_STATUS EFIAPI fake_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text)
{
    EFI_STATUS injected;
    // Written out instead of using BOOT_SERVICE, as the check of the protocol pointer sits between
    // the two steps.
    if (boot_services_gone("OutputString"))
        return EFI_UNSUPPORTED;
    // A wrong protocol pointer fails the test, yet the text is still recorded, so the output can
    // be compared as well.
    if (self != &instance->con_out)
        ADD_FAILURE() << "OutputString called with a foreign This";
    if (enter(FAKE_OUTPUT_STRING, &injected))
        return injected;
    std::u16string batch = wide(text);
    instance->console += batch;
    // The console string joins all the output, while the batches keep one entry for each call.
    instance->batches.push_back(batch);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key)
{
    EFI_STATUS injected;
    if (enter(FAKE_READ_KEY_STROKE, &injected))
        return injected;
    if (instance->keys.empty())
        return EFI_NOT_READY;
    *key = instance->keys.front();
    // Reading takes the key away, which is what ends the ready state of the keyboard event.
    instance->keys.pop_front();
    return EFI_SUCCESS;
}

// Installs the console protocols through fake_install_protocol, which works on instance, so
// instance must already be set to fw when this runs.
void build_tables(fake_firmware &fw)
{
    EFI_BOOT_SERVICES &bs = fw.boot;
    bs.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(bs), 0, 0};
    bs.RaiseTPL = fake_raise_tpl;
    bs.RestoreTPL = fake_restore_tpl;
    bs.AllocatePages = fake_allocate_pages;
    bs.FreePages = fake_free_pages;
    bs.GetMemoryMap = fake_get_memory_map;
    bs.AllocatePool = fake_allocate_pool;
    bs.FreePool = fake_free_pool;
    bs.CreateEvent = fake_create_event;
    bs.SetTimer = fake_set_timer;
    bs.WaitForEvent = fake_wait_for_event;
    bs.SignalEvent = fake_signal_event;
    bs.CloseEvent = fake_close_event;
    bs.CheckEvent = fake_check_event;
    bs.InstallProtocolInterface = fake_install_protocol_interface;
    // Slots without a fake still get a function, so a call to one returns EFI_UNSUPPORTED instead
    // of jumping through null.
    bs.ReinstallProtocolInterface = fake_unsupported;
    bs.UninstallProtocolInterface = fake_uninstall_protocol_interface;
    bs.HandleProtocol = fake_handle_protocol;
    bs.RegisterProtocolNotify = fake_unsupported;
    bs.LocateHandle = fake_locate_handle;
    bs.LocateDevicePath = fake_locate_device_path;
    bs.InstallConfigurationTable = fake_install_configuration_table;
    bs.LoadImage = fake_unsupported;
    bs.StartImage = fake_unsupported;
    bs.Exit = fake_unsupported;
    bs.UnloadImage = fake_unsupported;
    bs.ExitBootServices = fake_exit_boot_services;
    bs.GetNextMonotonicCount = fake_unsupported;
    bs.Stall = fake_stall;
    bs.SetWatchdogTimer = fake_set_watchdog_timer;
    bs.ConnectController = fake_connect_controller;
    bs.DisconnectController = fake_disconnect_controller;
    bs.OpenProtocol = fake_open_protocol;
    bs.CloseProtocol = fake_close_protocol;
    bs.OpenProtocolInformation = fake_unsupported;
    bs.ProtocolsPerHandle = fake_unsupported;
    bs.LocateHandleBuffer = fake_locate_handle_buffer;
    bs.LocateProtocol = fake_locate_protocol;
    bs.InstallMultipleProtocolInterfaces = fake_unsupported_varargs;
    bs.UninstallMultipleProtocolInterfaces = fake_unsupported_varargs_handle;
    bs.CalculateCrc32 = fake_unsupported;
    bs.CopyMem = fake_copy_mem;
    bs.SetMem = fake_set_mem;
    bs.CreateEventEx = fake_unsupported;

    EFI_RUNTIME_SERVICES &rt = fw.runtime;
    rt.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof(rt), 0, 0};
    rt.GetTime = fake_unsupported;
    rt.SetTime = fake_unsupported;
    rt.GetWakeupTime = fake_unsupported;
    rt.SetWakeupTime = fake_unsupported;
    rt.SetVirtualAddressMap = fake_set_virtual_address_map;
    rt.ConvertPointer = fake_unsupported;
    rt.GetVariable = fake_get_variable;
    rt.GetNextVariableName = fake_unsupported;
    rt.SetVariable = fake_set_variable;
    rt.GetNextHighMonotonicCount = fake_unsupported;
    rt.ResetSystem = fake_reset_system;
    rt.UpdateCapsule = fake_unsupported;
    rt.QueryCapsuleCapabilities = fake_unsupported;
    rt.QueryVariableInfo = fake_unsupported;

    fw.con_out_mode = {1, 0, 0x07, 0, 0, 1};
    fw.con_out.Reset = fake_unsupported;
    fw.con_out.OutputString = fake_output_string;
    fw.con_out.TestString = fake_unsupported;
    fw.con_out.QueryMode = fake_unsupported;
    fw.con_out.SetMode = fake_unsupported;
    fw.con_out.SetAttribute = fake_unsupported;
    fw.con_out.ClearScreen = fake_unsupported;
    fw.con_out.SetCursorPosition = fake_unsupported;
    fw.con_out.EnableCursor = fake_unsupported;
    fw.con_out.Mode = &fw.con_out_mode;

    fw.events.push_back({EVT_NOTIFY_WAIT, false, true, 0});
    // The keyboard event is an element of the same container as created events, so WaitForEvent
    // and CheckEvent handle it through the same lookup.
    fw.key_event = &fw.events.back();
    fw.con_in.Reset = fake_unsupported;
    fw.con_in.ReadKeyStroke = fake_read_key_stroke;
    fw.con_in.WaitForKey = fw.key_event;

    EFI_SYSTEM_TABLE &st = fw.system;
    st.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(st), 0, 0};
    // Static because the system table keeps a pointer to it after this function has returned.
    static char16_t vendor[] = u"Zarvo fake firmware";
    st.FirmwareVendor = reinterpret_cast<CHAR16 *>(vendor);
    st.FirmwareRevision = 1;
    // A null handle asks for a new one, so keyboard and screen each get a handle of their own.
    st.ConsoleInHandle = fake_install_protocol(nullptr, {0x387477c1, 0x69c7, 0x11d2,
                                                         {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69,
                                                          0x72, 0x3b}},
                                               &fw.con_in);
    st.ConIn = &fw.con_in;
    st.ConsoleOutHandle = fake_install_protocol(nullptr, {0x387477c2, 0x69c7, 0x11d2,
                                                          {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69,
                                                           0x72, 0x3b}},
                                                &fw.con_out);
    st.ConOut = &fw.con_out;
    // Error output shares the screen's handle and protocol, so both streams end up in the same
    // recorded console text.
    st.StandardErrorHandle = st.ConsoleOutHandle;
    st.StdErr = &fw.con_out;
    st.RuntimeServices = &fw.runtime;
    st.BootServices = &fw.boot;
    st.NumberOfTableEntries = 0;
    st.ConfigurationTable = nullptr;
}

void release_all()
{
    // Makes the call harmless when nothing was started or everything has been released already.
    if (!instance)
        return;
    // Blocks still held, kept ones included, are released without a report, so that one test's
    // memory does not burden the next. The records must be walked before the object that holds
    // them is deleted.
    for (auto &[address, block] : instance->pages)
        munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(address)),
               block.pages * EFI_PAGE_SIZE);
    for (auto &[p, block] : instance->pool)
        std::free(p);
    delete instance;
    instance = nullptr;
}

} // namespace

fake_firmware &fake_fw()
{
    return *instance;
}

void fake_firmware_start()
{
    // Clears what an earlier start left behind, without reporting it as a leak; that is the task
    // of fake_firmware_finish.
    release_all();
    instance = new fake_firmware();
    fake_firmware &fw = *instance;
    fw.descriptor_size = fake_descriptor_size;
    fw.descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    fw.map_key = 1;
    fw.page_budget = 0x40000; // 1 GiB
    // Before the ranges are added and the tables are given to the stub, so that it sees a complete
    // system table.
    build_tables(fw);
    // 0x10000 pages are 256 MiB. The ranges are entries in the map and have no host memory behind
    // them, so code under test must not access them without allocating.
    fake_memory_map_add(EfiConventionalMemory, 0x40000000, 0x10000);
    fake_memory_map_add(EfiRuntimeServicesCode, 0x7f000000, 0x10,
                        EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    // The stub reaches the firmware through this global, so from here on its calls end up in the
    // fake.
    system_table = &fw.system;
}

void fake_firmware_finish()
{
    if (!instance)
        return;
    // The leak check: blocks still in the list were never freed, and those marked by fake_keep are
    // passed over.
    for (auto &[p, block] : instance->pool)
        if (!block.keep)
            ADD_FAILURE() << "pool block " << p << " of " << block.size << " bytes (type "
                          << block.type << ") is still allocated";
    for (auto &[address, block] : instance->pages)
        if (!block.keep)
            ADD_FAILURE() << block.pages << " pages at 0x" << std::hex << address
                          << " are still allocated";
    release_all();
    // A use of the firmware after the end then hits null instead of a deleted object.
    system_table = nullptr;
}

void fake_fail(fake_service service, unsigned nth, EFI_STATUS status, bool and_later)
{
    // The number counts from the start of the firmware, not from this call: if the service has run
    // twice already, the next call is number 3.
    instance->injections.push_back({service, nth, status, and_later});
}

unsigned fake_calls(fake_service service)
{
    return instance->calls[service];
}

std::vector<EFI_MEMORY_DESCRIPTOR> fake_map_now()
{
    fake_firmware &fw = *instance;
    std::vector<EFI_MEMORY_DESCRIPTOR> map = fw.memory_map;
    // Page blocks are appended to the base ranges and not cut out of them, so the map is unsorted
    // and ranges may overlap. Pool blocks do not appear, although they change the key.
    for (const auto &[address, block] : fw.pages)
        map.push_back({block.type, address, 0, block.pages, EFI_MEMORY_WB});
    return map;
}

void fake_keep(const void *block)
{
    auto it = instance->pool.find(const_cast<void *>(block));
    if (it == instance->pool.end()) {
        // Marking a block that is already freed or foreign is an error in the test itself, so it
        // is reported instead of ignored.
        ADD_FAILURE() << "fake_keep: " << block << " is not a live pool block";
        return;
    }
    // This silences the leak report alone; release_all still frees the memory.
    it->second.keep = true;
}

void fake_keep_pages(uint64_t address)
{
    // Expects the start address of the block, as the allocation returned it; an address further
    // inside is not found.
    auto it = instance->pages.find(address);
    if (it == instance->pages.end()) {
        ADD_FAILURE() << "fake_keep_pages: 0x" << std::hex << address << " is not a page block";
        return;
    }
    it->second.keep = true;
}

size_t fake_live_pool_blocks()
{
    return instance->pool.size();
}

size_t fake_live_page_blocks()
{
    return instance->pages.size();
}

const fake_pool_block *fake_pool_info(const void *block)
{
    auto it = instance->pool.find(const_cast<void *>(block));
    // The pointer refers to the live record and is of no use once the block is freed; a freed
    // block gives null.
    return it == instance->pool.end() ? nullptr : &it->second;
}

void fake_memory_map_add(EFI_MEMORY_TYPE type, uint64_t start, uint64_t pages,
                         uint64_t attribute)
{
    instance->memory_map.push_back({type, start, 0, pages, attribute});
    // Adding a range counts as a change of the map, so a test can use this to make a caller's key
    // stale.
    instance->map_key++;
}

// Null can mean no entry as well as an entry with a null table, which is why fake_has_config_table
// exists.
void *fake_config_table(const EFI_GUID &guid)
{
    for (const EFI_CONFIGURATION_TABLE &t : instance->config_tables)
        if (fake_same_guid(t.VendorGuid, guid))
            return t.VendorTable;
    return nullptr;
}

bool fake_has_config_table(const EFI_GUID &guid)
{
    for (const EFI_CONFIGURATION_TABLE &t : instance->config_tables)
        if (fake_same_guid(t.VendorGuid, guid))
            return true;
    return false;
}

void fake_install_config_table(const EFI_GUID &guid, void *table)
{
    fake_firmware &fw = *instance;
    // Appends without looking for an entry with the same GUID; the service does that search before
    // it calls here. With duplicates the lookups return the older one.
    fw.config_tables.push_back({guid, table});
    fw.system.ConfigurationTable = fw.config_tables.data();
    fw.system.NumberOfTableEntries = fw.config_tables.size();
}

EFI_HANDLE fake_install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface)
{
    // A null or unknown handle gets a new entry, a known one gains a further protocol. There is no
    // check for duplicates, which the service makes itself.
    fake_handle *h = as_handle(handle);
    if (!h) {
        instance->handles.emplace_back();
        h = &instance->handles.back();
    }
    h->protocols.emplace_back(guid, interface);
    // The element's address is the handle, so handles must stay where they are while others are
    // added.
    return h;
}

void fake_set_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                       const std::vector<uint8_t> &data)
{
    // Sets the variable up directly, without counting a call or running into an injected failure,
    // and replaces an older value.
    instance->variables[{name, guid_key(guid)}] = {attributes, data};
}

const fake_variable *fake_get_variable(const std::u16string &name, const EFI_GUID &guid)
{
    auto it = instance->variables.find({name, guid_key(guid)});
    // Valid until the variable is deleted; null says that it does not exist, while an empty value
    // still gives a record.
    return it == instance->variables.end() ? nullptr : &it->second;
}

void fake_push_key(UINT16 scan_code, CHAR16 unicode)
{
    // Keys are read in the order they were pushed.
    instance->keys.push_back({scan_code, unicode});
}

std::string fake_console_utf8()
{
    std::string out;
    const std::u16string &s = instance->console;
    for (size_t i = 0; i < s.size(); i++) {
        uint32_t c = s[i];
        // Joins a high surrogate with the low one behind it. A surrogate on its own falls through
        // and is written as three bytes, so broken output stays visible instead of vanishing.
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 &&
            s[i + 1] < 0xe000) {
            // For 0xd83d 0xde00 this is 0x10000 + (0x3d << 10) + 0x200, which is U+1F600.
            c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
            // Steps over the low surrogate, which would otherwise be written a second time.
            i++;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // U+00E9 becomes 0xc3 0xa9: the upper bits go into the lead byte and the low six into
            // the continuation.
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

void fake_console_clear()
{
    instance->console.clear();
    // Both records are cleared, so a test can look at the output of its next step alone.
    instance->batches.clear();
}

std::u16string fake_utf16(const std::string &utf8)
{
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        uint8_t b = utf8[i];
        uint32_t c;
        int n;
        // The lead byte alone decides the length and nothing is validated, so the input has to be
        // proper UTF-8; a stray continuation byte would be taken for a two-byte lead.
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if (b < 0xe0) {
            c = b & 0x1f;
            n = 2;
        } else if (b < 0xf0) {
            c = b & 0x0f;
            n = 3;
        } else {
            c = b & 0x07;
            n = 4;
        }
        // The bound on the index keeps a sequence cut off at the end from reading past the string.
        for (int k = 1; k < n && i + k < utf8.size(); k++)
            c = (c << 6) | (utf8[i + k] & 0x3f);
        i += n;
        if (c >= 0x10000) {
            // U+1F600 less 0x10000 is 0xf600; its upper bits 0x3d give 0xd83d.
            out.push_back(static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10)));
            // The subtraction can be left out here, since 0x10000 has no bits in the low ten:
            // 0x200 gives 0xde00.
            out.push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}
