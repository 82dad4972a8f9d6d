// Start-up and calls of the section-map test (section_map_test.cpp).
	.syntax unified
	.arm
	.arch	armv7-a

#include "zarvo/boot_entry.h"

	.section .text.entry, "ax"
	.global	_start
	.global	boot_entry
// The map builder counts the code's two MiB from boot_entry, the image's
// first code; here that is this program's first instruction.
_start:
boot_entry:
	ldr	sp, =stack_top
	bl	test_main
	b	exit_status

// call_build_map(kernel_base, flags): build_identity_section_map with r4 =
// kernel_base and r3 = flags; returns its r0 (T). Keeps r4-r11.
	.global	call_build_map
call_build_map:
	push	{r4-r11, lr}
	mov	r4, r0
	mov	r3, r1
	bl	build_identity_section_map
	pop	{r4-r11, pc}

	.ltorg
	.bss
	.balign	8
	.space	1024
stack_top:
