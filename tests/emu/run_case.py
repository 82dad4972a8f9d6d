#!/usr/bin/python3
"""Boots the test image under QEMU for one case of cases.txt and checks the
test kernel's report line (or, for a damaged payload, that the processor
loops in fatal_halt).

usage: run_case.py [--image IMAGE] NAME
"""
import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
TEST_LOADER = os.path.join(ROOT, "build", "loader", "test-loader.bin")
LOADER_PARAMS = 0x40001000  # where tests/loader/loader.S reads its two words
TIME_LIMIT = 60       # seconds for a boot to report
HALT_WAIT = 4         # seconds a damaged image gets before its PC is read
REPORT = "ZARVO-TEST-KERNEL"
HANDOFF_IMAGE = 0x41000000        # as in handoff.inc
HANDOFF_OFFSET_WORD = 0x40fff000


def load_cases(path=os.path.join(HERE, "cases.txt")):
    cases = {}
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, loader, options, expect = [x.strip() for x in line.split("|")]
            cases[name] = {"loader": loader.split(), "options": options.split(),
                           "expect": expect.split()}
    return cases


def elf_symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", "-S", elf], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    syms = {}
    for line in out.split("\n"):
        f = line.split()
        if len(f) == 4:
            syms[f[3]] = (int(f[0], 16), int(f[1], 16))
        elif len(f) == 3:
            syms[f[2]] = (int(f[0], 16), 0)
    return syms


def damage(image: bytearray, syms, how):
    """A copy of the image whose payload the decoder must refuse."""
    p = syms["__payload_start"][0]
    assert image[p:p + 6] == b"\xfd7zXZ\x00"
    if how == "magic":
        image[p] ^= 0x01
    elif how == "check":
        # The block's CRC32 of the unpacked data: the 4 bytes before the
        # index, whose size the 12-byte stream footer gives (in 4-byte
        # units, less one). The stream ends where the size word begins.
        end = syms["__size_word"][0]
        assert image[end - 2:end] == b"YZ"
        index_size = 4 * (struct.unpack_from("<I", image, end - 8)[0] + 1)
        image[end - 12 - index_size - 4] ^= 0x01
    elif how == "settings":
        # Stream flags: check type 4 (CRC64), with a matching header CRC32.
        image[p + 7] = 0x04
        image[p + 8:p + 12] = struct.pack("<I", zlib.crc32(bytes(image[p + 6:p + 8])))
    elif how == "corrupt":
        end = syms["__size_word"][0]
        image[(p + end) // 2] ^= 0x55
    else:
        raise ValueError(how)


def parse_report(text):
    for line in text.splitlines():
        if line.startswith(REPORT):
            fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
            return {k: int(v, 0) if v.startswith("0x") else v for k, v in fields.items()}
    return None


def derived(rep):
    cpsr, sctlr, hsctlr = rep["cpsr"], rep["sctlr"], rep["hsctlr"]
    modes = {0x10: "usr", 0x13: "svc", 0x1a: "hyp", 0x1f: "sys"}
    onoff = lambda bit: "on" if bit else "off"
    return {"mode": modes.get(cpsr & 0x1f, hex(cpsr & 0x1f)),
            "irqfiq": "masked" if cpsr & 0xc0 == 0xc0 else "open",
            "mmu": onoff(sctlr & 1), "dcache": onoff(sctlr & 4),
            "hmmu": onoff(hsctlr & 1), "hdcache": onoff(hsctlr & 4)}


def check_fields(rep, expect):
    errors = []
    values = dict(rep)
    values.update(derived(rep))
    for e in expect:
        key, want = e.split("=", 1)
        got = values.get(key)
        if isinstance(got, int):
            ok = got == int(want, 0)
            shown = hex(got)
        else:
            ok = got == want
            shown = got
        if not ok:
            errors.append("%s: expected %s, got %s" % (key, want, shown))
    return errors


def running_offset(syms, size_word, load):
    """Where the image runs when it halts, less its link address: in place,
    or in the copy the start-up made (the start-up's own rules)."""
    kbase = (load & 0xf8000000) + 0x8000
    stack_top = syms["__stack_top"][0] + load
    fixup = syms["boot_fixup_address_table"][0] + load
    if kbase >= stack_top + 0x14000 or kbase + size_word <= fixup:
        return load
    dest = (kbase + size_word + 0x900) & ~0xff
    src = (syms["boot_relocate_if_needed"][0] + load) & ~31
    return load + dest - src


def monitor_read(sock_path, addrs):
    """The PC, and the words at physical addresses, from QEMU's monitor."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock_path)
    s.settimeout(5)

    def ask(command, pattern):
        s.sendall(command)
        data = b""
        deadline = time.time() + 5
        while not re.search(pattern, data) and time.time() < deadline:
            try:
                data += s.recv(4096)
            except socket.timeout:
                break
        m = re.search(pattern, data)
        return int(m.group(1), 16) if m else None

    pc = ask(b"info registers\n", rb"R15=([0-9a-f]{8})")
    words = [ask(b"xp /1wx 0x%x\n" % a, rb"%x: 0x([0-9a-f]{8})" % a) for a in addrs]
    s.close()
    return pc, words


FILL = 0xa5  # the byte that "fill" puts where the zero-initialised data goes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", default=os.path.join(ROOT, "build", "zarvo-test.img"))
    ap.add_argument("name")
    args = ap.parse_args()
    case = load_cases()[args.name]
    syms = elf_symbols(args.image + ".elf")
    with open(args.image, "rb") as f:
        image = bytearray(f.read())
    size_word = struct.unpack_from("<I", image, syms["__size_word"][0])[0]

    with tempfile.TemporaryDirectory() as tmp:
        loader, extra = case["loader"][0], case["loader"][1:]
        opts = dict(o.split("=", 1) for o in extra if "=" in o)
        bss = (syms["__bss_start"][0], syms["__bss_end"][0])
        if "damage" in opts:
            damage(image, syms, opts["damage"])
        img = os.path.join(tmp, "image")
        with open(img, "wb") as f:
            f.write(image)
        semi = os.path.join(tmp, "semihosting.txt")
        mon = os.path.join(tmp, "monitor.sock")
        cmd = ["qemu-system-arm"] + case["options"] + [
            "-display", "none", "-nic", "none", "-serial", "stdio",
            "-monitor", "unix:%s,server=on,wait=off" % mon,
            "-semihosting-config", "enable=on,target=native,chardev=sh0",
            "-chardev", "file,id=sh0,path=%s" % semi]
        stdin = subprocess.DEVNULL
        script = b""
        if loader == "kernel":
            cmd += ["-kernel", img]
            ram = 0x40000000 if "virt" in " ".join(case["options"]) else 0
            load = ram + 0x10000
            if "dtb" in opts:
                dtb = os.path.join(tmp, "tree.dtb")
                subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb,
                                os.path.join(HERE, opts["dtb"])], check=True)
                cmd += ["-dtb", dtb]
        elif loader.startswith("loader@"):
            # The test loader (tests/loader) enters the image in the mode
            # given; it reads the image's address and the mode from memory.
            load = int(loader.split("@")[1], 0)
            mode = {"usr": 0x10, "sys": 0x1f, "abt": 0x17, "hyp": 0x1a}[opts["mode"]]
            cmd += ["-kernel", TEST_LOADER,
                    "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (img, load),
                    "-device", "loader,addr=0x%x,data=0x%x,data-len=4" % (LOADER_PARAMS, load),
                    "-device", "loader,addr=0x%x,data=0x%x,data-len=4" % (LOADER_PARAMS + 4, mode)]
        elif loader.startswith("uboot@"):
            where = loader.split("@")[1]
            if where.startswith("bss:"):
                # Placed so that the zero-initialised data spans the address.
                load = (int(where[4:], 0) - (bss[0] + bss[1]) // 2) & ~0xfff
            else:
                load = int(where, 0)
            cmd += ["-bios", UBOOT, "-device",
                    "loader,file=%s,addr=0x%x,force-raw=on" % (img, load)]
            fdt = "${fdtcontroladdr}"
            if "dtb" in opts:
                src, addr = opts["dtb"].split("@")
                dtb = os.path.join(tmp, "tree.dtb")
                subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-p", "4096",
                                "-o", dtb, os.path.join(HERE, src)], check=True)
                cmd += ["-device", "loader,file=%s,addr=%s,force-raw=on" % (dtb, addr)]
                fdt = addr
            script = ("x\nbootz 0x%x - %s\n" % (load, fdt)).encode()
            stdin = subprocess.PIPE
        elif loader.startswith("reset@"):
            # Placed where the board's reset starts the processor.
            load = int(loader.split("@")[1], 0)
            cmd += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (img, load)]
        elif loader == "handoff":
            # The firmware path: a launcher calls firmware_stub_handoff.
            load = HANDOFF_IMAGE
            launcher = os.path.join(tmp, "handoff.elf")
            subprocess.run(["arm-none-eabi-gcc", "-nostdlib", "-Wl,-Ttext=0x40100000",
                            "-Wl,--no-warn-rwx-segments",
                            os.path.join(HERE, opts.get("launcher", "handoff.S")),
                            "-o", launcher], check=True)
            cmd += ["-kernel", launcher,
                    "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (img, load),
                    "-device", "loader,addr=0x%x,data=0x%x,data-len=4" %
                    (HANDOFF_OFFSET_WORD, syms["firmware_stub_handoff"][0])]
        else:
            raise ValueError(loader)
        offset = running_offset(syms, size_word, load)
        if "fill" in extra:
            # Memory that the start-up must clear holds a pattern, not zeros.
            blob = os.path.join(tmp, "fill.bin")
            with open(blob, "wb") as f:
                f.write(bytes([FILL]) * (syms["__stack_top"][0] - bss[0]))
            cmd += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (blob, bss[0] + offset)]

        env = dict(os.environ, QEMU_AUDIO_DRV="none")
        proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=env)
        if script:
            proc.stdin.write(script)
            proc.stdin.flush()
        if case["expect"] == ["halt"]:
            time.sleep(HALT_WAIT)
            got = syms["__got_start"][0]
            got_link = struct.unpack_from("<I", image, got)[0]
            # The clearing may run at most 12 bytes past the end: the words
            # from there on still hold the pattern.
            beyond = [a + offset for a in range((bss[1] + 12 + 3) & ~3, bss[1] + 32, 4)]
            pc, words = (monitor_read(mon, [got + offset] + beyond) if proc.poll() is None
                         else (None, [None] * (1 + len(beyond))))
            got_now = words[0]
            proc.kill()
            proc.wait()
            text = open(semi).read() if os.path.exists(semi) else ""
            if parse_report(text):
                print("FAIL: the damaged payload reached the kernel")
                return 1
            start, size = syms["fatal_halt"]
            lo, hi = start + offset, start + offset + size
            if pc is None or not lo <= pc < hi:
                print("FAIL: PC %s, expected in fatal_halt [0x%x, 0x%x)"
                      % (hex(pc) if pc is not None else "unknown", lo, hi))
                return 1
            # The global offset table was fixed up early (before the tree is
            # read) and again after the move: it must hold the offset once.
            if got_now != got_link + offset:
                print("FAIL: global offset table word 0x%s, expected 0x%x (link 0x%x + offset 0x%x)"
                      % ("%x" % got_now if got_now is not None else "?", got_link + offset,
                         got_link, offset))
                return 1
            if "fill" in extra and words[1:] != [FILL * 0x01010101] * len(beyond):
                print("FAIL: the clearing ran more than 12 bytes past the end: %s"
                      % ["?" if w is None else hex(w) for w in words[1:]])
                return 1
            print("ok: halted in fatal_halt at 0x%x; offset table fixed up once" % pc)
            return 0
        try:
            out, _ = proc.communicate(timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
            print(out.decode(errors="replace")[-2000:])
            print("FAIL: no exit within %d s" % TIME_LIMIT)
            return 1
        text = open(semi).read() if os.path.exists(semi) else ""
        rep = parse_report(text)
        if rep is None:
            print(out.decode(errors="replace")[-2000:])
            print("FAIL: no report (exit status %d)" % proc.returncode)
            return 1
        print(text.strip())
        errors = check_fields(rep, case["expect"])
        if proc.returncode != 0:
            errors.append("exit status %d" % proc.returncode)
        for e in errors:
            print("FAIL: " + e)
        return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
