"""Latency and cost of the data path through a real kovex_server.

The server runs as a service on the embedded simulated machine (four NVMe
drives). For RAID0, RAID5 and RAID6 groups of the four drives a virtual drive
is measured with fio's nbd engine against the reference of the same run:
nbdkit's file plugin serving one sparse file of the same size over the same
kind of socket. Each job runs in three rounds, each on the volume and then on
nbdkit, so that both see the host as it is at that moment; a job's ratio is
the median of its rounds'. The jobs: 4 KiB random writes and reads at queue
depth 1 (with the 50th and 99th percentile of the completion latency) and 16,
1 MiB sequential reads and writes at queue depth 8. The RAID0 jobs are then
repeated while spinning processes keep all but two of the host's processors
busy. Last, the processor time an idle server takes over 10 s: with a RAID5
group and a volume, and with no group.

Writes Google Benchmark's JSON form to --out (one case per job) so that
`make bench` reports it with the others. For a quick look,
KOVEX_BENCH_RUNTIME shortens the jobs (seconds on each target, default 10),
KOVEX_BENCH_LEVELS names the levels (RAID0,RAID5,RAID6) and
KOVEX_BENCH_BUSY=0 leaves out the busy host.
"""
import argparse
import json
import multiprocessing
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from kovex_e2e import Root, Server, kovexctl, wait_until  # noqa: E402

RUNTIME = int(os.environ.get("KOVEX_BENCH_RUNTIME", "10"))  # seconds of each job on each target
ROUNDS = 3
BUSY = os.environ.get("KOVEX_BENCH_BUSY", "1") != "0"
IDLE_SECONDS = 10
VD_BYTES = 4 << 30
REGION = "1g"  # what the jobs cover of each target
DRIVES = ["nqn.2024-01.com.tessavolt:sim-ssd-%d" % i for i in range(4)]
LEVELS = os.environ.get("KOVEX_BENCH_LEVELS", "RAID0,RAID5,RAID6").split(",")

# (name, fio rw, block size, queue depth)
JOBS = [
    ("rand_write_4k_qd1", "randwrite", "4k", 1),
    ("rand_read_4k_qd1", "randread", "4k", 1),
    ("rand_read_4k_qd16", "randread", "4k", 16),
    ("rand_write_4k_qd16", "randwrite", "4k", 16),
    ("seq_read_1m_qd8", "read", "1m", 8),
    ("seq_write_1m_qd8", "write", "1m", 8),
]


def fio(socket, workdir, rw, bs, depth, runtime=RUNTIME, time_based=True):
    """One fio job on the NBD socket: (MiB/s, p50 us, p99 us) of its direction."""
    out = os.path.join(workdir, "fio.json")
    args = ["/usr/bin/fio", "--output-format=json", "--output=" + out, "--name=job", "--ioengine=nbd",
            "--uri=nbd+unix:///?socket=" + socket, "--rw=" + rw, "--bs=" + bs, "--iodepth=" + str(depth),
            "--size=" + REGION, "--randrepeat=0", "--norandommap", "--verify_state_save=0"]
    if time_based:
        args += ["--time_based", "--runtime=%d" % runtime]
    r = subprocess.run(args, cwd=workdir, capture_output=True, text=True, timeout=runtime + 300)
    if r.returncode != 0:
        raise RuntimeError("fio %s %s qd%d on %s: %s" % (rw, bs, depth, socket, r.stderr[-2000:]))
    with open(out) as f:
        job = json.load(f)["jobs"][0]
    side = job["write" if "write" in rw else "read"]
    pct = side.get("clat_ns", {}).get("percentile", {})
    return (side["bw_bytes"] / (1 << 20), pct.get("50.000000", 0) / 1000.0, pct.get("99.000000", 0) / 1000.0)


class Nbdkit:
    def __init__(self, workdir, size):
        self.file = os.path.join(workdir, "nbdkit.img")
        self.socket = os.path.join(workdir, "nbdkit.sock")
        with open(self.file, "wb") as f:
            f.truncate(size)
        self.proc = subprocess.Popen(["/usr/bin/nbdkit", "-f", "-U", self.socket, "file", "file=" + self.file],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until("nbdkit's socket", lambda: os.path.exists(self.socket), 10)

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)


def spin(stop):
    while not stop.is_set():
        pass


class Spinners:
    """Busy processes on all but two of the host's processors."""

    def __init__(self):
        self.stop = multiprocessing.Event()
        n = max(0, (os.cpu_count() or 2) - 2)
        self.procs = [multiprocessing.Process(target=spin, args=(self.stop,), daemon=True) for _ in range(n)]
        for p in self.procs:
            p.start()

    def close(self):
        self.stop.set()
        for p in self.procs:
            p.join(10)


def ctl(root, srv, *args):
    r = kovexctl(root, *args, port=srv.port, input="y\n", timeout=300)
    if r.rc != 0:
        raise RuntimeError("kovexctl %s: %r" % (" ".join(args), r))
    return r


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def idle_cpu(srv):
    """The fraction of one processor the server takes while nothing happens."""
    time.sleep(2)  # what the last command started settles
    t0, c0 = time.monotonic(), cpu_seconds(srv.pid)
    time.sleep(IDLE_SECONDS)
    return (cpu_seconds(srv.pid) - c0) / (time.monotonic() - t0)


def case(name, **counters):
    return {"name": name, "run_type": "iteration", "iterations": 1, "real_time": RUNTIME, "cpu_time": 0,
            "time_unit": "s", **counters}


def median(values):
    v = sorted(values)
    return v[len(v) // 2]


def measure(name, vd_socket, ref_socket, workdir, results):
    runtime = max(1, RUNTIME // ROUNDS)
    for job, rw, bs, depth in JOBS:
        kxs, refs = [], []
        for _ in range(ROUNDS):
            kxs.append(fio(vd_socket, workdir, rw, bs, depth, runtime))
            refs.append(fio(ref_socket, workdir, rw, bs, depth, runtime))
        kx = [median([r[i] for r in kxs]) for i in range(3)]
        ref = [median([r[i] for r in refs]) for i in range(3)]
        ratio = median([a[0] / b[0] if b[0] else 0 for a, b in zip(kxs, refs)])
        c = {"MiBps": kx[0], "nbdkit_MiBps": ref[0], "ratio_to_nbdkit": ratio}
        if depth == 1:
            c.update(p50_us=kx[1], p99_us=kx[2], nbdkit_p50_us=ref[1], nbdkit_p99_us=ref[2])
        results.append(case("%s/%s" % (name, job), **c))
        lat = "  p50 %.0f/%.0f us p99 %.0f/%.0f us" % (kx[1], ref[1], kx[2], ref[2]) if depth == 1 else ""
        print("%-44s %8.1f MiB/s  nbdkit %8.1f  ratio %.2f%s" % (name + "/" + job, kx[0], ref[0], ratio, lat),
              flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    opts = ap.parse_args()
    results = []
    workdir = tempfile.mkdtemp(prefix="kovex_latency_bench_")
    ref = Nbdkit(workdir, VD_BYTES)
    try:
        with Root(prefix="kovex_latency_bench_root_") as root:
            root.install()
            with Server(root, mode="service") as srv:
                srv.wait_ready()
                ctl(root, srv, "create", "pd", *DRIVES)
                results.append(case("IdleServer/no_group", cpu_of_core=idle_cpu(srv)))
                for level in LEVELS:
                    ctl(root, srv, "create", "dg", level, "0-3", "-f", "-q")
                    ctl(root, srv, "create", "vd", "0", "%dGiB" % (VD_BYTES >> 30))
                    sock = root.nbd_socket(0, 0)
                    wait_until("the volume's socket", lambda: os.path.exists(sock), 60)
                    # Both targets written once over the region, so reads find data.
                    fio(sock, workdir, "write", "1m", 8, time_based=False)
                    fio(ref.socket, workdir, "write", "1m", 8, time_based=False)
                    measure("VirtualDrive/" + level.lower(), sock, ref.socket, workdir, results)
                    if level == "RAID0" and BUSY:
                        spinners = Spinners()
                        try:
                            measure("VirtualDriveBusyHost/raid0", sock, ref.socket, workdir, results)
                        finally:
                            spinners.close()
                    if level == "RAID5":
                        results.append(case("IdleServer/raid5_group_and_volume", cpu_of_core=idle_cpu(srv)))
                    ctl(root, srv, "delete", "vd", "0", "0")
                    ctl(root, srv, "delete", "dg", "0")
    finally:
        ref.close()
        subprocess.run(["rm", "-rf", workdir])
    for r in results:
        if r["name"] == "IdleServer/no_group":
            r["of_budget_half_percent"] = r["cpu_of_core"] / 0.005
        elif r["name"].startswith("IdleServer/"):
            r["of_budget_two_percent"] = r["cpu_of_core"] / 0.02
    report = {"context": {"date": time.strftime("%Y-%m-%dT%H:%M:%S"), "num_cpus": os.cpu_count(),
                          "load_avg": os.getloadavg()[0]},
              "benchmarks": results}
    os.makedirs(os.path.dirname(os.path.abspath(opts.out)), exist_ok=True)
    with open(opts.out, "w") as f:
        json.dump(report, f, indent=1)
    for r in results:
        if r["name"].startswith("IdleServer/"):
            print("%-40s %.4f of a core" % (r["name"], r["cpu_of_core"]))


if __name__ == "__main__":
    main()
