// Start-up and calls of the section-map test (section_map_test.cpp).
	.syntax unified
	.arm
	.arch	armv7-a

#include "zarvo/boot_entry.h"
#define SYS_EXIT_EXTENDED 0x20
#define ADP_STOPPED_APPLICATION_EXIT 0x20026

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

// exit_status(status): ends QEMU with that exit status.
	.global	exit_status
exit_status:
	ldr	r1, =exit_block
	str	r0, [r1, #4]
	mov	r0, #SYS_EXIT_EXTENDED
	svc	#SEMIHOSTING_SVC
1:	b	1b

	.ltorg
	.data
	.balign	4
exit_block:
	.word	ADP_STOPPED_APPLICATION_EXIT, 0
	.bss
	.balign	8
	.space	1024
stack_top:
