// The random seed. Until the sources are read, this behaves as on a firmware
// with no random-number protocol and no seed variable: nothing is published.
#include "random_seed.h"

EFI_STATUS publish_random_seed(void)
{
    return EFI_NOT_FOUND;
}
