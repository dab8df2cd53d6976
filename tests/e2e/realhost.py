#!/usr/bin/env python3
"""Starts the real program for the browser tests and keeps it running until
stdin closes.

    python3 realhost.py --prefix vse2e [--hosts 2 [--peers]] [--relay] [--config '{"clip_sync": false}']
                        [--history items.json]

--hosts 0 (the default) is a namespace with only lo up; --hosts N builds a lab
of N hosts on one bridge and runs the program on h1 (with --peers on every
host, so h1 sees the others as devices on the LAN). --relay starts
$VELTOSEND_RELAY_BIN (default: veltosend-relay next to $VELTOSEND_BIN) on
127.0.0.1 inside the program's namespace and points relay_url at it.

Once the program answers, one JSON line goes to stdout:
    {"ns": ..., "server": "127.0.0.1" | "192.168.77.1", "port": 8899,
     "home": ..., "config": ..., "recv_dir": ..., "clients": [{"ns", "ip"}...],
     "relay": "http://127.0.0.1:PORT" | ""}
Everything (program, relay, namespaces, HOME) is removed when stdin reaches
EOF or the launcher gets SIGTERM.
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))

from netlab import PORT, Lab, LabError, LoopbackHost  # noqa: E402

RELAY_PORT = 18443


def relay_binary():
    explicit = os.environ.get("VELTOSEND_RELAY_BIN")
    if explicit:
        return explicit
    return os.path.join(os.path.dirname(os.environ.get("VELTOSEND_BIN", "")), "veltosend-relay")


def write_config(host, values):
    os.makedirs(host.config_dir, exist_ok=True)
    with open(host.config_path, "w", encoding="utf-8") as f:
        json.dump(values, f, ensure_ascii=False, indent=2)


def write_history(host, path):
    """Files already in the receive folder when the program starts: a JSON
    array of {"path": "<type>/<name>", "b64": ..., "mtime": seconds}."""
    import base64
    with open(path, encoding="utf-8") as f:
        items = json.load(f)
    for it in items:
        dest = os.path.join(host.recv_dir, it["path"])
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with open(dest, "wb") as out:
            out.write(base64.b64decode(it["b64"]))
        os.utime(dest, (it["mtime"], it["mtime"]))


def serve(host, clients, args):
    config = json.loads(args.config) if args.config else {}
    if args.history:
        write_history(host, args.history)
    relay = ""
    if args.relay:
        binary = relay_binary()
        if not os.path.exists(binary):
            raise LabError(f"relay program not found at {binary}")
        data = os.path.join(host.dir, "relay-data")
        os.makedirs(data, exist_ok=True)
        proc = host.start([binary, "--listen", f"127.0.0.1:{RELAY_PORT}", "--data", data])
        relay = f"http://127.0.0.1:{RELAY_PORT}"
        host.wait_http("GET", "/", port=RELAY_PORT, proc=proc, timeout=15.0)
        config["relay_url"] = relay
    if config:
        write_config(host, config)
    host.start_app(timeout=30.0)
    wait_start_notice(host)
    if args.peers:
        for c in clients:
            c.start_app(timeout=30.0)
    info = {
        "ns": host.ns,
        "server": host.ip or "127.0.0.1",
        "port": PORT,
        "home": host.home,
        "config": host.config_path,
        "recv_dir": host.recv_dir,
        "clients": [{"ns": c.ns, "ip": c.ip} for c in clients],
        "relay": relay,
    }
    sys.stdout.write(json.dumps(info) + "\n")
    sys.stdout.flush()
    # Held until the test closes our stdin (or dies, which closes it too).
    while sys.stdin.buffer.read(4096):
        pass


START_NOTICE = "维托速递 · 已在运行, 手机可自动发现此电脑"


def wait_start_notice(host, timeout=15.0):
    """The program says it is running a moment after it starts, and that
    notice becomes the page's hint: the tests begin once it has, so it never
    lands on top of the hint a test's own step set."""
    deadline = time.monotonic() + timeout
    while True:
        r = host.http("GET", "/api/ui/state")
        if r.status == 200 and r.json().get("hint") == START_NOTICE:
            return
        if time.monotonic() > deadline:
            raise LabError(f"the program's start notice did not show within {timeout:.0f} s")
        time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--hosts", type=int, default=0)
    ap.add_argument("--peers", action="store_true")
    ap.add_argument("--relay", action="store_true")
    ap.add_argument("--config", default="")
    ap.add_argument("--history", default="", help="JSON file of received items to place before the start")
    args = ap.parse_args()
    try:
        if args.hosts <= 0:
            with LoopbackHost(args.prefix) as host:
                serve(host, [], args)
        else:
            with Lab(args.hosts, prefix=args.prefix) as lab:
                serve(lab.hosts[0], lab.hosts[1:], args)
    except LabError as e:
        print(f"realhost: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
