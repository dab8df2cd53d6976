#!/usr/bin/env python3
"""The share area against the real program: "/api/files", the "/api/wait-share"
long poll, downloads through "/topc/" (types, dispositions, ranges,
conditional requests, pull labels, auto-cleanup) and a table of hostile paths
that must never reach a file outside the share folder.

Two hosts on one bridge: h1 runs the program, h2 plays the phone (its requests
come from 192.168.77.2, which has an alias in h1's configuration)."""

import base64
import json
import os
import urllib.parse
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netlab import Lab, wait_until  # noqa: E402

PHONE_ALIAS = "客厅手机"
SECRET = b"SECRET-OUTSIDE-THE-SHARE-AREA"
JPEG = b"\xff\xd8\xff\xe0" + b"\x00\x10JFIF" + b"j" * 200
PNG = b"\x89PNG\r\n\x1a\n" + b"p" * 100

# Sends raw request bytes (base64 in argv[1]) to argv[2]:8899 and prints the
# whole answer (base64); the request must ask for "Connection: close".
RAW_CLIENT = r"""
import base64, socket, sys
s = socket.create_connection((sys.argv[2], 8899), timeout=10)
s.sendall(base64.b64decode(sys.argv[1]))
data = b""
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except socket.timeout:
    pass
sys.stdout.write(base64.b64encode(data).decode())
"""

# Opens argv[2] connections that each send the request in argv[1] (base64),
# prints "sent", and closes them all when a line arrives on stdin.
HOLDER = r"""
import base64, socket, sys
req = base64.b64decode(sys.argv[1])
socks = []
for _ in range(int(sys.argv[2])):
    s = socket.create_connection(("127.0.0.1", 8899), timeout=10)
    s.sendall(req)
    socks.append(s)
print("sent", flush=True)
sys.stdin.readline()
for s in socks:
    s.close()
"""


def content_disposition(name):
    """The attachment disposition a name goes out with: a quoted ASCII
    fallback, and the exact name as filename* when the two differ."""
    fallback = "".join(c if 0x20 <= ord(c) < 0x7f and c not in '"\\' else "_" for c in name)
    value = f'attachment; filename="{fallback}"'
    if fallback != name:
        value += "; filename*=UTF-8''" + urllib.parse.quote(name, safe="!#$&+-.^_`|~")
    return value


def parse_raw(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        headers[k.strip().lower().decode("latin-1")] = v.strip()
    return status, headers, body


LAB = None
APP = {}


def start_app(auto_cleanup):
    """(Re)starts the program on h1 with a configuration of our own."""
    pc, phone = LAB.hosts
    if APP.get("proc") is not None:
        pc.stop(APP["proc"])
    os.makedirs(pc.config_dir, exist_ok=True)
    with open(pc.config_path, "w") as f:
        json.dump({"recv_dir": "", "auto_cleanup": auto_cleanup,
                   "device_aliases": {phone.ip: PHONE_ALIAS}}, f)
    for sub in ("image", "video", "text", "file", "ToPhone", ".tmp"):
        os.makedirs(os.path.join(pc.recv_dir, sub), exist_ok=True)
    APP["proc"] = pc.start_app()
    return APP["proc"]


def setUpModule():
    global LAB
    LAB = Lab(2, prefix="vssh")
    LAB.__enter__()
    try:
        start_app(auto_cleanup=False)
    except BaseException:
        LAB.__exit__(*sys.exc_info())
        raise


def tearDownModule():
    LAB.__exit__(None, None, None)


class ShareCase(unittest.TestCase):
    def setUp(self):
        self.lab = LAB
        self.pc, self.phone = LAB.hosts
        self.recv = self.pc.recv_dir
        self.share = os.path.join(self.recv, "ToPhone")
        self.app = APP["proc"]
        for sub in ("image", "video", "text", "file", "ToPhone"):
            d = os.path.join(self.recv, sub)
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)

    def tearDown(self):
        if not APP["proc"].alive:
            self.lab.dump_logs()

    # helpers -------------------------------------------------------------

    def put(self, folder, name, data, mtime=None):
        path = os.path.join(self.recv, folder, name)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path

    def get(self, path, host=None, method="GET", headers=None, timeout=5.0):
        host = host or self.phone
        return host.http(method, path, host_ip=self.pc.ip, headers=headers, timeout=timeout)

    def files(self):
        r = self.get("/api/files")
        self.assertEqual(r.status, 200)
        return r.json()

    def topc_row(self, name):
        return next((row for row in self.files()["topc"] if row["name"] == name), None)

    def raw(self, request_bytes, host=None):
        host = host or self.phone
        r = host.run([sys.executable, "-c", RAW_CLIENT, base64.b64encode(request_bytes).decode(), self.pc.ip],
                     timeout=20)
        return parse_raw(base64.b64decode(r.stdout))

    def app_threads(self):
        return len(os.listdir(f"/proc/{self.app.pid}/task"))

    def settled_app_threads(self):
        # The thread of a request just answered may still be on its way out:
        # the count once it has stayed the same for a few reads in a row.
        deadline = time.monotonic() + 5.0
        last, same = self.app_threads(), 0
        while same < 5 and time.monotonic() < deadline:
            time.sleep(0.05)
            now = self.app_threads()
            same = same + 1 if now == last else 0
            last = now
        return last



class ShareArea(ShareCase):
    # listings ------------------------------------------------------------

    def test_empty_folders_list_as_empty_arrays(self):
        r = self.get("/api/files")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b'{"received":[],"topc":[]}')
        self.assertTrue(r.header("Content-Type").startswith("application/json"))

    def test_listing_rows_types_previews_and_order(self):
        self.put("image", "a.jpg", JPEG, 1700000400)
        self.put("text", "msg_20240101_120000.txt", "你好, phone", 1700000300)
        self.put("text", "big.txt", "x" * 16384, 1700000200)
        self.put("file", "notes.txt", "in the file folder", 1700000100)
        self.put("file", ".DS_Store", "junk", 1700000500)
        self.put("ToPhone", "share.zip", b"PK\x03\x04zip", 1700000600)
        self.put("ToPhone", "pic", PNG, 1700000700)
        os.makedirs(os.path.join(self.share, "folder"))
        r = self.get("/api/files")
        # Members in their fixed order, empty ones left out.
        self.assertIn(b'{"name":"a.jpg","size":%d,"mtime":1700000400,"type":"image"}' % len(JPEG), r.body)
        got = r.json()
        self.assertEqual([f["name"] for f in got["received"]],
                         ["a.jpg", "msg_20240101_120000.txt", "big.txt", "notes.txt"])
        rows = {f["name"]: f for f in got["received"]}
        self.assertEqual(rows["msg_20240101_120000.txt"]["preview"], "你好, phone")
        self.assertNotIn("preview", rows["big.txt"])
        self.assertEqual(rows["notes.txt"]["type"], "file")
        self.assertEqual(rows["notes.txt"]["preview"], "in the file folder")
        self.assertEqual(got["topc"], [
            {"name": "pic", "size": len(PNG), "mtime": 1700000700, "type": "image"},
            {"name": "share.zip", "size": 7, "mtime": 1700000600, "type": "file"},
        ])

    def test_listing_reflects_every_change_at_once(self):
        p = self.put("text", "t.txt", "one", 1700000000)
        self.assertEqual(self.files()["received"][0]["preview"], "one")
        self.put("text", "t.txt", "two", 1700000000)      # same size and second
        self.assertEqual(self.files()["received"][0]["preview"], "two")
        os.remove(p)
        self.assertEqual(self.files()["received"], [])

    # long poll -------------------------------------------------------------

    def test_wait_share_without_or_with_stale_since_answers_at_once(self):
        self.put("ToPhone", "a.txt", "a", 1700000001)
        for q in ("", "?since=", "?since=stale"):
            r = self.get("/api/wait-share" + q, timeout=5.0)
            self.assertEqual(r.status, 200, q)
            self.assertEqual(r.body, b'{"ok":true,"sig":"a.txt#1700000001;","topc":'
                                     b'[{"name":"a.txt","size":1,"mtime":1700000001,"type":"text","preview":"a"}]}')

    def test_wait_share_wakes_within_a_second_after_an_item_appears(self):
        # An empty "since" answers at once, so the share area holds an item.
        self.put("ToPhone", "first.jpg", JPEG, 1700000000)
        sig = self.get("/api/wait-share").json()["sig"]
        sig_q = "/api/wait-share?since=" + sig
        out = {}

        def poll():
            out["r"] = self.get(sig_q, timeout=40.0)
            out["t"] = time.monotonic()

        before = self.app_threads()
        t = threading.Thread(target=poll)
        t.start()
        # The request is being held once the program runs a thread for it.
        wait_until(lambda: self.app_threads() > before, 10.0, what="the long poll to be held")
        self.assertTrue(t.is_alive())
        self.put("ToPhone", "second.png", PNG)
        added = time.monotonic()
        t.join(10.0)
        self.assertFalse(t.is_alive())
        self.assertLess(out["t"] - added, 1.0)
        got = out["r"].json()
        self.assertTrue(got["ok"])
        self.assertNotEqual(got["sig"], sig)
        self.assertEqual(sorted(f["name"] for f in got["topc"]), ["first.jpg", "second.png"])
        self.assertTrue(all("pulled" not in f for f in got["topc"]))

    def test_wait_share_with_current_sig_returns_same_sig_after_its_deadline(self):
        self.put("ToPhone", "still.txt", "s", 1700000000)
        sig = self.get("/api/wait-share").json()["sig"]
        start = time.monotonic()
        r = self.get("/api/wait-share?since=" + sig, timeout=45.0)
        self.assertEqual(r.json()["sig"], sig)
        self.assertGreater(time.monotonic() - start, 20.0)  # it was held, not answered at once

    def test_wait_share_lets_go_of_clients_that_left(self):
        self.put("ToPhone", "x.txt", "x", 1700000000)
        sig = self.get("/api/wait-share").json()["sig"]
        base = self.settled_app_threads()
        req = f"GET /api/wait-share?since={sig} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        holder = self.pc.start([sys.executable, "-c", HOLDER, base64.b64encode(req).decode(), "6"],
                               stdin=subprocess.PIPE)
        holder.wait_output("sent")
        wait_until(lambda: self.app_threads() >= base + 6, 10.0, what="six held long polls")
        holder.popen.stdin.write(b"go\n")
        holder.popen.stdin.close()
        # Far sooner than the 25-second deadline of the poll.
        wait_until(lambda: self.app_threads() <= base, 3.0, what="the held polls to end")

    # downloads -------------------------------------------------------------

    def test_topc_types_and_dispositions(self):
        self.put("ToPhone", "a.jpg", JPEG)
        self.put("ToPhone", "a.zip", b"PK\x03\x04rest")
        self.put("ToPhone", "readme.txt", "hello")
        self.put("ToPhone", "图 1.bin", b"\x00\x01")
        self.put("ToPhone", "IMG_0002", JPEG)
        cases = [
            ("/topc/a.jpg", "image/jpeg", "inline", JPEG),
            ("/topc/a.zip", "application/zip", 'attachment; filename="a.zip"', b"PK\x03\x04rest"),
            ("/topc/readme.txt", "text/plain", 'attachment; filename="readme.txt"', b"hello"),
            ("/topc/%E5%9B%BE%201.bin", "application/octet-stream",
             "attachment; filename=\"_ 1.bin\"; filename*=UTF-8''%E5%9B%BE%201.bin", b"\x00\x01"),
            ("/topc/IMG_0002", "image/jpeg", "inline", JPEG),
        ]
        for path, ctype, disp, body in cases:
            r = self.get(path + "?preview=1")
            self.assertEqual(r.status, 200, path)
            self.assertTrue(r.header("Content-Type").startswith(ctype), (path, r.header("Content-Type")))
            self.assertEqual(r.header("Content-Disposition").encode("latin-1").decode("utf-8"), disp)
            self.assertEqual(r.header("X-Content-Type-Options"), "nosniff", path)
            self.assertEqual(r.header("Content-Security-Policy"), "sandbox", path)
            self.assertEqual(r.body, body, path)
            self.assertIsNotNone(r.header("Last-Modified"), path)

    def test_items_placed_by_hand_are_served_by_their_exact_names(self):
        # Names with characters the program itself never writes, each beside
        # the look-alike that the cleaned name would point at.
        odd = ['a"b.txt', "c:d.txt", "e*f.txt", "g?h.txt", "i<j>.txt", "k|l.txt", "m\\n.txt"]
        for name in odd:
            self.put("ToPhone", name, ("exact " + name).encode())
            look_alike = "".join("_" if ch in '"*:<>?\\|' else ch for ch in name)
            self.put("ToPhone", look_alike, b"the look-alike")
        listed = {row["name"] for row in self.files()["topc"]}
        for name in odd:
            self.assertIn(name, listed)
            r = self.get("/topc/" + urllib.parse.quote(name))
            self.assertEqual((r.status, r.body), (200, ("exact " + name).encode()), name)
            disp = r.header("Content-Disposition").encode("latin-1").decode("utf-8")
            self.assertEqual(disp, content_disposition(name))
        # A name that exists only in cleaned form still finds the cleaned item.
        self.put("ToPhone", "o_p.txt", b"cleaned")
        self.assertEqual(self.get("/topc/" + urllib.parse.quote("o?p.txt")).body, b"cleaned")

    def test_downloads_save_under_the_right_name_and_no_name_splits_the_reply(self):
        # Names as another program may leave them in the share folder.
        names = ["a\"b.txt", "c\\d.txt", "报告 1.pdf", "x\r\nSet-Cookie: vs=1.txt", "y\nLocation: z.txt", "plain.txt"]
        for i, name in enumerate(names):
            self.put("ToPhone", name, f"body {i}")
        for i, name in enumerate(names):
            path = "/topc/" + urllib.parse.quote(name)
            status, headers, body = self.raw(
                f"GET {path} HTTP/1.1\r\nHost: {self.pc.ip}:8899\r\nConnection: close\r\n\r\n".encode())
            self.assertEqual((status, body), (200, f"body {i}".encode()), name)
            self.assertNotIn("set-cookie", headers, name)
            self.assertNotIn("location", headers, name)
            self.assertEqual(headers["content-disposition"].decode("utf-8"), content_disposition(name))
            # wget reads the exact name (it writes control characters as
            # %0D, %0A); curl reads the ASCII fallback.
            for tool in ("wget", "curl"):
                out = os.path.join(self.phone.home, f"dl-{tool}-{i}")
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                url = f"http://{self.pc.ip}:8899{path}"
                argv = (["wget", "-q", "--content-disposition", "-P", out, url] if tool == "wget"
                        else ["curl", "-sS", "-J", "-O", "--output-dir", out, url])
                self.phone.run(argv, timeout=20)
                saved = os.listdir(out)
                want = (name.replace("\r", "%0D").replace("\n", "%0A") if tool == "wget"
                        else "".join(c if 0x20 <= ord(c) < 0x7f and c not in '"\\' else "_" for c in name))
                self.assertEqual(saved, [want], (tool, name))
                with open(os.path.join(out, want), "rb") as f:
                    self.assertEqual(f.read(), f"body {i}".encode(), (tool, name))
                shutil.rmtree(out)

    def test_missing_item_and_folder_answer_404(self):
        os.makedirs(os.path.join(self.share, "dir"))
        for path in ("/topc/nothing.txt", "/topc/dir", "/topc/"):
            r = self.get(path)
            self.assertEqual((r.status, r.body), (404, b"404 page not found\n"), path)

    def test_ranges_and_conditional_requests(self):
        data = bytes(range(256)) * 40
        p = self.put("ToPhone", "a.mp4", data, 1700000000)
        r = self.get("/topc/a.mp4", headers={"Range": "bytes=100-199"})
        self.assertEqual((r.status, r.body), (206, data[100:200]))
        self.assertEqual(r.header("Content-Range"), f"bytes 100-199/{len(data)}")
        r = self.get("/topc/a.mp4", headers={"Range": "bytes=-10"})
        self.assertEqual((r.status, r.body), (206, data[-10:]))
        r = self.get("/topc/a.mp4", headers={"Range": "bytes=0-1,10-11"})
        self.assertEqual(r.status, 206)
        self.assertTrue(r.header("Content-Type").startswith("multipart/byteranges"))
        self.assertIn(data[0:2], r.body)
        r = self.get("/topc/a.mp4", headers={"Range": f"bytes={len(data)}-"})
        self.assertEqual(r.status, 416)
        lm = self.get("/topc/a.mp4", method="HEAD").header("Last-Modified")
        r = self.get("/topc/a.mp4", headers={"If-Modified-Since": lm})
        self.assertEqual(r.status, 304)
        r = self.get("/topc/a.mp4", headers={"If-Unmodified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"})
        self.assertEqual(r.status, 412)
        r = self.get("/topc/a.mp4", headers={"Range": "bytes=0-3", "If-Range": "Mon, 01 Jan 2001 00:00:00 GMT"})
        self.assertEqual((r.status, len(r.body)), (200, len(data)))
        # None of these delivered the whole item to a plain GET: no pull.
        self.assertNotIn("pulled", self.topc_row("a.mp4"))
        self.assertTrue(os.path.exists(p))

    def test_pull_labels(self):
        self.put("ToPhone", "a.jpg", JPEG)
        for method, path, headers in (("HEAD", "/topc/a.jpg", None), ("GET", "/topc/a.jpg?preview=1", None),
                                      ("GET", "/topc/a.jpg", {"Range": "bytes=0-"})):
            r = self.get(path, method=method, headers=headers)
            self.assertIn(r.status, (200, 206))
            self.assertNotIn("pulled", self.topc_row("a.jpg"), (method, path, headers))
        for _ in range(2):
            self.assertEqual(self.get("/topc/a.jpg").status, 200)
        self.assertEqual(self.topc_row("a.jpg")["pulled"], [f"{PHONE_ALIAS} · {self.phone.ip}"])
        self.assertEqual(self.get("/topc/a.jpg", host=self.pc).status, 200)  # from the computer itself
        self.assertEqual(self.get("/topc/a.jpg?preview=0", host=self.pc).status, 200)
        self.assertEqual(self.topc_row("a.jpg")["pulled"],
                         [f"{PHONE_ALIAS} · {self.phone.ip}", f"鸿蒙手机 · {self.pc.ip}"])

    def test_hostile_paths_never_leave_the_share_folder(self):
        self.put("ToPhone", "sub_x", b"the item sub_x")
        self.put("ToPhone", "ok.txt", b"fine")
        self.put("file", "secret.txt", SECRET)
        with open(os.path.join(self.recv, "secret.txt"), "wb") as f:
            f.write(SECRET)
        with open(os.path.join(self.pc.home, "secret.txt"), "wb") as f:
            f.write(SECRET)
        os.chmod(self.pc.home, 0o755)
        long_name = "a" * 5000
        hostile = [
            "/topc/../secret.txt", "/topc/../file/secret.txt", "/topc/../../../secret.txt",
            "/topc/%2e%2e/secret.txt", "/topc/%2E%2E%2Fsecret.txt", "/topc/..%2fsecret.txt",
            "/topc/..%2Ffile%2Fsecret.txt", "/topc/%252e%252e%252fsecret.txt", "/topc/..%255csecret.txt",
            "/topc/..%5csecret.txt", "/topc/..\\secret.txt", "/topc/..%5c..%5csecret.txt",
            "/topc/./../secret.txt", "/topc/sub/../../secret.txt", "/topc//../secret.txt",
            "/topc/%2fetc%2fpasswd", "/topc//etc/passwd", "/topc/..", "/topc/.", "/topc/...",
            "/topc/%2e", "/topc/%2e%2e", "/topc/..;/secret.txt", "/topc/%c0%ae%c0%ae/secret.txt",
            "/topc/..%c0%afsecret.txt", "/topc/%uff0e%uff0e/secret.txt", "/topc/" + long_name,
            "/topc/" + "../" * 50 + "secret.txt", "/topc/~/secret.txt", "/topc/$HOME/secret.txt",
            "/topc/secret.txt%00.jpg", "/topc/%00", "/topc/ok.txt%00../../secret.txt",
            "/topc/%0d%0aX-Injected:%201", "/topc/ToPhone/../secret.txt",
            "http://127.0.0.1:8899/topc/../secret.txt", "/topc/..%00/secret.txt",
        ]
        for path in hostile:
            req = f"GET {path} HTTP/1.1\r\nHost: {self.pc.ip}:8899\r\nConnection: close\r\n\r\n".encode("latin-1")
            status, headers, body = self.raw(req)
            self.assertNotEqual(status, 0, path)
            self.assertNotIn(SECRET, body, path)
            self.assertNotIn(b"root:", body, path)
            self.assertNotIn("x-injected", headers, path)
            self.assertIn(status, (301, 400, 404), path)
            if status == 301:  # wherever a cleaned path points, it isn't the secret
                loc = headers["location"].decode("latin-1")
                s2, _, b2 = self.raw(f"GET {loc} HTTP/1.1\r\nHost: {self.pc.ip}:8899\r\n"
                                     f"Connection: close\r\n\r\n".encode("latin-1"))
                self.assertNotIn(SECRET, b2, (path, loc))
                if loc.startswith("/topc/"):
                    self.assertEqual(s2, 404, (path, loc))
        # Raw bytes that no client library would send: NUL, CR and a backslash.
        for raw_path in (b"/topc/\x00secret.txt", b"/topc/ok.txt\x00", b"/topc/..\x00/secret.txt"):
            status, _, body = self.raw(b"GET " + raw_path + b" HTTP/1.1\r\nHost: " + self.pc.ip.encode() +
                                       b":8899\r\nConnection: close\r\n\r\n")
            self.assertNotIn(SECRET, body, raw_path)
            self.assertIn(status, (0, 400, 404), raw_path)
        # A slash inside the name names the item with "_" in its place.
        status, _, body = self.raw(f"GET /topc/sub/x?preview=1 HTTP/1.1\r\nHost: {self.pc.ip}:8899\r\n"
                                   "Connection: close\r\n\r\n".encode())
        self.assertEqual((status, body), (200, b"the item sub_x"))
        status, _, body = self.raw(f"GET /topc/sub%2Fx?preview=1 HTTP/1.1\r\nHost: {self.pc.ip}:8899\r\n"
                                   "Connection: close\r\n\r\n".encode())
        self.assertEqual((status, body), (200, b"the item sub_x"))
        self.assertTrue(self.app.alive)


class AutoCleanup(ShareCase):
    """The program restarted with auto-cleanup on."""

    def test_first_plain_download_deletes_the_item(self):
        self.app = start_app(auto_cleanup=True)
        self.addCleanup(start_app, False)
        path = self.put("ToPhone", "once.zip", b"PK\x03\x04" + b"z" * 5000)
        for method, q, headers in (("HEAD", "", None), ("GET", "?preview=1", None),
                                   ("GET", "", {"Range": "bytes=0-9"})):
            self.get("/topc/once.zip" + q, method=method, headers=headers)
            self.assertTrue(os.path.exists(path), (method, q, headers))
        r = self.get("/topc/once.zip")
        self.assertEqual((r.status, len(r.body)), (200, 5004))
        wait_until(lambda: not os.path.exists(path), 5.0, what="the pulled item to be deleted")
        self.assertEqual(self.files()["topc"], [])
        self.assertEqual(self.get("/topc/once.zip").status, 404)
        # Its labels went with it: an item under the same name starts clean.
        self.put("ToPhone", "once.zip", b"again")
        self.assertNotIn("pulled", self.topc_row("once.zip"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
