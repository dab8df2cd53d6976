#!/usr/bin/env python3
"""The shipped program with its desktop shell on a virtual display (Xvfb),
inside a namespace with only lo: the window comes up with its web view, a
second start hands over and exits 0, SIGTERM ends the program with 0 and takes
the web engine's helpers along; without a display it serves headless."""

import os
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
from netlab import LoopbackHost, namespace_pids, wait_until  # noqa: E402
from xdisplay import Xvfb  # noqa: E402

HEADLESS_LINE = "[VeltoSend] running without the desktop shell; web UI at http://127.0.0.1:8899/ui"


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


class ShellProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = cls.enterClassContext(Xvfb())
        cls.host = cls.enterClassContext(LoopbackHost("vsshell_prog"))
        cls.env = {"DISPLAY": cls.x.display, "QT_QPA_PLATFORM": "xcb"}

    def visible_windows(self, title):
        r = self.host.run(["xdotool", "search", "--onlyvisible", "--name", title], check=False, env=self.env)
        return r.stdout.split()

    def main_window(self):
        for wid in self.visible_windows("^维托速递$"):
            r = self.host.run(["xdotool", "getwindowgeometry", "--shell", wid], check=False, env=self.env)
            if "WIDTH=1080" in r.stdout and "HEIGHT=820" in r.stdout:
                return wid
        return None

    def engine_helpers(self):
        return [p for p in namespace_pids(self.host.ns) if comm(p).startswith("QtWebEngine")]

    def test_window_handover_and_sigterm(self):
        app = self.host.start_app(env=self.env)
        try:
            # The main window is the one of 1080 by 820 (a toast may carry the
            # same title).
            main = wait_until(lambda: self.main_window(), 20, what="the main window")
            # The web view attached: the web engine runs, without its sandbox
            # since this is root.
            helpers = wait_until(self.engine_helpers, 20, what="the web engine's helper processes")
            self.assertTrue(any(b"--no-sandbox" in cmdline(p) for p in helpers))
            wait_until(lambda: self.host.http("GET", "/ui").status == 200, 10, what="/ui")
            self.assertNotIn(HEADLESS_LINE, app.output())

            second = self.host.start_app(env=self.env, wait=False)
            self.assertEqual(second.wait(timeout=15), 0)
            self.assertTrue(app.alive)
            self.assertEqual(self.main_window(), main)
        finally:
            # The shutdown is ordered and normally takes about a second; the
            # web engine's teardown on a loaded machine can take longer. What
            # the program printed says where a stop that ran out got to.
            code = app.stop(signal.SIGTERM, timeout=30)
            self.assertEqual(code, 0, app.tail())
        # The signal left the shell's loop and the program ended through its
        # shutdown, not at once.
        self.assertIn("[VeltoSend] stopped", app.output())
        wait_until(lambda: not namespace_pids(self.host.ns), 15, what="no process left behind")

    def test_without_a_display_it_serves_headless(self):
        app = self.host.start_app(env={"DISPLAY": None, "QT_QPA_PLATFORM": None})
        try:
            app.wait_output(r"running without the desktop shell", timeout=10)
            self.assertEqual(self.host.http("GET", "/ui").status, 200)
            self.assertEqual(self.engine_helpers(), [])
            lines = [line for line in app.output().splitlines() if "desktop shell" in line]
            self.assertEqual(lines, [HEADLESS_LINE])
        finally:
            # The shutdown is ordered and normally takes about a second; the
            # web engine's teardown on a loaded machine can take longer. What
            # the program printed says where a stop that ran out got to.
            code = app.stop(signal.SIGTERM, timeout=30)
            self.assertEqual(code, 0, app.tail())
        self.assertIn("[VeltoSend] stopped", app.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
