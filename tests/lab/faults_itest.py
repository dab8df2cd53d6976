#!/usr/bin/env python3
"""Faults against the real program, with nothing lost, in the namespace lab.

Four groups, each in namespaces of its own (prefixes vsfault, vsfpush,
vsfrelay, vsfrebind):

UploadFaults (one loopback-only host):
 - the program killed with SIGKILL in the middle of an upload, then started
   again: no partial item in the receive folder, the staging file removed;
 - the receive folder's volume full during an upload (a small tmpfs): a
   clear error in the reply, nothing half-written kept, and the same upload
   stored once space is free again;
 - a slow client trickling an upload body for a long while: other requests
   (status, another upload, the UI state) are answered meanwhile;
 - the configuration written by temporary file, fsync and rename (seen with
   strace), and always complete when the program is killed while it saves
   settings in a loop.

PushFaults (two desktops on one LAN): the receiving desktop killed in the
middle of a push: the sender reports a failure, and the receiver keeps no
partial item once it runs again.

RelayFaults (two desktops without a LAN between them and the relay service
on a third host, as in relay_itest.py): the relay killed in the middle of an
upload and in the middle of a download; afterwards, no device secret or bond
token appears in any output of the three programs.

Rebinding (one loopback-only host and Debian's chromium): a page loaded from
a name that resolves to 127.0.0.1 (DNS rebinding) cannot use the program's
local routes.
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netlab import (Lab, LabError, LoopbackHost, confirm_desktop_key, mount_tmpfs, relay_binary, sh,  # noqa: E402
                    sha256_file, umount, wait_until, write_random)

MiB = 1 << 20
STAMP = r"\d{8}_\d{6}"
TYPE_FOLDERS = ("image", "video", "text", "file")
SRC = os.environ.get("VELTOSEND_SRC") or os.path.dirname(os.path.dirname(HERE))

# Runs inside a namespace: one upload whose body goes out in pieces of
# `piece` bytes with `pause` seconds between them; prints the whole reply.
TRICKLE = r"""
import socket, sys, time
host, path, name, total, piece, pause = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
s = socket.create_connection((host, 8899), timeout=120)
s.sendall(("POST %s HTTP/1.1\r\nHost: %s:8899\r\nX-Filename: %s\r\nContent-Type: application/octet-stream\r\n"
           "Content-Length: %d\r\nConnection: close\r\n\r\n" % (path, host, name, total)).encode())
block = bytes((i * 7 + 3) % 251 for i in range(piece))
sent = 0
try:
    while sent < total:
        n = min(piece, total - sent)
        s.sendall(block[:n])
        sent += n
        sys.stderr.write("sent %d\n" % sent)
        sys.stderr.flush()
        if pause:
            time.sleep(pause)
except OSError as e:
    sys.stderr.write("send failed: %s\n" % e)
data = b""
try:
    while True:
        k = s.recv(65536)
        if not k:
            break
        data += k
except OSError as e:
    sys.stderr.write("recv failed: %s\n" % e)
sys.stdout.write(data.decode("utf-8", "replace"))
"""


def trickle_body(total, piece):
    """The bytes TRICKLE sends."""
    block = bytes((i * 7 + 3) % 251 for i in range(piece))
    return (block * (total // piece + 1))[:total]


def folder(path):
    try:
        return sorted(n for n in os.listdir(path) if not n.startswith("."))
    except FileNotFoundError:
        return []


def items(recv):
    """Every item in the type folders of a receive folder."""
    return {d: folder(os.path.join(recv, d)) for d in TYPE_FOLDERS}


def staging(recv):
    try:
        return sorted(os.listdir(os.path.join(recv, ".tmp")))
    except FileNotFoundError:
        return []


def staged_bytes(recv):
    total = 0
    for n in staging(recv):
        try:
            total += os.path.getsize(os.path.join(recv, ".tmp", n))
        except OSError:
            pass
    return total


def reply_json(raw):
    """The JSON body of a raw HTTP reply."""
    head, _, body = raw.partition("\r\n\r\n")
    return head.split("\r\n")[0], json.loads(body) if body.strip() else None


def kill9(proc):
    """SIGKILL to the program (its own process group) and wait for it."""
    proc.stop(signal.SIGKILL)
    return proc.returncode


# --------------------------------------------------------------------------

class UploadFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = cls.enterClassContext(LoopbackHost("vsfault"))
        cls.app = None

    def setUp(self):
        self.start()

    def tearDown(self):
        self.stop()

    def start(self, config=None):
        self.stop()
        if config is not None:
            os.makedirs(self.host.config_dir, exist_ok=True)
            with open(self.host.config_path, "w") as f:
                json.dump(config, f)
        self.recv = (config or {}).get("recv_dir") or self.host.recv_dir
        UploadFaults.app = self.host.start_app()
        return self.app

    def stop(self):
        if UploadFaults.app is not None:
            self.host.stop(UploadFaults.app)
            UploadFaults.app = None

    def upload(self, body, name, timeout=30.0):
        r = self.host.http("POST", "/upload", body=body, headers={"X-Filename": name}, timeout=timeout)
        self.assertEqual(r.status, 200, r.text)
        return r.json()

    def trickle(self, name, total, piece, pause):
        return self.host.start([sys.executable, "-c", TRICKLE, "127.0.0.1", "/upload", name, total, piece, pause])

    def test_killed_mid_upload_then_started_again(self):
        before = items(self.recv)
        client = self.trickle("killed.bin", 64 * MiB, 256 * 1024, 0.05)
        wait_until(lambda: staged_bytes(self.recv) >= 2 * MiB, 30, what="a growing staging file")
        self.assertEqual(kill9(self.app), -signal.SIGKILL)
        UploadFaults.app = None
        client.wait(30)
        # Killed mid-body: the staging file is all there is of it.
        self.assertEqual(len(staging(self.recv)), 1, staging(self.recv))
        self.assertEqual(items(self.recv), before)
        self.start()
        wait_until(lambda: staging(self.recv) == [], 10, what="the staging file of the killed run to go")
        self.assertEqual(items(self.recv), before, "a partial item appeared")
        r = self.upload(b"after the restart", "after.txt")
        self.assertTrue(r["ok"], r)
        self.assertRegex(r["saved"], rf"^after_{STAMP}\.txt$")

    def test_disk_full_then_space_freed(self):
        self.stop()
        base = tempfile.mkdtemp(prefix="vsfault-tmpfs.")
        vol = os.path.join(base, "vol")
        try:
            mount_tmpfs(vol, "4m")
            recv = os.path.join(vol, "VeltoSend")
            os.makedirs(recv)
            filler = os.path.join(vol, "filler")
            write_random(filler, 3 * MiB)
            self.start({"recv_dir": recv})
            body = os.urandom(2 * MiB)
            before = items(recv)
            r = self.host.http("POST", "/upload", body=body, headers={"X-Filename": "full.bin"}, timeout=30)
            self.assertEqual(r.status, 200, r.text)
            self.assertEqual(r.json().get("ok"), False, r.text)
            self.assertIn("No space left on device", r.json().get("error", ""), r.text)
            self.assertNotIn(vol, r.json()["error"], "the reply names the local folder")
            wait_until(lambda: staging(recv) == [], 10, what="the staging file to go")
            self.assertEqual(items(recv), before, "a half-written item was kept")
            os.unlink(filler)
            r = self.upload(body, "full.bin")
            self.assertTrue(r.get("ok") and "dup" not in r, r)
            self.assertEqual(r["type"], "file")
            with open(os.path.join(recv, "file", r["saved"]), "rb") as f:
                self.assertEqual(f.read(), body)
            self.assertEqual(staging(recv), [])
        finally:
            self.stop()
            umount(vol)
            shutil.rmtree(base, ignore_errors=True)
            if os.path.exists(self.host.config_path):
                os.unlink(self.host.config_path)

    def test_slow_upload_holds_up_nobody(self):
        piece, pause, total = 1024, 0.5, 40 * 1024          # about 20 s
        slow = self.trickle("slow.bin", total, piece, pause)
        wait_until(lambda: staging(self.recv), 10, what="the slow upload to start")
        n = 0
        while slow.alive:
            # Each request has its own deadline; none may wait for the slow one.
            st = self.host.http("GET", "/api/status", timeout=5)
            self.assertEqual(st.status, 200)
            ui = self.host.http("GET", "/api/ui/state", timeout=5)
            self.assertEqual(ui.status, 200)
            up = self.upload(f"quick {n}".encode(), f"quick{n}.txt", timeout=5)
            self.assertTrue(up["ok"], up)
            n += 1
            if n > 200:
                self.fail("the slow upload never ended")
            time.sleep(0.5)
        self.assertGreaterEqual(n, 3, "the slow upload ended early")
        status, r = reply_json(slow.output())
        self.assertIn("200", status, slow.output())
        self.assertTrue(r["ok"], r)
        with open(os.path.join(self.recv, "file", r["saved"]), "rb") as f:
            self.assertEqual(f.read(), trickle_body(total, piece))

    def test_config_written_by_temp_fsync_rename(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        self.stop()
        trace = os.path.join(self.host.dir, "config.strace")
        binary = os.environ["VELTOSEND_BIN"]
        p = self.host.start(["strace", "-f", "-qq", "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2",
                             "-o", trace, binary])
        try:
            self.host.wait_http("GET", "/api/status", proc=p, timeout=30)
            r = self.host.http("POST", "/api/ui/prefs", json.dumps({"circle_name": "strace-circle"}),
                               headers={"Content-Type": "application/json"})
            self.assertEqual(r.json(), {"ok": True})
        finally:
            self.host.stop(p)
        with open(self.host.config_path) as f:
            self.assertEqual(json.load(f)["circle_name"], "strace-circle")
        with open(trace) as f:
            lines = f.read().splitlines()
        cfg = re.escape(self.host.config_path)
        # The last save: a temporary file beside config.json, synced, renamed over it.
        renames = [i for i, l in enumerate(lines) if re.search(rf'rename\w*\(.*"({cfg}\.[^"]+|[^"]*/\.config\.json\.\w+)".*"{cfg}"', l)]
        self.assertTrue(renames, "config.json was not replaced by a rename")
        last = renames[-1]
        m = re.search(r'"([^"]*/\.config\.json\.\w+)"', lines[last])
        self.assertTrue(m, lines[last])
        tmp = m.group(1)
        pid = lines[last].split()[0]
        opened = [(i, l) for i, l in enumerate(lines[:last])
                  if l.split()[0] == pid and "openat(" in l and f'"{tmp}"' in l and "O_CREAT" in l]
        self.assertTrue(opened, f"no open of {tmp} by the saving thread")
        i, line = opened[-1]
        fd = re.search(r"= (\d+)$", line).group(1)
        synced = [l for l in lines[i:last] if l.split()[0] == pid and re.search(rf"f(data)?sync\({fd}\)\s+= 0", l)]
        self.assertTrue(synced, f"{tmp} was not synced before the rename")
        self.assertEqual(glob.glob(os.path.join(self.host.config_dir, ".config.json.*")), [])

    def test_config_always_whole_when_killed_while_saving(self):
        self.stop()
        saver = r"""
import http.client, json, sys
rnd = sys.argv[1]
for i in range(100000):
    try:
        c = http.client.HTTPConnection("127.0.0.1", 8899, timeout=5)
        c.request("POST", "/api/ui/prefs", json.dumps({"circle_name": "r%s-%d" % (rnd, i), "clip_sync": i % 2 == 0}),
                  {"Content-Type": "application/json"})
        c.getresponse().read()
        print(i, flush=True)
    except OSError:
        break
"""
        seen_saves = 0
        for rnd in range(12):
            app = self.host.start_app()
            UploadFaults.app = app
            client = self.host.start([sys.executable, "-c", saver, str(rnd)])
            # Some saves go through, then the program dies in the middle of the stream.
            client.wait_output(r"\b%d\n" % (5 + rnd * 3), timeout=20)
            self.assertEqual(kill9(app), -signal.SIGKILL)
            UploadFaults.app = None
            client.wait(15)
            done = [int(x) for x in client.output().split()]
            seen_saves += len(done)
            with open(self.host.config_path, encoding="utf-8") as f:
                text = f.read()
            try:
                cfg = json.loads(text)
            except ValueError:
                self.fail(f"config.json is not whole JSON after a kill: {text[:200]!r}...")
            m = re.fullmatch(rf"r{rnd}-(\d+)", cfg.get("circle_name", ""))
            self.assertTrue(m, cfg.get("circle_name"))
            # The last acknowledged save or a later one: nothing acknowledged is lost.
            self.assertGreaterEqual(int(m.group(1)), max(done), cfg)
            self.assertIn("device_secret", cfg)
        self.assertGreater(seen_saves, 12)
        # Temporary files of interrupted saves go at the next start.
        self.start()
        wait_until(lambda: glob.glob(os.path.join(self.host.config_dir, ".config.json.*")) == [], 10,
                   what="left-over temporary configuration files to go")


# --------------------------------------------------------------------------

class PushFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = cls.enterClassContext(Lab(2, prefix="vsfpush"))
        cls.A, cls.B = cls.lab[1], cls.lab[2]
        cls.a = cls.A.start_app(env={"VELTOSEND_TEST_SEND_ROUTES": "1"})

    def set_target(self, ip, name, kind):
        r = self.A.http("POST", "/api/test/send-target", json.dumps({"ip": ip, "name": name, "kind": kind}),
                        headers={"Content-Type": "application/json"})
        self.assertEqual(r.status, 200, r.text)

    def test_receiver_killed_mid_push(self):
        b = self.B.start_app()
        self.set_target(self.B.ip, "B", "desktop")
        confirm_desktop_key(self.A, self.B.ip)  # as the user does before A pushes to B
        src = os.path.join(self.lab.tmp, "push.bin")
        write_random(src, 48 * MiB)
        before = items(self.B.recv_dir)
        # About 4 MB/s into A, pushed on to B as it comes.
        curl = self.A.start(["curl", "-sS", "--noproxy", "*", "--limit-rate", "4M", "-X", "POST",
                             "--data-binary", f"@{src}", "-H", "Content-Type: application/octet-stream",
                             "-H", "X-Filename: push.bin", "http://127.0.0.1:8899/api/pc2phone"])
        wait_until(lambda: staged_bytes(self.B.recv_dir) >= 4 * MiB, 30, what="the push arriving on B")
        self.assertEqual(kill9(b), -signal.SIGKILL)
        curl.wait(60)
        out = curl.output()
        try:
            r = json.loads(out)
        except ValueError:
            self.fail(f"A gave no reply to the failed send: {out!r} {curl.errors()!r}")
        self.assertEqual(r.get("ok"), False, r)
        self.assertTrue(r.get("error"), r)
        toasts = self.A.http("GET", "/api/test/send-state").json()["toasts"]
        self.assertNotIn(["已发给 B", "push.bin"], toasts)
        # B again: the partial body is gone, nothing half-received is listed.
        b = self.B.start_app()
        wait_until(lambda: staging(self.B.recv_dir) == [], 10, what="B's staging file to go")
        self.assertEqual(items(self.B.recv_dir), before)
        self.B.stop(b)


# --------------------------------------------------------------------------

RELAY_PORT = 8787
PERIOD_MS = 300


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class RelayFaults(unittest.TestCase):
    seen_secrets = set()

    @classmethod
    def setUpClass(cls):
        cls.relay_bin = relay_binary()
        cls.lab = cls.enterClassContext(Lab(3, prefix="vsfrelay"))
        cls.A, cls.B, cls.R = cls.lab[1], cls.lab[2], cls.lab[3]
        cls.url = f"http://{cls.R.ip}:{RELAY_PORT}"
        for port in ("h1", "h2"):
            sh(["ip", "-n", cls.lab.switch, "link", "set", "dev", port, "type", "bridge_slave", "isolated", "on"])
        cls.data = os.path.join(cls.lab.tmp, "relay-data")
        os.makedirs(cls.data)
        cls.relays = []
        cls.relay = cls.start_relay()
        for host in (cls.A, cls.B):
            os.makedirs(host.config_dir, exist_ok=True)
            with open(host.config_path, "w", encoding="utf-8") as f:
                json.dump({"relay_url": cls.url}, f)
        cls.apps = []
        cls.a = cls.start_app(cls.A)
        cls.b = cls.start_app(cls.B)
        cls.id_a = read_json(cls.A.config_path)["device_id"]
        cls.id_b = read_json(cls.B.config_path)["device_id"]
        cls.pair()

    @classmethod
    def start_app(cls, host):
        p = host.start_app(env={"VELTOSEND_TEST_WAN_PERIOD_MS": str(PERIOD_MS)})
        cls.apps.append(p)
        return p

    @classmethod
    def start_relay(cls):
        p = cls.R.start([cls.relay_bin, "--listen", f"{cls.R.ip}:{RELAY_PORT}", "--data", cls.data])
        cls.R.wait_http("GET", "/", host_ip=cls.R.ip, port=RELAY_PORT, status=200, proc=p)
        cls.relays.append(p)
        return p

    @classmethod
    def post(cls, host, path, body, timeout=20):
        r = host.http("POST", path, json.dumps(body), headers={"Content-Type": "application/json"}, timeout=timeout)
        if r.status != 200:
            raise LabError(f"{path}: {r.status} {r.text}")
        return r.json()

    @classmethod
    def pair(cls):
        code = cls.post(cls.A, "/api/ui/pair-start", {})["code"]
        j = cls.post(cls.B, "/api/ui/pair-join", {"code": code})
        if j != {"ok": True}:
            raise LabError(f"pairing failed: {j}")
        wait_until(lambda: all(read_json(h.config_path).get("wan_bonds") for h in (cls.A, cls.B)), 20,
                   what="a bond on both sides")
        t = cls.post(cls.A, "/api/ui/send-target", {"ip": "wan:" + cls.id_b, "name": "B", "kind": "desktop"})
        if not t.get("ok"):
            raise LabError(f"send target: {t}")
        cls.remember_secrets()

    @classmethod
    def remember_secrets(cls):
        for host in (cls.A, cls.B):
            c = read_json(host.config_path)
            cls.seen_secrets.add(c["device_secret"])
            cls.seen_secrets.update(b["token"] for b in (c.get("wan_bonds") or []) if b.get("token"))

    def hint(self, host):
        return json.loads(host.http("GET", "/api/ui/state").body)["hint"]

    def pc2phone(self, path, name, rate=None):
        argv = ["curl", "-sS", "--noproxy", "*", "-X", "POST", "--data-binary", f"@{path}",
                "-H", "Content-Type: application/octet-stream",
                "-H", "X-Filename: " + urllib.parse.quote(name, safe=""), "http://127.0.0.1:8899/api/pc2phone"]
        if rate:
            argv[1:1] = ["--limit-rate", rate]
        return self.A.start(argv)

    def relay_uploads(self):
        return glob.glob(os.path.join(self.data, "items", ".up-*"))

    def wait_item_on_b(self, size, before, timeout):
        d = os.path.join(self.B.recv_dir, "file")

        def probe():
            new = [n for n in folder(d) if n not in before]
            return new if new and os.path.getsize(os.path.join(d, new[0])) == size else None
        return wait_until(probe, timeout, what="the item on B")

    def test_1_relay_gone_mid_upload(self):
        src = os.path.join(self.lab.tmp, "up.bin")
        write_random(src, 24 * MiB)
        before = folder(os.path.join(self.B.recv_dir, "file"))
        curl = self.pc2phone(src, "up.bin", rate="3M")
        wait_until(lambda: any(os.path.getsize(p) >= MiB for p in self.relay_uploads()), 30,
                   what="the upload reaching the relay")
        kill9(self.relay)
        curl.wait(60)
        r = json.loads(curl.output() or "null")
        self.assertIsInstance(r, dict, curl.errors())
        self.assertEqual(r.get("ok"), False, r)
        self.assertTrue(r.get("error"), r)
        self.assertFalse(self.hint(self.A).startswith("公网已发"), self.hint(self.A))
        # The relay again: the broken upload is not delivered, and sending again works.
        RelayFaults.relay = self.start_relay()
        self.assertEqual(self.relay_uploads(), [])
        r = self.A.run(["curl", "-sS", "--noproxy", "*", "-X", "POST", "--data-binary", f"@{src}",
                        "-H", "X-Filename: up.bin", "http://127.0.0.1:8899/api/pc2phone"], timeout=120)
        self.assertEqual(json.loads(r.stdout), {"ok": True, "shared": "up.bin"})
        got = self.wait_item_on_b(24 * MiB, before, 60)
        self.assertEqual(len(got), 1, got)
        self.assertEqual(sha256_file(os.path.join(self.B.recv_dir, "file", got[0])), sha256_file(src))

    def test_2_relay_gone_mid_download(self):
        src = os.path.join(self.lab.tmp, "down.bin")
        write_random(src, 24 * MiB)
        before = folder(os.path.join(self.B.recv_dir, "file"))
        # B away while the item goes up, so that it is fetched only once B is back.
        self.B.stop(self.b)
        r = self.A.run(["curl", "-sS", "--noproxy", "*", "-X", "POST", "--data-binary", f"@{src}",
                        "-H", "X-Filename: down.bin", "http://127.0.0.1:8899/api/pc2phone"], timeout=120)
        self.assertEqual(json.loads(r.stdout), {"ok": True, "shared": "down.bin"})
        # The relay's replies slowed to about 2 MB/s: the download takes a while.
        self.R.run(["tc", "qdisc", "add", "dev", "lan0", "root", "tbf", "rate", "16mbit", "burst", "64kb",
                    "latency", "400ms"])
        try:
            RelayFaults.b = self.start_app(self.B)
            wait_until(lambda: staged_bytes(self.B.recv_dir) >= 2 * MiB, 40, what="the download under way on B")
            kill9(self.relay)
        finally:
            self.R.run(["tc", "qdisc", "del", "dev", "lan0", "root"], check=False)
        # B keeps nothing of the broken download.
        wait_until(lambda: staging(self.B.recv_dir) == [], 30, what="B's staging file to go")
        self.assertEqual(folder(os.path.join(self.B.recv_dir, "file")), before)
        self.assertTrue(self.b.alive)
        RelayFaults.relay = self.start_relay()
        # The relay lists the item again after its restart, and B fetches it whole.
        got = self.wait_item_on_b(24 * MiB, before, 60)
        self.assertEqual(len(got), 1, got)
        self.assertEqual(sha256_file(os.path.join(self.B.recv_dir, "file", got[0])), sha256_file(src))

    def test_3_no_secret_in_any_log(self):
        self.remember_secrets()
        self.assertGreaterEqual(len(self.seen_secrets), 3)
        texts = []
        for p in self.apps + self.relays:
            texts.append((" ".join(p.argv), p.output() + p.errors()))
        for host in (self.A, self.B, self.R):
            for path in glob.glob(os.path.join(host.home, "**", "*.log"), recursive=True):
                with open(path, errors="replace") as f:
                    texts.append((path, f.read()))
        for path in glob.glob(os.path.join(self.data, "**", "*.log"), recursive=True):
            with open(path, errors="replace") as f:
                texts.append((path, f.read()))
        for where, text in texts:
            for s in self.seen_secrets:
                self.assertNotIn(s, text, f"a device secret or bond token in {where}")


# --------------------------------------------------------------------------

class Rebinding(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("node") or not shutil.which("npm"):
            raise LabError("node and npm are needed for the browser case (make deps installs them)")
        ensure_playwright()
        cls.host = cls.enterClassContext(LoopbackHost("vsfrebind"))
        cls.app = cls.host.start_app()

    def test_rebound_name_cannot_use_local_routes(self):
        stored_before = stored_files(self.host.recv_dir)
        out = self.host.run(["node", os.path.join(HERE, "rebind_browser.js"), "http://rebind.example:8899",
                             "http://127.0.0.1:8899"], env={"VELTOSEND_SRC": SRC, "HOME": self.host.home},
                            timeout=180)
        res = json.loads(out.stdout.strip().splitlines()[-1])
        # Loaded from the rebound name: every route refuses, the local ones included.
        self.assertEqual(res["rebound"]["page"], 403, res)
        for path, got in res["rebound"]["fetches"].items():
            self.assertEqual(got["status"], 403, (path, got))
            self.assertIn("host_forbidden", got["body"], (path, got))
            self.assertNotIn("device_secret", got["body"])
        # Loaded from the loopback address: the same browser gets in, so the
        # refusals above are the name's doing.
        for path, got in res["real"]["fetches"].items():
            self.assertEqual(got["status"], 200, (path, got))
        self.assertEqual(stored_files(self.host.recv_dir), stored_before, "nothing stored from the rebound page")


def stored_files(root):
    """The items of the type folders and the share area under root."""
    out = set()
    for folder in TYPE_FOLDERS + ("ToPhone",):
        for d, _, names in os.walk(os.path.join(root, folder)):
            out.update(os.path.relpath(os.path.join(d, n), root) for n in names)
    return out


def ensure_playwright():
    e2e = os.path.join(SRC, "tests", "e2e")
    if os.path.isfile(os.path.join(e2e, "node_modules", "playwright-core", "package.json")):
        return
    env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
    subprocess.run(["npm", "ci", "--prefix", e2e, "--no-audit", "--no-fund"], check=True, env=env)


if __name__ == "__main__":
    unittest.main(verbosity=2)
