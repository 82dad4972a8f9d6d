// Graphics options. Until mode selection exists, the sub-options of "efifb:"
// request nothing, as on a firmware without a graphics output.
#include "graphics.h"

void parse_video_options(const char *)
{
}

EFI_STATUS choose_and_set_graphics_mode(framebuffer_info_record *, const EFI_GUID *, UINTN)
{
    return EFI_UNSUPPORTED;
}
