// How the clean test names a CP15 operation trapped to the hypervisor, for
// its recorder (cache_clean_start.S) and its checks (cache_clean_test.cpp).
#pragma once

// HSR of a trapped MCR/MRC: Opc2, Opc1, CRn, CRm and the direction; the
// register number and the condition are left out.
#define HSR_OP_MASK 0x000ffc1f
