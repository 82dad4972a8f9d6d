/* Linker script of the boot image (run through the C preprocessor by
 * tools/mkimage). Linked at 0: file offsets and link addresses are the same
 * numbers. Every layout value of the header words, the PE/COFF header and the
 * size table is computed here, as an absolute number. */
#include "zarvo/boot_layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_entry)
EXTERN(boot_image_header image_size_table uefi_image_entry firmware_stub_handoff)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(BOOT_SECTION_HEAD))
        . = BOOT_HEADER_SIZE;
        /* The start-up first, in the order of its phases; then the block
         * that the firmware hand-over cleans, in the order of its parts. */
        KEEP(*(BOOT_SECTION_ENTRY))
        KEEP(*(BOOT_SECTION_RESTART))
        KEEP(*(BOOT_SECTION_FIXUP))
        __boot_block_start = .;
        KEEP(*(SORT_BY_NAME(.text.boot.3_block.*)))
        __boot_block_end = .;
        KEEP(*(BOOT_SECTION_PROCESSOR))
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        . = ALIGN(4);
        KEEP(*(.size_table))
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __payload_start = .;
        KEEP(*(.payload))
        __payload_end = .;
        __size_word = __payload_end - 4;
        . = ALIGN(BOOT_SECTION_ALIGN);
        __text_end = .;
    }

    /* The global offset table first; the file ends with the raw data,
     * padded to the file alignment. */
    .data : {
        __data_start = .;
        __got_start = .;
        *(.got)
        __got_end = .;
        *(.got.plt)
        *(.data .data.*)
        . = ALIGN(BOOT_FILE_ALIGN);
        __file_end = .;
    }

    /* Beyond the file: zero-initialised data, stack, heap. */
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        __bss_end = .;
        . += BOOT_STACK_SIZE;
        __stack_top = .;
        . += BOOT_HEAP_SIZE;
        __heap_end = .;
    }

    /DISCARD/ : {
        *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*)
        *(.init_array*) *(.fini_array*) *(.interp) *(.dynamic) *(.dynsym)
        *(.dynstr) *(.hash) *(.gnu.hash)
    }
}

/* The numbers the header words, the PE/COFF header and the size table hold.
 * ".data"'s virtual size runs on to the heap's end, so that a firmware that
 * loads the image allocates the zero-initialised data, stack and heap too. */
__image_file_size = ABSOLUTE(__file_end);
__size_table_offset = ABSOLUTE(image_size_table);
__size_word_offset = ABSOLUTE(__size_word);
__cache_defer_threshold = __bss_end + BOOT_CACHE_DEFER_DISTANCE;
__pe_text_size = ABSOLUTE(__text_end - BOOT_HEADER_SIZE);
__pe_data_start = ABSOLUTE(__data_start);
__pe_data_raw_size = ABSOLUTE(__file_end - __data_start);
__pe_data_virtual_size = ABSOLUTE(ALIGN(__heap_end - __data_start, BOOT_FILE_ALIGN));
__pe_size_of_image = ABSOLUTE(__data_start + __pe_data_virtual_size);
__pe_entry_point = ABSOLUTE(uefi_image_entry);

ASSERT(boot_entry == BOOT_HEADER_SIZE, "the start-up must begin at 0x1000")
ASSERT(__bss_start == __file_end, "the zero-initialised data must start at the end of the file")
ASSERT(__got_start == __data_start, "the global offset table must come first in .data")
ASSERT(__payload_end > __payload_start + 4, "no payload")
