"""Malformed and out-of-range requests from a client that is not ours
(Python grpcio): each is refused with a status, the server keeps serving,
and nothing stored is lost."""
import unittest

from kovex_e2e import PING_HANDSHAKE, SERVING, Api, Scenario, machine, nvme, read_bytes

# Bytes that are no protobuf message at all.
UNDECODABLE = [
    b"\x08",                        # a varint field without its value
    b"\xff" * 10 + b"\x01",         # a tag longer than any varint
    b"\x0a\x7f",                    # a length past the end
    b"\x0b",                        # a group that never ends
]
INVALID_ARGUMENT, NOT_FOUND, INTERNAL, RESOURCE_EXHAUSTED = 3, 5, 13, 8


def field_bytes(number, payload):
    """A length-delimited field, written by hand (so any bytes fit)."""
    tag = bytes([(number << 3) | 2]) if number < 16 else _varint((number << 3) | 2)
    return tag + _varint(len(payload)) + payload


def _varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


class MalformedRequests(Scenario):

    def setUp(self):
        self.root = self.make_root(machine([nvme(i) for i in range(4)]))
        self.srv = self.start_server(self.root)
        self.require_service(self.srv, "kxapi.KovexAPI")
        self.api = Api(self.srv.port)
        self.addCleanup(self.api.close)

    def assert_still_serving(self):
        self.assertTrue(self.srv.running(), self.srv.describe_failure())
        self.assertEqual(self.api.health(), SERVING)
        self.assertEqual(self.api.call("kxapi.KovexAPI/Ping", seed=77).seed, 77 ^ PING_HANDSHAKE)

    def test_undecodable_requests_to_every_method(self):
        methods = [m.name for m in self.api.service("kxapi.KovexAPI").methods]
        self.assertGreater(len(methods), 40)
        for name in methods:
            for payload in UNDECODABLE:
                code, _ = self.api.call_bytes("kxapi.KovexAPI/" + name, payload)
                self.assertEqual(code, INTERNAL, (name, payload))
        self.assert_still_serving()

    def test_text_that_is_not_utf8_is_refused_at_parse(self):
        for method, number in (("PhysicalDriveCreate", 1), ("DriveGroupCreate", 1), ("VirtualDriveCreate", 1),
                               ("PhysicalDriveReplace", 2)):
            code, _ = self.api.call_bytes("kxapi.KovexAPI/" + method, field_bytes(number, b"\xff\xfe/dev/\xc0"))
            self.assertEqual(code, INTERNAL, method)
        self.assert_still_serving()

    def test_a_field_of_the_wrong_type_reads_as_unset(self):
        # seed sent as text: kept as an unknown field, the seed reads as 0
        code, reply = self.api.call_bytes("kxapi.KovexAPI/Ping", field_bytes(1, b"abc"))
        self.assertEqual(code, 0)
        self.assertEqual(self.api.message("kxapi.PingReply").FromString(reply).seed, PING_HANDSHAKE)
        self.assert_still_serving()

    def test_a_request_over_the_message_limit(self):
        huge = field_bytes(1, b"a" * (5 << 20))
        code, _ = self.api.call_bytes("kxapi.KovexAPI/PhysicalDriveCreate", huge)
        self.assertEqual(code, RESOURCE_EXHAUSTED)
        self.assert_still_serving()

    def test_huge_lists(self):
        before = read_bytes(self.root.config_path)
        # Each name is refused on its own (none is a drive of the machine); the call is answered
        # (with a reply that stays under the client's 4 MiB limit).
        devs = ["/dev/nvme%dn1" % (i % 64) for i in range(40000)]
        code, reply = self.api.try_call("kxapi.KovexAPI/PhysicalDriveCreate", nvme_devs=devs, timeout=120)
        self.assertEqual(code, 0, reply)
        self.assertEqual(len(reply.pds), len(devs))
        self.assertEqual({r.code for r in reply.pds}, {NOT_FOUND})
        self.assertEqual(reply.pds[-1].error_message, "Invalid GUID /dev/nvme63n1")
        # The first id of the list names the refusal: no such drive is configured.
        code, message = self.api.try_call("kxapi.KovexAPI/DriveGroupCreate", mode=5, pd_ids=list(range(100000)))
        self.assertEqual((code, message), (NOT_FOUND, "Failed to get PD0 guid"))
        code, message = self.api.try_call("kxapi.KovexAPI/CCStartManualTask", dg_ids=list(range(100000)))
        self.assertNotEqual(code, 0)
        self.assertTrue(message)
        self.assert_still_serving()
        self.assertEqual(read_bytes(self.root.config_path), before)

    def test_out_of_range_ids_and_sizes(self):
        before = read_bytes(self.root.config_path)
        # No drive, group or virtual drive is configured: every id names nothing. The three
        # consistency-check values outside their enumerations are refused as invalid.
        cases = [
            ("PhysicalDriveDescribe", {"pd_id": -1}, NOT_FOUND, "PD-1 not found"),
            ("PhysicalDriveDescribe", {"pd_id": 32}, NOT_FOUND, "PD32 not found"),
            ("PhysicalDriveDescribe", {"pd_id": 2 ** 31 - 1}, NOT_FOUND, "PD%d not found" % (2 ** 31 - 1)),
            ("DriveGroupDescribe", {"dg_id": -1}, NOT_FOUND, "DG-1 not found"),
            ("DriveGroupDescribe", {"dg_id": 4}, NOT_FOUND, "DG4 not found"),
            ("VirtualDriveDescribe", {"dg_id": 0, "vd_id": 8}, NOT_FOUND, "DG0 not found"),
            ("VirtualDriveDescribe", {"dg_id": -7, "vd_id": 0}, NOT_FOUND, "DG-7 not found"),
            ("VirtualDriveCreate", {"dg_id": 0, "size": 2 ** 64 - 1}, NOT_FOUND, "DG0 not found"),
            ("VirtualDriveCreate", {"dg_id": 9, "size": 1 << 30}, NOT_FOUND, "DG9 not found"),
            ("DriveGroupCreate", {"mode": 5, "pd_ids": [0, 0, 1]}, NOT_FOUND, "Failed to get PD0 guid"),
            ("DriveGroupCreate", {"mode": 5, "pd_ids": [31, 4000000000]}, NOT_FOUND, "Failed to get PD31 guid"),
            ("CCStartManualTask", {"dg_ids": [4], "policy": 99}, INVALID_ARGUMENT, "Invalid CC policy: 99"),
            ("CCSetPolicy", {"policy": 99}, INVALID_ARGUMENT, "Invalid CC policy: 99"),
            ("CCSetScheduleMode", {"mode": 12345}, INVALID_ARGUMENT, "Invalid CC schedule mode: 12345"),
        ]
        for method, fields, want_code, want_message in cases:
            with self.subTest(method=method, **{k: str(v)[:20] for k, v in fields.items()}):
                code, message = self.api.try_call("kxapi.KovexAPI/" + method, **fields)
                self.assertEqual((code, message), (want_code, want_message))
        # Drive creation answers each device on its own: a wanted id outside 0-31 refuses that device,
        # a negative one other than -1 as a full table does.
        for wanted, refusal in ((32, (INVALID_ARGUMENT, "Invalid PD id 32")),
                                (-5, (RESOURCE_EXHAUSTED, "Exceed max PD number: 32")),
                                (2 ** 31 - 1, (INVALID_ARGUMENT, "Invalid PD id %d" % (2 ** 31 - 1)))):
            with self.subTest(method="PhysicalDriveCreate", pd_id=wanted):
                code, reply = self.api.try_call("kxapi.KovexAPI/PhysicalDriveCreate",
                                                nvme_devs=["nqn.2024-01.com.tessavolt:e2e-ssd-0"], pd_ids=[wanted])
                self.assertEqual(code, 0, reply)
                self.assertEqual([(r.code, r.error_message, r.pd_id) for r in reply.pds], [refusal + (-1,)])
        self.assert_still_serving()
        self.assertEqual(read_bytes(self.root.config_path), before)


if __name__ == "__main__":
    unittest.main()
