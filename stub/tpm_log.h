// The TPM event-log configuration table, for the kernel to read the
// measurements taken before it.
#pragma once

extern "C" {

void fetch_tpm_event_log(void);

} // extern "C"
