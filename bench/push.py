#!/usr/bin/env python3
"""Direct-push throughput: an item sent from A to B across the lab bridge
through A's "/api/pc2phone" against a plain upload of the same file straight
to B's "/upload", in the same run.

Two instances of the program ($VELTOSEND_BIN, default ./build/veltosend) run
in namespaces of a two-host lab. A's send target is B (through A's test-only
route, VELTOSEND_TEST_SEND_ROUTES=1). For each run:

  (a) curl -X POST -T file  -> http://B:8899/upload        (from A's namespace)
  (b) curl -X POST -T file  -> http://127.0.0.1:8899/api/pc2phone on A,
      which streams it on to B's "/upload"

(-T streams the file with its length declared, the same request as
--data-binary @file, which would first read a 1 GiB file into curl's memory
and fails here with "out of memory".)

The two take turns within each run, so a drift in the machine's load hits
both alike. It prints each run's times, the median time of each, the
throughputs, the median of the runs' throughput ratios (b)/(a) (target
>= 0.9; 1.0 means the push takes no longer than the upload it makes) and
A's peak RSS.

With --tls, a third instance C runs whose TLS port is held by another
program, so that it announces no TLS port and A pushes to it in plain; each
run then also pushes the same item to C, and the bench prints the median of
the runs' ratios TLS push (to B, which announces its key) / plain push (to
C) as throughputs (target >= 0.8).

Usage: sudo python3 bench/push.py [--tls] [--size-mib 1024] [--runs 3]
Needs root (network namespaces) and curl.
"""

import argparse
import json
import os
import re
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab"))
from netlab import Lab, wait_until, write_random  # noqa: E402

MiB = 1 << 20


def curl(host, url, path, name):
    r = host.run(["curl", "-sS", "--noproxy", "*", "-X", "POST", "-T", path,
                  "-H", "Content-Type: application/octet-stream", "-H", f"X-Filename: {name}",
                  "-o", "-", "-w", "\n%{time_total} %{http_code}", url], timeout=1800)
    body, _, tail = r.stdout.rpartition("\n")
    seconds, code = tail.split()
    return float(seconds), int(code), json.loads(body)


def clear(folder):
    for n in os.listdir(folder):
        os.remove(os.path.join(folder, n))


def vm_hwm_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1)) / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--tls", action="store_true", help="also a plain push to a desktop without TLS")
    a = ap.parse_args()
    os.environ.setdefault("VELTOSEND_BIN", os.path.join(HERE, "..", "build", "veltosend"))
    size = a.size_mib * MiB
    with Lab(3 if a.tls else 2, prefix="vspushb") as lab:
        A, B = lab[1], lab[2]
        app_a = A.start_app(env={"VELTOSEND_TEST_SEND_ROUTES": "1"})
        B.start_app()
        C = None
        if a.tls:
            C = lab[3]
            C.start([sys.executable, "-c", "import socket, time\ns = socket.socket()\n"
                     "s.bind(('0.0.0.0', 8900)); s.listen()\ntime.sleep(10 ** 6)"])
            wait_until(lambda: "LISTEN" in C.run(["ss", "-ltn", "sport = :8900"]).stdout, 5, what="8900 held on C")
            C.start_app()
            assert "tls_port" not in C.http("GET", "/api/status", host_ip="127.0.0.1").json()
            assert B.http("GET", "/api/status", host_ip="127.0.0.1").json()["tls_port"] == 8900

        def target(host):
            # The kind unsaid: A asks the status, and so learns the key.
            r = A.http("POST", "/api/test/send-target", json.dumps({"ip": host.ip, "name": "T", "kind": ""}))
            assert r.status == 200, r.text

        target(B)
        src = os.path.join(lab.tmp, "item.bin")
        write_random(src, size)
        b_files = os.path.join(B.recv_dir, "file")
        direct, push, ratios, plain, tls_ratios = [], [], [], [], []
        for i in range(a.runs):
            # Distinct content per run keeps B's duplicate check out of the way.
            with open(src, "r+b") as f:
                f.write(os.urandom(64))
            t, code, body = curl(A, f"http://{B.ip}:8899/upload", src, f"direct-{i}.bin")
            assert code == 200 and body.get("ok") and not body.get("dup"), body
            clear(b_files)
            direct.append(t)
            with open(src, "r+b") as f:
                f.write(os.urandom(64))
            t, code, body = curl(A, "http://127.0.0.1:8899/api/pc2phone", src, f"push-{i}.bin")
            assert code == 200 and body == {"ok": True, "shared": f"push-{i}.bin"}, body
            got = os.listdir(b_files)
            assert len(got) == 1 and os.path.getsize(os.path.join(b_files, got[0])) == size, got
            clear(b_files)
            push.append(t)
            ratios.append(direct[-1] / push[-1])
            print(f"run {i + 1}: direct {direct[-1]:.2f} s, push {push[-1]:.2f} s, "
                  f"ratio {ratios[-1]:.3f}", flush=True)
            if C is not None:
                target(C)
                with open(src, "r+b") as f:
                    f.write(os.urandom(64))
                t, code, body = curl(A, "http://127.0.0.1:8899/api/pc2phone", src, f"plain-{i}.bin")
                assert code == 200 and body == {"ok": True, "shared": f"plain-{i}.bin"}, body
                c_files = os.path.join(C.recv_dir, "file")
                got = os.listdir(c_files)
                assert len(got) == 1 and os.path.getsize(os.path.join(c_files, got[0])) == size, got
                clear(c_files)
                plain.append(t)
                tls_ratios.append(plain[-1] / push[-1])
                print(f"run {i + 1}: plain push to C {plain[-1]:.2f} s, TLS/plain {tls_ratios[-1]:.3f}", flush=True)
                target(B)
        med_direct, med_push = statistics.median(direct), statistics.median(push)
        print(f"item: {a.size_mib} MiB, {a.runs} runs, median of each")
        print(f"curl straight to B's /upload: {med_direct:.2f} s, {size / MiB / med_direct:.0f} MiB/s")
        print(f"through A's /api/pc2phone:    {med_push:.2f} s, {size / MiB / med_push:.0f} MiB/s")
        print(f"ratio push/direct: {statistics.median(ratios):.3f} median, "
              f"{min(ratios):.3f}-{max(ratios):.3f} (target >= 0.9)")
        if tls_ratios:
            med_plain = statistics.median(plain)
            print(f"plain push to C:              {med_plain:.2f} s, {size / MiB / med_plain:.0f} MiB/s")
            print(f"ratio TLS push/plain push: {statistics.median(tls_ratios):.3f} median, "
                  f"{min(tls_ratios):.3f}-{max(tls_ratios):.3f} (target >= 0.8)")
        print(f"A's peak RSS: {vm_hwm_mib(app_a.pid):.1f} MiB")


if __name__ == "__main__":
    main()
