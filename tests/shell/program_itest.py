#!/usr/bin/env python3
"""The shipped program with its desktop shell on a virtual display (Xvfb),
inside a namespace with only lo: the window comes up with its web view, a
second start hands over and exits 0, SIGTERM ends the program with 0 and takes
the web engine's helpers along, a start prints only the program's own lines;
a theme switched just before the program ends is there at the next start;
without a display it serves headless. Its command line: --help and --version
print and start nothing, an unknown option exits 2, a file named on a second
start is sent by the running program, and --hidden starts into the tray with
no window shown."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
from netlab import LabError, LoopbackHost, namespace_pids, wait_until  # noqa: E402
from xdisplay import Xvfb  # noqa: E402

HEADLESS_LINE = "[VeltoSend] running without the desktop shell; web UI at http://127.0.0.1:8899/ui"
ARTIFACTS = os.environ.get("VELTOSEND_SHELL_ARTIFACTS") or os.path.join(HERE, "artifacts")

# The page's background in its two themes (main.css, --bg).
LIGHT, DARK = (0xfa, 0xf8, 0xf5), (0x15, 0x14, 0x12)

# What the web engine prints when it is let: Chromium's log lines, the
# toolkit's web engine categories and the page's console.
ENGINE_LINE = re.compile(r"^\[\d+:\d+:\d+/\d+\.\d+:[A-Z]+:|qt\.webengine|^js:|Chromium|QtWebEngine|Sandboxing|"
                         r"Init Parameters|browser-subprocess-path")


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

    def binary(self):
        return os.environ["VELTOSEND_BIN"]

    def port_closed(self):
        try:
            self.host.http("GET", "/api/status", timeout=1.0)
        except LabError:
            return True
        return False

    def shared_names(self):
        r = self.host.http("GET", "/api/files")
        self.assertEqual(r.status, 200)
        return [f["name"] for f in r.json()["topc"]]
    def window_origin(self, wid):
        r = self.host.run(["xdotool", "getwindowgeometry", "--shell", wid], env=self.env)
        geo = dict(line.split("=", 1) for line in r.stdout.split())
        return int(geo["X"]), int(geo["Y"])

    def page_theme(self, origin):
        """The theme the page shows at the window's top left corner (the page's
        margin), or None while no page is drawn there."""
        px = self.x.pixel(origin[0] + 6, origin[1] + 6)
        return {LIGHT: "light", DARK: "dark"}.get(px)

    def switch_theme(self, origin, want, timeout=20.0):
        """Presses Ctrl+Shift+D in the page until it shows `want`."""
        deadline = time.monotonic() + timeout
        while True:
            self.host.run(["xdotool", "mousemove", str(origin[0] + 700), str(origin[1] + 6), "click", "1"],
                          env=self.env)
            self.host.run(["xdotool", "key", "ctrl+shift+d"], env=self.env)
            try:
                wait_until(lambda: self.page_theme(origin) == want, 2, interval=0.01, what=f"the {want} theme drawn")
                return
            except LabError:
                if time.monotonic() > deadline:
                    raise

    def shot(self, origin, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        self.x.save_png(os.path.join(ARTIFACTS, name), (origin[0], origin[1], 1080, 820))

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
            # The page is drawn: what the start printed is the program's own
            # lines, under one prefix, and nothing of the web engine.
            origin = self.window_origin(main)
            wait_until(lambda: self.page_theme(origin), 20, what="the page drawn in the window")
            printed = (app.output() + app.errors()).splitlines()
            self.assertEqual([line for line in printed if ENGINE_LINE.search(line)], [], "\n".join(printed))
            self.assertEqual([line for line in printed if line.startswith("[") and not line.startswith("[VeltoSend] ")],
                             [], "\n".join(printed))
            self.assertNotIn("[维托速递]", "\n".join(printed))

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

    def test_help_version_and_bad_options_start_nothing(self):
        for args in (["--help"], ["-h"]):
            r = self.host.run([self.binary()] + args, check=False, env=self.env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith("usage: veltosend "), r.stdout)
            self.assertIn("--hidden", r.stdout)
            self.assertEqual(r.stderr, "")
        r = self.host.run([self.binary(), "--version"], check=False, env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^veltosend \d+\.\d+\.\d+\n$")
        r = self.host.run([self.binary(), "--bogus"], check=False, env=self.env)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, "")
        self.assertIn("unknown option --bogus", r.stderr)
        self.assertIn("usage: veltosend ", r.stderr)
        r = self.host.run([self.binary(), "no-such-file.txt"], check=False, env=self.env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no-such-file.txt: No such file or directory", r.stderr)
        # None of them served, or left anything running.
        self.assertTrue(self.port_closed())
        self.assertEqual(namespace_pids(self.host.ns), [])

    def test_a_second_start_sends_its_file_to_the_share_area(self):
        app = self.host.start_app(env=self.env)
        try:
            wait_until(lambda: self.main_window(), 20, what="the main window")
            with open(os.path.join(self.host.home, "note for phone.txt"), "w") as f:
                f.write("sent from the command line\n")
            self.assertEqual(self.shared_names(), [])
            # A relative name, taken in the start's own folder (HOME here).
            r = self.host.run([self.binary(), "note for phone.txt"], check=False, env=self.env, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            wait_until(lambda: "note for phone.txt" in self.shared_names(), 15,
                       what="the file in the share area")
            with open(os.path.join(self.host.recv_dir, "ToPhone", "note for phone.txt")) as f:
                self.assertEqual(f.read(), "sent from the command line\n")
            # A missing file: nothing goes over, the running program is untouched.
            r = self.host.run([self.binary(), "--send", "gone.txt"], check=False, env=self.env)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(self.shared_names(), ["note for phone.txt"])
            self.assertTrue(app.alive)
        finally:
            code = app.stop(signal.SIGTERM, timeout=30)
            self.assertEqual(code, 0, app.tail())
        wait_until(lambda: not namespace_pids(self.host.ns), 15, what="no process left behind")

    def test_hidden_starts_into_the_tray(self):
        tray = self.host.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                "--width", "120", "--height", "28", "--transparent", "false"], env=self.env)
        try:
            wait_until(lambda: self.host.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"],
                                             check=False, env=self.env).stdout.split(),
                       10, what="the tray host")
            app = self.host.start([self.binary(), "--hidden"], env=self.env)
            try:
                self.host.wait_http("GET", "/api/status", timeout=20, proc=app)

                def tray_icon():
                    # The program's small window docked in the tray (a toast
                    # has the program's class too, but is larger).
                    r = self.host.run(["xdotool", "search", "--onlyvisible", "--class", "VeltoSend"],
                                      check=False, env=self.env)
                    for wid in r.stdout.split():
                        g = self.host.run(["xdotool", "getwindowgeometry", "--shell", wid], check=False,
                                          env=self.env).stdout
                        size = dict(line.split("=", 1) for line in g.split() if "=" in line)
                        if int(size.get("WIDTH", 999)) <= 64 and int(size.get("HEIGHT", 999)) <= 64:
                            return wid
                    return None
                # The icon docked in the tray: the shell has started, and
                # chose not to show its window.
                wait_until(tray_icon, 20, what="the tray icon")
                self.assertIsNone(self.main_window())
                # The window is there all the same: a show request brings it.
                self.assertEqual(self.host.http("POST", "/api/ui/show").status, 200)
                wait_until(lambda: self.main_window(), 20, what="the main window after a show request")
            finally:
                code = app.stop(signal.SIGTERM, timeout=30)
                self.assertEqual(code, 0, app.tail())
        finally:
            tray.stop()
        wait_until(lambda: not namespace_pids(self.host.ns), 15, what="no process left behind")
    def test_a_theme_switched_just_before_quitting_is_kept(self):
        app = self.host.start_app(env=self.env)
        try:
            main = wait_until(lambda: self.main_window(), 20, what="the main window")
            origin = self.window_origin(main)
            self.assertEqual(wait_until(lambda: self.page_theme(origin), 20, what="the page drawn"), "light")
            # Ctrl+Shift+D in the page (the pointer over it gives the window
            # the keyboard; the click gives it to the web view), then the
            # program ends as soon as the window shows the dark theme. Until
            # the page has drawn, the window shows a cover in the page's
            # colours that takes no keys: pressed again until the page took it.
            self.switch_theme(origin, "dark")
            self.assertEqual(app.stop(signal.SIGTERM, timeout=30), 0, app.tail())
        finally:
            app.stop(signal.SIGTERM, timeout=30)
        again = self.host.start_app(env=self.env)
        try:
            main = wait_until(lambda: self.main_window(), 20, what="the main window again")
            origin = self.window_origin(main)
            # The first page drawn is dark already.
            self.assertEqual(wait_until(lambda: self.page_theme(origin), 20, interval=0.01, what="the page drawn"), "dark")
            self.shot(origin, "program-theme-kept.png")
            # Back to light for whatever starts here next.
            self.switch_theme(origin, "light")
        finally:
            code = again.stop(signal.SIGTERM, timeout=30)
            self.assertEqual(code, 0, again.tail())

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
