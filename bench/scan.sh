#!/bin/sh
# Discovery benchmark in the namespace lab (needs root; nothing runs in the
# root namespace):
#  1. a full /24 scan where no address answers completes in < 6 s
#     (253 probes, 32 in flight, 650 ms each): once with no neighbour on the
#     link (every address silently unanswered) and once behind blackhole
#     routes for the whole prefix;
#  2. the program with discovery running (beacon every 3 s, the scan passes
#     of its first minute, keep-alive) uses < 1 % CPU over 60 s.
# Usage: VELTOSEND_BIN=build/veltosend bench/scan.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
: "${VELTOSEND_BIN:=$here/../build/veltosend}"
export VELTOSEND_BIN
exec python3 - "$here/../tests/lab" <<'PY'
import os, sys, time
sys.path.insert(0, sys.argv[1])
from netlab import Lab, wait_until

ENV = {"VELTOSEND_TEST_DEVICES_ROUTE": "1"}
TICK = os.sysconf("SC_CLK_TCK")
failures = []


def state(h):
    return h.http("GET", "/api/test/devices").json()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def one_scan(h, label):
    app = h.start_app(env=ENV)
    s = wait_until(lambda: (lambda x: x if x["scans"] >= 1 else None)(state(h)["scan"]), 30,
                   interval=0.1, what="the first scan")
    ms = s["last_ms"]
    print(f"scan, {label}: {s['last_probes']} probes, at most {s['max_in_flight']} in flight, "
          f"{ms / 1000:.2f} s (limit 6 s)")
    if ms >= 6000:
        failures.append(f"scan ({label}) took {ms} ms")
    return app


with Lab(1, prefix="vsbscan") as lab:
    h = lab[1]
    app = one_scan(h, "no neighbour answers")
    # Idle: the same program keeps running with its default periods.
    c0, t0 = cpu_seconds(app.pid), time.monotonic()
    time.sleep(60)
    c1, t1 = cpu_seconds(app.pid), time.monotonic()
    st = state(h)
    pct = 100.0 * (c1 - c0) / (t1 - t0)
    print(f"idle CPU with discovery running: {c1 - c0:.2f} s CPU over {t1 - t0:.1f} s = {pct:.2f} % "
          f"(limit 1 %; {st['scan']['scans']} scans, {st['beacon']['sent']} beacon passes so far)")
    if pct >= 1.0:
        failures.append(f"idle CPU {pct:.2f} %")
    h.stop(app)

    for half in ("192.168.77.0/25", "192.168.77.128/25"):
        h.run(["ip", "route", "add", "blackhole", half])
    # A blackhole route refuses the connect at once, so this pass shows the
    # scan without waiting; the silent neighbours above are the slow case.
    h.stop(one_scan(h, "blackhole routes"))

if failures:
    print("FAILED: " + "; ".join(failures))
    sys.exit(1)
print("ok")
PY
