"""Soak: a seeded storm over one drive group while fio writes and verifies
through NBD. Members are pulled and returned, media, transfer and late-answer
errors are injected, members are marked bad and good again (each return is a
rebuild), administrator commands relaunch the kernels meanwhile (edits, and
creations and deletions of other drives, groups and volumes), and a
consistency check runs. The server is stopped and started again, killed
(kill -9) the moment a write that lost a member has its answers, stopped or
killed in the middle of a rebuild, and checks run over inconsistencies
planted past the volume (aborted for too many, or stopped). A parity group
is killed only while whole: one that dies degraded is failed for good at the
next start (the write hole), so there it is stopped in order instead. After
every restart and at the end every block fio wrote is verified again; at the
end the member files agree with the layout.

KOVEX_SOAK_SEEDS: the seeds ("7", "1-20" or "3,5"; default 1); a seed picks
the level (RAID1, RAID10, RAID5, RAID6 in turn) unless KOVEX_SOAK_LEVELS names
them ("RAID5,RAID6"). KOVEX_SOAK_SECONDS: the storm's length (default 12).
The run prints one line per seed: level, seconds, fio jobs, verify errors."""
import os
import random
import threading
import time
import unittest

from kovex_e2e import StorageScenario, fio, machine, nvme, sim_control, wait_until

MiB = 1 << 20
BLOCK = 4096
VD_MIB = 96
REGION_MIB = 12  # fio writes whole regions, each once per job
SHORT_MIB = 1  # past the regions: a region of its own for jobs that must end quickly
LEVELS = {  # members, members the storm may take out at once
    "RAID1": (3, 2),
    "RAID10": (4, 1),
    "RAID5": (4, 1),
    "RAID6": (5, 2),
}
ORDER = ["RAID1", "RAID10", "RAID5", "RAID6"]
MIRRORS = ("RAID1", "RAID10")
EV_FOUND = (30007, 20029)  # an inconsistency found (by a VD, by a group)
EV_FIXED = (30006, 20028)


def seeds():
    text = os.environ.get("KOVEX_SOAK_SEEDS", "1")
    out = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            out += list(range(int(a), int(b) + 1))
        elif part.strip():
            out.append(int(part))
    return out


def member_file(root, name):
    return os.path.join(root.path, "sim", "drives", name + ".img")


def read_block(f, mb):
    f.seek(mb * BLOCK)
    return int.from_bytes(f.read(BLOCK).ljust(BLOCK, b"\0"), "little")


# GF(2^8) under 0x11D, a byte at a time across a whole block held as an integer.
LOW = int.from_bytes(b"\x7f" * BLOCK, "little")
HIGH = int.from_bytes(b"\x80" * BLOCK, "little")
ONES = int.from_bytes(b"\x01" * BLOCK, "little")


def gf_mul2(x):
    return ((x & LOW) << 1) ^ (((x & HIGH) >> 7) * 0x1D)


def layout_errors(level, paths, group_blocks, vd_blocks):
    """Rows of the volume whose members disagree with the layout
    (server/gpu/device/raid_layout.h): copies, P and Q."""
    n = len(paths)
    files = [open(p, "rb") for p in paths]
    bad = []
    try:
        if level == "RAID1":
            for r in range(vd_blocks):
                blocks = [read_block(f, r) for f in files]
                if any(b != blocks[0] for b in blocks):
                    bad.append(r)
        elif level == "RAID10":
            half = (2 * group_blocks // n) // 2
            for r in range(-(-vd_blocks // n)):
                for k in range(n):
                    if read_block(files[k], r) != read_block(files[n - 1 - k], half + r):
                        bad.append((r, k))
        else:
            p_count = 1 if level == "RAID5" else 2
            d = n - p_count
            for r in range(-(-vd_blocks // d)):
                p = n - 1 - (r % n)
                blocks = [read_block(f, r) for f in files]
                data = [blocks[(p + p_count + k) % n] for k in range(d)]
                x = 0
                for b in data:
                    x ^= b
                if x != blocks[p]:
                    bad.append((r, "P"))
                if p_count == 2:
                    q = 0
                    for b in reversed(data):  # Horner: sum of g^k D_k
                        q = gf_mul2(q) ^ b
                    if q != blocks[(p + 1) % n]:
                        bad.append((r, "Q"))
    finally:
        for f in files:
            f.close()
    return bad


def member_blocks(level, n, group_blocks):
    """Data blocks of each member (the layout's rows)."""
    return {"RAID1": group_blocks, "RAID10": 2 * group_blocks // n, "RAID5": group_blocks // (n - 1),
            "RAID6": group_blocks // (n - 2)}[level]


class Storm:
    """What the storm did and what it left to undo, seeded."""

    def __init__(self, test, srv, root, level, members, extras, dg, seed, seconds):
        self.t, self.srv, self.root = test, srv, root
        self.level, self.members, self.extras, self.dg = level, members, extras, dg
        self.rng = random.Random(seed)
        self.seconds = seconds
        self.tolerates = LEVELS[level][1]
        self.pulled = set()
        self.suspect = {}  # drive -> until when it counts as out
        self.armed = {}  # drive -> the kind of the fault knob it has
        self.actions = []
        self.checks = 0
        self.planted = 0
        # Set by the soak: held by the writer around each fio job; verify_all
        # checks the last job of every region.
        self.io_lock = threading.Lock()
        self.verify_all = lambda why: None
        self.run_job = None

    def pd_states(self):
        rows = self.t.pd_rows(self.srv)
        return {pd: rows[pd]["State"] for pd in self.members.values()}

    def out_of_service(self):
        """Members not online, pulled, or with a fault that may still fire (or
        that fired and whose report the server may not have taken yet)."""
        now = time.monotonic()
        states = self.pd_states()
        for name, until in list(self.suspect.items()):
            if now < until:
                continue
            if name in self.armed and states[self.members[name]] == "ONLINE":
                # It never fired: taken back, and watched a while longer (a
                # command a late knob took still times out, 8 s after it).
                self.fault(name, kind="clear")
                self.suspect[name] = now + (12 if self.armed.pop(name) == "late" else 3)
            else:
                del self.suspect[name]
                self.armed.pop(name, None)
        return {name for name, pd in self.members.items()
                if states[pd] != "ONLINE" or name in self.pulled or name in self.suspect}

    def fault(self, name, **knob):
        r = sim_control(self.root, dict(cmd="fault", drive=name, **knob))
        self.t.assertTrue(r.get("ok"), r)

    def try_json(self, *args):
        """kovexctl's JSON envelope; a refusal is an answer too (a state that forbids it)."""
        return self.t.ctl(self.srv, *args, json=True, ok=False).json

    def step(self):
        out = self.out_of_service()
        state = self.t.dg_row(self.srv, self.dg)["State"]
        # A parity group that resyncs after a crash cannot rebuild a member it
        # loses meanwhile (its rows' parity is not known good): it fails, as
        # it should. No member fault is drawn then.
        room = len(out) < self.tolerates and (self.level in MIRRORS or state != "RESYNC")
        healthy = [name for name in self.members if name not in out]
        choices = ["kick_edit", "pd_churn", "other_group", "vd_churn"]
        if room and healthy:
            choices += ["pull", "media", "transfer", "offline", "bad"]
            if self.seconds >= 30:
                choices.append("late")
        if out or self.pulled:
            choices += ["restore"] * 3
        if state == "OPTIMAL" and self.checks < 2:
            choices.append("check")
        choices += ["restart", "planted_check"]
        if room and healthy:
            choices += ["kill_after_fault", "restart_mid_rebuild"]
        what = self.rng.choice(choices)
        name = self.rng.choice(healthy) if healthy else None
        pd = self.members.get(name)
        ctl = lambda *a: self.t.ctl(self.srv, *a)
        if what == "pull":
            self.t.sim(self.root, "pull", name)
            self.pulled.add(name)
        elif what in ("media", "transfer"):
            self.fault(name, kind=what, opcode=self.rng.choice(["read", "write"]), count=1)
            self.armed[name] = what
            self.suspect[name] = time.monotonic() + 4
        elif what == "late":  # answered past the members' time-out: given up, the controller stopped
            self.fault(name, kind="late", opcode="read", count=1, ms=12000)
            self.armed[name] = what
            self.suspect[name] = time.monotonic() + 15
        elif what == "offline":
            ctl("edit", "pd", str(pd), "marker", "offline")
        elif what == "bad":
            ctl("edit", "pd", str(pd), "marker", "bad")
        elif what == "restore":
            self.restore_one()
        elif what == "kick_edit":
            self.set_speed(self.rng.choice(["low", "normal", "high"]))
        elif what == "pd_churn":
            r = self.t.ctl_json(self.srv, "create", "pd", "--quiet", self.extras[0]["nqn"])
            if r[0]["ErrorCode"] == 0:
                ctl("delete", "pd", str(r[0]["PdId"]))
        elif what == "other_group":
            ids = self.t.create_pds(self.srv, self.extras)
            other = self.t.create_dg(self.srv, "RAID1", ids)
            vd = self.t.create_vd(self.srv, other, "16MiB")
            ctl("delete", "vd", str(other), str(vd), "--force")
            ctl("delete", "dg", str(other))
            ctl("delete", "pd", *[str(i) for i in ids])
        elif what == "vd_churn":
            r = self.try_json("create", "vd", str(self.dg), "8MiB")
            if r["ErrorCode"] == 0:
                ctl("delete", "vd", str(self.dg), str(r["Result"]["VdId"]), "--force")
        elif what == "check":
            ctl("start", "cc", "manual_task", "-p", "auto_fix", str(self.dg))
            self.checks += 1
        elif what == "restart":
            with self.io_lock:
                self.restart(self.rng.choice(["stop", "kill"]) if self.may_kill() else "stop")
        elif what == "kill_after_fault":
            # A write that lost a member is answered; at that moment the
            # server dies (a parity group stops in order: see may_kill). The
            # loss must already be on record.
            with self.io_lock:
                how = "kill" if self.level in MIRRORS else "stop"
                self.fault(name, kind=self.rng.choice(["media", "transfer"]), opcode="write", count=-1)
                self.run_job(short=True)  # the loss is a moment old when the job ends
                self.restart(how)
        elif what == "restart_mid_rebuild":
            # The member misses a job's writes, then is rebuilt; the stop
            # or kill comes in the middle of that.
            with self.io_lock:
                ctl("edit", "pd", str(pd), "marker", "bad")
                self.run_job()
                ctl("edit", "pd", str(pd), "marker", "good")
                time.sleep(self.rng.uniform(0, 0.3))  # a member's rebuild takes about a second
                self.restart(self.rng.choice(["stop", "kill"]) if self.level in MIRRORS else "stop")
        elif what == "planted_check":
            self.planted_check()
        self.actions.append(what)

    def may_kill(self):
        """A parity group that was running degraded (or rebuilding) when the
        server died is failed for good at the next start (the write hole):
        a kill only for mirrors, or for a parity group that is whole."""
        if self.level in MIRRORS:
            return True
        row = self.t.dg_row(self.srv, self.dg)
        return row["State"] == "OPTIMAL" and not row["Progress"] and not self.out_of_service()

    def restart(self, how):
        """An orderly stop or kill -9, a new start (the machine with it: every
        drive present, no fault armed), and every region fio wrote verified."""
        self.actions.append(how)
        if how == "stop":
            self.t.assertEqual(self.srv.stop(), 0)
        else:
            self.srv.kill()
        self.srv.start()
        self.srv.wait_ready()
        # The volume is exported again once its group runs.
        wait_until("DG%d/VD%d exported again" % (self.dg, self.vd),
                   lambda: "no such VD" not in self.t.sim(self.root, "nbd", str(self.dg), str(self.vd)).out, 120)
        self.t.vd_socket(self.root, self.dg, self.vd)
        self.pulled.clear()
        self.armed.clear()
        self.suspect.clear()
        self.verify_all("after a %s" % how)

    def planted_check(self):
        """Inconsistent rows past the volume, then a check that ends early:
        aborted for too many, stopped at the first, or stopped by hand."""
        row = self.t.dg_row(self.srv, self.dg)
        if row["State"] != "OPTIMAL" or row["Progress"]:
            return
        n = len(self.members)
        rows = member_blocks(self.level, n, row["Capacity"] // BLOCK)
        first = rows * 7 // 8  # past the volume's rows, and past RAID10's mirrors of them
        how = self.rng.choice(["abort", "stop_on_error", "stop"])
        count = 100 if how == "abort" else 3
        for _ in range(count):
            name = self.rng.choice(sorted(self.members))
            with open(member_file(self.root, name), "r+b") as f:
                f.seek(self.rng.randrange(first, rows) * BLOCK)
                f.write(self.rng.randbytes(BLOCK))
        self.planted += count
        policy = "stop_on_error" if how == "stop_on_error" else "auto_fix"
        self.try_json("start", "cc", "manual_task", "-p", policy, str(self.dg))
        if how == "stop":
            time.sleep(self.rng.uniform(0, 0.5))
            self.try_json("stop", "cc")

    def set_speed(self, speed):
        r = self.t.ctl(self.srv, "edit", "dg", str(self.dg), "rebuild_speed", speed, ok=False)
        self.t.assertTrue(r.rc == 0 or "rebuild_speed is already " + speed in r.err, r)

    def restore_one(self):
        """Brings one member back: returned, marked good or online (a rebuild follows)."""
        if self.pulled:
            name = self.rng.choice(sorted(self.pulled))
            self.t.sim(self.root, "return", name)
            self.pulled.discard(name)
            return
        states = self.pd_states()
        for pd, st in sorted(states.items()):
            if st == "FAILED":
                self.t.ctl(self.srv, "edit", "pd", str(pd), "marker", "good")
                return
            if st == "OFFLINE":
                self.t.ctl(self.srv, "edit", "pd", str(pd), "marker", "online")
                return

    def settle(self):
        """Everything undone; the group optimal again, with no pass left."""
        for d in list(self.members) + [e["name"] for e in self.extras]:
            self.fault(d, kind="clear")
        # A command a knob took before the clear still fails or times out,
        # and is reported: wait out every member still under suspicion.
        time.sleep(max([until - time.monotonic() for until in self.suspect.values()] + [0]))
        for name in sorted(self.pulled):
            self.t.sim(self.root, "return", name)
        self.pulled.clear()
        self.set_speed("high")

        def whole():
            states = self.pd_states()
            for pd, st in states.items():
                if st == "FAILED":
                    self.t.ctl(self.srv, "edit", "pd", str(pd), "marker", "good")
                elif st == "OFFLINE":
                    self.t.ctl(self.srv, "edit", "pd", str(pd), "marker", "online")
            row = self.t.dg_row(self.srv, self.dg)
            # "OPTIMAL(!)": a planted check stopped on its first error keeps
            # the group's error mark; "(cc": a check still runs.
            state, _, marks = row["State"].partition("(")
            return (all(st == "ONLINE" for st in states.values()) and state == "OPTIMAL" and "cc" not in marks
                    and not row["Progress"])

        # A fault that fired just before it was cleared is reported within a
        # worker pass or two: whole means whole twice, a few seconds apart.
        seen = []

        def settled():
            if not whole():
                seen.clear()
                return False
            seen.append(time.monotonic())
            return seen[-1] - seen[0] >= 4
        wait_until("DG%d optimal again" % self.dg, settled, 600, interval=1.0)


class Soak(StorageScenario):

    def test_storm(self):
        seconds = float(os.environ.get("KOVEX_SOAK_SECONDS", "12"))
        named = [l.strip().upper() for l in os.environ.get("KOVEX_SOAK_LEVELS", "").split(",") if l.strip()]
        for seed in seeds():
            for level in named or [ORDER[seed % len(ORDER)]]:
                with self.subTest(seed=seed, level=level):
                    self.run_seed(seed, level, seconds)

    def run_seed(self, seed, level, seconds):
        count = LEVELS[level][0]
        drives = [nvme(i, size="256MiB") for i in range(count + 2)]
        root = self.make_root(machine(drives))
        srv = self.start_server(root)
        pds = self.create_pds(srv, drives[:count])
        dg = self.create_dg(srv, level, pds)
        self.wait_dg_state(srv, dg, "OPTIMAL")
        vd = self.create_vd(srv, dg, "%dMiB" % (VD_MIB + SHORT_MIB))
        sock = self.vd_socket(root, dg, vd)
        members = {d["name"]: pd for d, pd in zip(drives, pds)}
        storm = Storm(self, srv, root, level, members, drives[count:], dg, seed, seconds)

        # fio writes whole regions in random order, verifying as it goes; the
        # last job of each region is verified again at the end.
        regions = VD_MIB // REGION_MIB
        rng = random.Random(seed * 7919)
        last, failures, jobs = {}, [], [0]
        stop = threading.Event()

        def job(region, bs, randseed, verify_only=False):
            extra = ["--randseed=%d" % randseed]
            extra += ["--verify_only"] if verify_only else ["--verify_backlog=256"]
            size = REGION_MIB if region < regions else SHORT_MIB
            return fio(sock, name="soak", rw="randwrite", bs=bs, size="%dM" % size,
                       offset="%dM" % (region * REGION_MIB), extra=extra)

        def one_job(short=False):
            region, bs = (regions, "4k") if short else (rng.randrange(regions), rng.choice(["4k", "16k", "64k"]))
            randseed = seed * 100000 + jobs[0]
            r = job(region, bs, randseed)
            jobs[0] += 1
            if r.rc != 0:
                failures.append(r)
            last[region] = (bs, randseed)

        def writer():
            while not stop.is_set():
                with storm.io_lock:
                    one_job()

        def verify_all(why):
            for region, (bs, randseed) in sorted(last.items()):
                r = job(region, bs, randseed, verify_only=True)
                if r.rc != 0:
                    failures.append(("region %d verified %s" % (region, why), r))

        storm.vd = vd
        storm.run_job = one_job
        storm.verify_all = verify_all
        io = threading.Thread(target=writer)
        io.start()
        try:
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                storm.step()
                time.sleep(storm.rng.uniform(0.2, 1.5))
        finally:
            stop.set()
            io.join(900)
        storm.settle()
        verify_all("at the end")
        events = self.ctl_json(srv, "list", "event") or []
        found = [e for e in events if e["EventType"] in EV_FOUND + EV_FIXED]
        group_blocks = self.dg_row(srv, dg)["Capacity"] // BLOCK
        vd_blocks = (VD_MIB + SHORT_MIB) * MiB // BLOCK
        self.assertEqual(srv.stop(), 0)
        bad_rows = layout_errors(level, [member_file(root, d["name"]) for d in drives[:count]], group_blocks,
                                 vd_blocks)
        if not failures and not found and not bad_rows:
            root.cleanup()  # many seeds in one run: each leaves its drives behind only when it failed
        print("soak: seed %d %s %.0f s, %d fio jobs, %d verify errors, actions %s, %d rows off the layout"
              % (seed, level, seconds, jobs[0], len(failures), ",".join(storm.actions), len(bad_rows)))
        self.assertEqual(failures, [])
        if not storm.planted:
            self.assertEqual(found, [], "the check found what no fault could have left")
        self.assertEqual(bad_rows[:10], [])


if __name__ == "__main__":
    unittest.main()
