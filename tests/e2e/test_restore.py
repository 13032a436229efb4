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

    def restore_offline(self, root, attempts=5):
        """`kovexctl restore config --auto` with no kovex_server on the host. It
        refuses while any runs; one of another checkout (starting between our
        look and the tool's) is no fault of ours: wait for it and try again, and
        skip when the host never comes free."""
        for _ in range(attempts):
            try:
                wait_until("no kovex_server on this host", lambda: not server_processes(), 60, 0.5)
            except AssertionError:
                break
            r = kovexctl(root, "restore", "config", "--auto", input="y\n")
            if not (r.rc == 9 and "Please stop the kovex service" in r.err and server_processes()):
                return r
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
        # Fresh drives hold no copy: each is named as skipped, and the file stays as it was.
        stored = read_bytes(root.config_path)
        r = self.restore_offline(root)
        self.assertEqual(r.rc, 0, r)
        self.assertIn("No kovex.conf found", r.out)
        for n in range(4):
            self.assertIn("Skip \\\\.\\PhysicalDrive%d: no config found" % n, r.err)
        self.assertEqual(read_bytes(root.config_path), stored)

    def test_restores_the_configuration_from_the_drives(self):
        root, srv, drives, pds, dg, vd = self.start_with_group(4, "RAID5")
        lists = {what: self.ctl_json(srv, "list", what) for what in ("dg", "vd")}

        # Refused while the server runs.
        r = kovexctl(root, "restore", "config", "--auto", input="y\n")
        self.assertNotEqual(r.rc, 0, r)
        self.assertTrue(os.path.exists(root.config_path))

        self.assertEqual(srv.stop(), 0)
        C = schema_classes()
        written = C("kxapi.KovexConfig").FromString(read_bytes(root.config_path))
        os.unlink(root.config_path)
        r = self.restore_offline(root)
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
