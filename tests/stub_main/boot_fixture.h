// A firmware that starts the image: the loaded-image protocol on the image
// handle with the load options, a boot through uefi_image_entry that ends
// at the caught hand-over, and the check of what a boot leaves allocated.
#pragma once
#include <cstring>
#include <string>

#include "stub/entry.h"
#include "stub_main_fixture.h"

const EFI_GUID loaded_image_guid = {0x5b1b31a1, 0x9562, 0x11d2,
                                    {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
const EFI_GUID memory_map_table_guid = MEMORY_MAP_TABLE_GUID;
const EFI_GUID memreserve_table_guid = MEMRESERVE_TABLE_GUID;
const EFI_GUID rt_properties_guid = RT_PROPERTIES_TABLE_GUID;
const EFI_GUID dtb_guid = {0xb1b621d5, 0xf19c, 0x41a5,
                           {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

class BootTest : public StubMainTest {
protected:
    EFI_LOADED_IMAGE_PROTOCOL image = {};
    std::u16string options;
    EFI_HANDLE handle = nullptr;

    void SetUp() override
    {
        StubMainTest::SetUp();
        install_image();
    }

    void install_image()
    {
        image.Revision = 0x1000;
        image.SystemTable = &fake_fw().system;
        handle = fake_install_protocol(nullptr, loaded_image_guid, &image);
    }

    // A fresh firmware inside one test (for tables of cases).
    void restart()
    {
        fake_firmware_finish();
        fake_firmware_start();
        fake_ext_install();
        fake_neighbours_reset();
        exit_boot_services_called = 0;
        cpu_state = nullptr;
        log_threshold = LOG_THRESHOLD_DEFAULT;
        opt_novamap = 0;
        opt_disable_early_pci_dma = 0;
        install_image();
    }

    // Boots with these load options; true when the hand-over was reached.
    bool boot(const std::string &load_options, EFI_STATUS *status)
    {
        options = fake_utf16(load_options);
        image.LoadOptions = options.empty() ? nullptr : options.data();
        image.LoadOptionsSize = options.size() * 2;
        try {
            *status = uefi_image_entry(handle, &fake_fw().system);
            return false;
        } catch (const handoff_reached &) {
            *status = EFI_SUCCESS;
            return true;
        }
    }

    // Marks as kept what a boot may leave allocated: published tables'
    // records, the command line once its options were parsed (a line whose
    // parse failed must have been given back), a memory-reservation record
    // whose table could not be installed, and after ExitBootServices
    // everything.
    void keep_allowed_leftovers(const std::string &cmdline, bool pages_too = false)
    {
        fake_firmware &fw = fake_fw();
        bool after_exit = fake_exit_calls() > 0;
        bool line_parsed =
            fake_console_utf8().find("ERROR: Failed to parse options") == std::string::npos;
        for (auto &[p, block] : fw.pool) {
            bool published = false;
            for (const EFI_CONFIGURATION_TABLE &t : fw.config_tables)
                published |= t.VendorTable == p;
            bool line = line_parsed && block.size == cmdline.size() + 1 &&
                        std::memcmp(p, cmdline.c_str(), block.size) == 0;
            static const uint8_t zeros[16] = {};
            bool memreserve = block.size == 16 && std::memcmp(p, zeros, 16) == 0;
            if (published || line || memreserve || after_exit)
                block.keep = true;
        }
        for (auto &[address, block] : fw.pages)
            if (after_exit || pages_too)
                block.keep = true;
    }
};
