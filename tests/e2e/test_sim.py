"""The simulated machine through its shell tool, kxsim, while a server runs
on it: the listing of a machine file, drives pulled and returned, NBD
socket names; the same machine seen through kovexctl."""
import os
import unittest

from kovex_e2e import Root, Scenario, kxsim, machine, nvme

GiB = 1 << 30


def six_drives():
    sizes = ["1GiB", "1GiB", "2GiB", "2GiB", "512MiB", "4GiB"]
    return machine([nvme(i, size=s) for i, s in enumerate(sizes)])


def parse_size(text):
    units = {"MiB": 1 << 20, "GiB": 1 << 30}
    return int(text[:-3]) * units[text[-3:]]


class SimulatedMachine(Scenario):

    def test_lists_the_machine_of_its_file(self):
        mach = six_drives()
        root = self.make_root(mach)
        self.start_server(root)
        listing = self.sim(root, "list", json=True).json
        self.assertEqual(listing["root"], root.path)
        got = {d["name"]: d for d in listing["drives"]}
        self.assertEqual(sorted(got), sorted(d["name"] for d in mach["drives"]))
        for d in mach["drives"]:
            g = got[d["name"]]
            self.assertEqual(g["size"], parse_size(d["size"]), d["name"])
            self.assertTrue(g["present"], d["name"])
            if d["kind"] == "nvme":
                self.assertEqual(g["nqn"], d["nqn"])
                self.assertEqual(g["numa"], d["numa"])
                self.assertEqual(g["pci"], d["pci"])
                self.assertEqual(g["driver"], "inbox")
        self.assertTrue(got["sys0"]["system_disk"])
        self.assertEqual(listing["driver"]["virtual_nvme"], True)
        text = self.sim(root, "list").out
        for d in mach["drives"]:
            self.assertIn(d.get("nqn", d["model"]), text)
        self.assertIn("(system disk)", text)
        # The file read offline says the same.
        offline = self.sim(root, "machine", root.machine_file, json=True).json
        self.assertEqual(sorted((d["name"], d["size"]) for d in offline["drives"]),
                         sorted((d["name"], d["size"]) for d in listing["drives"]))

    def test_pulls_and_returns_drives(self):
        mach = six_drives()
        root = self.make_root(mach)
        self.start_server(root)

        def present(name):
            return {d["name"]: d["present"] for d in self.sim(root, "list", json=True).json["drives"]}[name]

        # A drive is named by its name, its NQN or its PCI address.
        for d, how in ((mach["drives"][2], "name"), (mach["drives"][3], "nqn"), (mach["drives"][4], "pci")):
            self.sim(root, "pull", d[how])
            self.assertFalse(present(d["name"]), how)
            r = self.sim(root, "pull", d[how], ok=False)
            self.assertEqual(r.rc, 1, r)
            self.assertIn("already pulled", r.err)
            self.sim(root, "return", d[how])
            self.assertTrue(present(d["name"]), how)
        for verb in ("pull", "return"):
            r = self.sim(root, verb, "nvme99", ok=False)
            self.assertEqual(r.rc, 1, r)
            self.assertIn("no drive nvme99", r.err)

    def test_names_nbd_sockets(self):
        root = self.make_root(six_drives())
        self.start_server(root)
        r = self.sim(root, "nbd", "0", "0")
        self.assertEqual(r.out.strip(), root.nbd_socket(0, 0) + " (no such VD yet)")
        self.assertEqual(self.sim(root, "nbd", "3", "7").out.split()[0], root.nbd_socket(3, 7))
        r = self.sim(root, "nbd", "4", "0", ok=False)
        self.assertEqual(r.rc, 1, r)

    def test_says_when_no_machine_runs(self):
        with Root() as root:
            r = kxsim(root, "list")
            self.assertEqual(r.rc, 3, r)
            self.assertIn("no simulated machine at " + os.path.join(root.path, "run", "kxsim.sock"), r.err)
            # The embedded default needs no running machine.
            r = kxsim(root, "machine")
            self.assertEqual(r.rc, 0, r)
            self.assertIn("nvme0", r.out)

    def test_kovexctl_lists_the_machines_nvme_drives(self):
        mach = six_drives()
        root = self.make_root(mach)
        srv = self.start_server(root)
        self.require_service(srv, "kxapi.KovexAPI")

        def listed():
            return {d["NQN"]: d for d in self.ctl_json(srv, "list", "nvme_drive")}

        drives = listed()
        nvmes = [d for d in mach["drives"] if d["kind"] == "nvme"]
        self.assertEqual(sorted(drives), sorted(d["nqn"] for d in nvmes))
        for d in nvmes:
            got = drives[d["nqn"]]
            self.assertEqual(got["Address"], d["pci"])
            self.assertEqual(got["Numa"], str(d["numa"]))
            self.assertEqual(got["Serial"], d["serial"])
            self.assertEqual(got["Capacity"], parse_size(d["size"]))
        self.assertEqual(len(self.ctl_json(srv, "list", "nvme_drive", "--numa-node", "1")),
                         sum(1 for d in nvmes if d["numa"] == 1))
        # A pulled drive leaves the list, and comes back with its return.
        self.sim(root, "pull", "nvme2")
        self.assertNotIn(nvmes[2]["nqn"], listed())
        self.sim(root, "return", "nvme2")
        self.assertIn(nvmes[2]["nqn"], listed())


if __name__ == "__main__":
    unittest.main()
