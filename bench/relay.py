#!/usr/bin/env python3
"""Relay transfer throughput and memory: one instance on SQLite against one
and two instances on PostgreSQL, in one run, with the ratios to SQLite.

Every relay listens on 127.0.0.1, PostgreSQL on a Unix socket of its own
(tests/lab/pgtemp.py); the devices are played over HTTP. For each setup two
paired devices move ITEMS items of SIZE MiB: uploads and downloads run as
one stream per instance at once (item k through instance k mod n, fetched
through the next one), timed apart. Memory is each relay's peak resident
size (VmHWM), the largest over the setup's instances; an 80 MiB item goes
through first so that the peak covers the largest item.

    python3 bench/relay.py [--relay build/veltosend-relay] [--items 8] [--size 16]
"""

import argparse
import hashlib
import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab"))
import pgtemp  # noqa: E402
import relay_cluster_itest as rc  # noqa: E402

MiB = 1 << 20


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run_setup(label, relays, items, size):
    host, joiner = rc.Device(f"bench-host-{label}"), rc.Device(f"bench-joiner-{label}", "phone")

    class T:  # what pair() asserts with
        def assertEqual(self, a, b, m=None):
            assert a == b, (a, b, m)

        def assertTrue(self, a, m=None):
            assert a, m

        def assertLess(self, a, b, m=None):
            assert a < b, (a, b, m)

    rc.pair(relays[0], relays[-1], host, joiner, T())
    big = os.urandom(80 * MiB)
    status, _ = rc.upload(relays[0], host, joiner, "big.bin", big)
    assert status == 200
    item = rc.pending(relays[-1], joiner)[0]
    status, got = rc.fetch(relays[-1], joiner, item["id"])
    assert status == 200 and len(got) == len(big)
    del big, got

    payload = os.urandom(size * MiB)
    n = len(relays)

    def streams(work):
        errs = []

        def worker(k):
            try:
                for i in range(k, items, n):
                    work(i)
            except Exception as e:  # noqa: BLE001
                errs.append(e)
        ts = [threading.Thread(target=worker, args=(k,)) for k in range(n)]
        t0 = time.monotonic()
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        if errs:
            raise errs[0]
        return time.monotonic() - t0

    def up(i):
        st, body = rc.upload(relays[i % n], host, joiner, f"item{i}.bin", payload)
        assert st == 200, body

    up_s = streams(up)
    listed = rc.pending(relays[0], joiner)
    assert len(listed) == items, len(listed)
    digest = hashlib.sha256(payload).hexdigest()

    def down(i):
        st, body = rc.fetch(relays[(i + 1) % n], joiner, listed[i]["id"])
        assert st == 200 and hashlib.sha256(body).hexdigest() == digest

    down_s = streams(down)
    total = items * size
    rss = max(peak_rss_kib(r.proc.pid) for r in relays) / 1024
    return {"label": label, "up": total / up_s, "down": total / down_s, "rss": rss}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", default=os.path.join(HERE, "..", "build", "veltosend-relay"))
    ap.add_argument("--items", type=int, default=8)
    ap.add_argument("--size", type=int, default=16, help="MiB per item")
    a = ap.parse_args()
    os.environ["VELTOSEND_BIN"] = os.path.join(os.path.dirname(os.path.abspath(a.relay)), "veltosend")
    if not pgtemp.available():
        sys.exit(f"PostgreSQL server binaries missing in {pgtemp.BIN}")
    tmp = tempfile.mkdtemp(prefix="relay-bench.")
    results = []
    with pgtemp.TempPostgres() as pg:
        setups = [("sqlite x1", None, 1), ("postgres x1", "one", 1), ("postgres x2", "two", 2)]
        for label, db, count in setups:
            url = ""
            if db:
                pg.createdb(db)
                url = pg.url(db)
            relays = [rc.Relay(tmp, f"{db or 'sqlite'}{k}", url).start() for k in range(count)]
            try:
                results.append(run_setup(label.replace(" ", ""), relays, a.items, a.size))
                results[-1]["label"] = label
            finally:
                for r in relays:
                    r.stop()
    os.system(f"rm -rf {tmp}")
    base = results[0]
    print(f"relay transfers: {a.items} items of {a.size} MiB, one stream per instance; "
          f"peak RSS after an 80 MiB item")
    print(f"{'setup':<13} {'upload MiB/s':>13} {'download MiB/s':>15} {'peak RSS MiB':>13}   "
          f"{'up/sqlite':>9} {'down/sqlite':>11} {'rss/sqlite':>10}")
    for r in results:
        print(f"{r['label']:<13} {r['up']:>13.1f} {r['down']:>15.1f} {r['rss']:>13.1f}   "
              f"{r['up'] / base['up']:>9.2f} {r['down'] / base['down']:>11.2f} {r['rss'] / base['rss']:>10.2f}")


if __name__ == "__main__":
    main()
