#!/usr/bin/env python3
"""Runs the desktop shell's tests (veltosend_shell_tests) on a virtual display.

Xvfb gives the display; the tests run inside a namespace with only lo up
(netlab.LoopbackHost), so the web engine and the program's routes reach
127.0.0.1 and nothing else. Two passes of the same binary:

  1. with a tray host (trayer) on the display: every test but NoTray.*;
  2. without one, and with the page's theme dark from the start: NoTray.*
     (a desktop without a tray) and StartUp.Window* (the first frames, in
     the dark theme this time).

After each pass nothing the tests started may remain in the namespace (the
web engine's helper processes included). Screenshots go to
tests/shell/artifacts/ (git-ignored), or to $VELTOSEND_SHELL_ARTIFACTS.

    python3 tests/shell/run_shell_tests.py build/veltosend_shell_tests [gtest args...]
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
sys.path.insert(0, HERE)
from netlab import LabError, LoopbackHost, namespace_pids, wait_until  # noqa: E402
from xdisplay import Xvfb  # noqa: E402

PASS_TIMEOUT = 280.0


def run_pass(host, binary, env, gtest_filter, extra_args):
    proc = host.start([binary, f"--gtest_filter={gtest_filter}"] + extra_args, env=env)
    try:
        rc = proc.wait(PASS_TIMEOUT)
    except LabError:
        proc.stop(signal.SIGKILL)
        rc = "timeout"
    sys.stdout.write(proc.output())
    err = proc.errors()
    if rc != 0 and err:
        sys.stdout.write("--- stderr (last lines)\n" + "\n".join(err.splitlines()[-60:]) + "\n")
    sys.stdout.flush()
    return rc


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    extra = sys.argv[2:]
    artifacts = os.environ.get("VELTOSEND_SHELL_ARTIFACTS") or os.path.join(HERE, "artifacts")
    os.makedirs(artifacts, exist_ok=True)
    failed = []
    with Xvfb() as x, LoopbackHost("vsshell_lo") as host:
        runtime = tempfile.mkdtemp(prefix="vsshell-run.")
        os.chmod(runtime, 0o700)
        env = {"DISPLAY": x.display, "QT_QPA_PLATFORM": "xcb", "XDG_RUNTIME_DIR": runtime,
               "VELTOSEND_SHELL_ARTIFACTS": artifacts}
        try:
            tray = host.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                               "--width", "120", "--height", "28", "--transparent", "false"], env=env)
            rc = run_pass(host, binary, dict(env, VELTOSEND_SHELL_TRAY="1"), "-NoTray.*", extra)
            if rc != 0:
                failed.append(f"tray pass: {rc}")
            tray.stop()
            rc = run_pass(host, binary, dict(env, VELTOSEND_SHELL_TRAY="0", VELTOSEND_SHELL_DARK="1"),
                          "NoTray.*:StartUp.Window*", extra)
            if rc != 0:
                failed.append(f"no-tray pass: {rc}")
            # The web engine's helpers end with the test process.
            try:
                wait_until(lambda: not namespace_pids(host.ns), 15.0, what="no process left in the namespace")
            except LabError as e:
                failed.append(str(e))
        finally:
            shutil.rmtree(runtime, ignore_errors=True)
    if failed:
        print("shell tests failed: " + "; ".join(failed))
        sys.exit(1)
    print(f"shell tests passed; screenshots in {artifacts}")


if __name__ == "__main__":
    main()
