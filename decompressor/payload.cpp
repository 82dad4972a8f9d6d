// Where the payload lies: the linker script's symbols around the XZ stream
// and its size word.
#include "zarvo/unpack.h"

extern "C" {

extern const uint8_t __payload_start[];
extern const uint8_t __payload_end[];

const uint8_t *payload_start(void)
{
    return __payload_start;
}

const uint8_t *payload_end(void)
{
    return __payload_end;
}

} // extern "C"
