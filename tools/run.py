#!/usr/bin/python3
"""`make run`: boots the image built around the test kernel under QEMU's own
loader, prints the QEMU command and ends with a verdict on what the kernel
received. Exit status 0 only when the kernel reported and all was as a kernel
expects it; 130 when interrupted.

usage: run.py [--image IMAGE] [--time-limit SECONDS]
"""
import argparse
import os
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "emu"))
from run_case import derived, parse_report  # noqa: E402

TIME_LIMIT = 30
# QEMU's virt board: RAM from 0x40000000; its loader passes machine type
# 0xffffffff in r1. The kernel belongs at RAM start + 0x8000.
RAM_START = 0x40000000
KERNEL_BASE = RAM_START + 0x8000
MACHINE_TYPE = 0xffffffff
MODE_NAMES = {"svc": "supervisor", "hyp": "hypervisor", "usr": "user", "sys": "system"}
# What the verdict reads from the report; the kernel adds fdt_size only when
# it found a device tree.
REPORT_FIELDS = ("r0", "r1", "r2", "cpsr", "sctlr", "hsctlr", "base", "size", "intact", "fdt")


def qemu_command(image):
    return ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "256",
            "-display", "none", "-monitor", "none", "-nic", "none", "-serial", "null",
            "-semihosting-config", "enable=on,target=native", "-kernel", image]


def verdict(rep, status):
    """The lines that say what the kernel received, and the list of what was
    wrong (empty when all is well)."""
    lacking = [f for f in REPORT_FIELDS if f not in rep]
    if rep.get("fdt") == "1" and "fdt_size" not in rep:
        lacking.append("fdt_size")
    if lacking:
        # A cut or garbled line: nothing in it can be judged.
        wrong = ["the report lacks " + ", ".join(lacking)]
        if status != 0:
            wrong.append("QEMU exited with status %d" % status)
        return [], wrong
    d = derived(rep)
    wrong = []
    base, mode = rep.get("base"), d["mode"]
    lines = ["Kernel entered at 0x%08x in %s mode, IRQ and FIQ %s, MMU %s, data cache %s"
             % (base, MODE_NAMES.get(mode, mode), d["irqfiq"], d["mmu"], d["dcache"])]
    if base != KERNEL_BASE:
        wrong.append("entered at 0x%08x, not at RAM start + 0x8000 (0x%08x)" % (base, KERNEL_BASE))
    if mode != "svc":
        wrong.append("entered in %s mode, not supervisor mode" % MODE_NAMES.get(mode, mode))
    if d["irqfiq"] != "masked":
        wrong.append("IRQ and FIQ not both masked")
    if d["mmu"] != "off":
        wrong.append("MMU left on")
    if d["dcache"] != "off":
        wrong.append("data cache left on")

    size = rep.get("size", 0)
    if rep.get("intact") == "1":
        lines.append("Kernel image arrived intact (%d bytes, checksum matches)" % size)
    else:
        lines.append("Kernel image arrived damaged (%d bytes, checksum differs)" % size)
        wrong.append("the kernel's image arrived damaged")

    r0, r1, r2 = rep.get("r0"), rep.get("r1"), rep.get("r2")
    if rep.get("fdt") == "1":
        held = "a device tree of %d bytes" % rep.get("fdt_size", 0)
    else:
        held = "no device tree"
        wrong.append("r2 = 0x%08x holds no device tree" % r2)
    lines.append("r0 = 0x%08x, r1 = 0x%08x (machine type), r2 = 0x%08x: %s" % (r0, r1, r2, held))
    if r0 != 0:
        wrong.append("r0 = 0x%08x, not 0" % r0)
    if r1 != MACHINE_TYPE:
        wrong.append("r1 = 0x%08x, not the loader's machine type 0x%08x" % (r1, MACHINE_TYPE))
    if status != 0:
        wrong.append("QEMU exited with status %d" % status)
    return lines, wrong


def seconds(text):
    """--time-limit: a whole number of seconds, above 0 (at 0 QEMU would be
    stopped before it could boot anything)."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value > 0:
        return value
    raise argparse.ArgumentTypeError("%r is not a positive whole number of seconds" % text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", default=os.path.join(ROOT, "build", "zarvo-test.img"))
    ap.add_argument("--time-limit", type=seconds, default=TIME_LIMIT)
    args = ap.parse_args()
    shown = os.path.relpath(args.image)
    shown = args.image if shown.startswith("..") else shown
    # QEMU takes an empty file for an image that never reports, and the run
    # would wait out the whole limit; refuse it, and a missing one, before
    # QEMU starts.
    if not os.path.isfile(args.image):
        print("FAIL: no image at %s" % shown)
        return 1
    if os.path.getsize(args.image) == 0:
        print("FAIL: the image %s is empty" % shown)
        return 1
    cmd = qemu_command(shown)
    print(shlex.join(cmd))
    print("(waiting up to %d s for the test kernel's report)" % args.time_limit, flush=True)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace")
    try:
        out, _ = proc.communicate(timeout=args.time_limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        print(out, end="")
        print("FAIL: the kernel did not start within %d s (a damaged image or a fault "
              "before the kernel entry: the boot decompressor prints nothing)" % args.time_limit)
        return 1
    except KeyboardInterrupt:
        # Ctrl-C reaches QEMU as well, a SIGINT sent to this process alone
        # does not: either way QEMU must not outlive the run.
        proc.kill()
        proc.wait()
        raise
    print(out, end="")
    rep = parse_report(out)
    if rep is None:
        print("FAIL: QEMU exited with status %d before the kernel reported" % proc.returncode)
        return 1
    lines, wrong = verdict(rep, proc.returncode)
    for line in lines:
        print(line)
    if wrong:
        print("FAIL: " + "; ".join(wrong))
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("run: interrupted", file=sys.stderr)
        sys.exit(130)
