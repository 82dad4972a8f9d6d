#!/usr/bin/python3
"""`make run`: boots the image built around the test kernel under QEMU's own
loader, prints the QEMU command and ends with a verdict on what the kernel
received. Exit status 0 only when the kernel reported and all was as a kernel
expects it; 128 + the signal when stopped by SIGINT (Ctrl-C), SIGTERM or
SIGHUP, or 141 (as by SIGPIPE) when its output is closed. However it ends,
QEMU does not outlive it.

usage: run.py [--image IMAGE] [--time-limit SECONDS]
"""
import argparse
import ctypes
import os
import shlex
import signal
import subprocess
import sys
import time

# Its own real path, so that a symbolic link to it elsewhere works too.
ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "emu"))
from run_case import derived, parse_report  # noqa: E402

TIME_LIMIT = 30
TIME_LIMIT_MAX = 86400  # a day; far more than any boot takes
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
    """--time-limit: a whole number of seconds from 1 (at 0 QEMU would be
    stopped before it could boot anything) to a day (the wait takes no
    more)."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if 0 < value <= TIME_LIMIT_MAX:
        return value
    raise argparse.ArgumentTypeError("%r is not a whole number of seconds from 1 to %d"
                                     % (text, TIME_LIMIT_MAX))


class Stopped(Exception):
    """A signal asked the run to end; its status is 128 + the signal."""


STOP_SIGNALS = {signal.SIGINT: "interrupted", signal.SIGTERM: "stopped by SIGTERM",
                signal.SIGHUP: "stopped by SIGHUP"}
POLL = 0.1  # seconds between looks for a signal while QEMU runs
# While QEMU runs a signal is only noted, so that nothing cuts short the
# clean-up that stops QEMU; the wait for QEMU looks for it.
qemu_up = False
noted = []


def on_signal(signum, _frame):
    if qemu_up:
        noted.append(signum)
    else:
        raise Stopped(signum)


PR_SET_PDEATHSIG = 1


def start_qemu(cmd):
    """Starts QEMU, which the kernel kills should run.py die without its
    clean-up (by SIGKILL, which no handler sees)."""
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    parent = os.getpid()

    def die_with_parent():
        prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL))
        if os.getppid() != parent:  # gone before the request was made
            os._exit(1)

    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace",
                            preexec_fn=die_with_parent)


def boot(cmd, time_limit):
    """Runs QEMU: its exit status, its output and whether it ended by itself
    within the limit. Every way out of here, a signal or a fault in this
    tool among them, stops QEMU first."""
    global qemu_up
    deadline = time.monotonic() + time_limit
    proc = None
    qemu_up = True
    try:
        proc = start_qemu(cmd)
        while not noted:
            try:
                out, _ = proc.communicate(timeout=min(POLL, max(deadline - time.monotonic(), 0)))
                return proc.returncode, out, True
            except subprocess.TimeoutExpired:
                if time.monotonic() >= deadline:
                    proc.kill()
                    out, _ = proc.communicate()
                    return proc.returncode, out, False
        return None, "", False  # the signal is raised below
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        qemu_up = False
        if noted:
            raise Stopped(noted[0])


def main():
    for signum in STOP_SIGNALS:
        signal.signal(signum, on_signal)
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", default=os.path.join(ROOT, "build", "zarvo-test.img"),
                    help="a boot image made around the test kernel (default: the one "
                         "`make run` builds)")
    ap.add_argument("--time-limit", type=seconds, default=TIME_LIMIT, metavar="SECONDS",
                    help="how long to wait for the kernel's report, 1 to %d (default %d)"
                         % (TIME_LIMIT_MAX, TIME_LIMIT))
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
    try:
        status, out, ended = boot(cmd, args.time_limit)
    except OSError as e:
        print("FAIL: cannot start %s: %s" % (cmd[0], e.strerror))
        return 1
    print(out, end="")
    if not ended:
        print("FAIL: the kernel did not start within %d s (a damaged image or a fault "
              "before the kernel entry: the boot decompressor prints nothing)" % args.time_limit)
        return 1
    rep = parse_report(out)
    if rep is None:
        print("FAIL: QEMU exited with status %d before the kernel reported" % status)
        return 1
    lines, wrong = verdict(rep, status)
    for line in lines:
        print(line)
    if wrong:
        print("FAIL: " + "; ".join(wrong))
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    stopped = None
    try:
        try:
            status = main()
        except Stopped as e:
            stopped = e.args[0]
            print("run: " + STOP_SIGNALS[stopped], file=sys.stderr)
            status = 128 + stopped
        sys.stdout.flush()  # a closed output shows here, not at exit
    except BrokenPipeError:
        # Whoever read the output has gone (run.py | head): end as a program
        # that SIGPIPE stops, without a word; QEMU is not running then.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 128 + (stopped or signal.SIGPIPE)
    sys.exit(status)
