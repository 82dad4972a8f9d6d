#!/usr/bin/python3
"""The image tool (tools/mkimage) run as a user runs it: each bad input ends
with one "mkimage: error:" line, a status other than 0 and no file left in
the output's folder; a good one prints what it does and what it wrote."""
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "mkimage")
KERNEL = bytes(range(256)) * 20
TEST_KERNEL_ELF = os.path.join(ROOT, "build", "kernel", "test-kernel.elf")
EARLIER_OUTPUT = os.path.join(ROOT, "build", "zarvo-test.img.elf")
RAW_HINT = "a raw memory image is expected"
RANGE_HINT = "from 0 to 0xffffffff"


def run(args, cwd, user=None, tool=TOOL, env=None):
    prefix = ["setpriv", "--reuid", user, "--regid", "nogroup", "--clear-groups"] if user else []
    return subprocess.run(prefix + [tool] + args, cwd=cwd, text=True, errors="surrogateescape",
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, env=env)


def can_switch_to_nobody() -> bool:
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


def uboot_image(data: bytes, header_crc=None) -> bytes:
    """A U-Boot legacy image holding data: a 64-byte big-endian header whose
    second word is the CRC32 of the header with that word zero."""
    fields = lambda crc: struct.pack(">7I4B32s", 0x27051956, crc, 0, len(data), 0x8000,
                                     0x8000, zlib.crc32(data), 5, 2, 2, 0, b"kernel")
    if header_crc is None:
        header_crc = zlib.crc32(fields(0))
    return fields(header_crc) + data


def device_tree(totalsize=None, version=17, last_comp_version=16) -> bytes:
    """The smallest device tree blob: a header, an empty memory reservation
    map and a root node without properties."""
    rsvmap = bytes(16)
    dt_struct = struct.pack(">4I", 1, 0, 2, 9)  # root node, its empty name, its end, the end
    size = 40 + len(rsvmap) + len(dt_struct)
    header = struct.pack(">10I", 0xd00dfeed, size if totalsize is None else totalsize,
                         40 + len(rsvmap), size, 40, version, last_comp_version, 0, 0,
                         len(dt_struct))
    return header + rsvmap + dt_struct


def compressed(tool, data: bytes, *options) -> bytes:
    return subprocess.run([tool, "-c"] + list(options), input=data,
                          stdout=subprocess.PIPE, check=True).stdout


class Fixture(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        os.chmod(self.tmp, 0o755)  # the rows run as nobody traverse it
        self.out = os.path.join(self.tmp, "out")
        os.mkdir(self.out)
        self.kernel = self.file("kernel.bin", KERNEL)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def file(self, name, data):
        path = os.path.join(self.tmp, name)
        self.write(path, data)
        return path

    def write(self, path, data):
        with open(path, "wb") as f:
            f.write(data)

    def contents(self, path):
        """What a name holds: a link's target, a FIFO's kind, a file's bytes."""
        if os.path.islink(path):
            return ("link", os.readlink(path))
        if not os.path.isfile(path):
            return ("not a file", os.stat(path).st_mode)
        with open(path, "rb") as f:
            return f.read()

    def listing(self):
        return sorted(os.listdir(self.out))

    def empty_out(self):
        for name in os.listdir(self.out):
            os.remove(os.path.join(self.out, name))

    def built_clone(self, archive=None):
        """A copy of the tool in the test's folder beside copies of what it
        links, so that another user reaches it wherever the checkout lies;
        archive, when given, stands for the image code's archive. Returns
        the copied tool."""
        clone = os.path.join(self.tmp, "clone")
        os.makedirs(os.path.join(clone, "tools"))
        os.makedirs(os.path.join(clone, "build", "target"))
        shutil.copy(TOOL, os.path.join(clone, "tools"))
        for tree in ("image", "include", "build/deps/libfdt-armel"):
            shutil.copytree(os.path.join(ROOT, tree), os.path.join(clone, tree), symlinks=True)
        lib = os.path.join(clone, "build", "target", "libzarvo.a")
        if archive is None:
            shutil.copy(os.path.join(ROOT, "build", "target", "libzarvo.a"), lib)
        else:
            with open(lib, "w") as f:
                f.write(archive)
        return os.path.join(clone, "tools", "mkimage")

    def assert_refused(self, done, *words):
        lines = done.stderr.splitlines()
        errors = [l for l in lines if l.startswith("mkimage: error: ")]
        self.assertNotEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(errors), 1, done.stderr)
        self.assertEqual(errors[0], lines[-1], done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        self.assertNotIn("<lambda>", done.stderr)
        for w in words:
            self.assertIn(w, errors[0])


class BadInput(Fixture):
    def test_refused_inputs(self):
        o = lambda name: os.path.join(self.out, name)
        k = self.kernel
        cases = [
            # name, kernel contents or None, arguments, words of the message
            ("missing kernel", None, [o("missing"), o("a.img")], ["cannot read", "No such file"]),
            ("kernel is a folder", None, [self.out, o("a.img")], ["cannot read", "directory"]),
            ("empty kernel", b"", None, ["empty"]),
            ("ELF kernel", b"\x7fELF\x01\x01\x01" + KERNEL, None, ["ELF", RAW_HINT, "objcopy -O binary"]),
            ("gzip kernel", b"\x1f\x8b\x08\x00" + KERNEL, None, ["gzip", RAW_HINT]),
            ("U-Boot image", uboot_image(KERNEL), None, ["U-Boot", RAW_HINT]),
            ("empty output name", None, [k, ""], ["empty"]),
            ("output is a folder", None, [k, self.out], ["directory"]),
            ("output in a missing folder", None, [k, o("no/a.img")], ["does not exist"]),
            ("OUTPUT.elf is a folder", None, [k, o("d")], ["d.elf", "directory"]),
            ("bss size -1", None, ["--bss-size", "-1", k, o("a.img")], ["--bss-size", RANGE_HINT]),
            ("bss size 2^32", None, ["--bss-size", "0x100000000", k, o("a.img")], [RANGE_HINT]),
            ("bss size 2^32 decimal", None, ["--bss-size=4294967296", k, o("a.img")], [RANGE_HINT]),
            ("bss size not a number", None, ["--bss-size", "8k", k, o("a.img")], [RANGE_HINT]),
            # Spellings Python reads as numbers, beyond decimal or 0x hex.
            *(("bss size %r" % v, None, ["--bss-size=" + v, k, o("a.img")], [RANGE_HINT])
              for v in ["1_000", "0x_10", "0o777", "0b101", "+5", "-0", " 5", "5\n",
                        "\u0661"]),
        ]
        for name, contents, args, words in cases:
            with self.subTest(name):
                os.makedirs(o("d.elf"), exist_ok=True)
                with open(o("a.img"), "wb") as f:
                    f.write(b"an image from before")
                before = self.listing()
                if contents is not None:
                    args = [self.file("bad.bin", contents), o("a.img")]
                done = run(args, self.tmp)
                self.assert_refused(done, *words)
                self.assertEqual(self.listing(), before)
                with open(o("a.img"), "rb") as f:
                    self.assertEqual(f.read(), b"an image from before")

    def test_output_is_the_kernel(self):
        # Writing the image over its own kernel would lose the kernel: the
        # same file under any name is refused before anything is written.
        o = lambda name: os.path.join(self.out, name)
        cases = [
            # name, the kernel's file, links made to it, arguments run in self.out
            ("same name", "k.bin", [], ["k.bin", "k.bin"]),
            ("./ before the name", "k.bin", [], ["k.bin", "./k.bin"]),
            ("full and short name", "k.bin", [], [o("k.bin"), "k.bin"]),
            ("hard link as output", "k.bin", [(os.link, "hard.img")], ["k.bin", "hard.img"]),
            ("symbolic link as output", "k.bin", [(os.symlink, "soft.img")], ["k.bin", "soft.img"]),
            ("symbolic link as kernel", "k.bin", [(os.symlink, "soft.img")], ["soft.img", "k.bin"]),
            ("OUTPUT.elf is the kernel", "k.elf", [], ["k.elf", "k"]),
        ]
        for name, kernel, links, args in cases:
            with self.subTest(name):
                self.empty_out()
                with open(o(kernel), "wb") as f:
                    f.write(KERNEL)
                for make, link in links:
                    make(o(kernel), o(link))
                before = self.listing()
                self.assert_refused(run(args, self.out), "is the kernel image")
                self.assertEqual(self.listing(), before)
                with open(o(kernel), "rb") as f:
                    self.assertEqual(f.read(), KERNEL)

    def test_elf_file_that_is_not_an_earlier_output(self):
        # OUTPUT.elf follows from OUTPUT: named after the kernel's ELF file,
        # as in `mkimage kernel.bin kernel`, it is the user's kernel. Only a
        # linked image from an earlier run may be replaced; anything else
        # stays, and so does OUTPUT.
        o = lambda name: os.path.join(self.out, name)
        with open(sys.executable, "rb") as f:
            program = f.read(4096)
        cases = [
            # name, what makes kernel.elf
            ("the ELF kernel beside its raw image",
             lambda: shutil.copy(TEST_KERNEL_ELF, o("kernel.elf"))),
            ("a text file", lambda: self.write(o("kernel.elf"), b"my notes\n")),
            ("an empty file", lambda: self.write(o("kernel.elf"), b"")),
            ("another machine's program", lambda: self.write(o("kernel.elf"), program)),
            ("a link to the user's file", lambda: (self.write(o("mine"), b"my notes\n"),
                                                   os.symlink("mine", o("kernel.elf")))),
            ("a link to nothing", lambda: os.symlink("gone", o("kernel.elf"))),
            ("a FIFO", lambda: os.mkfifo(o("kernel.elf"))),
        ]
        for name, make in cases:
            with self.subTest(name):
                self.empty_out()
                make()
                subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", TEST_KERNEL_ELF,
                                o("kernel.bin")], check=True)
                self.write(o("kernel"), b"an image from before")
                before = {n: self.contents(o(n)) for n in self.listing()}
                done = run(["kernel.bin", "kernel"], self.out)
                self.assert_refused(done, "cannot write kernel.elf", "earlier run",
                                    "move it away")
                self.assertEqual({n: self.contents(o(n)) for n in self.listing()}, before)

    def test_real_files_of_other_kinds(self):
        with open(sys.executable, "rb") as f:
            elf = f.read(4096)
        cases = [
            ("ELF program", lambda: elf, "ELF"),
            ("gzip file with its name", lambda: subprocess.run(
                ["gzip", "-c", self.kernel], stdout=subprocess.PIPE, check=True).stdout, "gzip"),
            ("gzip stream", lambda: compressed("gzip", KERNEL), "gzip"),
            ("xz stream", lambda: compressed("xz", KERNEL), "xz"),
            ("xz stream, SHA-256", lambda: compressed("xz", KERNEL, "--check=sha256"), "xz"),
            ("empty xz stream", lambda: compressed("xz", b""), "xz"),
            ("zstd frame", lambda: compressed("zstd", KERNEL), "zstd"),
            ("zstd frame with its size", lambda: compressed("zstd", KERNEL, "--content-size",
                                                            "--check"), "zstd"),
            ("bzip2 stream", lambda: compressed("bzip2", KERNEL, "-1"), "bzip2"),
            ("empty bzip2 stream", lambda: compressed("bzip2", b""), "bzip2"),
            ("U-Boot legacy image", lambda: uboot_image(KERNEL), "U-Boot"),
            ("device tree", device_tree, "device tree"),
        ]
        for name, make, words in cases:
            with self.subTest(name):
                self.empty_out()
                try:
                    data = make()
                except FileNotFoundError as e:
                    self.skipTest("%s is not installed" % e.filename)
                done = run([self.file("other.bin", data), os.path.join(self.out, "a.img")],
                           self.tmp)
                self.assert_refused(done, words, RAW_HINT)
                self.assertEqual(self.listing(), [])

    def test_too_large_kernel_is_not_read(self):
        # A sparse file just over the limit: the tool runs with far less
        # memory than reading it would take, so only a refusal from its size
        # alone gets through.
        big = os.path.join(self.tmp, "big.bin")
        with open(big, "wb") as f:
            f.truncate(1 << 32)
        limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        done = subprocess.run([TOOL, big, os.path.join(self.out, "a.img")], text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=limit, timeout=60)
        self.assert_refused(done, "4 GiB or larger")
        self.assertEqual(self.listing(), [])

    def test_fresh_clone_names_the_build_command(self):
        # The tool finds the build beside itself: a copy in a tree that was
        # never built has no image code to link.
        clone = os.path.join(self.tmp, "clone")
        os.makedirs(os.path.join(clone, "tools"))
        shutil.copy(TOOL, os.path.join(clone, "tools"))
        done = run([self.kernel, os.path.join(self.out, "a.img")], self.tmp,
                   tool=os.path.join(clone, "tools", "mkimage"))
        self.assert_refused(done, "build/target/libzarvo.a", "make image")
        self.assertEqual(self.listing(), [])

    def test_failing_link_leaves_nothing(self):
        # Everything is in place but the image code is not an archive: the
        # linker fails after the scratch files exist.
        done = run([self.kernel, os.path.join(self.out, "a.img")], self.tmp,
                   tool=self.built_clone(archive="not an archive\n"))
        self.assert_refused(done, "arm-none-eabi-ld failed")
        self.assertEqual(self.listing(), [])

    @unittest.skipUnless(can_switch_to_nobody(), "needs root to run the tool as nobody")
    def test_files_nobody_may_use(self):
        secret = self.file("secret.bin", KERNEL)
        os.chmod(secret, 0o600)
        locked = os.path.join(self.tmp, "locked")
        os.mkdir(locked, 0o755)  # root's folder: nobody may not write in it
        old = os.path.join(self.out, "old.img")
        with open(old, "w") as f:
            f.write("read-only image")
        os.chmod(old, 0o444)
        os.chmod(self.out, 0o777)
        tool = self.built_clone()
        for name, kernel, output, words in [
            ("kernel not readable", secret, os.path.join(self.out, "a.img"),
             ["cannot read", "Permission denied"]),
            ("folder not writable", self.kernel, os.path.join(locked, "a.img"),
             ["locked", "Permission denied"]),
            ("file not writable", self.kernel, old, ["old.img", "not writable"]),
        ]:
            with self.subTest(name):
                self.assert_refused(run([kernel, output], self.tmp, user="nobody", tool=tool),
                                    *words)
                self.assertEqual(os.listdir(locked), [])
                self.assertEqual(self.listing(), ["old.img"])


class GoodInput(Fixture):
    def check_image(self, done, output, bss, kernel=None, size=len(KERNEL)):
        kernel = kernel or self.kernel
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(output, "rb") as f:
            image = f.read()
        word = lambda off: struct.unpack_from("<I", image, off)[0]
        table = word(0x38)
        # Whole output matched at once: a name may hold a line break.
        self.assertRegex(done.stdout, r"\Amkimage: compressing %d bytes of %s with xz\n"
                         r"mkimage: wrote %s: %d bytes \(kernel %d bytes, "
                         r"payload \d+ bytes, bss %d bytes\), and %s\n\Z"
                         % (size, re.escape(kernel), re.escape(output), len(image), size, bss,
                            re.escape(output + ".elf")))
        self.assertEqual(word(table + 12), bss)
        self.assertEqual(word(word(table + 8)), size)
        self.assertEqual(sorted(os.listdir(os.path.dirname(output))),
                         sorted([os.path.basename(output), os.path.basename(output) + ".elf"]))

    def test_bss_size_spellings(self):
        output = os.path.join(self.out, "a.img")
        for value, bss in [("0", 0), ("8192", 8192), ("010", 10), ("0x2000", 0x2000),
                           ("0XfF", 0xff), ("4294967295", 0xffffffff)]:
            with self.subTest(value):
                self.check_image(run(["--bss-size", value, self.kernel, output], self.tmp),
                                 output, bss)

    def test_earlier_outputs_are_replaced(self):
        # Told apart by content: a linked image from an earlier run is
        # replaced whatever its name, as when a run is repeated.
        output = os.path.join(self.out, "a.img")
        for name, before in [("this output's own, from a run before", None),
                             ("another output's, copied", EARLIER_OUTPUT)]:
            with self.subTest(name):
                self.empty_out()
                if before is None:
                    self.check_image(run([self.kernel, output], self.tmp), output, 0)
                else:
                    shutil.copy(before, output + ".elf")
                self.check_image(run(["--bss-size", "8192", self.kernel, output], self.tmp),
                                 output, 8192)
                nm = subprocess.run(["arm-none-eabi-nm", output + ".elf"], text=True,
                                    stdout=subprocess.PIPE, check=True).stdout
                self.assertIn("00002000 A __kernel_bss_size", nm)

    def test_through_a_symbolic_link(self):
        # Linked from a folder of the user's, the tool still finds the
        # image code beside its real file.
        folder = os.path.join(self.tmp, "bin")
        os.mkdir(folder)
        os.symlink(TOOL, os.path.join(folder, "zmk"))
        output = os.path.join(self.out, "a.img")
        self.check_image(run([self.kernel, output], self.tmp, tool=os.path.join(folder, "zmk")),
                         output, 0)

    def test_any_folder_name(self):
        # The names reach the build tools and the summary: quotes,
        # backslashes, spaces, line breaks, non-ASCII letters and bytes that
        # are not UTF-8 must not matter, even where the locale's encoding is
        # strict (as in en_US.UTF-8; C.UTF-8 is lenient).
        strict = dict(os.environ, PYTHONIOENCODING="utf-8:strict")
        for name in ['a "quoted" \\back\\slash\nnew line é', os.fsdecode(b"latin-1 \xe9")]:
            with self.subTest(name):
                folder = os.path.join(self.tmp, name)
                os.mkdir(folder)
                kernel = os.path.join(folder, 'kernel "1".bin')
                shutil.copy(self.kernel, kernel)
                out = os.path.join(folder, "out")
                os.mkdir(out)
                output = os.path.join(out, 'my\\"image".img')
                self.check_image(run([kernel, output], self.tmp, env=strict), output, 0,
                                 kernel=kernel)

    def test_raw_images_that_begin_like_other_files(self):
        # A raw kernel starts with an instruction, whose bytes may match the
        # first bytes of a known header; only a whole valid header makes a
        # file that kind of file. Most rows put a header before the kernel's
        # bytes; the short files are too small to hold the header at all.
        pad = lambda head: head + KERNEL[len(head):]
        xz_head = lambda flags, crc=None: (b"\xfd7zXZ\x00" + flags + struct.pack(
            "<I", zlib.crc32(flags) if crc is None else crc))
        cases = [
            ("gzip magic, method 0", pad(b"\x1f\x8b\x00\x00")),
            ("gzip magic, reserved flag", pad(b"\x1f\x8b\x08\x20")),
            ("gzip magic alone", pad(b"\x1f\x8b\xa0\xe1")),
            ("gzip magic and method, 3-byte file", b"\x1f\x8b\x08"),
            ("xz magic, flags byte 0 set", pad(xz_head(b"\x01\x01"))),
            ("xz magic, reserved check bits", pad(xz_head(b"\x00\x11"))),
            ("xz magic, wrong flags CRC", pad(xz_head(b"\x00\x01", crc=0))),
            ("xz magic, 6-byte file", b"\xfd7zXZ\x00"),
            ("zstd magic, reserved bit", pad(b"\x28\xb5\x2f\xfd\x08")),
            ("zstd magic, 4-byte file", b"\x28\xb5\x2f\xfd"),
            ("bzip2 magic, level 0", pad(b"BZh0\x31\x41\x59\x26\x53\x59")),
            ("bzip2 magic, no block", pad(b"BZh9\x00\x00\xa0\xe3")),
            ("U-Boot magic, wrong header CRC", uboot_image(KERNEL, header_crc=0)),
            ("U-Boot magic, 6-byte file", b"\x27\x05\x19\x56\x00\x00"),
            ("device tree magic, size beyond the file", pad(device_tree(totalsize=0xe3a00000))),
            ("device tree magic, blocks beyond its size", pad(device_tree(totalsize=16))),
            ("device tree magic, version 0", pad(device_tree(version=0, last_comp_version=0))),
            ("device tree magic, compatible above version",
             pad(device_tree(version=2, last_comp_version=16))),
            ("device tree magic, 24-byte file", device_tree()[:24]),
            ("ELF magic, class 0", pad(b"\x7fELF\x00\x01\x01")),
            ("ELF magic, data 3", pad(b"\x7fELF\x01\x03\x01")),
            ("ELF magic, version 0", pad(b"\x7fELF\x01\x01\x00")),
        ]
        output = os.path.join(self.out, "a.img")
        for name, data in cases:
            with self.subTest(name):
                kernel = self.file("raw.bin", data)
                self.check_image(run([kernel, output], self.tmp), output, 0,
                                 kernel=kernel, size=len(data))

    def test_largest_bss_size_and_summary(self):
        output = os.path.join(self.out, "a.img")
        with open(output, "w") as f:
            f.write("an image from before")
        done = run(["--bss-size", "0xffffffff", self.kernel, output], self.tmp)
        self.check_image(done, output, 0xffffffff)

    @unittest.skipUnless(can_switch_to_nobody(), "needs root to run the tool as nobody")
    def test_runs_as_another_user(self):
        os.chmod(self.out, 0o777)
        output = os.path.join(self.out, "a.img")
        self.check_image(run(["--bss-size", "8192", self.kernel, output], self.tmp,
                             user="nobody", tool=self.built_clone()), output, 8192)

    def test_interrupted_run_leaves_the_old_image(self):
        # Random bytes keep xz busy for seconds: the signal comes while it
        # compresses, right after the tool says so.
        big = self.file("big.bin", os.urandom(8 << 20))
        output = os.path.join(self.out, "a.img")
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(signum).name):
                with open(output, "w") as f:
                    f.write("an image from before")
                p = subprocess.Popen([TOOL, big, output], text=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertIn("compressing", p.stdout.readline())
                p.send_signal(signum)
                _, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 128 + signum, err)
                self.assertIn("mkimage: error: stopped by signal", err)
                self.assertEqual(self.listing(), ["a.img"])
                with open(output) as f:
                    self.assertEqual(f.read(), "an image from before")


if __name__ == "__main__":
    unittest.main(verbosity=2)
