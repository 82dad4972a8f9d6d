// The stub's bounded text formatter: printf-style directives into a buffer of
// a given size, counting what did not fit.
#pragma once
#include <stdarg.h>
#include "zarvo/efi.h"

extern "C" {

// Returns the length of the whole output without its NUL, whatever the size;
// stores only inside [buffer, buffer + size) and ends with a NUL when size > 0.
int vformat(char *buffer, UINT32 size, const char *fmt, va_list args);
int format(char *buffer, UINT32 size, const char *fmt, ...);

} // extern "C"
