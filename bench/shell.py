#!/usr/bin/env python3
"""Start-up, memory and idle CPU of the program with its desktop shell.

Starts the real program ($VELTOSEND_BIN, default ./build/veltosend) in a
loopback-only namespace on a virtual display (Xvfb, 1920x1080) and measures:

  (a) start to first paint: from spawning the program to the first moment the
      screen shows the main page inside the window (its red logo tile at the
      top left, which the native window underneath does not have), read from
      the X server's frame buffer every 10 ms; median of --runs starts
      (target: < 1.5 s);
  (b) PSS of the whole process tree (the program and the web engine's helper
      processes) with the window open and idle for a few seconds
      (target: < 250 MiB);
  (c) CPU of that tree while idle with the window open, over --idle-seconds,
      as a share of one core (target: < 1 %);
  (d) PSS of the program without a display (headless) (target: < 20 MiB).

Usage: sudo python3 bench/shell.py [--runs 3] [--idle-seconds 20]
Needs root (network namespace), Xvfb and a build with the shell.
"""

import argparse
import ctypes
import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "shell"))
from netlab import LoopbackHost, namespace_pids, wait_until  # noqa: E402
from xdisplay import Xvfb  # noqa: E402

SCREEN = (1920, 1080)
WINDOW = (1080, 820)
# Inside the page's logo tile (window coordinates), away from its white glyph.
PROBE = (20, 42)


class Screen:
    """Reads pixels of the root window through Xlib."""

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.c_void_p
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XGetPixel.restype = ctypes.c_ulong
        self.x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise SystemExit(f"cannot open display {display}")
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def pixel(self, px, py):
        img = self.x.XGetImage(self.dpy, self.root, px, py, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            return (0, 0, 0)
        v = self.x.XGetPixel(img, 0, 0)
        self.x.XDestroyImage(img)
        return ((v >> 16) & 255, (v >> 8) & 255, v & 255)


def page_painted(screen):
    left = (SCREEN[0] - WINDOW[0]) // 2
    top = (SCREEN[1] - WINDOW[1]) // 2
    r, g, b = screen.pixel(left + PROBE[0], top + PROBE[1])
    return r > 170 and g < 150 and b < 150


def tree_pids(host):
    return namespace_pids(host.ns)


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return total


def stop(host, app):
    rc = app.stop(signal.SIGTERM, timeout=10)
    wait_until(lambda: not tree_pids(host), 15, what="the process tree to end")
    return rc


def row(name, value, unit, target, lower_is_better=True):
    ratio = value / target
    ok = ratio < 1 if lower_is_better else ratio > 1
    print(f"{name:<44} {value:10.2f} {unit:<4} target < {target:g} {unit}  ratio {ratio:5.2f}  "
          f"{'ok' if ok else 'MISSED'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--idle-seconds", type=float, default=20.0)
    args = ap.parse_args()
    binary = os.environ.get("VELTOSEND_BIN") or os.path.join(HERE, "..", "build", "veltosend")
    os.environ["VELTOSEND_BIN"] = os.path.abspath(binary)
    hz = os.sysconf("SC_CLK_TCK")

    with Xvfb(f"{SCREEN[0]}x{SCREEN[1]}x24") as x, LoopbackHost("vsbench_shell") as host:
        screen = Screen(x.display)
        env = {"DISPLAY": x.display, "QT_QPA_PLATFORM": "xcb"}

        paints = []
        for _ in range(args.runs):
            t0 = time.monotonic()
            app = host.start_app(env=env, wait=False)
            wait_until(lambda: page_painted(screen), 30, interval=0.01, what="the page's first paint")
            paints.append(time.monotonic() - t0)
            stop(host, app)

        app = host.start_app(env=env, wait=False)
        wait_until(lambda: page_painted(screen), 30, interval=0.01, what="the page's first paint")
        time.sleep(5)  # let start-up work (discovery's first rounds, the page's first state) pass
        pids = tree_pids(host)
        window_pss = pss_kib(pids) / 1024
        c0, t0 = cpu_ticks(pids), time.monotonic()
        time.sleep(args.idle_seconds)
        c1, t1 = cpu_ticks(tree_pids(host)), time.monotonic()
        idle_cpu = (c1 - c0) / hz / (t1 - t0) * 100
        helpers = len(pids) - 1
        stop(host, app)

        app = host.start_app(env={"DISPLAY": None, "QT_QPA_PLATFORM": None})
        time.sleep(3)
        headless_pss = pss_kib(tree_pids(host)) / 1024
        stop(host, app)

    print(f"start to first paint, {args.runs} runs: " + ", ".join(f"{p:.2f} s" for p in paints))
    row("start to first paint (median)", statistics.median(paints), "s", 1.5)
    row(f"PSS, window open ({helpers} helper processes)", window_pss, "MiB", 250)
    row(f"CPU idle, window open ({args.idle_seconds:g} s)", idle_cpu, "%", 1)
    row("PSS, headless", headless_pss, "MiB", 20)


if __name__ == "__main__":
    main()
