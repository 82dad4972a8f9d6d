// Stopping bus-master DMA of PCI devices before the kernel starts
// ("efi=disable_early_pci_dma"), and the PCI I/O protocol it goes through.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// 4cf5b200-68b8-4ca5-9eec-b23e3f50029a
#define EFI_PCI_IO_PROTOCOL_GUID                                                               \
    {                                                                                          \
        0x4cf5b200, 0x68b8, 0x4ca5, { 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a }         \
    }

enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    EfiPciIoWidthUint8,
    EfiPciIoWidthUint16,
    EfiPciIoWidthUint32,
    EfiPciIoWidthUint64,
};

struct EFI_PCI_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID *Buffer);

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

// Only the configuration access and GetLocation are used; the other members
// keep their places as plain pointers.
struct EFI_PCI_IO_PROTOCOL {
    VOID *PollMem;
    VOID *PollIo;
    VOID *Mem[2];
    VOID *Io[2];
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    VOID *CopyMem;
    VOID *Map;
    VOID *Unmap;
    VOID *AllocateBuffer;
    VOID *FreeBuffer;
    VOID *Flush;
    EFI_STATUS(EFIAPI *GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber,
                                    UINTN *BusNumber, UINTN *DeviceNumber,
                                    UINTN *FunctionNumber);
    VOID *Attributes;
    VOID *GetBarAttributes;
    VOID *SetBarAttributes;
    UINT64 RomSize;
    VOID *RomImage;
};

// Configuration space, read and written 16 bits at a time.
#define PCI_COMMAND_OFFSET 0x04u
#define PCI_COMMAND_BUS_MASTER 0x0004u
#define PCI_CLASS_WORD_OFFSET 0x0au
#define PCI_CLASS_DISPLAY_VGA 0x0300u
#define PCI_CLASS_BRIDGE_PCI 0x0604u

void stop_pci_bridge_dma(void);

} // extern "C"

static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
