"""Load: 8 clients issue list and describe calls in a loop while I/O and a
rebuild run; no call fails and the server's resident memory does not grow
by more than 10% (not measured under a sanitizer). KOVEX_E2E_LOAD_SECONDS sets
the length (default 30)."""
import os
import threading
import time
import unittest

from kovex_e2e import Api, StorageScenario, fio_background, machine, nvme

CALLS = [
    ("kxapi.KovexAPI/PhysicalDriveList", {"dg_id": -1, "all": True}),
    ("kxapi.KovexAPI/DriveGroupList", {"all": True}),
    ("kxapi.KovexAPI/VirtualDriveList", {"all": True}),
    ("kxapi.KovexAPI/DriveGroupDescribe", {"dg_id": 0}),
    ("kxapi.KovexAPI/PhysicalDriveDescribe", {"pd_id": 0}),
    ("kxapi.KovexAPI/VirtualDriveDescribe", {"dg_id": 0, "vd_id": 0}),
    ("kxapi.KovexAPI/ServiceStatus", {}),
]


def sanitized_build():
    """The programs under test are built with a sanitizer (whose shadow memory
    and quarantine grow resident memory on their own)."""
    cache = os.path.join(os.environ.get("KOVEX_BUILD_DIR", ""), "CMakeCache.txt")
    try:
        with open(cache) as f:
            return any(line.startswith("KOVEX_SANITIZE:") and line.strip().split("=", 1)[1] for line in f)
    except OSError:
        return False


class Load(StorageScenario):

    def test_clients_during_io_and_a_rebuild(self):
        seconds = float(os.environ.get("KOVEX_E2E_LOAD_SECONDS", "30"))
        drives = [nvme(i, size="512MiB") for i in range(5)]
        root = self.make_root(machine(drives))
        srv = self.start_server(root)
        pds = self.create_pds(srv, drives[:4])
        dg = self.create_dg(srv, "RAID5", pds)
        self.wait_dg_state(srv, dg, "OPTIMAL")
        vd = self.create_vd(srv, dg, "256MiB")
        io = fio_background(self.vd_socket(root, dg, vd), rw="randrw", size="192M", runtime=int(seconds) + 10)
        self.addCleanup(io.kill)
        self.sim(root, "pull", drives[1]["name"])
        self.ctl(srv, "replace", "pd", str(pds[1]), drives[4]["nqn"])
        self.ctl(srv, "edit", "dg", str(dg), "rebuild_speed", "low")

        failures, counts = [], [0] * 8
        stop = threading.Event()

        def client(n):
            with Api(srv.port) as api:
                i = n
                while not stop.is_set():
                    method, fields = CALLS[i % len(CALLS)]
                    code, reply = api.try_call(method, **fields)
                    if code:
                        failures.append((method, code, reply))
                    counts[n] += 1
                    i += 1

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        time.sleep(min(5.0, seconds / 4))  # warmed up: channels, threads, caches
        rss_start = srv.rss_kib()
        time.sleep(seconds)
        stop.set()
        for t in threads:
            t.join(60)
        rss_end = srv.rss_kib()
        self.assertEqual(failures, [])
        self.assertTrue(all(counts), counts)
        if not sanitized_build():
            self.assertLessEqual(rss_end, rss_start * 1.10, "resident memory %d KiB -> %d KiB" % (rss_start, rss_end))
        print("load: %d calls in %.0f s, RSS %d -> %d KiB" % (sum(counts), seconds, rss_start, rss_end))


if __name__ == "__main__":
    unittest.main()
