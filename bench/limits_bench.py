"""The server at its limits, measured: the 32-drive machine of
tests/e2e/machines/limits.yaml with its four groups of eight (RAID0, RAID10,
RAID5, RAID6) and eight volumes in each, built through kovexctl, as curves:

- throughput: fio (4 KiB random, 70 % reads, 16 deep) on 1 and 8 exports of
  one group, 8 and 16 of two, 8 and 32 of four; IOPS, server CPU time per
  I/O and the cores that the server, fio and the whole host use, against the
  one-export case of the same run;
- resident memory of the server idle with 1, 2, 3 and 4 groups, and under
  the load of all 32 exports; the simulated kernel driver's DMA memory
  (member and group queues, page pools), which the real driver holds in the
  kernel and not in the service, is told apart;
- Ping and DriveGroupList p50/p99 idle and while all 32 exports are busy,
  timed by a C++ client (kovex_limits_rpc_probe);
- a commit (a consistency-check policy change: the configuration file and
  every member's copy) with 8, 16, 24 and 32 members;
- start-up to "ready" with 1, 2, 3 and 4 groups restored from the drives.

The data-path figures run on drives that keep nothing (`backing: "null"`), so
they are the server's and not the host's files; commit and start-up need the
copies kept, so they run on sparse files. Each curve's growth is given as the
exponent k of cost ~ n^k between its ends (0 flat, 1 linear, more is worse).

usage: limits_bench.py OUTPUT.json     (KOVEX_LIMITS_BENCH_SECONDS: seconds of each load, default 10)
Writes Google Benchmark's JSON form for scripts/bench-report.sh."""
import json
import math
import os
import resource
import subprocess
import sys
import time
import unittest

SOURCE_DIR = os.environ.get("KOVEX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from kovex_e2e import BUILD_DIR, fio_background  # noqa: E402
from latency_bench import cpu_seconds  # noqa: E402
import test_limits as L  # noqa: E402

PROBE = os.path.join(BUILD_DIR, "bench", "kovex_limits_rpc_probe")
SECONDS = int(os.environ.get("KOVEX_LIMITS_BENCH_SECONDS", "10"))
VD_MIB = 64
MiB = 1 << 20
# (groups, exports) busy: exports at one, two and four groups.
LOADS = [(1, 1), (1, 8), (2, 8), (2, 16), (4, 8), (4, 32)]
BUDGET = {"rss_idle_mib": 128, "rss_busy_mib": 256, "ping_p50_us": 500, "ping_p99_us": 5000,
          "dglist_p99_us": 50000, "ready_ms": 2000, "commit_p50_ms": 50}

results = []


def record(name, real_time, unit, label="", **counters):
    results.append(dict(name=name, run_type="iteration", iterations=1, real_time=real_time, cpu_time=real_time,
                        time_unit=unit, label=label, **counters))


def growth(n0, c0, n1, c1):
    """The exponent k of c ~ n^k between two points."""
    return math.log(c1 / c0) / math.log(n1 / n0) if c0 > 0 and c1 > 0 and n1 != n0 else 0.0


def shape(k):
    if k < -0.25:
        return "falling"
    return "flat" if k < 0.25 else "sublinear" if k < 0.75 else "linear" if k < 1.25 else "worse than linear"


def children_cpu():
    """CPU seconds of the children waited for so far (the fio runs)."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def host_busy():
    """CPU seconds the whole host spent busy (every core)."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return (sum(v) - v[3] - v[4]) / os.sysconf("SC_CLK_TCK")


def memory(pid):
    """Resident KiB: (total, of the simulated DMA arena). The arena is the
    process's only shared memory (a memfd); the counters are read without
    walking the server's page tables, which would hold up its page faults."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.split()[0] if value.split() else "0"
    return int(fields["VmRSS"]), int(fields["RssShmem"])


def probe(port, *methods, calls=1000):
    r = subprocess.run([PROBE, "--port", str(port), "--calls", str(calls)] + list(methods),
                       capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise AssertionError("rpc probe failed: " + r.stderr)
    return {d["method"]: d for d in map(json.loads, r.stdout.splitlines())}


class LimitsBench(L.FullConfiguration):

    def build_groups(self, srv, drives, on_group=None):
        """The full configuration a group at a time; on_group(count) after each."""
        pds = self.create_pds(srv, drives)
        groups = {}
        for n, level in enumerate(L.LEVELS):
            members = pds[n * L.WIDTH:(n + 1) * L.WIDTH]
            dg = self.create_dg(srv, level, members)
            groups[dg] = (level, members)
            self.wait_dg_state(srv, dg, "OPTIMAL", timeout=120)
            for _ in range(L.WIDTH):
                self.create_vd(srv, dg, "%dMiB" % VD_MIB)
            if on_group:
                on_group(len(groups))
        return groups

    def test_data_path(self):
        content = L.limits_machine(backing="null")
        drives = L.nvme_drives(content)
        root = self.make_root(content)
        srv = self.start_server(root)

        idle = {}

        def settle(n):
            time.sleep(1.0)
            idle[n] = memory(srv.pid)

        groups = self.build_groups(srv, drives, settle)
        for n, (total, arena) in idle.items():
            own = total - arena
            record("limits/memory/idle/groups:%d" % n, own / 1024, "MiB",
                   rss_mib=total / 1024, dma_arena_mib=arena / 1024, rss_own_mib=own / 1024)
        k_mem = growth(1, idle[1][0] - idle[1][1], 4, idle[4][0] - idle[4][1])
        own4 = (idle[4][0] - idle[4][1]) / 1024
        record("limits/memory/idle/full", own4, "MiB",
               "own memory %s in groups (k %.2f); DMA arena %.0f MiB a group" % (
                   shape(k_mem), k_mem, (idle[4][1] - idle[1][1]) / 3 / 1024),
               rss_mib=idle[4][0] / 1024, of_budget=own4 / BUDGET["rss_idle_mib"],
               of_budget_with_arena=idle[4][0] / 1024 / BUDGET["rss_idle_mib"], growth_vs_groups=k_mem)

        quiet = probe(srv.port, "ping", "dglist", calls=2000)
        exports = self.exports(root, groups)
        by_group = {dg: [e for e in exports if e[0] == dg] for dg in groups}
        order = sorted(groups)
        base = None
        curve = {}
        for g, e in LOADS:
            busy = [x for dg in order[:g] for x in by_group[dg][:e // g]]
            self.assertEqual(len(busy), e)
            full = (g, e) == LOADS[-1]
            procs = [fio_background(sock, "dg%d-vd%d" % (dg, vd), rw="randrw", size="%dM" % VD_MIB,
                                    runtime=SECONDS, extra=["--iodepth=16", "--rwmixread=70"])
                     for dg, vd, sock in busy]
            t0, s0, h0, c0 = time.monotonic(), cpu_seconds(srv.pid), host_busy(), children_cpu()
            peak = (0, 0)
            lat = None
            if full:
                time.sleep(1.0)
                lat = probe(srv.port, "ping", "dglist", calls=2000)
            while any(p.poll() is None for p in procs):
                m = memory(srv.pid)
                peak = max(peak, m)
                time.sleep(0.5)
            wall, scpu, hcpu = time.monotonic() - t0, cpu_seconds(srv.pid) - s0, host_busy() - h0
            ios = 0
            for p in procs:
                out, err = p.communicate()
                self.assertEqual(p.returncode, 0, err[-2000:])
                for j in json.loads(out[out.index("{"):])["jobs"]:
                    self.assertEqual(j["error"], 0)
                    ios += j["read"]["total_ios"] + j["write"]["total_ios"]
            clients = (children_cpu() - c0) / wall  # the probe's share included
            iops = ios / wall
            us_per_io = scpu / ios * 1e6
            base = base or (iops, us_per_io)
            curve[(g, e)] = (iops, us_per_io, scpu / wall, clients, hcpu / wall)
            record("limits/throughput/groups:%d/exports:%d" % (g, e), wall, "s", "", iops=iops,
                   mib_per_s=iops * 4096 / MiB, server_cpu_us_per_io=us_per_io, server_cores=scpu / wall,
                   fio_cores=clients, host_cores=hcpu / wall, iops_vs_one_export=iops / base[0],
                   cpu_per_io_vs_one_export=us_per_io / base[1])
            if full:
                total, arena = peak
                record("limits/memory/busy/exports:32", (total - arena) / 1024, "MiB", "", rss_mib=total / 1024,
                       dma_arena_mib=arena / 1024, of_budget=(total - arena) / 1024 / BUDGET["rss_busy_mib"],
                       of_budget_with_arena=total / 1024 / BUDGET["rss_busy_mib"])
                for m, name in (("ping", "Ping"), ("dglist", "DriveGroupList")):
                    q, b = quiet[m], lat[m]
                    budgets = {"of_budget_p99": b["p99_us"] / BUDGET[m + "_p99_us"]}
                    if m == "ping":
                        budgets["of_budget_p50"] = b["p50_us"] / BUDGET["ping_p50_us"]
                    record("limits/rpc/%s/exports:32" % name, b["p50_us"], "us", "", p50_us=b["p50_us"],
                           p99_us=b["p99_us"], max_us=b["max_us"], idle_p50_us=q["p50_us"], idle_p99_us=q["p99_us"],
                           p99_busy_vs_idle=b["p99_us"] / q["p99_us"], **budgets)
        # How the curves grow: with exports at one and at four groups, with groups at eight exports.
        for name, a, b, n0, n1 in (("exports/groups:1", (1, 1), (1, 8), 1, 8),
                                   ("exports/groups:4", (4, 8), (4, 32), 8, 32),
                                   ("groups/exports:8", (1, 8), (4, 8), 1, 4)):
            k = growth(n0, curve[a][0], n1, curve[b][0])
            kc = growth(n0, curve[a][1], n1, curve[b][1])
            record("limits/growth/iops_vs_" + name, k, "exponent",
                   "IOPS %s (k %.2f), CPU per I/O %s (k %.2f); at the end the server on %.1f cores, fio on %.1f, "
                   "the host on %.1f of %d" % (shape(k), k, shape(kc), kc, curve[b][2], curve[b][3], curve[b][4],
                                               os.cpu_count()),
                   iops_growth_vs_n=k, cpu_per_io_growth_vs_n=kc)
        self.assertEqual([r["State"] for r in self.ctl_json(srv, "list", "dg")], ["OPTIMAL"] * 4)

    def test_commit_and_start_up(self):
        content = L.limits_machine()
        drives = L.nvme_drives(content)
        root = self.make_root(content)
        srv = self.start_server(root)
        commits = {}

        def commit(n):
            commits[n] = probe(srv.port, "ccpolicy", calls=40)["ccpolicy"]

        self.build_groups(srv, drives, commit)
        for n, c in commits.items():
            record("limits/commit/members:%d" % (8 * n), c["p50_us"] / 1000, "ms", "", p50_ms=c["p50_us"] / 1000,
                   p99_ms=c["p99_us"] / 1000, of_budget=c["p50_us"] / 1000 / BUDGET["commit_p50_ms"])
        k = growth(8, commits[1]["p50_us"], 32, commits[4]["p50_us"])
        record("limits/growth/commit_vs_members", k, "exponent", "a commit %s in members (k %.2f)" % (shape(k), k),
               commit_growth_vs_members=k)

        # Start-up with 4, 3, 2, 1 groups restored: the last group is deleted between the runs.
        ready = {}
        for n in range(4, 0, -1):
            self.assertEqual(srv.stop(), 0)
            t0 = time.monotonic()
            srv.start()
            r = subprocess.run([PROBE, "--port", str(srv.port), "ready"], capture_output=True, text=True, timeout=120)
            ready[n] = (time.monotonic() - t0) * 1000
            self.assertEqual(r.returncode, 0, r.stderr + srv.describe_failure())
            srv.wait_ready()
            rows = self.ctl_json(srv, "list", "dg")
            self.assertEqual(len(rows), n)
            rss, arena = memory(srv.pid)
            record("limits/start_up/groups:%d" % n, ready[n], "ms", "", members=8 * n,
                   rss_after_mib=rss / 1024, of_budget=ready[n] / BUDGET["ready_ms"])
            if n > 1:
                self.ctl(srv, "delete", "vd", str(n - 1), "0-%d" % (L.WIDTH - 1), "--force")
                self.ctl(srv, "delete", "dg", str(n - 1))
        k = growth(1, ready[1], 4, ready[4])
        record("limits/growth/start_up_vs_groups", k, "exponent",
               "start-up %s in restored groups (k %.2f)" % (shape(k), k), start_up_growth_vs_groups=k)


def main(out):
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(LimitsBench)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    with open("/proc/cpuinfo") as f:
        mhz = next((round(float(line.split(":")[1])) for line in f if line.startswith("cpu MHz")), 0)
    context = {"date": time.strftime("%Y-%m-%dT%H:%M:%S"), "num_cpus": os.cpu_count(), "mhz_per_cpu": mhz,
               "load_avg": [float(x) for x in load], "executable": "limits_bench.py"}
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "w") as f:
        json.dump({"context": context, "benchmarks": results}, f, indent=1)
    print("wrote %s: %d cases (load average %s)" % (out, len(results), " ".join(load)))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
