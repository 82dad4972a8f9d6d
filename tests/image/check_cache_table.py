#!/usr/bin/python3
"""Checks the processor cache table of a built boot image: every row's ID
value and mask, and the routine that each of its three slots runs, read from
the linked image (the slot's branch target named by the image's symbols).
QEMU models no caches, so a slot pointing at the wrong clean routine boots
just as well there; this is where it shows.

usage: check_cache_table.py IMAGE   (IMAGE.elf beside it, from mkimage)
"""
import struct
import subprocess
import sys

RETURN = 0xe1a0f00e  # mov pc, lr: the slot does nothing

V4 = ("enable_caches_vmsa_v4", "disable_caches_vmsa_v4")

# ID value, mask, caches on, caches off, clean; None: the slot returns.
ROWS = [
    (0x41000000, 0xff00f000, None, None, None),
    (0x41007000, 0xfff8fe00, None, None, None),
    (0x41807200, 0xffffff00) + V4 + (None,),
    (0x41007400, 0xff00ff00, "enable_caches_pmsa_v3", "disable_caches_pmsa_v3", "clean_caches_v3"),
    (0x41009400, 0xff00ff00, "enable_caches_pmsa_v4", "disable_caches_pmsa_v4", "clean_caches_pmsa_v4"),
    (0x41069260, 0xff0ffff0) + V4 + ("clean_caches_v5tej",),
    (0x00007000, 0x0000f000, None, None, None),
    (0x4401a100, 0xffffffe0) + V4 + ("clean_caches_read_evict",),
    (0x6901b110, 0xfffffff0) + V4 + ("clean_caches_read_evict",),
    (0x56056900, 0xffffff00) + V4 + ("clean_caches_read_evict",),
    (0x56158000, 0xfffff000) + V4 + ("clean_caches_v5tej",),
    (0x56050000, 0xff0f0000) + V4 + ("clean_caches_v5tej",),
    (0x66015261, 0xff01fff1, "enable_caches_impl66", "disable_caches_vmsa_v4", "clean_caches_impl66"),
    (0x00020000, 0x000f0000) + V4 + ("clean_caches_read_evict",),
    (0x00050000, 0x000f0000) + V4 + ("clean_caches_read_evict",),
    (0x00060000, 0x000f0000) + V4 + ("clean_caches_v5tej",),
    (0x0007b000, 0x000ff000, "enable_caches_vmsa_v6", "disable_caches_vmsa_v4", "clean_caches_v6"),
    (0x000f0000, 0x000f0000, "enable_caches_vmsa_v7", "disable_caches_vmsa_v7", "clean_caches_v7"),
    (0x00000000, 0x00000000, None, None, None),
]
ROW_WORDS = 5
SLOTS = ("caches on", "caches off", "clean")


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return {f[2]: int(f[0], 16) for f in (l.split() for l in out.splitlines()) if len(f) == 3}


def slot_target(insn, at):
    """The routine address an always-taken branch at `at` goes to, None for
    the return, or the instruction itself when it is neither."""
    if insn == RETURN:
        return None
    if insn >> 24 == 0xea:
        offset = (insn & 0xffffff) << 2
        if offset & 0x2000000:
            offset -= 0x4000000
        return at + 8 + offset
    return "instruction 0x%08x" % insn


def check(path):
    data = open(path, "rb").read()
    syms = symbols(path + ".elf")
    names = {}
    for name, addr in syms.items():
        names.setdefault(addr, []).append(name)
    table = syms["processor_cache_table"]  # linked at 0: address = file offset
    errors = []
    for r, (want_id, want_mask, *want_slots) in enumerate(ROWS):
        at = table + 4 * ROW_WORDS * r
        words = struct.unpack_from("<%dI" % ROW_WORDS, data, at)
        if words[:2] != (want_id, want_mask):
            errors.append("row %d: ID 0x%08x mask 0x%08x, expected 0x%08x 0x%08x"
                          % (r, words[0], words[1], want_id, want_mask))
        for s, (insn, want) in enumerate(zip(words[2:], want_slots)):
            got = slot_target(insn, at + 8 + 4 * s)
            if isinstance(got, int):
                ok = want is not None and syms.get(want) == got
                got = "/".join(names.get(got, ["0x%x" % got]))
            else:
                ok = got == want
            if not ok:
                errors.append("row %d %s slot: %s, expected %s" % (r, SLOTS[s], got or "none",
                                                                   want or "none"))
    return errors


def main():
    errors = check(sys.argv[1])
    for e in errors:
        print("FAIL: " + e)
    if not errors:
        print("ok: %d rows" % len(ROWS))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
