"""Offline restore: with the server stopped and conf/kovex.conf gone,
`kovexctl restore config` moves the members' controllers off the product's
driver, reads the copy on the member drives and writes the configuration back;
the server then finds the controllers where the tool left them and brings the
same groups and volumes up.

The tool refuses only while a server of its own root runs or one answers on
its port, so servers of other roots on this host do not get in the way. It
boots the machine the root's server ran on (whatever KOVEX_MACHINE says), never
resizes or creates a drive image, and refuses a root on which no server ran."""
import json
import os
import unittest

from kovex_e2e import KOVEXCTL, StorageScenario, free_port, kovexctl, machine, nvme, read_bytes, run, schema_classes


class OfflineRestore(StorageScenario):

    def restore(self, root, srv):
        """`kovexctl restore config --auto`, liveness checked on the server's port."""
        return kovexctl(root, "restore", "config", "--auto", port=srv.port)

    def drivers(self, root):
        """The drivers' bindings the machine keeps under the root: drive -> driver."""
        with open(os.path.join(root.path, "sim", "drivers.json")) as f:
            return {name: e["driver"] for name, e in json.load(f).items()}

    def test_refuses_while_the_server_runs_and_writes_nothing_without_copies(self):
        root = self.make_root(machine([nvme(i, size="512MiB") for i in range(3)]))
        srv = self.start_server(root)
        stored = read_bytes(root.config_path)
        r = self.restore(root, srv)
        self.assertEqual(r.rc, 9, r)
        self.assertIn("Please stop the kovex service before restoring the config", r.err)
        self.assertEqual(read_bytes(root.config_path), stored)
        self.assertEqual(srv.stop(), 0)
        # Fresh drives hold no copy: each is named as skipped, and the file stays as it was.
        stored = read_bytes(root.config_path)
        r = self.restore(root, srv)
        self.assertEqual(r.rc, 0, r)
        self.assertIn("No kovex.conf found", r.out)
        for n in range(4):
            self.assertIn("Skip \\\\.\\PhysicalDrive%d: no config found" % n, r.err)
        self.assertEqual(read_bytes(root.config_path), stored)

    def test_restores_the_configuration_from_the_drives(self):
        root, srv, drives, pds, dg, vd = self.start_with_group(4, "RAID5")
        lists = {what: self.ctl_json(srv, "list", what) for what in ("dg", "vd")}

        # Refused while the server runs.
        r = self.restore(root, srv)
        self.assertNotEqual(r.rc, 0, r)
        self.assertTrue(os.path.exists(root.config_path))

        self.assertEqual(srv.stop(), 0)
        # The members stay with the product's driver after the server.
        self.assertEqual({d["name"]: self.drivers(root)[d["name"]] for d in drives},
                         {d["name"]: "product" for d in drives})
        C = schema_classes()
        written = C("kxapi.KovexConfig").FromString(read_bytes(root.config_path))
        os.unlink(root.config_path)
        r = self.restore(root, srv)
        self.assertEqual(r.rc, 0, r)
        self.assertNotIn("?", r.err)  # --auto asks nothing
        restored = C("kxapi.KovexConfig").FromString(read_bytes(root.config_path))
        self.assertEqual(restored.dg_map, written.dg_map)
        self.assertEqual(restored.pd_map_v3, written.pd_map_v3)
        self.assertEqual(os.stat(root.config_path).st_mode & 0o777, 0o600)
        # The tool moved the members to the inbox driver, and they stay there.
        self.assertEqual({d["name"]: self.drivers(root)[d["name"]] for d in drives},
                         {d["name"]: "inbox" for d in drives})

        log_from = len(root.server_log())
        srv.start()
        srv.wait_ready()
        # The server finds each member on the inbox driver and takes it over.
        log = root.server_log()[log_from:]
        self.assertEqual(log.count("Current driver 'Standard NVM Express Controller'; kovex_binded=false, "
                                   "bind to kovex"), len(drives), log)
        for what, rows in lists.items():
            got = self.ctl_json(srv, "list", what)
            if what == "dg":
                got, rows = [(g["DgId"], g["Mode"], g["Capacity"]) for g in got], \
                            [(g["DgId"], g["Mode"], g["Capacity"]) for g in rows]
            self.assertEqual(got, rows, what)
        self.assertEqual(vd, lists["vd"][0]["VdId"])

    def test_uses_the_machine_the_server_ran_on_and_changes_no_drive(self):
        # Drives of another size than the embedded default's: a restore run
        # without KOVEX_MACHINE must neither resize them nor miss their copies.
        root, srv, drives, pds, dg, vd = self.start_with_group(4, "RAID5", drive_size="1GiB")
        self.assertEqual(srv.stop(), 0)
        images = {d["name"]: os.path.join(root.path, "sim", "drives", d["name"] + ".img") for d in drives}
        sizes = {n: os.path.getsize(p) for n, p in images.items()}
        C = schema_classes()
        written = C("kxapi.KovexConfig").FromString(read_bytes(root.config_path))
        os.unlink(root.config_path)
        env = root.env()
        del env["KOVEX_MACHINE"]
        r = run(root, [KOVEXCTL, "restore", "config", "--auto", "--daemon-port", str(srv.port)], env=env)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual({n: os.path.getsize(p) for n, p in images.items()}, sizes)
        restored = C("kxapi.KovexConfig").FromString(read_bytes(root.config_path))
        self.assertEqual(restored.dg_map, written.dg_map)
        srv.start()
        srv.wait_ready()
        self.assertEqual(self.dg_row(srv, dg)["Mode"], "RAID5")
        self.assertEqual([v["VdId"] for v in self.ctl_json(srv, "list", "vd")], [vd])

    def test_refuses_a_root_without_a_machine(self):
        root = self.make_root(machine([nvme(i, size="512MiB") for i in range(2)]))
        r = kovexctl(root, "restore", "config", "--auto", port=free_port())
        self.assertEqual(r.rc, 9, r)
        self.assertIn("no simulated machine under " + root.path, r.err)
        self.assertFalse(os.path.exists(os.path.join(root.path, "sim", "drives")))
        self.assertFalse(os.path.exists(root.config_path))


if __name__ == "__main__":
    unittest.main()
