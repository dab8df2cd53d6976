#!/usr/bin/env python3
"""LAN browsers by approval, against the real program.

h1 runs $VELTOSEND_BIN; h2 is another device on the LAN whose browser
(Debian's chromium driven by tests/lab/access_browser.js) opens the page. The
page waits with a short code, the approval on h1 lets it in without a reload,
removal shuts it out again (its event stream included), and a refusal keeps it
out. Raw requests from h2 check the refusals route by route, forged and old
tokens, the "open" and "off" modes and DNS rebinding. h3, a third device,
checks that the page's upload route (/api/pc2phone) admits as the page does,
that every request's Host must name h1, and, in chromium
(tests/lab/rebind_browser.js), that a page whose name was pointed at h1 gets
nothing. Screenshots of the waiting screen and of the banner on h1 land in
tests/lab/artifacts/.

Usage: sudo VELTOSEND_BIN=./build/veltosend python3 tests/lab/access_itest.py
"""

import hashlib
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netlab import Lab, wait_until  # noqa: E402

SRC = os.environ.get("VELTOSEND_SRC") or os.path.join(HERE, "..", "..")
ARTIFACTS = os.path.join(HERE, "artifacts")
BROWSER = os.path.join(HERE, "access_browser.js")
CLOSED_RELAY = "http://127.0.0.1:9"
NEEDS_APPROVAL = {"ok": False, "error": "approval_required"}
LOCAL_ONLY = {"ok": False, "error": "local_only"}

# A LAN caller's requests that reach what this computer received or change it.
GATED = [
    ("GET", "/api/ui/state", None),
    ("GET", "/api/ui/last", None),
    ("GET", "/api/ui/export", None),
    ("GET", "/api/ui/events", None),
    ("GET", "/api/ui/qr", None),
    ("GET", "/api/ui/download?side=recv&name=note.txt&type=text", None),
    ("POST", "/api/ui/delete", '{"side":"recv","items":[{"name":"note.txt","type":"text"}]}'),
    ("POST", "/api/ui/prefs", '{"clip_sync":false}'),
    ("POST", "/api/ui/pair-start", ""),
    ("POST", "/api/ui/pair-join", '{"code":"1234"}'),
    ("POST", "/api/ui/share-text", "hello"),
]

# Runs inside a namespace: one request written as is (argv[2], with "\n"
# for CRLF) to argv[1]:8899; prints the reply.
RAW_CLIENT = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], 8899), timeout=10)
s.sendall(sys.argv[2].replace("\n", "\r\n").encode())
data = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    data += b
sys.stdout.write(data.decode(errors="replace"))
"""

STREAM_CLIENT = r"""
import socket, sys
host, cookie = sys.argv[1], sys.argv[2]
s = socket.create_connection((host, 8899), timeout=30)
# Connection: close, so that the end of the stream is the end of the connection.
s.sendall(("GET /api/ui/events HTTP/1.1\r\nHost: %s:8899\r\nCookie: vs_browser=%s\r\nConnection: close\r\n\r\n"
           % (host, cookie)).encode())
seen = b""
while True:
    try:
        b = s.recv(4096)
    except socket.timeout:
        print("timeout", flush=True); break
    if not b:
        print("closed", flush=True); break
    seen += b
    if b"data: {}" in seen and b"open" not in seen:
        seen += b"open"
        print("open", flush=True)
"""


STARTUP_HINT = "维托速递 · 已在运行, 手机可自动发现此电脑"


class AccessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = cls.enterClassContext(Lab(3, prefix="vsacc"))
        cls.h1, cls.h2, cls.h3 = cls.lab[1], cls.lab[2], cls.lab[3]
        os.makedirs(cls.h1.config_dir, exist_ok=True)
        with open(cls.h1.config_path, "w") as f:
            json.dump({"relay_url": CLOSED_RELAY}, f)
        cls.app = cls.h1.start_app()
        # The start-up notice comes 0.8 s after the start and takes the hint:
        # the tests read the hints of their own notices after it.
        wait_until(lambda: cls.h1.http("GET", "/api/ui/state").json()["hint"] == STARTUP_HINT, 10,
                   what="the start-up notice")
        os.makedirs(os.path.join(cls.h1.recv_dir, "text"), exist_ok=True)
        with open(os.path.join(cls.h1.recv_dir, "text", "note.txt"), "w") as f:
            f.write("private")
        os.makedirs(ARTIFACTS, exist_ok=True)

    def setUp(self):
        self.mode("approve")

    # -- helpers
    def lan(self, method, path, body=None, cookie=None, headers=None):
        h = dict(headers or {})
        if cookie:
            h["Cookie"] = "vs_browser=" + cookie
        return self.h2.http(method, path, body=body, headers=h, host_ip=self.h1.ip,
                            until="data: {}\n\n" if path == "/api/ui/events" else None)

    def other(self, method, path, body=None, cookie=None, headers=None):
        """A request from h3, a device of the LAN that no test refused."""
        h = dict(headers or {})
        if cookie:
            h["Cookie"] = "vs_browser=" + cookie
        return self.h3.http(method, path, body=body, headers=h, host_ip=self.h1.ip)

    def approve_h3(self):
        """Lets h3 in as the page does it, without a browser; the token."""
        ask = self.other("POST", "/api/ui/access", "{}")
        self.assertEqual(ask.json()["status"], "pending", ask.json())
        secret = cookie_value(ask, "vs_ask")
        pending = self.pending_for(ask.json()["code"])
        self.assertEqual(self.local("POST", "/api/ui/access-decide",
                                    json.dumps({"id": pending["id"], "allow": True})).json(), {"ok": True})
        again = self.other("POST", "/api/ui/access", "{}", headers={"Cookie": "vs_ask=" + secret})
        self.assertEqual(again.json()["status"], "approved", again.json())
        return cookie_value(again, "vs_browser")

    def shared_names(self):
        share = os.path.join(self.h1.recv_dir, "ToPhone")
        return sorted(os.listdir(share)) if os.path.isdir(share) else []

    def received_names(self):
        out = []
        for folder in ("image", "video", "text", "file"):
            d = os.path.join(self.h1.recv_dir, folder)
            out += [folder + "/" + n for n in (sorted(os.listdir(d)) if os.path.isdir(d) else [])]
        return out

    def local(self, method, path, body=None, headers=None):
        return self.h1.http(method, path, body=body, headers=headers)

    def access(self):
        return self.local("GET", "/api/ui/state").json()["access"]

    def mode(self, m):
        self.assertEqual(self.local("POST", "/api/ui/access-mode", json.dumps({"mode": m})).json(),
                         {"ok": True, "mode": m})

    def config(self):
        with open(self.h1.config_path) as f:
            return f.read()

    def browser(self, role, host):
        env = {"VELTOSEND_SRC": SRC, "HOME": host.home}
        return host.start(["node", BROWSER, role, f"http://{'127.0.0.1' if host is self.h1 else self.h1.ip}:8899",
                           ARTIFACTS], env=env)

    def step(self, proc, name, timeout=60):
        m = proc.wait_output(r'\{"step":"%s".*\}' % name, timeout=timeout)
        return json.loads(m.group(0))

    def pending_for(self, code):
        return wait_until(lambda: next((p for p in self.access()["pending"] if p["code"] == code), None),
                          10, what=f"request {code} on h1")

    # -- the browser on h2, from waiting to refused
    def test_browser_waits_gets_in_is_removed_and_refused(self):
        remote = self.browser("remote", self.h2)
        waiting = self.step(remote, "waiting")
        ask = self.pending_for(waiting["code"])
        self.assertEqual(ask["address"], self.h2.ip)
        self.assertIn("Linux", ask["label"])
        # Without a shell the notice lands in the hint; the toast carries the same text.
        hint = self.local("GET", "/api/ui/state").json()["hint"]
        self.assertIn(waiting["code"], hint)
        self.assertIn(self.h2.ip, hint)

        banner = self.browser("banner", self.h1)
        shown = self.step(banner, "banner")
        self.assertIn(waiting["code"], shown["text"])
        self.assertIn("允许", shown["text"])
        self.assertEqual(banner.wait(30), 0, banner.tail())

        # Still waiting: nothing of the computer's reaches the page.
        for method, path, body in GATED:
            r = self.lan(method, path, body)
            self.assertEqual((r.status, r.json()), (403, NEEDS_APPROVAL), f"{method} {path}")

        self.assertEqual(self.local("POST", "/api/ui/access-decide", json.dumps({"id": ask["id"], "allow": True})).json(),
                         {"ok": True})
        got_in = self.step(remote, "in")
        self.assertFalse(got_in["reloaded"])
        [c] = got_in["cookies"]
        self.assertEqual((c["httpOnly"], c["sameSite"], c["path"]), (True, "Strict", "/"))
        token = c["value"]
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        stored = json.loads(self.config())["lan_browsers"]
        self.assertEqual(len(stored), 1)
        self.assertEqual(stored[0]["token_sha256"], hashlib.sha256(token.encode()).hexdigest())
        self.assertNotIn(token, self.config())
        self.assertEqual([b["address"] for b in self.access()["browsers"]], [self.h2.ip])

        # The token opens the routes; a forged one and one of the wrong shape do not.
        r = self.lan("GET", "/api/ui/state", cookie=token)
        self.assertEqual((r.status, r.json()["is_local"]), (200, False))
        self.assertEqual(r.json()["access"]["browsers"], [], "the list is for the computer only")
        for forged in (secrets.token_hex(32), token[:-1], token.upper()):
            r = self.lan("GET", "/api/ui/state", cookie=forged)
            self.assertEqual((r.status, r.json()), (403, NEEDS_APPROVAL), forged)

        # Removal: the next request is refused and an open stream ends.
        stream = self.h2.start([sys.executable, "-c", STREAM_CLIENT, self.h1.ip, token])
        stream.wait_output("open")
        self.assertEqual(self.local("POST", "/api/ui/access-remove",
                                    json.dumps({"id": stored[0]["id"]})).json(), {"ok": True})
        stream.wait_output("closed", timeout=10)
        r = self.lan("GET", "/api/ui/state", cookie=token)
        self.assertEqual((r.status, r.json()), (403, NEEDS_APPROVAL), "an old token")
        self.assertNotIn(token[:16], self.config())

        # The page is out again and asks anew; refusing keeps it out.
        out = self.step(remote, "out")
        again = self.pending_for(out["code"])
        self.assertEqual(self.local("POST", "/api/ui/access-decide",
                                    json.dumps({"id": again["id"], "allow": False})).json(), {"ok": True})
        refused = self.step(remote, "refused")
        self.assertFalse(refused["hidden"])
        self.assertEqual(remote.wait(30), 0, remote.tail())
        self.assertEqual(self.access()["pending"], [])
        # A refused device is not asked about again for a while.
        r = self.lan("POST", "/api/ui/access", "{}")
        self.assertEqual((r.json()["status"], r.json()["ok"]), ("refused", False))
        self.assertGreater(r.json()["retry_in"], 60)
        self.assertEqual(self.access()["pending"], [])

    def test_peer_api_and_page_stay_open(self):
        for path in ("/ui", "/api/status", "/api/files", "/icon.png", "/"):
            self.assertEqual(self.lan("GET", path).status, 200, path)
        r = self.h2.http("POST", "/upload", body=b"from a phone app", host_ip=self.h1.ip,
                         headers={"X-Filename": "phone.txt"})
        self.assertEqual((r.status, r.json()["ok"]), (200, True))

    def test_open_mode_lets_any_lan_browser_in(self):
        self.mode("open")
        r = self.lan("GET", "/api/ui/state")
        self.assertEqual((r.status, r.json()["is_local"], r.json()["access"]["mode"]), (200, False, "open"))
        r = self.lan("GET", "/api/ui/events")
        self.assertTrue(r.body.startswith(b"event: refresh\ndata: {}\n\n"), r.body)
        self.assertEqual(self.lan("POST", "/api/ui/access", "{}").json(), {"ok": True, "status": "open"})
        # The guards of the routes hold in every mode.
        self.assertEqual(self.lan("POST", "/api/ui/open", "{}").json(), LOCAL_ONLY)
        r = self.lan("POST", "/api/ui/prefs", "{}", headers={"Origin": "http://evil.example"})
        self.assertEqual((r.status, r.json()["error"]), (403, "cross_origin_forbidden"))
        self.assertIn('"lan_page_access": "open"', self.config())

    def test_off_mode_is_loopback_only(self):
        self.mode("off")
        for method, path, body in [("GET", "/ui", None), ("GET", "/detail", None), ("POST", "/api/ui/access", "{}")] + GATED:
            r = self.lan(method, path, body)
            self.assertEqual((r.status, r.json()), (403, LOCAL_ONLY), f"{method} {path}")
        self.assertEqual(self.local("GET", "/ui").status, 200)
        self.assertEqual(self.local("GET", "/api/ui/state").status, 200)
        self.assertEqual(self.lan("GET", "/api/status").status, 200)

    def test_dns_rebinding_is_refused_in_every_mode(self):
        for m in ("approve", "open", "off"):
            self.mode(m)
            r = self.local("GET", "/api/ui/state", headers={"Host": "rebind.example:8899"})
            self.assertEqual((r.status, r.json()["error"]), (403, "host_forbidden"), m)
        # From the LAN too, whatever the mode, and before any other refusal.
        for m in ("approve", "open", "off"):
            self.mode(m)
            r = self.lan("GET", "/api/ui/state", headers={"Host": "rebind.example:8899"})
            self.assertEqual((r.status, r.json()), (403, {"ok": False, "error": "host_forbidden"}), m)

    # -- the page's upload route admits as the page does
    def test_pc2phone_admits_as_the_page_does(self):
        def send(name, cookie=None):
            return self.other("POST", "/api/pc2phone", b"bytes from h3", cookie=cookie,
                              headers={"X-Filename": name, "Content-Type": "application/octet-stream"})

        shared = self.shared_names()
        hint = self.local("GET", "/api/ui/state").json()["hint"]
        for m, refusal in (("approve", NEEDS_APPROVAL), ("off", LOCAL_ONLY)):
            self.mode(m)
            r = send(f"stranger-{m}.txt")
            self.assertEqual((r.status, r.json()), (403, refusal), m)
        # Nothing of the stranger's was stored or told as this computer's.
        self.assertEqual(self.shared_names(), shared)
        self.assertEqual(self.local("GET", "/api/ui/state").json()["hint"], hint)

        # Approved, the browser sends; in "open" anybody does; on the computer
        # itself it works in every mode.
        self.mode("approve")
        token = self.approve_h3()
        try:
            r = send("approved.txt", cookie=token)
            self.assertEqual((r.status, r.json()["ok"]), (200, True), r.json())
            self.mode("open")
            r = send("open.txt")
            self.assertEqual((r.status, r.json()["ok"]), (200, True), r.json())
            self.mode("off")
            r = self.local("POST", "/api/pc2phone", b"from here", headers={"X-Filename": "here.txt"})
            self.assertEqual((r.status, r.json()["ok"]), (200, True), r.json())
            self.assertEqual(sorted(set(self.shared_names()) - set(shared)), ["approved.txt", "here.txt", "open.txt"])
        finally:
            self.mode("approve")
            for b in self.access()["browsers"]:
                if b["address"] == self.h3.ip:
                    self.local("POST", "/api/ui/access-remove", json.dumps({"id": b["id"]}))

    # -- every request's Host must name this computer
    def test_host_must_name_this_computer(self):
        evil = "evil.example:8899"
        received, shared = self.received_names(), self.shared_names()
        calls = [
            ("GET", "/api/files", None, {}),
            ("GET", "/api/status", None, {}),
            ("POST", "/upload", b"rebound upload", {"X-Filename": "rebound.txt", "Origin": "http://" + evil}),
            ("POST", "/api/pc2phone", b"rebound send", {"X-Filename": "rebound2.txt", "Origin": "http://" + evil}),
            ("POST", "/api/ui/access", "{}", {"Origin": "http://" + evil}),
            ("GET", "/ui", None, {}),
        ]
        for m in ("approve", "open", "off"):
            self.mode(m)
            for method, path, body, headers in calls:
                r = self.other(method, path, body, headers=dict(headers, Host=evil))
                self.assertEqual((r.status, r.json()), (403, {"ok": False, "error": "host_forbidden"}),
                                 f"{m}: {method} {path}")
        self.assertEqual((self.received_names(), self.shared_names()), (received, shared), "nothing stored")
        self.assertEqual(self.access()["pending"], [], "no approval asked for under a foreign name")

        # Named by its address, with or without the port, it works.
        self.mode("approve")
        for host in (self.h1.ip + ":8899", self.h1.ip):
            self.assertEqual(self.other("GET", "/api/files", headers={"Host": host}).status, 200, host)
            self.assertEqual(self.other("GET", "/api/status", headers={"Host": host}).status, 200, host)
        real = f"{self.h1.ip}:8899"
        r = self.other("POST", "/upload", b"a real upload",
                       headers={"Host": real, "Origin": "http://" + real, "X-Filename": "real.txt"})
        self.assertEqual((r.status, r.json()["ok"]), (200, True), r.json())
        self.assertTrue(any(n.startswith("text/real") for n in self.received_names()), self.received_names())

        # No Host at all: HTTP/1.0 may, HTTP/1.1 may not.
        def raw(request):
            return self.h3.run([sys.executable, "-c", RAW_CLIENT, self.h1.ip, request]).stdout
        self.assertTrue(raw("GET /api/status HTTP/1.0\n\n").startswith("HTTP/1.0 200"))
        reply = raw("GET /api/status HTTP/1.1\nConnection: close\n\n")
        self.assertTrue(reply.startswith("HTTP/1.1 403"), reply)
        self.assertIn("host_forbidden", reply)

        # A name the user adds on this computer is this computer's; the LAN
        # cannot add one.
        self.assertEqual(self.other("GET", "/api/status", headers={"Host": "desk.lan:8899"}).status, 403)
        r = self.local("POST", "/api/ui/prefs", json.dumps({"host_names": ["Desk.LAN"]}))
        self.assertEqual(r.json(), {"ok": True, "host_names": ["desk.lan"]})
        try:
            self.assertEqual(self.other("GET", "/api/status", headers={"Host": "desk.lan:8899"}).status, 200)
            self.mode("open")
            r = self.other("POST", "/api/ui/prefs", json.dumps({"host_names": ["evil.example"]}))
            self.assertEqual((r.status, r.json()), (403, LOCAL_ONLY))
            self.assertEqual(json.loads(self.config())["host_names"], ["desk.lan"])
        finally:
            self.mode("approve")
            self.local("POST", "/api/ui/prefs", json.dumps({"host_names": []}))
        self.assertEqual(self.other("GET", "/api/status", headers={"Host": "desk.lan:8899"}).status, 403)

    def test_rebound_page_in_a_lan_browser_gets_nothing(self):
        # chromium on h3 resolves evil.example to h1, as a name rebound by an
        # attacker would be.
        received, shared = self.received_names(), self.shared_names()
        out = self.h3.run(["node", os.path.join(HERE, "rebind_browser.js"), "http://evil.example:8899",
                           f"http://{self.h1.ip}:8899", self.h1.ip],
                          env={"VELTOSEND_SRC": SRC, "HOME": self.h3.home}, timeout=180)
        res = json.loads(out.stdout.strip().splitlines()[-1])
        self.assertEqual(res["rebound"]["page"], 403, res)
        for path, got in res["rebound"]["fetches"].items():
            self.assertEqual(got["status"], 403, (path, got))
            self.assertIn("host_forbidden", got["body"], (path, got))
        # The same browser by the address: the peer API answers, the UI asks
        # for approval first (the page asks for it, as it should). The
        # refusals above are the name's doing.
        real = res["real"]["fetches"]
        self.assertEqual((real["/api/status"]["status"], real["/api/files"]["status"]), (200, 200), real)
        self.assertEqual(real["/api/ui/state"]["status"], 403, real)
        self.assertIn("approval_required", real["/api/ui/state"]["body"])
        self.assertEqual((self.received_names(), self.shared_names()), (received, shared), "nothing stored")


def cookie_value(response, name):
    for k, v in response.header_list:
        if k.lower() == "set-cookie" and v.startswith(name + "="):
            return v[len(name) + 1:].split(";", 1)[0]
    raise AssertionError(f"no {name} cookie in {response.header_list}")


def ensure_playwright():
    """Installs playwright-core from the browser tests' lock file when it is
    missing (a fresh clone runs this suite before the browser tests)."""
    e2e = os.path.join(SRC, "tests", "e2e")
    if os.path.isfile(os.path.join(e2e, "node_modules", "playwright-core", "package.json")):
        return
    env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
    subprocess.run(["npm", "ci", "--prefix", e2e, "--no-audit", "--no-fund"], check=True, env=env)


if __name__ == "__main__":
    if not shutil.which("node") or not shutil.which("npm"):
        print("access_itest: node and npm are needed (make deps installs them)", file=sys.stderr)
        sys.exit(1)
    ensure_playwright()
    unittest.main(verbosity=2)
