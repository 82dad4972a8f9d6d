#!/usr/bin/python3
"""Checks what `make run` (tools/run.py) says: on the test image, on a copy
whose payload the decoder refuses, on an image around a kernel that arrives
damaged, and, for reports no real boot here produces, its verdict alone; then
that a SIGINT ends it in one line with QEMU gone, and that it refuses what
cannot boot (no image, an empty one, a time limit below 1 s) at once.

usage: run_verdict.py good|payload-damaged|kernel-damaged|verdict|interrupt|refused
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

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
    # Without a tree the kernel writes no fdt_size: nothing lacks then.
    ("fdt=1 fdt_size=0x00100000", "fdt=0", "r2 = 0x48000000 holds no device tree"),
    # A report cut short or garbled names what it lacks.
    ("sctlr=0x00c55078 ", "", "the report lacks sctlr"),
    ("base=0x40008000 ", "", "the report lacks base"),
    ("r0=0x00000000 r1=0xffffffff ", "", "the report lacks r0, r1"),
    (" fdt_size=0x00100000", "", "the report lacks fdt_size"),
]


def run(image, limit=None):
    status, lines, _ = run_args(["--image", image] + (["--time-limit", str(limit)] if limit else []))
    return status, lines


def run_args(args):
    """Exit status, output lines (stderr among them) and seconds taken."""
    start = time.monotonic()
    p = subprocess.run([RUN] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, cwd=ROOT, timeout=120)
    print(p.stdout, end="")
    return p.returncode, p.stdout.splitlines(), time.monotonic() - start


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


def damaged_image(tmp):
    """A copy of the test image that never reports: QEMU runs until stopped."""
    syms = elf_symbols(IMAGE + ".elf")
    image = bytearray(open(IMAGE, "rb").read())
    damage(image, syms, "magic")
    path = os.path.join(tmp, "damaged.img")
    open(path, "wb").write(image)
    return path


def case_payload_damaged(tmp):
    path = damaged_image(tmp)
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
            errors.append("%r -> %r: expected %r in %s" % (old, new, want, wrong))
    _, wrong = verdict(parse_report(GOOD), 3)
    if wrong != ["QEMU exited with status 3"]:
        errors.append("exit status 3: got %s" % wrong)
    return errors


def qemu_children(pid):
    """The QEMU processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            stat = open("/proc/%s/stat" % entry).read()
        except (OSError, ValueError):
            continue
        # comm may hold spaces: the fields after it follow the last ')'.
        comm = stat[stat.find("(") + 1:stat.rfind(")")]
        if comm == "qemu-system-arm" and int(stat[stat.rfind(")") + 2:].split()[1]) == pid:
            found.append(int(entry))
    return found


def alive(pid):
    try:
        stat = open("/proc/%d/stat" % pid).read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2] != "Z"


def case_interrupt(tmp):
    # On an image that never reports QEMU runs until the limit; the SIGINT
    # comes long before. Ctrl-C signals the whole process group, QEMU too; a
    # SIGINT to run.py alone leaves QEMU to run.py to end.
    image = damaged_image(tmp)
    errors = []
    for name, to_group in (("SIGINT to run.py alone", False),
                           ("SIGINT to its process group, as Ctrl-C", True)):
        # SIGINT back to its default: a parent that ignores it (a background
        # job) would otherwise pass that on.
        p = subprocess.Popen([RUN, "--image", image, "--time-limit", "60"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=ROOT,
                             start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        deadline = time.monotonic() + 20
        qemu = []
        while not qemu and time.monotonic() < deadline and p.poll() is None:
            time.sleep(0.1)
            qemu = qemu_children(p.pid)
        if not qemu:
            p.kill()
            p.communicate()
            errors.append("%s: run.py started no QEMU" % name)
            continue
        time.sleep(0.5)  # into the wait for QEMU's output
        if to_group:
            os.killpg(p.pid, signal.SIGINT)
        else:
            os.kill(p.pid, signal.SIGINT)
        try:
            _, err = p.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
            errors.append("%s: run.py did not end" % name)
        deadline = time.monotonic() + 3
        while any(alive(q) for q in qemu) and time.monotonic() < deadline:
            time.sleep(0.1)
        for q in qemu:
            if alive(q):
                errors.append("%s: QEMU (pid %d) left running" % (name, q))
                os.kill(q, signal.SIGKILL)
        if p.returncode != 130:
            errors.append("%s: exit status %d, expected 130" % (name, p.returncode))
        if "Traceback" in err or err.splitlines() != ["run: interrupted"]:
            errors.append("%s: stderr %r, expected the one line 'run: interrupted'" % (name, err))
    return errors


def case_refused(tmp):
    # Each is refused before QEMU starts, far within the default 30 s limit,
    # in one line (argparse's usage line above its own).
    empty = os.path.join(tmp, "empty.img")
    open(empty, "wb").close()
    missing = os.path.join(tmp, "missing.img")
    rows = [
        (["--image", missing], 1, "FAIL: no image at " + missing),
        (["--image", empty], 1, "FAIL: the image %s is empty" % empty),
        (["--image", tmp], 1, "FAIL: no image at " + tmp),
        (["--time-limit", "0"], 2, "run.py: error: argument --time-limit: '0' is not a positive"),
        (["--time-limit", "-1"], 2, "run.py: error: argument --time-limit: '-1' is not a positive"),
        (["--time-limit", "x"], 2, "run.py: error: argument --time-limit: 'x' is not a positive"),
        # A positive limit passes, to the image check behind it.
        (["--time-limit", "7", "--image", missing], 1, "FAIL: no image at " + missing),
    ]
    errors = []
    for args, want_status, want in rows:
        status, lines, took = run_args(args)
        shown = " ".join(args)
        if status != want_status:
            errors.append("%s: exit status %d, expected %d" % (shown, status, want_status))
        if not lines or not lines[-1].startswith(want):
            errors.append("%s: last line %r, expected %r" % (shown, lines[-1] if lines else "", want))
        if len(lines) != (2 if want_status == 2 else 1):
            errors.append("%s: %d lines of output" % (shown, len(lines)))
        if took > 10:
            errors.append("%s: took %.0f s" % (shown, took))
    return errors


def main():
    name = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        errors = {"good": case_good,
                  "payload-damaged": lambda: case_payload_damaged(tmp),
                  "kernel-damaged": lambda: case_kernel_damaged(tmp),
                  "verdict": case_verdict,
                  "interrupt": lambda: case_interrupt(tmp),
                  "refused": lambda: case_refused(tmp)}[name]()
    for e in errors:
        print("FAIL: " + e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
