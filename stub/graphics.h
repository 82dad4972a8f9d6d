// Graphics options ("video=efifb:...") and the choice of a graphics mode.
#pragma once
#include "zarvo/efi.h"

extern "C" {

struct framebuffer_info_record;

// The rest of a "video" option's value after "efifb:"; only read.
void parse_video_options(const char *text);
// Picks and sets a mode on the graphics output and fills the record in;
// handles_size is what LocateHandle's size probe reported.
EFI_STATUS choose_and_set_graphics_mode(framebuffer_info_record *record, const EFI_GUID *protocol,
                                        UINTN handles_size);

} // extern "C"
