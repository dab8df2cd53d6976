#!/usr/bin/env python3
"""Receiving uploads against the real program: "/upload" edge cases and faults.

Runs $VELTOSEND_BIN in a loopback-only namespace (LoopbackHost). A fake
`xclip` on PATH records what the program puts on the clipboard. The fault
cases use small tmpfs mounts at temporary paths (mounted before the program
starts, so its namespace sees them) and remove them afterwards.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netlab import LabError, LoopbackHost, mount_tmpfs, umount, wait_until  # noqa: E402

STAMP = r"\d{8}_\d{6}"
JPEG = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 8
PNG = b"\x89PNG\r\n\x1a\n" + bytes(200)

# Runs inside the namespace: a list of uploads over one keep-alive connection,
# the replies as a JSON list on stdout.
BULK_CLIENT = r"""
import http.client, json, sys
reqs = json.loads(sys.argv[1])
c = http.client.HTTPConnection("127.0.0.1", 8899, timeout=30)
out = []
for r in reqs:
    body = r["body"].encode("latin-1")
    c.request("POST", r.get("path", "/upload"), body=body, headers=r.get("headers", {}))
    resp = c.getresponse()
    out.append(json.loads(resp.read()))
print(json.dumps(out))
"""

# Runs inside the namespace: announces a body of `declared` bytes, sends
# `sent` bytes and closes the connection (or, with sent < 0, reads the reply
# without sending any body).
RAW_CLIENT = r"""
import socket, sys, time
declared, sent = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", 8899), timeout=10)
s.sendall(("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filename: cut.bin\r\n"
           "Content-Length: %d\r\n\r\n" % declared).encode())
if sent < 0:
    data = b""
    while True:
        k = s.recv(65536)
        if not k:
            break
        data += k
    sys.stdout.write(data.decode("utf-8", "replace"))
else:
    chunk = b"\x00" * 65536
    left = sent
    while left > 0:
        n = min(left, len(chunk))
        s.sendall(chunk[:n])
        left -= n
    time.sleep(0.2)
    s.close()
"""

FAKE_XCLIP = """#!/bin/sh
# Records each clipboard copy as one file, and that a copy started at all.
: > "$VSUP_CLIP_DIR/started.$$"
f="$VSUP_CLIP_DIR/clip.$$"
cat > "$f.tmp" && mv "$f.tmp" "$f"
"""


class Ctx:
    def __init__(self, host, workdir):
        self.host = host
        self.work = workdir
        self.clip_dir = os.path.join(workdir, "clips")
        self.bin_dir = os.path.join(workdir, "bin")
        os.makedirs(self.clip_dir, exist_ok=True)
        os.makedirs(self.bin_dir, exist_ok=True)
        xclip = os.path.join(self.bin_dir, "xclip")
        with open(xclip, "w") as f:
            f.write(FAKE_XCLIP)
        os.chmod(xclip, 0o755)
        self.app = None
        self.recv = host.recv_dir

    # -- program
    def start(self, config=None):
        self.stop()
        if config is not None:
            os.makedirs(self.host.config_dir, exist_ok=True)
            with open(self.host.config_path, "w") as f:
                json.dump(config, f)
        elif os.path.exists(self.host.config_path):
            os.remove(self.host.config_path)
        self.recv = (config or {}).get("recv_dir") or self.host.recv_dir
        env = {"PATH": self.bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "VSUP_CLIP_DIR": self.clip_dir}
        self.app = self.host.start_app(env=env)
        return self.app

    def stop(self):
        if self.app is not None:
            self.host.stop(self.app)
            self.app = None

    # -- requests
    def upload(self, body, name=None, direction=None, query="", timeout=30.0):
        headers = {}
        if name is not None:
            headers["X-Filename"] = name
        if direction is not None:
            headers["X-Direction"] = direction
        if isinstance(body, str):
            body = body.encode()
        r = self.host.http("POST", "/upload" + query, body=body, headers=headers, timeout=timeout)
        assert r.status == 200, (r.status, r.text)
        return r.json()

    def bulk(self, reqs):
        out = self.host.run([sys.executable, "-c", BULK_CLIENT, json.dumps(reqs)], timeout=300)
        return json.loads(out.stdout)

    # -- files
    def entries(self, folder):
        d = os.path.join(self.recv, folder)
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def clips(self):
        out = []
        for n in sorted(os.listdir(self.clip_dir)):
            if n.startswith("clip.") and not n.endswith(".tmp"):
                with open(os.path.join(self.clip_dir, n), "rb") as f:
                    out.append(f.read())
        return out

    def copies_started(self):
        return [n for n in os.listdir(self.clip_dir) if n.startswith("started.")]

    def clear_clips(self):
        for n in os.listdir(self.clip_dir):
            os.remove(os.path.join(self.clip_dir, n))

    def staging_empty(self):
        return self.entries(".tmp") == []


def check(cond, msg):
    if not cond:
        raise AssertionError(msg)


def stored(r, type_, pattern):
    check(r.get("ok") is True and "dup" not in r, f"not stored: {r}")
    check(r["type"] == type_, f"type {r['type']} != {type_}: {r}")
    check(re.fullmatch(pattern, r["saved"]), f"name {r['saved']!r} !~ {pattern}")
    return r


# --------------------------------------------------------------------------
# Cases against one running program (default configuration)

def t_duplicate_and_deleted_then_again(c):
    first = stored(c.upload(JPEG, "dup.jpg"), "image", rf"dup_{STAMP}\.jpg")
    dup = c.upload(JPEG, "other.jpg")
    check(dup == {"dup": True, "ok": True, "saved": first["saved"]}, f"duplicate reply: {dup}")
    check([n for n in c.entries("image") if n.startswith(("dup_", "other_"))] == [first["saved"]],
          f"second file stored: {c.entries('image')}")
    os.remove(first["path"])
    again = stored(c.upload(JPEG, "dup.jpg"), "image", rf"dup_{STAMP}(_\d+)?\.jpg")
    with open(again["path"], "rb") as f:
        check(f.read() == JPEG, "content differs")


def t_naming_from_request(c):
    r = stored(c.upload(PNG, "file.bin", query="?name=a.png"), "image", rf"a_{STAMP}\.png")
    check(r["path"] == os.path.join(c.recv, "image", r["saved"]), r)
    stored(c.upload(b"some bytes", None, query="?name=q.txt"), "text", rf"q_{STAMP}\.txt")
    stored(c.upload(b"\x01\x02 no name"), "file", rf"file_\d{{6}}_{STAMP}\.bin")
    stored(c.upload(JPEG[:-1] + b"\x01"), "image", rf"file_\d{{6}}_{STAMP}\.bin")
    stored(c.upload(b"cn", "%E5%9B%BE.jpg"), "image", rf"图_{STAMP}\.jpg")
    stored(c.upload(b"plus", "a+b.txt"), "text", rf"a\+b_{STAMP}\.txt")
    stored(c.upload(b"plus space", "a+b%20c.txt"), "text", rf"a b c_{STAMP}\.txt")
    stored(c.upload(b"slash", "x%2F..%2Fy.txt"), "text", rf"x_.._y_{STAMP}\.txt")


def t_phone_cleanup_and_share_link(c):
    r = stored(c.upload(JPEG + b"phone", "IMG_0001", direction="phone"), "image", rf"IMG_0001_{STAMP}\.jpg")
    shared = os.path.join(c.recv, "ToPhone", r["saved"])
    check(os.path.exists(shared), f"not in the share area: {os.listdir(os.path.join(c.recv, 'ToPhone'))}")
    check(os.stat(shared).st_ino == os.stat(r["path"]).st_ino, "share item is not a hard link")
    stored(c.upload(PNG + b"shot", "Screenshot_20240101_123456_com.example.app.png", direction="phone"),
           "image", rf"Screenshot_{STAMP}\.png")
    lan = stored(c.upload(PNG + b"lan", "Shot_com.example.app.png", direction="lan"),
                 "image", rf"Shot_com\.example\.app_{STAMP}\.png")
    check(not os.path.exists(os.path.join(c.recv, "ToPhone", lan["saved"])), "lan item was shared")


def t_large_text_reaches_clipboard_whole(c):
    c.clear_clips()
    text = ("第%05d行 some text to fill the line\n" * 3000)
    body = (text % tuple(range(3000))).encode()[:70000]
    r = stored(c.upload(body, "long.txt", direction="phone"), "text", rf"long_{STAMP}\.txt")
    with open(r["path"], "rb") as f:
        check(f.read() == body, "stored text differs")
    clips = wait_until(lambda: c.clips() or None, 10, what="a clipboard copy")
    check(clips == [body], f"clipboard got {[len(x) for x in clips]} bytes, want [70000]")


def t_empty_body(c):
    r = stored(c.upload(b"", "nothing.dat"), "file", rf"nothing_{STAMP}\.dat")
    check(os.path.getsize(r["path"]) == 0, "not empty")
    dup = c.upload(b"", "again.dat")
    check(dup == {"dup": True, "ok": True, "saved": r["saved"]}, f"second empty body: {dup}")


def t_method_and_size_limit(c):
    r = c.host.http("GET", "/upload")
    check((r.status, r.json()) == (405, {"ok": False, "error": "method_not_allowed"}), (r.status, r.text))
    out = c.host.run([sys.executable, "-c", RAW_CLIENT, str(4 * 1024 ** 3 + 1), "-1"]).stdout
    check(out.startswith("HTTP/1.1 200"), f"reply: {out[:200]!r}")
    body = out[out.index("{"):out.rindex("}") + 1]
    check(json.loads(body) == {"error": "http: request body too large", "ok": False}, body)
    check(c.staging_empty(), f"staging left: {c.entries('.tmp')}")


def t_foreign_pages_cannot_upload(c):
    # A page of another site may not post into the receive folder or the
    # clipboard; the program's own page (same origin) and clients that send
    # no Origin at all (phone apps, desktops, curl) may.
    before = c.entries("text")
    for origin in ("http://evil.example", "null", "http://127.0.0.1:9999"):
        r = c.host.http("POST", "/upload", body=b"from a foreign page",
                        headers={"X-Filename": "evil.txt", "Origin": origin})
        check((r.status, r.json()) == (403, {"ok": False, "error": "cross_origin_forbidden"}), (origin, r.status, r.text))
    check(c.entries("text") == before, f"stored anyway: {c.entries('text')}")
    r = c.host.http("POST", "/upload", body=b"from our own page",
                    headers={"X-Filename": "own.txt", "Origin": "http://127.0.0.1:8899"})
    check(r.status == 200 and r.json()["ok"] is True, (r.status, r.text))
    stored(c.upload(b"from a phone app", "app.txt"), "text", rf"app_{STAMP}\.txt")


def t_disconnect_mid_body(c):
    before = {d: c.entries(d) for d in ("image", "video", "text", "file")}
    c.host.run([sys.executable, "-c", RAW_CLIENT, str(50 * 1024 * 1024), str(3 * 1024 * 1024)])
    wait_until(c.staging_empty, 10, what="the staging file to go")
    after = {d: c.entries(d) for d in ("image", "video", "text", "file")}
    check(before == after, f"files appeared: {before} -> {after}")
    # The server goes on serving.
    stored(c.upload(b"after the cut", "after.txt"), "text", rf"after_{STAMP}\.txt")


def t_2001_uploads(c):
    # A fresh program: the duplicate table starts empty.
    c.start()
    reqs = [{"body": "item %d" % i, "headers": {"X-Filename": "n%d.dat" % i}} for i in range(2001)]
    replies = c.bulk(reqs)
    check(all(r.get("ok") and "dup" not in r for r in replies), "an upload was not stored")
    again = c.bulk([{"body": "item 0", "headers": {"X-Filename": "n0.dat"}},
                    {"body": "item 500", "headers": {"X-Filename": "n500.dat"}},
                    {"body": "item 501", "headers": {"X-Filename": "n501.dat"}},
                    {"body": "item 2000", "headers": {"X-Filename": "n2000.dat"}}])
    check("dup" not in again[0] and again[0]["ok"], f"oldest was still known: {again[0]}")
    check("dup" not in again[1] and again[1]["ok"], f"501st oldest was still known: {again[1]}")
    check(again[2] == {"dup": True, "ok": True, "saved": replies[501]["saved"]}, f"{again[2]}")
    check(again[3] == {"dup": True, "ok": True, "saved": replies[2000]["saved"]}, f"{again[3]}")


# --------------------------------------------------------------------------
# Cases that need their own configuration or start-up

def t_clip_sync_off(c):
    c.start({"clip_sync": False})
    c.clear_clips()
    r = stored(c.upload(b"quiet text", "q.txt", direction="phone"), "text", rf"q_{STAMP}\.txt")
    with open(r["path"], "rb") as f:
        check(f.read() == b"quiet text", "stored text differs")
    # A copy task starts before its reply is written; after twenty more text
    # uploads and a clean exit, any copy would have shown up.
    more = c.bulk([{"body": "quiet %d" % i, "headers": {"X-Filename": "q%d.txt" % i}} for i in range(20)])
    check(all(x.get("type") == "text" for x in more), f"replies: {more}")
    c.stop()
    check(c.copies_started() == [], f"clipboard touched with clip_sync off: {c.copies_started()}")
    c.start()


def t_stale_staging(c):
    c.stop()
    tmp = os.path.join(c.host.recv_dir, ".tmp")
    os.makedirs(tmp, exist_ok=True)
    old = time.time() - 3600

    def plant(name, mtime):
        p = os.path.join(tmp, name)
        with open(p, "wb") as f:
            f.write(b"x")
        os.utime(p, (mtime, mtime))
        return p

    stale = plant("up_111.part", old)
    keep_other = plant("keep.part", old)
    future = plant("up_222.part", time.time() + 3600)
    c.start()
    wait_until(lambda: not os.path.exists(stale), 10, what="the stale staging file to go")
    check(os.path.exists(keep_other) and os.path.exists(future), f"removed too much: {os.listdir(tmp)}")
    # A second launch hands over to the running one and leaves its files alone.
    late = plant("up_333.part", old)
    second = c.host.start_app(wait=False)
    check(second.wait(20) == 0, f"second launch exited {second.returncode}\n{second.tail()}")
    check(os.path.exists(late), "the second launch removed the running instance's staging file")
    check(c.app.alive, "the first instance died")
    for p in (keep_other, future, late):
        os.remove(p)


def t_full_disk(c):
    base = tempfile.mkdtemp(prefix="vsup-tmpfs.")
    small, tiny = os.path.join(base, "recv"), os.path.join(base, "tiny")
    try:
        mount_tmpfs(small, "2m")
        mount_tmpfs(tiny, "512k")
        recv = os.path.join(small, "VeltoSend")
        os.makedirs(recv)
        # The "file" folder lives on another, smaller volume: a move there
        # is a copy, which can fail half way.
        os.symlink(tiny, os.path.join(recv, "file"))
        c.start({"recv_dir": recv})
        # A little more than the receive volume holds, so that the reply still
        # reaches the client (the server reads ahead of a failing write).
        big = bytes(range(256)) * (4 * (2048 + 200))
        r = c.upload(big, "big.bin")
        check(r.get("ok") is False and "No space left on device" in r.get("error", ""), f"reply: {r}")
        check(c.staging_empty(), f"staging left: {c.entries('.tmp')}")
        mid = bytes(range(256)) * (4 * 1024)  # 1 MiB: fits the staging volume, not the type folder
        r = c.upload(mid, "mid.bin")
        check(r.get("ok") is False and "No space left on device" in r.get("error", ""), f"reply: {r}")
        check(c.staging_empty(), f"staging left: {c.entries('.tmp')}")
        check(os.listdir(tiny) == [], f"partial file in the type folder: {os.listdir(tiny)}")
        # Nothing was remembered: the same small content is stored, not a duplicate.
        ok = stored(c.upload(mid[:100000], "small.bin"), "file", rf"small_{STAMP}\.bin")
        check(os.path.getsize(os.path.join(tiny, ok["saved"])) == 100000, "small file size")
        ok2 = c.upload(mid[:100000], "small.bin")
        check(ok2.get("dup") is True, f"second small upload: {ok2}")
        stored(c.upload(b"text after the fault", "t.txt"), "text", rf"t_{STAMP}\.txt")
    finally:
        c.stop()
        umount(tiny)
        umount(small)
        subprocess.run(["rm", "-rf", base], check=False)


def main():
    if not os.environ.get("VELTOSEND_BIN"):
        print("VELTOSEND_BIN is not set", file=sys.stderr)
        return 2
    shared = [t_duplicate_and_deleted_then_again, t_naming_from_request, t_phone_cleanup_and_share_link,
              t_large_text_reaches_clipboard_whole, t_empty_body, t_method_and_size_limit,
              t_foreign_pages_cannot_upload, t_disconnect_mid_body]
    own = [t_2001_uploads, t_clip_sync_off, t_stale_staging, t_full_disk]
    passed = failed = 0
    with LoopbackHost("vsup") as host:
        ctx = Ctx(host, tempfile.mkdtemp(prefix="work.", dir=host.owner.tmp))
        ctx.start()
        for t in shared + own:
            try:
                t(ctx)
                passed += 1
                print(f"PASS {t.__name__}")
            except (AssertionError, LabError, subprocess.SubprocessError, OSError, ValueError):
                failed += 1
                print(f"FAIL {t.__name__}\n{traceback.format_exc()}")
                if ctx.app is not None:
                    print(ctx.app.tail())
                if ctx.app is None or not ctx.app.alive:
                    ctx.start()
        ctx.stop()
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
