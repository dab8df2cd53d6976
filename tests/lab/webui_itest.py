#!/usr/bin/env python3
"""The local web UI routes against the real program.

Runs $VELTOSEND_BIN on h1 of a two-host lab (prefix "vsui"); h2 is a second
computer on the LAN that only sends requests. Fake `xclip` and `xdg-open` on
PATH record what the program puts on the clipboard and what it opens; a fake
`gdbus` always fails, so revealing falls back to opening the folder. The relay
points at a closed port on the host's own loopback, so pairing calls fail at
once and never leave the namespace.

Usage: sudo VELTOSEND_BIN=./build/veltosend python3 tests/lab/webui_itest.py
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netlab import LabError, Lab, wait_until  # noqa: E402

PAGES = os.path.join(HERE, "..", "..", "src", "webui", "pages")
ASSEMBLE_PAGE = os.path.join(HERE, "..", "..", "cmake", "AssemblePage.cmake")
DEFAULT_HINT = "维托速递已在运行，手机可自动发现此电脑"
START_NOTICE_HINT = "维托速递 · 已在运行, 手机可自动发现此电脑"
BROADCAST = {"ok": True, "ip": "", "name": "共享区（广播）", "kind": "broadcast"}
JPEG = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 4
CLOSED_RELAY = "http://127.0.0.1:9"

FAKE_XCLIP = """#!/bin/sh
f="$VSUI_LOG_DIR/clip.$(date +%s%N).$$"
cat > "$f.tmp" && mv "$f.tmp" "$f"
"""
FAKE_XDG_OPEN = """#!/bin/sh
f="$VSUI_LOG_DIR/open.$(date +%s%N).$$"
printf '%s\\n' "$@" > "$f.tmp" && mv "$f.tmp" "$f"
"""
FAKE_GDBUS = "#!/bin/sh\nexit 1\n"

SNAPSHOT_TYPES = {
    "ok": bool, "is_local": bool, "version": str, "name": str, "os": str, "url": str,
    "recv_dir": str, "autostart": bool, "hint": str, "topc": list, "received": list,
    "devices": list, "settings_open": bool, "storage_used": int, "storage_total": int,
    "clip_sync": bool, "notify_popup": bool, "clip_preview": str, "clip_time": int,
    "auto_cleanup": bool, "circle_name": str, "send_target": dict, "pair": dict, "update": dict,
    "relay_url": str, "host_names": list, "pushes": list,
    "access": dict, "refuse_unencrypted": bool,
}


def check(cond, msg):
    if not cond:
        raise AssertionError(msg)


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


class Ctx:
    def __init__(self, lab):
        self.h1, self.h2 = lab.hosts
        self.log_dir = tempfile.mkdtemp(prefix="log.", dir=lab.tmp)
        self.bin_dir = tempfile.mkdtemp(prefix="bin.", dir=lab.tmp)
        for name, text in (("xclip", FAKE_XCLIP), ("xdg-open", FAKE_XDG_OPEN), ("gdbus", FAKE_GDBUS)):
            p = os.path.join(self.bin_dir, name)
            with open(p, "w") as f:
                f.write(text)
            os.chmod(p, 0o755)
        for d in (lab.tmp, self.log_dir, self.bin_dir):
            os.chmod(d, 0o755)
        self.recv = self.h1.recv_dir
        self.topc = os.path.join(self.recv, "ToPhone")
        self.app = None

    def start(self):
        os.makedirs(self.h1.config_dir, exist_ok=True)
        with open(self.h1.config_path, "w") as f:
            # The page open to the whole LAN, as before approvals existed: these
            # cases are about the routes themselves (access_itest covers approvals).
            json.dump({"relay_url": CLOSED_RELAY, "lan_page_access": "open"}, f)
        env = {"PATH": self.bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "VSUI_LOG_DIR": self.log_dir}
        self.app = self.h1.start_app(env=env)

    # -- requests to h1, from h1 itself (loopback) or from h2 (LAN)
    def req(self, method, path, body=None, headers=None, lan=False, timeout=10.0):
        if lan:
            return self.h2.http(method, path, body=body, headers=headers, host_ip=self.h1.ip, timeout=timeout)
        return self.h1.http(method, path, body=body, headers=headers, timeout=timeout)

    def call(self, path, body=None, method="POST", lan=False, timeout=10.0):
        r = self.req(method, path, body=body, lan=lan, timeout=timeout)
        check(r.status == 200, f"{method} {path}: {r.status} {r.text}")
        check(r.header("Content-Type") == "application/json; charset=utf-8", f"{path}: {r.header('Content-Type')}")
        return r.json()

    def state(self, lan=False):
        return self.call("/api/ui/state", method="GET", lan=lan)

    def config(self):
        with open(self.h1.config_path) as f:
            return json.load(f)

    # -- files in h1's folders
    def put(self, folder, name, data):
        d = os.path.join(self.recv, folder)
        os.makedirs(d, exist_ok=True)
        p = os.path.join(d, name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    # -- what the fake desktop tools saw
    def logged(self, kind):
        out = []
        for n in sorted(os.listdir(self.log_dir)):
            if n.startswith(kind + ".") and not n.endswith(".tmp"):
                with open(os.path.join(self.log_dir, n), "rb") as f:
                    out.append(f.read())
        return out

    def clear_logs(self):
        for n in os.listdir(self.log_dir):
            os.remove(os.path.join(self.log_dir, n))


# --------------------------------------------------------------------------
# Page and state routes

def t_snapshot_local_and_from_lan(c):
    for lan in (False, True):
        s = c.state(lan=lan)
        check(set(s) == set(SNAPSHOT_TYPES), f"keys differ: {sorted(set(s) ^ set(SNAPSHOT_TYPES))}")
        for k, t in SNAPSHOT_TYPES.items():
            ok = is_int(s[k]) if t is int else isinstance(s[k], t)
            check(ok, f"{k}: {type(s[k]).__name__} is not {t.__name__}")
        check(s["is_local"] is (not lan), f"is_local {s['is_local']} (lan={lan})")
        check(s["ok"] is True and s["os"] == "Linux" and s["version"] == "4.0.1", s)
        # Empty until the start notice replaces it, shortly after start-up.
        check(s["hint"] in (DEFAULT_HINT, START_NOTICE_HINT), f"hint {s['hint']!r}")
        check(s["name"] == c.h1.computer_name, s["name"])
        check(s["url"] == f"http://{c.h1.ip}:8899", s["url"])
        check(s["recv_dir"] == c.recv, s["recv_dir"])
        check(s["circle_name"] == "局域网设备" and s["clip_sync"] and s["notify_popup"] and s["settings_open"]
              and not s["auto_cleanup"], s)
        check(set(s["send_target"]) == {"ip", "name", "kind"} and s["send_target"]["kind"] == "broadcast",
              s["send_target"])
        check({"code", "expires_in", "relay", "bonds", "qr"} <= set(s["pair"]), s["pair"])
        check(s["pair"]["relay"] == CLOSED_RELAY, s["pair"])
        check(s["update"] == {"status": "idle", "latest": "", "notes": "", "message": "", "checked_at": 0},
              s["update"])
        check(any(d.get("self") for d in s["devices"]), f"no own device row: {s['devices']}")


def assembled_page(name):
    """The page as the build assembles it from its parts in src/webui/pages/<name>/."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, name + ".html")
        subprocess.run(["cmake", "-DIN=" + os.path.join(PAGES, name, name + ".html"), "-DOUT=" + out,
                        "-P", ASSEMBLE_PAGE], check=True, capture_output=True)
        with open(out, "rb") as f:
            return f.read()


def t_pages_are_the_embedded_files(c):
    for route, name in (("/ui", "main"), ("/detail", "detail")):
        fname = name + ".html"
        want = assembled_page(name)
        for lan in (False, True):
            r = c.req("GET", route, lan=lan)
            check(r.status == 200, f"{route}: {r.status}")
            check(r.header("Content-Type") == "text/html; charset=utf-8", r.header("Content-Type"))
            check(r.header("Cache-Control") == "no-cache", r.header("Cache-Control"))
            check(r.body == want, f"{route}: {len(r.body)} bytes differ from the assembled {fname} ({len(want)})")
    check(c.req("GET", "/ui/").status == 404, "/ui/ answered as the page")


def t_qr_is_a_256_png_whatever_the_query(c):
    bodies = []
    for path in ("/api/ui/qr", "/api/ui/qr?t=1712345678901", "/api/ui/qr?x=y&z"):
        r = c.req("GET", path)
        check(r.status == 200 and r.header("Content-Type") == "image/png", (path, r.status, r.header_list))
        check(r.header("Cache-Control") == "no-cache", r.header("Cache-Control"))
        check(r.body[:8] == b"\x89PNG\r\n\x1a\n" and r.body[12:16] == b"IHDR", f"{path}: not a PNG")
        check(struct.unpack(">II", r.body[16:24]) == (256, 256), f"{path}: {struct.unpack('>II', r.body[16:24])}")
        bodies.append(r.body)
    check(bodies[0] == bodies[1] == bodies[2], "the query string changed the image")


def t_guards_from_the_lan(c):
    def refused(r, status, error):
        check((r.status, r.json()) == (status, {"ok": False, "error": error}), (r.status, r.text))

    refused(c.req("POST", "/api/ui/open", body="{}", lan=True), 403, "local_only")
    refused(c.req("GET", "/api/ui/open", lan=True), 403, "local_only")
    refused(c.req("POST", "/api/ui/copy-addr", lan=True), 403, "local_only")
    # The relay address: the device secret goes there, so the LAN may not move it.
    refused(c.req("POST", "/api/ui/relay-url", body='{"relay_url":"https://elsewhere.example"}', lan=True),
            403, "local_only")
    check(c.config().get("relay_url") == CLOSED_RELAY, c.config())
    refused(c.req("GET", "/api/ui/rescan"), 405, "method_not_allowed")
    refused(c.req("POST", "/api/ui/prefs", body="{}", lan=True, headers={"Origin": "http://evil.example"}),
            403, "cross_origin_forbidden")
    # Changing routes without the local guard are open to the LAN.
    r = c.req("POST", "/api/ui/settings-open", body='{"open":false}', lan=True,
              headers={"Origin": f"http://{c.h1.ip}:8899"})
    check((r.status, r.json()) == (200, {"ok": True}), (r.status, r.text))
    check(c.config().get("settings_open") is False, c.config())
    check(c.call("/api/ui/rescan", lan=True) == {"ok": True}, "rescan")
    check(c.state()["hint"] == "正在重新扫描局域网设备...", c.state()["hint"])
    check(c.call("/api/ui/settings-open", '{"open":true}') == {"ok": True}, "settings-open")


# --------------------------------------------------------------------------
# Item routes

def t_last_with_nothing_received_and_default_hint(c):
    # Before the start notice sets it, the hint is empty and reads as the default.
    s = c.state()
    check(s["hint"] in (DEFAULT_HINT, START_NOTICE_HINT), f"hint {s['hint']!r}")
    if s["hint"] != DEFAULT_HINT:
        print("note: the start notice came before the first snapshot; default hint not observed")
    r = c.call("/api/ui/last", method="GET")
    check(r == {"ok": False, "name": "", "type": "", "path": "", "body": "", "size": 0, "mtime": 0, "dir": ".",
                "url": f"http://{c.h1.ip}:8899"}, r)


def t_resolution_refusals(c):
    c.put("image", "a.jpg", JPEG)
    os.makedirs(os.path.join(c.recv, "file", "adir"), exist_ok=True)
    with open(os.path.join(c.h1.config_dir, "outside.txt"), "w") as f:
        f.write("not to be served")
    shared = c.put("ToPhone", "only-shared.txt", b"shared")
    # The type comes from the name; only "topc" exactly is the share side.
    for q, want in (("side=recv&name=a.jpg", JPEG), ("side=TOPC&name=a.jpg", JPEG),
                    ("side=topc&name=only-shared.txt&type=image", b"shared")):
        ok = c.req("GET", "/api/ui/download?" + q)
        check(ok.status == 200 and ok.body == want, (q, ok.status, ok.text[:80]))
    for q in ("side=recv&name=a.jpg&type=images", "side=recv&name=a.jpg&type=file",
              "side=recv&name=a.jpg&type=..%2Fimage", "side=recv&name=..&type=image",
              "side=recv&name=%20%20&type=image", "side=recv&name=..%2F..%2F.config%2FVeltoSend%2Foutside.txt",
              "side=recv&name=..%5Cimage%5Ca.jpg&type=image", "side=recv&name=adir&type=file",
              "side=topc&name=a.jpg&type=image", "side=TOPC&name=only-shared.txt"):
        r = c.req("GET", "/api/ui/download?" + q)
        check((r.status, r.body) == (404, b"404 page not found\n"), f"{q}: {r.status} {r.text[:80]}")
    r = c.call("/api/ui/delete-topc?name=..%2Fimage%2Fa.jpg")
    check(r == {"ok": False}, r)
    check(os.path.exists(os.path.join(c.recv, "image", "a.jpg")), "a.jpg removed through the share side")
    os.remove(os.path.join(c.recv, "image", "a.jpg"))
    os.remove(shared)


def t_delete_counts_and_hints(c):
    a = c.put("image", "d1.jpg", JPEG)
    b = c.put("text", "d2.txt", b"two")
    s = c.put("ToPhone", "s.txt", b"shared")
    body = json.dumps({"side": "recv", "items": [{"name": "d1.jpg", "type": "image"},
                                                 {"name": "gone.jpg", "type": "image"},
                                                 {"name": "d2.txt", "type": "text"}]})
    check(c.call("/api/ui/delete", body, lan=True) == {"ok": True, "count": 2}, "delete of three")
    check(not os.path.exists(a) and not os.path.exists(b), "files left")
    check(c.state()["hint"] == "已删除 2 项", c.state()["hint"])
    r = c.call("/api/ui/delete", json.dumps({"side": "recv", "items": [{"name": "gone.jpg", "type": "image"}]}))
    check(r == {"ok": False, "count": 0}, r)
    check(c.state()["hint"] == "已删除 2 项", "the hint changed without a deletion")
    check(c.call("/api/ui/delete", "{not json") == {"ok": False, "count": 0}, "malformed delete")
    # The share side ignores the type.
    r = c.call("/api/ui/delete", json.dumps({"side": "topc", "items": [{"name": "s.txt", "type": "video"}]}))
    check(r == {"ok": True, "count": 1} and not os.path.exists(s), r)
    s2 = c.put("ToPhone", "s2.txt", b"shared")
    check(c.call("/api/ui/delete-topc?name=s2.txt", lan=True) == {"ok": True}, "delete-topc")
    check(not os.path.exists(s2) and c.state()["hint"] == "已删除 s2.txt", c.state()["hint"])


def t_preview_caps_and_sniffing(c):
    c.put("file", "photo", JPEG)              # an image by its bytes only
    c.put("text", "t.txt", b"plain text")
    c.put("image", "big.jpg", JPEG + b"\0" * (16 * 1024 * 1024 + 1 - len(JPEG)))
    c.put("image", "edge.jpg", JPEG + b"\0" * (16 * 1024 * 1024 - len(JPEG)))
    r = c.req("GET", "/api/ui/preview?side=recv&name=photo&type=file", lan=True)
    check(r.status == 200 and r.body == JPEG, (r.status, r.text[:80]))
    check(r.header("Cache-Control") == "max-age=60", r.header("Cache-Control"))
    check(r.header("Content-Type") == "image/jpeg", r.header("Content-Type"))
    edge = c.req("GET", "/api/ui/preview?side=recv&name=edge.jpg&type=image", timeout=30)
    check(edge.status == 200 and len(edge.body) == 16 * 1024 * 1024, (edge.status, len(edge.body)))
    for q in ("side=recv&name=big.jpg&type=image", "side=recv&name=t.txt&type=text", "side=recv&name=nothing.jpg"):
        r = c.req("GET", "/api/ui/preview?" + q)
        check((r.status, r.body) == (404, b"404 page not found\n"), f"{q}: {r.status}")
    for n in ("file/photo", "text/t.txt", "image/big.jpg", "image/edge.jpg"):
        os.remove(os.path.join(c.recv, n))


def t_download_is_get_only(c):
    data = b"%PDF-1.4 report"
    c.put("file", "r\u00e9port.pdf", data)
    q = "/api/ui/download?side=recv&name=r%C3%A9port.pdf&type=file"
    for m in ("HEAD", "POST"):
        r = c.req(m, q)
        check(r.status == 405, f"{m}: {r.status}")
        if m != "HEAD":
            check(r.body == b"method not allowed\n", r.body)
    r = c.req("GET", q, lan=True)
    check(r.status == 200 and r.body == data, (r.status, r.body[:40]))
    check(r.header("Content-Disposition") == "attachment; filename=\"r_port.pdf\"; filename*=UTF-8''r%C3%A9port.pdf",
          r.header("Content-Disposition"))
    check(r.header("X-Content-Type-Options") == "nosniff" and r.header("Content-Security-Policy") == "sandbox",
          (r.header("X-Content-Type-Options"), r.header("Content-Security-Policy")))
    check(r.header("Content-Type") == "application/pdf", r.header("Content-Type"))
    os.remove(os.path.join(c.recv, "file", "r\u00e9port.pdf"))


def t_copy_text_fallbacks(c):
    c.clear_logs()
    c.put("file", "NOTES.TXT", "上 case txt".encode())
    check(c.call("/api/ui/copy-text", json.dumps({"name": "NOTES.TXT", "type": "file"})) == {"ok": True}, "copy")
    check(c.logged("clip") == ["上 case txt".encode()], c.logged("clip"))
    s = c.state()
    check(s["hint"] == "已复制：「上 case txt」" and s["clip_preview"] and s["clip_time"] > 0, s["hint"])
    # Nothing received as text yet: nothing to fall back on.
    check(c.call("/api/ui/copy-text", '{"name":"none.txt","type":"text"}') == {"ok": False}, "no fallback")
    # A received text becomes the fallback (clipboard sync off, so only the route copies).
    check(c.call("/api/ui/prefs", '{"clip_sync":false}') == {"ok": True}, "prefs")
    r = c.h1.http("POST", "/upload", body="the last text".encode(), headers={"X-Filename": "last.txt"})
    check(r.status == 200 and r.json().get("type") == "text", r.text)
    last = c.call("/api/ui/last", method="GET")
    check(last["ok"] and last["type"] == "text" and last["body"] == "the last text", last)
    c.clear_logs()
    check(c.call("/api/ui/copy-text", '{"name":"none.txt","type":"text"}') == {"ok": True}, "fallback")
    check(c.logged("clip") == [b"the last text"], c.logged("clip"))
    check(c.call("/api/ui/prefs", '{"clip_sync":true}') == {"ok": True}, "prefs")
    c.clear_logs()
    check(c.call("/api/ui/copy-addr") == {"ok": True}, "copy-addr")
    check(c.logged("clip") == [f"http://{c.h1.ip}:8899".encode()], c.logged("clip"))
    os.remove(os.path.join(c.recv, "file", "NOTES.TXT"))


def t_open_folder_open_and_reveal(c):
    c.clear_logs()

    def opened_next(n):
        return wait_until(lambda: len(c.logged("open")) >= n and c.logged("open"), 10, what=f"{n} xdg-open calls")

    check(c.call("/api/ui/open-folder", " topc \n") == {"ok": True}, "open-folder topc")
    check(opened_next(1)[-1] == (c.topc + "\n").encode(), c.logged("open"))
    check(c.call("/api/ui/open-folder", "") == {"ok": True}, "open-folder")
    check(opened_next(2)[-1] == (c.recv + "\n").encode(), c.logged("open"))
    p = c.put("image", "o.jpg", JPEG)
    check(c.call("/api/ui/open", '{"name":"o.jpg","type":""}') == {"ok": True}, "open")
    check(opened_next(3)[-1] == (p + "\n").encode(), c.logged("open"))
    check(c.call("/api/ui/reveal", '{"side":"topc","name":"missing"}') == {"ok": True}, "reveal")
    check(opened_next(4)[-1] == (c.topc + "\n").encode(), c.logged("open"))
    os.remove(p)


# --------------------------------------------------------------------------
# Command routes

def t_send_target_broadcast(c):
    for body in ('{"ip":"broadcast"}', json.dumps({"ip": c.h1.ip, "name": "me", "kind": "desktop"}), "{}"):
        r = c.call("/api/ui/send-target", body, lan=True)
        check(r == BROADCAST, f"{body}: {r}")
    check(c.state()["send_target"] == {k: v for k, v in BROADCAST.items() if k != "ok"}, c.state()["send_target"])


def t_share_text_empty(c):
    for body in (" \n\t \r\n", ""):
        check(c.call("/api/ui/share-text", body) == {"ok": False, "error": "empty"}, repr(body))
    check(os.listdir(c.topc) == [], os.listdir(c.topc))


def t_prefs_partial_and_malformed(c):
    check(c.call("/api/ui/prefs", json.dumps({"auto_cleanup": True, "circle_name": " 家里 "}), lan=True)
          == {"ok": True}, "prefs")
    before = c.config()
    check(before["auto_cleanup"] is True and before["circle_name"] == "家里", before)
    check(c.call("/api/ui/prefs", '{"clip_sync":false,"notify_popup":null,"circle_name":""}') == {"ok": True}, "")
    after = c.config()
    want = dict(before, clip_sync=False)
    check(after == want, f"only clip_sync should change: {before} -> {after}")
    for bad in ("{broken", "[1,2]", '{"clip_sync":"yes","auto_cleanup":1}', "x" * 20000):
        check(c.call("/api/ui/prefs", bad) == {"ok": True}, f"malformed body {bad[:20]!r}")
        check(c.config() == want, f"{bad[:20]!r} changed the configuration: {c.config()}")
    s = c.state()
    check((s["clip_sync"], s["auto_cleanup"], s["circle_name"], s["notify_popup"]) == (False, True, "家里", True), s)
    c.call("/api/ui/prefs", '{"clip_sync":true,"auto_cleanup":false}')


def t_alias_set_and_removed(c):
    check(c.call("/api/ui/alias", '{"ip":"","name":"x"}') == {"ok": False}, "empty ip")
    check(c.call("/api/ui/alias", '{"ip":"192.168.77.2","name":" 客厅 "}', lan=True) == {"ok": True}, "set")
    check((c.config().get("device_aliases") or {}).get("192.168.77.2") == "客厅", c.config())
    check(c.call("/api/ui/alias", '{"ip":"192.168.77.2","name":""}') == {"ok": True}, "remove")
    check("192.168.77.2" not in (c.config().get("device_aliases") or {}), c.config())


def t_unpair_unknown_bond(c):
    check(c.call("/api/ui/unpair", '{"bond_id":"no-such-bond"}', lan=True) == {"ok": True}, "unpair")
    check(c.call("/api/ui/unpair", "") == {"ok": True}, "unpair without a body")
    r = c.call("/api/ui/pair-start")
    check(r["ok"] is False and r.get("error"), r)
    r = c.req("GET", "/api/ui/pair-qr")
    check((r.status, r.body) == (404, b"no pair\n"), (r.status, r.body))


def t_pickers_without_a_window(c):
    check(c.call("/api/ui/pick-recv-dir") == {"ok": False, "path": ""}, "pick-recv-dir")
    check(c.call("/api/ui/pick-share") == {"ok": False, "count": 0}, "pick-share")
    check(c.call("/api/ui/pick-images") == {"ok": False, "count": 0}, "pick-images")
    check(c.state()["recv_dir"] == c.recv, "receive folder changed")


def t_export_names_the_items(c):
    c.put("image", "x.png", b"\x89PNG\r\n\x1a\n" + bytes(16))
    r = c.req("GET", "/api/ui/export", lan=True)
    check(r.status == 200 and r.header("Content-Disposition") == 'attachment; filename="veltosend-log.json"',
          r.header_list)
    j = r.json()
    check(j["version"] == "4.0.1" and j["url"] == f"http://{c.h1.ip}:8899", j)
    check(any(x["name"] == "x.png" for x in j["received"]), j["received"])
    os.remove(os.path.join(c.recv, "image", "x.png"))


def main():
    if not os.environ.get("VELTOSEND_BIN"):
        print("VELTOSEND_BIN is not set", file=sys.stderr)
        return 2
    # Order matters for the first two (a fresh program) and for copy-text
    # (nothing received as text before it).
    tests = [t_last_with_nothing_received_and_default_hint, t_snapshot_local_and_from_lan, t_pages_are_the_embedded_files,
             t_qr_is_a_256_png_whatever_the_query, t_guards_from_the_lan, t_resolution_refusals,
             t_delete_counts_and_hints, t_preview_caps_and_sniffing, t_download_is_get_only,
             t_copy_text_fallbacks, t_open_folder_open_and_reveal, t_send_target_broadcast, t_share_text_empty,
             t_prefs_partial_and_malformed, t_alias_set_and_removed, t_unpair_unknown_bond,
             t_pickers_without_a_window, t_export_names_the_items]
    passed = failed = 0
    with Lab(2, prefix="vsui") as lab:
        c = Ctx(lab)
        c.start()
        for t in tests:
            try:
                t(c)
                passed += 1
                print(f"PASS {t.__name__}")
            except (AssertionError, LabError, subprocess.SubprocessError, OSError, ValueError, KeyError):
                failed += 1
                print(f"FAIL {t.__name__}\n{traceback.format_exc()}")
                if not c.app.alive:
                    print(c.app.tail())
                    c.start()
        code = c.h1.stop(c.app)
        if code != 0:
            failed += 1
            print(f"FAIL the program exited {code}\n{c.app.tail()}")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
