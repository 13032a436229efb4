"""The change stream of KovexAPIV2, followed by a Python client while drives,
a group and a volume are made, a drive is pulled and returned, and all of it
is taken apart again: every change is announced, and the managed-resources
snapshot agrees. An open stream does not hold the server's stop up."""
import threading
import time
import unittest

import grpc

from kovex_e2e import Api, StorageScenario, machine, nvme, wait_until

STREAM = "kxapiv2.KovexAPIV2/ListenResourceChange"
SNAPSHOT = "kxapiv2.KovexAPIV2/ManagedResources"


class Follower:
    """Collects the types of every notification of one stream."""

    def __init__(self, api):
        self.api = api
        api.service("kxapiv2.KovexAPIV2")  # its file holds the enumeration
        self.enum = api.pool.FindEnumTypeByName("kxapiv2.ResourceType")
        self.seen = []
        self.ended = None
        self.call = api.stream(STREAM)
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        try:
            for note in self.call:
                self.seen.append([self.enum.values_by_number[t].name for t in note.types])
        except grpc.RpcError as e:
            self.ended = e.code()

    def mark(self):
        return len(self.seen)

    def wait_for(self, since, *names, timeout=30):
        def announced():
            got = {n for note in self.seen[since:] for n in note}
            return set(names) <= got
        wait_until("notifications %s" % (names,), announced, timeout)


class ChangeStream(StorageScenario):

    def setUp(self):
        self.drives = [nvme(i, size="512MiB") for i in range(3)]
        self.root = self.make_root(machine(self.drives))
        self.srv = self.start_server(self.root)
        self.require_service(self.srv, "kxapiv2.KovexAPIV2")
        self.api = Api(self.srv.port)
        self.addCleanup(self.api.close)

    def test_every_change_is_announced(self):
        follow = Follower(self.api)
        # Each change of the configuration is committed, and a commit names all four kinds.
        commit = ("KOVEX_PD", "KOVEX_DG", "KOVEX_VD", "KOVEX_CC")
        steps = [
            (lambda: self.create_pds(self.srv, self.drives), commit),
            (lambda: self.create_dg(self.srv, "RAID1", [0, 1]), commit),
            (lambda: self.create_vd(self.srv, 0, "128MiB"), commit),
            (lambda: self.ctl(self.srv, "edit", "dg", "0", "rebuild_speed", "low"), commit),
            (lambda: self.sim(self.root, "pull", self.drives[2]["name"]), ("KOVEX_PD",)),
            (lambda: self.sim(self.root, "return", self.drives[2]["name"]), ("KOVEX_PD",)),
            (lambda: self.ctl(self.srv, "delete", "vd", "0", "0"), commit),
            (lambda: self.ctl(self.srv, "delete", "dg", "0"), commit),
            (lambda: self.ctl(self.srv, "delete", "pd", "0-2"), commit),
        ]
        for n, (step, announced) in enumerate(steps):
            since = follow.mark()
            step()
            follow.wait_for(since, *announced)
            if n == 2:
                snap = self.api.call(SNAPSHOT)
                self.assertEqual(sorted(p.pd_id for p in snap.pds), [0, 1, 2])
                self.assertEqual([g.dg_id for g in snap.dgs], [0])
                self.assertEqual([(v.dg_id, v.vd_id) for v in snap.vds], [(0, 0)])
        snap = self.api.call(SNAPSHOT)
        self.assertEqual((len(snap.pds), len(snap.dgs), len(snap.vds)), (0, 0, 0))
        for note in follow.seen:  # ascending, each at most once
            numbers = [follow.enum.values_by_name[t].number for t in note]
            self.assertEqual(numbers, sorted(set(numbers)))

    def test_an_open_stream_does_not_hold_the_stop_up(self):
        follow = Follower(self.api)
        time.sleep(0.2)
        started = time.monotonic()
        self.assertEqual(self.srv.stop(timeout=60), 0)
        self.assertLess(time.monotonic() - started, 30)
        follow.thread.join(10)
        self.assertFalse(follow.thread.is_alive())


if __name__ == "__main__":
    unittest.main()
