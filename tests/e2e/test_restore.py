"""Offline restore: with the server stopped and conf/kovex.conf gone,
`kovexctl restore config` reads the copy on the member drives and writes the
configuration back; the server then brings the same groups and volumes up.

The tool refuses while any kovex_server process exists on the host, so this
scenario runs alone (SERIAL)."""
import os
import unittest

from kovex_e2e import (StorageScenario, kovexctl, machine, nvme, read_bytes, schema_classes, server_processes,
                       wait_until)


class OfflineRestore(StorageScenario):

    def no_server_anywhere(self):
        """restore config refuses while any kovex_server runs on the host; one
        of another checkout is no fault of ours: wait for it a while, then skip."""
        try:
            wait_until("no kovex_server on this host", lambda: not server_processes(), 60, 0.5)
        except AssertionError:
            self.skipTest("another kovex_server runs on this host (pids %s): restore config refuses then"
                          % server_processes())

    def test_refuses_while_the_server_runs_and_writes_nothing_without_copies(self):
        root = self.make_root(machine([nvme(i, size="512MiB") for i in range(3)]))
        srv = self.start_server(root)
        stored = read_bytes(root.config_path)
        r = kovexctl(root, "restore", "config", "--auto", input="y\n")
        self.assertEqual(r.rc, 9, r)
        self.assertIn("Please stop the kovex service before restoring the config", r.err)
        self.assertEqual(read_bytes(root.config_path), stored)
        self.assertEqual(srv.stop(), 0)
        self.no_server_anywhere()
        # Fresh drives hold no copy: each is named as skipped, and the file stays as it was.
        stored = read_bytes(root.config_path)
        r = kovexctl(root, "restore", "config", "--auto", input="y\n")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("No kovex.conf found", r.out)
        for n in range(4):
            self.assertIn("Skip \\\\.\\PhysicalDrive%d: no config found" % n, r.err)
        self.assertEqual(read_bytes(root.config_path), stored)

    def test_restores_the_configuration_from_the_drives(self):
        drives = [nvme(i, size="512MiB") for i in range(4)]
        root = self.make_root(machine(drives))
        srv = self.start_server(root)
        pds = self.create_pds(srv, drives)
        dg = self.create_dg(srv, "RAID5", pds)
        vd = self.create_vd(srv, dg, "128MiB")
        lists = {what: self.ctl_json(srv, "list", what) for what in ("dg", "vd")}

        # Refused while the server runs.
        r = kovexctl(root, "restore", "config", "--auto", input="y\n")
        self.assertNotEqual(r.rc, 0, r)
        self.assertTrue(os.path.exists(root.config_path))

        self.assertEqual(srv.stop(), 0)
        C = schema_classes()
        written = C("kxapi.KovexConfig").FromString(read_bytes(root.config_path))
        os.unlink(root.config_path)
        self.no_server_anywhere()
        r = kovexctl(root, "restore", "config", "--auto", input="y\n")
        self.assertEqual(r.rc, 0, r)
        restored = C("kxapi.KovexConfig").FromString(read_bytes(root.config_path))
        self.assertEqual(restored.dg_map, written.dg_map)
        self.assertEqual(restored.pd_map_v3, written.pd_map_v3)
        self.assertEqual(os.stat(root.config_path).st_mode & 0o777, 0o600)

        srv.start()
        srv.wait_ready()
        for what, rows in lists.items():
            got = self.ctl_json(srv, "list", what)
            if what == "dg":
                got, rows = [(g["DgId"], g["Mode"], g["Capacity"]) for g in got], \
                            [(g["DgId"], g["Mode"], g["Capacity"]) for g in rows]
            self.assertEqual(got, rows, what)
        self.assertEqual(vd, lists["vd"][0]["VdId"])


if __name__ == "__main__":
    unittest.main()
