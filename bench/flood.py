#!/usr/bin/env python3
"""The page's latency and the program's memory while a LAN host floods it with
uploads that never send a body byte.

Starts the real program ($VELTOSEND_BIN, default ./build/veltosend) on h1 of a
two-host lab (tests/lab/netlab.py: namespaces and a bridge of their own, torn
down afterwards). From h2, a flood of --connections connections (600), spread
over --addresses source addresses of h2 (1: one LAN host; 10: a crowd of
them), each sends a "POST /upload" head with "Content-Length: 4000000000" and
then nothing, and holds its connection for --hold seconds (40, past the 30 s
after which a body that makes no progress is ended). Nothing is reconnected:
the flood is bounded in count and time.

While the flood holds, the page's own request ("/api/ui/state" on
127.0.0.1, a new connection each time, as after a reload) is timed --probes
times; the same is timed before the flood as the reference. Printed per
scenario:

  - the page's latency before and during the flood (median, 99th percentile,
    max) and its answers other than 200; target: max under 100 ms, no 503;
  - what the flood got: connections the program held, answered 503, and when
    the held ones were ended;
  - the program's threads, staging files and resident memory (VmRSS) at the
    flood's peak, and resident memory after it ended against before it
    began; target: after at most 1.2x before.

Each scenario starts a fresh program.

Usage: sudo python3 bench/flood.py [--connections 600] [--addresses 1,10] [--hold 40] [--probes 200]
Needs root (network namespaces).
"""

import argparse
import json
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab"))
from netlab import Lab, wait_until  # noqa: E402

PORT = 8899

# Runs on the flooding host: opens the connections, sends the heads, reports
# "ready", then watches them until the hold ends and prints what it saw.
FLOOD = r"""
import json, selectors, socket, sys, time
a = json.loads(sys.argv[1])
head = ("POST /upload HTTP/1.1\r\nHost: %s:%d\r\nX-Filename: flood.bin\r\n"
        "Content-Length: 4000000000\r\n\r\n" % (a["target"], a["port"])).encode()
t0 = time.monotonic()
socks, failed = [], 0
for i in range(a["count"]):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((a["sources"][i % len(a["sources"])], 0))
    s.settimeout(5)
    try:
        s.connect((a["target"], a["port"]))
        s.sendall(head)
    except OSError:
        failed += 1
        s.close()
        continue
    s.setblocking(False)
    socks.append(s)
print("ready %d" % len(socks), flush=True)
sel = selectors.DefaultSelector()
first, closed = {}, {}
for s in socks:
    sel.register(s, selectors.EVENT_READ)
deadline = t0 + a["hold"]
while len(closed) < len(socks):
    left = deadline - time.monotonic()
    if left <= 0:
        break
    for key, _ in sel.select(timeout=min(left, 1.0)):
        s = key.fileobj
        try:
            data = s.recv(65536)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if data:
            first.setdefault(s, data[:64])
        else:
            closed[s] = time.monotonic() - t0
            sel.unregister(s)
statuses = {}
for s in socks:
    line = first.get(s, b"").split(b"\r\n", 1)[0].decode(errors="replace")
    code = line.split(" ")[1] if line.startswith("HTTP/") else ("closed" if s in closed else "none")
    statuses[code] = statuses.get(code, 0) + 1
ended = sorted(t for s, t in closed.items() if not first.get(s, b"").startswith(b"HTTP/1.1 503"))
for s in socks:
    s.close()
print(json.dumps({"connected": len(socks), "failed": failed, "statuses": statuses,
                  "open_at_end": len(socks) - len(closed), "held_ended": ended}), flush=True)
"""

# Runs on the program's host: the page's request, timed, on a new connection each time.
PROBE = r"""
import http.client, json, sys, time
a = json.loads(sys.argv[1])
times, codes = [], {}
for i in range(a["count"]):
    t = time.monotonic()
    try:
        c = http.client.HTTPConnection("127.0.0.1", a["port"], timeout=10)
        c.request("GET", a["path"])
        r = c.getresponse()
        r.read()
        code = str(r.status)
        c.close()
    except OSError as e:
        code = type(e).__name__
    times.append((time.monotonic() - t) * 1000.0)
    codes[code] = codes.get(code, 0) + 1
    time.sleep(a["interval"])
print(json.dumps({"ms": times, "codes": codes}))
"""


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def count_files(folder):
    try:
        return len(os.listdir(folder))
    except FileNotFoundError:
        return 0


def probe(host, count, interval):
    r = host.run([sys.executable, "-c", PROBE, json.dumps({"count": count, "interval": interval,
                                                             "port": PORT, "path": "/api/ui/state"})],
                 timeout=count * (interval + 10) + 30)
    return json.loads(r.stdout)


def describe(p):
    ms = sorted(p["ms"])
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    others = {k: v for k, v in p["codes"].items() if k != "200"}
    return (f"median {statistics.median(ms):.1f} ms, p99 {p99:.1f} ms, max {ms[-1]:.1f} ms"
            + (f", answers other than 200: {others}" if others else ""), ms[-1], others)


def scenario(lab, addresses, a):
    h1, h2 = lab.hosts
    sources = [h2.ip] + [f"192.168.77.{100 + i}" for i in range(1, addresses)]
    for ip in sources[1:]:
        h2.run(["ip", "addr", "add", f"{ip}/24", "dev", "lan0"])
    app = h1.start_app(timeout=60)
    staging = os.path.join(h1.recv_dir, ".tmp")
    try:
        base = probe(h1, a.probes // 2, 0.01)  # also warms the program up
        rss_before = proc_status(app.pid, "VmRSS")
        threads_before = proc_status(app.pid, "Threads")

        flood = h2.start([sys.executable, "-c", FLOOD, json.dumps(
            {"target": h1.ip, "port": PORT, "count": a.connections, "sources": sources, "hold": a.hold})])
        flood.wait_output(r"ready \d+", timeout=120)
        peak = {"rss": 0, "threads": 0, "staging": 0}
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                try:
                    peak["rss"] = max(peak["rss"], proc_status(app.pid, "VmRSS"))
                    peak["threads"] = max(peak["threads"], proc_status(app.pid, "Threads"))
                except FileNotFoundError:
                    return
                peak["staging"] = max(peak["staging"], count_files(staging))
                stop.wait(0.2)

        sampler = threading.Thread(target=sample)
        sampler.start()
        during = probe(h1, a.probes, 0.05)
        flood.wait(timeout=a.hold + 60)
        stop.set()
        sampler.join()
        got = json.loads(flood.output().strip().splitlines()[-1])

        # After: once the program's threads are back where they were.
        try:
            wait_until(lambda: proc_status(app.pid, "Threads") <= threads_before + 2, 60, interval=0.5,
                       what="the program's threads to end")
        except Exception as e:  # noqa: BLE001 - reported, the figures still count
            print(f"  note: {e}")
        rss_after = proc_status(app.pid, "VmRSS")
        threads_after = proc_status(app.pid, "Threads")
    finally:
        h1.stop(app)
        for ip in sources[1:]:
            h2.run(["ip", "addr", "del", f"{ip}/24", "dev", "lan0"], check=False)

    base_text, _, _ = describe(base)
    during_text, during_max, during_others = describe(during)
    ended = got["held_ended"]
    print(f"\n{a.connections} connections from {addresses} address(es) of one LAN host, held {a.hold} s:")
    print(f"  page before:  {base_text}")
    print(f"  page during:  {during_text}  (target: max < 100 ms, no 503: "
          f"{'met' if during_max < 100 and '503' not in during_others else 'NOT met'})")
    print(f"  flood got:    {got['connected']} connected, answers {got['statuses']}, "
          f"{got['open_at_end']} still open when it let go")
    if ended:
        print(f"  held ended:   {len(ended)}, after {ended[0]:.1f} to {ended[-1]:.1f} s")
    print(f"  at the peak:  {peak['threads']} threads, {peak['staging']} staging files, "
          f"{peak['rss'] / 1024:.1f} MiB resident")
    ratio = rss_after / rss_before
    print(f"  resident:     {rss_before / 1024:.1f} MiB before, {rss_after / 1024:.1f} MiB after "
          f"({ratio:.2f}x; target <= 1.2x: {'met' if ratio <= 1.2 else 'NOT met'}); "
          f"threads {threads_before} before, {threads_after} after")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--connections", type=int, default=600)
    ap.add_argument("--addresses", default="1,10", help="comma-separated: one scenario each")
    ap.add_argument("--hold", type=float, default=40.0)
    ap.add_argument("--probes", type=int, default=200)
    a = ap.parse_args()
    if not 1 <= a.connections <= 2000 or not 1 <= a.hold <= 120:
        print("--connections must be 1..2000 and --hold 1..120 s", file=sys.stderr)
        return 2
    scenarios = [int(x) for x in a.addresses.split(",")]
    if any(not 1 <= n <= 50 for n in scenarios):
        print("--addresses: 1..50 each", file=sys.stderr)
        return 2
    binary = os.environ.setdefault("VELTOSEND_BIN", os.path.join(HERE, "..", "build", "veltosend"))
    if not os.path.exists(binary):
        print(f"no program at {binary}", file=sys.stderr)
        return 2
    os.environ["VELTOSEND_BIN"] = os.path.abspath(binary)
    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at start")
    with Lab(2, prefix="vsflood") as lab:
        for n in scenarios:
            scenario(lab, n, a)
    print(f"\nload average {os.getloadavg()[0]:.2f} at end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
