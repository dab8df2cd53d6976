#!/usr/bin/env python3
"""The program's spine from outside: status record, guards, 404 and redirects,
the event stream, the icon, single-instance hand-over, a foreign program on
the port, and SIGTERM (also in the middle of an upload)."""

import json
import os
import shutil
import signal
import struct
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netlab import Lab, wait_until  # noqa: E402

FOREIGN = textwrap.dedent("""
    import http.server, sys
    class H(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a): pass
        def do_GET(self):
            b = b'{"ok":true,"service":"Other"}'
            self.send_response(200); self.send_header("Content-Length", str(len(b))); self.end_headers()
            self.wfile.write(b)
    http.server.HTTPServer(("0.0.0.0", 8899), H).serve_forever()
""")


class CoreTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = cls.enterClassContext(Lab(2, prefix="vscore"))
        cls.h1, cls.h2 = cls.lab[1], cls.lab[2]
        cls.app = cls.h1.start_app()

    def test_status_record_seen_from_the_lan(self):
        r = self.h2.http("GET", "/api/status", host_ip=self.h1.ip)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")
        keys = list(json.loads(r.text, object_pairs_hook=lambda p: p))
        self.assertEqual([k for k, _ in keys],
                         ["device_key", "ip", "kind", "name", "ok", "os", "port", "recv_dir", "service", "tls_port",
                          "topc_dir", "version"])
        s = r.json()
        # The device's key and the port of its TLS listener, for pushes pinned to that key.
        self.assertRegex(s["device_key"], r"^[0-9a-f]{64}\.[0-9a-f]{64}$")
        self.assertEqual(s["tls_port"], 8900)
        self.assertEqual(s["ip"], self.h1.ip)
        self.assertEqual((s["port"], type(s["port"])), (8899, int))
        self.assertEqual((s["service"], s["version"], s["os"], s["kind"], s["ok"]),
                         ("VeltoSend", "4.0.1", "Linux", "desktop", True))
        self.assertEqual(s["name"], self.h1.computer_name)
        self.assertEqual(s["recv_dir"], self.h1.recv_dir)
        self.assertEqual(s["topc_dir"], os.path.join(self.h1.recv_dir, "ToPhone"))
        self.assertEqual(self.h2.http("GET", "/", host_ip=self.h1.ip).json(), s)
        for sub in ("image", "video", "text", "file", "ToPhone", ".tmp", "linux"):
            self.assertTrue(os.path.isdir(os.path.join(self.h1.recv_dir, sub)), sub)

    def test_guards_and_unknown_paths(self):
        lan = lambda m, p, **kw: self.h2.http(m, p, host_ip=self.h1.ip, **kw)  # noqa: E731
        local = self.h1.http
        cases = [
            (lan("GET", "/api/ui/show"), 403, {"ok": False, "error": "local_only"}),
            (lan("POST", "/api/ui/show", body=b""), 403, {"ok": False, "error": "local_only"}),
            (local("GET", "/api/ui/show"), 405, {"ok": False, "error": "method_not_allowed"}),
            (local("POST", "/api/ui/show", body=b""), 200, {"ok": True}),
            (local("POST", "/api/ui/show", body=b"", headers={"Origin": "http://localhost:8899"}), 403,
             {"ok": False, "error": "cross_origin_forbidden"}),
            (local("GET", "/api/status", headers={"Host": "rebind.example:8899"}), 403,
             {"ok": False, "error": "host_forbidden"}),
        ]
        for r, status, body in cases:
            self.assertEqual((r.status, r.json()), (status, body))
        r = lan("GET", "/nope")
        self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
        r = lan("GET", "/linux")
        self.assertEqual((r.status, r.header("Location")), (301, "/linux/"))
        r = lan("GET", "/x/../api/status")
        self.assertEqual((r.status, r.header("Location")), (301, "/api/status"))
        # From the LAN too, the Host must name this computer: a DNS name is
        # one only once the user added it (access_itest.py).
        r = lan("GET", "/api/status", headers={"Host": "pc.lan:8899"})
        self.assertEqual((r.status, r.json()), (403, {"ok": False, "error": "host_forbidden"}))

    def test_icon_and_linux_folder(self):
        r = self.h2.http("GET", "/icon.png", host_ip=self.h1.ip)
        self.assertEqual((r.status, r.header("Content-Type"), r.header("Cache-Control")),
                         (200, "image/png", "no-cache"))
        self.assertEqual(r.body[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", r.body[16:24]), (512, 512))
        with open(os.path.join(self.h1.recv_dir, "linux", "pkg.txt"), "w") as f:
            f.write("0123456789")
        r = self.h2.http("GET", "/linux/pkg.txt", host_ip=self.h1.ip, headers={"Range": "bytes=2-4"})
        self.assertEqual((r.status, r.body), (206, b"234"))
        r = self.h2.http("GET", "/linux/", host_ip=self.h1.ip)
        self.assertIn(b'<a href="pkg.txt">pkg.txt</a>', r.body)

    def test_event_stream_from_the_lan(self):
        # By default a LAN browser must be approved first (access_itest); the
        # page open to the LAN streams to anyone.
        r = self.h2.http("GET", "/api/ui/events", host_ip=self.h1.ip)
        self.assertEqual((r.status, r.json()), (403, {"ok": False, "error": "approval_required"}))
        self.assertEqual(self.h1.http("POST", "/api/ui/access-mode", body='{"mode":"open"}').json(),
                         {"ok": True, "mode": "open"})
        self.addCleanup(self.h1.http, "POST", "/api/ui/access-mode", body='{"mode":"approve"}')
        r = self.h2.http("GET", "/api/ui/events", host_ip=self.h1.ip, until="data: {}\n\n", timeout=5)
        self.assertFalse(r.timed_out)
        self.assertEqual(r.header("Content-Type"), "text/event-stream")
        self.assertTrue(r.body.startswith(b"event: refresh\ndata: {}\n\n"), r.body)

    def test_second_launch_hands_over_and_exits_0(self):
        second = self.h1.start_app(wait=False)
        self.assertEqual(second.wait(timeout=15), 0, second.tail())
        self.assertTrue(self.app.alive)
        self.assertEqual(self.h1.http("GET", "/api/status").status, 200)

    def test_foreign_program_on_the_port_fails_with_status_1(self):
        foreign = self.h2.start([sys.executable, "-c", FOREIGN])
        self.h2.wait_http("GET", "/", proc=foreign)
        app = self.h2.start_app(wait=False)
        self.assertEqual(app.wait(timeout=15), 1)
        self.assertIn("端口 8899 被其他程序占用", app.errors())
        self.assertTrue(foreign.alive, "start-up ended a foreign program")
        foreign.stop()

    def test_shipped_program_has_no_test_routes_or_switches(self):
        # The switches the lab build reads change nothing in the shipped one.
        app = self.h2.start([os.environ["VELTOSEND_BIN"]],
                            env={"VELTOSEND_TEST_DEVICES_ROUTE": "1", "VELTOSEND_TEST_SEND_ROUTES": "1"})
        try:
            self.h2.wait_http("GET", "/api/status", proc=app)
            for method, path in (("GET", "/api/test/devices"), ("GET", "/api/test/send-state"),
                                 ("POST", "/api/test/send-target"), ("POST", "/api/test/share-text")):
                r = self.h2.http(method, path, body=b"{}" if method == "POST" else None)
                self.assertEqual((r.status, r.body), (404, b"404 page not found\n"), path)
        finally:
            self.assertEqual(self.h2.stop(app), 0)

    def test_start_up_ends_only_the_old_server_of_this_user_on_the_port(self):
        # The old server script of this user holding the port is ended; a
        # copy of it that doesn't hold the port, and the same script run by
        # another user, are left alone.
        folder = tempfile.mkdtemp(prefix="legacy.")
        os.chmod(folder, 0o755)
        script = os.path.join(folder, "veltosend_server.py")
        with open(script, "w") as f:
            f.write("import sys, time\nif '--idle' in sys.argv:\n    time.sleep(3600)\n" + FOREIGN)
        os.chmod(script, 0o644)
        try:
            old = self.h2.start([sys.executable, script])
            idle = self.h2.start([sys.executable, script, "--idle"])
            self.h2.wait_http("GET", "/", proc=old)
            app = self.h2.start_app(wait=False)
            wait_until(lambda: not old.alive, 15, what="the old server to end")
            r = self.h2.wait_http("GET", "/api/status", proc=app)
            self.assertEqual(r.json()["service"], "VeltoSend")
            self.assertTrue(idle.alive, "a process not on the port was ended")
            self.assertEqual(self.h2.stop(app), 0)

            other = self.h2.start(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   sys.executable, script])
            self.h2.wait_http("GET", "/", proc=other)
            app = self.h2.start_app(wait=False)
            self.assertEqual(app.wait(timeout=15), 1)
            self.assertIn("端口 8899 被其他程序占用", app.errors())
            self.assertTrue(other.alive, "another user's process was ended")
            self.assertTrue(idle.alive)
            other.stop()
            idle.stop()
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_zz_sigterm_exits_0(self):
        app = self.app
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=10), 0)
        wait_until(lambda: not app.alive, 5)


# An upload that sends a part of its body and then waits: prints "sent" once
# the part is out, then how the connection ended.
SLOW_UPLOAD = textwrap.dedent("""
    import socket, sys
    total, part = 8 << 20, 1 << 20
    s = socket.create_connection(("127.0.0.1", 8899))
    s.sendall(("POST /upload HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nX-Filename: half.bin\\r\\n"
               "Content-Length: %d\\r\\n\\r\\n" % total).encode())
    s.sendall(b"x" * part)
    print("sent", flush=True)
    s.settimeout(60)
    try:
        got = s.recv(4096)
        print("reply" if got else "closed", flush=True)
    except OSError as e:
        print("error", e, flush=True)
""")


class ShutdownTest(unittest.TestCase):
    """SIGTERM while an upload is under way: the program stops serving, the
    upload ends without leaving a partial file, the configuration is on disk
    and the program returns from main with status 0."""

    @classmethod
    def setUpClass(cls):
        cls.lab = cls.enterClassContext(Lab(1, prefix="vsstop"))
        cls.h1 = cls.lab[1]

    def received_files(self):
        found = []
        for root, _dirs, files in os.walk(self.h1.recv_dir):
            found += [os.path.relpath(os.path.join(root, f), self.h1.recv_dir) for f in files]
        return sorted(found)

    def test_sigterm_during_an_upload(self):
        app = self.h1.start_app()
        before = self.received_files()
        # A setting changed through the page: it must be in the file after the stop.
        r = self.h1.http("POST", "/api/ui/alias", body=json.dumps({"ip": "10.9.8.7", "name": "停机测试"}),
                         headers={"Content-Type": "application/json"})
        self.assertEqual(r.status, 200, r.text)
        upload = self.h1.start([sys.executable, "-c", SLOW_UPLOAD])
        upload.wait_output("sent", timeout=15)
        staging = os.path.join(self.h1.recv_dir, ".tmp")
        wait_until(lambda: any(f.endswith(".part") for f in os.listdir(staging)), 10,
                   what="the upload's staging file")

        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=20), 0, app.tail())
        self.assertEqual(upload.wait(timeout=20), 0)
        self.assertRegex(upload.output(), r"closed|error|reply")
        # Nothing of the half upload is left: no item, no staging file.
        self.assertEqual(self.received_files(), before)
        self.assertIn("[VeltoSend] stopped", app.output())
        with open(self.h1.config_path, encoding="utf-8") as f:
            config = json.load(f)
        self.assertIn("停机测试", json.dumps(config, ensure_ascii=False))
        leftovers = [n for n in os.listdir(os.path.dirname(self.h1.config_path)) if n != "config.json"
                     and n.startswith("config.json")]
        self.assertEqual(leftovers, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
