// Constants of the boot image's layout and of its run-time memory, shared by
// the linker script, the start-up (.S), the unpacking driver and the tools.
// Plain numbers only, so that both C++ and the assembler can read them.
#pragma once

// Kernel base = RAM start + this text offset (size table word 4).
#define BOOT_TEXT_OFFSET 0x8000
// The decompressor's bump heap, from the stack top (size table word 5).
#define BOOT_HEAP_SIZE 0x10000
// The start-up's stack, between the zero-initialised data and the heap.
#define BOOT_STACK_SIZE 0x1000
// The page directory of the MMU rows, 16 KiB below the kernel base.
#define BOOT_PAGE_DIR_SIZE 0x4000
// First estimate of RAM start: the running code's address AND this mask.
#define BOOT_RAM_START_MASK 0xf8000000
// Caches wait for the clearing when the kernel base lies below the end of
// the zero-initialised data plus this distance (1 MiB + 16 KiB - 8).
#define BOOT_CACHE_DEFER_DISTANCE 0x103ff8
// A moved image starts at (kernel base + size + this gap) rounded down to
// BOOT_MOVE_ALIGN.
#define BOOT_MOVE_GAP 0x900
#define BOOT_MOVE_ALIGN 256
// The move copies this many bytes per step; the clearing this many.
#define BOOT_MOVE_STEP 32
#define BOOT_CLEAR_STEP 16

// Header words and the size table (see image/header.S).
#define BOOT_IMAGE_MAGIC 0x016f2818
#define BOOT_BYTE_ORDER_WORD 0x04030201
#define BOOT_SIZE_TABLE_MARK 0x45454545
#define BOOT_SIZE_TABLE_TAG 0x5a534c4b
#define BOOT_SIZE_TABLE_WORDS 6
// Index of the size table's word that holds the kernel's zero-initialised
// data size (beyond the end of its image).
#define BOOT_SIZE_TABLE_BSS_WORD 3
#define BOOT_PE_HEADER_OFFSET 0x40
#define BOOT_HEADER_SIZE 0x1000
#define BOOT_SECTION_ALIGN 0x1000
#define BOOT_FILE_ALIGN 0x200

// Input sections that the linker script places in a fixed order. The start-up
// comes first in ".text"; the block that the firmware hand-over cleans holds
// its parts in the order of the numbers.
#define BOOT_SECTION_HEAD .head
#define BOOT_SECTION_ENTRY .text.boot.0_entry
#define BOOT_SECTION_RESTART .text.boot.1_restart
#define BOOT_SECTION_FIXUP .text.boot.2_fixup
#define BOOT_SECTION_BLOCK_CACHE_TABLE .text.boot.3_block.1_cache_table
#define BOOT_SECTION_BLOCK_CACHE_OFF .text.boot.3_block.2_cache_off
#define BOOT_SECTION_BLOCK_CACHE_CLEAN .text.boot.3_block.3_cache_clean
#define BOOT_SECTION_BLOCK_HYP_VECTORS .text.boot.3_block.4_hyp_kernel_entry_vectors
#define BOOT_SECTION_BLOCK_JUMP .text.boot.3_block.5_jump_to_kernel
#define BOOT_SECTION_BLOCK_HYP_MMU_OFF .text.boot.3_block.6_hyp_mmu_off
#define BOOT_SECTION_BLOCK_HANDOFF .text.boot.3_block.7_firmware_stub_handoff
// Everything else of the processor-level code (caches on, the hypervisor
// shim) may go here or in plain ".text"; both lie above the fix-up code.
#define BOOT_SECTION_PROCESSOR .text.boot.4_processor
