// The framebuffer-information record. Until the record is built, no record
// is made, as when its pool block cannot be had: the boot goes on without a
// framebuffer table.
#include "framebuffer.h"

framebuffer_info_record *create_framebuffer_info_record(void)
{
    return nullptr;
}

// Only records from create_framebuffer_info_record come here, and there are
// none yet.
void drop_framebuffer_info_record(framebuffer_info_record *)
{
}
