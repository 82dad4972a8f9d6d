// The fake volumes, files, device-path text and Load File 2 handle.
#include "fake_volumes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "../stub/fake_firmware.h"
#include "stub/tpm_measure.h"

// Serves file-system, text-to-path and Load File 2 calls from memory, and keeps its data and call
// records in one global that the tests read and change. fake_volumes_start must run first, since
// it rebuilds that global; a test then adds volumes, files and paths. The callbacks cast the
// protocol pointer they receive back to the fake object around it, which works only while protocol
// stays its first member. Volumes, files and opens sit in deques because appending to a deque
// leaves the existing elements in place, so pointers handed out earlier stay valid until the next
// start.
fake_volume_state fake_vol;

namespace {

const EFI_GUID file_system_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
const EFI_GUID file_info_guid = EFI_FILE_INFO_ID;
const EFI_GUID from_text_guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
const EFI_GUID load_file2_guid = EFI_LOAD_FILE2_PROTOCOL_GUID;

// The fake's own node for "the file system of volume n": hardware type,
// a private subtype, then n + 1 (0: no file system).
const uint8_t volume_node_type = 1, volume_node_subtype = 0xfe, volume_node_length = 8;

std::u16string wide(const CHAR16 *text)
{
    std::u16string s;
    for (; *text; text++)
        s.push_back(*text);
    return s;
}

fake_open *as_open(EFI_FILE_PROTOCOL *self)
{
    return reinterpret_cast<fake_open *>(self);
}

// A closed entry stays in fake_vol.opens. That is how a second Close can be noticed and how
// fake_open_count can find what was left open.
EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *self)
{
    fake_open *o = as_open(self);
    if (o->closed)
        ADD_FAILURE() << "Close called twice";
    o->closed = true;
    return EFI_SUCCESS;
}

// Fails for a root, which has no file, and for a closed file. Otherwise the size asked for is
// recorded before the outcome is chosen, so a Read that fails still shows up in asked.
EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer)
{
    fake_open *o = as_open(self);
    if (!o->file || o->closed)
        return EFI_INVALID_PARAMETER;
    fake_file *f = o->file;
    // Taken before the push, so the first Read uses pieces[0]. A 7-byte file with pieces {6} gives
    // 6 bytes, then the 1 that is left.
    size_t call = f->asked.size();
    f->asked.push_back(*size);
    if (f->read_status != EFI_SUCCESS)
        return f->read_status;
    size_t n = f->read_nothing ? 0 : std::min<size_t>(*size, f->data.size() - o->position);
    if (call < f->pieces.size())
        n = std::min(n, f->pieces[call]);
    std::memcpy(buffer, f->data.data() + o->position, n);
    o->position += n;
    // The claim rides only on bytes given, so a loop that trusts it still
    // ends, on the empty Read that follows.
    *size = n + (n != 0 ? f->claim_extra : 0);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size,
                                VOID *buffer)
{
    fake_open *o = as_open(self);
    if (!o->file || o->closed || !fake_same_guid(*type, file_info_guid))
        return EFI_UNSUPPORTED;
    if (o->file->info_status != EFI_SUCCESS)
        return o->file->info_status;
    const std::u16string &name = o->file->info_name.empty() ? o->file->name : o->file->info_name;
    // The terminator is counted and a unit is two bytes, so a 300-unit name needs 602 bytes after
    // the fixed fields.
    UINTN needed = offsetof(file_info_record, FileName) + (name.size() + 1) * 2;
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    file_info_record *info = static_cast<file_info_record *>(buffer);
    std::memset(info, 0, needed);
    info->Size = needed;
    // Comes from its own field, not from data, so a test can report a file of 4 GiB without
    // holding the bytes.
    info->FileSize = o->file->file_size;
    info->PhysicalSize = o->file->data.size();
    std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * 2);
    *size = needed;
    return EFI_SUCCESS;
}

fake_open *new_open(fake_volume *volume, fake_file *file)
{
    // emplace_back value-initialises the entry, so position starts at 0 and closed at false.
    fake_open &o = fake_vol.opens.emplace_back();
    o.volume = volume;
    o.file = file;
    o.protocol.Revision = 0x10000;
    o.protocol.Close = file_close;
    o.protocol.Read = file_read;
    o.protocol.GetInfo = file_get_info;
    // Only an open root can open files. The call is recorded before the search, so names that are
    // missing or refused appear in opened too. Names must match exactly, including case and
    // separators.
    o.protocol.Open = [](EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name,
                         UINT64 mode, UINT64 attributes) -> EFI_STATUS {
        fake_open *root = as_open(self);
        if (root->file || root->closed)
            return EFI_INVALID_PARAMETER;
        EXPECT_EQ(mode, EFI_FILE_MODE_READ);
        EXPECT_EQ(attributes, 0u);
        fake_vol.opened.push_back({root->volume, wide(name)});
        for (fake_file &f : root->volume->files) {
            if (f.name == wide(name)) {
                if (f.open_status != EFI_SUCCESS)
                    return f.open_status;
                *out = &new_open(root->volume, &f)->protocol;
                return EFI_SUCCESS;
            }
        }
        return EFI_NOT_FOUND;
    };
    return &o;
}

// Counts failed attempts as well. Each success makes a new root, which has to be closed separately
// from the files opened through it.
EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root)
{
    fake_volume *v = reinterpret_cast<fake_volume *>(self);
    v->open_volumes++;
    if (v->open_volume_status != EFI_SUCCESS)
        return v->open_volume_status;
    *root = &new_open(v, nullptr)->protocol;
    return EFI_SUCCESS;
}

// Returns a pointer into the bytes held by text_paths, not a new allocation. Text without an entry
// gives null.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI convert_text(const CHAR16 *text)
{
    fake_vol.converted.push_back(wide(text));
    for (auto &[t, bytes] : fake_vol.text_paths)
        if (t == wide(text))
            return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
    return nullptr;
}

EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path,
                            BOOLEAN boot_policy, UINTN *size, VOID *buffer)
{
    fake_load_file2 *lf = reinterpret_cast<fake_load_file2 *>(self);
    lf->paths.push_back(path);
    EXPECT_EQ(boot_policy, 0);
    // Without a buffer this is the size probe: it reports the data size and returns probe_status,
    // which is EFI_BUFFER_TOO_SMALL unless a test changes it.
    if (!buffer) {
        *size = lf->data.size();
        return lf->probe_status;
    }
    if (lf->load_status != EFI_SUCCESS)
        return lf->load_status;
    if (*size < lf->data.size()) {
        *size = lf->data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, lf->data.data(), lf->data.size());
    *size = lf->reported_size;
    return EFI_SUCCESS;
}

// On a match, sets the device and moves *path past the node it recognised, so the caller continues
// with the rest of the path. On failure both outputs stay as they were.
EFI_STATUS locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                              EFI_HANDLE *device)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(*path);
    if (fake_same_guid(*guid, file_system_guid)) {
        if (p[0] != volume_node_type || p[1] != volume_node_subtype)
            return EFI_NOT_FOUND;
        uint32_t n;
        // Copied instead of read through a cast, because the path is a plain byte array with no
        // alignment guarantee for a 32-bit value.
        std::memcpy(&n, p + 4, 4);
        if (n == 0 || n > fake_vol.volumes.size())
            return EFI_NOT_FOUND;
        *device = fake_vol.volumes[n - 1].handle;
        *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(p) +
                                                             volume_node_length);
        return EFI_SUCCESS;
    }
    if (fake_same_guid(*guid, load_file2_guid)) {
        if (!fake_vol.load_file2.handle ||
            std::memcmp(p, &ramdisk_vendor_path, sizeof(ramdisk_vendor_path)) != 0)
            return EFI_NOT_FOUND;
        *device = fake_vol.load_file2.handle;
        *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(p) + 20);
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

} // namespace

void fake_volumes_start()
{
    // Destroying and rebuilding the object in place empties every container and zeroes the plain
    // fields, while the address of fake_vol stays the same.
    fake_vol.~fake_volume_state();
    new (&fake_vol) fake_volume_state();
    fake_vol.from_text.ConvertTextToDevicePath = convert_text;
    fake_vol.measure_status = EFI_SUCCESS;
    fake_fw().locate_device_path = locate_device_path;
    // The stub keeps the text protocol once it has found it. Clearing the pointer makes each test
    // start with a fresh lookup.
    text_to_device_path_protocol = nullptr;
}

fake_volume *fake_add_volume()
{
    fake_volume &v = fake_vol.volumes.emplace_back();
    v.protocol.Revision = 0x10000;
    v.protocol.OpenVolume = open_volume;
    v.open_volume_status = EFI_SUCCESS;
    v.handle = fake_install_protocol(nullptr, file_system_guid, &v.protocol);
    return &v;
}

fake_file *fake_add_file(fake_volume *volume, const std::u16string &name,
                         const std::vector<uint8_t> &data)
{
    fake_file &f = volume->files.emplace_back();
    f.name = name;
    f.data = data;
    f.file_size = data.size();
    f.open_status = f.info_status = f.read_status = EFI_SUCCESS;
    return &f;
}

void fake_install_text_protocol()
{
    fake_install_protocol(nullptr, from_text_guid, &fake_vol.from_text);
}

void fake_text_path(const std::u16string &text, fake_volume *volume,
                    const std::vector<uint8_t> &nodes)
{
    // Volumes are numbered from 1 in the order they were added. The second one gives the node 01
    // fe 08 00 02 00 00 00 on a little-endian host. With a null volume the loop does not run and n
    // stays 0, which locate_device_path rejects.
    uint32_t n = 0;
    for (size_t i = 0; volume && i < fake_vol.volumes.size(); i++)
        if (&fake_vol.volumes[i] == volume)
            n = i + 1;
    std::vector<uint8_t> bytes = {volume_node_type, volume_node_subtype, volume_node_length, 0};
    bytes.insert(bytes.end(), reinterpret_cast<uint8_t *>(&n), reinterpret_cast<uint8_t *>(&n) + 4);
    bytes.insert(bytes.end(), nodes.begin(), nodes.end());
    fake_vol.text_paths.push_back({text, bytes});
}

std::vector<uint8_t> fake_file_path_node(const std::u16string &path, bool with_nul)
{
    // The length covers the 4-byte header and is stored low byte first. Two units with a NUL give
    // 4 + 3 * 2 = 10; 300 units without one give 604, stored as 5c 02.
    size_t length = 4 + (path.size() + (with_nul ? 1 : 0)) * 2;
    std::vector<uint8_t> node = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                 static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    node.insert(node.end(), reinterpret_cast<const uint8_t *>(path.data()),
                reinterpret_cast<const uint8_t *>(path.data() + path.size()));
    if (with_nul)
        node.insert(node.end(), {0, 0});
    return node;
}

std::vector<uint8_t> fake_end_node()
{
    return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
}

fake_load_file2 *fake_install_load_file2(const std::vector<uint8_t> &data)
{
    fake_load_file2 &lf = fake_vol.load_file2;
    lf.protocol.LoadFile = load_file;
    lf.data = data;
    lf.probe_status = EFI_BUFFER_TOO_SMALL;
    lf.load_status = EFI_SUCCESS;
    lf.reported_size = data.size();
    lf.handle = fake_install_protocol(nullptr, load_file2_guid, &lf.protocol);
    return &lf;
}

unsigned fake_open_count()
{
    unsigned n = 0;
    for (const fake_open &o : fake_vol.opens)
        n += !o.closed;
    return n;
}

std::vector<uint8_t> fake_bytes(size_t size, uint8_t seed)
{
    std::vector<uint8_t> v(size);
    // Since 7 * 256 is a multiple of 256, the first two terms alone would repeat every 256 bytes.
    // Adding i >> 8 makes byte 256 differ from byte 0 by one, so data misplaced by 256 bytes is
    // noticed.
    for (size_t i = 0; i < size; i++)
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// The measurement of a RAM disk loaded through Load File 2, and the graphics
// options the command line would hand on.
EFI_STATUS extend_pcr_with_tag_event(UINT32 address, UINT32 size, UINT32 index)
{
    EXPECT_EQ(index, static_cast<UINT32>(TPM_EVENT_INITRD));
    // Recorded even when measure_status is a failure, so a test can check both the range and the
    // reaction to the error.
    fake_vol.measured.push_back({address, size});
    return fake_vol.measure_status;
}

extern "C" void parse_video_options(const char *) {}
