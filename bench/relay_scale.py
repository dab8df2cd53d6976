#!/usr/bin/env python3
"""The relay at scale: thousands of devices waiting in long polls, how soon
an item wakes its recipient, and a thousand transfers at once.

Two network namespaces made for the run and removed afterwards (also on a
failure): the relay's, with rly0 at 10.77.0.1/16, and the load generator's,
with gen0 holding SOURCES addresses from 10.77.16.1 (the relay limits the
connections of one address, so the generator spreads its connections over
them); rly0 and gen0 are the two ends of one link. PostgreSQL (where asked)
listens on a Unix socket only (tests/lab/pgtemp.py). The generator is
veltosend_relay_load (bench/relay_load.cpp, Boost.Asio): the devices hold
secrets only, each registered by its first call.

For each setup (SQLite, PostgreSQL, two instances on one PostgreSQL):
 1. DEVICES devices wait in GET /v1/xfer/pending?wait=25 at once (split over
    the instances of the cluster); the relay's VmRSS and VmHWM once all are
    parked, under 256 MiB; every poll answered 200 at its deadline or on its
    wake-up, no refused connection, no error;
 2. WAKE items of 64 bytes to a sample of the waiting devices, spread over
    WAKE_SECONDS, each uploaded through another instance than the one its
    recipient waits on (in the cluster): the time from the upload's reply to
    the recipient's poll returning with it, p50/p99/max, p99 under 100 ms;
 3. TRANSFERS uploads of 1 MiB at once, then their downloads at once (each
    checked byte for byte), across the instances in the cluster: no error,
    the throughput, the relay's peak resident memory meanwhile.

    sudo python3 bench/relay_scale.py [--relay build/veltosend-relay]
        [--load build/veltosend_relay_load] [--devices 10000]
        [--store all|sqlite|postgres|cluster] [--wake 500] [--transfers 1000]
        [--relay-arg=--transfer-workers --relay-arg=128 ...]

Build the generator first: cmake --build build --target veltosend_relay_load
"""

import argparse
import json
import os
import resource
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab"))
import netlab  # noqa: E402
import pgtemp  # noqa: E402

PREFIX = "vsrelayscale"
RELAY_NS, GEN_NS = f"{PREFIX}_h1", f"{PREFIX}_h2"
RELAY_IP = "10.77.0.1"
FIRST_SOURCE = (10, 77, 16, 1)
BASE_PORT = 8787
MiB = 1 << 20
RSS_TARGET_KIB = 256 * 1024
P99_TARGET_MS = 100.0


def source(i):
    a, b, c, d = FIRST_SOURCE
    n = (c << 8 | d) + i
    return f"{a}.{b}.{n >> 8}.{n & 255}"


def build_link(owner, sources):
    """The two namespaces and the link between them (made inside them, never in
    the root namespace)."""
    for ns in (RELAY_NS, GEN_NS):
        owner.add_namespace(ns)
    netlab.sh(["ip", "-n", RELAY_NS, "link", "add", "rly0", "type", "veth", "peer", "name", "gen0", "netns", GEN_NS])
    netlab.sh(["ip", "-n", RELAY_NS, "addr", "add", f"{RELAY_IP}/16", "dev", "rly0"])
    batch = "".join(f"addr add {source(i)}/16 dev gen0\n" for i in range(sources))
    netlab.sh(["ip", "-n", GEN_NS, "-batch", "-"], input=batch)
    for ns, dev in ((RELAY_NS, "rly0"), (GEN_NS, "gen0")):
        netlab.sh(["ip", "-n", ns, "link", "set", "lo", "up"])
        netlab.sh(["ip", "-n", ns, "link", "set", dev, "up"])
    relay = netlab.Host(owner, RELAY_NS, "relay", RELAY_IP, f"{RELAY_IP}/16", "rly0")
    gen = netlab.Host(owner, GEN_NS, "gen", source(0), f"{source(0)}/16", "gen0")
    return relay, gen


def start_relays(relay_host, relay_bin, count, store_url, tag, extra):
    procs = []
    for k in range(count):
        port = BASE_PORT + k
        data = os.path.join(relay_host.dir, f"data-{tag}{k}")
        env = {"VELTOSEND_RELAY_STORE": store_url or None}  # not on the command line: ps shows it
        p = relay_host.start([relay_bin, "--listen", f"{RELAY_IP}:{port}", "--data", data] + extra, env=env)
        relay_host.wait_http("GET", "/healthz", host_ip=RELAY_IP, port=port, status=200, timeout=30, proc=p)
        procs.append((p, port))
    return procs


def run_setup(label, a, relay_host, gen_host, url, count):
    tag = label.replace(" ", "")
    procs = start_relays(relay_host, a.relay, count, url, tag[:2], a.relay_arg)
    try:
        argv = [a.load, "--relay", ",".join(f"{RELAY_IP}:{port}" for _, port in procs),
                "--pids", ",".join(str(p.pid) for p, _ in procs),
                "--sources", source(0), "--source-count", str(a.sources),
                "--devices", str(a.devices), "--wake-items", str(a.wake), "--wake-seconds", str(a.wake_seconds),
                "--transfers", str(a.transfers), "--transfer-size", str(MiB), "--tag", tag[:3]]
        g = gen_host.start(argv)
        rc = g.wait(timeout=240)
        sys.stderr.write(g.errors())
        if rc != 0:
            raise RuntimeError(f"load generator failed ({rc}):\n{g.tail()}")
        result = json.loads(g.output().strip().splitlines()[-1])
        refused_log = sum(p.output().count("refused ") for p, _ in procs)
        result["relay_log_refusals"] = refused_log
        return result
    finally:
        for p, _ in procs:
            p.stop()


def report(label, r, devices):
    rows = []

    def row(figure, value, target, ok):
        rows.append((figure, value, target, "pass" if ok else "FAIL"))

    park = r["park"]
    polls = r["polls"]
    rss = max(x["rss_kib"] for x in park["relays"])
    hwm = max(x["hwm_kib"] for x in park["relays"])
    fds = sum(x["fds"] for x in park["relays"])
    row("devices parked at once", f"{park['first_written']} in {park['seconds']:.1f} s ({fds} relay fds)",
        f"{devices}", park["parked"] and park["first_written"] == devices)
    row("relay VmRSS, all parked", f"{rss / 1024:.1f} MiB", "< 256 MiB", rss < RSS_TARGET_KIB)
    row("relay VmHWM, all parked", f"{hwm / 1024:.1f} MiB", "< 256 MiB", hwm < RSS_TARGET_KIB)
    row("polls answered 200 at deadline/wake",
        f"{polls['at_deadline'] + polls['woken']} of {polls['answered']}; early {polls['early']}, "
        f"errors {polls['errors']}, refused {polls['refused']}",
        "all, 0 errors", polls["all_first_answered"] and polls["errors"] == 0 and polls["early"] == 0
        and polls["refused"] == 0)
    w = r["wake"]
    fr = w["from_reply"]
    if fr["n"]:
        row("wake latency from upload reply",
            f"p50 {fr['p50_ms']:.1f} / p99 {fr['p99_ms']:.1f} / max {fr['max_ms']:.1f} ms "
            f"({w['woken']} of {w['items']}, {w['woken_before_reply']} before the reply)",
            "p99 < 100 ms", fr["p99_ms"] < P99_TARGET_MS and w["woken"] == w["items"])
        fl = w["from_last_byte"]
        rows.append(("wake latency from upload's last byte",
                     f"p50 {fl['p50_ms']:.1f} / p99 {fl['p99_ms']:.1f} / max {fl['max_ms']:.1f} ms", "", ""))
    else:
        row("wake latency", "nothing woken", "p99 < 100 ms", False)
    t = r["transfer"]
    if t:
        peak = max(x["peak_rss_kib_sampled"] for x in t["relays"])
        row(f"{t['count']} transfers of 1 MiB", f"up {t['up_ok']}, down {t['down_ok']} ok",
            f"all {t['count']}", t["up_ok"] == t["count"] and t["down_ok"] == t["count"])
        rows.append(("transfer throughput", f"up {t['up_mib_s']:.0f} MiB/s ({t['up_seconds']:.2f} s), "
                     f"down {t['down_mib_s']:.0f} MiB/s ({t['down_seconds']:.2f} s)", "", ""))
        rows.append(("relay peak VmRSS in transfers", f"{peak / 1024:.1f} MiB", "", ""))
    row("errors (generator)", f"{r['error_total']} {json.dumps(r['errors'], ensure_ascii=False)}", "0",
        r["error_total"] == 0)
    rows.append(("refusals in the relay's log", str(r["relay_log_refusals"]), "", ""))
    print(f"\n== {label}: {devices} devices, {r['instances']} instance(s); pairing {r['pairing']['ok']} "
          f"of {r['pairing']['pairs']} in {r['pairing']['seconds']:.1f} s")
    width = max(len(x[0]) for x in rows)
    for figure, value, target, verdict in rows:
        print(f"  {figure:<{width}}  {value:<64} {target:<16} {verdict}")
    return all(v != "FAIL" for *_, v in rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--relay", default=os.path.join(HERE, "..", "build", "veltosend-relay"))
    ap.add_argument("--load", default=os.path.join(HERE, "..", "build", "veltosend_relay_load"))
    ap.add_argument("--devices", type=int, default=10000)
    ap.add_argument("--store", default="all", choices=["all", "sqlite", "postgres", "cluster"])
    ap.add_argument("--wake", type=int, default=500, help="items sent to waiting devices")
    ap.add_argument("--wake-seconds", type=float, default=15.0)
    ap.add_argument("--transfers", type=int, default=1000)
    ap.add_argument("--sources", type=int, default=320, help="addresses of the generator")
    ap.add_argument("--relay-arg", action="append", default=[],
                    help="passed on to every relay, one word each: --relay-arg=--transfer-workers --relay-arg=128")
    a = ap.parse_args()
    a.relay, a.load = os.path.abspath(a.relay), os.path.abspath(a.load)
    for b in (a.relay, a.load):
        if not os.access(b, os.X_OK):
            sys.exit(f"missing {b} (cmake --build build --target veltosend-relay veltosend_relay_load)")
    setups = {"sqlite": [("sqlite x1", None, 1)], "postgres": [("postgres x1", "one", 1)],
              "cluster": [("postgres x2", "two", 2)]}
    chosen = sum((setups[k] for k in ("sqlite", "postgres", "cluster") if a.store in ("all", k)), [])
    if any(db for _, db, _ in chosen) and not pgtemp.available():
        sys.exit(f"PostgreSQL server binaries missing in {pgtemp.BIN}")
    # The relay and the generator each hold more than 10,000 descriptors.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    owner = netlab._Owner(PREFIX, lambda: netlab.remove_prefix(PREFIX))
    pg = None
    ok = True
    try:
        relay_host, gen_host = build_link(owner, a.sources)
        for label, db, count in chosen:
            url = ""
            if db:
                if pg is None:
                    pg = pgtemp.TempPostgres().start()
                pg.createdb(db)
                url = pg.url(db)
            r = run_setup(label, a, relay_host, gen_host, url, count)
            ok = report(label, r, a.devices) and ok
    finally:
        if pg:
            pg.stop()
        owner.close()
    print("\nall figures within their targets" if ok else "\nsome figures missed their targets")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
