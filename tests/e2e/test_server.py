"""The server as a program: installed, started in console mode and as a
service, health and reflection, stopped, killed and started again."""
import os
import re
import signal
import subprocess
import unittest

from kovex_e2e import (DEBUG_PORT, PING_HANDSHAKE, SERVING, SOURCE_DIR, Api, Root, Scenario, Server,
                       free_port, kovexctl, kxsim, machine, nvme, read_bytes, read_text, signed8)


def installed_version(root):
    """What the installed program prints for -v."""
    r = subprocess.run([root.installed("bin", "kovex_server"), "-v"], env=root.env(), capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r
    return r.stdout.strip()


class Installed(Scenario):
    """The install folder as scripts/install-root.sh lays it out."""

    def test_layout(self):
        root = self.make_root()
        exe = root.installed("bin", "kovex_server")
        self.assertTrue(os.access(exe, os.X_OK), exe)
        self.assertEqual(read_bytes(root.installed("l10n", "en-us.json")),
                         read_bytes(os.path.join(SOURCE_DIR, "server", "events", "l10n", "en-us.json")))
        shipped = os.path.join(SOURCE_DIR, "server", "led", "led_conf")
        for dirpath, _, files in os.walk(shipped):
            for name in files:
                rel = os.path.relpath(os.path.join(dirpath, name), shipped)
                self.assertEqual(read_bytes(root.installed("led_conf", rel)),
                                 read_bytes(os.path.join(shipped, rel)), rel)
        for folder in ("conf", "logs"):
            self.assertTrue(os.path.isdir(root.installed(folder)), folder)
        self.assertRegex(installed_version(root), r"^\d+\.\d+\.\d+-\d+")

    def test_reinstall_keeps_what_the_server_stored(self):
        root = self.make_root()
        stored = {root.config_path: b"\x08\x01stored configuration", root.options_path: b"[global]\ntcc=false\n",
                  root.installed("logs", "kovex_server.log"): b"an old log line\n"}
        for path, data in stored.items():
            with open(path, "wb") as f:
                f.write(data)
        # A stale file of the shipped tree goes; the shipped ones come back.
        with open(root.installed("led_conf", "stale.yaml"), "w") as f:
            f.write("old: true\n")
        os.unlink(root.installed("l10n", "en-us.json"))
        root.install(link=False)
        for path, data in stored.items():
            self.assertEqual(read_bytes(path), data, path)
        self.assertFalse(os.path.exists(root.installed("led_conf", "stale.yaml")))
        self.assertTrue(os.path.exists(root.installed("l10n", "en-us.json")))
        self.assertFalse(os.path.islink(root.installed("bin", "kovex_server")))

    def test_kovexctl_version_runs_the_installed_server_while_it_is_down(self):
        root = self.make_root()
        # A port nobody serves: the liveness gate fails whatever runs elsewhere.
        r = kovexctl(root, "version", port=free_port())
        self.assertEqual(r.rc, 0, r)
        self.assertRegex(r.out, r"kovexctl version:\s+Tessavolt \d+\.\d+\.\d+-\d+\n")
        # The program's output whole, its line end included.
        self.assertIn("kovex_server version:         %s\n" % installed_version(root), r.out)

    def test_install_refuses_a_tree_without_the_server(self):
        with Root() as root:
            r = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "install-root.sh"), "--build",
                                os.path.join(root.path, "nothing"), root.path], capture_output=True, text=True)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("is not built", r.stderr)
            self.assertFalse(os.path.exists(root.install_dir))


class ConsoleMode(Scenario):
    """`kovex_server debug` as `make run` starts it (always port 50056)."""

    mode = "debug"

    def test_serves_health_and_reflection_and_stops_on_ctrl_c(self):
        root = self.make_root()
        srv = self.start_server(root, args=["debug", "-p", "6000"])  # -p has no effect in console mode
        self.assertEqual(srv.port, DEBUG_PORT)
        with Api(DEBUG_PORT) as api:
            self.assertEqual(api.health(), SERVING)
            services = api.list_services()
        self.assertIn("grpc.health.v1.Health", services)
        self.assertIn("grpc.reflection.v1alpha.ServerReflection", services)
        srv.interrupt()
        self.assertEqual(srv.wait(), 0)
        log = srv.log()
        order = ["========KovexServer startup!========", "Kovex Server starting v", "Server listening on 127.0.0.1:50056",
                 "Shutting down..."]
        where = [log.find(t) for t in order]
        self.assertNotIn(-1, where, log)
        self.assertEqual(where, sorted(where), log)
        self.assertTrue(read_text(root.installed("logs", "kovex_server.stdout.log")).startswith("========["))

    def test_starts_again_after_kill_9(self):
        root = self.make_root()
        srv = self.start_server(root)
        srv.kill()
        self.assertEqual(srv.returncode, -signal.SIGKILL)
        # Stale sockets of the killed run are no obstacle.
        srv.start()
        srv.wait_ready()
        self.assertEqual(kxsim(root, "list").rc, 0)
        self.assertEqual(srv.stop(), 0)

    def test_a_broken_machine_file_is_refused(self):
        root = self.make_root()
        root.write_machine("drives: [ {kind: nvme, size: 1GiB\n")
        srv = self.start_server(root, ready=False)
        self.assertEqual(signed8(srv.wait()), -19)
        self.assertIn("Failed to open kovex kernel interface", srv.log())
        self.assertRegex(srv.log(), r"machine\.yaml.*line \d+")


class ServiceMode(Scenario):
    """Started by the simulated service manager as service KovexServer, on a
    port of its own (`-p`), stopped with its stop control."""

    def test_stops_on_the_stop_control(self):
        root = self.make_root()
        srv = self.start_server(root)
        self.assertNotEqual(srv.port, DEBUG_PORT)
        # Power events and an interrogation leave it serving.
        for control in ("suspend", "resume", "interrogate"):
            self.sim(root, "service", control)
        with Api(srv.port) as api:
            self.assertEqual(api.health(), SERVING)
        self.assertEqual(srv.stop(), 0)
        self.assertIn("Shutting down...", srv.log())
        # The machine went with the server: the tool says there is none.
        r = kxsim(root, "service", "stop")
        self.assertEqual(r.rc, 3, r)
        self.assertIn("no simulated machine", r.err)

    def test_sigterm_and_sighup_are_the_stop_control(self):
        # A Linux service manager stops a service with SIGTERM: the service
        # stops in order, its groups clean for the next start.
        for sig in (signal.SIGTERM, signal.SIGHUP):
            root = self.make_root()
            srv = self.start_server(root)
            srv.proc.send_signal(sig)
            self.assertEqual(srv.wait(60), 0, srv.describe_failure())
            self.assertIn("Shutting down...", srv.log())

    def test_starts_again_after_kill_9_with_its_configuration(self):
        root = self.make_root(machine([nvme(i) for i in range(2)]))
        srv = self.start_server(root)
        uuid = re.search(r"Config UUID: (\S+)", srv.log()).group(1)
        stored = read_bytes(root.config_path)
        before = self.sim(root, "list", json=True).json
        srv.kill()
        self.assertEqual(read_bytes(root.config_path), stored)
        srv.start()
        srv.wait_ready()
        self.assertIn("Config UUID: " + uuid, srv.log())
        after = self.sim(root, "list", json=True).json
        self.assertEqual([d["name"] for d in after["drives"]], [d["name"] for d in before["drives"]])
        self.assertEqual(srv.stop(), 0)

    def test_kovexctl_version_leaves_the_running_machine_alone(self):
        # `kovexctl version` runs `kovex_server -v` when the liveness gate
        # fails (here: a port nobody serves); that must not boot a machine
        # over the running one's control socket.
        root = self.make_root()
        srv = self.start_server(root)
        sock = os.path.join(root.path, "run", "kxsim.sock")
        inode = os.stat(sock).st_ino
        r = kovexctl(root, "version", port=free_port())
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(os.stat(sock).st_ino, inode)
        self.assertEqual(kxsim(root, "list").rc, 0)
        self.assertEqual(srv.stop(), 0)  # the stop control still reaches the server's own machine
        self.assertIn("Shutting down...", srv.log())

    def test_a_second_server_on_the_same_root_refuses_to_start(self):
        root = self.make_root()
        srv = self.start_server(root)
        inode = os.stat(os.path.join(root.path, "run", "kxsim.sock")).st_ino
        second = Server(root, "service", port=free_port())
        second.start()
        self.assertEqual(signed8(second.wait(60)), 0)  # in service mode the refusal is the STOPPED report
        self.assertIn("in use by another server", second.log())
        self.assertNotIn("Server listening on 127.0.0.1:%d" % second.port, second.log())
        self.assertEqual(os.stat(os.path.join(root.path, "run", "kxsim.sock")).st_ino, inode)
        with Api(srv.port) as api:
            self.assertEqual(api.health(), SERVING)
        self.assertEqual(srv.stop(), 0)


class Reflection(Scenario):
    """A client that is not ours (Python grpcio) finds KovexAPI through server
    reflection and calls Version, Ping and ServiceStatus."""

    def test_version_ping_and_service_status(self):
        root = self.make_root()
        srv = self.start_server(root)
        self.require_service(srv, "kxapi.KovexAPI")
        with Api(srv.port) as api:
            services = api.list_services()
            self.assertIn("kxapi.KovexAPI", services)
            methods = [m.name for m in api.service("kxapi.KovexAPI").methods]
            self.assertEqual(methods[:3], ["Version", "Ping", "ServiceStatus"])
            ver = api.call("kxapi.KovexAPI/Version")
            self.assertEqual(ver.server_version, installed_version(root))
            self.assertEqual(ver.product_line, "Tessavolt")
            self.assertEqual(ver.gpu_type, 20)
            for seed in (0, 1, 0x12345678, 0xFFFFFFFF):
                self.assertEqual(api.call("kxapi.KovexAPI/Ping", seed=seed).seed, seed ^ PING_HANDSHAKE)
            status = api.call("kxapi.KovexAPI/ServiceStatus")
            self.assertFalse(status.need_reboot)
            self.assertTrue(status.controller_available)
            self.assertTrue(status.service_ready)
        # The tool agrees with what the client read.
        r = self.ctl(srv, "version")
        self.assertIn("kovex_server version:         Tessavolt %s\n" % ver.server_version, r.out)


if __name__ == "__main__":
    unittest.main()
