// The test kernel of the firmware path: besides what it received and
// whether it arrived intact, it reads the device tree the EFI stub built
// ("/chosen"), the published memory map and the system table's
// configuration tables, and reports them as key=value fields through ARM
// semihosting. It runs with the MMU off, so addresses the firmware turned
// virtual are translated back through the memory map.
#include "../kernel/report.h"

namespace {

uint32_t le32(uintptr_t a)
{
    return *reinterpret_cast<const volatile uint32_t *>(a);
}

// The same, byte by byte, for words that may be unaligned.
uint32_t le32_at(const volatile uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16_at(const volatile uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint64_t le64(uintptr_t a)
{
    return uint64_t(le32(a)) | uint64_t(le32(a + 4)) << 32;
}

bool same(const uint8_t *a, const uint8_t *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

bool equal_str(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

struct chosen_props {
    const uint8_t *bootargs;
    uint32_t bootargs_len;
    uint32_t systab, mmap, mmap_size, desc_size, desc_ver;
    int found; // how many of the five zarvo properties were there
    bool lengths_ok;
};

// Walks the structure block for the properties of "/chosen".
void read_chosen(const uint8_t *fdt, chosen_props *c)
{
    const uint8_t *p = fdt + be32(fdt + 8);
    const char *strings = reinterpret_cast<const char *>(fdt + be32(fdt + 12));
    int depth = 0;
    bool in_chosen = false;
    c->lengths_ok = true;
    for (;;) {
        uint32_t token = be32(p);
        p += 4;
        if (token == 1) { // begin node
            const char *name = reinterpret_cast<const char *>(p);
            size_t n = 0;
            while (name[n])
                n++;
            p += (n + 4) & ~3u;
            depth++;
            in_chosen = depth == 2 && equal_str(name, "chosen");
        } else if (token == 2) { // end node
            depth--;
            in_chosen = false;
        } else if (token == 3) { // property
            uint32_t len = be32(p), name_off = be32(p + 4);
            const uint8_t *value = p + 8;
            p += 8 + ((len + 3) & ~3u);
            if (!in_chosen)
                continue;
            const char *name = strings + name_off;
            if (equal_str(name, "bootargs")) {
                c->bootargs = value;
                c->bootargs_len = len;
            } else if (equal_str(name, "zarvo,uefi-system-table")) {
                c->systab = be32(value + 4);
                c->lengths_ok &= len == 8 && be32(value) == 0;
                c->found++;
            } else if (equal_str(name, "zarvo,uefi-mmap-start")) {
                c->mmap = be32(value + 4);
                c->lengths_ok &= len == 8 && be32(value) == 0;
                c->found++;
            } else if (equal_str(name, "zarvo,uefi-mmap-size")) {
                c->mmap_size = be32(value);
                c->lengths_ok &= len == 4;
                c->found++;
            } else if (equal_str(name, "zarvo,uefi-mmap-desc-size")) {
                c->desc_size = be32(value);
                c->lengths_ok &= len == 4;
                c->found++;
            } else if (equal_str(name, "zarvo,uefi-mmap-desc-ver")) {
                c->desc_ver = be32(value);
                c->lengths_ok &= len == 4;
                c->found++;
            }
        } else if (token == 4) { // nop
        } else {
            break; // end, or something broken
        }
    }
}

const uint64_t runtime_bit = 1ull << 63;

struct memory_map {
    uintptr_t start;
    uint32_t size, stride;
};

// A pointer the firmware may have made virtual, as a physical address.
uintptr_t physical(const memory_map &m, uint32_t v)
{
    for (uint32_t off = 0; m.stride && off + m.stride <= m.size; off += m.stride) {
        uintptr_t d = m.start + off;
        if (!(le64(d + 32) & runtime_bit))
            continue;
        uint64_t virt = le64(d + 16), pages = le64(d + 24);
        if (v >= virt && v < virt + pages * 4096)
            return static_cast<uintptr_t>(le64(d + 8) + (v - virt));
    }
    return v;
}

const uint8_t memreserve_guid[16] = {0xc6, 0xb0, 0x8e, 0x88, 0xde, 0x8e, 0xf5, 0x4f,
                                     0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2};
const uint8_t memory_map_guid[16] = {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42,
                                     0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4};
const uint8_t cpu_state_guid[16] = {0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49,
                                    0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2};
const uint8_t framebuffer_guid[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                      0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};

const uint8_t initrd_guid[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};

// The TPM event-log table and the random-seed table.
const uint8_t event_log_guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                    0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
// The firmware's TCG2 final-events table.
const uint8_t final_events_guid[16] = {0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42,
                                       0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25};
const uint8_t random_seed_guid[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                      0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};


// Whether a log event's data is the stub's tagged event: its id, then the
// text with its NUL.
bool is_tagged_event(const volatile uint8_t *data, uint32_t data_size, uint32_t id,
                     const char *text, uint32_t text_size)
{
    if (data_size != 8 + text_size || le32_at(data) != id || le32_at(data + 4) != text_size)
        return false;
    for (uint32_t i = 0; i < text_size; i++)
        if (data[8 + i] != uint8_t(text[i]))
            return false;
    return true;
}

// One byte string in hex.
void put_hex_bytes(report_line &l, const volatile uint8_t *p, uint32_t n)
{
    char two[3] = {};
    for (uint32_t i = 0; i < n; i++) {
        two[0] = "0123456789abcdef"[p[i] >> 4];
        two[1] = "0123456789abcdef"[p[i] & 15];
        put(l, two);
    }
}

// What a walk of TPM log events found of the stub's own measurements into
// PCR 9 (EV_EVENT_TAG): the load options and the initrd, whose digests
// (algorithm id and value in hex) go on a line of their own for the runner
// to compare with the RAM disk it gave.
struct stub_events {
    uint32_t events;
    bool options;
    uint32_t initrd;
    report_line *digests;
};

// One crypto-agile event at e, its digests sized by the log's header event:
// its size, or 0 when it does not fit in room bytes. Counted into found
// unless that is null.
uint32_t visit_event(const volatile uint8_t *log, const volatile uint8_t *e, uint32_t room,
                     stub_events *found)
{
    static const char options_tag[] = "LOADED_IMAGE::LoadOptions";
    static const char initrd_tag[] = "Zarvo initrd";
    uint32_t algorithms = le32_at(log + 56);
    if (room < 16 || algorithms >= 16)
        return 0;
    uint32_t pcr = le32_at(e), type = le32_at(e + 4), count = le32_at(e + 8);
    uint32_t p = 12;
    const volatile uint8_t *digest[16];
    uint16_t digest_id[16], digest_size[16];
    for (uint32_t d = 0; d < count && d < 16 && p + 2 <= room; d++) {
        uint16_t id = le16_at(e + p);
        p += 2;
        digest_id[d] = id;
        digest[d] = e + p;
        digest_size[d] = 0;
        for (uint32_t a = 0; a < algorithms; a++) {
            const volatile uint8_t *entry = log + 60 + 4 * a;
            if (le16_at(entry) == id) {
                digest_size[d] = le16_at(entry + 2);
                p += digest_size[d];
                break;
            }
        }
    }
    if (count >= 16 || p + 4 > room)
        return 0;
    uint32_t data_size = le32_at(e + p);
    const volatile uint8_t *data = e + p + 4;
    if (data_size > room - p - 4)
        return 0;
    if (found == nullptr)
        return p + 4 + data_size;
    found->events++;
    if (pcr == 9 && type == 6) {
        found->options |= is_tagged_event(data, data_size, 0x8f3b22ed, options_tag,
                                          sizeof options_tag);
        if (is_tagged_event(data, data_size, 0x8f3b22ec, initrd_tag, sizeof initrd_tag)) {
            found->initrd++;
            for (uint32_t d = 0; d < count; d++) {
                put_hex(*found->digests, "alg", digest_id[d]);
                put(*found->digests, ":");
                put_hex_bytes(*found->digests, digest[d], digest_size[d]);
            }
        }
    }
    return p + 4 + data_size;
}

// The event-log table: its format, size and final-events count, and a walk
// of its crypto-agile events (which must end at its size), followed, as the
// kernel reads the log, by the events the firmware's final-events table
// gained after the table was made: those past its pre-boot size. The
// initrd is measured after the copy, so its event is one of those.
void put_event_log(report_line &l, report_line &digests, uintptr_t table, uintptr_t final_events)
{
    const volatile uint8_t *log = reinterpret_cast<const volatile uint8_t *>(table + 9);
    uint32_t size = le32(table), preboot = le32(table + 4);
    put_hex(l, "tpm_version", *reinterpret_cast<const volatile uint8_t *>(table + 8));
    put_hex(l, "tpm_size", size);
    put_hex(l, "tpm_preboot", preboot);
    stub_events found = {0, false, 0, &digests};
    uint32_t off = 0;
    if (size >= 64 && *reinterpret_cast<const volatile uint8_t *>(table + 8) == 2) {
        off = 32 + le32_at(log + 28);
        while (uint32_t n = visit_event(log, log + off, size - off, &found))
            off += n;
    }
    put_hex(l, "tpm_events", found.events);
    // The table's size ends exactly after the last event.
    put_flag(l, "tpm_whole", off == size);
    put_flag(l, "tpm_tag9", found.options);
    if (final_events && off == size && size) {
        const volatile uint8_t *e = reinterpret_cast<const volatile uint8_t *>(final_events + 16);
        const uint32_t room = 0x10000; // far beyond what a boot logs late
        uint32_t count = le32(final_events + 8), at = 0;
        for (uint32_t i = 0; i < count && at < room; i++) {
            uint32_t n = visit_event(log, e + at, room - at, at >= preboot ? &found : nullptr);
            if (n == 0)
                break;
            at += n;
        }
    }
    put_hex(l, "tpm_initrd_events", found.initrd);
}

// The initrd table: where the RAM disk lies, its size and a byte-wise
// checksum of its content (FNV-1a) for the runner to compare.
void put_initrd(report_line &l, uintptr_t table)
{
    uint32_t rd = le32(table), size = le32(table + 4), h = 0x811c9dc5;
    const volatile uint8_t *p = reinterpret_cast<const volatile uint8_t *>(rd);
    for (uint32_t i = 0; i < size; i++)
        h = (h ^ p[i]) * 0x01000193;
    put_flag(l, "initrd_paged", (rd & 0xfff) == 0);
    put_hex(l, "initrd_size", size);
    put_hex(l, "initrd_sum", h);
}

// Whether the root node's "model" is the test tree's own, the one a "dtb="
// file carries.
bool model_is_dtb_file(const uint8_t *fdt)
{
    const uint8_t *p = fdt + be32(fdt + 8);
    const char *strings = reinterpret_cast<const char *>(fdt + be32(fdt + 12));
    if (be32(p) != 1)
        return false;
    p += 4;
    while (*p)
        p++;
    p = reinterpret_cast<const uint8_t *>((reinterpret_cast<uintptr_t>(p) + 4) & ~uintptr_t(3));
    while (be32(p) == 3 || be32(p) == 4) {
        if (be32(p) == 4) {
            p += 4;
            continue;
        }
        uint32_t len = be32(p + 4);
        if (equal_str(strings + be32(p + 8), "model"))
            return equal_str(reinterpret_cast<const char *>(p + 12), "zarvo,efi-test-dtb-file");
        p += 12 + ((len + 3) & ~3u);
    }
    return false;
}

uint16_t le16(uintptr_t a)
{
    return *reinterpret_cast<const volatile uint16_t *>(a);
}

// The framebuffer record: 64 bytes at fixed offsets, two words unaligned.

void put_framebuffer(report_line &l, uintptr_t fb)
{
    put_hex(l, "fb_kind", *reinterpret_cast<const volatile uint8_t *>(fb + 0x0f));
    put_hex(l, "fb_width", le16(fb + 0x12));
    put_hex(l, "fb_height", le16(fb + 0x14));
    put_hex(l, "fb_depth", le16(fb + 0x16));
    put_hex(l, "fb_base", le32(fb + 0x18));
    put_hex(l, "fb_size", le32(fb + 0x1c));
    put_hex(l, "fb_line", le16(fb + 0x24));
    put_hex(l, "fb_red", le16(fb + 0x26));
    put_hex(l, "fb_blue", le16(fb + 0x2a));
    put_hex(l, "fb_flags", le32_at(reinterpret_cast<const volatile uint8_t *>(fb + 0x36)));
}

// QEMU virt's PCI configuration space (ECAM, bus 0): the Command register
// of the first PCI-to-PCI bridge, or "none".
const uintptr_t virt_ecam = 0x3f000000;

void put_pci_bridge(report_line &l)
{
    for (uint32_t dev = 0; dev < 32; dev++) {
        uintptr_t cfg = virt_ecam + (dev << 15);
        if (le16(cfg) == 0xffff || le16(cfg + 0x0a) != 0x0604)
            continue;
        put_hex(l, "pci_bridge_cmd", le16(cfg + 0x04));
        return;
    }
    put(l, " pci_bridge_cmd=none");
}

// The boot image where the firmware loaded it: a loader-code region whose
// page starts with the image's first word and has the boot-image magic.
uintptr_t find_image(const memory_map &m)
{
    for (uint32_t off = 0; off + m.stride <= m.size; off += m.stride) {
        uintptr_t d = m.start + off;
        if (le32(d) != 1) // EfiLoaderCode
            continue;
        uintptr_t start = static_cast<uintptr_t>(le64(d + 8));
        uint32_t pages = static_cast<uint32_t>(le64(d + 24));
        for (uint32_t i = 0; i < pages; i++) {
            uintptr_t p = start + i * 4096;
            if (le32(p) == 0xe2255a4d && le32(p + 0x24) == 0x016f2818)
                return p;
        }
    }
    return 0;
}

// The global offset table opens ".data" (BaseOfData of the PE header). Each
// of its words must have been given the load offset exactly once: then it
// points into the loaded image. Without the fix-up it holds a link-time
// address, after two it lies a load offset beyond the image.
bool got_fixed_once(uintptr_t image)
{
    uintptr_t optional = image + le32(image + 0x3c) + 24;
    uint32_t data = le32(optional + 24), size_of_image = le32(optional + 56);
    uint32_t entry = le32(image + data);
    return entry - image >= data && entry - image < size_of_image;
}

// The end of this kernel's zero-initialised data and stack (the linker
// script's), past the last byte the kernel writes of its own.
extern "C" const uint8_t __bss_end[];

// Whether every byte of [lo, hi) lies in memory the loader owns (loader data
// in the memory map handed over, from one descriptor to the next); when not,
// where the first byte outside lies and the type of its descriptor (0xff:
// none lists it).
struct ownership {
    bool owned;
    uint32_t foreign_at, foreign_type;
};

ownership loader_owns(const memory_map &m, uint64_t lo, uint64_t hi)
{
    uint64_t at = lo;
    while (at < hi) {
        uint32_t type = 0xff;
        uint64_t end = at;
        for (uint32_t off = 0; off + m.stride <= m.size; off += m.stride) {
            uintptr_t d = m.start + off;
            uint64_t phys = le64(d + 8), pages = le64(d + 24);
            if (at >= phys && at < phys + pages * 4096) {
                type = le32(d);
                end = phys + pages * 4096;
                break;
            }
        }
        if (type != 2) // EfiLoaderData
            return {false, static_cast<uint32_t>(at), type};
        at = end;
    }
    return {true, 0, 0};
}

} // namespace

void kernel_main(const entry_record *rec)
{
    const uint8_t *base = _start;
    size_t size;
    const bool intact = image_intact(&size);

    report_line l;
    start_report(l, "ZARVO-EFI-KERNEL", rec);
    // The initrd's measurement as the TPM event log holds it.
    report_line digests;
    digests.len = 0;
    put(digests, "ZARVO-EFI-INITRD-DIGESTS");
    put_hex(l, "base", reinterpret_cast<uintptr_t>(base));
    put_flag(l, "intact", intact);

    const uint8_t *fdt = reinterpret_cast<const uint8_t *>(rec->r2);
    const bool has_fdt = rec->r2 && (rec->r2 & 7) == 0 && be32(fdt) == 0xd00dfeed;
    put_flag(l, "fdt", has_fdt);
    chosen_props c = {};
    if (has_fdt) {
        put_hex(l, "fdt_size", be32(fdt + 4));
        put_flag(l, "fdt_reservations", be32(fdt + be32(fdt + 16) + 12) != 0 ||
                                            be32(fdt + be32(fdt + 16) + 4) != 0);
        read_chosen(fdt, &c);
        put_hex(l, "chosen_props", c.found);
        put_flag(l, "chosen_lengths", c.lengths_ok);
        put_hex(l, "systab", c.systab);
        put_hex(l, "mmap_size", c.mmap_size);
        put_hex(l, "desc_size", c.desc_size);
        put_hex(l, "desc_ver", c.desc_ver);
    }

    if (c.found == 5 && c.desc_size >= 40) {
        memory_map m = {c.mmap, c.mmap_size, c.desc_size};
        // Runtime regions: all at their physical address (novamap), or all
        // laid out upwards from 512 MiB keeping their low 16 bits.
        uint32_t runtime = 0;
        bool identity = true, laid_out = true;
        uint64_t last_end = 0x20000000;
        bool kernel_region = false;
        for (uint32_t off = 0; off + m.stride <= m.size; off += m.stride) {
            uintptr_t d = m.start + off;
            uint32_t type = le32(d);
            uint64_t phys = le64(d + 8), virt = le64(d + 16), pages = le64(d + 24);
            uint64_t reserve = reinterpret_cast<uintptr_t>(base) - 0x5000;
            if (type == 2 && phys <= reserve && reserve + 0x2000000 <= phys + pages * 4096)
                kernel_region = true;
            if (!(le64(d + 32) & runtime_bit))
                continue;
            runtime++;
            identity &= virt == phys;
            laid_out &= virt >= last_end && (virt & 0xffff) == (phys & 0xffff);
            // The first region starts at 512 MiB, aligned up at most 2 MiB.
            if (runtime == 1)
                laid_out &= virt < 0x20200000 + 0x10000;
            last_end = virt + pages * 4096;
        }
        put_hex(l, "rt_count", runtime);
        put_flag(l, "rt_identity", runtime && identity);
        put_flag(l, "rt_virtual", runtime && laid_out);
        put_flag(l, "kernel_region", kernel_region);
        // From the 16 KiB the hand-over may use below the image address to
        // the end of the zero-initialised data: all the stub's own.
        const uintptr_t end = reinterpret_cast<uintptr_t>(__bss_end);
        put_hex(l, "kernel_span", static_cast<uint32_t>(end - reinterpret_cast<uintptr_t>(base)));
        ownership own = loader_owns(m, reinterpret_cast<uintptr_t>(base) - 0x4000, end);
        put_flag(l, "kernel_owned", own.owned);
        if (!own.owned) {
            put_hex(l, "foreign_at", own.foreign_at);
            put_hex(l, "foreign_type", own.foreign_type);
        }
        uintptr_t image = find_image(m);
        put_hex(l, "image", image);
        put_flag(l, "got_once", image && got_fixed_once(image));

        // The system table and the configuration tables for the kernel.
        uintptr_t st = c.systab;
        bool signature = le32(st) == 0x20494249 && le32(st + 4) == 0x54535953;
        put_flag(l, "st_signature", signature);
        bool memreserve = false, memmap = false, memmap_match = false;
        uintptr_t cpu = 0, framebuffer = 0, initrd = 0;
        uintptr_t event_log = 0, final_events = 0, random_seed = 0;
        if (signature) {
            uint32_t n = le32(st + 64);
            uintptr_t tables = physical(m, le32(st + 68));
            for (uint32_t i = 0; i < n && i < 64; i++) {
                const uint8_t *entry = reinterpret_cast<const uint8_t *>(tables + 20 * i);
                uintptr_t table = physical(m, le32(tables + 20 * i + 16));
                if (same(entry, memreserve_guid, 16))
                    memreserve = le32(table) == 0 && le32(table + 4) == 0 && le64(table + 8) == 0;
                if (same(entry, memory_map_guid, 16)) {
                    memmap = true;
                    memmap_match = table + 24 == m.start && le32(table) == m.size &&
                                   le32(table + 4) == m.stride;
                }
                if (same(entry, cpu_state_guid, 16))
                    cpu = table;
                if (same(entry, framebuffer_guid, 16))
                    framebuffer = table;
                if (same(entry, initrd_guid, 16))
                    initrd = table;
                if (same(entry, event_log_guid, 16))
                    event_log = table;
                if (same(entry, final_events_guid, 16))
                    final_events = table;
                if (same(entry, random_seed_guid, 16))
                    random_seed = table;
            }
        }
        put_flag(l, "memreserve", memreserve);
        put_flag(l, "memmap_table", memmap);
        put_flag(l, "memmap_match", memmap_match);
        put_flag(l, "cpu_state", cpu != 0);
        // The CPU-state record as the stub wrote it, for the runner to hold
        // against this kernel's own CPSR and SCTLR and the console.
        if (cpu) {
            put_hex(l, "cpsr_entry", le32(cpu));
            put_hex(l, "control_entry", le32(cpu + 4));
            put_hex(l, "cpsr_exit", le32(cpu + 8));
            put_hex(l, "control_exit", le32(cpu + 12));
        }
        put_flag(l, "fb", framebuffer != 0);
        if (framebuffer)
            put_framebuffer(l, framebuffer);
        put_pci_bridge(l);
        put_flag(l, "initrd", initrd != 0);
        if (initrd)
            put_initrd(l, initrd);
        put_flag(l, "dtb_file", model_is_dtb_file(fdt));
        put_flag(l, "tpm_log", event_log != 0);
        if (event_log)
            put_event_log(l, digests, event_log, final_events);
        put_hex(l, "rng_seed", random_seed ? le32(random_seed) : 0);
    }
    emit(l);
    emit(digests);

    put(l, "ZARVO-EFI-BOOTARGS ");
    if (c.bootargs) {
        put(l, "[");
        put_n(l, reinterpret_cast<const char *>(c.bootargs), c.bootargs_len);
        put(l, "]");
        put_flag(l, "terminated", c.bootargs_len && c.bootargs[c.bootargs_len - 1] == 0);
    } else {
        put(l, "none");
    }
    emit(l);

    // SYS_EXIT_EXTENDED: ADP_Stopped_ApplicationExit with the exit status.
    exit_emulator(intact ? 0 : 1);
}
