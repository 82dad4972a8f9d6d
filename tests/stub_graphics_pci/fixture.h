// A fresh fake firmware with the logging wrappers, no devices, the console
// threshold and the graphics request at their load-time values.
#pragma once
#include <gtest/gtest.h>

#include "../stub/fake_firmware.h"
#include "fake_devices.h"
#include "stub/console.h"
#include "stub/firmware.h"
#include "stub/graphics.h"

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_firmware_start();
        fake_devices_reset();
        fake_devices_install();
        log_threshold = LOG_THRESHOLD_DEFAULT;
        graphics_request = {};
    }
    void TearDown() override
    {
        fake_firmware_finish();
        fake_devices_reset();
    }
};
