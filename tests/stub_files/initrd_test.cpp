// The initial RAM disk: Load File 2 on the vendor path first, then
// "initrd=", the table for the kernel, and what each failure prints and
// gives back.
#include <cstring>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "stub/initrd.h"

namespace {

// These tests set up a fake firmware, volume and Load File 2 protocol, run load_initial_ramdisk
// through load(), and compare what comes out. Data, options and faults have to be in place before
// load(); afterwards a test looks at the status, the console text, the installed table and the
// blocks still allocated. published() fetches the installed table and marks its memory as kept, so
// the success tests go through it to reach the record. The two parameterized suites cover the
// quiet outcomes, where nothing is loaded and the status is still success, and the failures, where
// pages and pool must all be given back.
const EFI_GUID initrd_guid = ZARVO_EFI_INITRD_MEDIA_GUID;
const UINT32 hard = 0x9fffffff;
const char lf2_line[] = "EFI stub: Loaded initrd from ZARVO_EFI_INITRD_MEDIA_GUID device path\r\n";
const char measured_line[] = "EFI stub: Measured initrd data into PCR 9\r\n";
const char cmdline_line[] = "EFI stub: Loaded initrd from command line option\r\n";

// The failure rows below pass the same status here that they expect load() to return, so the
// printed code and the returned code are held equal. The longest result is 52 characters with
// eight hex digits, well inside the 80-byte buffer.
std::string failed_line(EFI_STATUS status)
{
    char text[80];
    snprintf(text, sizeof(text), "EFI stub: ERROR: Failed to load initrd: 0x%x\r\n", status);
    return text;
}

class InitrdTest : public FilesTest {
protected:
    // Starts out null so that the tests without a ramdisk, and those that fail, can show that the
    // loader left it null.
    VOID *table = nullptr;

    // With no arguments the fixture's own image is used. "with" replaces that image, and use_image
    // = false passes a null image whatever "with" holds.
    EFI_STATUS load(const EFI_LOADED_IMAGE_PROTOCOL *with = nullptr, bool use_image = true)
    {
        return load_initial_ramdisk(use_image ? (with ? with : &image) : nullptr, 0xffffffff,
                                    hard, &table);
    }
    // The installed table, its record and pages are the kernel's.
    const initrd_table *published()
    {
        // Null when no table is installed. The keep calls must then be skipped, because t->base
        // would be read through a null pointer.
        auto *t = static_cast<const initrd_table *>(fake_config_table(initrd_guid));
        if (t) {
            fake_keep(t);
            fake_keep_pages(t->base);
        }
        return t;
    }
    // Sums the counters of every fake firmware service, so one comparison before and after shows
    // whether any service was called.
    unsigned all_calls()
    {
        unsigned n = 0;
        for (unsigned c : fake_fw().calls)
            n += c;
        return n;
    }
};

TEST_F(InitrdTest, VendorPathIsTheRamdiskAndGivesTheTable)
{
    // 6 MiB is a whole number of pages: 6291456 / 4096 = 1536, the page count expected below.
    auto data = fake_bytes(6 << 20, 1);
    fake_load_file2 *lf = fake_install_load_file2(data);
    ASSERT_EQ(load(), EFI_SUCCESS);

    const initrd_table *t = published();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(table, t);
    EXPECT_EQ(t->size, 6u << 20);
    EXPECT_EQ(memory(t->base, t->size), data);
    // Exactly one page request: the ramdisk is loaded straight into its final pages, with no
    // second buffer. The address asked for is the hard limit, not the 0xffffffff that load()
    // passes before it.
    ASSERT_EQ(fake_fw().page_requests.size(), 1u);
    EXPECT_EQ(fake_fw().page_requests[0].pages, 1536u);
    EXPECT_EQ(fake_fw().page_requests[0].address, hard);
    EXPECT_EQ(fake_fw().page_requests[0].memory_type, EfiLoaderData);
    // The record comes from pool of the same loader data type as the pages and holds just the 8
    // bytes of the table structure.
    EXPECT_EQ(fake_pool_info(t)->type, EfiLoaderData);
    EXPECT_EQ(fake_pool_info(t)->size, 8u);
    EXPECT_EQ(fake_console_utf8(), std::string(lf2_line) + measured_line);
    ASSERT_EQ(fake_vol.measured.size(), 1u);
    // The measurement covers the loaded bytes at their final address, the same base and size that
    // the table publishes.
    EXPECT_EQ(fake_vol.measured[0], std::make_pair(t->base, t->size));
    // Both calls get what lies behind the handle's own part: the end node.
    ASSERT_EQ(lf->paths.size(), 2u);
    EXPECT_EQ(lf->paths[0]->Type, END_DEVICE_PATH_TYPE);
    EXPECT_EQ(lf->paths[1], lf->paths[0]);
}

TEST_F(InitrdTest, VendorPathBytes)
{
    // The structure is compared as raw bytes, so padding between its parts or a changed field
    // order fails here even if each field still holds the right value.
    const uint8_t expected[24] = {4,    3,    20,   0,    0x27, 0xe4, 0x68, 0x55,
                                  0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55,
                                  0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4,    0};
    EXPECT_EQ(std::memcmp(&ramdisk_vendor_path, expected, sizeof(expected)), 0);
}

TEST_F(InitrdTest, FailedMeasurementOnlyDropsItsLine)
{
    // A failed measurement does not stop the load. The table is still installed and the status
    // stays EFI_SUCCESS; the console simply ends after the loaded line.
    fake_vol.measure_status = EFI_UNSUPPORTED;
    fake_install_load_file2(fake_bytes(100, 2));
    ASSERT_EQ(load(), EFI_SUCCESS);
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(fake_console_utf8(), lf2_line);
}

TEST_F(InitrdTest, EmptyVendorRamdiskIsNotMeasured)
{
    fake_load_file2 *lf = fake_install_load_file2(fake_bytes(100, 2));
    // The size probe still asks for 100 bytes, but the load itself then reports 0. The table takes
    // the size reported by the load, so a table of size 0 is installed, whereas empty command-line
    // files give no table at all.
    lf->reported_size = 0;
    ASSERT_EQ(load(), EFI_SUCCESS);
    const initrd_table *t = published();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 0u);
    EXPECT_TRUE(fake_vol.measured.empty());
    EXPECT_EQ(fake_console_utf8(), lf2_line);
}

TEST_F(InitrdTest, VendorPathWinsOverTheCommandLine)
{
    set_options(u"initrd=a");
    fake_add_file(own, u"a", fake_bytes(10, 1));
    fake_install_load_file2(fake_bytes(10, 2));
    ASSERT_EQ(load(), EFI_SUCCESS);
    ASSERT_NE(published(), nullptr);
    // Having the file opened and then dropped would also be wrong: once the vendor path has
    // delivered, the volume must not be touched.
    EXPECT_TRUE(fake_vol.opened.empty());
}

TEST_F(InitrdTest, NoinitrdTouchesNothing)
{
    opt_noinitrd = 1;
    set_options(u"initrd=a");
    fake_add_file(own, u"a", fake_bytes(10, 1));
    fake_install_load_file2(fake_bytes(10, 2));
    // Taken after the setup, so that calls made while installing the fakes do not count. Both
    // sources are on offer, which shows that the option is checked before either is looked for.
    unsigned before = all_calls();
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(all_calls(), before);
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(table, nullptr);
}

TEST_F(InitrdTest, CommandLineFilesFormOneRamdisk)
{
    set_options(u"initrd=a initrd=b");
    auto a = fake_bytes(1000, 1), b = fake_bytes(2000, 2);
    fake_add_file(own, u"a", a);
    fake_add_file(own, u"b", b);
    ASSERT_EQ(load(), EFI_SUCCESS);
    const initrd_table *t = published();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 3000u);
    // The second file starts at offset 1000, directly after the 1000 bytes of the first, with no
    // padding: 1000 + 2000 = 3000.
    EXPECT_EQ(memory(t->base + 1000, 2000), b);
    EXPECT_EQ(fake_fw().page_requests[0].address, hard);
    EXPECT_EQ(fake_console_utf8(), cmdline_line);
    // Only the vendor path is measured by this code, so files from the command line leave neither
    // a measurement nor its line.
    EXPECT_TRUE(fake_vol.measured.empty());
}

// One way to end up without a ramdisk. None of them counts as an error for the caller, even where
// console expects an error line.
struct nothing_case {
    const char *what;
    bool with_image;
    std::u16string options;
    bool own_volume_unsupported;
    std::string console;
};

class NothingToLoadTest : public InitrdTest, public ::testing::WithParamInterface<nothing_case> {};

TEST_P(NothingToLoadTest, SucceedsWithoutATable)
{
    const nothing_case &c = GetParam();
    set_options(c.options);
    // Added for every row, but only the "initrd=empty" row names it. The rows with "initrd=a" need
    // no such file, since they stop before a file could be opened: one has no image, the other no
    // volume.
    fake_add_file(own, u"empty", {});
    if (c.own_volume_unsupported)
        own->open_volume_status = EFI_UNSUPPORTED;
    EXPECT_EQ(load(nullptr, c.with_image), EFI_SUCCESS);
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(fake_console_utf8(), c.console);
    // Whatever was allocated on the way, such as a buffer for files that turned out empty, must be
    // back by now. published() kept nothing, as there is no table.
    EXPECT_EQ(fake_live_page_blocks(), 0u);
    EXPECT_EQ(fake_live_pool_blocks(), 0u);
}

// No row installs Load File 2, so each one gets past the vendor path because the protocol is
// absent. The last row prints the volume error and still returns EFI_SUCCESS.
INSTANTIATE_TEST_SUITE_P(
    Nothing, NothingToLoadTest,
    ::testing::Values(
        nothing_case{"no initrd option", true, u"console=ttyAMA0", false, ""},
        nothing_case{"no image", false, u"initrd=a", false, ""},
        nothing_case{"only empty files", true, u"initrd=empty", false, ""},
        nothing_case{"volume unsupported", true, u"initrd=a", true,
                     "EFI stub: ERROR: Failed to open volume\r\n"}),
    case_name());

// The order matters: each kind before CMDLINE_FILE_FAILS gets a Load File 2 protocol in the test
// body, and the rest go to the command line. A new kind has to be added on the matching side.
enum initrd_failure {
    LOCATE_FAILS,
    HANDLE_PROTOCOL_FAILS,
    PROBE_SUCCEEDS,
    PROBE_OTHER,
    PAGES_NOT_FOUND,
    PAGES_OUT_OF_RESOURCES,
    LOAD_FAILS,
    LOAD_REPORTS_MORE,
    POOL_FAILS,
    INSTALL_FAILS,
    INSTALL_FAILS_SHORTER,
    CMDLINE_FILE_FAILS,
    CMDLINE_FILE_OF_4_GIB,
    CMDLINE_POOL_FAILS,
};

// console is the complete expected output, and command_line_read tells whether the loader may have
// opened a file on the volume.
struct initrd_failure_case {
    const char *what;
    initrd_failure kind;
    EFI_STATUS status;
    std::string console;
    bool command_line_read;
};

class InitrdFailureTest : public InitrdTest,
                          public ::testing::WithParamInterface<initrd_failure_case> {};

TEST_P(InitrdFailureTest, PrintsReturnsAndGivesBack)
{
    const initrd_failure_case &c = GetParam();
    set_options(u"initrd=a");
    // The two sources differ in size, 5000 bytes here and 9000 for Load File 2, so the size in the
    // table tells which one was used.
    fake_file *a = fake_add_file(own, u"a", fake_bytes(5000, 1));
    fake_load_file2 *lf = nullptr;
    // lf stays null for the command-line kinds, so the cases below may use it only for kinds that
    // come before CMDLINE_FILE_FAILS.
    if (c.kind < CMDLINE_FILE_FAILS)
        lf = fake_install_load_file2(fake_bytes(9000, 2));
    switch (c.kind) {
    case LOCATE_FAILS: fake_fail(FAKE_LOCATE_DEVICE_PATH, 1, EFI_DEVICE_ERROR); break;
    case HANDLE_PROTOCOL_FAILS: fake_fail(FAKE_HANDLE_PROTOCOL, 1, EFI_INVALID_PARAMETER); break;
    // The probe passes no buffer and expects to hear that it is too small. Success is therefore as
    // wrong an answer as a device error, and both end in EFI_LOAD_ERROR.
    case PROBE_SUCCEEDS: lf->probe_status = EFI_SUCCESS; break;
    case PROBE_OTHER: lf->probe_status = EFI_DEVICE_ERROR; break;
    // Only the first allocation fails. The command-line path that follows makes its own request,
    // which succeeds, and so the file of 5000 bytes is loaded.
    case PAGES_NOT_FOUND: fake_fail(FAKE_ALLOCATE_PAGES, 1, EFI_NOT_FOUND); break;
    case PAGES_OUT_OF_RESOURCES: fake_fail(FAKE_ALLOCATE_PAGES, 1, EFI_OUT_OF_RESOURCES); break;
    case LOAD_FAILS: lf->load_status = EFI_DEVICE_ERROR; break;
    // 9000 bytes take three pages, 12288 bytes. The reported 13096 exceeds even the rounded-up
    // buffer, so the size cannot be true and the load is refused.
    case LOAD_REPORTS_MORE: lf->reported_size = 9000 + 4096; break;
    // The first pool request is the one for the table record, which comes after loading and
    // measuring. Both of those lines are therefore already on the console, and the pages have to
    // be freed again.
    case POOL_FAILS: fake_fail(FAKE_ALLOCATE_POOL, 1, EFI_OUT_OF_RESOURCES); break;
    case INSTALL_FAILS:
        fake_fail(FAKE_INSTALL_CONFIGURATION_TABLE, 1, EFI_OUT_OF_RESOURCES);
        break;
    case INSTALL_FAILS_SHORTER:
        // Pages for 9000 bytes, 100 reported: all three pages go back.
        lf->reported_size = 100;
        fake_fail(FAKE_INSTALL_CONFIGURATION_TABLE, 1, EFI_OUT_OF_RESOURCES);
        break;
    case CMDLINE_FILE_FAILS: a->read_status = EFI_DEVICE_ERROR; break;
    // The size is 4 GiB + 5000. Cut to 32 bits it would match the file's real length and load
    // without complaint, so the whole 64-bit size has to be checked.
    case CMDLINE_FILE_OF_4_GIB: a->file_size = 0x100001388ull; break; // low bits: 5000
    case CMDLINE_POOL_FAILS: fake_fail(FAKE_ALLOCATE_POOL, 1, EFI_OUT_OF_RESOURCES); break;
    }

    EXPECT_EQ(load(), c.status);
    EXPECT_EQ(fake_console_utf8(), c.console);
    EXPECT_EQ(fake_vol.opened.empty(), !c.command_line_read);
    // Reached only by PAGES_NOT_FOUND. The ramdisk is in use at this point, so the checks for
    // returned memory below do not apply.
    if (c.status == EFI_SUCCESS) {
        const initrd_table *t = published();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->size, 5000u);
        return;
    }
    EXPECT_EQ(published(), nullptr);
    // On failure the caller must not see a half-made result: no table installed, no pointer handed
    // out, no pages or pool left behind.
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(fake_live_page_blocks(), 0u);
    EXPECT_EQ(fake_live_pool_blocks(), 0u);
}

// As std::string objects these can be joined with + in the rows below, which two character arrays
// cannot.
const std::string lf2 = lf2_line, measured = measured_line, from_cmdline = cmdline_line;

// A missing protocol or EFI_NOT_FOUND for the pages lets the command line take over; the other
// vendor-path failures end the search. Failures up to the load print only the error line, while
// later ones print it after the loaded and measured lines.
INSTANTIATE_TEST_SUITE_P(
    Failures, InitrdFailureTest,
    ::testing::Values(
        initrd_failure_case{"locate device path fails otherwise", LOCATE_FAILS, EFI_DEVICE_ERROR,
                            failed_line(EFI_DEVICE_ERROR), false},
        initrd_failure_case{"handle protocol fails otherwise", HANDLE_PROTOCOL_FAILS,
                            EFI_INVALID_PARAMETER, failed_line(EFI_INVALID_PARAMETER), false},
        initrd_failure_case{"size probe succeeds", PROBE_SUCCEEDS, EFI_LOAD_ERROR,
                            failed_line(EFI_LOAD_ERROR), false},
        initrd_failure_case{"size probe fails", PROBE_OTHER, EFI_LOAD_ERROR,
                            failed_line(EFI_LOAD_ERROR), false},
        initrd_failure_case{"pages not found: the command line is read", PAGES_NOT_FOUND,
                            EFI_SUCCESS, from_cmdline, true},
        initrd_failure_case{"pages out of resources", PAGES_OUT_OF_RESOURCES,
                            EFI_OUT_OF_RESOURCES, failed_line(EFI_OUT_OF_RESOURCES), false},
        initrd_failure_case{"load fails", LOAD_FAILS, EFI_LOAD_ERROR,
                            failed_line(EFI_LOAD_ERROR), false},
        initrd_failure_case{"load reports more than its pages", LOAD_REPORTS_MORE,
                            EFI_LOAD_ERROR, failed_line(EFI_LOAD_ERROR), false},
        initrd_failure_case{"record cannot be allocated", POOL_FAILS, EFI_OUT_OF_RESOURCES,
                            lf2 + measured + failed_line(EFI_OUT_OF_RESOURCES), false},
        initrd_failure_case{"table cannot be installed", INSTALL_FAILS, EFI_OUT_OF_RESOURCES,
                            lf2 + measured + failed_line(EFI_OUT_OF_RESOURCES), false},
        initrd_failure_case{"table fails after a shorter load", INSTALL_FAILS_SHORTER,
                            EFI_OUT_OF_RESOURCES,
                            lf2 + measured + failed_line(EFI_OUT_OF_RESOURCES), false},
        initrd_failure_case{"command-line file fails", CMDLINE_FILE_FAILS, EFI_DEVICE_ERROR,
                            "EFI stub: ERROR: Failed to read file\r\n" +
                                failed_line(EFI_DEVICE_ERROR),
                            true},
        initrd_failure_case{"command-line file of 4 GiB and more", CMDLINE_FILE_OF_4_GIB,
                            EFI_OUT_OF_RESOURCES,
                            "EFI stub: ERROR: Failed to allocate memory for files\r\n" +
                                failed_line(EFI_OUT_OF_RESOURCES),
                            true},
        initrd_failure_case{"record for command-line files", CMDLINE_POOL_FAILS,
                            EFI_OUT_OF_RESOURCES, from_cmdline + failed_line(EFI_OUT_OF_RESOURCES),
                            true}),
    case_name());

} // namespace
