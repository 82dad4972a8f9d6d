// The firmware's Secure Boot state, which decides whether a device tree
// named on the command line may be used.
#pragma once

extern "C" {

#define SECURE_BOOT_UNKNOWN 1
#define SECURE_BOOT_DISABLED 2
#define SECURE_BOOT_ENABLED 3

int query_secure_boot_state(void);

} // extern "C"
