// The Secure Boot state. Until the variables are read, this answers as on a
// firmware without a "SecureBoot" variable: disabled.
#include "secure_boot.h"

int query_secure_boot_state(void)
{
    return SECURE_BOOT_DISABLED;
}
