#!/usr/bin/env python3
"""Cost of the UI state snapshot, and its effect on a concurrent upload.

Starts the real program ($VELTOSEND_BIN, default ./build/veltosend) in a
loopback-only namespace whose receive folder already holds 10,000 received
items (2,500 in each type folder) and 200 share-area items, then:

  (a) GET /api/ui/state over one keep-alive connection, --requests times
      (after a few warm-up requests): median and 95th percentile latency
      (target: median < 20 ms);
  (b) a 1 GiB upload through POST /upload (curl), alone and while 20 readers
      (separate processes, one keep-alive connection each) loop on the state,
      alternating --runs times: the median time of each and their ratio
      (target: with readers / alone <= 1.10). The readers ask back to back
      unless --reader-pause is given (the page itself asks after refresh
      events, on focus and every 12 seconds).

Usage: sudo python3 bench/state.py [--requests 300] [--runs 3] [--size-mib 1024] [--reader-pause 0]
Needs root (network namespace) and curl.
"""

import argparse
import json
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab"))
from netlab import LoopbackHost, wait_until  # noqa: E402

RECEIVED = 10000
SHARED = 200
READERS = 20

# Runs inside the namespace: n timed GETs of the snapshot on one connection.
LATENCY_CLIENT = r"""
import http.client, json, sys, time
n, warm = int(sys.argv[1]), int(sys.argv[2])
c = http.client.HTTPConnection("127.0.0.1", 8899, timeout=30)
out, size, items = [], 0, 0
for i in range(warm + n):
    t0 = time.perf_counter()
    c.request("GET", "/api/ui/state")
    r = c.getresponse()
    body = r.read()
    dt = time.perf_counter() - t0
    if r.status != 200:
        raise SystemExit("status %d" % r.status)
    if i >= warm:
        out.append(dt)
    size = len(body)
s = json.loads(body)
items = (len(s["received"]), len(s["topc"]))
print(json.dumps({"lat": out, "size": size, "items": items}))
"""

# Runs inside the namespace: loops on the snapshot until the stop file exists.
# Counts only the snapshots answered while the upload runs (after the go file
# appears).
READER = r"""
import http.client, os, sys, time
stop, go, out, pause = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
c = http.client.HTTPConnection("127.0.0.1", 8899, timeout=60)
n = first = 0
while not os.path.exists(stop):
    c.request("GET", "/api/ui/state")
    r = c.getresponse()
    r.read()
    if r.status != 200:
        raise SystemExit("status %d" % r.status)
    if not first:
        first = 1
        open(out + ".ready", "w").close()
    elif os.path.exists(go):
        n += 1
    if pause > 0:
        time.sleep(pause)
open(out, "w").write(str(n))
"""


def populate(recv):
    """10,000 small received items and 200 share-area items, written directly."""
    per = RECEIVED // 4
    kinds = (("image", ".jpg", b"\xff\xd8\xff\xe0"), ("video", ".mp4", b"\0\0\0\x18ftypmp42"),
             ("text", ".txt", b"text "), ("file", ".bin", b"\x01\x02"))
    base = time.time() - 86400
    for d, ext, head in kinds:
        folder = os.path.join(recv, d)
        os.makedirs(folder, exist_ok=True)
        for i in range(per):
            p = os.path.join(folder, f"item_{i:05d}{ext}")
            with open(p, "wb") as f:
                f.write(head + str(i).encode())
            t = base + i
            os.utime(p, (t, t))
    share = os.path.join(recv, "ToPhone")
    os.makedirs(share, exist_ok=True)
    for i in range(SHARED):
        with open(os.path.join(share, f"share_{i:03d}.txt"), "wb") as f:
            f.write(b"share %d" % i)


def percentile(xs, p):
    xs = sorted(xs)
    k = (len(xs) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (k - lo)


def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for i in range(size >> 20):
            # Every MiB differs, so no two runs look alike to anything that hashes.
            f.write(i.to_bytes(8, "little") + block[8:])


def upload(host, path, name):
    r = host.run(["curl", "-sS", "--noproxy", "*", "-o", "-", "-w", "\n%{time_total} %{http_code}",
                  "-X", "POST", "-T", path, "-H", f"X-Filename: {name}", "http://127.0.0.1:8899/upload"],
                 timeout=900)
    body, _, tail = r.stdout.rpartition("\n")
    seconds, code = tail.split()
    if code != "200" or '"ok":true' not in body or '"dup"' in body:
        raise RuntimeError(f"upload failed: {code} {body}")
    stored = re.search(r'"path":"([^"]+)"', body).group(1)
    return float(seconds), stored


def upload_with_readers(host, work, path, name, run, pause):
    stop = os.path.join(work, f"stop.{run}")
    go = os.path.join(work, f"go.{run}")
    outs = [os.path.join(work, f"reader.{run}.{i}") for i in range(READERS)]
    procs = [host.start([sys.executable, "-c", READER, stop, go, o, str(pause)]) for o in outs]
    try:
        # Every reader has been answered once before the upload starts.
        def ready():
            for p in procs:
                if not p.alive:
                    raise RuntimeError(f"reader exited early:\n{p.tail()}")
            return all(os.path.exists(o + ".ready") for o in outs)

        wait_until(ready, 60, what="the readers")
        open(go, "w").close()
        seconds, stored = upload(host, path, name)
    finally:
        open(stop, "w").close()
        for p in procs:
            p.wait(60)
    reads = sum(int(open(o).read()) for o in outs if os.path.exists(o))
    return seconds, stored, reads


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--requests", type=int, default=300)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--reader-pause", type=float, default=0.0,
                    help="seconds each reader waits between requests (0: back to back)")
    a = ap.parse_args()
    binary = os.environ.setdefault("VELTOSEND_BIN", os.path.join(HERE, "..", "build", "veltosend"))
    if not os.path.exists(binary):
        print(f"no program at {binary}", file=sys.stderr)
        return 2
    print(f"readers pause {a.reader_pause} s between requests")
    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at start")
    with LoopbackHost("vsbench_state") as host:
        work = os.path.join(host.dir, "work")
        os.makedirs(work)
        populate(host.recv_dir)
        app = host.start_app(timeout=60)

        # (a) latency of the snapshot
        r = host.run([sys.executable, "-c", LATENCY_CLIENT, str(a.requests), "10"], timeout=900)
        res = json.loads(r.stdout)
        lat = [x * 1000 for x in res["lat"]]
        med, p95 = statistics.median(lat), percentile(lat, 95)
        print(f"state: {res['items'][0]} received, {res['items'][1]} shared, {res['size']} bytes per reply")
        print(f"state latency over {len(lat)} requests: median {med:.2f} ms, p95 {p95:.2f} ms, "
              f"max {max(lat):.2f} ms  (target median < 20 ms: {'met' if med < 20 else 'NOT met'})")

        # (b) upload alone and with 20 readers, alternating
        big = os.path.join(work, "big.bin")
        make_file(big, a.size_mib << 20)
        size = os.path.getsize(big)
        alone, loaded, reads = [], [], []
        for run in range(a.runs):
            s, stored = upload(host, big, f"alone-{run}.bin")
            os.remove(stored)
            alone.append(s)
            s, stored, n = upload_with_readers(host, work, big, f"loaded-{run}.bin", run,
                                                  a.reader_pause)
            os.remove(stored)
            loaded.append(s)
            reads.append(n / s)
            print(f"run {run + 1}: alone {alone[-1]:.2f} s, with {READERS} readers {s:.2f} s "
                  f"({n} snapshots, {n / s:.0f}/s)")
        ma, ml = statistics.median(alone), statistics.median(loaded)
        mib = size / (1 << 20)
        ratio = ml / ma
        print(f"upload {mib:.0f} MiB alone: {ma:.2f} s ({mib / ma:.0f} MiB/s)")
        print(f"upload {mib:.0f} MiB with {READERS} readers: {ml:.2f} s ({mib / ml:.0f} MiB/s), "
              f"{statistics.median(reads):.0f} snapshots/s")
        print(f"ratio with/alone: {ratio:.3f}  (target <= 1.10: {'met' if ratio <= 1.10 else 'NOT met'})")
        print(f"load average {os.getloadavg()[0]:.2f} at end")
        os.remove(big)
        host.stop(app)
    return 0


if __name__ == "__main__":
    sys.exit(main())
