// What the file and RAM-disk tests need of the fake firmware beyond the
// shared one: volumes with files (simple file system and file protocols),
// device-path text that names a volume, a Load File 2 handle on the RAM
// disk's vendor path, and a measurement stand-in.
#pragma once
#include <cctype>
#include <deque>
#include <string>
#include <vector>

#include "stub/files.h"
#include "stub/initrd.h"
#include "zarvo/efi.h"

struct fake_file {
    std::u16string name;      // as Open must be given it
    std::u16string info_name; // what GetInfo reports, when not empty
    std::vector<uint8_t> data;
    UINT64 file_size;         // what GetInfo reports
    EFI_STATUS open_status;
    EFI_STATUS info_status;
    EFI_STATUS read_status;   // of every Read
    bool read_nothing;        // Read succeeds without giving bytes
    // Most bytes each Read gives, in turn; past the list, all that is left.
    std::vector<size_t> pieces;
    UINTN claim_extra;        // added to the count a Read reports, beyond what it gave
    std::vector<UINTN> asked; // the size every Read was given
};

struct fake_volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol; // first: the interface points here
    EFI_HANDLE handle;
    EFI_STATUS open_volume_status;
    std::deque<fake_file> files;
    unsigned open_volumes;
};

// One file or root opened through the fake.
struct fake_open {
    EFI_FILE_PROTOCOL protocol; // first
    fake_volume *volume;
    fake_file *file;            // null for the root
    size_t position;
    bool closed;
};

struct fake_load_file2 {
    EFI_LOAD_FILE2_PROTOCOL protocol; // first
    EFI_HANDLE handle;
    std::vector<uint8_t> data;
    EFI_STATUS probe_status;    // of the call without a buffer
    EFI_STATUS load_status;
    UINTN reported_size;        // what a successful load reports (default: data size)
    std::vector<const EFI_DEVICE_PATH_PROTOCOL *> paths; // FilePath of every call
};

struct fake_volume_state {
    std::deque<fake_volume> volumes;
    std::deque<fake_open> opens;
    std::vector<std::pair<fake_volume *, std::u16string>> opened; // every Open call
    std::vector<std::pair<std::u16string, std::vector<uint8_t>>> text_paths;
    std::vector<std::u16string> converted; // every ConvertTextToDevicePath text
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL from_text;
    fake_load_file2 load_file2;
    EFI_STATUS measure_status;
    std::vector<std::pair<UINT32, UINT32>> measured; // address, size
};

extern fake_volume_state fake_vol;

// Call after fake_firmware_start: no volumes, no text protocol, no RAM disk.
void fake_volumes_start();
fake_volume *fake_add_volume();
fake_file *fake_add_file(fake_volume *volume, const std::u16string &name,
                         const std::vector<uint8_t> &data);
// Installs EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL.
void fake_install_text_protocol();
// text converts to: the file system of volume, then the given nodes (raw
// bytes, ending with an end node or not). A null volume gives a path that no
// file system claims.
void fake_text_path(const std::u16string &text, fake_volume *volume,
                    const std::vector<uint8_t> &nodes);
// Node helpers.
std::vector<uint8_t> fake_file_path_node(const std::u16string &path, bool with_nul = true);
std::vector<uint8_t> fake_end_node();
// The Load File 2 handle on the vendor path, offering data.
fake_load_file2 *fake_install_load_file2(const std::vector<uint8_t> &data);
// Files and roots still open.
unsigned fake_open_count();
std::vector<uint8_t> fake_bytes(size_t size, uint8_t seed);

// A case's "what" as a GoogleTest name: every character but letters and
// digits becomes '_'. Pass as the name generator of INSTANTIATE_TEST_SUITE_P.
struct case_name {
    template <typename Info> std::string operator()(const Info &info) const
    {
        std::string s = info.param.what;
        for (char &ch : s)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return s;
    }
};
