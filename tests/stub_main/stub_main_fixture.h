// The fixture of the main-road tests: the shared stub fixture plus the
// extended fake firmware, the neighbour stand-ins and the main road's own
// globals at their load-time values.
#pragma once
#include <string>

#include "../stub/stub_fixture.h"
#include "fake_firmware_ext.h"
#include "fake_stub_neighbours.h"
#include "stub/cpu_state.h"
#include "stub/exit.h"

class StubMainTest : public StubTest {
protected:
    void SetUp() override
    {
        StubTest::SetUp();
        fake_ext_install();
        fake_neighbours_reset();
        exit_boot_services_called = 0;
        cpu_state = nullptr;
    }
};

inline EFI_MEMORY_DESCRIPTOR descriptor(UINT32 type, uint64_t start, uint64_t pages,
                                        uint64_t attribute = EFI_MEMORY_WB)
{
    return {type, start, 0, pages, attribute};
}
