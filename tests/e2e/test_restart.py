"""Restarts: a clean stop, a stop in the middle of I/O and of a rebuild, and
kill -9. The configuration, the groups and the volumes come back, a rebuild
resumes from where it was, and nothing acknowledged is lost."""
import time
import unittest

from kovex_e2e import (Api, StorageScenario, fio, fio_background, fio_verify, machine, nvme, read_bytes, schema_classes,
                       wait_until)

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

    def stored_pds(self):
        cfg = schema_classes()("kxapi.KovexConfig").FromString(read_bytes(self.root.config_path))
        return list(cfg.pd_map_v3)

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
        if how == "stop":
            self.assertEqual(self.state(), before)
        else:  # the volume of a group that was open shows its resync
            self.assertEqual(self.state()[:2], before[:2])
            self.assertEqual(comparable(self.state()[2], "State"), comparable(before[2], "State"))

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

    def test_groups_and_volumes_come_back(self):
        self.build_raid5()
        before, stored = self.state(), self.stored()
        self.assertEqual(list(stored), [self.dg])
        self.assertEqual(len(stored[self.dg][1]), 4)
        # 256 MiB rounded up to whole stripes of the three data members.
        self.assertEqual(stored[self.dg][2], {self.vd: -(-((256 << 20) // 4096) // 3) * 3})
        self.restart("stop")
        self.assertEqual(self.state(), before)
        self.assertEqual(self.stored(), stored)
        self.wait_dg_state(self.srv, self.dg, "OPTIMAL", timeout=30)
        # And again after deleting the volume: the file follows every step.
        self.ctl(self.srv, "delete", "vd", str(self.dg), str(self.vd))
        self.assertEqual(self.stored()[self.dg][2], {})
        self.restart("stop")
        self.assertEqual(self.ctl_json(self.srv, "list", "vd"), [])

    def test_a_group_made_through_grpc(self):
        """The calls of a client that is not kovexctl, the file after each, and a restart."""
        RAID5, OPTIMAL = 4, 2
        api = Api(self.srv.port)
        self.addCleanup(api.close)
        nqns = [d["nqn"] for d in self.drives[:4]]
        reply = api.call("kxapi.KovexAPI/PhysicalDriveCreate", nvme_devs=nqns)
        self.assertEqual([(r.code, r.guid) for r in reply.pds], [(0, n) for n in nqns])
        pds = [r.pd_id for r in reply.pds]
        self.assertEqual(sorted(self.stored_pds()), sorted(pds))
        dg = api.call("kxapi.KovexAPI/DriveGroupCreate", mode=RAID5, pd_ids=pds).dg_id
        self.assertEqual(self.stored(), {dg: (RAID5, nqns, {})})
        vd = api.call("kxapi.KovexAPI/VirtualDriveCreate", dg_id=dg, size=128 << 20).vd_id
        blocks = -(-((128 << 20) // 4096) // 3) * 3
        self.assertEqual(self.stored(), {dg: (RAID5, nqns, {vd: blocks})})

        def listed():
            groups = api.call("kxapi.KovexAPI/DriveGroupList", all=True).drive_groups
            vds = api.call("kxapi.KovexAPI/VirtualDriveList", all=True).virtual_drives
            return ([(g.dg_id, g.mode, sorted(g.pd_ids), g.vd_num) for g in groups],
                    [(v.dg_id, v.vd_id, v.block_num, bool(v.dev_path)) for v in vds])
        self.assertEqual(listed(), ([(dg, RAID5, sorted(pds), 1)], [(dg, vd, blocks, True)]))
        self.restart("stop")
        self.assertEqual(listed(), ([(dg, RAID5, sorted(pds), 1)], [(dg, vd, blocks, True)]))
        self.assertEqual(self.stored(), {dg: (RAID5, nqns, {vd: blocks})})
        wait_until("DG%d optimal" % dg, lambda: api.call("kxapi.KovexAPI/DriveGroupList", all=True)
                   .drive_groups[0].state == OPTIMAL, 30)

        api.call("kxapi.KovexAPI/VirtualDriveDelete", dg_id=dg, vd_ids=[vd])
        self.assertEqual(self.stored(), {dg: (RAID5, nqns, {})})
        api.call("kxapi.KovexAPI/DriveGroupDelete", dg_ids=[dg])
        self.assertEqual(self.stored(), {})
        api.call("kxapi.KovexAPI/PhysicalDriveDelete", pd_ids=pds)
        self.assertEqual(self.stored_pds(), [])
        self.restart("stop")
        self.assertEqual(listed(), ([], []))

    def test_kill_9_leaves_the_configuration_intact(self):
        self.build_raid5()
        written, stored, before = read_bytes(self.root.config_path), self.stored(), self.state()
        self.restart("kill")
        self.assertEqual(self.stored(), stored)
        self.assertEqual(self.state()[:2], before[:2])
        self.assertEqual(comparable(self.state()[2], "State"), comparable(before[2], "State"))
        # The group was open (dirty) when the server died: it is marked for a resync.
        C = schema_classes()
        DIRTY, RESYNC = 8, 4
        self.assertTrue(C("kxapi.KovexConfig").FromString(written).dg_map[self.dg].flags & DIRTY)
        self.assertTrue(C("kxapi.KovexConfig").FromString(read_bytes(self.root.config_path)).dg_map[self.dg].flags
                        & RESYNC)

class StopDuringIo(RestartBase):

    def test_nothing_acknowledged_is_lost(self):
        self.restart_during_writes("stop")
        self.region_a_intact()


class StopDuringRebuild(RestartBase):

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

    def test_configuration_intact_and_dirty_groups_resync(self):
        self.restart_during_writes("kill")
        self.wait_dg_state(self.srv, self.dg, "OPTIMAL", timeout=300)
        # The resync may end before a poll sees it; its state change is in the event log.
        RESYNC_STATE = 20008
        events = self.ctl_json(self.srv, "list", "event") or []
        resynced = [e for e in events
                    if e["EventType"] == RESYNC_STATE and ("Drive Group %d " % self.dg) in e["Message"]]
        self.assertTrue(resynced, events)
        self.region_a_intact()


if __name__ == "__main__":
    unittest.main()
