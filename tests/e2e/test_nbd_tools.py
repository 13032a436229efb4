"""The harness's NBD tools (fio's nbd engine, nbdcopy, qemu-img, nbdinfo)
against nbdkit's memory plugin, so that a failure in a data-path scenario
points at the server and not at the harness."""
import os
import subprocess
import unittest

from kovex_e2e import (Root, fio, fio_background, fio_verify, nbd_size, nbd_uri, nbdcopy, qemu_img, random_file,
                       read_bytes, wait_until)


class NbdTools(unittest.TestCase):

    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)
        self.sock = os.path.join(self.root.path, "mem.sock")
        self.nbdkit = subprocess.Popen(["nbdkit", "--foreground", "--unix", self.sock, "--exit-with-parent",
                                        "memory", "64M"], stderr=subprocess.PIPE)
        self.addCleanup(self.nbdkit.wait)
        self.addCleanup(self.nbdkit.terminate)
        wait_until("nbdkit", lambda: os.path.exists(self.sock), 10)

    def test_fio_verifies_and_reverifies(self):
        self.assertEqual(nbd_size(self.sock), 64 << 20)
        job = dict(name="t", size="16M", bs="4k", rw="randwrite")
        report = fio_verify(self.sock, **job)
        self.assertGreater(report["jobs"][0]["write"]["io_bytes"], 0)
        self.assertEqual(fio(self.sock, extra=["--verify_only"], **job).rc, 0)
        # Overwritten data fails the check.
        self.assertEqual(fio(self.sock, name="other", size="16M", bs="4k", rw="write", verify=None).rc, 0)
        self.assertNotEqual(fio(self.sock, extra=["--verify_only"], **job).rc, 0)
        bg = fio_background(self.sock, size="8M", runtime=1)
        bg.communicate(timeout=60)
        self.assertEqual(bg.returncode, 0)

    def test_copies_through_nbdcopy_and_qemu_img(self):
        src = random_file(os.path.join(self.root.path, "src.bin"), 8 << 20)
        back = os.path.join(self.root.path, "back.bin")
        self.assertEqual(nbdcopy(src, nbd_uri(self.sock)).rc, 0)
        r = qemu_img("convert", "-f", "raw", "-O", "raw", nbd_uri(self.sock), back)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(read_bytes(back)[:8 << 20], read_bytes(src))
        # The export is larger, but what lies beyond the file reads as zeros.
        r = qemu_img("compare", "-f", "raw", "-F", "raw", src, nbd_uri(self.sock))
        self.assertEqual(r.rc, 0, r)
        with open(src, "r+b") as f:
            f.seek(12345)
            f.write(b"\x00\x01")
        r = qemu_img("compare", "-f", "raw", "-F", "raw", src, nbd_uri(self.sock))
        self.assertEqual(r.rc, 1, r)


if __name__ == "__main__":
    unittest.main()
