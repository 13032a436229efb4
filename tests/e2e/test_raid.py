"""Every RAID level through kovexctl: create, I/O with verification through
NBD, a member pulled during I/O, the replacement and its rebuild followed with
`kovexctl list dg`, the members checked, a consistency check started and
described."""
import functools
import os
import time
import unittest

from kovex_e2e import StorageScenario, fio, fio_background, fio_verify, machine, nvme, wait_until

MiB = 1 << 20
DRIVE_SIZE = 512 * MiB
# The simulated drive hides 64 MiB from its capacity and the server keeps its
# metadata region in the last 64 MiB of what is left: data lives below.
DATA_LIMIT = DRIVE_SIZE - 128 * MiB
VD_SIZE = "256MiB"


def member_file(root, name):
    return os.path.join(root.path, "sim", "drives", name + ".img")


def chunks(path, limit, size=4 * MiB):
    with open(path, "rb") as f:
        done = 0
        while done < limit:
            data = f.read(min(size, limit - done))
            if not data:
                return
            yield data
            done += len(data)


def xor_of_members(paths, limit):
    """The XOR of the members, chunk by chunk, as integers (zero means even parity)."""
    for parts in zip(*(chunks(p, limit) for p in paths)):
        yield functools.reduce(lambda a, b: a ^ b, (int.from_bytes(x, "little") for x in parts))


class RaidLevel(StorageScenario):
    level = None
    members = 0
    tolerates = 1
    one_lost = "DEGRADED"  # the group's state with one member gone

    def setUp(self):
        if self.level is None:
            self.skipTest("base class")
        # The members and one drive for the replacement.
        self.drives = [nvme(i, size="512MiB") for i in range(self.members + 1)]
        self.root = self.make_root(machine(self.drives))
        self.srv = self.start_server(self.root)

    def build(self):
        self.pds = self.create_pds(self.srv, self.drives[:self.members])
        self.dg = self.create_dg(self.srv, self.level, self.pds)
        self.wait_dg_state(self.srv, self.dg, "OPTIMAL")
        self.vd = self.create_vd(self.srv, self.dg, VD_SIZE)
        rows = self.ctl_json(self.srv, "list", "vd")
        # The size rounds up to whole stripes (a 4 KiB strip on each data member).
        stripe = 4096 * self.data_members()
        self.assertEqual([(r["DgId"], r["VdId"], r["Size"]) for r in rows],
                         [(self.dg, self.vd, -(-256 * MiB // stripe) * stripe)])
        self.sock = self.vd_socket(self.root, self.dg, self.vd)

    def data_members(self):
        return {"RAID0": self.members, "RAID1": 1, "RAID10": self.members // 2, "RAID5": self.members - 1,
                "RAID6": self.members - 2}[self.level]

    def check_members(self):
        """What can be checked of the members without knowing the layout."""
        paths = [member_file(self.root, d["name"]) for d in self.drives[:self.members]]
        if self.level == "RAID1":
            first = list(chunks(paths[0], DATA_LIMIT))
            for p in paths[1:]:
                self.assertTrue(list(chunks(p, DATA_LIMIT)) == first, "mirror %s differs" % p)
        if self.level == "RAID5":
            for n, x in enumerate(xor_of_members(paths, DATA_LIMIT)):
                self.assertEqual(x, 0, "parity wrong in the %dth 4 MiB of the members" % n)

    def test_io_member_loss_replacement_rebuild_and_check(self):
        self.build()
        first = dict(size="64M", offset="0", bs="4k", rw="randwrite")
        fio_verify(self.sock, name="first", **first)
        fio_verify(self.sock, name="seq", size="64M", offset="64M", bs="1M", rw="write")
        # A member goes during writes; the writes and their verification carry on.
        bg = fio_background(self.sock, name="during", rw="randwrite", size="64M", offset="128M", verify="crc32c")
        time.sleep(0.5)  # writes in flight
        self.assertIsNone(bg.poll(), "fio ended before the pull")
        pulled = self.drives[1]
        self.sim(self.root, "pull", pulled["name"])
        out, err = bg.communicate(timeout=600)
        self.assertEqual(bg.returncode, 0, err)
        self.wait_dg_state(self.srv, self.dg, self.one_lost, timeout=60)
        # What was written before the loss reads back intact.
        r = fio(self.sock, name="first", verify="crc32c", extra=["--verify_only"], **first)
        self.assertEqual(r.rc, 0, r)
        # The spare replaces the lost member; the rebuild runs to its end.
        spare = self.drives[self.members]
        old_id = self.pds[1]
        self.ctl(self.srv, "replace", "pd", str(old_id), spare["nqn"])
        seen = []
        self.wait_dg_state(self.srv, self.dg, "OPTIMAL", timeout=300, seen=seen)
        self.assertIn("RECOVERY", seen)
        self.assertTrue(all(r["State"] != "REBUILD" for r in self.pd_rows(self.srv).values()))
        r = fio(self.sock, name="first", verify="crc32c", extra=["--verify_only"], **first)
        self.assertEqual(r.rc, 0, r)
        # The members, read with the server stopped.
        self.drives[1] = spare
        self.assertEqual(self.srv.stop(), 0)
        self.check_members()
        self.srv.start()
        self.srv.wait_ready()
        # A manual consistency check over the group finds nothing to mend.
        self.ctl(self.srv, "start", "cc", "manual_task", "-p", "stop_on_error", str(self.dg))

        def finished():
            task = self.ctl_json(self.srv, "describe", "cc")["CurrentTask"]
            subs = [s for s in (task.get("SubTasks") or []) if s["DgId"] == self.dg]
            return subs and subs[0]["EndEpoch"] > 0 and not task["Running"] and subs[0]
        sub = wait_until("the consistency check", finished, 300, interval=0.5)
        self.assertFalse(sub["Aborted"])
        self.assertEqual(self.dg_row(self.srv, self.dg)["State"], "OPTIMAL")


class Raid1(RaidLevel):
    level, members = "RAID1", 2


class Raid10(RaidLevel):
    level, members, one_lost = "RAID10", 4, "PARTIALLY_DEGRADED"


class Raid5(RaidLevel):
    level, members = "RAID5", 4


class Raid6(RaidLevel):
    level, members, tolerates, one_lost = "RAID6", 4, 2, "PARTIALLY_DEGRADED"

    def test_two_members_lost_and_rebuilt(self):
        self.drives.append(nvme(self.members + 1, size="512MiB"))
        self.srv.stop()
        self.root.write_machine(machine(self.drives))
        self.srv.start()
        self.srv.wait_ready()
        self.build()
        fio_verify(self.sock, name="both", size="96M", bs="64k", rw="randwrite")
        for d in self.drives[1:3]:
            self.sim(self.root, "pull", d["name"])
        self.wait_dg_state(self.srv, self.dg, "DEGRADED", timeout=60)
        r = fio(self.sock, name="both", size="96M", bs="64k", rw="randwrite", extra=["--verify_only"])
        self.assertEqual(r.rc, 0, r)
        for old, spare in zip(self.pds[1:3], self.drives[self.members:]):
            self.ctl(self.srv, "replace", "pd", str(old), spare["nqn"])
        self.wait_dg_state(self.srv, self.dg, "OPTIMAL", timeout=300)
        r = fio(self.sock, name="both", size="96M", bs="64k", rw="randwrite", extra=["--verify_only"])
        self.assertEqual(r.rc, 0, r)


class Raid0(RaidLevel):
    level, members, tolerates = "RAID0", 2, 0

    def test_io_member_loss_replacement_rebuild_and_check(self):
        # RAID0 tolerates no loss: I/O and a check, then a pulled member fails the group.
        self.build()
        fio_verify(self.sock, name="first", size="64M", bs="4k", rw="randwrite")
        fio_verify(self.sock, name="seq", size="64M", offset="64M", bs="1M", rw="write")
        # Nothing to check without redundancy.
        r = self.ctl(self.srv, "start", "cc", "manual_task", str(self.dg), ok=False)
        self.assertEqual(r.rc, 5, r)
        self.assertIn("Failed to start manual CC: No suitable DGs for CC.", r.err)
        self.sim(self.root, "pull", self.drives[1]["name"])
        # Too few members left to run: the group goes offline (or failed, once marked inconsistent).
        wait_until("DG%d out of service" % self.dg,
                   lambda: self.dg_row(self.srv, self.dg)["State"] in ("OFFLINE", "FAILED"), 60, interval=0.5)
        r = fio(self.sock, name="first", size="64M", bs="4k", rw="randwrite", extra=["--verify_only"])
        self.assertNotEqual(r.rc, 0, r)
        self.assertTrue(self.srv.running())


if __name__ == "__main__":
    unittest.main()
