"""Self-encrypting member drives: a drive that powers on locked is opened with
the key an administrator stored for it (`kovexctl edit config sed file`), when
it becomes a PD and at every start of the server; a wrong key leaves it missing
with the drive's status in the log; a Set the drive refuses still ends the
session, a refused session sends nothing more. What the drive received is read from its Opal journal (`kxsim opal`)."""
import os

from kovex_e2e import StorageScenario, fio, fio_verify, kovexctl, machine, nvme, read_bytes, run_waiting, wait_until

PASSWORD = "e2e-opal-Admin1-passphrase"
WRONG = "e2e-opal-not-the-passphrase"
NOT_AUTHORIZED = 0x01
SP_BUSY = 0x03
REGION = dict(name="sed", size="32M", offset="0", bs="4k", rw="randwrite")


def sed_drive(i, **opal):
    """An NVMe drive whose Admin1 credential is PASSWORD, locked at power-on."""
    block = {"admin1_password": PASSWORD, "locked": True}
    block.update(opal)
    return nvme(i, size="512MiB", opal=block)


class SelfEncryptingDrives(StorageScenario):

    def setUp(self):
        self.drives = [sed_drive(0), nvme(1, size="512MiB")]
        self.sed = self.drives[0]
        self.root = self.make_root(machine(self.drives))
        self.srv = self.start_server(self.root)
        self.skip_without_core()

    def skip_without_core(self):
        """Until the request handlers run on the server core, guarded calls
        answer "Service not activated" (14): nothing here can be shown then."""
        r = kovexctl(self.root, "list", "pd", port=self.srv.port)
        if r.rc == 14 and "Service not activated" in r.err and not run_waiting():
            self.skipTest("waits for the KovexAPI handlers bound to the server's KovexService")

    # -- helpers ------------------------------------------------------------

    def store_key(self, key):
        """Stores the drive's key as an administrator does: a key file imported
        with kovexctl, readable by its owner only and removed afterwards."""
        path = os.path.join(self.root.path, "sed-keys.txt")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("%s, %s\n" % (self.sed["nqn"], key))
        try:
            self.ctl(self.srv, "edit", "config", "sed", "file", path)
        finally:
            os.unlink(path)

    def exchanges(self):
        """The drive's journal since the last call, without the level-0
        discoveries: [(call, status answered)]."""
        journal = self.sim(self.root, "opal", "journal", self.sed["name"], "--clear", json=True).json["journal"]
        return [(e["call"], e["status"]) for e in journal if e["call"] != "Discovery"]

    def sed_state(self):
        rows = [d for d in self.sim(self.root, "list", json=True).json["drives"] if d["name"] == self.sed["name"]]
        self.assertEqual(len(rows), 1, rows)
        return rows[0]["sed"]

    def wait_back_with_the_inbox_driver(self):
        """A drive that did not become a PD goes back to the inbox driver, and
        is found again once Windows has started it there."""
        def back():
            rows = [d for d in self.sim(self.root, "list", json=True).json["drives"] if d["name"] == self.sed["name"]]
            return rows and rows[0].get("driver") == "inbox" and rows[0].get("disk_path")
        wait_until("%s back with the inbox driver" % self.sed["name"], back, 30, 0.05)

    def pd_state(self, pd_id):
        return self.pd_rows(self.srv)[pd_id]["State"]

    def restart(self):
        """A stop and a start: the machine powers on again, the drive locked."""
        self.assertEqual(self.srv.stop(), 0, self.srv.describe_failure())
        self.srv.start()
        self.srv.wait_ready()

    def assert_no_key_in_the_clear(self):
        log = self.root.server_log()
        for key in (PASSWORD, WRONG):
            self.assertNotIn(key, log)
            self.assertNotIn(key.encode(), read_bytes(self.root.config_path))

    # -- scenarios ----------------------------------------------------------

    def test_stored_key_opens_the_member_at_creation_and_at_start_up(self):
        self.assertEqual(self.sed_state(), "locked")
        self.store_key(PASSWORD)
        self.exchanges()
        pds = self.create_pds(self.srv, self.drives)
        self.assertEqual(self.exchanges(), [("StartSession", 0), ("Set", 0), ("EndOfSession", 0)])
        self.assertEqual(self.sed_state(), "unlocked")

        dg = self.create_dg(self.srv, "RAID1", pds)
        self.wait_dg_state(self.srv, dg, "OPTIMAL")
        vd = self.create_vd(self.srv, dg, "128MiB")
        fio_verify(self.vd_socket(self.root, dg, vd), **REGION)
        before = {i: self.pd_state(i) for i in pds}
        self.assertNotIn("MISSING", before.values())

        self.restart()
        self.assertEqual(self.exchanges(), [("StartSession", 0), ("Set", 0), ("EndOfSession", 0)])
        self.assertEqual(self.sed_state(), "unlocked")
        self.assertEqual({i: self.pd_state(i) for i in pds}, before)
        self.assertEqual(self.dg_row(self.srv, dg)["State"], "OPTIMAL")
        r = fio(self.vd_socket(self.root, dg, vd), extra=["--verify_only"], **REGION)
        self.assertEqual(r.rc, 0, r)
        self.assert_no_key_in_the_clear()

    def test_wrong_key_leaves_the_member_missing(self):
        self.store_key(PASSWORD)
        (pd,) = self.create_pds(self.srv, [self.sed])
        self.store_key(WRONG)  # replaces the drive's key
        self.exchanges()

        self.restart()
        self.assertEqual(self.pd_state(pd), "MISSING")
        # The drive refused the session: no Set, no end of a session never opened.
        self.assertEqual(self.exchanges(), [("StartSession", NOT_AUTHORIZED)])
        self.assertEqual(self.sed_state(), "locked")
        self.assertIn("UnlockGlobalRange failed(1380) (%d)" % NOT_AUTHORIZED, self.srv.log())
        self.assert_no_key_in_the_clear()

    def test_refusals_when_the_member_is_created(self):
        """A refused Set still ends the session; a refused session sends
        nothing more. Either way the drive stays locked and the PD is not made."""
        self.store_key(PASSWORD)
        cases = [
            (["--refuse-set"], [("StartSession", 0), ("Set", NOT_AUTHORIZED), ("EndOfSession", 0)],
             "UnlockGlobalRange failed(1359) (%d)" % NOT_AUTHORIZED),
            (["--session-status", str(SP_BUSY)], [("StartSession", SP_BUSY)],
             "UnlockGlobalRange failed(1380) (%d)" % SP_BUSY),
        ]
        for faults, exchanges, logged in cases:
            with self.subTest(faults=faults):
                self.sim(self.root, "opal", "faults", self.sed["name"], *faults)
                self.exchanges()
                r = self.ctl(self.srv, "create", "pd", "--quiet", self.sed["nqn"], ok=False, json=True)
                self.assertEqual(self.exchanges(), exchanges)
                self.assertEqual(self.sed_state(), "locked")
                self.assertIn(logged, self.srv.log())
                self.assertNotEqual(r.json["Result"][0]["ErrorCode"], 0, r)
                self.wait_back_with_the_inbox_driver()

        # Without faults the same request opens the drive.
        self.sim(self.root, "opal", "faults", self.sed["name"])
        self.create_pds(self.srv, [self.sed])
        self.assertEqual(self.exchanges(), [("StartSession", 0), ("Set", 0), ("EndOfSession", 0)])
        self.assertEqual(self.sed_state(), "unlocked")
        self.assert_no_key_in_the_clear()
