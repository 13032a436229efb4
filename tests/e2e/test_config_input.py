"""Bad input in the files the system reads: the machine file, the options
file, the configuration file, the on-drive headers, the event catalogue, the
LED files. Each gets a clear message, and nothing stored is lost."""
import os
import struct
import unittest
import zlib

from kovex_e2e import Api, Scenario, StorageScenario, kovexctl, kxsim, machine, nvme, read_bytes, schema_classes

# Mistakes in a machine file and what the message must name.
MACHINE_MISTAKES = [
    ("unknown key", '{"drives": [{"name": "nvme0", "kind": "nvme", "nqn": "nqn.x:1", "size": "1GiB", "colour": 1}]}',
     "drives[0]: unknown key 'colour'"),
    ("repeated name", '{"drives": [{"name": "a", "kind": "nvme", "nqn": "nqn.x:1", "size": "1GiB"},'
                      ' {"name": "a", "kind": "nvme", "nqn": "nqn.x:2", "size": "1GiB"}]}', "drives[1].name"),
    ("bad size", '{"drives": [{"name": "a", "kind": "nvme", "nqn": "nqn.x:1", "size": "lots"}]}',
     "drives[0].size: not a size: lots"),
    ("backing outside the root", '{"drives": [{"name": "a", "kind": "nvme", "nqn": "nqn.x:1", "size": "1GiB",'
                                 ' "backing": "../../etc/passwd"}]}', "drives[0].backing"),
    ("unknown kind", '{"drives": [{"name": "a", "kind": "tape", "size": "1GiB"}]}', "drives[0].kind"),
    ("bad PCI address", '{"drives": [{"name": "a", "kind": "nvme", "nqn": "nqn.x:1", "size": "1GiB",'
                        ' "pci": "0000:zz:00.0"}]}', "drives[0].pci"),
    ("not YAML", "drives: [ {kind: nvme\n", "line"),
    ("not a mapping", "\xff\xfe garbage", "expected a mapping"),
]


class MachineFile(Scenario):

    def test_mistakes_are_refused_with_the_entry_named(self):
        root = self.make_root(install=False)
        for what, text, named in MACHINE_MISTAKES:
            with self.subTest(what):
                path = root.write_machine(text, name="bad.yaml")
                r = kxsim(root, "machine", path)
                self.assertEqual(r.rc, 2, r)
                self.assertIn("bad.yaml", r.err)
                self.assertIn(named, r.err)
                self.assertEqual(read_bytes(path), text.encode("utf-8", "surrogateescape"))

    def test_the_server_refuses_to_start_on_a_broken_machine_file(self):
        root = self.make_root()
        root.write_machine(MACHINE_MISTAKES[0][1])
        srv = self.start_server(root, ready=False)
        srv.wait(60)  # in service mode the run function's -19 becomes the STOPPED report
        # The machine comes up as the run starts, so its complaint is in the server's log.
        self.assertIn("unknown key 'colour'", srv.log())
        self.assertIn("Failed to open kovex kernel interface", srv.log())


class OptionsFile(Scenario):

    def test_garbage_leaves_the_server_running_and_the_file_alone(self):
        root = self.make_root(machine([nvme(i) for i in range(2)]))
        junk = (b"\x00\xff\xfe binary \x80\x81\n[global\n=novalue\n" + b"x" * 100000 + b"\n"
                b"[global]\ntcc = maybe\nhags\n\r\n\t\n# comment = 1\n[]\nall_auto_dblfwd==1=\n")
        with open(root.options_path, "wb") as f:
            f.write(junk)
        srv = self.start_server(root)
        self.assertEqual(srv.stop(), 0)
        self.assertEqual(read_bytes(root.options_path), junk)


def config_record(C, version=4, **fields):
    cfg = C("kxapi.KovexConfig")(config_ver=version, config_epoch=7, uuid_low=11, uuid_high=12, **fields)
    return cfg


class ConfigurationFile(Scenario):
    """conf/kovex.conf that cannot be used: the server says why, stops, and
    leaves the file as it was."""

    def test_unusable_files_are_refused_and_kept(self):
        C = schema_classes()
        good = config_record(C).SerializeToString()
        newer = config_record(C, version=5).SerializeToString()
        # Version 1 with a group whose virtual drives are 0 and 2: no upgrade path.
        old = config_record(C, version=1)
        dg = old.dg_map[0]
        dg.virtual_drives_map[0].block_num = 100
        dg.virtual_drives_map[2].block_num = 50
        cases = [
            ("random bytes", b"\xff\xff\xff\xff\xff\x01\x02", "Invalid Kovex config file"),
            ("truncated record", good[:len(good) - 3], "Invalid Kovex config file"),
            ("newer version", newer, "Detected config of newer version; abort..."),
            ("failed upgrade", old.SerializeToString(), "Failed to upgrade config from version 1 to 4"),
            # An empty file is a lost configuration, not a new one: the copies
            # on the drives are there to restore it from.
            ("empty", b"", "kovex.conf is empty"),
        ]
        for what, data, message in cases:
            with self.subTest(what):
                root = self.make_root(machine([nvme(i) for i in range(2)]))
                os.makedirs(os.path.dirname(root.config_path), exist_ok=True)
                with open(root.config_path, "wb") as f:
                    f.write(data)
                srv = self.start_server(root, ready=False)
                srv.wait(60)
                log = srv.log()
                self.assertIn(message, log)
                self.assertIn("Failed to initialize kovex config", log)
                self.assertEqual(read_bytes(root.config_path), data)

    def test_a_missing_file_is_created(self):
        C = schema_classes()
        root = self.make_root(machine([nvme(i) for i in range(2)]))
        srv = self.start_server(root)
        self.assertEqual(srv.stop(), 0)
        cfg = C("kxapi.KovexConfig").FromString(read_bytes(root.config_path))
        self.assertEqual(cfg.config_ver, 4)
        self.assertNotEqual((cfg.uuid_low, cfg.uuid_high), (0, 0))


META_MAGIC = b"KovexLabs Magic\0"


def meta_header_offset(image):
    """Where a drive image holds the configuration's header (the last copy of the magic)."""
    found = None
    with open(image, "rb") as f:
        fd, pos = f.fileno(), 0
        end = os.fstat(fd).st_size
        while pos < end:  # only the written extents of the sparse image
            try:
                start = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break
            stop = os.lseek(fd, start, os.SEEK_HOLE)
            f.seek(start)
            i = f.read(stop - start).rfind(META_MAGIC)
            if i >= 0:
                found = start + i
            pos = stop
    assert found is not None, "no header on " + image
    return found


def patch(image, offset, data):
    with open(image, "r+b") as f:
        f.seek(offset)
        f.write(data)


def flip_copy_byte(image, header):
    with open(image, "r+b") as f:
        f.seek(header + 4096 + 10)
        b = f.read(1)
        f.seek(header + 4096 + 10)
        f.write(bytes([b[0] ^ 0xFF]))


def huge_copy_length(image, header):
    """A copy length past its region, in a header whose CRC is right for it."""
    with open(image, "rb") as f:
        f.seek(header)
        head = bytearray(f.read(68))
    head[56:60] = struct.pack("<I", 0xFFFFFFF0)
    head[64:68] = struct.pack("<I", zlib.crc32(bytes(head[:64])))
    patch(image, header, bytes(head))


def scsi(i, size="512MiB"):
    """A SCSI disk of the machine file, named scsi<i>."""
    return {"name": "scsi%d" % i, "kind": "scsi", "vendor": "SEAGATE", "model": "ST1000", "serial": "ZS%04d" % i,
            "size": size, "pci": "0000:5e:00.%d" % i}


# Damage done to one member's header each, what the server logs and the member's state after.
HEADER_DAMAGE = [
    ("magic", lambda img, h: patch(img, h, b"Not Kovex Magic!"), "invalid metadata header; mark offline", "OFFLINE"),
    ("copy checksum", flip_copy_byte, "invalid config checksum in metadata", "ONLINE"),
    ("header checksum", lambda img, h: patch(img, h + 32, b"\x01"), "invalid metadata checksum", "ONLINE"),
    ("copy length", huge_copy_length, "failed to read config in metadata; mark offline", "OFFLINE"),
]


class OnDriveHeaders(StorageScenario):
    """Members whose configuration header was damaged while the server was
    down: each is named in the log, a member whose header cannot be read
    leaves the group degraded, and the groups and volumes stay. And copies of
    any length, on every member kind, read back whole."""

    def test_damaged_headers_are_named_and_the_groups_stay(self):
        root, srv, drives, pds, dg, vd = self.start_with_group(5, "RAID6")
        vds = self.ctl_json(srv, "list", "vd")
        self.assertEqual(srv.stop(), 0)
        C = schema_classes()
        written = C("kxapi.KovexConfig").FromString(read_bytes(root.config_path))

        damaged = dict(zip(pds[1:], HEADER_DAMAGE))
        for pd, (what, damage, _, _) in damaged.items():
            image = os.path.join(root.path, "sim", "drives", drives[pd]["name"] + ".img")
            damage(image, meta_header_offset(image))

        srv.start()
        srv.wait_ready()
        log, rows = srv.log(), self.pd_rows(srv)
        for pd, (what, _, message, state) in damaged.items():
            with self.subTest(what):
                self.assertIn("PD%d: %s" % (pd, message), log)
                self.assertEqual(rows[pd]["State"], state)
        self.assertEqual(rows[pds[0]]["State"], "ONLINE")
        self.assertEqual(self.dg_row(srv, dg)["State"], "DEGRADED")
        self.assertEqual([(v["DgId"], v["VdId"], v["Size"]) for v in self.ctl_json(srv, "list", "vd")],
                         [(v["DgId"], v["VdId"], v["Size"]) for v in vds])
        self.assertEqual(self.ctl(srv, "version").rc, 0)
        self.assertEqual(srv.stop(), 0)
        kept = C("kxapi.KovexConfig").FromString(read_bytes(root.config_path))
        self.assertEqual(sorted(kept.dg_map[dg].physical_drives_map.values()),
                         sorted(written.dg_map[dg].physical_drives_map.values()))
        self.assertEqual(kept.dg_map[dg].virtual_drives_map, written.dg_map[dg].virtual_drives_map)
        self.assertEqual(vd, vds[0]["VdId"])

    def test_copies_past_four_kib_on_every_member_kind_survive_a_restart(self):
        """A configuration past 4 KiB (and not a whole number of 4 KiB blocks)
        is written to SCSI, block-device and NVMe members alike, and read back
        by the next start: every member stays online, no group degrades."""
        drives = [scsi(0), scsi(1), nvme(0, size="512MiB"), nvme(1, size="512MiB")]
        root = self.make_root(machine(drives))
        srv = self.start_server(root)
        listed = {d["name"]: d for d in self.sim(root, "list", json=True).json["drives"]}
        # The tool names NVMe drives only: a SCSI disk and a block device go through the API.
        api = Api(srv.port)
        devs = [listed["scsi0"]["disk_path"], "kovex.blk:" + listed["scsi1"]["disk_path"], drives[2]["nqn"],
                drives[3]["nqn"]]
        created = api.call("kxapi.KovexAPI/PhysicalDriveCreate", nvme_devs=devs, pd_ids=[-1] * 4).pds
        self.assertEqual([p.code for p in created], [0] * 4, created)
        pds = [p.pd_id for p in created]
        dgs = [self.create_dg(srv, "RAID1", pds[:2]), self.create_dg(srv, "RAID1", pds[2:])]
        for dg in dgs:
            for _ in range(8):
                self.create_vd(srv, dg, "8MiB")
        # Keys of drives not (yet) members take the record past 4 KiB.
        C = schema_classes()
        req = C("kxapi.ConfigEditRequest")(type=1)
        for i in range(24):
            req.sed_conf.key_map["nqn.2024-01.com.tessavolt:spare-%02d" % i].range_key[0] = "k" * (40 + i)
        api.call("kxapi.KovexAPI/ConfigEdit", req)
        api.close()
        size = os.path.getsize(root.config_path)
        self.assertGreater(size, 4096)
        self.assertNotEqual(size % 4096, 0)
        self.assertNotIn("Failed to write", srv.log())
        self.assertEqual(srv.stop(), 0)

        srv.start()
        srv.wait_ready()
        log = srv.log()
        self.assertNotIn("mark offline", log)
        self.assertEqual(log.count("config in metadata valid and up-to-date"), 4, log)
        self.assertEqual(sorted(r["State"] for r in self.pd_rows(srv).values()), ["ONLINE"] * 4)
        for dg in dgs:
            self.assertNotIn(self.dg_row(srv, dg)["State"], ("OFFLINE", "DEGRADED", "FAILED"))
        self.assertEqual(len(self.ctl_json(srv, "list", "vd")), 16)


class EventCatalogue(Scenario):

    def test_a_broken_replacement_catalogue_keeps_the_server_running(self):
        root = self.make_root(machine([nvme(i) for i in range(2)]))
        broken = b'{"pd.added": {"code": 1, "severity": "info", "messages": {"x": "PD${pd_id}"}}'
        with open(root.installed("l10n", "en-us.json"), "wb") as f:
            f.write(broken)
        srv = self.start_server(root)
        self.assertIn("Parsing L10N json file failed", srv.log())
        r = self.ctl(srv, "list", "event", ok=False)
        self.assertEqual(r.rc, 2, r)
        self.assertIn("Get Event List failed: ", r.err)
        status = self.ctl(srv, "version")  # the server still answers
        self.assertEqual(status.rc, 0)
        self.assertEqual(srv.stop(), 0)
        self.assertEqual(read_bytes(root.installed("l10n", "en-us.json")), broken)


class LedFiles(Scenario):
    PRODUCT = ("led_conf", "tessavolt", "KX Simulated Server.yaml")

    def test_the_files_are_chosen_by_maker_and_model(self):
        cases = [
            ("maker and model", None, ["Read Tessavolt default LED config",
                                       "Read product LED config: C:\\Program Files\\Tessavolt\\led_conf\\"
                                       "tessavolt\\KX Simulated Server.yaml", "LED config set"]),
            ("maker only", {"model": "Other Server"}, ["Read Tessavolt default LED config", "LED config set"]),
            ("no vendor", {"maker": "Nobody Inc"}, ['Not a LED supported vendor "Nobody Inc"']),
        ]
        for what, system, lines in cases:
            with self.subTest(what):
                root = self.make_root(None if system is None else machine([nvme(0)], **system))
                srv = self.start_server(root)
                self.assertEqual(srv.stop(), 0)
                log = srv.log()
                for line in lines:
                    self.assertIn(line, log)
                if system is not None:
                    self.assertNotIn("Read product LED config", log)

    def test_a_corrupt_product_file_is_named_and_the_server_runs(self):
        root = self.make_root()
        product = root.installed(*self.PRODUCT)
        junk = b"power_reg: [1, 2\n  :::\n\x00"
        with open(product, "wb") as f:
            f.write(junk)
        srv = self.start_server(root)
        self.assertRegex(srv.log(), r"Failed to parse .*KX Simulated Server\.yaml: yaml-cpp: error at line 2")
        self.assertNotIn("LED config set", srv.log())
        self.assertEqual(srv.stop(), 0)
        self.assertEqual(read_bytes(product), junk)

    def test_a_corrupt_product_file_leaves_no_led_configuration(self):
        root = self.make_root()
        with open(root.installed(*self.PRODUCT), "wb") as f:
            f.write(b"power_reg: [1, 2\n")
        srv = self.start_server(root)
        r = self.ctl(srv, "describe", "config", "led", ok=False)
        self.assertEqual(r.rc, 5, r)
        self.assertIn("LED config does not exist", r.err)

    def test_a_text_that_is_not_utf8_is_left_out_and_the_configuration_stays_readable(self):
        root = self.make_root()
        product = root.installed(*self.PRODUCT)
        text = read_bytes(product)
        self.assertIn(b"\nproduct: KX Simulated Server\n", text)
        with open(product, "wb") as f:  # one Latin-1 byte
            f.write(text.replace(b"\nproduct: KX Simulated Server\n", b"\nproduct: KX Simulated Server \xe9\n"))
        srv = self.start_server(root)
        self.assertIn('KX Simulated Server.yaml: the text of key "product" is not UTF-8; left out', srv.log())
        led = self.ctl_json(srv, "describe", "config", "led")
        self.assertIn("Tessavolt", str(led))
        # A member drive, so that the configuration has copies on the drives too.
        self.assertEqual(self.ctl(srv, "create", "pd", "--quiet", "nqn.2024-01.com.tessavolt:sim-ssd-0").rc, 0)
        self.assertEqual(srv.stop(), 0)
        C = schema_classes()
        stored = C("kxapi.KovexConfig").FromString(read_bytes(root.config_path))
        self.assertEqual(stored.led_conf.product, "")
        srv.start()  # the next start reads the file back
        srv.wait_ready()
        self.assertEqual(self.ctl(srv, "describe", "config", "led").rc, 0)
        self.assertEqual(srv.stop(), 0)
        os.unlink(root.config_path)
        r = kovexctl(root, "restore", "config", "--auto", port=srv.port)
        self.assertEqual(r.rc, 0, r)
        self.assertIn("Automatically selected", r.out)
        restored = C("kxapi.KovexConfig").FromString(read_bytes(root.config_path))
        self.assertEqual(list(restored.pd_map_v3.keys()), [0])

    def test_locating_a_drive_blinks_its_bay(self):
        root = self.make_root()
        srv = self.start_server(root)
        self.assertIn("Read product LED config: C:\\Program Files\\Tessavolt\\led_conf\\tessavolt\\"
                      "KX Simulated Server.yaml", srv.log())
        led = self.ctl_json(srv, "describe", "config", "led")
        self.assertIn("Tessavolt", str(led))
        self.assertIn("KX Simulated Server", str(led))
        self.assert_locate_blinks(root, lambda *a: self.ctl(srv, *a))
        self.assertEqual(srv.stop(), 0)


if __name__ == "__main__":
    unittest.main()
