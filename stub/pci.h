// Stopping bus-master DMA of PCI devices before the kernel starts
// ("efi=disable_early_pci_dma").
#pragma once

extern "C" {

void stop_pci_bridge_dma(void);

} // extern "C"
