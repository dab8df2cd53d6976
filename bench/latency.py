#!/usr/bin/env python3
"""Small-request latency at 64 connections, against nginx in the same run.

Starts the real program ($VELTOSEND_BIN, default ./build/veltosend) and nginx
(serving a file as large as the program's "/api/status" reply) in one
loopback-only namespace, then runs wrk with 64 keep-alive connections against
each in turn, alternating --runs times (--seconds each):

  - the program's "/api/status" (the record phones and peers ask for) and
    "/api/ui/state" of an empty receive folder (what the page asks for);
  - nginx's small file, the reference;
  - bench/thread_server.cpp (built here with c++): the least a server with
    one thread per connection does, answering every request with a body as
    large as "/api/status" at once; and the same server doing per request
    what a small route does (a server-wide lock taken twice, a JSON object of
    40 fields built and encoded). Together they show what the model costs on
    this machine, and what per-request work of that kind adds to it, apart
    from anything the program does.

Prints, per target, the median over the runs of wrk's requests per second
and of its latency distribution (50 %, 90 %, 99 %, max). Target: no request
over 100 ms (the max) at 64 connections. The machine's load average is
printed at start and end: run it on a quiet machine for absolute figures,
and read the ratios to nginx otherwise.

With --new-connections every request asks for "Connection: close", so each
one costs a connection (and, in the program, a thread of its own): what a
burst of phones polling once each looks like. The reference thread servers
keep their connections open whatever the request asks; read the program
against nginx then.

Usage: sudo python3 bench/latency.py [--runs 3] [--seconds 10] [--connections 64] [--new-connections]
Needs root (network namespace), wrk and nginx.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab"))
from netlab import LoopbackHost, wait_until  # noqa: E402

NGINX_PORT = 18098
THREADS_PORT = 18099
WORK_PORT = 18100
NGINX_CONF = """user root;
worker_processes auto;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location / {{ default_type application/json; }}
    }}
}}
"""

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * UNITS[m.group(2)]


def parse_wrk(out):
    """wrk --latency output: requests/s, percentiles and max, errors."""
    res = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))}
    for p in ("50", "90", "99"):
        res["p" + p] = ms(re.search(r"\s%s%%\s+(\S+)" % p, out).group(1))
    # "Latency   1.2ms  0.5ms  23.4ms  90.1%": average, stdev, max, +/- stdev
    res["max"] = ms(re.search(r"Latency\s+\S+\s+\S+\s+(\S+)", out).group(1))
    err = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    res["errors"] = (err.group(1) if err else "") + (f" non-2xx {non2xx.group(1)}" if non2xx else "")
    return res


def run_wrk(host, url, seconds, conns, close=False):
    extra = ["-H", "Connection: close"] if close else []
    r = host.run(["wrk", "-t2", f"-c{conns}", f"-d{seconds}s", "--latency", *extra, url], timeout=seconds + 60)
    return parse_wrk(r.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--new-connections", action="store_true", help="a new connection for every request")
    a = ap.parse_args()
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            print(f"{tool} is not installed", file=sys.stderr)
            return 2
    binary = os.environ.setdefault("VELTOSEND_BIN", os.path.join(HERE, "..", "build", "veltosend"))
    if not os.path.exists(binary):
        print(f"no program at {binary}", file=sys.stderr)
        return 2
    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at start")
    with LoopbackHost("vsbench_lat") as host:
        app = host.start_app(timeout=60)
        status = host.http("GET", "/api/status").body
        root = os.path.join(host.dir, "nginx-root")
        os.makedirs(root)
        with open(os.path.join(root, "status.json"), "wb") as f:
            f.write(status)
        conf_dir = os.path.join(host.dir, "nginx")
        os.makedirs(conf_dir)
        conf = os.path.join(conf_dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=conf_dir, port=NGINX_PORT, root=root))
        nginx = host.start(["nginx", "-c", conf, "-p", conf_dir, "-e", os.path.join(conf_dir, "error.log")])
        wait_until(lambda: host.http("GET", "/status.json", port=NGINX_PORT, timeout=2).status == 200,
                   15, what="nginx")
        server = os.path.join(host.dir, "thread_server")
        subprocess.run(["c++", "-O2", "-std=c++20", "-pthread", "-o", server, os.path.join(HERE, "thread_server.cpp")],
                       check=True)
        threads = host.start([server, str(THREADS_PORT), str(len(status))])
        working = host.start([server, str(WORK_PORT), str(len(status)), "work"])
        for port in (THREADS_PORT, WORK_PORT):
            wait_until(lambda: host.http("GET", "/", port=port, timeout=2).status == 200, 15,
                       what="the thread-per-connection server")
        targets = [
            ("nginx, small file", f"http://127.0.0.1:{NGINX_PORT}/status.json"),
            ("thread per connection, minimal", f"http://127.0.0.1:{THREADS_PORT}/"),
            ("thread per connection, with work", f"http://127.0.0.1:{WORK_PORT}/"),
            ("program, /api/status", "http://127.0.0.1:8899/api/status"),
            ("program, /api/ui/state (empty)", "http://127.0.0.1:8899/api/ui/state"),
        ]
        results = {name: [] for name, _ in targets}
        for run in range(a.runs):
            for name, url in targets:
                r = run_wrk(host, url, a.seconds, a.connections, a.new_connections)
                results[name].append(r)
                print(f"run {run + 1} {name}: {r['rps']:.0f} req/s, p50 {r['p50']:.2f} ms, p99 {r['p99']:.2f} ms, "
                      f"max {r['max']:.1f} ms{'  errors: ' + r['errors'] if r['errors'] else ''}")
        print(f"\nmedians over {a.runs} runs, {a.connections} connections, {a.seconds} s each:")
        ref = statistics.median(r["rps"] for r in results[targets[0][0]])
        for name, _ in targets:
            rs = results[name]
            med = {k: statistics.median(r[k] for r in rs) for k in ("rps", "p50", "p90", "p99", "max")}
            worst = max(r["max"] for r in rs)
            print(f"  {name:32s} {med['rps']:8.0f} req/s ({med['rps'] / ref:.2f}x nginx), p50 {med['p50']:.2f} ms, "
                  f"p90 {med['p90']:.2f} ms, p99 {med['p99']:.2f} ms, max {med['max']:.1f} ms "
                  f"(worst run {worst:.1f} ms; target max < 100 ms: {'met' if worst < 100 else 'NOT met'})")
        print(f"load average {os.getloadavg()[0]:.2f} at end")
        nginx.stop()
        threads.stop()
        working.stop()
        host.stop(app)
    return 0


if __name__ == "__main__":
    sys.exit(main())
