// The first 4 KiB of the image: the entry words, the boot-image header words
// and the PE/COFF header with its two-entry section table; then the size
// table that follows the code. Every value that depends on the layout is a
// number that the linker script computes (image/zarvo.lds).
#include "zarvo/boot_layout.h"

	.syntax unified
	.arm
	.section BOOT_SECTION_HEAD, "ax"

	.global	boot_image_header
boot_image_header:
	// "MZ" 0x25 0xe2: the MS-DOS signature, and as an instruction
	// eor r5, r5, #0x4d000; executed twice it changes nothing.
	.word	0xe2255a4d
	.word	0xe2255a4d
	.rept	6
	.word	0xe1a00000			// mov r0, r0
	.endr
	b	boot_entry			// offset 0x20
	.word	BOOT_IMAGE_MAGIC		// 0x24
	.word	0				// 0x28 start: linked at 0
	.word	__image_file_size		// 0x2c end: the file's length
	.word	BOOT_BYTE_ORDER_WORD		// 0x30
	.word	BOOT_SIZE_TABLE_MARK		// 0x34
	.word	__size_table_offset		// 0x38
	.word	BOOT_PE_HEADER_OFFSET		// 0x3c

pe_header:					// 0x40
	.ascii	"PE\0\0"
	.short	0x1c2				// Machine: 32-bit ARM
	.short	2				// NumberOfSections
	.word	0, 0, 0				// time stamp, symbol table
	.short	section_table - pe_optional_header // SizeOfOptionalHeader
	.short	0x306				// executable, 32-bit, stripped
pe_optional_header:				// 0x58
	.short	0x10b				// PE32
	.byte	2, 20				// linker version
	.word	__pe_text_size			// SizeOfCode
	.word	__pe_data_virtual_size		// SizeOfInitializedData
	.word	0				// SizeOfUninitializedData
	.word	__pe_entry_point		// AddressOfEntryPoint
	.word	BOOT_HEADER_SIZE		// BaseOfCode
	.word	__pe_data_start			// BaseOfData
	.word	0				// ImageBase
	.word	BOOT_SECTION_ALIGN		// SectionAlignment
	.word	BOOT_FILE_ALIGN			// FileAlignment
	.short	0, 0				// operating system version
	.short	3, 0				// image version
	.short	0, 0				// subsystem version
	.word	0				// Win32VersionValue
	.word	__pe_size_of_image		// SizeOfImage
	.word	BOOT_HEADER_SIZE		// SizeOfHeaders
	.word	0				// CheckSum
	.short	10				// Subsystem: EFI application
	.short	0				// DllCharacteristics
	.word	0, 0, 0, 0			// stack and heap sizes
	.word	0				// LoaderFlags
	.word	6				// NumberOfRvaAndSizes
	.fill	6 * 2, 4, 0			// no tables, no relocations

section_table:					// 0xe8
	.ascii	".text\0\0\0"
	.word	__pe_text_size			// VirtualSize
	.word	BOOT_HEADER_SIZE		// VirtualAddress
	.word	__pe_text_size			// SizeOfRawData
	.word	BOOT_HEADER_SIZE		// PointerToRawData
	.word	0, 0				// relocations, line numbers
	.short	0, 0
	.word	0x60000020			// code, execute, read

	.ascii	".data\0\0\0"
	.word	__pe_data_virtual_size
	.word	__pe_data_start
	.word	__pe_data_raw_size
	.word	__pe_data_start
	.word	0, 0
	.short	0, 0
	.word	0xc0000040			// initialised data, read, write

	.word	0xe320f000, 0xe320f000		// nop hints
	// The linker script pads the header with zeros to 0x1000.

// For boot loaders: how much memory the image and the kernel need.
	.section .size_table, "a"
	.balign	4
	.global	image_size_table
image_size_table:
	.word	BOOT_SIZE_TABLE_WORDS		// length, this word and the tag
	.word	BOOT_SIZE_TABLE_TAG
	.word	__size_word_offset		// where the decompressed size is
	.word	__kernel_bss_size		// the kernel's zero-initialised data
	.word	BOOT_TEXT_OFFSET
	.word	BOOT_HEAP_SIZE
	.word	0
