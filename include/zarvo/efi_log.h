// Level markers of the EFI stub's console messages. A message literal begins
// with one of them; log_message filters and prefixes by it.
#pragma once

#define LOG_SOH "\x01"
#define LOG_ERR LOG_SOH "3"   // text then starts "ERROR: "
#define LOG_WARN LOG_SOH "4"  // text then starts "WARNING: "
#define LOG_INFO LOG_SOH "6"
#define LOG_DEBUG LOG_SOH "7" // text then starts "DEBUG: "
#define LOG_CONT LOG_SOH "c"  // continuation: no level, no prefix

// Thresholds: a levelled message prints when its level is below the threshold.
#define LOG_THRESHOLD_DEFAULT 7
#define LOG_THRESHOLD_QUIET 4
#define LOG_THRESHOLD_DEBUG 10
