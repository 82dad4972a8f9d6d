// The framebuffer record: made zeroed and published, withdrawn before it is
// freed, and filled byte for byte at the offsets the kernel reads.
#include <array>
#include <cstring>

#include "fixture.h"

namespace {

// Checks the framebuffer record through its whole life: creation and publication as a
// configuration table, filling from a graphics mode, and removal. The lifetime tests run on the
// fake firmware, where chosen services can be made to fail, and then look at live pool blocks, the
// table and the call log. The fill cases build the expected bytes by hand at fixed offsets and
// compare whole records. A fill needs a record from create_framebuffer_info_record, and each one
// made must be dropped again.
const EFI_GUID framebuffer_guid = FRAMEBUFFER_INFO_TABLE_GUID;

using record_bytes = std::array<uint8_t, FRAMEBUFFER_INFO_RECORD_SIZE>;

// Copies the raw bytes so that a comparison covers the whole record, gaps between fields included.
// The record must not be null, as memcpy reads its full length.
record_bytes bytes_of(const framebuffer_info_record *record)
{
    record_bytes out;
    std::memcpy(out.data(), record, out.size());
    return out;
}

class FramebufferRecord : public DeviceTest {};

TEST_F(FramebufferRecord, CreatedZeroedInAcpiReclaimPoolAndPublished)
{
    framebuffer_info_record *record = create_framebuffer_info_record();
    ASSERT_NE(record, nullptr);
    const fake_pool_block *block = fake_pool_info(record);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 64u);
    EXPECT_EQ(block->type, EfiACPIReclaimMemory);
    EXPECT_EQ(fake_config_table(framebuffer_guid), record);
    // Since the block did not start out as zeros, this passes only if creation clears all of it.
    EXPECT_EQ(bytes_of(record), record_bytes{}); // the pool came filled with 0xa5

    drop_framebuffer_info_record(record);
    EXPECT_FALSE(fake_has_config_table(framebuffer_guid));
    EXPECT_EQ(fake_live_pool_blocks(), 0u);
}

// The first AllocatePool fails, so there is nothing to publish. The failure shows only as a null
// result, with no console message.
TEST_F(FramebufferRecord, NoPoolMeansNoRecordAndNoTable)
{
    fake_fail(FAKE_ALLOCATE_POOL, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(create_framebuffer_info_record(), nullptr);
    EXPECT_EQ(fake_calls(FAKE_INSTALL_CONFIGURATION_TABLE), 0u);
    EXPECT_EQ(fake_console_utf8(), "");
}

// Here the allocation succeeds and publishing fails. The caller gets null and could not free the
// block, so creation has to free it itself.
TEST_F(FramebufferRecord, RefusedTableFreesTheRecord)
{
    fake_fail(FAKE_INSTALL_CONFIGURATION_TABLE, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(create_framebuffer_info_record(), nullptr);
    EXPECT_FALSE(fake_has_config_table(framebuffer_guid));
    EXPECT_EQ(fake_live_pool_blocks(), 0u);
    EXPECT_EQ(fake_console_utf8(), "");
}

TEST_F(FramebufferRecord, DroppingNullCallsNothing)
{
    drop_framebuffer_info_record(nullptr);
    EXPECT_EQ(fake_calls(FAKE_INSTALL_CONFIGURATION_TABLE), 0u);
    EXPECT_EQ(fake_calls(FAKE_FREE_POOL), 0u);
}

// While the table is installed it points at the record, so freeing first would leave a published
// pointer to freed memory. A removal that reports an error must still be followed by the free, or
// the block would leak.
TEST_F(FramebufferRecord, TableRemovedBeforeTheRecordIsFreedWhateverTheRemovalSays)
{
    for (EFI_STATUS removal : {EFI_SUCCESS, EFI_NOT_FOUND}) {
        framebuffer_info_record *record = create_framebuffer_info_record();
        ASSERT_NE(record, nullptr);
        // Clearing here leaves just the drop's own calls in the log, also in the second round.
        fake_call_log.clear();
        // Failures are addressed by call number since the firmware started, so the next call is
        // the count so far plus one. In the second round install, remove and install have
        // happened, which makes the removal call 4.
        if (removal != EFI_SUCCESS)
            fake_fail(FAKE_INSTALL_CONFIGURATION_TABLE,
                      fake_calls(FAKE_INSTALL_CONFIGURATION_TABLE) + 1, removal);
        drop_framebuffer_info_record(record);
        EXPECT_EQ(fake_call_log, (std::vector<std::string>{"remove-table", "free-pool"}));
        EXPECT_EQ(fake_live_pool_blocks(), 0u);
    }
}

struct mask_case {
    UINT32 mask;
    UINT8 position;
    UINT8 size;
};

class MaskSpan : public ::testing::TestWithParam<mask_case> {};

TEST_P(MaskSpan, LowestBitAndWidthUpToTheHighest)
{
    const mask_case &c = GetParam();
    // Both outputs start at a value no case expects, so a mask of zero must really store 0 and 0
    // rather than leave them alone.
    UINT8 position = 0xee, size = 0xee;
    mask_span(c.mask, &position, &size);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(size, c.size);
}

// For 0xf800 the lowest set bit is 11 and the highest 15, giving position 11 and size 5. For
// 0x0f0f they are 0 and 11, so the size is 12 although only eight bits are set.
INSTANTIATE_TEST_SUITE_P(Framebuffer, MaskSpan,
                         ::testing::Values(mask_case{0, 0, 0}, mask_case{1, 0, 1},
                                           mask_case{0x80000000u, 31, 1},
                                           mask_case{0xffffffffu, 0, 32},
                                           mask_case{0x0000f800, 11, 5},
                                           mask_case{0x00ff0000, 16, 8},
                                           // a gap counts in the size
                                           mask_case{0x00000f0f, 0, 12},
                                           mask_case{0x80000001u, 0, 32}));

// The expected record, written from the kernel's offsets rather than from
// the stub's own structure.
struct expected_fields {
    uint16_t width, height, depth;
    // The framebuffer address is split: its low 32 bits go here, the rest into base_high.
    uint32_t base_low, size;
    uint16_t line_length;
    uint8_t channels[8]; // red size, position, green..., blue..., reserved...
    uint32_t flags, base_high;
};

record_bytes expected_record(const expected_fields &e)
{
    // Starts from zeros, so each byte not written below, such as 0x20 to 0x23, is also required to
    // be zero in the real record.
    record_bytes r{};
    // Stores the low byte first whatever the host's byte order: 800 is 0x0320 and becomes 20 03.
    auto put16 = [&](size_t at, uint16_t v) {
        r[at] = v & 0xff;
        r[at + 1] = v >> 8;
    };
    // The low half goes first, so 0x7c447000 becomes 00 70 44 7c.
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, v & 0xffff);
        put16(at + 2, v >> 16);
    };
    r[0x0f] = 0x70;
    put16(0x12, e.width);
    put16(0x14, e.height);
    put16(0x16, e.depth);
    put32(0x18, e.base_low);
    put32(0x1c, e.size);
    put16(0x24, e.line_length);
    std::memcpy(&r[0x26], e.channels, 8);
    put16(0x32, 1);
    put32(0x36, e.flags);
    put32(0x3a, e.base_high);
    return r;
}

struct fill_case {
    const char *name;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    uint64_t base;
    expected_fields want;
};

class FillRecord : public DeviceTest, public ::testing::WithParamInterface<fill_case> {};

TEST_P(FillRecord, DescribesTheModeAtTheKernelsOffsets)
{
    const fill_case &c = GetParam();
    framebuffer_info_record *record = create_framebuffer_info_record();
    ASSERT_NE(record, nullptr);
    // A copy, because the parameter is const and the mode block's Info pointer is not declared to
    // take one.
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = c.info;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode = {};
    mode.MaxMode = 1;
    mode.Info = &info;
    mode.SizeOfInfo = sizeof(info);
    mode.FrameBufferBase = c.base;
    mode.FrameBufferSize = 0x777; // never used
    // The mode block lives on the stack and no graphics output exists, so the result can depend
    // only on these fields.
    fill_framebuffer_info_record(record, &mode);
    EXPECT_EQ(bytes_of(record), expected_record(c.want));
    drop_framebuffer_info_record(record);
}

// Sets a line length apart from the visible width. With 816 pixels a line at 32 bits a line takes
// 3264 bytes, while the 800 visible ones would give 3200, so using the width by mistake would
// show.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_with_line(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info,
                                                    UINT32 pixels_per_line)
{
    info.PixelsPerScanLine = pixels_per_line;
    return info;
}

// Fields narrower than their source keep the low bits. In over_16_bits, 70000 becomes 4464, 65537
// becomes 1, and 70016 * 4 = 280064 bytes a line becomes 17920; the size is the stored line length
// times the stored height. In above_4g the base splits into low 0x20000000 and high 1, and the
// flags go from 1 to 3. In mask_zero a depth of 0 makes line length and size 0 as well.
INSTANTIATE_TEST_SUITE_P(
    Framebuffer, FillRecord,
    ::testing::Values(
        fill_case{"rgb", mode_with_line(fake_mode(800, 600, 0), 816), 0x7c447000,
                  {800, 600, 32, 0x7c447000, 3264 * 600, 3264, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}},
        fill_case{"bgr", mode_with_line(fake_mode(800, 600, 1), 800), 0x7c447000,
                  {800, 600, 32, 0x7c447000, 3200 * 600, 3200, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0}},
        // any other format is laid out as blue-green-red
        fill_case{"blt", mode_with_line(fake_mode(640, 480, 3), 640), 0x1000,
                  {640, 480, 32, 0x1000, 2560 * 480, 2560, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0}},
        fill_case{"mask565",
                  mode_with_line(fake_mode(1024, 768, 2, 0xf800, 0x07e0, 0x001f, 0), 1040),
                  0x50000000,
                  {1024, 768, 16, 0x50000000, 2080 * 768, 2080, {5, 11, 6, 5, 5, 0, 0, 0}, 1, 0}},
        fill_case{"mask8888",
                  mode_with_line(fake_mode(8, 2, 2, 0xff00, 0xff0000, 0xff000000u, 0xff), 8), 0,
                  {8, 2, 32, 0, 64, 32, {8, 8, 8, 16, 8, 24, 8, 0}, 1, 0}},
        fill_case{"mask_zero", mode_with_line(fake_mode(640, 480, 2), 640), 0x1000,
                  {640, 480, 0, 0x1000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 1, 0}},
        // 12 bits from the gapped red mask: 100 pixels of 12 bits are 150 bytes
        fill_case{"mask_gap", mode_with_line(fake_mode(100, 10, 2, 0xf0f), 100), 0x1000,
                  {100, 10, 12, 0x1000, 1500, 150, {12, 0, 0, 0, 0, 0, 0, 0}, 1, 0}},
        fill_case{"above_4g", mode_with_line(fake_mode(800, 600, 0), 800), 0x120000000ull,
                  {800, 600, 32, 0x20000000, 3200 * 600, 3200, {8, 0, 8, 8, 8, 16, 8, 24}, 3,
                   1}},
        // 80,064 bytes a line are stored modulo 65,536; the size follows
        fill_case{"long_line", mode_with_line(fake_mode(20000, 100, 0), 20016), 0x1000,
                  {20000, 100, 32, 0x1000, 14528 * 100, 14528, {8, 0, 8, 8, 8, 16, 8, 24}, 1,
                   0}},
        fill_case{"over_16_bits", mode_with_line(fake_mode(70000, 65537, 0), 70016), 0x1000,
                  {4464, 1, 32, 0x1000, 17920, 17920, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}}),
    [](const ::testing::TestParamInfo<fill_case> &info) { return std::string(info.param.name); });

} // namespace
