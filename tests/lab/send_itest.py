#!/usr/bin/env python3
"""Sending from outside, in the namespace lab: two instances A (h1) and B (h2),
a phone without a server on h3 and a peer that answers 413 on h4 (apart,
since A remembers an address once seen pushable).

A runs with the test-only switch VELTOSEND_TEST_SEND_ROUTES=1: loopback routes
that set the send target ("/api/test/send-target"), send a text
("/api/test/share-text") and read the hint, the target and the toasts shown
("/api/test/send-state").

Cases: a text to B lands in B's text folder byte for byte with A's hints; a
200 MiB item posted to A's "/api/pc2phone" arrives whole on B while A's peak
memory stays flat; a chunked post is pushed chunked and arrives whole; a
phone that answers no status gets the item through A's share area; a peer
that answers 413 with a long page; a peer that takes an item and answers
that it could not store it; a push to a slow peer listed with its progress
in A's state snapshot; a pushable peer that has gone away."""

import json
import os
import re
import sys
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netlab import Lab, confirm_desktop_key, sha256_file, wait_until, write_random  # noqa: E402

PY = sys.executable
MiB = 1 << 20

# Test peers on port 8899. Modes:
#   silent          accepts and closes at once: a phone with no server
#   reject413 PAGE  answers /api/status as a desktop; answers every upload,
#                   after reading its body, with 413 and the page in file PAGE;
#                   prints one JSON line per upload (headers, body size)
#   notstored TEXT  the same, but answers 200 {"ok":false,"error":TEXT}: a
#                   receiver that took the item and could not store it
#   slow RATE       the same, reading the body at RATE bytes a second, and
#                   answers 200 {"ok":true}
PEER = textwrap.dedent("""
    import http.server, json, socket, sys, time
    mode = sys.argv[1]
    if mode == "silent":
        s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 8899)); s.listen(64)
        while True:
            c, _ = s.accept(); c.close()
    if mode == "reject413":
        answer = (413, open(sys.argv[2], "rb").read(), "text/html")
    elif mode == "notstored":
        answer = (200, json.dumps({"ok": False, "error": sys.argv[2]}).encode(), "application/json")
    else:
        answer = (200, b'{"ok":true}', "application/json")
    rate = int(sys.argv[2]) if mode == "slow" else 0
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def log_message(self, *a): pass
        def reply(self, code, body, ctype):
            self.send_response(code); self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
        def do_GET(self):
            self.reply(200, json.dumps({"ok": True, "service": "VeltoSend", "name": "Rejecter",
                                        "kind": "desktop", "os": "Linux", "port": 8899}).encode(), "application/json")
        def do_POST(self):
            n = 0
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                while True:
                    size = int(self.rfile.readline().split(b";")[0], 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\\r\\n", b"\\n", b""): pass
                        break
                    n += len(self.rfile.read(size)); self.rfile.readline()
            elif rate:
                length, start = int(self.headers.get("Content-Length", "0")), time.monotonic()
                while n < length:
                    if n > (time.monotonic() - start) * rate:
                        time.sleep(0.01)
                        continue
                    got = self.rfile.read1(min(65536, length - n))
                    if not got:
                        break
                    n += len(got)
            else:
                n = len(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
            print(json.dumps({"path": self.path, "headers": dict(self.headers.items()), "size": n}), flush=True)
            self.reply(*answer)
    http.server.ThreadingHTTPServer(("0.0.0.0", 8899), H).serve_forever()
""")


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))


def folder(path):
    try:
        return sorted(os.listdir(path))
    except FileNotFoundError:
        return []


class SendTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = cls.enterClassContext(Lab(4, prefix="vssend"))
        cls.A, cls.B, cls.P, cls.R = cls.lab[1], cls.lab[2], cls.lab[3], cls.lab[4]
        cls.a = cls.A.start_app(env={"VELTOSEND_TEST_SEND_ROUTES": "1"})
        cls.b = cls.B.start_app()

    def setUp(self):
        self.peers = []

    def tearDown(self):
        for host, p in reversed(self.peers):
            host.stop(p)
        self.set_target("broadcast")

    # ---- helpers
    def set_target(self, ip, name="", kind=""):
        r = self.A.http("POST", "/api/test/send-target", json.dumps({"ip": ip, "name": name, "kind": kind}),
                        headers={"Content-Type": "application/json"})
        self.assertEqual(r.status, 200, r.text)
        # B is this program: A pushes to it once the user confirmed its key.
        if ip == self.B.ip:
            confirm_desktop_key(self.A, ip)
        return r.json()

    def send_text(self, text):
        r = self.A.http("POST", "/api/test/share-text", text.encode(), timeout=20)
        self.assertEqual(r.status, 200, r.text)
        return r.json()

    def state(self):
        return self.A.http("GET", "/api/test/send-state").json()

    def wait_toast(self, toast, timeout=5.0):
        wait_until(lambda: toast in self.state()["toasts"], timeout, what=f"toast {toast} on A")

    def pc2phone(self, path, name, chunked=False, timeout=300):
        """POSTs the file to A's "/api/pc2phone" with curl inside A's namespace."""
        argv = ["curl", "-sS", "--noproxy", "*", "-X", "POST", "--data-binary", f"@{path}",
                "-H", "Content-Type: application/octet-stream", "-H", f"X-Filename: {name}"]
        if chunked:
            argv += ["-H", "Transfer-Encoding: chunked"]
        r = self.A.run(argv + ["http://127.0.0.1:8899/api/pc2phone"], timeout=timeout)
        return json.loads(r.stdout)

    def peer(self, *args):
        """Starts a test peer: "silent" on h3, the others on h4."""
        host = self.P if args[0] == "silent" else self.R
        p = host.start([PY, "-c", PEER] + [str(a) for a in args])
        self.peers.append((host, p))
        if args[0] != "silent":
            host.wait_http("GET", "/api/status", host_ip="127.0.0.1", proc=p)
        else:
            wait_until(lambda: host.run(["ss", "-ltn", "sport = :8899"]).stdout.count("LISTEN"),
                       5, what="the silent phone listening")
        return p

    def wait_file(self, path, size, timeout=30.0):
        wait_until(lambda: os.path.exists(path) and os.path.getsize(path) == size, timeout, what=path)

    def a_share(self):
        return folder(os.path.join(self.A.recv_dir, "ToPhone"))

    # ---- cases
    def test_text_to_a_desktop_lands_on_it(self):
        t = self.set_target(self.B.ip, "B", "")
        self.assertEqual(t, {"ip": self.B.ip, "name": "B", "kind": "desktop"})
        self.assertEqual(self.state()["hint"], "已选定：B · 接下来发送只给它")
        text = "  第一行 line one\r\n\ttabbed \u00e9 \U0001F600 and a long tail " + "x" * 100 + "\n"
        before = folder(os.path.join(self.B.recv_dir, "text"))
        r = self.send_text(text)
        self.assertTrue(r["ok"], r)
        self.assertRegex(r["shared"], r"^文字_\d{8}_\d{6}\.txt$")
        stored = wait_until(lambda: [n for n in folder(os.path.join(self.B.recv_dir, "text")) if n not in before],
                            10, what="the text on B")
        self.assertEqual(len(stored), 1, stored)
        self.assertTrue(stored[0].startswith(r["shared"][:-4]), stored)
        with open(os.path.join(self.B.recv_dir, "text", stored[0]), "rb") as f:
            self.assertEqual(f.read(), text.encode())
        preview = text.strip()[:40] + "…"
        self.assertEqual(self.state()["hint"], f"已发给 B：「{preview}」")
        self.wait_toast(["已发给 B", r["shared"]])
        self.assertEqual(self.a_share(), [])

    def test_large_item_streams_through_to_b_with_flat_memory(self):
        self.set_target(self.B.ip, "B", "desktop")
        src = os.path.join(self.lab.tmp, "big.bin")
        write_random(src, 200 * MiB)
        digest = sha256_file(src)
        hwm_before = vm_hwm_kib(self.a.pid)
        r = self.pc2phone(src, "大 文件 #1.bin")
        os.remove(src)
        self.assertEqual(r, {"ok": True, "shared": "大 文件 #1.bin"})
        got = [n for n in folder(os.path.join(self.B.recv_dir, "file")) if n.startswith("大 文件 #1_")]
        self.assertEqual(len(got), 1, folder(os.path.join(self.B.recv_dir, "file")))
        path = os.path.join(self.B.recv_dir, "file", got[0])
        self.assertEqual(os.path.getsize(path), 200 * MiB)
        self.assertEqual(sha256_file(path), digest)
        os.remove(path)
        grew = vm_hwm_kib(self.a.pid) - hwm_before
        self.assertLess(grew, 24 * 1024, f"A's peak RSS grew by {grew} KiB")
        self.assertEqual(self.a_share(), [])
        self.assertEqual(self.state()["hint"], "已发给 B")

    def test_chunked_post_is_pushed_chunked_and_arrives_whole(self):
        src = os.path.join(self.lab.tmp, "chunked.bin")
        write_random(src, 5 * MiB + 123)
        digest = sha256_file(src)
        # To B: stored whole.
        self.set_target(self.B.ip, "B", "desktop")
        r = self.pc2phone(src, "chunked.bin", chunked=True)
        self.assertEqual(r, {"ok": True, "shared": "chunked.bin"})
        got = [n for n in folder(os.path.join(self.B.recv_dir, "file")) if n.startswith("chunked_")]
        self.assertEqual(len(got), 1)
        self.assertEqual(sha256_file(os.path.join(self.B.recv_dir, "file", got[0])), digest)
        # To a recording peer: chunked framing, no declared length.
        page = os.path.join(self.lab.tmp, "page.html")
        with open(page, "wb") as f:
            f.write(b"<html>short</html>")
        p = self.peer("reject413", page)
        self.set_target(self.R.ip, "R", "desktop")
        self.pc2phone(src, "chunked.bin", chunked=True)
        seen = json.loads(p.wait_output(r"\{.*\}\n").group(0))
        headers = {k.lower(): v for k, v in seen["headers"].items()}
        self.assertEqual(headers.get("transfer-encoding"), "chunked")
        self.assertNotIn("content-length", headers)
        self.assertEqual(seen["size"], 5 * MiB + 123)
        os.remove(src)

    def test_phone_without_a_server_gets_it_through_the_share_area(self):
        self.peer("silent")
        t = self.set_target(self.P.ip, "Pixel", "")
        self.assertEqual(t, {"ip": self.P.ip, "name": "Pixel", "kind": "phone"})
        r = self.send_text("for the phone")
        self.assertTrue(r["ok"], r)
        self.assertEqual(self.a_share(), [r["shared"]])
        with open(os.path.join(self.A.recv_dir, "ToPhone", r["shared"]), "rb") as f:
            self.assertEqual(f.read(), b"for the phone")
        self.assertEqual(self.state()["hint"], "已放入共享区，请「Pixel」打开「接收」：「for the phone」")
        self.wait_toast(["发给 Pixel", "请对方打开接收页"])
        self.wait_toast(["维托速递", "文字已发给手机"])

        src = os.path.join(self.lab.tmp, "photo.jpg")
        with open(src, "wb") as f:
            f.write(b"\xff\xd8\xff" + os.urandom(1000))
        r = self.pc2phone(src, "photo.jpg")
        self.assertEqual(r, {"ok": True, "shared": "photo.jpg"})
        # The notice comes after the hint, so its line is the one that stays.
        self.assertEqual(self.state()["hint"], "发给 Pixel · 请对方打开接收页")
        self.wait_toast(["维托速递", "已发给手机: photo.jpg"])
        for n in self.a_share():
            os.remove(os.path.join(self.A.recv_dir, "ToPhone", n))

    def test_peer_answering_413_with_a_long_page(self):
        body = ("<html><body>" + "".join(f"<p>line {i} too large</p>" for i in range(600)) + "</body></html>").encode()
        self.assertGreater(len(body), 8192)
        page = os.path.join(self.lab.tmp, "413.html")
        with open(page, "wb") as f:
            f.write(body)
        p = self.peer("reject413", page)
        self.set_target(self.R.ip, "R", "")
        src = os.path.join(self.lab.tmp, "报告 final.pdf")
        with open(src, "wb") as f:
            f.write(os.urandom(300000))
        r = self.pc2phone(src, "%E6%8A%A5%E5%91%8A%20final.pdf")
        self.assertEqual(r, {"ok": False, "error": "对方返回 413: " + body[:4096].decode()})
        seen = json.loads(p.wait_output(r"\{.*\}\n").group(0))
        headers = {k.lower(): v for k, v in seen["headers"].items()}
        self.assertEqual(headers["x-filename"], "%E6%8A%A5%E5%91%8A%20final.pdf")
        self.assertEqual(headers["x-direction"], "lan")
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertEqual(headers["content-length"], "300000")
        self.assertEqual(seen["size"], 300000)
        self.assertEqual(self.a_share(), [])

    def test_peer_that_could_not_store_the_item(self):
        self.peer("notstored", "磁盘已满")
        self.set_target(self.R.ip, "R", "")
        r = self.send_text("never stored")
        self.assertEqual(r, {"ok": False, "error": "对方未能保存: 磁盘已满"})
        self.assertEqual(self.state()["hint"], "发送失败: 对方未能保存: 磁盘已满")
        src = os.path.join(self.lab.tmp, "lost.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(200000))
        r = self.pc2phone(src, "lost.bin")
        self.assertEqual(r, {"ok": False, "error": "对方未能保存: 磁盘已满"})
        self.assertEqual(self.state()["hint"], "发送失败: 对方未能保存: 磁盘已满")
        self.assertFalse([t for t in self.state()["toasts"] if t[0] == "已发给 R"])
        self.assertEqual(self.a_share(), [])

    def test_push_in_flight_is_listed_with_its_progress(self):
        self.peer("slow", 2 * MiB)
        self.set_target(self.R.ip, "R", "desktop")
        src = os.path.join(self.lab.tmp, "slow.bin")
        write_random(src, 16 * MiB)
        argv = ["curl", "-sS", "--noproxy", "*", "-X", "POST", "--data-binary", f"@{src}",
                "-H", "Content-Type: application/octet-stream", "-H", "X-Filename: slow.bin",
                "-H", "X-Upload-Id: u1a2b3c", "http://127.0.0.1:8899/api/pc2phone"]
        post = self.A.start(argv)
        seen = []

        def listed():
            pushes = self.A.http("GET", "/api/ui/state").json()["pushes"]
            if pushes:
                seen.append(pushes[0])
            return len(seen) >= 2 and 0 < seen[-2]["sent"] < seen[-1]["sent"] < 16 * MiB

        wait_until(listed, 15, interval=0.3, what="the push listed with growing progress")
        self.assertEqual({k: v for k, v in seen[-1].items() if k != "sent"},
                         {"id": seen[0]["id"], "name": "slow.bin", "total": 16 * MiB, "upload": "u1a2b3c"})
        self.assertEqual(post.wait(30), 0)
        self.assertEqual(json.loads(post.output()), {"ok": True, "shared": "slow.bin"})
        self.assertEqual(self.A.http("GET", "/api/ui/state").json()["pushes"], [])
        self.assertEqual(self.state()["hint"], "已发给 R")
        os.remove(src)

    def test_zz_pushable_peer_gone(self):
        # B is known as a pushable desktop; then it stops.
        self.set_target(self.B.ip, "B", "")
        self.assertTrue(self.send_text("hello")["ok"])
        self.B.stop(self.b)
        try:
            r = self.send_text("into the void")
            self.assertFalse(r["ok"])
            self.assertTrue(r["error"].startswith(f"连不上 {self.B.ip}: "), r)
            self.assertGreater(len(r["error"]), len(f"连不上 {self.B.ip}: "))
            src = os.path.join(self.lab.tmp, "gone.bin")
            with open(src, "wb") as f:
                f.write(os.urandom(100000))
            r = self.pc2phone(src, "gone.bin")
            self.assertFalse(r["ok"])
            self.assertTrue(r["error"].startswith(f"连不上 {self.B.ip}: "), r)
            # The hint says it failed rather than showing the last success.
            self.assertEqual(self.state()["hint"], "发送失败: " + r["error"])
            self.assertEqual(self.a_share(), [])
            self.assertEqual(self.state()["target"], {"ip": self.B.ip, "name": "B", "kind": "desktop"})
        finally:
            type(self).b = self.B.start_app()


if __name__ == "__main__":
    unittest.main(verbosity=2)
