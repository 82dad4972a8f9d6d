#!/usr/bin/python3
"""Boots the firmware-path test image under real UEFI firmware in QEMU and
checks what the test kernel reports it received from the EFI stub, and what
the stub printed on the firmware console.

usage: run_efi.py [--image IMAGE] CASE
       run_efi.py --check-size [--image IMAGE]
"""
import argparse
import hashlib
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
UBOOT_LOAD = 0x41000000
TIME_LIMIT = 90
RUNTIME = "rt_virtual=1 rt_identity=0"
NOVAMAP = "rt_identity=1"

# What the framebuffer table says of ramfb's modes (32-bit blue-green-red:
# red 8 bits at 16, blue 8 bits at 0, below 4 GiB).
FB_COMMON = "fb=1 fb_kind=0x70 fb_depth=32 fb_red=0x1008 fb_blue=0x0008 fb_flags=1"
FB_640x480 = FB_COMMON + " fb_width=640 fb_height=480 fb_line=2560 fb_size=1228800"
FB_800x600 = FB_COMMON + " fb_width=800 fb_height=600 fb_line=3200 fb_size=1920000"
FB_1024x768 = FB_COMMON + " fb_width=1024 fb_height=768 fb_line=4096 fb_size=3145728"

# name: (firmware, how the image is started, load options, fields expected)
#   aavmf-kernel: QEMU hands the image to the firmware (-kernel, -append)
#   aavmf-disk:   \EFI\BOOT\BOOTARM.EFI on a FAT disk, no load options
#   uboot:        U-Boot's bootefi, its "bootargs" as the load options
CASES = {
    "aavmf-kernel": ("aavmf-kernel", "console=ttyAMA0 zarvo.test=1 root=/dev/vda", RUNTIME),
    "aavmf-novamap": ("aavmf-kernel", "efi=novamap console=ttyAMA0", NOVAMAP),
    "aavmf-disk": ("aavmf-disk", None, RUNTIME),
    "uboot-bootefi": ("uboot", "console=ttyAMA0 root=/dev/vda rw", RUNTIME),
    "uboot-novamap": ("uboot", "efi=novamap", NOVAMAP),
    "aavmf-ramfb": ("aavmf-kernel", "console=ttyAMA0", RUNTIME + " " + FB_800x600),
    "aavmf-ramfb-resolution": ("aavmf-kernel", "video=efifb:1024x768 console=ttyAMA0",
                               RUNTIME + " " + FB_1024x768),
    "aavmf-ramfb-mode": ("aavmf-kernel", "video=efifb:mode=0 console=ttyAMA0",
                         RUNTIME + " " + FB_640x480),
    "aavmf-ramfb-auto": ("aavmf-kernel", "video=efifb:auto", RUNTIME + " " + FB_1024x768),
    "aavmf-pci": ("aavmf-kernel", "console=ttyAMA0", RUNTIME + " fb=0 pci_bridge_cmd=0x7"),
    "aavmf-pci-dma": ("aavmf-kernel", "efi=disable_early_pci_dma console=ttyAMA0",
                      RUNTIME + " fb=0 pci_bridge_cmd=0x3"),
    "aavmf-ramfb-list": ("aavmf-kernel", "video=efifb:list", RUNTIME + " " + FB_800x600),
    # A kernel whose image and zero-initialised data pass the 32 MiB that
    # the stub keeps for smaller ones (build/zarvo-efi-big.img).
    "aavmf-big-kernel": ("aavmf-kernel", "console=ttyAMA0", RUNTIME),
}

# Cases booted with another image than build/zarvo-efi-test.img, and how
# much the kernel must span from its image address at least.
IMAGES = {"aavmf-big-kernel": "zarvo-efi-big.img"}
MIN_SPAN = {"aavmf-big-kernel": 0x2000000}


def fnv1a(data):
    h = 0x811c9dc5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xffffffff
    return h


# The file QEMU gives the firmware with -initrd. AAVMF offers it twice: through
# Load File 2 on the initrd media device path, and as the file "initrd" of
# the volume the image itself was loaded from ("dtb=initrd" names that one).
INITRD_BLOB = bytes((i * 7 + (i >> 8)) & 0xff for i in range(12345))
DTB_FILE_SOURCE = """/dts-v1/;
/ {
    model = "zarvo,efi-test-dtb-file";
    #address-cells = <2>;
    #size-cells = <2>;
    memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x40000000>; };
    chosen { };
};
"""
INITRD_FILES = {"aavmf-initrd": "blob", "aavmf-dtb-file": "dtb"}
# The UEFI shell's startup.nsh starts the image from a FAT disk with the
# case's options; the shell passes its whole command line as load options.
# The disk holds a device tree and two RAM-disk files; the second one is named
# by device-path text: the virtio-mmio transport's node (the last slot, at
# 0x0a003e00) whose block device carries the file system, then a file path.
SHELL_COMMAND = "fs0:\\zarvo.efi"
SHELL_RD = [INITRD_BLOB[:5000], bytes(reversed(INITRD_BLOB[:3000]))]
VIRTIO_DISK = "VenHw(837DCA9E-E874-4D82-B29A-23FE0E23D1E2,003E000A00000000)"
CASES["aavmf-shell-files"] = (
    "aavmf-shell", "dtb=board.dtb initrd=/boot/rd.img initrd=%s/\\boot\\rd2.img "
    "console=ttyAMA0" % VIRTIO_DISK,
    RUNTIME + " dtb_file=1 initrd=1 initrd_paged=1 initrd_size=8000 initrd_sum=%d"
    % fnv1a(b"".join(SHELL_RD)))
# AAVMF appends this to the load options when QEMU gives it an initrd.
OPTIONS_ADDED = {"aavmf-initrd": " initrd=initrd", "aavmf-dtb-file": " initrd=initrd"}
CASES.update({
    "aavmf-initrd": ("aavmf-kernel", "console=ttyAMA0",
                     RUNTIME + " dtb_file=0 initrd=1 initrd_paged=1 initrd_size=12345 "
                     "initrd_sum=%d" % fnv1a(INITRD_BLOB)),
    "aavmf-dtb-file": ("aavmf-kernel", "dtb=initrd console=ttyAMA0",
                       RUNTIME + " dtb_file=1 initrd=1"),
})

# Cases whose stub waits for a key: once the console shows the prompt, the
# key goes to the serial console. The wait must end well before its 10 s
# timer, and the console must show these lines.
KEYS = {"aavmf-ramfb-list": ("Press any key to continue (or wait 10 seconds)", b"k")}
CONSOLE = {
    "aavmf-ramfb-list": ["Available graphics modes are 0-2", "  * = current mode",
                         "  - = unusable mode", "Mode   0   : Resolution 640x480-bgr",
                         "Mode   1 * : Resolution 800x600-bgr",
                         "Mode   2   : Resolution 1024x768-bgr"],
    "aavmf-initrd": ["EFI stub: Loaded initrd from ZARVO_EFI_INITRD_MEDIA_GUID device path"],
    "aavmf-dtb-file": ["EFI stub: Using DTB from command line"],
    "aavmf-shell-files": ["EFI stub: Loaded initrd from command line option",
                          "EFI stub: Using DTB from command line"],
}

# QEMU devices a case adds. ramfb: one linear framebuffer whose firmware
# driver offers 640x480, 800x600 (current) and 1024x768, blue-green-red.
# A PCIe root port (a PCI-to-PCI bridge, bus master enabled by the firmware)
# with a virtio device behind it on bus 1.
RAMFB = ["-device", "ramfb"]
PCI_BRIDGE = ["-device", "pcie-root-port,id=rp0,bus=pcie.0,chassis=1,addr=0x2",
              "-device", "virtio-rng-pci,bus=rp0"]
DEVICES = {
    "aavmf-ramfb": RAMFB,
    "aavmf-ramfb-resolution": RAMFB,
    "aavmf-ramfb-mode": RAMFB,
    "aavmf-ramfb-auto": RAMFB,
    "aavmf-pci": PCI_BRIDGE,
    "aavmf-pci-dma": PCI_BRIDGE,
    "aavmf-ramfb-list": RAMFB,
}

# A TPM 2.0 (swtpm on a socket, as a TIS device on the virt board) and a
# random-number source: the stub publishes the firmware's event log, which
# holds its own measurement of the load options into PCR 9, and a 32-byte
# seed from the firmware's random-number protocol. Under AAVMF QEMU also
# gives an initrd, which comes through Load File 2 and so is measured too:
# one "Zarvo initrd" event in PCR 9 whose digests are those of the RAM disk.
TPM_CASES = {"aavmf-tpm-rng", "uboot-tpm-rng"}
DEVICES["aavmf-tpm-rng"] = ["-device", "virtio-rng-device"]
DEVICES["uboot-tpm-rng"] = ["-device", "virtio-rng-device"]
TPM_FIELDS = RUNTIME + " tpm_log=1 tpm_version=2 tpm_tag9=1 tpm_whole=1 rng_seed=32"
CASES["uboot-tpm-rng"] = ("uboot", "console=ttyAMA0 zarvo.test=tpm",
                          TPM_FIELDS + " initrd=0 tpm_initrd_events=0")
CASES["aavmf-tpm-rng"] = ("aavmf-kernel", "console=ttyAMA0 zarvo.test=tpm",
                          TPM_FIELDS + " initrd=1 initrd_size=12345 initrd_sum=%d "
                          "tpm_initrd_events=1" % fnv1a(INITRD_BLOB))
INITRD_FILES["aavmf-tpm-rng"] = "blob"
OPTIONS_ADDED["aavmf-tpm-rng"] = " initrd=initrd"
CONSOLE["aavmf-tpm-rng"] = [CONSOLE["aavmf-initrd"][0], "EFI stub: Measured initrd data into PCR 9"]
# Without a TPM the same RAM disk is loaded but not measured.
ABSENT = {"aavmf-initrd": ["EFI stub: Measured initrd data into PCR 9"]}
# The RAM disk whose measurement a case's event log must hold.
MEASURED_INITRD = {"aavmf-tpm-rng": INITRD_BLOB}
# TPM algorithm ids and their hashes.
TPM_HASHES = {0x0004: "sha1", 0x000b: "sha256", 0x000c: "sha384", 0x000d: "sha512"}


def start_swtpm(case, tmp):
    """The software TPM of a case and QEMU's arguments for it, or none."""
    if case not in TPM_CASES:
        return None, []
    state = os.path.join(tmp, "tpm")
    os.mkdir(state)
    sock = os.path.join(tmp, "swtpm.sock")
    proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state,
                             "--ctrl", "type=unixio,path=" + sock],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(sock):
            break
        time.sleep(0.05)
    return proc, ["-chardev", "socket,id=chrtpm,path=" + sock,
                  "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                  "-device", "tpm-tis-device,tpmdev=tpm0"]


def stop_swtpm(proc):
    if proc is not None:
        if proc.poll() is None:
            proc.terminate()
        proc.wait()

KEY_WAITS = {}

# What every boot through the firmware must show.
COMMON = ("r0=0 r1=0xffffffff intact=1 fdt=1 fdt_reservations=0 chosen_props=5 "
          "chosen_lengths=1 desc_ver=1 kernel_region=1 kernel_owned=1 st_signature=1 memreserve=1 "
          "memmap_table=1 memmap_match=1 cpu_state=1 got_once=1")


# CPSR: the mode field; the mode with the T, F, I, A and E bits.
PSR_MODE = 0x1f
PSR_MODE_SVC = 0x13
PSR_MODE_HYP = 0x1a
PSR_STATE = 0x3ff
# SCTLR: the MMU, data and instruction caches, on while the firmware runs
# the stub (UEFI's 32-bit ARM binding), and nothing turns them off before
# the hand-over; the bits the decompressor changes before it enters the
# kernel when it finds the MMU on: MMU, data cache and CP15 barrier enable.
SCTLR_M = 0x1
SCTLR_UEFI_ON = 0x1005
SCTLR_CHANGED = 0x25


def cpu_state_errors(v, console):
    """The CPU-state record held against the kernel's own view and the
    console. The kernel runs in the mode the firmware called the image in,
    with the interrupt masks and the control register of the hand-over
    (less what the decompressor changed); firmware runs the stub with MMU
    and caches on."""
    if "cpsr_exit" not in v:
        return ["no CPU-state record"]
    cpsr, sctlr = v.get("cpsr", 0), v.get("sctlr", 0)
    entry, exit_ = v["cpsr_entry"], v["cpsr_exit"]
    errors = []
    if entry & PSR_MODE != cpsr & PSR_MODE:
        errors.append("entry CPSR 0x%x: not the kernel's mode (0x%x)" % (entry, cpsr))
    if exit_ & PSR_STATE != cpsr & PSR_STATE:
        errors.append("exit CPSR 0x%x: not the kernel's mode and masks (0x%x)" % (exit_, cpsr))
    for key in ("control_entry", "control_exit"):
        if v[key] & SCTLR_UEFI_ON != SCTLR_UEFI_ON:
            errors.append("%s 0x%x: MMU or caches off under the firmware" % (key, v[key]))
    if (v["control_exit"] ^ sctlr) & ~SCTLR_CHANGED:
        errors.append("control_exit 0x%x: not the kernel's SCTLR 0x%x"
                      % (v["control_exit"], sctlr))
    line = "EFI stub: Entering in %s mode with MMU %sabled" % (
        "HYP" if entry & PSR_MODE == PSR_MODE_HYP else "SVC",
        "en" if v["control_entry"] & SCTLR_M else "dis")
    if line not in console.split("\n"):
        errors.append("console lacks the line %r that the record gives" % line)
    return errors


def initrd_digest_errors(case, digests):
    """The initrd event's digests ("alg=ID:HEX" fields) against the RAM
    disk the case gave."""
    data = MEASURED_INITRD.get(case)
    fields = digests.split()
    if data is None:
        return ["initrd measured: %s" % digests] if fields else []
    if not fields:
        return ["no initrd event in the TPM log"]
    errors = []
    for field in fields:
        alg, _, got = field[len("alg="):].partition(":")
        name = TPM_HASHES.get(int(alg, 16))
        if name is None:
            errors.append("initrd digest of unknown algorithm %s" % alg)
        elif got != hashlib.new(name, data).hexdigest():
            errors.append("initrd %s digest %s is not the RAM disk's" % (name, got))
    return errors


def parse_fields(line):
    return {k: v for k, v in (f.split("=", 1) for f in line.split()[1:] if "=" in f)}


def value(v):
    return int(v, 0) if v.startswith("0x") or v.isdigit() else v


def qemu_base(tmp, semi):
    return ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-display", "none",
            "-monitor", "none", "-nic", "none", "-serial", "stdio",
            "-semihosting-config", "enable=on,target=native,chardev=sh0",
            "-chardev", "file,id=sh0,path=%s" % semi]


def aavmf(tmp):
    vars_copy = os.path.join(tmp, "vars.fd")
    shutil.copy(AAVMF_VARS, vars_copy)
    return ["-m", "1024", "-boot", "menu=on,splash-time=0",
            "-drive", "if=pflash,format=raw,readonly=on,file=" + AAVMF_CODE,
            "-drive", "if=pflash,format=raw,file=" + vars_copy]


# mtools' mformat makes the FAT file system (FAT16 at this size): unlike
# mkfs.vfat, which Debian keeps in /usr/sbin, it is on an ordinary user's PATH.
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def new_fat_disk(disk):
    with open(disk, "wb") as f:
        f.truncate(64 << 20)
    subprocess.run(["mformat", "-i", disk, "::"], check=True, env=MTOOLS_ENV)


def fat_disk(tmp, image):
    disk = os.path.join(tmp, "esp.img")
    new_fat_disk(disk)
    subprocess.run(["mmd", "-i", disk, "::/EFI", "::/EFI/BOOT"], check=True, env=MTOOLS_ENV)
    subprocess.run(["mcopy", "-i", disk, image, "::/EFI/BOOT/BOOTARM.EFI"], check=True, env=MTOOLS_ENV)
    return disk


def clean(text):
    return re.sub(r"\x1b\[[0-9;?=]*[A-Za-z]", "", text).replace("\r", "")


def feed_key(proc, prompt, key):
    """Reads the console until the prompt shows, types the key and reads on
    to the end; returns the output and the seconds from prompt to end."""
    out = b""
    prompted = None
    deadline = time.time() + TIME_LIMIT
    fd = proc.stdout.fileno()
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        out += chunk
        if prompted is None and prompt in clean(out.decode(errors="replace")):
            prompted = time.time()
            proc.stdin.write(key)
            proc.stdin.flush()
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    return out, (time.time() - prompted) if prompted else None


def initrd_file(case, tmp):
    kind = INITRD_FILES.get(case)
    if kind is None:
        return []
    path = os.path.join(tmp, "initrd")
    if kind == "blob":
        with open(path, "wb") as f:
            f.write(INITRD_BLOB)
    else:
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", path],
                       input=DTB_FILE_SOURCE.encode(), check=True)
    return ["-initrd", path]


def shell_disk(tmp, image, options):
    disk = os.path.join(tmp, "shell.img")
    new_fat_disk(disk)
    files = {"startup.nsh": ("%s %s\r\n" % (SHELL_COMMAND, options)).encode(),
             "rd.img": SHELL_RD[0], "rd2.img": SHELL_RD[1]}
    for name, data in files.items():
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(data)
    dtb = os.path.join(tmp, "board.dtb")
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb],
                   input=DTB_FILE_SOURCE.encode(), check=True)
    subprocess.run(["mmd", "-i", disk, "::/boot"], check=True, env=MTOOLS_ENV)
    for src, dst in ((image, "::/zarvo.efi"), (dtb, "::/board.dtb"),
                     (os.path.join(tmp, "startup.nsh"), "::/startup.nsh"),
                     (os.path.join(tmp, "rd.img"), "::/boot/rd.img"),
                     (os.path.join(tmp, "rd2.img"), "::/boot/rd2.img")):
        subprocess.run(["mcopy", "-i", disk, src, dst], check=True, env=MTOOLS_ENV)
    return disk


def boot(case, image, tmp):
    firmware, options, _ = CASES[case]
    semi = os.path.join(tmp, "semihosting.txt")
    cmd = qemu_base(tmp, semi)
    script = None
    if firmware == "aavmf-kernel":
        cmd += aavmf(tmp) + ["-kernel", image, "-append", options]
    elif firmware == "aavmf-disk":
        cmd += aavmf(tmp) + ["-drive", "if=none,format=raw,id=d0,snapshot=on,file=" +
                             fat_disk(tmp, image), "-device", "virtio-blk-device,drive=d0"]
    elif firmware == "aavmf-shell":
        cmd += aavmf(tmp) + ["-drive", "if=none,format=raw,id=d0,snapshot=on,file=" +
                             shell_disk(tmp, image, options),
                             "-device", "virtio-blk-device,drive=d0"]
    else:
        size = os.path.getsize(image)
        cmd += ["-m", "512", "-bios", UBOOT, "-device",
                "loader,file=%s,addr=0x%x,force-raw=on" % (image, UBOOT_LOAD)]
        script = ('x\nsetenv bootargs "%s"\nbootefi 0x%x:0x%x ${fdtcontroladdr}\n'
                  % (options, UBOOT_LOAD, size)).encode()
    cmd += DEVICES.get(case, [])
    cmd += initrd_file(case, tmp)
    swtpm, tpm_args = start_swtpm(case, tmp)
    cmd += tpm_args
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if script or case in KEYS
                            else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    if case in KEYS:
        out, KEY_WAITS[case] = feed_key(proc, *KEYS[case])
    else:
        try:
            out, _ = proc.communicate(input=script, timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
    stop_swtpm(swtpm)
    console = re.sub(r"\x1b\[[0-9;?=]*[A-Za-z]", "", out.decode(errors="replace"))
    console = console.replace("\r", "")
    semihosting = open(semi).read() if os.path.exists(semi) else ""
    return proc.returncode, console, semihosting


def check(case, rc, console, semihosting):
    firmware, options, expected = CASES[case]
    errors = []
    report = bootargs = None
    digests = ""
    for line in semihosting.splitlines():
        if line.startswith("ZARVO-EFI-KERNEL"):
            report = parse_fields(line)
        elif line.startswith("ZARVO-EFI-INITRD-DIGESTS"):
            digests = line[len("ZARVO-EFI-INITRD-DIGESTS"):]
        elif line.startswith("ZARVO-EFI-BOOTARGS "):
            bootargs = line[len("ZARVO-EFI-BOOTARGS "):]
    if report is None:
        return ["no report from the test kernel (exit status %s)" % rc]
    for field in (COMMON + " " + expected).split():
        key, want = field.split("=", 1)
        got = report.get(key)
        if got is None or value(got) != value(want):
            errors.append("%s: expected %s, got %s" % (key, want, got))
    v = {k: value(x) for k, x in report.items()}
    cpsr, sctlr = v.get("cpsr", 0), v.get("sctlr", 0)
    if cpsr & PSR_MODE != PSR_MODE_SVC:
        errors.append("kernel not entered in supervisor mode (cpsr 0x%x)" % cpsr)
    if sctlr & 5:
        errors.append("MMU or data cache on at kernel entry (sctlr 0x%x)" % sctlr)
    errors += cpu_state_errors(v, console)
    errors += initrd_digest_errors(case, digests)
    if v.get("kernel_span", 0) < MIN_SPAN.get(case, 1):
        errors.append("the kernel spans 0x%x bytes, not over 0x%x"
                      % (v.get("kernel_span", 0), MIN_SPAN[case]))
    if v.get("base", 0) & 0x1fffff != 0x8000:
        errors.append("kernel not at a 2 MiB kernel base + 0x8000 (0x%x)" % v.get("base", 0))
    if not 0 < v.get("fdt_size", 0) <= 0x200000 or v.get("r2", 1) & 7:
        errors.append("device tree in r2 not as handed over")
    if v.get("desc_size", 0) < 40 or v.get("mmap_size", 0) == 0 or v.get("rt_count", 0) == 0:
        errors.append("memory map properties implausible")
    want_args = ("none" if not options else
                 "[%s%s%s] terminated=1" % (SHELL_COMMAND + " " if firmware == "aavmf-shell"
                                            else "", options, OPTIONS_ADDED.get(case, "")))
    if bootargs != want_args:
        errors.append("bootargs: expected %s, got %s" % (want_args, bootargs))
    if "EFI stub: Booting Zarvo Kernel..." not in console:
        errors.append("no \"Booting Zarvo Kernel...\" on the console")
    for bad in ("EFI stub: ERROR", "EFI stub: WARNING"):
        if bad in console:
            errors.append("console shows %s" % console[console.index(bad):].split("\n")[0])
    for want in CONSOLE.get(case, []):
        if want not in console.split("\n"):
            errors.append("console lacks the line %r" % want)
    for unwanted in ABSENT.get(case, []):
        if unwanted in console.split("\n"):
            errors.append("console shows the line %r" % unwanted)
    if case in KEYS:
        waited = KEY_WAITS.get(case)
        if waited is None:
            errors.append("the stub never asked for a key")
        elif waited >= 10:
            errors.append("the key did not end the wait (%.1f s)" % waited)
    if rc != 0:
        errors.append("exit status %s" % rc)
    return errors


def check_size(image):
    """Nothing the firmware path allocates may land on the decompressor's
    zero-initialised data, stack and heap: the firmware allocates them with
    the image only if SizeOfImage reaches the heap's end."""
    with open(image, "rb") as f:
        data = f.read(0x1000)
    pe = struct.unpack_from("<I", data, 0x3c)[0]
    size_of_image = struct.unpack_from("<I", data, pe + 24 + 56)[0]
    entry = struct.unpack_from("<I", data, pe + 24 + 16)[0]
    syms = {}
    out = subprocess.run(["arm-none-eabi-nm", image + ".elf"], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) == 3:
            syms[f[2]] = int(f[0], 16)
    errors = []
    if size_of_image < syms["__heap_end"]:
        errors.append("SizeOfImage 0x%x ends before the heap (0x%x)"
                      % (size_of_image, syms["__heap_end"]))
    if entry != syms["uefi_image_entry"]:
        errors.append("AddressOfEntryPoint 0x%x is not uefi_image_entry (0x%x)"
                      % (entry, syms["uefi_image_entry"]))
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image")
    ap.add_argument("--check-size", action="store_true")
    ap.add_argument("case", nargs="?")
    args = ap.parse_args()
    if args.image is None:
        args.image = os.path.join(ROOT, "build", IMAGES.get(args.case, "zarvo-efi-test.img"))
    if args.check_size:
        errors = check_size(args.image)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            rc, console, semihosting = boot(args.case, args.image, tmp)
            errors = check(args.case, rc, console, semihosting)
            print(semihosting.strip())
            if errors:
                print(console[-3000:])
    for e in errors:
        print("FAIL: " + e)
    if not errors:
        print("ok")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
