// exit_status for the bare-metal test programs written partly in C++: ends
// QEMU through semihosting with a given exit status.
	.syntax unified
	.arm

#include "zarvo/boot_entry.h"
#define SYS_EXIT_EXTENDED 0x20
#define ADP_STOPPED_APPLICATION_EXIT 0x20026

	.text
// exit_status(status): r0 = the exit status QEMU ends with. Never returns;
// no stack. Works in any privileged mode.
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
