"""The system at its limits: the 32 drives of machines/limits.yaml made
physical drives in one request, four groups of eight (RAID0, RAID10, RAID5,
RAID6) with eight volumes each, all of it through kovexctl. fio writes and
verifies on all 32 exports at once while one member of each redundant group
is pulled and returned; at the end every block is verified again, every
group is optimal and the members agree with the layout. A fifth group and a
ninth volume are refused.

The helpers here also serve the benchmark of the full configuration
(bench/limits_bench.py)."""
import os
import time
import unittest

import yaml

from kovex_e2e import StorageScenario, fio_background, wait_until
from test_soak import layout_errors, member_file

MACHINE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "machines", "limits.yaml")
LEVELS = ["RAID0", "RAID10", "RAID5", "RAID6"]
WIDTH = 8  # members of a group, volumes of a group
BLOCK = 4096
MiB = 1 << 20
PULLED = 3  # the position, in each redundant group, of the member pulled
# The size of each volume and how long the writes last (longer under `make bench`).
VD_MIB = int(os.environ.get("KOVEX_LIMITS_VD_MIB", "16"))
WRITE_SECONDS = int(os.environ.get("KOVEX_LIMITS_WRITE_SECONDS", "50"))


def limits_machine(backing=None):
    """The machine file's content; with `backing` ("null") for every NVMe drive."""
    with open(MACHINE_FILE) as f:
        content = yaml.safe_load(f)
    if backing is not None:
        for d in content["drives"]:
            if d["kind"] == "nvme":
                d["backing"] = backing
    return content


def nvme_drives(content):
    return [d for d in content["drives"] if d["kind"] == "nvme"]


def finish(procs, timeout=600):
    """Waits for fio runs (Popen); the exit status and the end of stderr of each that failed."""
    ended = [(p.wait(timeout), p.communicate()[1][-2000:]) for p in procs]
    return [(n, rc, err) for n, (rc, err) in enumerate(ended) if rc != 0]


class FullConfiguration(StorageScenario):
    """Builds the full configuration on a server of the limits machine."""

    def build_full(self, srv, drives, vd_size):
        """32 PDs in one request, the four groups, eight volumes in each:
        {dg id: (level, [pd ids])}."""
        pds = self.create_pds(srv, drives)
        self.assertEqual(pds, list(range(len(drives))))
        groups = {}
        for n, level in enumerate(LEVELS):
            members = pds[n * WIDTH:(n + 1) * WIDTH]
            groups[self.create_dg(srv, level, members)] = (level, members)
        for dg in groups:
            self.wait_dg_state(srv, dg, "OPTIMAL", timeout=120)
            self.assertEqual([self.create_vd(srv, dg, vd_size) for _ in range(WIDTH)], list(range(WIDTH)))
        return groups

    def exports(self, root, groups):
        """The NBD sockets of every volume: [(dg, vd, path)]."""
        return [(dg, vd, self.vd_socket(root, dg, vd)) for dg in groups for vd in range(WIDTH)]


class FullLimits(FullConfiguration):

    def test_all_exports_busy_while_members_come_and_go(self):
        vd_mib = VD_MIB
        content = limits_machine()
        drives = nvme_drives(content)
        self.assertEqual(len(drives), 32)
        root = self.make_root(content)
        srv = self.start_server(root)
        groups = self.build_full(srv, drives, "%dMiB" % vd_mib)

        # At the limits: no fifth group, no ninth volume.
        for args, text in [(("create", "dg", "--quiet", "RAID0", "0"), "Only support four DGs currently"),
                           (("create", "vd", "0", "1MiB"), "DG0: Exceed max VD number 8")]:
            with self.subTest(args=args):
                r = self.ctl(srv, *args, ok=False)
                self.assertNotEqual(r.rc, 0, r)
                self.assertIn(text, r.err)
        self.assertEqual(len(self.ctl_json(srv, "list", "vd")), 32)

        exports = self.exports(root, groups)
        # The writes are paced so that they outlast the pulls and returns
        # however fast the machine is: a pull is seen at once, but the next
        # one only once the kernels have given up on the first (seconds).
        pace = "--rate_iops=%d" % (vd_mib * MiB // BLOCK // WRITE_SECONDS)
        procs = [fio_background(sock, "dg%d-vd%d" % (dg, vd), rw="randwrite", size="%dM" % vd_mib,
                                verify="crc32c", extra=["--iodepth=16", pace]) for dg, vd, sock in exports]
        for p in procs:
            self.addCleanup(p.kill)
        time.sleep(1.0)  # every export has writes in flight
        self.assertEqual([p.poll() for p in procs], [None] * len(procs), "fio ended before the pulls")
        redundant = [dg for dg, (level, _) in groups.items() if level != "RAID0"]
        pulled = [groups[dg][1][PULLED] for dg in redundant]
        # One at a time: a drive pulled while the commit of the previous pull
        # writes its copy fails that write and is rightly taken offline.
        for pd in pulled:
            self.sim(root, "pull", drives[pd]["name"])
            wait_until("PD%d missing" % pd, lambda: self.pd_rows(srv)[pd]["State"] == "MISSING", 60, interval=0.1)
        self.assertEqual({dg: self.dg_row(srv, dg)["State"] != "OPTIMAL" for dg in groups},
                         {dg: dg in redundant for dg in groups})
        self.assertEqual([p.poll() for p in procs], [None] * len(procs), "fio ended before the returns")
        for pd in pulled:
            self.sim(root, "return", drives[pd]["name"])
        self.assertEqual(finish(procs), [])

        # The returned members are rebuilt.
        for dg in groups:
            self.wait_dg_state(srv, dg, "OPTIMAL", timeout=300)
        self.assertTrue(all(r["State"] == "ONLINE" for r in self.pd_rows(srv).values()), self.pd_rows(srv))
        again = [fio_background(sock, "dg%d-vd%d" % (dg, vd), rw="randwrite", size="%dM" % vd_mib,
                                verify="crc32c", extra=["--iodepth=16", "--verify_only"]) for dg, vd, sock in exports]
        self.assertEqual(finish(again), [])

        # The members, read with the server stopped: copies, P and Q as the layout has them.
        rows = {r["DgId"]: r for r in self.ctl_json(srv, "list", "dg")}
        self.assertEqual(srv.stop(), 0)
        for dg in redundant:
            level, members = groups[dg]
            paths = [member_file(root, drives[pd]["name"]) for pd in members]
            with self.subTest(dg=dg, level=level):
                errors = layout_errors(level, paths, rows[dg]["Capacity"] // BLOCK, rows[dg]["Used"] // BLOCK)
                self.assertEqual(errors[:10], [])


if __name__ == "__main__":
    unittest.main()
