#!/usr/bin/python3
"""The image's relocation check (in tools/mkimage) against small links made
here: an absolute address stored in data must be refused; distances, numbers
and the start-up's table of link-time values pass."""
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
loader = importlib.machinery.SourceFileLoader("mkimage", os.path.join(ROOT, "tools", "mkimage"))
module_spec = importlib.util.spec_from_loader("mkimage", loader)
mkimage = importlib.util.module_from_spec(module_spec)
loader.exec_module(mkimage)

COMMON = """
	.text
	.global _start
_start:	b .
	.global boot_layout_words
boot_layout_words:
	.word boot_layout_words, 0, 0, 0, 0	@ link-time values, by design
distance:
	.word target - distance			@ position-independent
	.word number				@ a number, not an address
	.set number, 0x1234
	.global number
target:	.word 0
"""

CASES = [
    ("clean", COMMON, False),
    ("pointer in data", COMMON + "\t.data\n\t.word target\n", True),
    ("pointer in code", COMMON + "\t.text\n\t.word target\n", True),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, source, refused in CASES:
            src = os.path.join(tmp, "t.S")
            elf = os.path.join(tmp, "t.elf")
            with open(src, "w") as f:
                f.write(source)
            subprocess.run(["arm-none-eabi-gcc", "-nostdlib", "-Wl,--emit-relocs",
                            "-Wl,--no-warn-rwx-segments", src, "-o", elf], check=True)
            errors = mkimage.check_relocations(elf, mkimage.symbols(elf))
            ok = bool(errors) == refused
            print("%s: %s (%s)" % ("ok" if ok else "FAIL", name, errors or "no findings"))
            failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
