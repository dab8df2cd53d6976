#!/usr/bin/env python3
"""Upload throughput and memory of "/upload" against this machine's own limit.

Starts the real program ($VELTOSEND_BIN, default ./build/veltosend) in a
loopback-only namespace and measures, in the same run and on the same 1 GiB
file of random bytes:

  (a) openssl dgst -sha256 over the file (the cost of the digest alone);
  (b) nginx receiving the same body by WebDAV PUT into the same folder,
      started in the same namespace on another port with a private
      configuration in a temporary folder (removed afterwards);
  (c) the program receiving it through POST /upload with curl -T.

The three take turns within each round, so a drift in the machine's load
hits all of them alike. It prints each round's times and ratio, then the
median throughputs and the median of the rounds' ratios
(c) / slower of (a), (b) (target >= 0.9: receiving, hashing and writing
overlap, so the upload costs about what the slower of digesting and storing
alone costs), and the server's peak RSS during a 4 GiB upload (a sparse
file, so it costs no disk to send; target < 32 MiB).

Usage: sudo python3 bench/upload.py [--size-mib 1024] [--runs 5] [--skip-4g]
Needs root (network namespace), curl, openssl and nginx.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab"))
from netlab import LoopbackHost  # noqa: E402

NGINX_PORT = 18099
NGINX_CONF = """user root;
worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {tmp};
    server {{
        listen 127.0.0.1:{port};
        root {root};
        client_max_body_size 0;
        client_body_buffer_size 64k;
        location / {{
            dav_methods PUT;
            create_full_put_path on;
        }}
    }}
}}
"""


def mib_per_s(size, seconds):
    return size / seconds / (1 << 20)


def make_random_file(path, size):
    chunk = 1 << 20
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(os.urandom(n))
            left -= n


def time_openssl(path):
    t0 = time.monotonic()
    subprocess.run(["openssl", "dgst", "-sha256", path], check=True, capture_output=True)
    return time.monotonic() - t0


def curl(host, argv):
    """Runs curl inside the namespace; returns (time_total, body)."""
    r = host.run(["curl", "-sS", "--noproxy", "*", "-o", "-", "-w", "\n%{time_total} %{http_code}"] + argv,
                 timeout=900)
    body, _, tail = r.stdout.rpartition("\n")
    seconds, code = tail.split()
    return float(seconds), int(code), body


def start_nginx(host, workdir, recv_file_dir):
    """nginx with a private configuration on NGINX_PORT; returns (proc, cleanup)."""
    if not shutil.which("nginx"):
        print("nginx: not installed, skipped")
        return None, lambda: None
    conf_dir = os.path.join(workdir, "nginx")
    tmp = os.path.join(os.path.dirname(recv_file_dir), ".nginx_body")
    os.makedirs(conf_dir, exist_ok=True)
    os.makedirs(tmp, exist_ok=True)
    conf = os.path.join(conf_dir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(dir=conf_dir, tmp=tmp, port=NGINX_PORT, root=recv_file_dir))
    proc = host.start(["nginx", "-c", conf, "-p", conf_dir, "-e", os.path.join(conf_dir, "error.log")])

    def cleanup():
        host.stop(proc)
        shutil.rmtree(conf_dir, ignore_errors=True)
        shutil.rmtree(tmp, ignore_errors=True)

    try:
        host.wait_http("GET", "/", port=NGINX_PORT, timeout=10, proc=proc)
    except Exception:
        cleanup()
        raise
    return proc, cleanup


def time_nginx(host, recv_file_dir, path, i):
    target = os.path.join(recv_file_dir, f"nginx-put-{i}.bin")
    seconds, code, _ = curl(host, ["-T", path, f"http://127.0.0.1:{NGINX_PORT}/nginx-put-{i}.bin"])
    if code not in (201, 204):
        raise RuntimeError(f"nginx PUT answered {code}")
    if os.path.getsize(target) != os.path.getsize(path):
        raise RuntimeError("nginx stored a different size")
    os.remove(target)
    return seconds


def upload(host, path, name):
    seconds, code, body = curl(host, ["-X", "POST", "-T", path, "-H", f"X-Filename: {name}",
                                      "http://127.0.0.1:8899/upload"])
    if code != 200 or '"ok":true' not in body:
        raise RuntimeError(f"upload failed: {code} {body}")
    stored = re.search(r'"path":"([^"]+)"', body).group(1)
    return seconds, stored


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--skip-4g", action="store_true")
    a = ap.parse_args()
    binary = os.environ.get("VELTOSEND_BIN") or os.path.join(HERE, "..", "build", "veltosend")
    os.environ["VELTOSEND_BIN"] = os.path.abspath(binary)
    size = a.size_mib << 20

    with LoopbackHost("vsupbench") as host:
        work = os.path.join(host.owner.tmp, "bench")
        os.makedirs(work)
        body = os.path.join(work, "body.bin")
        make_random_file(body, size)
        app = host.start_app()
        recv_file_dir = os.path.join(host.recv_dir, "file")

        nginx, stop_nginx = start_nginx(host, work, recv_file_dir)
        t_ssl, t_nginx, t_app, ratios, cpu_app = [], [], [], [], []
        try:
            for i in range(a.runs):
                t_ssl.append(time_openssl(body))
                if nginx:
                    t_nginx.append(time_nginx(host, recv_file_dir, body, i))
                cpu_before = cpu_seconds(app.pid)
                seconds, stored = upload(host, body, f"bench-{i}.bin")
                cpu_app.append(cpu_seconds(app.pid) - cpu_before)
                if os.path.getsize(stored) != size:
                    raise RuntimeError("stored a different size")
                os.remove(stored)
                t_app.append(seconds)
                limit = max(t_ssl[-1], t_nginx[-1] if nginx else 0)
                ratios.append(limit / seconds)
                print(f"round {i + 1}: openssl {t_ssl[-1]:.2f} s, "
                      + (f"nginx {t_nginx[-1]:.2f} s, " if nginx else "")
                      + f"upload {seconds:.2f} s ({cpu_app[-1]:.2f} CPU-s), ratio {ratios[-1]:.2f}", flush=True)
        finally:
            stop_nginx()

        med = statistics.median
        print(f"body: {a.size_mib} MiB of random bytes, median of {a.runs} rounds")
        print(f"(a) openssl dgst -sha256:  {mib_per_s(size, med(t_ssl)):8.1f} MiB/s")
        if t_nginx:
            print(f"(b) nginx WebDAV PUT:      {mib_per_s(size, med(t_nginx)):8.1f} MiB/s")
        print(f"(c) POST /upload:          {mib_per_s(size, med(t_app)):8.1f} MiB/s, "
              f"{med(cpu_app) * 1024 / a.size_mib:.2f} CPU-seconds per GiB")
        print(f"ratio (c) / slower of (a), (b): {med(ratios):.2f} median, "
              f"{min(ratios):.2f}-{max(ratios):.2f} (target >= 0.9)")
        if t_nginx:
            vs_nginx = [n / t for n, t in zip(t_nginx, t_app)]
            print(f"ratio (c) / (b) alone: {med(vs_nginx):.2f} median, "
                  f"{min(vs_nginx):.2f}-{max(vs_nginx):.2f} (1.0: as fast as storing without a digest)")
        os.remove(body)

        if not a.skip_4g:
            sparse = os.path.join(work, "sparse4g.bin")
            with open(sparse, "wb") as f:
                f.truncate(4 << 30)
            peak = [0]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    try:
                        peak[0] = max(peak[0], rss_kib(app.pid, "VmRSS"))
                    except OSError:
                        return
                    time.sleep(0.01)

            before = rss_kib(app.pid, "VmRSS")
            th = threading.Thread(target=sample)
            th.start()
            try:
                seconds, stored = upload(host, sparse, "bench-4g.bin")
            finally:
                done.set()
                th.join()
            ok = os.path.getsize(stored) == 4 << 30
            os.remove(stored)
            os.remove(sparse)
            hwm = rss_kib(app.pid, "VmHWM")
            print(f"4 GiB upload: {mib_per_s(4 << 30, seconds):.1f} MiB/s, stored whole: {ok}")
            print(f"server RSS: {before / 1024:.1f} MiB before, peak {peak[0] / 1024:.1f} MiB during "
                  f"(VmHWM {hwm / 1024:.1f} MiB; target < 32 MiB)")
        host.stop(app)
    return 0


if __name__ == "__main__":
    sys.exit(main())
