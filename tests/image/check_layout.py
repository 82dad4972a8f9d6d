#!/usr/bin/python3
"""Checks a built boot image's layout with a PE/COFF reader that was not
written here (Debian's python3-pefile) and against the values of the header
words, the size table and the payload's size word.

usage: check_layout.py IMAGE BSS_SIZE   (IMAGE.elf beside it, from mkimage)
"""
import lzma
import struct
import subprocess
import sys

import pefile


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return {f[2]: int(f[0], 16) for f in (l.split() for l in out.splitlines()) if len(f) == 3}


def check(path, bss_size):
    errors = []

    def expect(what, got, want):
        if got != want:
            errors.append("%s: %s, expected %s" % (what, hex(got) if isinstance(got, int) else got,
                                                   hex(want) if isinstance(want, int) else want))

    data = open(path, "rb").read()
    syms = symbols(path + ".elf")
    word = lambda off: struct.unpack_from("<I", data, off)[0]

    # Entry words and header words.
    expect("entry words", [word(i) for i in range(0, 0x24, 4)],
           [0xe2255a4d] * 2 + [0xe1a00000] * 6 + [0xea0003f6])
    expect("first bytes", data[:2], b"MZ")
    expect("magic", word(0x24), 0x016f2818)
    expect("start", word(0x28), 0)
    expect("end word = file length", word(0x2c), len(data))
    expect("byte order", data[0x30:0x34], b"\x01\x02\x03\x04")
    expect("size table mark", word(0x34), 0x45454545)
    expect("PE header offset", word(0x3c), 0x40)

    # The size table and the size word.
    table = word(0x38)
    expect("size table offset", table, syms["image_size_table"])
    size_word_at = word(table + 8)
    expect("size table", [word(table + 4 * i) for i in range(7)],
           [6, 0x5a534c4b, size_word_at, bss_size, 0x8000, 0x10000, 0])
    start = syms["__payload_start"]
    stream = data[start:size_word_at]
    dec = lzma.LZMADecompressor(lzma.FORMAT_XZ)
    kernel = dec.decompress(stream)
    expect("stream ends at the size word", (dec.eof, len(dec.unused_data)), (True, 0))
    expect("size word = decompressed size", word(size_word_at), len(kernel))
    expect("stream length multiple of 4", len(stream) % 4, 0)
    expect("zero-initialised data starts at the end of the file", syms["__bss_start"], len(data))

    # The PE/COFF view.
    pe = pefile.PE(data=data, fast_load=False)
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    expect("Machine", fh.Machine, 0x1c2)
    expect("NumberOfSections", fh.NumberOfSections, 2)
    expect("Characteristics", fh.Characteristics, 0x306)
    expect("SizeOfOptionalHeader", fh.SizeOfOptionalHeader, 0x90)
    expect("Magic (PE32)", oh.Magic, 0x10b)
    expect("NumberOfRvaAndSizes", oh.NumberOfRvaAndSizes, 6)
    expect("data directories", [(d.VirtualAddress, d.Size) for d in oh.DATA_DIRECTORY], [(0, 0)] * 6)
    expect("Subsystem", oh.Subsystem, 10)
    expect("ImageBase", oh.ImageBase, 0)
    expect("alignments", (oh.SectionAlignment, oh.FileAlignment), (0x1000, 0x200))
    expect("SizeOfHeaders", oh.SizeOfHeaders, 0x1000)
    expect("AddressOfEntryPoint", oh.AddressOfEntryPoint, syms["uefi_image_entry"])
    text, dat = pe.sections
    expect("section names", [s.Name.rstrip(b"\0") for s in pe.sections], [b".text", b".data"])
    expect(".text start", (text.VirtualAddress, text.PointerToRawData), (0x1000, 0x1000))
    expect(".text raw = virtual", text.SizeOfRawData, text.Misc_VirtualSize)
    expect(".text ends at a 4 KiB boundary", (0x1000 + text.SizeOfRawData) % 0x1000, 0)
    expect(".text holds the size word", size_word_at + 4 <= 0x1000 + text.SizeOfRawData, True)
    expect(".text characteristics", text.Characteristics, 0x60000020)
    expect(".data start", (dat.VirtualAddress, dat.PointerToRawData), (0x1000 + text.SizeOfRawData,) * 2)
    expect(".data raw ends the file", dat.PointerToRawData + dat.SizeOfRawData, len(data))
    expect(".data raw size multiple of 0x200", dat.SizeOfRawData % 0x200, 0)
    expect(".data virtual size multiple of 0x200", dat.Misc_VirtualSize % 0x200, 0)
    expect(".data characteristics", dat.Characteristics, 0xc0000040)
    expect("global offset table first in .data", syms["__got_start"], dat.VirtualAddress)
    expect("SizeOfCode", oh.SizeOfCode, text.SizeOfRawData)
    expect("SizeOfInitializedData", oh.SizeOfInitializedData, dat.Misc_VirtualSize)
    expect("BaseOfCode, BaseOfData", (oh.BaseOfCode, oh.BaseOfData), (0x1000, dat.VirtualAddress))
    expect("SizeOfImage", oh.SizeOfImage, dat.VirtualAddress + dat.Misc_VirtualSize)
    # The firmware allocates the zero-initialised data, stack and heap with
    # the image: SizeOfImage reaches the heap's end (rounded up to 0x200).
    expect("SizeOfImage covers the heap", syms["__heap_end"] <= oh.SizeOfImage < syms["__heap_end"] + 0x200, True)
    expect("heap = 64 KiB from the stack top", syms["__heap_end"] - syms["__stack_top"], 0x10000)
    expect("stack = 4 KiB after the zero-initialised data", syms["__stack_top"] - syms["__bss_end"], 0x1000)
    expect("filler after the section table", [word(0x138), word(0x13c)], [0xe320f000] * 2)
    expect("rest of the header zero", data[0x140:0x1000], bytes(0x1000 - 0x140))
    return errors


def main():
    errors = check(sys.argv[1], int(sys.argv[2], 0))
    for e in errors:
        print("FAIL: " + e)
    if not errors:
        print("ok: %s" % sys.argv[1])
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
