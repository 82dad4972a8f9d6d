#!/usr/bin/python3
"""Checks what `make run` (tools/run.py) says: on the test image, on a copy
whose payload the decoder refuses, on an image around a kernel that arrives
damaged, and, for reports no real boot here produces, its verdict alone; then
that a signal, a fault in the tool or its output closed ends it with QEMU
gone, and that it refuses what cannot boot (no image, an empty one, a time
limit out of range) at once. Every run is checked for a QEMU left behind.

usage: run_verdict.py good|payload-damaged|kernel-damaged|verdict|stopped|refused
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import uuid

from run_case import ROOT, damage, elf_symbols, parse_report

sys.path.insert(0, os.path.join(ROOT, "tools"))
import run as run_tool  # noqa: E402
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


MARK = "ZARVO_RUN_MARK"  # in the environment of a run and so of its QEMU


def marked(mark):
    """The processes (QEMU, once run.py is gone) whose environment holds
    mark: what a run left behind. Zombies are already ended."""
    found = []
    needle = ("%s=%s" % (MARK, mark)).encode() + b"\0"
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle in f.read() and alive(int(entry)):
                    found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


def left_running(mark):
    """Errors for what a finished run left running, which is then killed."""
    deadline = time.monotonic() + 3  # what run.py killed may take a moment
    while marked(mark) and time.monotonic() < deadline:
        time.sleep(0.1)
    errors = []
    for pid in marked(mark):
        errors.append("left %s (pid %d) running" % (comm(pid), pid))
        os.kill(pid, signal.SIGKILL)
    return errors


def run(image, limit=None):
    status, lines, _, left = run_args(["--image", image]
                                      + (["--time-limit", str(limit)] if limit else []))
    return status, lines, left


def start(args, tool=RUN, env=os.environ, **popen):
    """Starts run.py with a mark of its own in its environment; the process
    and the mark."""
    mark = uuid.uuid4().hex
    p = subprocess.Popen([tool] + args, cwd=ROOT, env=dict(env, **{MARK: mark}), **popen)
    return p, mark


def finish(p, mark, limit):
    """Waits for a run started by start(): its output, its standard error
    and the errors for a run that did not end or left anything running."""
    errors = []
    try:
        out, err = p.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        errors.append("did not end within %d s" % limit)
    return out, err, errors + left_running(mark)


def run_args(args, tool=RUN, limit=120):
    """Exit status, output lines (stderr among them), seconds taken and the
    errors: for anything left running, or for a run that did not end."""
    began = time.monotonic()
    p, mark = start(args, tool, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out, _, errors = finish(p, mark, limit)
    print(out, end="")
    return p.returncode, out.splitlines(), time.monotonic() - began, errors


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


def case_good(tmp):
    # Through a symbolic link elsewhere, as a user may start it: it still
    # finds the project, and the image `make run` builds, from its real path.
    link = os.path.join(tmp, "zrun")
    os.symlink(RUN, link)
    status, lines, _, left = run_args([], tool=link)
    errors = left + expect(status, lines, True, "OK", "build/zarvo-test.img")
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
    status, lines, left = run(path, SHORT_LIMIT)
    return left + expect(status, lines, False,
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
    status, lines, left = run(ipath)
    errors = left + expect(status, lines, False, "FAIL: the kernel's image arrived damaged", ipath)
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


def proc_stat(pid):
    """A process's name, state letter and parent, or None once it is gone."""
    try:
        stat = open("/proc/%d/stat" % pid).read()
    except OSError:
        return None
    # The name may hold spaces: the fields after it follow the last ')'.
    rest = stat[stat.rfind(")") + 2:].split()
    return stat[stat.find("(") + 1:stat.rfind(")")], rest[0], int(rest[1])


def comm(pid):
    return (proc_stat(pid) or ("?",))[0]


def qemu_children(pid):
    """The QEMU processes whose parent is pid."""
    stats = ((int(e), proc_stat(int(e))) for e in os.listdir("/proc") if e.isdigit())
    return [child for child, stat in stats
            if stat and stat[0] == "qemu-system-arm" and stat[2] == pid]


def alive(pid):
    stat = proc_stat(pid)
    return stat is not None and stat[1] != "Z"


# A signal sent while QEMU runs an image that never reports, long before the
# limit: whom it goes to, the exit status and the standard error wanted
# (None: whatever the kernel's end of the process leaves).
SIGNAL_CASES = [
    ("SIGINT to run.py alone", signal.SIGINT, False, 130, ["run: interrupted"]),
    # Ctrl-C signals the whole process group, QEMU too.
    ("SIGINT to its process group, as Ctrl-C", signal.SIGINT, True, 130, ["run: interrupted"]),
    ("SIGTERM to run.py alone, as a supervisor", signal.SIGTERM, False, 143,
     ["run: stopped by SIGTERM"]),
    ("SIGHUP to its process group, as a closed terminal", signal.SIGHUP, True, 129,
     ["run: stopped by SIGHUP"]),
    ("SIGKILL to run.py alone, which no handler sees", signal.SIGKILL, False, -signal.SIGKILL,
     None),
]


def stopped_by_signal(image, name, signum, to_group, want_status, want_err):
    # The signal back to its default: a parent that ignores it (a
    # background job) would otherwise pass that on.
    p, mark = start(["--image", image, "--time-limit", "60"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    start_new_session=True,
                    preexec_fn=lambda: signum == signal.SIGKILL
                    or signal.signal(signum, signal.SIG_DFL))
    deadline = time.monotonic() + 20
    while not qemu_children(p.pid) and time.monotonic() < deadline and p.poll() is None:
        time.sleep(0.1)
    if not qemu_children(p.pid):
        p.kill()
        return ["%s: run.py started no QEMU" % name] + finish(p, mark, 20)[2]
    time.sleep(0.5)  # into the wait for QEMU's output
    if to_group:
        os.killpg(p.pid, signum)
    else:
        os.kill(p.pid, signum)
    _, err, errors = finish(p, mark, 20)
    if p.returncode != want_status:
        errors.append("exit status %d, expected %d" % (p.returncode, want_status))
    if want_err is not None and ("Traceback" in err or err.splitlines() != want_err):
        errors.append("stderr %r, expected %r" % (err, want_err))
    return ["%s: %s" % (name, e) for e in errors]


def stopped_by_fault(image):
    # A fault in the tool itself while it waits for QEMU (here the wait
    # raises at once), run in this process: the fault reaches the caller,
    # QEMU must not stay.
    mark = uuid.uuid4().hex
    os.environ[MARK] = mark
    real_communicate = subprocess.Popen.communicate

    def failing(*_args, **_kwargs):
        raise RuntimeError("a fault in the tool")

    subprocess.Popen.communicate = failing
    argv = sys.argv
    handlers = {n: signal.getsignal(n) for n in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    sys.argv = [RUN, "--image", image, "--time-limit", "60"]
    errors = []
    try:
        run_tool.main()
        errors.append("a fault while waiting: run.py went on")
    except RuntimeError:
        pass
    finally:
        subprocess.Popen.communicate = real_communicate
        sys.argv = argv
        del os.environ[MARK]
        for signum, handler in handlers.items():
            signal.signal(signum, handler)
    return ["a fault while waiting: %s" % e for e in left_running(mark)] + errors


def stopped_by_closed_output(image):
    # The reader of its output goes after the first line (run.py | head -1):
    # the verdict can no longer be written, and nothing else is. Buffered,
    # the write fails only as the output is flushed at the end.
    errors = []
    for name, buffering in (("buffered", {}), ("unbuffered", {"PYTHONUNBUFFERED": "1"})):
        env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
        p, mark = start(["--image", image, "--time-limit", "1"], env=dict(env, **buffering),
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdout.readline()
        p.stdout.close()
        _, err, wrong = finish(p, mark, 20)
        if p.returncode != 128 + signal.SIGPIPE:
            wrong.append("exit status %d, expected %d" % (p.returncode, 128 + signal.SIGPIPE))
        if err:
            wrong.append("stderr %r, expected nothing" % err.decode(errors="replace"))
        errors += ["output closed, %s: %s" % (name, e) for e in wrong]
    return errors


def case_stopped(tmp):
    image = damaged_image(tmp)
    errors = []
    for row in SIGNAL_CASES:
        errors += stopped_by_signal(image, *row)
    return errors + stopped_by_fault(image) + stopped_by_closed_output(image)


def case_refused(tmp):
    # Each is refused before QEMU starts, far within the default 30 s limit,
    # in one line (argparse's usage line above its own); a random file never
    # reports, so a QEMU started on it would run on.
    empty = os.path.join(tmp, "empty.img")
    open(empty, "wb").close()
    missing = os.path.join(tmp, "missing.img")
    noise = os.path.join(tmp, "noise.img")
    open(noise, "wb").write(os.urandom(100 << 10))
    link = os.path.join(tmp, "zrun")
    os.symlink(RUN, link)
    limit = "run.py: error: argument --time-limit: %r is not a whole number of seconds from 1 to 86400"
    rows = [
        (RUN, ["--image", missing], 1, "FAIL: no image at " + missing),
        (RUN, ["--image", empty], 1, "FAIL: the image %s is empty" % empty),
        (RUN, ["--image", tmp], 1, "FAIL: no image at " + tmp),
        (RUN, ["--image", noise, "--time-limit", "0"], 2, limit % "0"),
        (RUN, ["--image", noise, "--time-limit", "-1"], 2, limit % "-1"),
        (RUN, ["--image", noise, "--time-limit", "x"], 2, limit % "x"),
        (RUN, ["--image", noise, "--time-limit", "86401"], 2, limit % "86401"),
        (RUN, ["--image", noise, "--time-limit", "100000000"], 2, limit % "100000000"),
        # A limit in range passes, to the image check behind it.
        (RUN, ["--time-limit", "86400", "--image", missing], 1, "FAIL: no image at " + missing),
        # Through a symbolic link elsewhere it still finds what it imports.
        (link, ["--image", missing], 1, "FAIL: no image at " + missing),
    ]
    errors = []
    for tool, args, want_status, want in rows:
        status, lines, took, left = run_args(args, tool, limit=20)
        shown = " ".join([os.path.basename(tool)] + args)
        errors += ["%s: %s" % (shown, e) for e in left]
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
        errors = {"good": lambda: case_good(tmp),
                  "payload-damaged": lambda: case_payload_damaged(tmp),
                  "kernel-damaged": lambda: case_kernel_damaged(tmp),
                  "verdict": case_verdict,
                  "stopped": lambda: case_stopped(tmp),
                  "refused": lambda: case_refused(tmp)}[name]()
    for e in errors:
        print("FAIL: " + e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
