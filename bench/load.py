#!/usr/bin/env python3
"""The program under a sustained load: does anything stall, grow or fail?

Starts the real program ($VELTOSEND_BIN, default ./build/veltosend) in a
loopback-only namespace and holds, for --minutes (default 10):

  - --uploads (200) clients uploading through POST "/upload" one after the
    other, each body --upload-kib (256) KiB of bytes no other upload has
    (so none is a duplicate); the bench removes every stored file again;
  - --streams (50) open event streams ("/api/ui/events"), which every upload
    makes the program write to;
  - --polls (50) long polls of the share area ("/api/wait-share"), each
    asking again as soon as it is answered;
  - a probe, a process of its own: one small request ("/api/status") every
    second on a connection of its own, its latency recorded.

Every --sample seconds it reads the program's resident memory, threads and
open file descriptors from /proc. At the end it prints the errors (any
failed upload, stream or poll counts; target: none), the probe's latency
(median, 99th percentile, max; a stall shows as a max far above the median)
and, for each sampled figure, its first (after the load is up), last and
largest value and whether it stayed flat (last within 10 % of first, or 2
threads/descriptors).

Usage: sudo python3 bench/load.py [--minutes 10] [--uploads 200] [--streams 50] [--polls 50]
Needs root (network namespace).
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab"))
from netlab import LoopbackHost, wait_until  # noqa: E402

# Runs inside the namespace: all clients in one asyncio loop. Writes its
# counters as JSON to the file in argv[1] once the stop file argv[2] exists.
CLIENT = r"""
import asyncio, json, os, sys, time

out_path, stop_path = sys.argv[1], sys.argv[2]
uploads, streams, polls, kib = (int(x) for x in sys.argv[3:7])
HOST, PORT = "127.0.0.1", 8899
c = {"uploads": 0, "upload_bytes": 0, "upload_errors": 0, "stream_frames": 0, "stream_errors": 0,
     "streams_open": 0, "polls": 0, "poll_errors": 0,
     "errors": []}
stopping = False

def note(kind, why):
    c[kind] += 1
    if len(c["errors"]) < 20:
        c["errors"].append("%s: %s" % (kind, why))

async def read_reply(r):
    head = await r.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for l in lines[1:]:
        k, _, v = l.partition(":")
        if k.strip().lower() == "content-length":
            length = int(v.strip())
    body = await r.readexactly(length) if length else b""
    return status, body

async def uploader(i):
    block = os.urandom(kib * 1024)
    n = 0
    while not stopping:
        try:
            r, w = await asyncio.open_connection(HOST, PORT)
            while not stopping:
                n += 1
                body = ("%d.%d." % (i, n)).encode().ljust(16, b".") + block[16:]
                w.write(("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filename: load-%d-%d.bin\r\n"
                         "Content-Length: %d\r\n\r\n" % (i, n, len(body))).encode())
                w.write(body)
                await w.drain()
                status, reply = await read_reply(r)
                j = json.loads(reply or b"{}")
                if status != 200 or not j.get("ok"):
                    note("upload_errors", "%d %s" % (status, reply[:200]))
                    continue
                c["uploads"] += 1
                c["upload_bytes"] += len(body)
                try:
                    os.unlink(j["path"])
                except OSError as e:
                    note("upload_errors", "unlink: %s" % e)
            w.close()
        except (OSError, asyncio.IncompleteReadError, ValueError) as e:
            if not stopping:
                note("upload_errors", repr(e))
                await asyncio.sleep(0.5)

async def stream(i):
    while not stopping:
        try:
            r, w = await asyncio.open_connection(HOST, PORT)
            w.write(b"GET /api/ui/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            await w.drain()
            head = await r.readuntil(b"\r\n\r\n")
            if b" 200 " not in head.split(b"\r\n")[0]:
                note("stream_errors", head[:100])
                return
            c["streams_open"] += 1
            try:
                while not stopping:
                    data = await r.read(65536)
                    if not data:
                        if not stopping:
                            note("stream_errors", "closed by the program")
                        break
                    c["stream_frames"] += data.count(b"event: refresh")
            finally:
                c["streams_open"] -= 1
            w.close()
        except (OSError, asyncio.IncompleteReadError) as e:
            if not stopping:
                note("stream_errors", repr(e))
                await asyncio.sleep(0.5)

async def poller(i):
    since = ""
    while not stopping:
        try:
            r, w = await asyncio.open_connection(HOST, PORT)
            while not stopping:
                w.write(("GET /api/wait-share?since=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % since).encode())
                await w.drain()
                status, body = await read_reply(r)
                j = json.loads(body or b"{}")
                if status != 200 or not j.get("ok"):
                    note("poll_errors", "%d %s" % (status, body[:200]))
                    break
                since = j.get("sig", "")
                c["polls"] += 1
            w.close()
        except (OSError, asyncio.IncompleteReadError, ValueError) as e:
            if not stopping:
                note("poll_errors", repr(e))
                await asyncio.sleep(0.5)

async def main():
    global stopping
    tasks = [asyncio.ensure_future(uploader(i)) for i in range(uploads)]
    tasks += [asyncio.ensure_future(stream(i)) for i in range(streams)]
    tasks += [asyncio.ensure_future(poller(i)) for i in range(polls)]
    ready = False
    while not os.path.exists(stop_path):
        await asyncio.sleep(0.5)
        if not ready and c["streams_open"] == streams and c["uploads"] > 0:
            ready = True
            open(out_path + ".ready", "w").close()
        with open(out_path + ".tmp", "w") as f:
            json.dump(c, f)
        os.replace(out_path + ".tmp", out_path + ".live")
    stopping = True
    await asyncio.sleep(0.5)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    with open(out_path, "w") as f:
        json.dump(c, f)

asyncio.run(main())
"""


# Runs inside the namespace, a process of its own (the load client's event
# loop is busy): one small request a second on its own connection, timed.
PROBE = r"""
import http.client, json, os, sys, time
out_path, stop_path = sys.argv[1], sys.argv[2]
lat, errors = [], []
c = None
while not os.path.exists(stop_path):
    t0 = time.perf_counter()
    try:
        if c is None:
            c = http.client.HTTPConnection("127.0.0.1", 8899, timeout=60)
        c.request("GET", "/api/status")
        r = c.getresponse()
        r.read()
        if r.status != 200:
            errors.append("status %d" % r.status)
        lat.append((time.perf_counter() - t0) * 1000)
    except (OSError, http.client.HTTPException) as e:
        errors.append(repr(e))
        c = None
    time.sleep(max(0.0, 1.0 - (time.perf_counter() - t0)))
json.dump({"probe_ms": lat, "probe_errors": errors}, open(out_path, "w"))
"""


def proc_sample(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return {"rss_mib": rss, "threads": threads, "fds": fds}


def percentile(xs, p):
    xs = sorted(xs)
    k = (len(xs) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (k - lo)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--minutes", type=float, default=10.0, help="how long the load is held")
    ap.add_argument("--uploads", type=int, default=200)
    ap.add_argument("--streams", type=int, default=50)
    ap.add_argument("--polls", type=int, default=50)
    ap.add_argument("--upload-kib", type=int, default=256)
    ap.add_argument("--sample", type=float, default=10.0, help="seconds between samples of the program")
    a = ap.parse_args()
    binary = os.environ.setdefault("VELTOSEND_BIN", os.path.join(HERE, "..", "build", "veltosend"))
    if not os.path.exists(binary):
        print(f"no program at {binary}", file=sys.stderr)
        return 2
    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at start")
    print(f"load: {a.uploads} uploaders ({a.upload_kib} KiB each), {a.streams} event streams, "
          f"{a.polls} long polls, for {a.minutes:g} min")
    with LoopbackHost("vsbench_load") as host:
        app = host.start_app(timeout=60)
        pid = app.popen.pid
        idle = proc_sample(pid)
        print(f"idle: {idle['rss_mib']} MiB, {idle['threads']} threads, {idle['fds']} descriptors")
        out = os.path.join(host.dir, "load.json")
        stop = os.path.join(host.dir, "load.stop")
        client = host.start([sys.executable, "-c", CLIENT, out, stop,
                             a.uploads, a.streams, a.polls, a.upload_kib])
        probe_out = os.path.join(host.dir, "probe.json")
        probe = host.start([sys.executable, "-c", PROBE, probe_out, stop])
        samples = []
        try:
            def up():
                if not client.alive:
                    raise RuntimeError(f"the load client exited:\n{client.tail()}")
                if not app.alive:
                    raise RuntimeError(f"the program exited:\n{app.tail()}")
                return os.path.exists(out + ".ready")
            wait_until(up, 120, interval=0.2, what="the load to be up")
            start = time.monotonic()
            end = start + a.minutes * 60
            while True:
                up()
                s = proc_sample(pid)
                s["t"] = time.monotonic() - start
                samples.append(s)
                try:
                    live = json.load(open(out + ".live"))
                except (OSError, ValueError):
                    live = {}
                print(f"{s['t']:7.0f} s  {s['rss_mib']:5d} MiB  {s['threads']:4d} threads  {s['fds']:4d} fds  "
                      f"uploads {live.get('uploads', 0)}  stream frames {live.get('stream_frames', 0)}  "
                      f"polls {live.get('polls', 0)}  errors {live.get('upload_errors', 0)}/"
                      f"{live.get('stream_errors', 0)}/{live.get('poll_errors', 0)}",
                      flush=True)
                if time.monotonic() >= end:
                    break
                time.sleep(max(0.0, min(a.sample, end - time.monotonic())))
        finally:
            open(stop, "w").close()
            client.wait(60)
            probe.wait(90)
        res = json.load(open(out))
        res.update(json.load(open(probe_out)))
        elapsed = samples[-1]["t"] if samples else 0.0
        print(f"\nafter {elapsed:.0f} s under load:")
        print(f"  uploads: {res['uploads']} ({res['upload_bytes'] / (1 << 20) / max(elapsed, 1):.1f} MiB/s), "
              f"stream frames: {res['stream_frames']}, long polls answered: {res['polls']}")
        errors = res["upload_errors"] + res["stream_errors"] + res["poll_errors"] + len(res["probe_errors"])
        print(f"  errors: uploads {res['upload_errors']}, streams {res['stream_errors']}, "
              f"polls {res['poll_errors']}, probe {len(res['probe_errors'])}  (target none: "
              f"{'met' if errors == 0 else 'NOT met'})")
        for e in res["errors"] + res["probe_errors"][:10]:
            print("    " + e)
        p = res["probe_ms"]
        if p:
            print(f"  probe /api/status every second: {len(p)} answers, median {statistics.median(p):.1f} ms, "
                  f"p99 {percentile(p, 99):.1f} ms, max {max(p):.1f} ms")
        for key, unit, slack in (("rss_mib", "MiB", None), ("threads", "", 2), ("fds", "", 2)):
            vals = [s[key] for s in samples]
            first, last = vals[0], vals[-1]
            allowed = slack if slack is not None else max(1, first // 10)
            flat = last - first <= allowed
            print(f"  {key:8s} idle {idle[key]}, first {first}, last {last}, max {max(vals)} {unit}  "
                  f"({'flat' if flat else 'GROWING'})")
        print(f"load average {os.getloadavg()[0]:.2f} at end")
        host.stop(app)
    return 0 if errors == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
