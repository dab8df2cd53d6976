#!/usr/bin/env python3
"""Relay transfer throughput and memory: one instance on SQLite against one
and two instances on PostgreSQL, in one run, with the ratios to SQLite.

Every relay listens on 127.0.0.1, PostgreSQL on a Unix socket of its own
(tests/lab/pgtemp.py); the devices are played over HTTP. For each setup two
paired devices move ITEMS items of SIZE MiB: uploads and downloads run as
one stream per instance at once (item k through instance k mod n, fetched
through the next one), timed apart. Memory is each relay's peak resident
size (VmHWM), the largest over the setup's instances; an 80 MiB item goes
through first (--warm) so that the peak covers the largest item. With
--rounds the setups take turns round by round and the medians are given
(ratios: of each round's own SQLite figures).

An item is at most the relay's item limit (80 MiB), so --size and --warm
are too.

    python3 bench/relay.py [--relay build/veltosend-relay] [--items 8] [--size 16] [--rounds 1] [--warm 80]
"""

import argparse
import hashlib
import os
import statistics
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


def run_setup(label, relays, items, size, warm):
    host, joiner = rc.Device(f"bench-host-{label}"), rc.Device(f"bench-joiner-{label}", "phone")

    class T:  # what pair() asserts with
        def assertEqual(self, a, b, m=None):
            assert a == b, (a, b, m)

        def assertTrue(self, a, m=None):
            assert a, m

        def assertLess(self, a, b, m=None):
            assert a < b, (a, b, m)

    rc.pair(relays[0], relays[-1], host, joiner, T())
    big = os.urandom(warm * MiB)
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
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--warm", type=int, default=80, help="MiB of the item that goes through first")
    a = ap.parse_args()
    os.environ["VELTOSEND_BIN"] = os.path.join(os.path.dirname(os.path.abspath(a.relay)), "veltosend")
    if not pgtemp.available():
        sys.exit(f"PostgreSQL server binaries missing in {pgtemp.BIN}")
    tmp = tempfile.mkdtemp(prefix="relay-bench.")
    rounds = []
    with pgtemp.TempPostgres() as pg:
        setups = [("sqlite x1", None, 1), ("postgres x1", "one", 1), ("postgres x2", "two", 2)]
        for rnd in range(a.rounds):
            results = []
            for label, db, count in setups:
                url = ""
                if db:
                    db = f"{db}{rnd}"
                    pg.createdb(db)
                    url = pg.url(db)
                relays = [rc.Relay(tmp, f"{db or 'sqlite'}{rnd}-{k}", url).start() for k in range(count)]
                try:
                    results.append(run_setup(f"{label.replace(' ', '')}{rnd}", relays, a.items, a.size, a.warm))
                    results[-1]["label"] = label
                finally:
                    for r in relays:
                        r.stop()
            rounds.append(results)
    os.system(f"rm -rf {tmp}")
    print(f"relay transfers: {a.items} items of {a.size} MiB, one stream per instance; "
          f"peak RSS after a {a.warm} MiB item" + (f"; medians of {a.rounds} rounds" if a.rounds > 1 else ""))
    print(f"{'setup':<13} {'upload MiB/s':>13} {'download MiB/s':>15} {'peak RSS MiB':>13}   "
          f"{'up/sqlite':>9} {'down/sqlite':>11} {'rss/sqlite':>10}")
    med = statistics.median
    for i, (label, _, _) in enumerate(setups):
        rs = [r[i] for r in rounds]
        ratio = {k: med(r[i][k] / r[0][k] for r in rounds) for k in ("up", "down", "rss")}
        print(f"{label:<13} {med(x['up'] for x in rs):>13.1f} {med(x['down'] for x in rs):>15.1f} "
              f"{max(x['rss'] for x in rs):>13.1f}   "
              f"{ratio['up']:>9.2f} {ratio['down']:>11.2f} {ratio['rss']:>10.2f}")
        if a.rounds > 1:
            print(f"{'':<13} up/sqlite {min(r[i]['up'] / r[0]['up'] for r in rounds):.2f}-"
                  f"{max(r[i]['up'] / r[0]['up'] for r in rounds):.2f}, down/sqlite "
                  f"{min(r[i]['down'] / r[0]['down'] for r in rounds):.2f}-"
                  f"{max(r[i]['down'] / r[0]['down'] for r in rounds):.2f}")


if __name__ == "__main__":
    main()
