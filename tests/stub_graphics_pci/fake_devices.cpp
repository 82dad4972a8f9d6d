// The fake devices' protocol functions.
#include "fake_devices.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "../stub/fake_firmware.h"
#include "stub/firmware.h"

// Builds fake graphics, PCI and memory attribute devices on top of the fake firmware. The
// fake_add_ functions create a device, point its protocol at the functions here and install it; a
// call from the stub then arrives with the protocol pointer, which is cast back to the device that
// holds its settings. Graphics calls, PCI writes and three wrapped boot services all append to
// this one log, so a test can check their order against each other. Memory attribute calls go to a
// list in their own device instead. fake_devices_install puts the wrappers in place, and
// fake_devices_reset destroys the devices and empties the log.
std::vector<std::string> fake_call_log;

namespace {

// These lists own the devices. Each one is a separate heap object, so the protocol pointers given
// to the firmware stay valid while more devices are added.
std::deque<std::unique_ptr<fake_gop>> gops;
std::deque<std::unique_ptr<fake_pci_function>> pci_functions;
std::deque<std::unique_ptr<fake_memory_attributes>> attribute_protocols;

const EFI_GUID gop_guid = {0x9042a9de, 0x23dc, 0x4a38,
                           {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
const EFI_GUID console_out_guid = {0xd3b36f2c, 0xd551, 0x11d4,
                                   {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
const EFI_GUID pci_io_guid = EFI_PCI_IO_PROTOCOL_GUID;
const EFI_GUID memory_attribute_guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;

// The firmware's own functions, saved by fake_devices_install. The wrappers below call through
// them, so they must be set before any wrapper runs.
decltype(EFI_BOOT_SERVICES::InstallConfigurationTable) real_install_table;
decltype(EFI_BOOT_SERVICES::FreePool) real_free_pool;
decltype(EFI_BOOT_SERVICES::DisconnectController) real_disconnect;

std::string hex16(UINT16 v)
{
    // "0x" and four digits plus the terminator take 7 of the 8 bytes; 7 becomes "0x0007".
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

EFI_STATUS EFIAPI logged_install_table(const EFI_GUID *guid, VOID *table)
{
    // A null table is a request to remove the entry. Only removals are logged; installing a table
    // passes through without a trace.
    if (table == nullptr)
        fake_call_log.push_back("remove-table");
    return real_install_table(guid, table);
}

EFI_STATUS EFIAPI logged_free_pool(VOID *buffer)
{
    // Logged before the real call, so the entry is there whatever status comes back.
    fake_call_log.push_back("free-pool");
    return real_free_pool(buffer);
}

EFI_STATUS EFIAPI logged_disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child)
{
    // Stays "?" if the controller is not the handle of a fake PCI function, so a disconnect of
    // something else shows up in the log as "disconnect ?".
    std::string name = "?";
    for (auto &f : pci_functions)
        if (f->handle == controller)
            name = f->name;
    fake_call_log.push_back("disconnect " + name);
    return real_disconnect(controller, driver, child);
}

// ---- graphics output ----

fake_gop *as_gop(EFI_GRAPHICS_OUTPUT_PROTOCOL *self)
{
    // The firmware was given &g->protocol, so this cast holds only while protocol is the first
    // member of fake_gop. The same goes for the two similar casts below.
    return reinterpret_cast<fake_gop *>(self);
}

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode, UINTN *size,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
    fake_gop *g = as_gop(self);
    // Logged before the checks, so failed queries appear as well. A mode fails if it is past the
    // end of the list or named in query_fails.
    fake_call_log.push_back("query " + std::to_string(mode));
    if (mode >= g->modes.size() || g->query_fails.count(mode))
        return EFI_DEVICE_ERROR;
    // From the pool, as firmware does: the caller must give it back.
    EFI_STATUS status = system_table->BootServices->AllocatePool(
        EfiBootServicesData, sizeof(**info), reinterpret_cast<VOID **>(info));
    if (status != EFI_SUCCESS)
        return status;
    **info = g->modes[mode];
    *size = sizeof(**info);
    return EFI_SUCCESS;
}

// Does not check mode, so callers must make sure it is below modes.size(). Each mode gets its own
// address, 1 MiB apart: with base 0x80000000, mode 2 lies at 0x80200000. Code that keeps an
// address from before a mode change is thereby caught.
void enter_mode(fake_gop *g, UINT32 mode, uint64_t base)
{
    g->mode.Mode = mode;
    // mode.Info points at this copy, so overwriting it updates what the stub sees without touching
    // the pointer.
    g->current = g->modes[mode];
    g->mode.FrameBufferBase = base + 0x100000ull * mode;
    g->mode.FrameBufferSize = 0x12345; // never read: the record computes its size
}

uint64_t base_of(fake_gop *g)
{
    // Undoes the offset added by enter_mode: 0x80200000 in mode 2 gives 0x80000000 again.
    return g->mode.FrameBufferBase - 0x100000ull * g->mode.Mode;
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode)
{
    fake_gop *g = as_gop(self);
    fake_call_log.push_back("set-mode " + std::to_string(mode));
    // Records each attempt, including those that fail below. A status set by the test takes effect
    // before the range check.
    g->set_modes.push_back(mode);
    if (g->set_mode_status != EFI_SUCCESS)
        return g->set_mode_status;
    if (mode >= g->modes.size())
        return EFI_UNSUPPORTED;
    // base_of runs before enter_mode is entered, so it still sees the old mode number together
    // with the old address. Both are overwritten afterwards.
    enter_mode(g, mode, base_of(g));
    return EFI_SUCCESS;
}

// ---- PCI I/O ----

fake_pci_function *as_pci(EFI_PCI_IO_PROTOCOL *self)
{
    return reinterpret_cast<fake_pci_function *>(self);
}

bool check_access(EFI_PCI_IO_PROTOCOL_WIDTH width, UINTN count)
{
    // Only single 16-bit accesses are accepted. Anything else marks the running test as failed,
    // but execution goes on, and the caller turns the false into EFI_INVALID_PARAMETER.
    if (width != EfiPciIoWidthUint16 || count != 1) {
        ADD_FAILURE() << "configuration access of width " << width << " count " << count;
        return false;
    }
    return true;
}

EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                           UINT32 offset, UINTN count, VOID *buffer)
{
    fake_pci_function *f = as_pci(self);
    if (!check_access(width, count))
        return EFI_INVALID_PARAMETER;
    // The cast relies on check_access having let through just one 16-bit value.
    UINT16 *out = static_cast<UINT16 *>(buffer);
    if (offset == PCI_CLASS_WORD_OFFSET) {
        if (f->class_read_fails)
            return EFI_DEVICE_ERROR;
        *out = f->class_word;
        return EFI_SUCCESS;
    }
    if (offset == PCI_COMMAND_OFFSET) {
        if (f->command_read_fails)
            return EFI_DEVICE_ERROR;
        *out = f->command;
        return EFI_SUCCESS;
    }
    // The class word and the command register are the only readable offsets. Reading another one
    // fails the test instead of returning invented data.
    ADD_FAILURE() << "read of configuration offset " << offset;
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                            UINT32 offset, UINTN count, VOID *buffer)
{
    fake_pci_function *f = as_pci(self);
    if (!check_access(width, count))
        return EFI_INVALID_PARAMETER;
    if (offset != PCI_COMMAND_OFFSET) {
        ADD_FAILURE() << "write to configuration offset " << offset;
        return EFI_UNSUPPORTED;
    }
    UINT16 value = *static_cast<UINT16 *>(buffer);
    // Logs the value the stub tried to write, for example "write gpu 0x0003" for a function named
    // gpu, even when write_status then refuses it. The stored command changes only on success, so
    // a later read still returns the old value after a failure.
    fake_call_log.push_back("write " + f->name + " " + hex16(value));
    if (f->write_status != EFI_SUCCESS)
        return f->write_status;
    f->command = value;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus,
                                   UINTN *device, UINTN *function)
{
    // Functions differ only in their bus number; segment 0, device 3 and function 0 are the same
    // for all of them.
    fake_pci_function *f = as_pci(self);
    if (f->location_fails)
        return EFI_DEVICE_ERROR;
    *segment = 0;
    *bus = f->bus;
    *device = 3;
    *function = 0;
    return EFI_SUCCESS;
}

// ---- memory attributes ----

fake_memory_attributes *as_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self)
{
    return reinterpret_cast<fake_memory_attributes *>(self);
}

EFI_STATUS EFIAPI attributes_get(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                 UINT64 length, UINT64 *attributes)
{
    fake_memory_attributes *m = as_attributes(self);
    // A get passes no attributes in, so the last field of its entry is 0. The call is recorded
    // before the status is looked at, as in the set and clear functions.
    m->calls.push_back({"get", base, length, 0});
    if (m->get_status != EFI_SUCCESS)
        return m->get_status;
    *attributes = m->region_attributes;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI attributes_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                 UINT64 length, UINT64 attributes)
{
    fake_memory_attributes *m = as_attributes(self);
    m->calls.push_back({"set", base, length, attributes});
    // set_status is a queue with one status per call, and an empty queue means success. With a
    // single error in it, the first set fails and the following ones succeed. The statuses for get
    // and clear are not used up.
    if (m->set_status.empty())
        return EFI_SUCCESS;
    EFI_STATUS status = m->set_status.front();
    m->set_status.pop_front();
    return status;
}

EFI_STATUS EFIAPI attributes_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                   UINT64 length, UINT64 attributes)
{
    fake_memory_attributes *m = as_attributes(self);
    m->calls.push_back({"clear", base, length, attributes});
    return m->clear_status;
}

} // namespace

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION fake_mode(UINT32 width, UINT32 height, UINT32 format,
                                               UINT32 red, UINT32 green, UINT32 blue,
                                               UINT32 reserved)
{
    // Zeroed first, so fields that are not assigned below have a defined value.
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
    info.HorizontalResolution = width;
    info.VerticalResolution = height;
    info.PixelFormat = format;
    info.PixelInformation = {red, green, blue, reserved};
    info.PixelsPerScanLine = width + 16; // padded lines, as real hardware has
    return info;
}

fake_gop *fake_add_gop(const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> &modes,
                       UINT32 current, bool console_out, uint64_t base)
{
    gops.push_back(std::make_unique<fake_gop>());
    fake_gop *g = gops.back().get();
    g->protocol.QueryMode = gop_query_mode;
    g->protocol.SetMode = gop_set_mode;
    g->protocol.Blt = nullptr;
    g->protocol.Mode = &g->mode;
    g->modes = modes;
    g->set_mode_status = EFI_SUCCESS;
    g->mode.MaxMode = modes.size();
    // g->current lives as long as the device, so the pointer is set once and remains right across
    // mode changes.
    g->mode.Info = &g->current;
    g->mode.SizeOfInfo = sizeof(g->current);
    // A current mode outside the list is allowed, for tests of firmware that reports such a
    // number. There is then no mode entry to copy, so only the number and the plain base address
    // are set.
    if (current < modes.size()) {
        enter_mode(g, current, base);
    } else {
        g->mode.Mode = current;
        g->mode.FrameBufferBase = base;
    }
    g->handle = fake_install_protocol(nullptr, gop_guid, &g->protocol);
    // Goes on the same handle as the graphics protocol. It has no interface, so its presence on
    // the handle is all that a lookup can find.
    if (console_out)
        fake_install_protocol(g->handle, console_out_guid, nullptr);
    return g;
}

fake_pci_function *fake_add_pci(const std::string &name, UINTN bus, UINT16 class_word,
                                UINT16 command)
{
    pci_functions.push_back(std::make_unique<fake_pci_function>());
    fake_pci_function *f = pci_functions.back().get();
    // Clears every function pointer first. Only Read, Write and GetLocation are filled in, so the
    // stub cannot use any other PCI I/O function on this fake.
    f->protocol = {};
    f->protocol.Pci.Read = pci_read;
    f->protocol.Pci.Write = pci_write;
    f->protocol.GetLocation = pci_get_location;
    f->name = name;
    f->bus = bus;
    f->class_word = class_word;
    f->command = command;
    // Everything works by default. A test changes these fields through the returned pointer, and
    // the next call into the device sees the change.
    f->location_fails = f->class_read_fails = f->command_read_fails = false;
    f->write_status = EFI_SUCCESS;
    f->handle = fake_install_protocol(nullptr, pci_io_guid, &f->protocol);
    return f;
}

fake_memory_attributes *fake_add_memory_attributes()
{
    attribute_protocols.push_back(std::make_unique<fake_memory_attributes>());
    fake_memory_attributes *m = attribute_protocols.back().get();
    m->protocol.GetMemoryAttributes = attributes_get;
    m->protocol.SetMemoryAttributes = attributes_set;
    m->protocol.ClearMemoryAttributes = attributes_clear;
    // set_status is left as an empty queue, so until a test changes something all three operations
    // succeed and the region reports no attributes.
    m->region_attributes = 0;
    m->get_status = EFI_SUCCESS;
    m->clear_status = EFI_SUCCESS;
    fake_install_protocol(nullptr, memory_attribute_guid, &m->protocol);
    return m;
}

void fake_devices_install()
{
    // Needs a boot services table that already holds the fake firmware's functions, and must run
    // only once on it. A second run would save the wrappers as the real functions, and each
    // wrapper would then call itself without end.
    EFI_BOOT_SERVICES &bs = fake_fw().boot;
    real_install_table = bs.InstallConfigurationTable;
    real_free_pool = bs.FreePool;
    real_disconnect = bs.DisconnectController;
    bs.InstallConfigurationTable = logged_install_table;
    bs.FreePool = logged_free_pool;
    bs.DisconnectController = logged_disconnect;
}

void fake_devices_reset()
{
    // Ends the life of all devices, so pointers returned by the fake_add_ functions, and
    // interfaces the firmware still has registered, must not be used afterwards. The boot service
    // wrappers are not taken out here.
    gops.clear();
    pci_functions.clear();
    attribute_protocols.clear();
    fake_call_log.clear();
}
