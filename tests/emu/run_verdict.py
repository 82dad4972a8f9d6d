#!/usr/bin/python3
"""Checks what `make run` (tools/run.py) says: on the test image, on a copy
whose payload the decoder refuses, on an image around a kernel that arrives
damaged, and, for reports no real boot here produces, its verdict alone.

usage: run_verdict.py good|payload-damaged|kernel-damaged|verdict
"""
import os
import subprocess
import sys
import tempfile

from run_case import ROOT, damage, elf_symbols, parse_report

sys.path.insert(0, os.path.join(ROOT, "tools"))
from run import verdict  # noqa: E402

RUN = os.path.join(ROOT, "tools", "run.py")
IMAGE = os.path.join(ROOT, "build", "zarvo-test.img")
KERNEL = os.path.join(ROOT, "build", "kernel", "test-kernel.bin")
SHORT_LIMIT = 5  # seconds: long enough for no boot that is to fail

GOOD = ("ZARVO-TEST-KERNEL r0=0x00000000 r1=0xffffffff r2=0x48000000 cpsr=0x800001d3 "
        "sctlr=0x00c55078 hsctlr=0x00000000 base=0x40008000 size=0x003d49cc intact=1 "
        "fdt=1 fdt_size=0x00100000")

# One field changed from GOOD, and what the verdict must say about it.
VERDICT_CASES = [
    ("r0=0x00000000", "r0=0x00000001", "r0 = 0x00000001, not 0"),
    ("r1=0xffffffff", "r1=0x00000183", "r1 = 0x00000183, not the loader's machine type"),
    ("fdt=1", "fdt=0", "r2 = 0x48000000 holds no device tree"),
    ("base=0x40008000", "base=0x40010000", "entered at 0x40010000, not at RAM start + 0x8000"),
    ("cpsr=0x800001d3", "cpsr=0x800001da", "entered in hypervisor mode, not supervisor mode"),
    ("cpsr=0x800001d3", "cpsr=0x80000113", "IRQ and FIQ not both masked"),
    ("sctlr=0x00c55078", "sctlr=0x00c55079", "MMU left on"),
    ("sctlr=0x00c55078", "sctlr=0x00c5507c", "data cache left on"),
    ("intact=1", "intact=0", "the kernel's image arrived damaged"),
]


def run(image, limit=None):
    cmd = [RUN, "--image", image] + (["--time-limit", str(limit)] if limit else [])
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=ROOT)
    print(p.stdout, end="")
    return p.returncode, p.stdout.splitlines()


def expect(status, lines, ok, last, image):
    errors = []
    if (status == 0) != ok:
        errors.append("exit status %d" % status)
    if not lines or not lines[-1].startswith(last):
        errors.append("last line %r, expected it to start with %r"
                      % (lines[-1] if lines else "", last))
    if ("qemu-system-arm -M virt" not in lines[0]
            or not lines[0].endswith(" -kernel " + image)):
        errors.append("first line is not the QEMU command: %r" % lines[0])
    return errors


def case_good():
    status, lines = run(IMAGE)
    errors = expect(status, lines, True, "OK", "build/zarvo-test.img")
    for want in ("Kernel entered at 0x40008000 in supervisor mode",
                 "Kernel image arrived intact",
                 "r2 = 0x48000000: a device tree of 1048576 bytes"):
        if not any(want in line for line in lines):
            errors.append("no line with %r" % want)
    return errors


def case_payload_damaged(tmp):
    syms = elf_symbols(IMAGE + ".elf")
    image = bytearray(open(IMAGE, "rb").read())
    damage(image, syms, "magic")
    path = os.path.join(tmp, "damaged.img")
    open(path, "wb").write(image)
    status, lines = run(path, SHORT_LIMIT)
    return expect(status, lines, False,
                  "FAIL: the kernel did not start within %d s" % SHORT_LIMIT, path)


def case_kernel_damaged(tmp):
    # The kernel's checksum no longer matches: the boot succeeds, the
    # kernel reports intact=0 and ends QEMU with status 1.
    kernel = bytearray(open(KERNEL, "rb").read())
    kernel[len(kernel) // 2] ^= 0x01
    kpath, ipath = os.path.join(tmp, "kernel.bin"), os.path.join(tmp, "kernel.img")
    open(kpath, "wb").write(kernel)
    subprocess.run([os.path.join(ROOT, "tools", "mkimage"), "--bss-size", "0x2000", kpath, ipath],
                   check=True, stdout=subprocess.DEVNULL)
    status, lines = run(ipath)
    errors = expect(status, lines, False, "FAIL: the kernel's image arrived damaged", ipath)
    if not any(line.endswith("QEMU exited with status 1") for line in lines):
        errors.append("the exit status 1 is not named")
    return errors


def case_verdict():
    errors = []
    lines, wrong = verdict(parse_report(GOOD), 0)
    if wrong:
        errors.append("good report judged wrong: %s" % wrong)
    for old, new, want in VERDICT_CASES:
        _, wrong = verdict(parse_report(GOOD.replace(old, new)), 0)
        if not any(w.startswith(want) for w in wrong):
            errors.append("%s: expected %r in %s" % (new, want, wrong))
    _, wrong = verdict(parse_report(GOOD), 3)
    if wrong != ["QEMU exited with status 3"]:
        errors.append("exit status 3: got %s" % wrong)
    return errors


def main():
    name = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        errors = {"good": case_good,
                  "payload-damaged": lambda: case_payload_damaged(tmp),
                  "kernel-damaged": lambda: case_kernel_damaged(tmp),
                  "verdict": case_verdict}[name]()
    for e in errors:
        print("FAIL: " + e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
