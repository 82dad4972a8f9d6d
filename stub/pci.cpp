// The PCI bus-master stop: devices off bus 0 lose their drivers (VGA
// displays excepted), then every PCI-to-PCI bridge stops bus mastering, so
// nothing behind a bridge can write to memory once the kernel owns it.
// Failures are printed; the exit from boot services goes on regardless.
#include "pci.h"
#include "console.h"
#include "firmware.h"

// Every helper here works on one handle or one query, and stop_pci_bridge_dma drives them. It asks
// for the PCI I/O handles twice, first for the buffer size and then for the handles, and walks the
// array in two passes. Each pass looks the protocol up again from the handle and skips a device
// whose protocol or configuration space cannot be read, so one bad device does not end the walk.
static EFI_STATUS locate_pci_handles(UINTN *size, EFI_HANDLE *handles)
{
    const EFI_GUID pci_io_guid = EFI_PCI_IO_PROTOCOL_GUID;
    return system_table->BootServices->LocateHandle(ByProtocol, &pci_io_guid, nullptr, size,
                                                    handles);
}

static EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle)
{
    const EFI_GUID pci_io_guid = EFI_PCI_IO_PROTOCOL_GUID;
    EFI_PCI_IO_PROTOCOL *pci_io;
    if (system_table->BootServices->HandleProtocol(handle, &pci_io_guid,
                                                   reinterpret_cast<VOID **>(&pci_io)) !=
        EFI_SUCCESS)
        return nullptr;
    return pci_io;
}

static bool read_config16(EFI_PCI_IO_PROTOCOL *pci_io, UINT32 offset, UINT16 *value)
{
    return pci_io->Pci.Read(pci_io, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

static void disconnect_off_bus0(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *pci_io = pci_io_of(handle);
    if (pci_io == nullptr)
        return;
    UINTN segment, bus, device, function;
    if (pci_io->GetLocation(pci_io, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
        return;
    // The upper byte is the base class and the lower one the subclass, so 0x0300 is class 3,
    // subclass 0. A device whose class cannot be read keeps its drivers.
    UINT16 class_word;
    if (!read_config16(pci_io, PCI_CLASS_WORD_OFFSET, &class_word) ||
        class_word == PCI_CLASS_DISPLAY_VGA)
        return;
    // With both the driver and the child null, all drivers managing the handle are disconnected.
    // The status is dropped, so the bridge pass runs either way.
    system_table->BootServices->DisconnectController(handle, nullptr, nullptr);
}

static void stop_bridge_bus_master(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *pci_io = pci_io_of(handle);
    if (pci_io == nullptr)
        return;
    UINT16 class_word, command;
    if (!read_config16(pci_io, PCI_CLASS_WORD_OFFSET, &class_word) ||
        class_word != PCI_CLASS_BRIDGE_PCI)
        return;
    if (!read_config16(pci_io, PCI_COMMAND_OFFSET, &command) ||
        !(command & PCI_COMMAND_BUS_MASTER))
        return;
    // Only bit 2 changes: 0x0007 becomes 0x0003, which leaves I/O and memory decoding on.
    command &= static_cast<UINT16>(~PCI_COMMAND_BUS_MASTER);
    if (pci_io->Pci.Write(pci_io, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) !=
        EFI_SUCCESS)
        log_message(LOG_ERR "ERROR: Failed to disable PCI busmastering\n");
}

void stop_pci_bridge_dma(void)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    // With size 0, EFI_BUFFER_TOO_SMALL is the expected answer and brings the bytes needed;
    // EFI_NOT_FOUND means there is nothing to stop.
    UINTN size = 0;
    EFI_STATUS status = locate_pci_handles(&size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        log_message(LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    EFI_HANDLE *handles;
    if (bs->AllocatePool(EfiLoaderData, size, reinterpret_cast<VOID **>(&handles)) !=
        EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    if (locate_pci_handles(&size, handles) != EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        bs->FreePool(handles);
        return;
    }
    // Taken from the size the second call stored: with 4-byte handles, 40 bytes are 10 handles.
    UINTN count = size / sizeof(EFI_HANDLE);

    // Every driver is gone before the first bridge stops forwarding DMA.
    for (UINTN i = 0; i < count; i++)
        disconnect_off_bus0(handles[i]);
    for (UINTN i = 0; i < count; i++)
        stop_bridge_bus_master(handles[i]);

    bs->FreePool(handles);
}
