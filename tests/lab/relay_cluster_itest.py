#!/usr/bin/env python3
"""The relay service end to end, as devices on the internet meet it: several
relay processes on one PostgreSQL database, and one process on SQLite.

The devices are played by this test over HTTP (the relay's wire protocol);
every relay listens on 127.0.0.1 and PostgreSQL on a Unix socket of its own
(pgtemp.py), so nothing here touches a network. The relay binary is
veltosend-relay next to $VELTOSEND_BIN.

PostgreSQL, two instances A and B behind no balancer at all:
 1. One device hosts a pairing through A, the other joins through B; the
    host's long poll on A returns at once with the bond.
 2. Presence agrees on both instances.
 3. A long poll on B learns at once of an item uploaded through A; the item
    is fetched through B byte for byte and is then listed nowhere.
 4. B is killed (SIGKILL) in the middle of a download: the item comes back
    on A once the download's lease runs out and is fetched whole; nothing is
    lost. A killed in the middle of an upload: the sender sees the failure,
    nothing half-stored is ever listed.
 5. SIGTERM with a download in flight: the download finishes, new requests
    get 503, the health check says 503, the process exits 0.
SQLite, one instance:
 6. Killed in the middle of a download and started again: the item is
    listed at once and fetched whole.
"""

import hashlib
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import ctypes

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pgtemp  # noqa: E402
from netlab import relay_binary  # noqa: E402

MiB = 1 << 20
LEASE = 3  # seconds: a dead instance's downloads come back this soon


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def _die_with_parent():
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)


class Relay:
    """One veltosend-relay process on 127.0.0.1."""

    def __init__(self, tmp, name, store="", lease=LEASE, drain=10):
        self.name, self.port = name, free_port()
        self.data = os.path.join(tmp, f"data-{name}")
        self.log_path = os.path.join(tmp, f"relay-{name}.log")
        self.store, self.lease, self.drain = store, lease, drain
        self.proc = None

    def start(self):
        argv = [relay_binary(), "--listen", f"127.0.0.1:{self.port}", "--data", self.data,
                "--lease-seconds", str(self.lease), "--drain-seconds", str(self.drain)]
        env = dict(os.environ)
        env.pop("VELTOSEND_RELAY_STORE", None)
        if self.store:
            env["VELTOSEND_RELAY_STORE"] = self.store  # not on the command line: ps shows that
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env,
                                         preexec_fn=_die_with_parent)
        wait_until(lambda: self.healthy() or self.proc.poll() is not None, 30, f"relay {self.name}")
        if self.proc.poll() is not None:
            raise RuntimeError(f"relay {self.name} exited:\n{self.log()}")
        return self

    def healthy(self):
        try:
            return self.request("GET", "/healthz", timeout=2)[0] == 200
        except OSError:
            return False

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def conn(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=30):
        c = self.conn(timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()


class Device:
    def __init__(self, name, kind="desktop"):
        self.id = hashlib.sha256(name.encode()).hexdigest()[:32]
        self.secret = hashlib.sha256(("secret" + name).encode()).hexdigest()[:48]
        self.name, self.kind = name, kind
        self.bond = None  # (bond_id, token)

    def identity(self, **extra):
        return dict({"device_id": self.id, "device_secret": self.secret, "kind": self.kind, "name": self.name},
                    **extra)

    def headers(self):
        return {"X-Device-Id": self.id, "X-Device-Secret": self.secret}


def post_json(relay, path, body):
    status, data = relay.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
    return status, (json.loads(data) if data.startswith(b"{") else data.decode())


def get_json(relay, dev, path, timeout=30):
    status, data = relay.request("GET", path, headers=dev.headers(), timeout=timeout)
    return status, (json.loads(data) if data.startswith(b"{") else data.decode())


def pending(relay, dev, wait=0):
    status, j = get_json(relay, dev, f"/v1/xfer/pending?wait={wait}", timeout=wait + 15)
    assert status == 200, (status, j)
    return j["items"]


def upload(relay, frm, to, name, data):
    bond_id, token = frm.bond
    headers = dict(frm.headers(), **{"X-Bond-Id": bond_id, "X-Bond-Token": token, "X-To-Device": to.id,
                                     "X-Filename": name, "Content-Type": "application/octet-stream"})
    return relay.request("POST", "/v1/xfer/put", data, headers, timeout=120)


def fetch(relay, dev, item_id):
    return relay.request("GET", f"/v1/xfer/get?id={item_id}", headers=dev.headers(), timeout=120)


def start_slow_download(relay, dev, item_id, first=MiB):
    """Starts a download and reads only `first` bytes of it; the socket is
    returned open, with a small receive buffer so the relay stays blocked."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    s.connect(("127.0.0.1", relay.port))
    s.sendall((f"GET /v1/xfer/get?id={item_id} HTTP/1.1\r\nHost: relay\r\nX-Device-Id: {dev.id}\r\n"
               f"X-Device-Secret: {dev.secret}\r\n\r\n").encode())
    got = b""
    while len(got) < first:
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError("download ended early: " + got[:200].decode(errors="replace"))
        got += chunk
    assert got.startswith(b"HTTP/1.1 200"), got[:200]
    return s, got


def pair(host_relay, join_relay, host, joiner, test):
    status, created = post_json(host_relay, "/v1/pair/create", host.identity())
    test.assertEqual(status, 200, created)
    code = created["code"]
    result = {}

    def long_poll():
        t = time.monotonic()
        result["reply"] = get_json(host_relay, host, f"/v1/pair/status?code={code}&wait=20", timeout=40)
        result["took"] = time.monotonic() - t

    th = threading.Thread(target=long_poll)
    th.start()
    time.sleep(0.5)  # the poll is waiting (it would also be right if it were not yet)
    joined_at = time.monotonic()
    status, j = post_json(join_relay, "/v1/pair/join", joiner.identity(code=code))
    test.assertEqual(status, 200, j)
    test.assertTrue(j["ok"], j)
    th.join(40)
    status, st = result["reply"]
    test.assertEqual(status, 200, st)
    test.assertTrue(st["paired"], st)
    test.assertEqual((st["bond_id"], st["token"]), (j["bond_id"], j["token"]))
    test.assertLess(time.monotonic() - joined_at, 5.0, "the host's long poll waited past the join")
    host.bond = joiner.bond = (j["bond_id"], j["token"])
    # Collected: the relay holds the token no more.
    status, _ = get_json(join_relay, host, f"/v1/pair/status?code={code}")
    test.assertEqual(status, 410)


def sha(b):
    return hashlib.sha256(b).hexdigest()


class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not pgtemp.available():
            raise unittest.SkipTest(f"PostgreSQL server binaries missing in {pgtemp.BIN} (scripts/install-deps)")
        cls.tmp = tempfile.mkdtemp(prefix="relay-cluster.")
        cls.pg = pgtemp.TempPostgres().start()
        cls.pg.createdb("relay")
        url = cls.pg.url("relay")
        cls.a = Relay(cls.tmp, "a", url).start()
        cls.b = Relay(cls.tmp, "b", url).start()
        cls.host, cls.joiner = Device("host-desktop"), Device("joiner-phone", "phone")

    @classmethod
    def tearDownClass(cls):
        for r in (cls.a, cls.b):
            r.stop()
        cls.pg.stop()
        subprocess.run(["rm", "-rf", cls.tmp])

    def test_1_pair_across_instances(self):
        pair(self.a, self.b, self.host, self.joiner, self)

    def test_2_presence_agrees(self):
        bonds = [{"bond_id": self.host.bond[0], "token": self.host.bond[1]}]
        post_json(self.a, "/v1/presence", self.host.identity(bonds=bonds))
        post_json(self.b, "/v1/presence", self.joiner.identity(bonds=bonds))
        for relay in (self.a, self.b):
            for me, peer in ((self.host, self.joiner), (self.joiner, self.host)):
                status, j = post_json(relay, "/v1/presence", me.identity(bonds=bonds))
                self.assertEqual(status, 200, j)
                self.assertEqual([(p["device_id"], p["name"], p["online"]) for p in j["peers"]],
                                 [(peer.id, peer.name, True)], relay.name)

    def test_3_upload_on_a_wakes_and_fetches_on_b(self):
        data = os.urandom(5 * MiB + 123)
        result = {}

        def long_poll():
            result["items"] = pending(self.b, self.joiner, wait=20)

        th = threading.Thread(target=long_poll)
        th.start()
        time.sleep(0.5)
        status, body = upload(self.a, self.host, self.joiner, "five.bin", data)
        self.assertEqual(status, 200, body)
        sent_at = time.monotonic()
        th.join(30)
        self.assertLess(time.monotonic() - sent_at, 5.0, "the long poll on B waited past the upload on A")
        items = result["items"]
        self.assertEqual([(i["name"], i["size"], i["from_name"]) for i in items],
                         [("five.bin", len(data), self.host.name)])
        status, got = fetch(self.b, self.joiner, items[0]["id"])
        self.assertEqual(status, 200)
        self.assertEqual(sha(got), sha(data))
        self.assertEqual(pending(self.a, self.joiner), [])
        self.assertEqual(pending(self.b, self.joiner), [])
        self.assertEqual(fetch(self.a, self.joiner, items[0]["id"])[0], 404)

    def test_4_an_instance_dies_mid_transfer_and_nothing_is_lost(self):
        data = os.urandom(30 * MiB)
        status, body = upload(self.a, self.host, self.joiner, "thirty.bin", data)
        self.assertEqual(status, 200, body)
        item = pending(self.b, self.joiner)[0]
        s, got = start_slow_download(self.b, self.joiner, item["id"])
        self.assertEqual(pending(self.a, self.joiner), [], "listed while a download runs")
        self.b.kill()
        s.close()
        # Back once the dead instance's lease has run out, on the living one.
        listed = wait_until(lambda: pending(self.a, self.joiner), LEASE + 10, "the item listed again on A")
        self.assertEqual([i["id"] for i in listed], [item["id"]])
        status, got = fetch(self.a, self.joiner, item["id"])
        self.assertEqual(status, 200)
        self.assertEqual(sha(got), sha(data))
        self.assertEqual(pending(self.a, self.joiner), [])

        # B comes back; A dies in the middle of an upload.
        self.b.start()
        s = socket.create_connection(("127.0.0.1", self.a.port))
        bond_id, token = self.host.bond
        s.sendall((f"POST /v1/xfer/put HTTP/1.1\r\nHost: relay\r\nX-Device-Id: {self.host.id}\r\n"
                   f"X-Device-Secret: {self.host.secret}\r\nX-Bond-Id: {bond_id}\r\nX-Bond-Token: {token}\r\n"
                   f"X-Filename: half.bin\r\nContent-Length: {20 * MiB}\r\n\r\n").encode())
        s.sendall(os.urandom(8 * MiB))
        self.a.kill()
        with self.assertRaises(OSError):  # the sender learns that it failed
            s.sendall(os.urandom(12 * MiB))
            if not s.recv(100):
                raise ConnectionResetError("closed")
        s.close()
        self.assertEqual(pending(self.b, self.joiner), [])
        self.a.start()

    def test_5_sigterm_lets_a_download_finish_and_refuses_new_requests(self):
        data = os.urandom(12 * MiB)
        status, body = upload(self.a, self.host, self.joiner, "drain.bin", data)
        self.assertEqual(status, 200, body)
        item = pending(self.a, self.joiner)[0]
        s, got = start_slow_download(self.a, self.joiner, item["id"])
        self.a.proc.send_signal(signal.SIGTERM)
        wait_until(lambda: self.a.request("GET", "/healthz")[0] == 503, 10, "503 from A's health check")
        self.assertEqual(get_json(self.a, self.joiner, "/v1/xfer/pending")[0], 503)
        s.settimeout(30)
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        s.close()
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertEqual(sha(body), sha(data), "the download in flight was cut off")
        self.assertEqual(self.a.proc.wait(30), 0)
        self.assertEqual(pending(self.b, self.joiner), [], "a finished download listed again")
        self.a.start()

    def test_6_no_secret_in_the_logs(self):
        for r in (self.a, self.b):
            log = r.log()
            for s in (self.host.secret, self.joiner.secret, self.host.bond[1], "password"):
                self.assertNotIn(s, log, r.name)


class SqliteTest(unittest.TestCase):
    def test_killed_mid_download_then_started_again(self):
        tmp = tempfile.mkdtemp(prefix="relay-sqlite.")
        relay = Relay(tmp, "s", lease=60).start()
        try:
            host, joiner = Device("sq-host"), Device("sq-joiner", "phone")
            pair(relay, relay, host, joiner, self)
            data = os.urandom(30 * MiB)
            status, body = upload(relay, host, joiner, "seventy.bin", data)
            self.assertEqual(status, 200, body)
            item = pending(relay, joiner)[0]
            s, _ = start_slow_download(relay, joiner, item["id"])
            relay.kill()
            s.close()
            relay.start()
            # One process owns the database: its downloads ended with it.
            self.assertEqual([i["id"] for i in pending(relay, joiner)], [item["id"]])
            status, got = fetch(relay, joiner, item["id"])
            self.assertEqual(status, 200)
            self.assertEqual(sha(got), sha(data))
            self.assertEqual(pending(relay, joiner), [])
        finally:
            relay.stop()
            subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    unittest.main(verbosity=2)
