#!/usr/bin/python3
"""The image tool (tools/mkimage) run as a user runs it: each bad input ends
with one "mkimage: error:" line, a status other than 0 and no file left in
the output's folder; a good one prints what it does and what it wrote."""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "mkimage")
KERNEL = bytes(range(256)) * 20
RAW_HINT = "a raw memory image is expected"
RANGE_HINT = "from 0 to 0xffffffff"


def run(args, cwd, user=None, tool=TOOL):
    prefix = ["setpriv", "--reuid", user, "--regid", "nogroup", "--clear-groups"] if user else []
    return subprocess.run(prefix + [tool] + args, cwd=cwd, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


def can_switch_to_nobody() -> bool:
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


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
        with open(path, "wb") as f:
            f.write(data)
        return path

    def listing(self):
        return sorted(os.listdir(self.out))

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
            ("U-Boot image", b"\x27\x05\x19\x56" + KERNEL, None, ["U-Boot", RAW_HINT]),
            ("empty output name", None, [k, ""], ["empty"]),
            ("output is a folder", None, [k, self.out], ["directory"]),
            ("output in a missing folder", None, [k, o("no/a.img")], ["does not exist"]),
            ("OUTPUT.elf is a folder", None, [k, o("d")], ["d.elf", "directory"]),
            ("bss size -1", None, ["--bss-size", "-1", k, o("a.img")], ["--bss-size", RANGE_HINT]),
            ("bss size 2^32", None, ["--bss-size", "0x100000000", k, o("a.img")], [RANGE_HINT]),
            ("bss size 2^32 decimal", None, ["--bss-size=4294967296", k, o("a.img")], [RANGE_HINT]),
            ("bss size not a number", None, ["--bss-size", "8k", k, o("a.img")], [RANGE_HINT]),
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
    def check_image(self, done, output, bss):
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 2, done.stdout)
        self.assertEqual(lines[0], "mkimage: compressing %d bytes of %s with xz"
                         % (len(KERNEL), self.kernel))
        with open(output, "rb") as f:
            image = f.read()
        word = lambda off: struct.unpack_from("<I", image, off)[0]
        table = word(0x38)
        self.assertRegex(lines[1], r"^mkimage: wrote %s: %d bytes \(kernel %d bytes, "
                         r"payload \d+ bytes, bss %d bytes\)$"
                         % (output, len(image), len(KERNEL), bss))
        self.assertEqual(word(table + 12), bss)
        self.assertEqual(word(word(table + 8)), len(KERNEL))
        self.assertEqual(self.listing(), sorted([os.path.basename(output),
                                                 os.path.basename(output) + ".elf"]))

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
