// The common fixture of the stub's host tests: a fresh fake firmware and the
// stub's globals at their load-time values for every test.
#pragma once
#include <gtest/gtest.h>

#include "fake_cpu_regs.h"
#include "fake_firmware.h"
#include "fake_neighbours.h"
#include "stub/cmdline.h"
#include "stub/console.h"

class StubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_firmware_start();
        fake_cpu_reset();
        log_threshold = LOG_THRESHOLD_DEFAULT;
        opt_nokaslr = 1;
        opt_efi_flag0 = 0;
        opt_noinitrd = 0;
        opt_nochunk = 0;
        opt_novamap = 0;
        opt_disable_early_pci_dma = 0;
        fake_measurements.clear();
        fake_video_options.clear();
    }
    void TearDown() override { fake_firmware_finish(); }
};
