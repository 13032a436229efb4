"""A manual consistency check over a RAID5 group whose parity was corrupted
behind the server's back, in a member drive's backing file: with policy
auto_fix it reports the stripe and repairs it; with stop_on_error it reports
the first bad stripe, stops there and mends nothing."""
import functools
import os

from kovex_e2e import StorageScenario, machine, nbd_uri, nbdcopy, nvme, random_file, wait_until

MiB = 1 << 20
BLOCK = 4096
MEMBERS = 4
DATA = MEMBERS - 1
# Known data at the start of the volume (rows 1 .. 2048 of the group).
WRITTEN = 24 * MiB

EV_VD_FIXED, EV_VD_FOUND = 30006, 30007
EV_DG_FIXED, EV_DG_FOUND = 20028, 20029
EV_STOPPED_ON_ERROR, EV_COMPLETED = 20021, 20030


def member_file(root, drive):
    return os.path.join(root.path, "sim", "drives", drive["name"] + ".img")


def read_at(path, offset, size=BLOCK):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(size)


def xor(blocks):
    return functools.reduce(lambda a, b: a ^ b, (int.from_bytes(x, "little") for x in blocks)).to_bytes(
        BLOCK, "little")


# RAID5 left-symmetric, re-derived here rather than taken from the server:
# row r keeps its parity on member n - 1 - (r mod n) at member block r, and
# data block k of the row (group block r * (n - 1) + k) on member (p + 1 + k) mod n.
def parity_member(r):
    return MEMBERS - 1 - r % MEMBERS


def data_member(r, k):
    return (parity_member(r) + 1 + k) % MEMBERS


def stripe_range(r, first=0):
    """The blocks of row r, as the events name them, counted from group block `first`."""
    return "%d~%d" % (r * DATA - first, r * DATA + DATA - 1 - first)


class ConsistencyRepair(StorageScenario):
    def setUp(self):
        self.drives = [nvme(i, size="512MiB") for i in range(MEMBERS)]
        self.root = self.make_root(machine(self.drives))
        self.srv = self.start_server(self.root)
        pds = self.create_pds(self.srv, self.drives)
        self.dg = self.create_dg(self.srv, "RAID5", pds)
        self.wait_dg_state(self.srv, self.dg, "OPTIMAL")
        # The volume starts past what the group keeps for itself (its head stripe).
        self.head = self.dg_row(self.srv, self.dg)["Used"] // BLOCK
        self.vd = self.create_vd(self.srv, self.dg, "256MiB")
        sock = self.vd_socket(self.root, self.dg, self.vd)
        self.data = random_file(os.path.join(self.root.path, "known.bin"), WRITTEN, seed=19)
        r = nbdcopy(self.data, nbd_uri(sock))
        self.assertEqual(r.rc, 0, r)
        with open(self.data, "rb") as f:
            self.known = f.read()
        self.files = [member_file(self.root, d) for d in self.drives]

    # -- the members, read and written with the server stopped

    def offline(self):
        self.assertEqual(self.srv.stop(), 0)

    def online(self):
        self.srv.start()
        self.srv.wait_ready()
        self.wait_dg_state(self.srv, self.dg, "OPTIMAL", timeout=120)

    def check_row_data(self, r):
        """The data of row r lies where the layout puts it (so the parity
        block touched below is the row's parity and nothing else)."""
        for k in range(DATA):
            b = r * DATA + k - self.head  # block of the volume
            self.assertGreaterEqual(b, 0)
            self.assertEqual(read_at(self.files[data_member(r, k)], r * BLOCK), self.known[b * BLOCK:(b + 1) * BLOCK],
                             "group block %d is not on member %d at row %d" % (b, data_member(r, k), r))

    def parity_right(self, r):
        data = [read_at(self.files[data_member(r, k)], r * BLOCK) for k in range(DATA)]
        return read_at(self.files[parity_member(r)], r * BLOCK) == xor(data)

    def corrupt_parity(self, r):
        self.check_row_data(r)
        self.assertTrue(self.parity_right(r), "row %d was already inconsistent" % r)
        path = self.files[parity_member(r)]
        with open(path, "r+b") as f:
            for at in (17, 1000, BLOCK - 1):  # a few bytes across the chunk
                f.seek(r * BLOCK + at)
                old = f.read(1)
                f.seek(r * BLOCK + at)
                f.write(bytes([old[0] ^ 0x5A]))
        self.assertFalse(self.parity_right(r))

    # -- the check, through kovexctl

    def events(self):
        return self.ctl_json(self.srv, "list", "event") or []

    def run_check(self, policy):
        """Starts a manual check of the group and follows `describe cc` to its
        end; (the group's sub-task, the events the check added)."""
        before = {e["Id"] for e in self.events()}
        self.ctl(self.srv, "start", "cc", "manual_task", "-p", policy, str(self.dg))

        def finished():
            task = self.ctl_json(self.srv, "describe", "cc")["CurrentTask"]
            subs = [s for s in (task.get("SubTasks") or []) if s["DgId"] == self.dg]
            return subs and subs[0]["EndEpoch"] > 0 and not task["Running"] and subs[0]
        sub = wait_until("the consistency check", finished, 300, interval=0.25)
        return sub, [e for e in self.events() if e["Id"] not in before]

    def of_type(self, events, *types):
        return [e for e in events if e["EventType"] in types]

    def test_auto_fix_reports_and_repairs_the_stripe(self):
        r = 700
        self.offline()
        self.corrupt_parity(r)
        self.online()
        sub, events = self.run_check("auto_fix")
        self.assertFalse(sub["Aborted"], sub)
        # Exactly the corrupted stripe is reported, as repaired, on the volume.
        fixed = self.of_type(events, EV_VD_FIXED, EV_DG_FIXED)
        self.assertEqual(len(fixed), 1, events)
        self.assertEqual(fixed[0]["EventType"], EV_VD_FIXED, fixed)
        self.assertIn("DG%d inconsistency fixed at block %s: VD%d block %s"
                      % (self.dg, stripe_range(r), self.vd, stripe_range(r, self.head)), fixed[0]["Message"])
        self.assertEqual(self.of_type(events, EV_VD_FOUND, EV_DG_FOUND, EV_STOPPED_ON_ERROR), [], events)
        self.assertEqual(len(self.of_type(events, EV_COMPLETED)), 1, events)
        self.assertNotIn("!", self.dg_row(self.srv, self.dg)["State"])
        # The parity on the member is right again, and every row agrees.
        self.offline()
        self.assertTrue(self.parity_right(r), "the parity of row %d was not repaired" % r)
        self.check_row_data(r)
        for row in range(WRITTEN // BLOCK // DATA + 1):
            self.assertTrue(self.parity_right(row), "row %d" % row)

    def test_stop_on_error_stops_at_the_first_bad_stripe(self):
        first, later = 1200, 1900
        self.offline()
        self.corrupt_parity(first)
        self.corrupt_parity(later)
        self.online()
        sub, events = self.run_check("stop_on_error")
        self.assertTrue(sub["Aborted"], sub)
        # The task shows the pass stopped at the stripe it found (a row is 8 sectors of each member).
        self.assertEqual(sub["CurPos"], first * 8, sub)
        self.assertLess(sub["CurPos"], sub["EndPos"], sub)
        found = self.of_type(events, EV_VD_FOUND, EV_DG_FOUND)
        self.assertEqual(len(found), 1, events)
        self.assertEqual(found[0]["EventType"], EV_VD_FOUND, found)
        self.assertIn("DG%d inconsistency found at block %s: VD%d block %s"
                      % (self.dg, stripe_range(first), self.vd, stripe_range(first, self.head)),
                      found[0]["Message"])
        self.assertEqual(len(self.of_type(events, EV_STOPPED_ON_ERROR)), 1, events)
        self.assertEqual(self.of_type(events, EV_VD_FIXED, EV_DG_FIXED, EV_COMPLETED), [], events)
        # The group keeps the mark of an inconsistency left behind.
        self.assertIn("!", self.dg_row(self.srv, self.dg)["State"])
        # Nothing was mended.
        self.offline()
        self.assertFalse(self.parity_right(first))
        self.assertFalse(self.parity_right(later))


if __name__ == "__main__":
    import unittest
    unittest.main()
