"""Restarts: a clean stop, a stop in the middle of I/O and of a rebuild, and
kill -9. The configuration, the groups and the volumes come back, a rebuild
resumes from where it was, and nothing acknowledged is lost."""
import time
import unittest

from kovex_e2e import (StorageScenario, fio, fio_background, fio_verify, machine, nvme, read_bytes, schema_classes,
                       wait_until, waits_for)

REGION_A = dict(name="acked", size="64M", offset="0", bs="4k", rw="randwrite")


def comparable(rows, *drop):
    """List rows without the fields that move on their own (progress)."""
    return [{k: v for k, v in r.items() if k not in drop} for r in rows]


class RestartBase(StorageScenario):

    def setUp(self):
        self.drives = [nvme(i, size="512MiB") for i in range(5)]
        self.root = self.make_root(machine(self.drives))
        self.srv = self.start_server(self.root)

    def build_raid5(self, size="256MiB"):
        self.pds = self.create_pds(self.srv, self.drives[:4])
        self.dg = self.create_dg(self.srv, "RAID5", self.pds)
        self.wait_dg_state(self.srv, self.dg, "OPTIMAL")
        self.vd = self.create_vd(self.srv, self.dg, size)

    def state(self):
        return (comparable(self.ctl_json(self.srv, "list", "pd"), "Progress", "Status"),
                comparable(self.ctl_json(self.srv, "list", "dg"), "Progress", "Status", "State"),
                self.ctl_json(self.srv, "list", "vd"))

    def stored(self):
        """The groups and volumes of conf/kovex.conf."""
        cfg = schema_classes()("kxapi.KovexConfig").FromString(read_bytes(self.root.config_path))
        return {g: (dg.mode, sorted(dg.physical_drives_map.values()),
                    {v: vd.block_num for v, vd in dg.virtual_drives_map.items()})
                for g, dg in cfg.dg_map.items()}

    def restart_during_writes(self, how):
        """Region A written and acknowledged, then a restart while other writes are in flight."""
        self.build_raid5()
        fio_verify(self.vd_socket(self.root, self.dg, self.vd), **REGION_A)
        stored, before = self.stored(), self.state()
        bg = fio_background(self.vd_socket(self.root, self.dg, self.vd), name="inflight", rw="randwrite",
                            offset="128M", size="64M", runtime=60)
        time.sleep(0.5)  # writes in flight
        self.assertIsNone(bg.poll(), "fio ended before the restart")
        self.restart(how)
        bg.communicate(timeout=120)  # the export went away under it: fio ends with an error
        self.assertEqual(self.stored(), stored)
        self.assertEqual(self.state(), before)

    def region_a_intact(self):
        r = fio(self.vd_socket(self.root, self.dg, self.vd), extra=["--verify_only"], **REGION_A)
        self.assertEqual(r.rc, 0, r)

    def restart(self, how="stop"):
        if how == "stop":
            self.assertEqual(self.srv.stop(), 0, self.srv.describe_failure())
        else:
            self.srv.kill()
        self.srv.start()
        self.srv.wait_ready()


class CleanRestart(RestartBase):

    @waits_for("core")
    def test_groups_and_volumes_come_back(self):
        self.build_raid5()
        before, stored = self.state(), self.stored()
        self.assertEqual(list(stored), [self.dg])
        self.assertEqual(len(stored[self.dg][1]), 4)
        self.assertEqual(stored[self.dg][2], {self.vd: (256 << 20) // 4096})
        self.restart("stop")
        self.assertEqual(self.state(), before)
        self.assertEqual(self.stored(), stored)
        self.wait_dg_state(self.srv, self.dg, "OPTIMAL", timeout=30)
        # And again after deleting the volume: the file follows every step.
        self.ctl(self.srv, "delete", "vd", str(self.dg), str(self.vd))
        self.assertEqual(self.stored()[self.dg][2], {})
        self.restart("stop")
        self.assertEqual(self.ctl_json(self.srv, "list", "vd"), [])


class StopDuringIo(RestartBase):

    @waits_for("core", "datapath")
    def test_nothing_acknowledged_is_lost(self):
        self.restart_during_writes("stop")
        self.region_a_intact()


class StopDuringRebuild(RestartBase):

    @waits_for("core", "datapath")
    def test_the_rebuild_resumes_from_its_position(self):
        self.build_raid5(size="320MiB")
        sock = self.vd_socket(self.root, self.dg, self.vd)
        fio_verify(sock, name="full", size="320M", bs="1M", rw="write")
        self.ctl(self.srv, "edit", "dg", str(self.dg), "rebuild_speed", "low")
        self.sim(self.root, "pull", self.drives[1]["name"])
        self.wait_dg_state(self.srv, self.dg, "DEGRADED", timeout=60)
        self.ctl(self.srv, "replace", "pd", str(self.pds[1]), self.drives[4]["nqn"])

        def rebuilding():
            rows = [r for r in self.pd_rows(self.srv).values() if r["State"] == "REBUILD" and r["Progress"]]
            return rows and float(rows[0]["Progress"].rstrip("%")) > 0 and rows[0]
        row = wait_until("the rebuild to make progress", rebuilding, 120, interval=0.2)
        self.restart("stop")
        again = wait_until("the rebuild to go on", rebuilding, 120, interval=0.2)
        self.assertGreaterEqual(float(again["Progress"].rstrip("%")), float(row["Progress"].rstrip("%")))
        self.ctl(self.srv, "edit", "dg", str(self.dg), "rebuild_speed", "high")
        self.wait_dg_state(self.srv, self.dg, "OPTIMAL", timeout=300)
        r = fio(self.vd_socket(self.root, self.dg, self.vd), name="full", size="320M", bs="1M", rw="write",
                extra=["--verify_only"])
        self.assertEqual(r.rc, 0, r)


class Kill9(RestartBase):

    @waits_for("core", "datapath")
    def test_configuration_intact_and_dirty_groups_resync(self):
        self.restart_during_writes("kill")
        seen = []
        self.wait_dg_state(self.srv, self.dg, "OPTIMAL", timeout=300, seen=seen)
        self.assertIn("RESYNC", seen)
        self.region_a_intact()


if __name__ == "__main__":
    unittest.main()
