// The firmware's Secure Boot state, which decides whether a device tree
// named on the command line may be used.
#pragma once

extern "C" {

enum : int {
    secure_boot_unknown = 1,  // "SecureBoot" could not be read
    secure_boot_disabled = 2,
    secure_boot_enabled = 3,
};

// The names the device-tree code uses.
#define SECURE_BOOT_UNKNOWN secure_boot_unknown
#define SECURE_BOOT_DISABLED secure_boot_disabled
#define SECURE_BOOT_ENABLED secure_boot_enabled

int query_secure_boot_state(void);

} // extern "C"
