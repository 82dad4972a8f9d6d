/* The test kernel: position-independent, entered at its first byte (RAM
 * start + 0x8000); filler data makes it several MiB; its last word is the
 * checksum over everything before it. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)
SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.data .data.*)
        . = ALIGN(4);
        KEEP(*(.filler))
        . = ALIGN(4);
        kernel_checksum = .;
        LONG(0)
    }
    /* Zero-initialised data and the stack: 8 KiB past the image (what the
     * images around this kernel record), the stack's top 8-byte aligned
     * within it. */
    .bss (NOLOAD) : {
        *(.bss .bss.* COMMON)
        . += 0x2000;
        __bss_end = .;
    }
    __stack_top = ALIGN(__bss_end - 7, 8);
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
