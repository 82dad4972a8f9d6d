// Levelled console messages of the stub and the UTF-8 to UTF-16 console
// writer under them.
#pragma once
#include "zarvo/efi.h"
#include "zarvo/efi_log.h"

extern "C" {

// A levelled message prints when its level is below this (signed) threshold.
extern INT32 log_threshold;

// Returns 0 when filtered out, -1 when the message did not fit in 255 bytes,
// else its formatted length (without the prefix and the level bytes).
// The directives are the stub formatter's (see format.h), not printf's.
int log_message(const char *fmt, ...);

// Writes UTF-8 (or any bytes) to the firmware console, line feeds as CR LF.
void console_write_utf8(const char *text);

} // extern "C"
