// The framebuffer-information configuration table that tells the kernel
// where the graphics mode's framebuffer lies.
#pragma once
#include "zarvo/efi.h"

extern "C" {

struct framebuffer_info_record;

// A zeroed record already installed as a configuration table, or null.
framebuffer_info_record *create_framebuffer_info_record(void);
// Withdraws the table and frees the record; null does nothing.
void drop_framebuffer_info_record(framebuffer_info_record *record);

} // extern "C"
