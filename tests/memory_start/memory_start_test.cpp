// RAM start from the device tree: each case compiles a small tree with dtc
// and checks what memory_start_from_dt makes of it against host libfdt.
#include "zarvo/memory_start.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The tree compiled from dts, in 8-byte aligned storage (the boot rule).
std::vector<uint64_t> compile_dts(const std::string &dts)
{
    // mkdtemp replaces the six X characters in place, so dir must be a writable array and not a
    // pointer to a literal. Each call gets a directory of its own, so test processes running at
    // the same time don't overwrite each other's t.dts and t.dtb. An empty vector means failure
    // here and below, and callers must check for it.
    char dir[] = "/tmp/memory_start_testXXXXXX";
    if (mkdtemp(dir) == nullptr)
        return {};
    std::string src = std::string(dir) + "/t.dts";
    std::string out = std::string(dir) + "/t.dtb";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file. A named stream still open at the system call could leave dtc a partly
    // written source.
    std::ofstream(src) << dts;
    // -q silences dtc's warnings, which the table's deliberately odd nodes (reg without a unit
    // address, unusual cell counts) would otherwise print.
    std::string cmd = "dtc -q -I dts -O dtb -o " + out + " " + src;
    int rc = std::system(cmd.c_str());
    std::ifstream in(out, std::ios::binary);
    // The output is read whole before the files are removed. The extra parentheses around the
    // first iterator keep this from being parsed as a function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(src.c_str());
    std::remove(out.c_str());
    // rmdir removes only an empty directory, so both files go first. If dtc wrote no output,
    // removing it just fails and the result is ignored.
    rmdir(dir);
    // Checked only after the clean-up, so that a refused source leaves nothing behind in /tmp.
    if (rc != 0 || bytes.empty())
        return {};
    // Rounds the byte count up to whole 8-byte words: 100 bytes take 13 words, and the last 4
    // bytes stay zero. The tree's own size is in its header, so the padding is not part of the
    // tree, but a read just past the end would land in it unnoticed.
    std::vector<uint64_t> tree((bytes.size() + 7) / 8);
    memcpy(tree.data(), bytes.data(), bytes.size());
    return tree;
}

// Stores x most significant byte first whatever the host's byte order, as a device tree needs:
// 0x01000000 becomes 01 00 00 00. There is no bounds check, so v must already hold four bytes from
// at.
void put_be32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    // The shift runs 24, 16, 8, 0 and the cast keeps the low byte of each result.
    for (int i = 0; i < 4; ++i)
        v[at + i] = uint8_t(x >> (24 - 8 * i));
}

// A tree whose structure block ends the tree, as dtc would not lay it out:
// the root with reg = <0x60000000 0x1000000> and then device_type "memory",
// with or without its NUL, the property's last byte the tree's last byte.
std::vector<uint8_t> device_type_at_end_tree(bool with_nul)
{
    // "reg" starts at offset 0 and "device_type" at offset 4, after the first NUL. The property
    // headers below use these two offsets as their names, so reordering the strings means changing
    // them too.
    const char strings[] = "reg\0device_type"; // with its NUL: 16 bytes
    // The header is ten 4-byte words. The 16 reserved bytes are one memory reservation entry, left
    // all zero, which ends that list. The strings therefore start at 56 and the structure block at
    // 72, ahead of which nothing may grow unless these sums follow.
    const size_t header = 40, reserve = 16, strings_at = header + reserve;
    const size_t struct_at = strings_at + sizeof strings;
    const uint32_t type_length = with_nul ? 7 : 6;
    // In order: the begin-node tag with the padded name, the reg property's header, its two cells,
    // the device_type property's header, and its value without padding. That gives 47 bytes with
    // the NUL and 46 without, so the whole tree is 119 or 118 bytes.
    const size_t struct_size = 8 + 12 + 8 + 12 + type_length;
    // Zero filling already supplies the reservation list's end and the root's empty name, which is
    // why neither is written below.
    std::vector<uint8_t> t(struct_at + struct_size, 0);
    // The header fields in the format's order: magic, total size, offsets of the structure block,
    // strings and reservation list, version, last compatible version, boot processor, then the
    // sizes of the strings and the structure block.
    const uint32_t words[] = {0xd00dfeed, uint32_t(t.size()), uint32_t(struct_at), uint32_t(strings_at),
                              uint32_t(header), 17, 16, 0, uint32_t(sizeof strings), uint32_t(struct_size)};
    for (size_t i = 0; i < 10; ++i)
        put_be32(t, 4 * i, words[i]);
    memcpy(&t[strings_at], strings, sizeof strings);
    size_t at = struct_at;
    put_be32(t, at, 1); // begin node, the root's empty name padded to a word
    at += 8;
    // The length 8 covers one address and one size cell. The root has no cell-count properties, so
    // this relies on both counts defaulting to 1. The property comes before device_type because
    // device_type has to be the last thing in the tree.
    const uint32_t reg[] = {3, 8, 0, 0x60000000, 0x1000000}; // prop, length, name offset, cells
    for (uint32_t w : reg) {
        put_be32(t, at, w);
        at += 4;
    }
    // The stored length leaves out the NUL when type_length is 6, so the missing byte shows in the
    // property itself as well as in the bytes that follow.
    const uint32_t device_type[] = {3, type_length, 4};
    for (uint32_t w : device_type) {
        put_be32(t, at, w);
        at += 4;
    }
    // The literal is 7 bytes with its NUL, so a length of 7 copies the NUL and 6 stops before it.
    // The copy starts at 112 and ends exactly at t.size().
    memcpy(&t[at], "memory", type_length);
    return t;
}

// One row of the table. An estimate that lies in a bank comes back unrounded; otherwise the lowest
// bank start is rounded up to 2 MiB, as 0x40100000 to 0x40200000. With a usable range the
// estimate's bank no longer matters and the lowest overlap counts: a range from 0x47f00000 inside
// a bank gives 0x48000000.
struct tree_case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    // The source without its version line, which the test puts in front.
    const char *dts;
    uint32_t estimate;
    // Equal to estimate where the tree gives no usable start. Such a row can't tell a correct
    // refusal from a tree that was never read, so rows of this kind need neighbours with a
    // different answer.
    uint32_t expected;
};

// Cell counts are given per case: "/ { #address-cells ... }" bodies.
const tree_case cases[] = {
    // Cell counts.
    {"default_cells_one_and_one", R"(/ { memory { device_type = "memory"; reg = <0x80000000 0x20000000>; }; };)",
     0x78000000, 0x80000000},
    {"address_cells_3", R"(/ { #address-cells = <3>; #size-cells = <1>;
        memory { device_type = "memory"; reg = <0 0 0x40000000 0x1000000>; }; };)",
     0x48000000, 0x48000000},
    {"size_cells_3", R"(/ { #address-cells = <1>; #size-cells = <3>;
        memory { device_type = "memory"; reg = <0x40000000 0 0 0x1000000>; }; };)",
     0x48000000, 0x48000000},
    {"address_cells_0", R"(/ { #address-cells = <0>; #size-cells = <1>;
        memory { device_type = "memory"; reg = <0x1000000>; }; };)",
     0x48000000, 0x48000000},
    {"size_cells_0", R"(/ { #address-cells = <1>; #size-cells = <0>;
        memory { device_type = "memory"; reg = <0x40000000>; }; };)",
     0x48000000, 0x48000000},
    {"cells_property_too_short_counts_as_1", R"(/ { #address-cells = [02]; #size-cells = [02];
        memory { device_type = "memory"; reg = <0x60000000 0x1000000>; }; };)",
     0x48000000, 0x60000000},

    // Without a usable range.
    {"estimate_inside_bank_unrounded", R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory@80000000 { device_type = "memory"; reg = <0x80000000 0x20000000>; }; };)",
     0x90001000, 0x90001000},
    {"estimate_in_higher_bank_wins", R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory@40000000 { device_type = "memory"; reg = <0x40000000 0x1000000>; };
        memory@80000000 { device_type = "memory"; reg = <0x80000000 0x10000000>; }; };)",
     0x88000000, 0x88000000},
    {"estimate_at_bank_end_is_outside", R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory@40000000 { device_type = "memory"; reg = <0x40000000 0x8000000>; }; };)",
     0x48000000, 0x40000000},
    {"lowest_bank_rounded_up_to_2mib", R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory@90000000 { device_type = "memory"; reg = <0x90000000 0x1000000>; };
        memory@40100000 { device_type = "memory"; reg = <0x40100000 0x1000000>; }; };)",
     0x08000000, 0x40200000},
    {"rounded_start_not_checked_against_bank_end", R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory@100000 { device_type = "memory"; reg = <0x100000 0x100000>; }; };)",
     0x08000000, 0x200000},
    {"bank_at_zero_stays_zero", R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory@0 { device_type = "memory"; reg = <0 0x4000000>; }; };)",
     0x08000000, 0},
    {"several_entries_size_0_skipped", R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory { device_type = "memory"; reg = <0x20000000 0  0x60000000 0x100000  0x50000000 0x100000>; }; };)",
     0x08000000, 0x50000000},
    {"reg_of_12_bytes_holds_one_entry", R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory { device_type = "memory"; reg = <0x80000000 0x1000 0x10000000>; }; };)",
     0x18000000, 0x80000000},
    {"reg_shorter_than_an_entry_skipped", R"(/ { #address-cells = <2>; #size-cells = <1>;
        memory@1 { device_type = "memory"; reg = <0 0x20000000>; };
        memory@2 { device_type = "memory"; reg = <0 0x30000000 0x1000>; }; };)",
     0x08000000, 0x30000000},
    {"lowest_start_rounding_past_4gib", R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory { device_type = "memory"; reg = <0xffe00001 0x1000>; }; };)",
     0x08000000, 0x08000000},
    {"lowest_start_on_last_2mib_boundary", R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory { device_type = "memory"; reg = <0xffe00000 0x1000>; }; };)",
     0x08000000, 0xffe00000},
    {"no_memory_node", R"(/ { #address-cells = <1>; #size-cells = <1>; chosen { }; };)", 0x48000000,
     0x48000000},
    {"only_zero_sized_banks", R"(/ { memory { device_type = "memory"; reg = <0x40000000 0>; }; };)",
     0x48000000, 0x48000000},

    // Which nodes and properties count.
    {"usable_memory_read_instead_of_reg", R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory { device_type = "memory"; reg = <0x40000000 0x10000000>;
                 zarvo,usable-memory = <0x44000000 0x1000000>; }; };)",
     0x40000000, 0x44000000},
    {"node_named_memory_without_device_type", R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory@40000000 { reg = <0x40000000 0x10000000>; }; };)",
     0x48000000, 0x48000000},
    {"nested_memory_node", R"(/ { #address-cells = <1>; #size-cells = <1>;
        soc { bus { ram@60000000 { device_type = "memory"; reg = <0x60000000 0x100000>; }; }; }; };)",
     0x48000000, 0x60000000},
    {"root_as_memory_node", R"(/ { #address-cells = <1>; #size-cells = <1>; device_type = "memory";
        reg = <0x20000000 0x100000>; };)",
     0x48000000, 0x20000000},
    {"device_type_other_string", R"(/ { #address-cells = <1>; #size-cells = <1>;
        mem { device_type = "memoryx"; reg = <0x20000000 0x100000>; }; };)",
     0x48000000, 0x48000000},
    {"device_type_without_its_nul", R"(/ { #address-cells = <1>; #size-cells = <1>;
        mem { device_type = [6d 65 6d 6f 72 79]; reg = <0x20000000 0x100000>; }; };)",
     0x48000000, 0x48000000},
    {"device_type_list_beginning_with_memory", R"(/ { #address-cells = <1>; #size-cells = <1>;
        mem { device_type = "memory", "x"; reg = <0x20000000 0x100000>; }; };)",
     0x48000000, 0x20000000},

    // Banks with two cells.
    {"bank_above_4gib_skipped", R"(/ { #address-cells = <2>; #size-cells = <2>;
        memory@100000000 { device_type = "memory"; reg = <1 0x00000000 0 0x10000000>; };
        memory@a0000000 { device_type = "memory"; reg = <0 0xa0000000 0 0x1000000>; }; };)",
     0x08000000, 0xa0000000},
    {"size_past_4gib_counts_in_64_bits", R"(/ { #address-cells = <2>; #size-cells = <2>;
        memory { device_type = "memory"; reg = <0 0xc0000000 1 0>; }; };)",
     0xf8000000, 0xf8000000},
    {"huge_size_does_not_wrap", R"(/ { #address-cells = <1>; #size-cells = <2>;
        memory { device_type = "memory"; reg = <0x1000 0xffffffff 0xffffffff>; }; };)",
     0x10000000, 0x10000000},

    // With a usable range.
    {"range_inside_only_bank", R"(/ { #address-cells = <1>; #size-cells = <1>;
        chosen { zarvo,usable-memory-range = <0x44000000 0x1000000>; };
        memory { device_type = "memory"; reg = <0x40000000 0x10000000>; }; };)",
     0x40000000, 0x44000000},
    {"range_starting_below_bank", R"(/ { #address-cells = <1>; #size-cells = <1>;
        chosen { zarvo,usable-memory-range = <0x3f000000 0x10000000>; };
        memory { device_type = "memory"; reg = <0x40100000 0x10000000>; }; };)",
     0x40100000, 0x40200000},
    {"range_lowest_overlap_of_several_banks", R"(/ { #address-cells = <1>; #size-cells = <1>;
        chosen { zarvo,usable-memory-range = <0x50000000 0x40000000>; };
        memory@40000000 { device_type = "memory"; reg = <0x40000000 0x8000000>; };
        memory@80000000 { device_type = "memory"; reg = <0x80000000 0x8000000  0x60000000 0x100000>; }; };)",
     0x40000000, 0x60000000},
    {"range_overlapping_no_bank", R"(/ { #address-cells = <1>; #size-cells = <1>;
        chosen { zarvo,usable-memory-range = <0x90000000 0x1000000>; };
        memory { device_type = "memory"; reg = <0x40000000 0x10000000>; }; };)",
     0x48000000, 0x48000000},
    {"range_touching_bank_end_does_not_overlap", R"(/ { #address-cells = <1>; #size-cells = <1>;
        chosen { zarvo,usable-memory-range = <0x50000000 0x1000000>; };
        memory { device_type = "memory"; reg = <0x40000000 0x10000000>; }; };)",
     0x48000000, 0x48000000},
    {"range_of_size_0", R"(/ { #address-cells = <1>; #size-cells = <1>;
        chosen { zarvo,usable-memory-range = <0x44000000 0>; };
        memory { device_type = "memory"; reg = <0x40000000 0x10000000>; }; };)",
     0x48000000, 0x48000000},
    {"range_above_4gib", R"(/ { #address-cells = <2>; #size-cells = <1>;
        chosen { zarvo,usable-memory-range = <1 0x44000000 0x1000000>; };
        memory { device_type = "memory"; reg = <0 0x40000000 0x10000000>; }; };)",
     0x58000000, 0x58000000},
    {"range_shorter_than_an_entry_ignored", R"(/ { #address-cells = <1>; #size-cells = <1>;
        chosen { zarvo,usable-memory-range = <0x44000000>; };
        memory { device_type = "memory"; reg = <0x40000000 0x10000000>; }; };)",
     0x48000000, 0x48000000},
    {"range_ignores_estimate_inside_bank", R"(/ { #address-cells = <2>; #size-cells = <2>;
        chosen { zarvo,usable-memory-range = <0 0x47f00000 0 0x1000000  0 0x40000000 0 0x1000>; };
        memory { device_type = "memory"; reg = <0 0x40000000 0 0x10000000>; }; };)",
     0x40000000, 0x48000000},
};

// The fixture has no state; it only carries the row, so every row compiles its own tree.
class tree_table : public testing::TestWithParam<tree_case> {};

TEST_P(tree_table, ram_start)
{
    const tree_case &c = GetParam();
    std::vector<uint64_t> tree = compile_dts(std::string("/dts-v1/;\n") + c.dts + "\n");
    // Must stop the test, not just record a failure: an empty vector's data() may be null, and a
    // null tree gives the estimate, so rows expecting the estimate would pass with no tree at all.
    ASSERT_FALSE(tree.empty()) << "dtc refused the source";
    EXPECT_EQ(memory_start_from_dt(c.estimate, tree.data()), c.expected);
}

// Without the name function the tests would be numbered by position, and inserting a row would
// rename those after it.
INSTANTIATE_TEST_SUITE_P(trees, tree_table, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<tree_case> &info) { return std::string(info.param.name); });

// Whatever is not a tree keeps the estimate.
TEST(memory_start, not_a_tree_keeps_the_estimate)
{
    EXPECT_EQ(memory_start_from_dt(0x48000000, nullptr), 0x48000000u);

    // A tag list (the core tag first).
    const uint32_t tags[] = {5, 0x54410001, 0, 0, 0, 0, 0};
    // The list is a five-word core tag followed by the two zero words that end it. Its first word
    // is a length, so the device tree magic is not found there.
    EXPECT_EQ(memory_start_from_dt(0x48000000, tags), 0x48000000u);

    // A good tree whose magic is stored little-endian.
    std::vector<uint64_t> tree = compile_dts(
        "/dts-v1/;\n/ { memory { device_type = \"memory\"; reg = <0x60000000 0x1000000>; }; };\n");
    ASSERT_FALSE(tree.empty());
    // Shows first that the intact tree gives its bank, so that the estimate expected after the
    // swaps can come only from the changed magic.
    EXPECT_EQ(memory_start_from_dt(0x48000000, tree.data()), 0x60000000u);
    uint8_t *b = reinterpret_cast<uint8_t *>(tree.data());
    // The two swaps turn the bytes d0 0d fe ed into ed fe 0d d0, in place; the rest of the tree is
    // left as it was.
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
    EXPECT_EQ(memory_start_from_dt(0x48000000, tree.data()), 0x48000000u);

    // The magic followed by a header that libfdt refuses.
    uint64_t broken[16] = {};
    // Total size is all ones and the remaining fields stay zero, the version among them. The array
    // is 128 bytes, more than the 40-byte header, so reading the full header stays inside it.
    memcpy(broken, "\xd0\x0d\xfe\xed\xff\xff\xff\xff", 8);
    EXPECT_EQ(memory_start_from_dt(0x48000000, broken), 0x48000000u);
}

// The root's "device_type" is "memory" without its NUL and is the last
// thing in the tree: the comparison must stay inside the property (the
// tree sits in an exact-size heap block, so a read past it is caught).
// The same bytes are in the fuzzer's corpus (device-type-at-end.dtb).
TEST(memory_start, device_type_without_nul_at_the_end_of_the_tree)
{
    // Built by hand because compile_dts pads to whole words, and its zero padding could both
    // supply the missing NUL and hide a read past the end.
    const std::vector<uint8_t> tree = device_type_at_end_tree(false);
    EXPECT_EQ(memory_start_from_dt(0x48000000, tree.data()), 0x48000000u);
    // With its NUL the same layout is a memory node: libfdt takes the tree.
    const std::vector<uint8_t> good = device_type_at_end_tree(true);
    // The two trees differ only in the NUL and the lengths that count it, so this result shows
    // that the estimate above comes from the missing NUL and not from the unusual layout.
    EXPECT_EQ(memory_start_from_dt(0x48000000, good.data()), 0x60000000u);
}

// A property that is absent or shorter than four bytes counts as 1. This holds for #address-cells
// too, where the Devicetree Specification's own default is 2, so swapping in a helper that follows
// the specification would change results.
TEST(memory_start, root_cell_count_defaults)
{
    std::vector<uint64_t> tree = compile_dts("/dts-v1/;\n/ { #address-cells = <2>; #size-cells = [00 00 01]; };\n");
    ASSERT_FALSE(tree.empty());
    EXPECT_EQ(root_cell_count(tree.data(), "#address-cells"), 2u);
    EXPECT_EQ(root_cell_count(tree.data(), "#size-cells"), 1u); // shorter than a cell
    EXPECT_EQ(root_cell_count(tree.data(), "#interrupt-cells"), 1u);
}

// Cells are big-endian and the first is the most significant, so two cells make one 64-bit number.
// A count of 3 reads just the first cell, as a count of 1 does; the address_cells_3 row still
// expects the estimate, not the 0 in its first cell.
TEST(memory_start, read_dt_number_by_count)
{
    const uint8_t cells[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    EXPECT_EQ(read_dt_number(cells, 1), 0x12345678u);
    EXPECT_EQ(read_dt_number(cells, 2), 0x123456789abcdef0u);
    EXPECT_EQ(read_dt_number(cells, 3), 0x12345678u);
}

// The prebuilt libfdt returns with bx: which cores may call it.
TEST(memory_start, processor_has_bx_by_main_id)
{
    // The rows cover the different layouts of the main ID. In the ARM7 format bit 23 tells Thumb:
    // clear in 0x41047100, set in 0x41807204. In the later ones bits 19:16 give the architecture:
    // 1 is ARMv4, without bx, and 2 is ARMv4T, the first with it.
    const struct {
        uint32_t midr;
        bool has_bx;
    } cores[] = {
        {0x41560600, false}, // ARM6 (before the ARM7)
        {0x41047100, false}, // ARM710: ARM7 format, no Thumb
        {0x41807204, true},  // ARM720T: ARM7 format, Thumb
        {0x4401a11b, false}, // SA-1100 (ARMv4)
        {0x6901b119, false}, // SA-1110 (ARMv4)
        {0x54029252, true},  // TI925T (ARMv4T)
        {0x41059461, true},  // ARM946 (ARMv5TE)
        {0x41069265, true},  // ARM926 (ARMv5TEJ)
        {0x69054110, true},  // PXA270
        {0x4117b363, true},  // ARM1136
        {0x414fc0f0, true},  // Cortex-A15
    };
    // EXPECT lets the loop go on after a mismatch, and the ID printed in hex tells which row
    // failed.
    for (const auto &c : cores)
        EXPECT_EQ(processor_has_bx(c.midr), c.has_bx) << std::hex << c.midr;
}

} // namespace
