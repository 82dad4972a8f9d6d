// Where the payload lies and what the kernel inside it needs: the linker
// script's symbols around the XZ stream, its size word and the size table.
#include "zarvo/boot_layout.h"
#include "zarvo/unpack.h"

extern "C" {

extern const uint8_t __payload_start[];
extern const uint8_t __payload_end[];
extern const uint8_t __size_word[];
extern const uint32_t image_size_table[];

const uint8_t *payload_start(void)
{
    return __payload_start;
}

const uint8_t *payload_end(void)
{
    return __payload_end;
}

uint32_t payload_kernel_size(void)
{
    return read_size_word(__size_word);
}

uint32_t kernel_bss_size(void)
{
    return image_size_table[BOOT_SIZE_TABLE_BSS_WORD];
}

} // extern "C"
