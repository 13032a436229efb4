"""The README's path, as a new user follows it: `make run` in one terminal,
the walk-through's commands in another."""
import os
import re
import signal
import subprocess
import tempfile
import unittest

from kovex_e2e import (BUILD_DIR, DEBUG_PORT, RUN_SCRIPT, SOURCE_DIR, Root, Scenario, kovexctl, kxsim, read_text,
                       wait_port_free, wait_until)

MARK = "<!-- e2e: walk-through -->"


def walkthrough_commands():
    """The commands of the README's walk-through block (the indented block after the mark)."""
    lines = read_text(os.path.join(SOURCE_DIR, "README.md")).splitlines()
    start = lines.index(MARK) + 1
    while not lines[start].startswith("    "):
        start += 1
    commands = []
    for line in lines[start:]:
        if line.strip() and not line.startswith("    "):
            break
        if line.strip():
            commands.append(line[4:])
    return commands


class MakeRun(Scenario):
    """What `make run` runs (scripts/run-server.sh), in a terminal of its own."""

    mode = "debug"

    def setUp(self):
        # A checkout-like folder: build/ (the built tree) and var/ (KOVEX_ROOT), as the README has them.
        self.cwd = tempfile.mkdtemp(prefix="kovex_walk_")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.cwd]))
        os.symlink(BUILD_DIR, os.path.join(self.cwd, "build"))
        self.root = Root()
        os.rename(self.root.path, os.path.join(self.cwd, "var"))
        self.root.path = os.path.join(self.cwd, "var")
        self.out = open(os.path.join(self.cwd, "make-run.out"), "w+")
        self.addCleanup(self.out.close)
        wait_port_free(DEBUG_PORT)
        # Its own session, so that a signal to the group stands for Ctrl-C in its terminal.
        self.proc = subprocess.Popen([RUN_SCRIPT, "build"], cwd=self.cwd, env=self.root.env(), stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self._end)

    def _end(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def printed(self):
        return read_text(self.out.name)

    def wait_ready(self):
        wait_until("Server listening", lambda: "Server listening on 127.0.0.1:%d" % DEBUG_PORT in
                   self.root.server_log() or (self.proc.poll() is not None and self.fail(self.printed())), 60)

    def ctrl_c(self):
        os.killpg(self.proc.pid, signal.SIGINT)
        return self.proc.wait(60)

    def test_says_where_the_logs_are_and_stops_on_ctrl_c(self):
        self.wait_ready()
        text = self.printed()
        self.assertIn(self.root.server_log_path, text)
        self.assertIn("Ctrl-C", text)
        self.assertIn("127.0.0.1:%d" % DEBUG_PORT, text)
        self.assertTrue(os.path.exists(self.root.server_log_path))
        # What it installed: the tool finds the server program there.
        self.assertTrue(os.access(self.root.installed("bin", "kovex_server"), os.X_OK))
        self.assertEqual(kxsim(self.root, "list").rc, 0)
        self.assertEqual(self.ctrl_c(), 0, self.printed())
        self.assertIn("kovex_server stopped", self.printed())
        self.assertIn("Shutting down...", self.root.server_log())

    def test_reads_the_led_file_of_its_model_and_locates_a_bay(self):
        self.wait_ready()
        self.assertIn("Read product LED config: C:\\Program Files\\Tessavolt\\led_conf\\tessavolt\\"
                      "KX Simulated Server.yaml", self.root.server_log())

        def ctl(*args):
            r = kovexctl(self.root, *args)
            self.assertEqual(r.rc, 0, r)
        self.assert_locate_blinks(self.root, ctl)
        self.assertEqual(self.ctrl_c(), 0, self.printed())

    def test_a_server_that_cannot_start_says_why(self):
        bad = os.path.join(self.cwd, "bad.yaml")
        with open(bad, "w") as f:
            f.write("drives: [\n")
        self.proc.kill()
        self.proc.wait()
        env = self.root.env(KOVEX_MACHINE=bad)
        r = subprocess.run([RUN_SCRIPT, "build"], cwd=self.cwd, env=env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 256 - 19, r)
        self.assertIn("kovex_server ended with status 237", r.stderr)
        self.assertIn("Failed to open kovex kernel interface", r.stderr)

    def run_walkthrough(self, commands):
        """Runs the commands in a shell of the second terminal (no KOVEX_ variable of ours)."""
        self.assertTrue(any("create dg RAID5" in c for c in commands), commands)
        self.wait_ready()
        script = "set -e\n" + "".join('echo "+ %s"\n%s\n' % (c.replace('"', '\\"').replace("$", "\\$"), c)
                                        for c in commands)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KOVEX_")}
        r = subprocess.run(["bash", "-c", script], cwd=self.cwd, env=env, capture_output=True, text=True,
                           timeout=900)
        self.assertEqual(r.returncode, 0, "stdout:\n%s\nstderr:\n%s" % (r.stdout, r.stderr))
        self.assertIn("Create virtual drive DG0/VD0 successfully.", r.stderr)
        self.assertRegex(r.stdout, re.escape(self.root.nbd_socket(0, 0)))
        # Undone again: nothing is left.
        for what in ("vd", "dg", "pd"):
            left = kovexctl(self.root, "list", what, json=True)
            self.assertEqual(left.json["Result"], [], left)
        self.assertEqual(self.ctrl_c(), 0, self.printed())
        return r

    def test_the_readme_walkthrough(self):
        r = self.run_walkthrough(walkthrough_commands())
        # The volume as `list vd` shows it: 4 GiB on DG0, a disk of the machine.
        listing = r.stdout[r.stdout.index("+ build/ctl/kovexctl list vd"):]
        self.assertRegex(listing, r"│\s+0 │\s+0 │ 4\.3 GB │ \\\\\.\\PHYSICALDRIVE\d+ │ OPTIMAL")
        # The first drive described: its NQN among its attributes.
        described = r.stdout[r.stdout.index("+ build/ctl/kovexctl describe pd 0"):r.stdout.index("+ build/ctl/kovexctl create dg")]
        self.assertIn("nqn.2024-01.com.tessavolt:sim-ssd-0", described)
        # fio wrote and verified through the export.
        self.assertIn("Run status group 0", r.stdout)
        self.assertNotIn("verify:", r.stderr)


if __name__ == "__main__":
    unittest.main()
