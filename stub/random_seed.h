// The random-seed configuration table that the kernel seeds its generator
// from.
#pragma once
#include "zarvo/efi.h"

extern "C" {

EFI_STATUS publish_random_seed(void);

} // extern "C"
