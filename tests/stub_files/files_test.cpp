// Files named on the command line: where the options are found, how names
// end, the volume each name selects, the buffer that grows with the files,
// and what every failure prints, returns and gives back.
#include <string>
#include <vector>

#include "files_fixture.h"
#include "stub/files.h"

namespace {

// Runs load_files_from_cmdline against the fake volumes and compares its results with what the
// fakes recorded: names opened, sizes read, pages requested and text printed. A test adds files
// and sets the options, calls the loader, checks status, address and size, and on success passes
// the buffer to keep_buffer. The base fixture then checks at teardown that no file or root was
// left open. Table-driven cases cover searching, piecewise reads, address limits and failures, and
// the last group covers which volume a name selects.
const CHAR16 initrd_opt[] = {'i', 'n', 'i', 't', 'r', 'd', '='};
const UINT32 sentinel = 0xdeadbeef;

class LoadFilesTest : public FilesTest {
protected:
    // The start value separates two outcomes: finding no file data sets both outputs to 0, while a
    // failed load leaves them untouched.
    UINT32 address = sentinel, size = sentinel;

    // The option array has no terminator, so its sizeof is 14 bytes, exactly the seven units to
    // match. The default limits are the highest 32-bit address.
    EFI_STATUS load(UINT32 soft = 0xffffffff, UINT32 hard = 0xffffffff)
    {
        return load_files_from_cmdline(&image, initrd_opt, sizeof(initrd_opt), soft, hard,
                                       &address, &size);
    }
    // The caller owns the buffer on success.
    void keep_buffer()
    {
        // 0 means that nothing was loaded and the sentinel that the call failed; neither is the
        // address of a page block.
        if (address != 0 && address != sentinel)
            fake_keep_pages(address);
    }
    std::vector<std::u16string> names_opened()
    {
        std::vector<std::u16string> names;
        for (auto &[volume, name] : fake_vol.opened)
            names.push_back(name);
        return names;
    }
};

// ---- where the option is found and how names end ----

struct search_case {
    const char *what;
    std::u16string options;
    int extra_bytes; // added to the text's size (2: the terminator is counted)
    std::vector<std::u16string> names; // Open calls expected, in order
};

class SearchTest : public LoadFilesTest, public ::testing::WithParamInterface<search_case> {};

TEST_P(SearchTest, OpensTheNamedFilesInOrder)
{
    const search_case &c = GetParam();
    std::u16string text = c.options;
    text.push_back(0);
    // The terminator is present in memory in every case but lies inside the reported size only
    // when extra_bytes is 2. For "quiet initrd=" that is 28 bytes instead of 26, and it decides
    // whether an empty name is opened or nothing matches.
    set_options(text, (c.options.size() * 2) + c.extra_bytes);
    // Lengths and seeds differ from file to file, so files joined in the wrong order fail the
    // comparison.
    for (size_t i = 0; i < c.names.size(); i++)
        fake_add_file(own, c.names[i], fake_bytes(10 + i, i));

    EFI_STATUS status = load();
    EXPECT_EQ(names_opened(), c.names);
    // An option that is not found is not an error to report: the outputs become 0, no pages are
    // requested and the console stays empty.
    if (c.names.empty()) {
        EXPECT_EQ(status, EFI_NOT_READY);
        EXPECT_EQ(address, 0u);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(fake_calls(FAKE_ALLOCATE_PAGES), 0u);
        EXPECT_EQ(fake_console_utf8(), "");
        return;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    std::vector<std::vector<uint8_t>> parts;
    for (size_t i = 0; i < c.names.size(); i++)
        parts.push_back(fake_bytes(10 + i, i));
    EXPECT_EQ(memory(address, size), joined(parts));
    keep_buffer();
}

// 255 units is the most taken for one name. In the case that uses this, another "initrd=z" follows
// without a separator; the search resumes right after the cut and finds z as a second file.
const std::u16string long_name(255, u'n');

// The expected names show the rules. The option is matched with case, anywhere in the text, even
// inside a word, between quotes or after "--". A space, line feed or NUL ends a name, while a tab,
// carriage return or quote stays part of it. Leading separators are dropped and the remaining
// slashes become backslashes. An option at the very end of the counted text does not match,
// because no unit follows it.
INSTANTIATE_TEST_SUITE_P(
    Options, SearchTest,
    ::testing::Values(
        search_case{"absent", u"console=ttyAMA0 root=/dev/vda", 0, {}},
        search_case{"empty", u"", 0, {}},
        search_case{"one byte", u"", 1, {}},
        search_case{"inside a longer word", u"xinitrd=a", 0, {u"a"}},
        search_case{"capitals", u"INITRD=a", 0, {}},
        search_case{"last units, nothing after", u"quiet initrd=", 0, {}},
        search_case{"last units, terminator counted", u"quiet initrd=", 2, {u""}},
        search_case{"leading separators", u"initrd=//\\efi/boot/initrd.img", 0,
                    {u"efi\\boot\\initrd.img"}},
        search_case{"tab and carriage return in a name", u"initrd=a\tb\rc initrd=d", 0,
                    {u"a\tb\rc", u"d"}},
        search_case{"line feed and NUL end names",
                    std::u16string(u"initrd=a\ninitrd=b") + u'\0' + u"initrd=c", 0,
                    {u"a", u"b", u"c"}},
        search_case{"after a quote and after --", u"\"x initrd=q\" -- initrd=r", 0,
                    {u"q\"", u"r"}},
        search_case{"300-unit name: the rest is searched", u"initrd=" + long_name + u"initrd=z",
                    0, {long_name, u"z"}}),
    case_name());

// ---- the buffer ----

TEST_F(LoadFilesTest, FilesLieBackToBackAndTheBufferGrowsByWholePages)
{
    set_options(u"initrd=a initrd=b initrd=c");
    auto a = fake_bytes(5000, 1), b = fake_bytes(100, 2), c = fake_bytes(4000, 3);
    fake_add_file(own, u"a", a);
    fake_add_file(own, u"b", b);
    fake_add_file(own, u"c", c);

    ASSERT_EQ(load(), EFI_SUCCESS);
    // The running totals are 5000, 5100 and 9100 bytes. The first two both fit in two pages (8192
    // bytes), and the last needs three (12288).
    EXPECT_EQ(size, 9100u);
    EXPECT_EQ(memory(address, size), joined({a, b, c}));
    // Two pages for the first file, none more for the second, three for the
    // third, the two old ones given back.
    ASSERT_EQ(fake_fw().page_requests.size(), 2u);
    EXPECT_EQ(fake_fw().page_requests[0].pages, 2u);
    // Growing asks for a new block that holds the whole total, not just the extra page, so the
    // earlier files have to be moved before the old block is freed.
    EXPECT_EQ(fake_fw().page_requests[1].pages, 3u);
    EXPECT_EQ(fake_fw().page_requests[1].type, AllocateMaxAddress);
    EXPECT_EQ(fake_fw().page_requests[1].memory_type, EfiLoaderData);
    EXPECT_EQ(fake_calls(FAKE_FREE_PAGES), 1u);
    EXPECT_EQ(fake_live_page_blocks(), 1u);
    EXPECT_EQ(address & 0xfff, 0u);
    keep_buffer();
}

TEST_F(LoadFilesTest, EmptyFilesAreOpenedButAddNothing)
{
    set_options(u"initrd=e1 initrd=e2");
    fake_file *e1 = fake_add_file(own, u"e1", {});
    fake_add_file(own, u"e2", {});
    // Files that exist but are empty end the same way as no option at all, so a caller cannot tell
    // the two apart by status.
    EXPECT_EQ(load(), EFI_NOT_READY);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fake_vol.opened.size(), 2u);
    EXPECT_TRUE(e1->asked.empty());
    EXPECT_EQ(fake_calls(FAKE_ALLOCATE_PAGES), 0u);
}

// ---- files read in pieces ----

struct file_pieces {
    size_t size;
    std::vector<size_t> pieces; // most bytes each Read gives; then all that is left
    std::vector<UINTN> asked;   // what each Read must be asked for: the whole rest
};

struct pieces_case {
    const char *what;
    std::vector<file_pieces> files;
};

class PiecesTest : public LoadFilesTest, public ::testing::WithParamInterface<pieces_case> {};

TEST_P(PiecesTest, EveryPieceLandsBehindTheOneBefore)
{
    const pieces_case &c = GetParam();
    std::u16string text;
    std::vector<std::vector<uint8_t>> parts;
    std::vector<fake_file *> files;
    for (size_t i = 0; i < c.files.size(); i++) {
        // Names the files a, b, c by index, which also fixes their order on the command line.
        std::u16string name(1, static_cast<char16_t>(u'a' + i));
        text += u"initrd=" + name + u" ";
        parts.push_back(fake_bytes(c.files[i].size, 20 + i));
        files.push_back(fake_add_file(own, name, parts.back()));
        files.back()->pieces = c.files[i].pieces;
    }
    set_options(text);

    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(memory(address, size), joined(parts));
    // Matching bytes alone would not show how they were requested. This checks that each Read asks
    // for everything still missing, and that there is no extra Read once a file is complete.
    for (size_t i = 0; i < c.files.size(); i++)
        EXPECT_EQ(files[i]->asked, c.files[i].asked) << "file " << i;
    keep_buffer();
}

// In the 5000-byte file the pieces 1, 333 and 4095 add up to 4429, so the sizes asked for are
// 5000, 4999, 4666 and finally 571, which the fake gives in full.
INSTANTIATE_TEST_SUITE_P(
    Reads, PiecesTest,
    ::testing::Values(
        // The second file starts on a new page, at the byte after the first.
        pieces_case{"whole file per Read", {{4096, {}, {4096}}, {1, {}, {1}}}},
        pieces_case{"one byte at a time",
                    {{5, {1, 1, 1, 1, 1}, {5, 4, 3, 2, 1}}, {3, {1, 1, 1}, {3, 2, 1}}}},
        pieces_case{"odd pieces, short last piece",
                    {{5000, {1, 333, 4095}, {5000, 4999, 4666, 571}},
                     {4097, {4096}, {4097, 1}},
                     {7, {6}, {7, 1}}}}),
    case_name());

// calls counts injected failures and limits does not, so a case whose only allocation is made to
// fail expects one call and an empty list.
struct limit_case {
    const char *what;
    UINT32 soft, hard;
    EFI_STATUS first_failure; // injected into the first allocation; 0 = none
    std::vector<uint64_t> limits; // AllocateMaxAddress arguments the fake saw (not injected ones)
    unsigned calls;
    EFI_STATUS status;
};

class LimitTest : public LoadFilesTest, public ::testing::WithParamInterface<limit_case> {};

TEST_P(LimitTest, SoftLimitFirstThenHard)
{
    const limit_case &c = GetParam();
    set_options(u"initrd=a");
    fake_add_file(own, u"a", fake_bytes(300, 6));
    if (c.first_failure)
        fake_fail(FAKE_ALLOCATE_PAGES, 1, c.first_failure);
    EXPECT_EQ(load(c.soft, c.hard), c.status);
    std::vector<uint64_t> limits;
    for (const fake_page_request &r : fake_fw().page_requests)
        limits.push_back(r.address);
    EXPECT_EQ(limits, c.limits);
    EXPECT_EQ(fake_calls(FAKE_ALLOCATE_PAGES), c.calls);
    if (c.status == EFI_SUCCESS) {
        // The 300-byte file takes one page, whose last byte is at address + 4095 and may not lie
        // above the limit that was granted. The ull suffix does the sum in 64 bits, so it cannot
        // wrap.
        EXPECT_LE(address + 4095ull, c.limits.back());
        keep_buffer();
    } else {
        EXPECT_EQ(fake_console_utf8(), "EFI stub: ERROR: Failed to allocate memory for files\r\n");
        EXPECT_EQ(address, sentinel);
    }
}

// The soft limit is used first only when it is below the hard one; otherwise the hard limit
// applies at once. A second attempt, under the hard limit, is made only after a request under a
// lower soft limit found no room. EFI_NOT_FOUND ends the load at once, and so does running out of
// memory when there was no lower limit to begin with.
INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTest,
    ::testing::Values(
        limit_case{"soft below hard", 0x3fffffff, 0x7fffffff, 0, {0x3fffffff}, 1, EFI_SUCCESS},
        // Nothing can be mapped below 8 KiB on the host.
        limit_case{"no room below soft", 0x1fff, 0x7fffffff, 0, {0x1fff, 0x7fffffff}, 2,
                   EFI_SUCCESS},
        limit_case{"other failures are not retried", 0x3fffffff, 0x7fffffff, EFI_NOT_FOUND, {},
                   1, EFI_NOT_FOUND},
        limit_case{"soft not below hard", 0x7fffffff, 0x3fffffff, 0, {0x3fffffff}, 1,
                   EFI_SUCCESS},
        limit_case{"hard limit only, full", 0xffffffff, 0x7fffffff, EFI_OUT_OF_RESOURCES, {}, 1,
                   EFI_OUT_OF_RESOURCES}),
    case_name());

// ---- failures: the message, the status, nothing left behind ----

enum failure_kind {
    OWN_VOLUME_NO_FS,
    OWN_VOLUME_OPEN_FAILS,
    OPEN_FAILS,
    INFO_FAILS,
    INFO_NEEDS_MORE,
    READ_FAILS,
    READ_GIVES_NOTHING,
    READ_CLAIMS_MORE,
    ALLOCATION_FAILS,
    TOTAL_PAST_PAGE_ROUNDING,
    TOTAL_PAST_4_GIB,
    FILE_OF_4_GIB_AND_10,
    FILE_OF_4_GIB,
    FILE_OF_LARGEST_SIZE,
};

// second_reads shows how far the load got: 1 when the Read itself is at fault, 0 when the load
// stopped before reading the second file.
struct failure_case {
    const char *what;
    failure_kind kind;
    EFI_STATUS status;
    std::string console;
    unsigned second_reads; // Read calls on the failing file
};

class FailureTest : public LoadFilesTest, public ::testing::WithParamInterface<failure_case> {};

// The first file loads; the second one fails as the case says.
TEST_P(FailureTest, GivesBackWhatWasLoadedAndStops)
{
    const failure_case &c = GetParam();
    set_options(u"initrd=first initrd=second initrd=third");
    fake_add_file(own, u"first", fake_bytes(3000, 7));
    fake_file *second = fake_add_file(own, u"second", fake_bytes(6000, 8));
    fake_add_file(own, u"third", fake_bytes(10, 9));
    // The two own-volume kinds stop the load at the first name, before anything is allocated. The
    // others fail on the second file, when a block holding the first 3000 bytes already exists and
    // has to be given back.
    switch (c.kind) {
    case OWN_VOLUME_NO_FS:
        // Makes a handle that carries only an unrelated protocol, so asking it for a file system
        // fails although the handle itself exists.
        image.DeviceHandle = fake_install_protocol(nullptr, EFI_GUID{1, 2, 3, {}}, nullptr);
        break;
    case OWN_VOLUME_OPEN_FAILS: own->open_volume_status = EFI_DEVICE_ERROR; break;
    case OPEN_FAILS: second->open_status = EFI_ACCESS_DENIED; break;
    case INFO_FAILS: second->info_status = EFI_DEVICE_ERROR; break;
    // The name alone then needs 602 bytes. The expected result is that the load gives up with
    // EFI_BUFFER_TOO_SMALL and does not try again with a larger buffer.
    case INFO_NEEDS_MORE: second->info_name = std::u16string(300, u'q'); break;
    case READ_FAILS: second->read_status = EFI_DEVICE_ERROR; break;
    case READ_GIVES_NOTHING: second->read_nothing = true; break;
    // The fake gives the 6000 bytes asked for but reports 6001. A count above the request must be
    // treated as a failed read, or the position would run past the end of the file.
    case READ_CLAIMS_MORE: second->claim_extra = 1; break;
    // The second allocation is the one that grows the buffer: 3000 bytes fit in one page, 9000
    // need three.
    case ALLOCATION_FAILS: fake_fail(FAKE_ALLOCATE_PAGES, 2, EFI_OUT_OF_RESOURCES); break;
    // Makes the total 0xfffff001, one byte more than the largest whole number of pages a 32-bit
    // size can hold. Rounding it up to a page would wrap to 0.
    case TOTAL_PAST_PAGE_ROUNDING: second->file_size = 0xfffff000u - 3000 + 1; break;
    // With the first 3000 bytes the total would wrap to 2999 in 32 bits, less than what is already
    // loaded, and so would seem to fit the existing page.
    case TOTAL_PAST_4_GIB: second->file_size = 0xffffffffu; break;
    // Cut to 32 bits, these would read 10 bytes, none, or wrap the total.
    case FILE_OF_4_GIB_AND_10: second->file_size = 0x10000000aull; break;
    case FILE_OF_4_GIB: second->file_size = 0x100000000ull; break;
    case FILE_OF_LARGEST_SIZE: second->file_size = ~0ull; break;
    }

    EXPECT_EQ(load(), c.status);
    EXPECT_EQ(address, sentinel);
    EXPECT_EQ(size, sentinel);
    EXPECT_EQ(fake_console_utf8(), c.console);
    // Checks that the block holding the first file was freed, since the untouched outputs give the
    // caller no way to free it.
    EXPECT_EQ(fake_live_page_blocks(), 0u);
    EXPECT_EQ(second->asked.size(), c.second_reads);
    for (auto &[volume, name] : fake_vol.opened)
        EXPECT_NE(name, u"third") << "a later occurrence was tried";
}

const std::string no_memory = "EFI stub: ERROR: Failed to allocate memory for files\r\n";
const std::string read_failed = "EFI stub: ERROR: Failed to read file\r\n";

// A Read that reports success but gives no bytes, or claims too many, has no error status of its
// own to pass on, so the load returns EFI_DEVICE_ERROR. Failures of the open, info and read calls
// keep the status the firmware gave.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    ::testing::Values(
        failure_case{"own volume without file system", OWN_VOLUME_NO_FS, EFI_UNSUPPORTED,
                     "EFI stub: ERROR: Failed to handle fs_proto\r\n", 0},
        failure_case{"own volume cannot be opened", OWN_VOLUME_OPEN_FAILS, EFI_DEVICE_ERROR,
                     "EFI stub: ERROR: Failed to open volume\r\n", 0},
        failure_case{"open fails", OPEN_FAILS, EFI_ACCESS_DENIED,
                     "EFI stub: ERROR: Failed to open file: second\r\n", 0},
        failure_case{"file info fails", INFO_FAILS, EFI_DEVICE_ERROR,
                     "EFI stub: ERROR: Failed to get file info\r\n", 0},
        failure_case{"file info needs more than the record", INFO_NEEDS_MORE,
                     EFI_BUFFER_TOO_SMALL, "EFI stub: ERROR: Failed to get file info\r\n", 0},
        failure_case{"read fails", READ_FAILS, EFI_DEVICE_ERROR, read_failed, 1},
        failure_case{"read succeeds without bytes", READ_GIVES_NOTHING, EFI_DEVICE_ERROR,
                     read_failed, 1},
        failure_case{"read claims more than asked", READ_CLAIMS_MORE, EFI_DEVICE_ERROR,
                     read_failed, 1},
        failure_case{"allocation fails", ALLOCATION_FAILS, EFI_OUT_OF_RESOURCES, no_memory, 0},
        failure_case{"total past 0xfffff000", TOTAL_PAST_PAGE_ROUNDING, EFI_OUT_OF_RESOURCES,
                     no_memory, 0},
        failure_case{"total past 4 GiB", TOTAL_PAST_4_GIB, EFI_OUT_OF_RESOURCES, no_memory, 0},
        failure_case{"file of 4 GiB and 10 bytes", FILE_OF_4_GIB_AND_10, EFI_OUT_OF_RESOURCES,
                     no_memory, 0},
        failure_case{"file of exactly 4 GiB", FILE_OF_4_GIB, EFI_OUT_OF_RESOURCES, no_memory, 0},
        failure_case{"file of the largest size", FILE_OF_LARGEST_SIZE, EFI_OUT_OF_RESOURCES,
                     no_memory, 0}),
    case_name());

TEST_F(LoadFilesTest, NullOutputsDoNothing)
{
    set_options(u"initrd=a");
    fake_add_file(own, u"a", fake_bytes(10, 1));
    // 14 is the size in bytes of the seven-unit option.
    EXPECT_EQ(load_files_from_cmdline(&image, initrd_opt, 14, ~0u, ~0u, nullptr, &size),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_files_from_cmdline(&image, initrd_opt, 14, ~0u, ~0u, &address, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(address, sentinel);
    EXPECT_EQ(size, sentinel);
    // The outputs are checked before any file is touched, so a refused call has nothing to undo.
    EXPECT_TRUE(fake_vol.opened.empty());
}

TEST_F(LoadFilesTest, AnOptionWithoutBytesMatchesNothing)
{
    // A negative size must not reach the comparison as a huge length.
    set_options(u"initrd=a");
    fake_add_file(own, u"a", fake_bytes(10, 1));
    // The last value is the smallest INT32. It is written as a subtraction because the literal
    // 0x80000000 would be unsigned.
    for (INT32 bytes : {0, -2, -0x7fffffff - 1}) {
        EXPECT_EQ(load_files_from_cmdline(&image, initrd_opt, bytes, ~0u, ~0u, &address, &size),
                  EFI_NOT_READY);
        EXPECT_EQ(size, 0u);
    }
    EXPECT_TRUE(fake_vol.opened.empty());
}

// ---- the volume a name selects ----

class VolumeTest : public LoadFilesTest {
protected:
    fake_volume *other = nullptr;
    void SetUp() override
    {
        // The base SetUp has to come first: it rebuilds fake_vol, which would destroy a volume
        // added earlier. It also adds the own volume, which makes other the second one.
        LoadFilesTest::SetUp();
        other = fake_add_volume();
    }
};

TEST_F(VolumeTest, TextNamingAFileSystemAndPathOpensThere)
{
    fake_install_text_protocol();
    auto data = fake_bytes(700, 3);
    fake_add_file(other, u"\\boot\\rd.img", data);
    // The node holds forward slashes while the file is stored with backslashes, so the open
    // succeeds only if the node's path is converted as well.
    fake_text_path(u"VenHw(x)/boot/rd.img", other, fake_file_path_node(u"/boot/rd.img"));
    set_options(u"initrd=VenHw(x)/boot/rd.img");

    ASSERT_EQ(load(), EFI_SUCCESS);
    ASSERT_EQ(fake_vol.opened.size(), 1u);
    EXPECT_EQ(fake_vol.opened[0].first, other);
    EXPECT_EQ(fake_vol.opened[0].second, u"\\boot\\rd.img");
    EXPECT_EQ(memory(address, size), data);
    EXPECT_EQ(own->open_volumes, 0u);
    keep_buffer();
}

TEST_F(VolumeTest, ALongNodePathIsCutTo255Units)
{
    fake_install_text_protocol();
    std::u16string path(300, u'p');
    fake_add_file(other, path.substr(0, 255), fake_bytes(5, 3));
    // Without a NUL the end of the path follows only from the node length, 4 + 300 * 2 = 604
    // bytes. The file exists only under the 255-unit name, so any other cut fails to open.
    fake_text_path(u"fs", other, fake_file_path_node(path, false));
    set_options(u"initrd=fs");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(fake_vol.opened[0].second, path.substr(0, 255));
    keep_buffer();
}

TEST_F(VolumeTest, TextNamingOnlyAVolumeIsRefused)
{
    fake_install_text_protocol();
    fake_text_path(u"VenHw(x)", other, fake_end_node());
    // A file whose name equals the whole text sits on the own volume, so a mistaken fallback would
    // succeed and be caught by the checks below.
    fake_add_file(own, u"VenHw(x)", fake_bytes(5, 3));
    set_options(u"initrd=VenHw(x)");
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_EQ(fake_console_utf8(),
              "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\r\n");
    EXPECT_TRUE(fake_vol.opened.empty()); // no fallback to the own volume
}

struct open_volume_case {
    EFI_STATUS open_volume_status;
    bool falls_back;
};

class NamedVolumeOpenTest : public VolumeTest,
                            public ::testing::WithParamInterface<open_volume_case> {};

TEST_P(NamedVolumeOpenTest, OnlyNotFoundAndUnsupportedFallBack)
{
    const open_volume_case &c = GetParam();
    fake_install_text_protocol();
    // The text still leads to this volume's handle; only the OpenVolume call on it fails.
    other->open_volume_status = c.open_volume_status;
    fake_text_path(u"fs/x", other, fake_file_path_node(u"\\y"));
    // The fallback opens the node's path, not the text.
    fake_add_file(own, u"\\y", fake_bytes(9, 1));
    set_options(u"initrd=fs/x");

    EFI_STATUS status = load();
    // The message is printed in both outcomes, even when the fallback then loads the file
    // successfully.
    EXPECT_EQ(fake_console_utf8(), "EFI stub: ERROR: Failed to open volume\r\n");
    if (c.falls_back) {
        ASSERT_EQ(status, EFI_SUCCESS);
        ASSERT_EQ(fake_vol.opened.size(), 1u);
        EXPECT_EQ(fake_vol.opened[0].first, own);
        EXPECT_EQ(fake_vol.opened[0].second, u"\\y");
        keep_buffer();
    } else {
        EXPECT_EQ(status, c.open_volume_status);
        EXPECT_TRUE(fake_vol.opened.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(OpenVolume, NamedVolumeOpenTest,
                         ::testing::Values(open_volume_case{EFI_NOT_FOUND, true},
                                           open_volume_case{EFI_UNSUPPORTED, true},
                                           open_volume_case{EFI_DEVICE_ERROR, false}));

TEST_F(VolumeTest, TextThatLeadsToNoFileSystemFallsBackSilently)
{
    fake_install_text_protocol();
    // The null volume gives a path numbered 0, which no volume claims. The conversion works, but
    // locating a file system fails.
    fake_text_path(u"nowhere/a", nullptr, fake_file_path_node(u"\\a"));
    // Here the fallback uses the command-line text with its slash converted, not the node's path
    // \a. That differs from a volume that is found but cannot be opened.
    fake_add_file(own, u"nowhere\\a", fake_bytes(4, 1));
    fake_add_file(own, u"b", fake_bytes(4, 2));
    set_options(u"initrd=nowhere/a initrd=b"); // b converts to no path at all
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(names_opened(), (std::vector<std::u16string>{u"nowhere\\a", u"b"}));
    EXPECT_EQ(fake_vol.converted, (std::vector<std::u16string>{u"nowhere/a", u"b"}));
    EXPECT_EQ(fake_console_utf8(), "");
    // Found once, the text protocol is not looked up again.
    EXPECT_EQ(fake_calls(FAKE_LOCATE_PROTOCOL), 1u);
    keep_buffer();
}

TEST_F(VolumeTest, WithoutTheTextProtocolEveryNameUsesTheOwnVolume)
{
    fake_add_file(own, u"a", fake_bytes(4, 1));
    fake_add_file(own, u"b", fake_bytes(4, 2));
    set_options(u"initrd=a initrd=b");
    ASSERT_EQ(load(), EFI_SUCCESS);
    // The volume is opened again for each name; the root is not kept from one file to the next.
    EXPECT_EQ(own->open_volumes, 2u);
    // A failed lookup is not remembered, so the protocol is searched for once per name, here
    // twice.
    EXPECT_EQ(fake_calls(FAKE_LOCATE_PROTOCOL), 2u);
    EXPECT_EQ(text_to_device_path_protocol, nullptr);
    EXPECT_EQ(fake_console_utf8(), "");
    keep_buffer();
}

} // namespace
