#!/usr/bin/env python3
"""Benchmarks of the share area, run against the built program inside a
loopback-only network namespace (nothing listens in the root namespace).

    sudo VELTOSEND_BIN=build/veltosend python3 bench/share_bench.py pull
    sudo VELTOSEND_BIN=build/veltosend python3 bench/share_bench.py small
    sudo VELTOSEND_BIN=build/veltosend python3 bench/share_bench.py listing
    sudo VELTOSEND_BIN=build/veltosend python3 bench/share_bench.py all

pull     a 1 GiB file through "/topc/" against nginx serving the same file
         (sendfile on) from a private configuration on another port in the
         same namespace; prints both rates and their ratio (target 1.0).
small    "/api/status" under `wrk -t2 -c64 -d10s` against nginx serving an
         11-byte file; prints the request-rate ratio (target >= 0.8) and the
         program's maximum latency (target < 100 ms).
listing  "/api/files" with 10,000 received items (pictures and small texts):
         median latency over repeated requests (target < 20 ms), plus the
         first (cold) request and one right after a change.

Needs root (network namespaces), nginx, wrk and curl (scripts/install-deps).
Speed is measured here only; no test depends on these numbers.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lab"))
from netlab import LoopbackHost, wait_until  # noqa: E402

NGINX_PORT = 18080
GIB = 1 << 30


# ---------------------------------------------------------------- helpers

def start_nginx(host, www):
    """nginx with a private configuration on NGINX_PORT, in the host's
    namespace, in the foreground (the lab stops it with everything else)."""
    d = os.path.join(host.dir, "nginx")
    os.makedirs(d, exist_ok=True)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(textwrap.dedent(f"""\
            user root;
            worker_processes 2;
            daemon off;
            pid {d}/nginx.pid;
            error_log {d}/error.log warn;
            events {{ worker_connections 4096; }}
            http {{
                access_log off;
                sendfile on;
                tcp_nopush on;
                keepalive_requests 1000000;
                client_body_temp_path {d}/body;
                proxy_temp_path {d}/proxy;
                fastcgi_temp_path {d}/fastcgi;
                uwsgi_temp_path {d}/uwsgi;
                scgi_temp_path {d}/scgi;
                default_type application/octet-stream;
                server {{
                    listen 127.0.0.1:{NGINX_PORT};
                    root {www};
                }}
            }}
            """))
    p = host.start(["nginx", "-p", d, "-c", conf])
    host.wait_http("GET", "/", port=NGINX_PORT, timeout=10.0, proc=p)
    return p


def start_program(host):
    host.start_app()
    os.makedirs(os.path.join(host.recv_dir, "ToPhone"), exist_ok=True)


def curl_rate(host, url):
    """Bytes per second of one whole download to /dev/null."""
    r = host.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}", url],
                 timeout=600)
    code, size, secs = r.stdout.split()
    if code != "200":
        raise SystemExit(f"{url}: status {code}")
    return int(size) / float(secs), int(size)


def parse_wrk(out):
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = re.search(r"Latency\s+(\S+)\s+(\S+)\s+(\S+)", out)

    def ms(v):
        m = re.match(r"([\d.]+)(us|ms|s|m)", v)
        n, unit = float(m.group(1)), m.group(2)
        return n * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]

    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: (.*)", out)
    return rps, ms(lat.group(1)), ms(lat.group(3)), (errors.group(1) if errors else "0"), (sock.group(1) if sock else "")


# ---------------------------------------------------------------- pull

def bench_pull(host, rounds):
    start_program(host)
    www = os.path.join(host.dir, "www")
    os.makedirs(www, exist_ok=True)
    item = os.path.join(host.recv_dir, "ToPhone", "big.bin")
    print("pull: writing a 1 GiB file ...", flush=True)
    block = os.urandom(1 << 20)
    with open(item, "wb") as f:
        for _ in range(1024):
            f.write(block)
    os.link(item, os.path.join(www, "big.bin"))  # the very same file for both servers
    start_nginx(host, www)
    ours_url = "http://127.0.0.1:8899/topc/big.bin"
    theirs_url = f"http://127.0.0.1:{NGINX_PORT}/big.bin"
    curl_rate(host, ours_url)  # warm the page cache
    curl_rate(host, theirs_url)
    ours, theirs = [], []
    for _ in range(rounds):  # interleaved, so drifts in machine load hit both
        ours.append(curl_rate(host, ours_url)[0])
        theirs.append(curl_rate(host, theirs_url)[0])
    o, t = statistics.median(ours), statistics.median(theirs)
    print(f"pull: VeltoSend {o / GIB:.2f} GiB/s, nginx {t / GIB:.2f} GiB/s (median of {rounds})")
    print(f"pull: fastest runs {max(ours) / GIB:.2f} and {max(theirs) / GIB:.2f} GiB/s")
    print(f"pull: ratio {o / t:.3f}, fastest runs {max(ours) / max(theirs):.3f} (target 1.0; single pulls here "
          f"spread by about 15 %, so take 15 rounds or more)")
    os.remove(os.path.join(www, "big.bin"))
    os.remove(item)
    return o / t


# ---------------------------------------------------------------- small

def bench_small(host, rounds):
    start_program(host)
    www = os.path.join(host.dir, "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "small.txt"), "wb") as f:
        f.write(b"hello world")  # 11 bytes
    start_nginx(host, www)
    body = host.http("GET", "/api/status").body
    print(f"small: /api/status answers {len(body)} bytes")
    results = []
    for _ in range(rounds):
        ours = parse_wrk(host.run(["wrk", "-t2", "-c64", "-d10s", "--latency",
                                   "http://127.0.0.1:8899/api/status"], timeout=60).stdout)
        theirs = parse_wrk(host.run(["wrk", "-t2", "-c64", "-d10s", "--latency",
                                     f"http://127.0.0.1:{NGINX_PORT}/small.txt"], timeout=60).stdout)
        results.append((ours, theirs))
        print(f"small: VeltoSend {ours[0]:.0f} req/s (avg {ours[1]:.2f} ms, max {ours[2]:.1f} ms, "
              f"non-2xx {ours[3]}{', socket ' + ours[4] if ours[4] else ''}); "
              f"nginx {theirs[0]:.0f} req/s (avg {theirs[1]:.2f} ms, max {theirs[2]:.1f} ms)")
    ratio = statistics.median(o[0] / t[0] for o, t in results)
    worst = max(o[2] for o, _ in results)
    print(f"small: ratio {ratio:.3f} (target >= 0.8); VeltoSend max latency {worst:.1f} ms (target < 100 ms)")
    return ratio, worst


# ---------------------------------------------------------------- listing

JPEG_HEAD = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"

TIMER = r"""
import http.client, json, sys, time
n = int(sys.argv[1])
c = http.client.HTTPConnection("127.0.0.1", 8899, timeout=30)
times, size, rows = [], 0, 0
for i in range(n):
    t = time.perf_counter()
    c.request("GET", "/api/files")
    r = c.getresponse()
    body = r.read()
    times.append((time.perf_counter() - t) * 1000.0)
    size = len(body)
    if i == 0:
        d = json.loads(body)
        rows = len(d["received"])
print(json.dumps({"times": times, "size": size, "rows": rows}))
"""


def fill_received(recv, count):
    """count items spread over the type folders: pictures in "image", small
    texts in "text", a few untyped files in "file" (sniffed), times spread."""
    for sub in ("image", "video", "text", "file", "ToPhone"):
        os.makedirs(os.path.join(recv, sub), exist_ok=True)
    base = int(time.time()) - count
    for i in range(count):
        kind = i % 10
        if kind < 5:
            path = os.path.join(recv, "image", f"IMG_{i:05d}_20240101_120000.jpg")
            data = JPEG_HEAD + bytes(2000 + i % 500)
        elif kind < 9:
            path = os.path.join(recv, "text", f"msg_{i:05d}_20240101_120000.txt")
            data = (f"message {i}: " + "文字内容 " * (i % 40)).encode()
        else:
            path = os.path.join(recv, "file", f"IMG_{i:05d}")
            data = JPEG_HEAD + bytes(100)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (base + i, base + i))


def timed_listing(host, n):
    r = host.run([sys.executable, "-c", TIMER, str(n)], timeout=600)
    return json.loads(r.stdout)


def bench_listing(host, rounds, count=10000):
    start_program(host)
    print(f"listing: creating {count} received items ...", flush=True)
    fill_received(host.recv_dir, count)
    cold = timed_listing(host, 1)
    warm = timed_listing(host, max(rounds, 20))
    med = statistics.median(warm["times"])
    p90 = sorted(warm["times"])[int(len(warm["times"]) * 0.9) - 1]
    print(f"listing: {warm['rows']} rows, {warm['size']} bytes; first request {cold['times'][0]:.1f} ms")
    print(f"listing: median {med:.1f} ms, p90 {p90:.1f} ms, max {max(warm['times']):.1f} ms "
          f"over {len(warm['times'])} requests (target median < 20 ms)")
    # One text rewritten: the next listing shows it.
    path = os.path.join(host.recv_dir, "text", "msg_00001_20240101_120000.txt")
    with open(path, "w") as f:
        f.write("changed just now")
    after = timed_listing(host, 1)
    body = host.http("GET", "/api/files", timeout=30).json()
    seen = any(f.get("preview") == "changed just now" for f in body["received"])
    print(f"listing: after a change {after['times'][0]:.1f} ms, change visible: {seen}")
    return med


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=["pull", "small", "listing", "all"])
    ap.add_argument("--rounds", type=int, default=3, help="repetitions (listing: requests, at least 20)")
    a = ap.parse_args()
    if not os.environ.get("VELTOSEND_BIN"):
        os.environ["VELTOSEND_BIN"] = os.path.join(ROOT, "build", "veltosend")
    needed = ["curl"] + (["nginx", "wrk"] if a.what in ("pull", "small", "all") else [])
    for tool in needed:
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is missing: run scripts/install-deps")
    for what in (["pull", "small", "listing"] if a.what == "all" else [a.what]):
        # A fresh namespace and program per benchmark.
        with LoopbackHost("vsbench_sh") as host:
            {"pull": bench_pull, "small": bench_small, "listing": bench_listing}[what](host, a.rounds)


if __name__ == "__main__":
    main()
