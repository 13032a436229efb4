"""The end-to-end harness: the real programs on a simulated machine in a
temporary root folder.

    with Root(machine([nvme(i) for i in range(4)])) as root:
        root.install()                     # bin/, l10n/, led_conf/ as the installer lays them out
        with Server(root) as srv:          # kovex_server debug (port 50056), or mode="service"
            srv.wait_ready()
            api = Api(srv.port)            # a gRPC client that is not ours, through reflection
            api.call("kxapi.KovexAPI/Ping", seed=1)
            kovexctl(root, "list", "nvme_drive", port=srv.port, json=True)
            kxsim(root, "pull", "nvme1")
            fio_verify(root.nbd_socket(0, 0), size="64M")
        # leaving the block stops the server (SIGINT or the service's stop control),
        # or kills it when it does not stop; the root is removed unless KOVEX_E2E_KEEP is set

Programs come from KOVEX_BUILD_DIR (default: build/ of the checkout) and
files from KOVEX_SOURCE_DIR (default: the checkout holding this file).
Scenarios that wait for a part not built yet are marked with `waits_for`;
KOVEX_E2E_RUN_WAITING=1 runs them anyway.
"""
import contextlib
import json as jsonlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

SOURCE_DIR = os.path.abspath(os.environ.get("KOVEX_SOURCE_DIR") or
                             os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.path.abspath(os.environ.get("KOVEX_BUILD_DIR") or os.path.join(SOURCE_DIR, "build"))
SERVER_EXE = os.path.join(BUILD_DIR, "server", "kovex_server")
KOVEXCTL = os.path.join(BUILD_DIR, "ctl", "kovexctl")
KXSIM = os.path.join(BUILD_DIR, "tools", "kxsim")
INSTALL_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "install-root.sh")
RUN_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "run-server.sh")

DEBUG_PORT = 50056  # `debug` always listens here (its scenarios run in a network namespace of their own)
PING_HANDSHAKE = 0x4B565850
SERVING = 1  # grpc.health.v1 HealthCheckResponse.SERVING

# What a waiting scenario waits for, by short name (none waits at present).
WAITING = {}


def run_waiting():
    return os.environ.get("KOVEX_E2E_RUN_WAITING", "") not in ("", "0")


def waits_for(*parts):
    """Skips a scenario until the named parts have landed (see WAITING)."""
    reason = "waits for " + "; ".join(WAITING[p] for p in parts)
    return unittest.skipUnless(run_waiting(), reason)


def signed8(status):
    """A process exit status as the program returned it (237 is -19)."""
    if status is None or status < 0:
        return status
    return status - 256 if status > 127 else status


def free_port():
    with contextlib.closing(socket.socket(socket.AF_INET, socket.SOCK_STREAM)) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, predicate, timeout=30.0, interval=0.05):
    """Polls `predicate` until it returns a true value, which is returned."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


# ---------------------------------------------------------------------------
# Machine files (JSON is YAML, so no YAML writer is needed)

def nvme(i, size="1GiB", numa=None, **extra):
    """An NVMe drive of the machine file, named nvme<i>, on the inbox driver."""
    d = {"name": "nvme%d" % i, "kind": "nvme", "nqn": "nqn.2024-01.com.tessavolt:e2e-ssd-%d" % i,
         "model": "Tessavolt Sim NVMe SSD", "serial": "E2E%08d" % i, "size": size,
         "pci": "0000:%02x:00.0" % (0x40 + i), "bridge": "0000:3a:%02x.0" % i, "slot": i + 1,
         "numa": (i % 2) if numa is None else numa}
    d.update(extra)
    return d


def system_disk():
    return {"name": "sys0", "kind": "sata", "vendor": "ATA", "model": "Sim SATA SSD", "serial": "SYS0000001",
            "size": "64GiB", "system_disk": True, "pci": "0000:00:17.0"}


def machine(drives, system_drive=True, **system):
    """A machine file's content: the drives, a system disk, the default GPU."""
    sysinfo = {"processors": 16, "maker": "Tessavolt", "model": "KX Simulated Server",
               "product_version": "1.0", "bios": "1.0.0"}
    sysinfo.update(system)
    return {"system": sysinfo, "drives": list(drives) + ([system_disk()] if system_drive else []),
            "gpu": {"name": "NVIDIA RTX 4000 Ada Generation", "uuid": "GPU-5a1e0000-0000-4000-8000-000000000001",
                    "pci": "0000:65:00.0", "memory": "20GiB", "multiprocessors": 48, "compute_capability": "8.9"}}


# ---------------------------------------------------------------------------
# The root folder of a simulated machine

class Root:
    """A temporary KOVEX_ROOT, optionally with a machine file (the content of
    one, as `machine()` makes it, or YAML text)."""

    def __init__(self, machine_file=None, prefix="kovex_e2e_"):
        self.path = tempfile.mkdtemp(prefix=prefix)
        self.machine_file = None
        if machine_file is not None:
            self.write_machine(machine_file)

    def write_machine(self, content, name="machine.yaml"):
        self.machine_file = os.path.join(self.path, name)
        with open(self.machine_file, "w") as f:
            f.write(content if isinstance(content, str) else jsonlib.dumps(content, indent=1))
        return self.machine_file

    # The install folder, as the server and the tool name it.
    @property
    def install_dir(self):
        return os.path.join(self.path, "Program Files", "Tessavolt")

    def installed(self, *parts):
        return os.path.join(self.install_dir, *parts)

    @property
    def config_path(self):
        return self.installed("conf", "kovex.conf")

    @property
    def options_path(self):
        return self.installed("conf", "kovexserver.conf")

    @property
    def server_log_path(self):
        return self.installed("logs", "kovex_server.log")

    def server_log(self):
        return read_text(self.server_log_path)

    def nbd_socket(self, dg, vd):
        return os.path.join(self.path, "run", "nbd", "dg%d-vd%d.sock" % (dg, vd))

    def install(self, link=True):
        """Lays out the product's files as the installer does (scripts/install-root.sh)."""
        args = [INSTALL_SCRIPT, "--build", BUILD_DIR] + (["--link"] if link else []) + [self.path]
        r = subprocess.run(args, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError("install-root.sh failed (%d): %s" % (r.returncode, r.stderr))

    def env(self, **extra):
        """The environment of a program run on this machine."""
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("KOVEX_") and k != "KXSIM_SERVICE"}
        env["KOVEX_ROOT"] = self.path
        if self.machine_file:
            env["KOVEX_MACHINE"] = self.machine_file
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def cleanup(self):
        if os.environ.get("KOVEX_E2E_KEEP"):
            print("kept", self.path)
            return
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


def read_text(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------
# The server

class ServerFailed(AssertionError):
    pass


class Server:
    """kovex_server on a root: `debug` (console mode, port 50056, stopped with
    SIGINT as Ctrl-C does) or `service` (started as service KovexServer by the
    simulated service manager on a port of its own, stopped with the stop
    control through kxsim)."""

    def __init__(self, root, mode="debug", port=None, exe=None, args=None):
        assert mode in ("debug", "service")
        self.root = root
        self.mode = mode
        self.port = DEBUG_PORT if mode == "debug" else (port or free_port())
        self.exe = exe or (root.installed("bin", "kovex_server") if os.path.exists(root.installed("bin"))
                           else SERVER_EXE)
        self.args = args
        self.proc = None
        self.returncode = None
        self.out_path = os.path.join(root.path, "server.out")
        self.err_path = os.path.join(root.path, "server.err")
        self._log_start = 0

    def start(self):
        assert self.proc is None or self.proc.poll() is not None, "already running"
        env = self.root.env()
        if self.mode == "debug":
            wait_port_free(DEBUG_PORT)
            args = self.args or ["debug"]
        else:
            if not _service_installed(self.root):
                r = subprocess.run([self.exe, "install"], env=env, capture_output=True, timeout=60)
                if r.returncode != 0:
                    raise ServerFailed("kovex_server install failed: %r" % r)
            env["KXSIM_SERVICE"] = "KovexServer"
            args = self.args or ["-p", str(self.port)]
        self._log_start = len(self.root.server_log())
        self.returncode = None
        with open(self.out_path, "ab") as out, open(self.err_path, "ab") as err:
            self.proc = subprocess.Popen([self.exe] + list(args), env=env, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL)
        return self

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log(self):
        """This run's part of kovex_server.log."""
        return self.root.server_log()[self._log_start:]

    def stderr(self):
        return read_text(self.err_path)

    def console(self):
        """What the program wrote to the terminal before its log existed, and to stderr."""
        return read_text(self.out_path) + read_text(self.err_path)

    def describe_failure(self):
        return "kovex_server (%s) log:\n%s\nconsole:\n%s" % (self.mode, self.log()[-6000:], self.console()[-2000:])

    def wait_log(self, text, timeout=30.0):
        """Waits until this run's log holds `text` (a string or a compiled pattern)."""
        def seen():
            log = self.log()
            if (text.search(log) if hasattr(text, "search") else text in log):
                return True
            if not self.running():
                raise ServerFailed("kovex_server ended (status %s) before logging %r\n%s"
                                   % (self.proc.poll(), text, self.describe_failure()))
            return False
        return wait_until(repr(text), seen, timeout)

    def wait_ready(self, timeout=60.0, attempts=3):
        """Waits until the server says it listens and its health check answers SERVING.
        In console mode a start that lost the fixed port to another program
        (of another checkout, say) is tried again once the port is free."""
        for attempt in range(attempts):
            try:
                self.wait_log("Server listening on 127.0.0.1:%d" % self.port, timeout)
                break
            except ServerFailed:
                lost_port = "Failed to start the RPC server" in self.log()
                if lost_port and (self.mode != "debug" or attempt + 1 == attempts):
                    # Never go on against whatever else holds the port.
                    raise ServerFailed("kovex_server could not listen on 127.0.0.1:%d: another program holds "
                                       "the port\n%s" % (self.port, self.describe_failure()))
                if not lost_port:
                    raise
                self.start()
        with Api(self.port) as api:
            def serving():
                if api.health(timeout=2) == SERVING:
                    return True
                if not self.running():
                    raise ServerFailed("kovex_server ended before its health check answered\n" +
                                       self.describe_failure())
                return False
            wait_until("the health check", serving, timeout)

    def stop(self, timeout=60.0):
        """Stops the server as an administrator would; returns the exit status."""
        if not self.running():
            return self.wait(0)
        if self.mode == "debug":
            self.proc.send_signal(signal.SIGINT)
        else:
            r = kxsim(self.root, "service", "stop")
            if r.rc != 0 and self.running():
                raise ServerFailed("the stop control failed: %s" % r.err)
        return self.wait(timeout)

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def kill(self):
        """kill -9."""
        if self.running():
            self.proc.kill()
        return self.wait(30)

    def wait(self, timeout=60.0):
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise ServerFailed("kovex_server did not end within %.0f s\n%s" % (timeout, self.describe_failure()))
        return self.returncode

    def rss_kib(self):
        """Resident memory of the server process."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def __enter__(self):
        if self.proc is None:
            self.start()
        return self

    def __exit__(self, exc_type, *exc):
        if self.running():
            try:
                self.stop(timeout=30)
            except ServerFailed:
                pass
            finally:
                if self.running():
                    self.kill()
        if exc_type is not None:
            print(self.describe_failure())


def _port_served(port):
    with contextlib.closing(socket.socket(socket.AF_INET, socket.SOCK_STREAM)) as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_port_free(port, timeout=180):
    """Another program on the port (a server of another checkout, say) may
    finish soon: wait for it a while rather than fail at once."""
    try:
        wait_until("port %d to be free" % port, lambda: not _port_served(port), timeout, 0.5)
    except AssertionError:
        raise ServerFailed("port %d is served by another program: `kovex_server debug` cannot listen there "
                           "(is another server running?)" % port)


def server_processes():
    """Pids of the processes named kovex_server on this host (as kovexctl's scan finds them)."""
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.path.basename(os.readlink("/proc/%s/exe" % pid)) == "kovex_server":
                pids.append(int(pid))
        except OSError:
            pass
    return pids


def _service_installed(root):
    store = os.path.join(root.path, "scm", "services.json")
    return "KovexServer" in read_text(store)


# ---------------------------------------------------------------------------
# Command-line programs

class Result:
    def __init__(self, args, rc, out, err):
        self.args, self.rc, self.out, self.err = args, rc, out, err

    @property
    def json(self):
        return jsonlib.loads(self.out)

    def __repr__(self):
        return "%s -> %d\nstdout:\n%s\nstderr:\n%s" % (" ".join(self.args), self.rc, self.out, self.err)


def run(root, args, input=None, timeout=120, env=None):
    r = subprocess.run(list(args), env=env or root.env(), capture_output=True, text=True,
                       input=input, timeout=timeout, errors="replace")
    return Result(list(args), r.returncode, r.stdout, r.stderr)


def kovexctl(root, *args, port=None, json=False, input=None, timeout=120):
    """Runs build/ctl/kovexctl; `json` adds --format json."""
    argv = [KOVEXCTL] + list(args)
    if json:
        argv += ["--format", "json"]
    if port is not None and port != DEBUG_PORT:
        argv += ["--daemon-port", str(port)]
    return run(root, argv, input=input, timeout=timeout)


def kxsim(root, *args, json=False, timeout=60):
    """Runs build/tools/kxsim against the machine of `root`."""
    return run(root, [KXSIM, "--root", root.path] + (["--json"] if json else []) + list(args), timeout=timeout)


def sim_listing(root):
    r = kxsim(root, "list", json=True)
    if r.rc != 0:
        raise AssertionError(repr(r))
    return r.json


def sim_control(root, request, timeout=10):
    """One raw request to the machine's control socket (one JSON line each way)."""
    with contextlib.closing(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)) as s:
        s.settimeout(timeout)
        s.connect(os.path.join(root.path, "run", "kxsim.sock"))
        s.sendall((jsonlib.dumps(request) + "\n").encode())
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
    return jsonlib.loads(buf)


# ---------------------------------------------------------------------------
# gRPC through server reflection

def _build_file(name, package, messages, enums=()):
    f = descriptor_pb2.FileDescriptorProto(name=name, package=package, syntax="proto3")
    for ename, values in enums:
        e = f.enum_type.add(name=ename)
        for vname, num in values:
            e.value.add(name=vname, number=num)
    for mname, fields in messages:
        m = f.message_type.add(name=mname)
        for fname, num, ftype, label, tname in fields:
            fd = m.field.add(name=fname, number=num, type=ftype, label=label)
            if tname:
                fd.type_name = tname
    return f


def _known_classes():
    """The reflection and health messages, from descriptors written here
    (this Python has no reflection or health modules)."""
    T = descriptor_pb2.FieldDescriptorProto
    opt, rep = T.LABEL_OPTIONAL, T.LABEL_REPEATED
    ns = ".grpc.reflection.v1alpha."
    refl = _build_file("e2e_reflection.proto", "grpc.reflection.v1alpha", [
        ("ServerReflectionRequest", [("host", 1, T.TYPE_STRING, opt, None),
                                     ("file_by_filename", 3, T.TYPE_STRING, opt, None),
                                     ("file_containing_symbol", 4, T.TYPE_STRING, opt, None),
                                     ("list_services", 7, T.TYPE_STRING, opt, None)]),
        ("FileDescriptorResponse", [("file_descriptor_proto", 1, T.TYPE_BYTES, rep, None)]),
        ("ServiceResponse", [("name", 1, T.TYPE_STRING, opt, None)]),
        ("ListServiceResponse", [("service", 1, T.TYPE_MESSAGE, rep, ns + "ServiceResponse")]),
        ("ErrorResponse", [("error_code", 1, T.TYPE_INT32, opt, None),
                           ("error_message", 2, T.TYPE_STRING, opt, None)]),
        ("ServerReflectionResponse", [("valid_host", 1, T.TYPE_STRING, opt, None),
                                      ("file_descriptor_response", 4, T.TYPE_MESSAGE, opt,
                                       ns + "FileDescriptorResponse"),
                                      ("list_services_response", 6, T.TYPE_MESSAGE, opt, ns + "ListServiceResponse"),
                                      ("error_response", 7, T.TYPE_MESSAGE, opt, ns + "ErrorResponse")]),
    ])
    health = _build_file("e2e_health.proto", "grpc.health.v1", [
        ("HealthCheckRequest", [("service", 1, T.TYPE_STRING, opt, None)]),
        ("HealthCheckResponse", [("status", 1, T.TYPE_INT32, opt, None)]),
    ])
    pool = descriptor_pool.DescriptorPool()
    pool.Add(refl)
    pool.Add(health)
    factory = message_factory.MessageFactory(pool)
    return {n: factory.GetPrototype(pool.FindMessageTypeByName(n)) for n in (
        "grpc.reflection.v1alpha.ServerReflectionRequest", "grpc.reflection.v1alpha.ServerReflectionResponse",
        "grpc.health.v1.HealthCheckRequest", "grpc.health.v1.HealthCheckResponse")}


_KNOWN = None


def _known(name):
    global _KNOWN
    if _KNOWN is None:
        _KNOWN = _known_classes()
    return _KNOWN[name]


def status_code(err):
    """The numeric gRPC status of an RpcError (3 invalid argument, 14 unavailable, ...)."""
    return err.code().value[0]


class Api:
    """A plain grpcio client that learns the server's services through reflection."""

    def __init__(self, port=DEBUG_PORT, host="127.0.0.1"):
        self.target = "%s:%d" % (host, port)
        self.channel = grpc.insecure_channel(self.target)
        self.pool = descriptor_pool.DescriptorPool()
        self.factory = message_factory.MessageFactory(self.pool)
        self._files = set()

    def close(self):
        self.channel.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def health(self, service="", timeout=5):
        """grpc.health.v1.Health/Check; the serving status, or None when it does not answer."""
        Req, Rep = _known("grpc.health.v1.HealthCheckRequest"), _known("grpc.health.v1.HealthCheckResponse")
        call = self.channel.unary_unary("/grpc.health.v1.Health/Check", request_serializer=Req.SerializeToString,
                                        response_deserializer=Rep.FromString)
        try:
            return call(Req(service=service), timeout=timeout).status
        except grpc.RpcError:
            return None

    def reflect(self, requests, timeout=10):
        Req = _known("grpc.reflection.v1alpha.ServerReflectionRequest")
        Rep = _known("grpc.reflection.v1alpha.ServerReflectionResponse")
        call = self.channel.stream_stream("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                          request_serializer=Req.SerializeToString,
                                          response_deserializer=Rep.FromString)
        return list(call(iter([Req(**r) for r in requests]), timeout=timeout))

    def list_services(self):
        (rep,) = self.reflect([{"list_services": "*"}])
        return [s.name for s in rep.list_services_response.service]

    def _add_files(self, rep):
        if rep.HasField("error_response"):
            raise LookupError(rep.error_response.error_message)
        pending = [descriptor_pb2.FileDescriptorProto.FromString(b)
                   for b in rep.file_descriptor_response.file_descriptor_proto]
        pending = [f for f in pending if f.name not in self._files]
        while pending:
            ready = [f for f in pending if all(d in self._files for d in f.dependency)]
            if not ready:  # a dependency the server did not send: ask for it by name
                missing = {d for f in pending for d in f.dependency if d not in self._files}
                (more,) = self.reflect([{"file_by_filename": sorted(missing)[0]}])
                self._add_files(more)
                continue
            for f in ready:
                self.pool.Add(f)
                self._files.add(f.name)
            pending = [f for f in pending if f.name not in self._files]

    def load(self, symbol):
        """Makes the file that defines `symbol` (and what it imports) known."""
        try:
            self.pool.FindFileContainingSymbol(symbol)
            return
        except KeyError:
            pass
        (rep,) = self.reflect([{"file_containing_symbol": symbol}])
        self._add_files(rep)

    def service(self, name):
        self.load(name)
        return self.pool.FindServiceByName(name)

    def message(self, full_name):
        """The class of message `full_name` (for example kxapi.KovexConfig)."""
        try:
            desc = self.pool.FindMessageTypeByName(full_name)
        except KeyError:
            self.load(full_name)
            desc = self.pool.FindMessageTypeByName(full_name)
        return self.factory.GetPrototype(desc)

    def method(self, full_method):
        """("kxapi.KovexAPI/Version") -> (method descriptor, request class, reply class)."""
        svc_name, name = full_method.split("/")
        m = self.service(svc_name).FindMethodByName(name)
        if m is None:
            raise LookupError("%s has no method %s" % (svc_name, name))
        return m, self.factory.GetPrototype(m.input_type), self.factory.GetPrototype(m.output_type)

    def request(self, full_method, **fields):
        return self.method(full_method)[1](**fields)

    def call(self, full_method, request=None, timeout=30, **fields):
        """One unary call; raises grpc.RpcError on a failed status."""
        m, Req, Rep = self.method(full_method)
        call = self.channel.unary_unary("/" + full_method, request_serializer=Req.SerializeToString,
                                        response_deserializer=Rep.FromString)
        return call(request if request is not None else Req(**fields), timeout=timeout)

    def try_call(self, full_method, request=None, timeout=30, **fields):
        """(status code, reply or status message)."""
        try:
            return 0, self.call(full_method, request, timeout, **fields)
        except grpc.RpcError as e:
            return status_code(e), e.details()

    def call_bytes(self, full_method, payload, timeout=30):
        """Sends `payload` as the request, whatever its bytes; (status code, reply bytes or message)."""
        call = self.channel.unary_unary("/" + full_method)
        try:
            return 0, call(payload, timeout=timeout)
        except grpc.RpcError as e:
            return status_code(e), e.details()

    def stream(self, full_method, request=None, timeout=None, **fields):
        """A server-streaming call; iterate it, cancel() it."""
        m, Req, Rep = self.method(full_method)
        call = self.channel.unary_stream("/" + full_method, request_serializer=Req.SerializeToString,
                                         response_deserializer=Rep.FromString)
        return call(request if request is not None else Req(**fields), timeout=timeout)


def has_service(port, name):
    with Api(port) as api:
        try:
            return name in api.list_services()
        except grpc.RpcError:
            return False


def schema_classes():
    """The kxapi and kxapiv2 classes compiled from the checkout's schema with
    protoc, for building files offline (configuration files, on-drive copies)."""
    out = tempfile.NamedTemporaryFile(suffix=".pb", delete=False)
    out.close()
    try:
        subprocess.run(["protoc", "-I", os.path.join(SOURCE_DIR, "proto"), "--include_imports",
                        "--descriptor_set_out=" + out.name, "kovexapi.proto", "kovexapiv2.proto"],
                       check=True, capture_output=True, timeout=60)
        fds = descriptor_pb2.FileDescriptorSet.FromString(read_bytes(out.name))
    finally:
        os.unlink(out.name)
    pool = descriptor_pool.DescriptorPool()
    for f in fds.file:
        pool.Add(f)
    factory = message_factory.MessageFactory(pool)
    return lambda name: factory.GetPrototype(pool.FindMessageTypeByName(name))


# ---------------------------------------------------------------------------
# I/O through NBD

def nbd_uri(sock):
    return "nbd+unix:///?socket=" + sock


def fio(sock, name="e2e", rw="randwrite", bs="4k", size="32M", offset="0", verify="crc32c",
        extra=(), timeout=600, env=None):
    """fio's nbd engine on an export; with `verify` it checks what it wrote."""
    args = ["fio", "--name=" + name, "--ioengine=nbd", "--uri=" + nbd_uri(sock), "--rw=" + rw,
            "--bs=" + bs, "--size=" + size, "--offset=" + offset, "--iodepth=16", "--direct=1",
            "--output-format=json", "--randrepeat=1", "--verify_state_save=0"]
    if verify:
        args += ["--verify=" + verify, "--do_verify=1", "--verify_fatal=1"]
    args += list(extra)
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env, errors="replace")
    return Result(args, r.returncode, r.stdout, r.stderr)


def fio_verify(sock, **kw):
    """Writes with verification and checks the result; the parsed fio report."""
    r = fio(sock, **kw)
    if r.rc != 0:
        raise AssertionError("fio failed: %r" % r)
    report = jsonlib.loads(r.out[r.out.index("{"):])
    errors = sum(j.get("error", 0) for j in report["jobs"])
    if errors:
        raise AssertionError("fio reported errors: %r" % r)
    return report


def fio_background(sock, name="bg", rw="randrw", bs="4k", size="64M", offset="0", runtime=None, verify=None,
                   extra=()):
    """fio started in the background (for faults during I/O): a Popen. With
    `runtime` it runs that many seconds; with `verify` it checks what it wrote."""
    args = ["fio", "--name=" + name, "--ioengine=nbd", "--uri=" + nbd_uri(sock), "--rw=" + rw, "--bs=" + bs,
            "--size=" + size, "--offset=" + offset, "--iodepth=8", "--direct=1", "--randrepeat=1",
            "--output-format=json", "--verify_state_save=0"]
    if runtime:
        args += ["--time_based=1", "--runtime=%d" % runtime]
    if verify:
        args += ["--verify=" + verify, "--do_verify=1", "--verify_fatal=1"]
    return subprocess.Popen(args + list(extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def nbdcopy(src, dst, timeout=600):
    """nbdcopy between a file and an export (either side may be an nbd URI)."""
    args = ["nbdcopy", src, dst]
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    return Result(args, r.returncode, r.stdout, r.stderr)


def qemu_img(*args, timeout=600):
    argv = ["qemu-img"] + list(args)
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    return Result(argv, r.returncode, r.stdout, r.stderr)


def nbd_size(sock):
    r = subprocess.run(["nbdinfo", "--size", nbd_uri(sock)], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("nbdinfo failed: " + r.stderr)
    return int(r.stdout.strip())


def random_file(path, size, seed=1):
    """A file of `size` pseudo-random bytes (the same for the same seed)."""
    import random
    rnd = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(rnd.randbytes(n))
            left -= n
    return path


# ---------------------------------------------------------------------------
# Scenario base

class Scenario(unittest.TestCase):
    """A test case with helpers for a root, a server and the tools on it."""

    mode = "service"  # scenarios on a port of their own run side by side

    def make_root(self, machine_file=None, install=True):
        """A root for this test (removed after it), with the product installed."""
        root = Root(machine_file)
        self.addCleanup(root.cleanup)
        if install:
            root.install()
        return root

    def start_server(self, root, mode=None, ready=True, **kw):
        srv = Server(root, mode or self.mode, **kw)
        srv.start()
        self.addCleanup(self._end_server, srv)
        if ready:
            srv.wait_ready()
        return srv

    def _end_server(self, srv):
        outcome = getattr(self, "_outcome", None)
        failed = outcome is not None and not getattr(outcome, "success", True)
        srv.__exit__(AssertionError if failed else None, None, None)

    def ctl(self, srv, *args, ok=True, **kw):
        """kovexctl against `srv`; with `ok` the command must succeed."""
        r = kovexctl(srv.root, *args, port=srv.port, **kw)
        if ok and r.rc != 0:
            self.fail("kovexctl failed: %r" % r)
        return r

    def ctl_json(self, srv, *args, **kw):
        """kovexctl --format json against `srv`: the envelope's Result."""
        r = self.ctl(srv, *args, json=True, **kw)
        env = r.json
        self.assertEqual(env["ErrorCode"], 0, r)
        return env["Result"]

    def sim(self, root, *args, ok=True, **kw):
        r = kxsim(root, *args, **kw)
        if ok and r.rc != 0:
            self.fail("kxsim failed: %r" % r)
        return r

    def assert_locate_blinks(self, root, ctl, nqn="nqn.2024-01.com.tessavolt:sim-ssd-0", drive="nvme0"):
        """Makes the drive PD0 and locates it with `ctl` (runs kovexctl): its bay
        flashes the locate pattern, then shows the normal one again."""
        ctl("create", "pd", nqn)

        def bay():
            (b,) = [b for b in sim_control(root, {"cmd": "leds"})["bays"] if b["drive"] == drive]
            return b["power"], b["attention"]

        self.assertEqual(bay(), ("off", "off"))  # a drive in no group shows the normal pattern
        ctl("edit", "pd", "0", "locating", "start")
        # The locate pattern flashes the power indicator twice a second.
        seen = set()
        wait_until("the power indicator to flash", lambda: seen.add(bay()) or {("on", "off"), ("off", "off")} <= seen,
                   10, interval=0.02)
        ctl("edit", "pd", "0", "locating", "stop")
        wait_until("the bay back to normal", lambda: all(bay() == ("off", "off") for _ in range(20)), 10)

    def require_service(self, srv, name):
        """The server must register service `name`."""
        self.assertTrue(has_service(srv.port, name), "kovex_server registers no %s" % name)


class StorageScenario(Scenario):
    """Helpers that build drives, groups and volumes through kovexctl, as an
    administrator does."""

    def create_pds(self, srv, drives):
        """`kovexctl create pd` for machine-file drives (dicts) or names; the new PD ids in order."""
        names = [d["nqn"] if isinstance(d, dict) else d for d in drives]
        results = self.ctl_json(srv, "create", "pd", "--quiet", *names)
        self.assertEqual([r["RequestedDevice"] for r in results], names)
        self.assertEqual([r["ErrorCode"] for r in results], [0] * len(names), results)
        return [r["PdId"] for r in results]

    def create_dg(self, srv, level, pd_ids, *flags):
        return self.ctl_json(srv, "create", "dg", "--quiet", level, *[str(i) for i in pd_ids], *flags)["DgId"]

    def create_vd(self, srv, dg, size=None):
        r = self.ctl_json(srv, "create", "vd", str(dg), *([size] if size else []))
        self.assertEqual(r["DgId"], dg)
        return r["VdId"]

    def start_with_group(self, count, level, vd_size="128MiB", drive_size="512MiB"):
        """A machine of `count` drives, its server, one group of all of them and a
        volume on it: (root, srv, drives, pd ids, dg id, vd id)."""
        drives = [nvme(i, size=drive_size) for i in range(count)]
        root = self.make_root(machine(drives))
        srv = self.start_server(root)
        pds = self.create_pds(srv, drives)
        dg = self.create_dg(srv, level, pds)
        return root, srv, drives, pds, dg, self.create_vd(srv, dg, vd_size)

    def dg_row(self, srv, dg):
        rows = [r for r in self.ctl_json(srv, "list", "dg") if r["DgId"] == dg]
        self.assertEqual(len(rows), 1, rows)
        return rows[0]

    def pd_rows(self, srv):
        return {r["PdId"]: r for r in self.ctl_json(srv, "list", "pd")}

    def wait_dg_state(self, srv, dg, state, timeout=240, seen=None):
        """Polls `kovexctl list dg` until group `dg` is in `state` with no
        background work left; `seen` collects the states passed on the way."""
        def reached():
            row = self.dg_row(srv, dg)
            if seen is not None and (not seen or seen[-1] != row["State"]):
                seen.append(row["State"])
            return row if row["State"] == state and not row["Progress"] else None
        return wait_until("DG%d %s" % (dg, state), reached, timeout, interval=0.5)

    def vd_socket(self, root, dg, vd):
        """The NBD socket of DG<dg>/VD<vd>, as `kxsim nbd` names it; it must exist."""
        r = self.sim(root, "nbd", str(dg), str(vd))
        self.assertNotIn("no such VD", r.out)
        path = r.out.strip()
        self.assertEqual(path, root.nbd_socket(dg, vd))
        wait_until("the NBD socket " + path, lambda: os.path.exists(path), 30)
        return path
