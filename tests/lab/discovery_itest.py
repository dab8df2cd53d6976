#!/usr/bin/env python3
"""LAN discovery from outside, each layer on its own, in the namespace lab:
the beacon between two desktops (and its bad input), the /24 scan finding a
test phone, the request middleware, the network-change restart, and the
keep-alive with expiry.

The program runs with test-only switches: VELTOSEND_TEST_DEVICES_ROUTE=1 (the
loopback route "/api/test/devices" with the device list and the beacon and
scan figures), VELTOSEND_TEST_TIMING (shorter or longer loop periods) and
VELTOSEND_TEST_NO_BEACON=1 (no beacon listeners)."""

import hashlib
import json
import os
import re
import sys
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netlab import Lab, wait_until  # noqa: E402

PY = sys.executable
NO_SCAN = "browse_start=600000"   # the browse loop (scan, keep-alive) stays asleep
# A stored relay identity (32 hex digits, as the program keeps it) whose id a forged beacon reuses.
H1_ID = "0123456789abcdef0123456789abcdef"

# A test phone. Modes:
#   status NAME  answers /api/status as a phone running a server;
#   silent FILE  accepts on 8899 and closes at once (no server of its own),
#                writing the number of connections so far to FILE;
#   beacons SRC  sends the JSON lines of stdin, one datagram each, from the
#                address SRC to the broadcast address 192.168.77.255:8898.
PHONE = textwrap.dedent("""
    import http.server, json, socket, sys
    mode = sys.argv[1]
    if mode == "status":
        class H(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a): pass
            def do_GET(self):
                print("GET", self.path, self.client_address[0], flush=True)
                b = json.dumps({"ok": True, "service": "VeltoSend", "name": sys.argv[2], "os": "android",
                                "kind": "phone", "port": 8899}).encode()
                self.send_response(200); self.send_header("Content-Length", str(len(b))); self.end_headers()
                self.wfile.write(b)
        http.server.ThreadingHTTPServer(("0.0.0.0", 8899), H).serve_forever()
    elif mode == "silent":
        s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 8899)); s.listen(64)
        n = 0
        open(sys.argv[2], "w").write("0")
        while True:
            c, _ = s.accept(); c.close(); n += 1
            open(sys.argv[2], "w").write(str(n))
    elif mode == "beacons":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind((sys.argv[2], 0))
        for line in sys.stdin.read().splitlines():
            s.sendto(bytes.fromhex(line), ("192.168.77.255", 8898))
""")


def read(path):
    with open(path) as f:
        return f.read()


def beacon(**fields):
    b = {"service": "VeltoSend", "proto": 1, "id": "", "name": "", "os": "", "kind": "desktop", "port": 8899}
    b.update(fields)
    return json.dumps({k: v for k, v in b.items() if v is not None}, separators=(",", ":"))


class DiscoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = cls.enterClassContext(Lab(3, prefix="vsdisc"))
        cls.h1, cls.h2, cls.h3 = cls.lab[1], cls.lab[2], cls.lab[3]

    def setUp(self):
        self.procs = []

    def tearDown(self):
        for h, p in reversed(self.procs):
            if os.environ.get("VELTOSEND_LAB_VERBOSE") == "1":
                print(p.tail(), file=sys.stderr)
            h.stop(p)

    # ---- helpers
    def app(self, host, timing=None, no_beacon=False, config=None):
        if config is not None:
            os.makedirs(host.config_dir, exist_ok=True)
            with open(host.config_path, "w") as f:
                json.dump(config, f)
        env = {"VELTOSEND_TEST_DEVICES_ROUTE": "1", "VELTOSEND_TEST_TIMING": timing,
               "VELTOSEND_TEST_NO_BEACON": "1" if no_beacon else None}
        p = host.start_app(env=env)
        self.procs.append((host, p))
        return p

    def tool(self, host, *args, stdin=None):
        p = host.start([PY, "-c", PHONE] + [str(a) for a in args], stdin=stdin)
        self.procs.append((host, p))
        return p

    def state(self, host):
        r = host.http("GET", "/api/test/devices")
        self.assertEqual(r.status, 200, r.text)
        return r.json()

    def rows(self, host):
        return {d["ip"]: d for d in self.state(host)["devices"]}

    def wait_row(self, host, ip, pred=lambda d: True, timeout=10.0, what=None):
        def probe():
            d = self.rows(host).get(ip)
            return d if d is not None and pred(d) else None
        return wait_until(probe, timeout, interval=0.1, what=what or f"row {ip} on {host.name}")

    def send_beacons(self, host, src, payloads):
        r = host.run([PY, "-c", PHONE, "beacons", src], input="\n".join(p.encode().hex() for p in payloads))
        self.assertEqual(r.returncode, 0, r.stderr)

    # ---- the layers
    def test_beacon_between_two_desktops(self):
        h1, h2, h3 = self.h1, self.h2, self.h3
        self.app(h1, timing=NO_SCAN, config={"device_id": H1_ID, "device_secret": "ab" * 24})
        self.app(h2, timing=NO_SCAN)
        started = time.monotonic()
        d12 = self.wait_row(h1, h2.ip, lambda d: d.get("pushable"), timeout=4.0)
        d21 = self.wait_row(h2, h1.ip, lambda d: d.get("pushable"), timeout=max(0.1, 4.0 - (time.monotonic() - started)))
        # The row shows the fingerprint of the key h2 announces (SHA-256 of both halves, 10 bytes).
        key = h1.http("GET", "/api/status", host_ip=h2.ip).json()["device_key"]
        digest = hashlib.sha256(bytes.fromhex(key.replace(".", ""))).hexdigest()[:20].upper()
        fingerprint = " ".join(digest[i:i + 4] for i in range(0, 20, 4))
        self.assertEqual(d12, {"name": h2.computer_name, "ip": h2.ip, "kind": "desktop", "os": "Linux",
                               "pushable": True, "self": False, "path": "lan", "online": True,
                               "fingerprint": fingerprint})
        self.assertEqual((d21["kind"], d21["name"]), ("desktop", h1.computer_name))

        # Own beacons (looped back on the group, heard on the broadcast socket)
        # never make a row: only this computer's own and the other desktop's.
        sent = self.state(h1)["beacon"]["sent"]
        wait_until(lambda: self.state(h1)["beacon"]["sent"] >= sent + 2, 10, what="two more beacons from h1")
        devices = self.state(h1)["devices"]
        self.assertEqual([(d["ip"], d["self"]) for d in devices], [(h1.ip, True), (h2.ip, False)])
        self.assertEqual((devices[0]["kind"], devices[0]["os"], devices[0]["pushable"]), ("desktop", "Linux", True))

        # Bad beacons from h3 are dropped; a good one sent after them from a
        # second address of h3 shows that they were all handled by then.
        h3.run(["ip", "addr", "add", "192.168.77.103/24", "dev", "lan0"])
        try:
            self.send_beacons(h3, h3.ip, [
                beacon(id=H1_ID, name="Forged"),          # our own id
                beacon(proto=2, name="Future"),
                beacon(service="VeltoSend ", name="Spaced"),
                beacon(name="Huge", os="x" * 5000),                 # longer than 4096 bytes
                '{"service":"VeltoSend","proto":1,"name":"Broken"',  # invalid JSON
                beacon(proto="1", name="TextProto"),
            ])
            self.send_beacons(h3, "192.168.77.103", [beacon(name="Sentinel", kind=None, os="Linux")])
            d = self.wait_row(h1, "192.168.77.103", timeout=5)
            self.assertEqual((d["name"], d["kind"], d.get("pushable")), ("Sentinel", "desktop", True))
            self.assertNotIn(h3.ip, self.rows(h1))
        finally:
            h3.run(["ip", "addr", "del", "192.168.77.103/24", "dev", "lan0"], check=False)

    def test_scan_alone_finds_a_phone(self):
        h1, h3 = self.h1, self.h3
        phone = self.tool(h3, "status", "ScanPhone")
        h3.wait_http("GET", "/api/status", proc=phone)
        self.app(h1, no_beacon=True)  # no listeners, no mDNS: only the scan can find it
        d = self.wait_row(h1, h3.ip, timeout=15)
        self.assertEqual(d, {"name": "ScanPhone", "ip": h3.ip, "kind": "phone", "os": "android", "pushable": True,
                             "self": False, "path": "lan", "online": True})
        scan = wait_until(lambda: (lambda s: s if s["scans"] >= 1 else None)(self.state(h1)["scan"]), 15,
                          what="a finished scan")
        self.assertEqual(scan["last_probes"], 253)  # 192.168.77.1..254 without h1's own address
        self.assertLessEqual(scan["max_in_flight"], 32)
        beacon_state = self.state(h1)["beacon"]
        self.assertEqual((beacon_state["listeners"], beacon_state["sockets"]), (0, 0))
        # The probe came from h1 and asked for the status record.
        self.assertIn(f"GET /api/status {h1.ip}", phone.output())

    def test_middleware_records_a_phone_without_server(self):
        h1, h2, h3 = self.h1, self.h2, self.h3
        self.app(h1, timing=NO_SCAN, no_beacon=True)
        count3 = os.path.join(h3.dir, "probes-h3")
        count2 = os.path.join(h2.dir, "probes-h2")
        self.tool(h3, "silent", count3)
        self.tool(h2, "silent", count2)
        wait_until(lambda: os.path.exists(count3) and os.path.exists(count2), 10, what="silent phones")
        # The phone uploads twice, then lists the share area: three requests within 30 s.
        for name in ("a.txt", "b.txt"):
            r = h3.http("POST", "/upload", body=f"from the phone {name}", host_ip=h1.ip,
                        headers={"X-Filename": name})
            self.assertEqual(r.status, 200, r.text)
        self.assertEqual(h3.http("GET", "/api/files", host_ip=h1.ip).status, 200)
        d = self.wait_row(h1, h3.ip, timeout=5)
        self.assertEqual(d, {"name": "手机", "ip": h3.ip, "kind": "phone", "self": False, "path": "lan",
                             "online": True})
        # A later sentinel request from h2 is probed after those of h3 would have been.
        h2.http("GET", "/api/status", host_ip=h1.ip)
        wait_until(lambda: read(count2) == "1", 5, what="the sentinel probe")
        self.assertEqual(read(count3), "1")  # three requests within 30 s: one probe

    def test_keepalive_keeps_a_desktop_until_it_stops(self):
        h1, h2 = self.h1, self.h2
        p2 = self.app(h2, timing=NO_SCAN)  # passive: no scan and no keep-alive of its own
        # h1: one scan at start, then only the keep-alive (every 0.5 s) keeps
        # rows fresh; entries expire after 3 s instead of 150 s.
        self.app(h1, no_beacon=True,
                 timing="browse_start=100,browse_short=600000,browse_long=600000,keepalive=500,expiry=3000")
        self.wait_row(h1, h2.ip, lambda d: d["kind"] == "desktop" and d.get("pushable"), timeout=10)
        first_scan = wait_until(lambda: self.state(h1)["scan"]["scans"] >= 1, 10, what="the first scan")
        self.assertTrue(first_scan)
        # Listed all along, well past the expiry since the only scan.
        until = time.monotonic() + 7.0

        def listed_until_deadline():
            self.assertIn(h2.ip, self.rows(h1))
            return time.monotonic() >= until
        wait_until(listed_until_deadline, 15, interval=0.25, what="keep-alive over two expiry periods")
        self.assertEqual(self.state(h1)["scan"]["scans"], 1)
        self.assertEqual(h2.stop(p2), 0)
        self.procs = [(h, p) for h, p in self.procs if p is not p2]
        wait_until(lambda: h2.ip not in self.rows(h1), 10, what="the stopped desktop to expire")

    def test_zz_network_change_restarts_one_run(self):
        h2 = self.h2
        p = self.app(h2, timing="netwatch=300," + NO_SCAN)

        def settled(gen):
            b = self.state(h2)["beacon"]
            return b if (b["generation"] == gen and b["active"] and b["senders"] == 1 and b["sockets"] == 2
                         and b["listeners"] == 2) else None
        wait_until(lambda: settled(1), 10, what="the first run")
        self.assertEqual(self.udp_8898_sockets(h2), 2)  # the broadcast socket and the group on lan0
        h2.run(["ip", "addr", "add", "192.168.77.102/24", "dev", "lan0"])
        try:
            p.wait_output(re.escape("[VeltoSend] 检测到网卡变更，重启局域网发现:192.168.77.102,192.168.77.2"), timeout=10)
            wait_until(lambda: settled(2), 10, what="exactly one new run")
            wait_until(lambda: self.udp_8898_sockets(h2) == 2, 10, what="the old sockets closed")
            # The new run still hears beacons: a sentinel from h3 arrives.
            self.send_beacons(self.h3, self.h3.ip, [beacon(name="AfterChange")])
            self.assertEqual(self.wait_row(h2, self.h3.ip, timeout=5)["name"], "AfterChange")
            self.assertEqual(p.output().count("检测到网卡变更"), 1)
        finally:
            h2.run(["ip", "addr", "del", "192.168.77.102/24", "dev", "lan0"], check=False)

    def udp_8898_sockets(self, host):
        out = host.run(["ss", "-uanpH", "sport = :8898"]).stdout
        return sum(1 for line in out.splitlines() if "veltosend" in line)


if __name__ == "__main__":
    unittest.main(verbosity=2)
