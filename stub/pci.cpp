// The PCI bus-master stop. Until PCI I/O is driven, this behaves as on a
// firmware without PCI I/O handles: no device is touched.
#include "pci.h"

void stop_pci_bridge_dma(void)
{
}
