// The common fixture of the file and RAM-disk tests: fresh fake firmware,
// the stub's own volume as the image's device, and load options to set.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../stub/fake_firmware.h"
#include "fake_volumes.h"
#include "stub/cmdline.h"
#include "stub/console.h"

class FilesTest : public ::testing::Test {
protected:
    EFI_LOADED_IMAGE_PROTOCOL image = {};
    fake_volume *own = nullptr;
    std::u16string options;

    void SetUp() override
    {
        fake_firmware_start();
        fake_volumes_start();
        log_threshold = LOG_THRESHOLD_DEFAULT;
        opt_noinitrd = 0;
        own = fake_add_volume();
        image.DeviceHandle = own->handle;
    }
    void TearDown() override
    {
        EXPECT_EQ(fake_open_count(), 0u) << "files or roots left open";
        fake_firmware_finish();
    }

    // bytes: LoadOptionsSize; by default the text without a terminator.
    void set_options(const std::u16string &text, int bytes = -1)
    {
        options = text;
        image.LoadOptions = options.data();
        image.LoadOptionsSize = bytes < 0 ? text.size() * 2 : bytes;
    }

    std::vector<uint8_t> memory(UINT32 address, UINT32 size)
    {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(address);
        return std::vector<uint8_t>(p, p + size);
    }

    static std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>> &parts)
    {
        std::vector<uint8_t> all;
        for (const auto &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    }
};
