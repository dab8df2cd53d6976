#!/usr/bin/env python3
"""Pairing and sending through the internet relay, in the namespace lab.

Three hosts: the relay service (veltosend-relay, next to $VELTOSEND_BIN) runs
in h3 on 192.168.77.3:8787 with a data folder of its own; program A runs in h1
and program B in h2, each with relay_url "http://192.168.77.3:8787" written to
its config.json before it starts.

A and B must share no LAN, as two computers paired over the internet would:
otherwise the beacon and the subnet scan list each other as LAN rows, and a
relay row whose name equals a LAN row's name is not listed. The switch's
ports h1 and h2 are therefore made isolated bridge ports: traffic between h1
and h2 (ARP, beacons, scans, pushes) is not forwarded, while both still reach
h3 and the relay. The suite checks that A cannot reach B on port 8899.

Both programs run with VELTOSEND_TEST_WAN_PERIOD_MS=300 (test-only: the
presence and inbox loop pauses 300 ms between passes instead of 8 s).

The cases run in order and build on each other:
 1. A hosts a pairing and B joins with the code: one bond on each side, the
    pairing hints, no secret or token in the UI state.
 2. A fresh pairing joined with the pasted pairing link replaces that bond.
 3. Each side lists the other as an online "wan" row.
 4. A text and a 5 MiB file sent from A arrive in B's text and file folders
    byte for byte, announced by B's "公网收到" hint.
 4b. Items go end to end: with B stopped, A sends a text and a 50 MiB file
    with markers in them; neither the relay's database nor its item files
    hold a marker or a name, and both arrive whole once B is back.
 5. 80 MiB (sealed, a little more) is refused by A before any relay call,
    and A's hint says the send failed; 80 MiB less 128 KiB goes through.
 5b. An item B cannot store (its file folder is a file) stays at the relay:
    after three tries B's page lists it as a failed arrival with the reason
    ("接收失败：…"), and deleting it there removes it at the relay.
 6. With the relay stopped, unpairing on A still removes A's bond, keeps the
    unpair for the relay in A's config.json and sends A's items back to the
    share area.
 7. B, which heard nothing, sends on the bond while A is stopped; A starts
    again and tells the relay before it fetches anything: the item never
    reaches A, and B's next send fails with the relay's reason.
 8. Neither program printed its device secret, a bond token or its device
    key's secrets.

RelayPostgresSealedTest repeats 4b against a relay on PostgreSQL (a server
of the test's own, tests/lab/pgtemp.py): a dump of the whole database holds
no marker.
"""

import base64
import json
import os
import re
import subprocess
import sys
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netlab import Lab, LabError, relay_binary, sh, sha256_file, wait_until, write_random  # noqa: E402
import pgtemp  # noqa: E402

MiB = 1 << 20
RELAY_PORT = 8787
RELAY_LIMIT = 80 * MiB        # a single item through the relay
PERIOD_MS = 300               # the test-only loop period
STARTUP_HINT = "维托速递 · 已在运行, 手机可自动发现此电脑"


def folder(path):
    try:
        return sorted(os.listdir(path))
    except FileNotFoundError:
        return []


def stamped(base, ext):
    """A received item's name: its base, the time of receipt, a counter when taken."""
    return f"^{re.escape(base)}_\\d{{8}}_\\d{{6}}(_\\d+)?{re.escape(ext)}$"


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class RelayLab(unittest.TestCase):
    """Two programs and a relay; the cases are in the subclasses."""
    seen_secrets = set()  # every secret and token held at some point, for the log check
    lab_prefix = "vsrelay"
    store_url = ""        # PostgreSQL for the relay, or SQLite in its data folder

    @classmethod
    def setUpClass(cls):
        cls.relay_bin = relay_binary()
        cls.lab = cls.enterClassContext(Lab(3, prefix=cls.lab_prefix))
        cls.A, cls.B, cls.R = cls.lab[1], cls.lab[2], cls.lab[3]
        cls.url = f"http://{cls.R.ip}:{RELAY_PORT}"
        cls.name_a, cls.name_b = cls.A.computer_name, cls.B.computer_name
        # Isolated bridge ports forward only to ports that are not isolated.
        for port in ("h1", "h2"):
            sh(["ip", "-n", cls.lab.switch, "link", "set", "dev", port, "type", "bridge_slave",
                "isolated", "on"])
        cls.data = os.path.join(cls.lab.tmp, "relay-data")
        os.makedirs(cls.data)
        cls.relay = cls.start_relay()
        for host in (cls.A, cls.B):
            os.makedirs(host.config_dir, exist_ok=True)
            with open(host.config_path, "w", encoding="utf-8") as f:
                json.dump({"relay_url": cls.url}, f)
        env = {"VELTOSEND_TEST_WAN_PERIOD_MS": str(PERIOD_MS)}
        cls.a = cls.A.start_app(env=env)
        cls.b = cls.B.start_app(env=env)
        # The start-up notice shows as the hint shortly after the server
        # answers; wait for it so that it cannot replace a pairing hint.
        for host in (cls.A, cls.B):
            wait_until(lambda: json.loads(host.http("GET", "/api/ui/state").body)["hint"]
                       == STARTUP_HINT, 10, interval=0.1, what=f"the start-up notice on {host}")
        # The identity is written at start-up, before the server answers.
        cls.id_a = read_json(cls.A.config_path)["device_id"]
        cls.id_b = read_json(cls.B.config_path)["device_id"]

    @classmethod
    def start_relay(cls):
        argv = [cls.relay_bin, "--listen", f"{cls.R.ip}:{RELAY_PORT}", "--data", cls.data]
        if cls.store_url:
            argv += ["--store", cls.store_url]
        p = cls.R.start(argv)
        r = cls.R.wait_http("GET", "/", host_ip=cls.R.ip, port=RELAY_PORT, status=200, proc=p)
        assert r.json().get("service") == "veltosend-relay", r.text
        return p

    # ---- helpers
    def post(self, host, path, body, headers=None, timeout=20):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False)
            headers = dict(headers or {}, **{"Content-Type": "application/json"})
        r = host.http("POST", path, body, headers=headers, timeout=timeout)
        self.assertEqual(r.status, 200, f"{path}: {r.text}")
        return r.json()

    def state_text(self, host):
        r = host.http("GET", "/api/ui/state")
        self.assertEqual(r.status, 200, r.text)
        return r.text

    def state(self, host):
        return json.loads(self.state_text(host))

    def wait_state(self, host, pred, what, timeout=15.0):
        return wait_until(lambda: (lambda s: s if pred(s) else None)(self.state(host)), timeout,
                          interval=0.1, what=what)

    def wan_row(self, host, peer_id):
        rows = [d for d in self.state(host)["devices"] if d.get("ip") == "wan:" + peer_id]
        return rows[0] if rows else None

    def secrets(self):
        """Every device secret and bond token the two programs hold."""
        out = []
        for host in (self.A, self.B):
            c = read_json(host.config_path)
            out.append(c["device_secret"])
            out += [b["token"] for b in (c.get("wan_bonds") or [])]
        self.seen_secrets.update(s for s in out if s)
        return [s for s in out if s]

    def assert_no_secret_in_state(self):
        for host in (self.A, self.B):
            text = self.state_text(host)
            for s in self.secrets():
                self.assertNotIn(s, text, f"a secret or token in the UI state of {host}")
            pair = json.loads(text)["pair"]
            for b in pair["bonds"]:
                self.assertEqual(list(b), ["bond_id", "peer_id", "peer_name", "peer_kind", "encrypted",
                                           "fingerprint"], b)

    def assert_one_bond_each(self):
        """Waits until A and B each hold exactly one bond, with each other;
        returns the bond id (the same on both sides)."""
        sa = self.wait_state(self.A, lambda s: len(s["pair"]["bonds"]) == 1 and s["pair"]["code"] == "",
                             "A's bond, its code cleared")
        sb = self.state(self.B)
        ba, bb = sa["pair"]["bonds"][0], sb["pair"]["bonds"]
        self.assertEqual(len(bb), 1, bb)
        bb = bb[0]
        # Both have keys: the bond holds the far key, shown as its fingerprint.
        fa, fb = sa["pair"]["fingerprint"], sb["pair"]["fingerprint"]
        self.assertRegex(fa, r"^[0-9A-F]{4}( [0-9A-F]{4}){4}$")
        self.assertEqual(ba, {"bond_id": bb["bond_id"], "peer_id": self.id_b, "peer_name": self.name_b,
                              "peer_kind": "desktop", "encrypted": True, "fingerprint": fb})
        self.assertEqual(bb, {"bond_id": ba["bond_id"], "peer_id": self.id_a, "peer_name": self.name_a,
                              "peer_kind": "desktop", "encrypted": True, "fingerprint": fa})
        # Both screens show the same six digits.
        sb = self.wait_state(self.B, lambda s: s["pair"]["safety"], "B's safety code")
        self.assertRegex(sa["pair"]["safety"]["code"], r"^\d{6}$")
        self.assertEqual(sa["pair"]["safety"]["code"], sb["pair"]["safety"]["code"])
        self.assertEqual(sa["pair"]["safety"]["device"], self.name_b)
        # "已配对：<peer>" is set first; the "配对成功" notice that follows shows as the hint
        # (on A a moment after the bond: the pairing's wait at the relay ends at once).
        self.wait_state(self.A, lambda s: s["hint"] == "配对成功 · " + self.name_b, "A's pairing hint")
        self.assertEqual(sb["hint"], "配对成功 · " + self.name_a)
        # The stored bonds carry the token; the UI's do not.
        for host in (self.A, self.B):
            stored = read_json(host.config_path)["wan_bonds"]
            self.assertEqual(len(stored), 1, stored)
            self.assertEqual(stored[0]["bond_id"], ba["bond_id"])
            self.assertTrue(stored[0]["token"])
        self.assert_no_secret_in_state()
        return ba["bond_id"]

    def host_pairing(self):
        r = self.post(self.A, "/api/ui/pair-start", "")
        self.assertTrue(r["ok"], r)
        self.assertRegex(r["code"], r"^\d{6}$")
        self.assertTrue(0 < r["expires_in"] <= 300, r)
        self.assertEqual(r["relay"], self.url)
        self.assertRegex(r["qr"], "^" + re.escape(f"veltosend://pair?c={r['code']}&r={urllib.parse.quote(self.url, safe='')}")
                         + "&k=[0-9a-f]{32}$")
        pair = self.state(self.A)["pair"]
        self.assertEqual((pair["code"], pair["qr"], pair["relay"]), (r["code"], r["qr"], self.url))
        self.assertTrue(0 < pair["expires_in"] <= r["expires_in"], pair)
        return r

    def send_target_b(self):
        t = self.post(self.A, "/api/ui/send-target", {"ip": "wan:" + self.id_b, "name": self.name_b, "kind": "desktop"})
        self.assertTrue(t["ok"], t)
        self.assertEqual(t["ip"], "wan:" + self.id_b)

    def assert_sent_hint(self, item):
        # "已公网发给 <peer>" is set first; the "公网已发" notice that follows shows as the hint.
        # B waits at the relay for its inbox, so it may have fetched the item already
        # and A's delivery check turned the hint into "已送达".
        self.assertIn(self.state(self.A)["hint"],
                      (f"公网已发 · {self.name_b} · {item}", f"已送达 · {self.name_b} · {item}"))

    def relay_items(self):
        return folder(os.path.join(self.data, "items"))

    def pc2phone(self, path, name, timeout=120):
        """POSTs the file to A's "/api/pc2phone" (curl inside A's namespace)."""
        argv = ["curl", "-sS", "--noproxy", "*", "-X", "POST", "--data-binary", f"@{path}",
                "-H", "Content-Type: application/octet-stream",
                "-H", "X-Filename: " + urllib.parse.quote(name, safe=""),
                "http://127.0.0.1:8899/api/pc2phone"]
        return json.loads(self.A.run(argv, timeout=timeout).stdout)

    def wait_arrival(self, kind, before, size=None, timeout=60.0):
        """Waits for one new complete item in B's <kind> folder; returns its name."""
        d = os.path.join(self.B.recv_dir, kind)

        def probe():
            new = [n for n in folder(d) if n not in before and not n.startswith(".")]
            if len(new) != 1:
                return None
            if size is not None and os.path.getsize(os.path.join(d, new[0])) != size:
                return None
            return new[0]
        return wait_until(probe, timeout, what=f"an item in B's {kind} folder")

    def assert_received_hint(self, shown):
        want = f"公网收到「{shown}」来自 {self.name_a}"
        self.wait_state(self.B, lambda s: s["hint"] == want, f"B's hint {want}", timeout=10)

    def relay_bytes(self):
        """Every byte the relay keeps in its data folder (database and item files)."""
        out = bytearray()
        for root, _, files in os.walk(self.data):
            for n in files:
                with open(os.path.join(root, n), "rb") as f:
                    out += f.read()
        return bytes(out)

    def send_sealed_while_b_is_away(self):
        """Stops B, sends a text and a 50 MiB file with markers from A, checks
        what the relay keeps (self.assert_relay_holds_no plaintext), starts B
        and waits for both to arrive whole."""
        self.send_target_b()
        self.assertEqual(self.B.stop(self.b), 0)
        marker = "E2E-MARKER-" + base64.b32encode(os.urandom(10)).decode()
        text = f"公网密文 {marker} 第二行"
        r = self.post(self.A, "/api/ui/share-text", text.encode())
        self.assertEqual(r, {"ok": True})
        src = os.path.join(self.lab.tmp, "fifty.bin")
        write_random(src, 50 * MiB)
        with open(src, "r+b") as f:  # a marker in every MiB
            for k in range(50):
                f.seek(k * MiB + 777)
                f.write(marker.encode())
        name = f"机密计划-{marker[-6:]}.bin"
        r = self.pc2phone(src, name)
        self.assertEqual(r, {"ok": True, "shared": name})
        self.assert_relay_holds_no(marker.encode(), name.encode(), "机密计划".encode())
        text_dir, file_dir = os.path.join(self.B.recv_dir, "text"), os.path.join(self.B.recv_dir, "file")
        text_before, file_before = folder(text_dir), folder(file_dir)
        type(self).b = self.B.start_app(env={"VELTOSEND_TEST_WAN_PERIOD_MS": str(PERIOD_MS)})
        got = self.wait_arrival("file", file_before, size=50 * MiB, timeout=120)
        self.assertRegex(got, stamped(name[:-4], ".bin"))
        self.assertEqual(sha256_file(os.path.join(file_dir, got)), sha256_file(src))
        got = self.wait_arrival("text", text_before, size=len(text.encode()))
        with open(os.path.join(text_dir, got), "rb") as f:
            self.assertEqual(f.read(), text.encode())
        os.unlink(src)

    def assert_relay_holds_no(self, *needles):
        kept = self.relay_bytes()
        for n in needles:  # (not assertNotIn: it would print the whole folder)
            self.assertFalse(n in kept, f"{n!r} in the relay's data folder")


class RelayTest(RelayLab):
    # ---- cases
    def test_1_pairing_with_the_code(self):
        # No LAN between A and B: A cannot reach B's server.
        with self.assertRaises(LabError):
            self.A.http("GET", "/api/status", host_ip=self.B.ip, timeout=2.0)
        self.assertEqual(self.state(self.A)["pair"]["bonds"], [])
        r = self.host_pairing()
        j = self.post(self.B, "/api/ui/pair-join", {"code": r["code"]})
        self.assertEqual(j, {"ok": True})
        RelayTest.bond = self.assert_one_bond_each()
        # The code was used once: joining with it again fails with the relay's text.
        again = self.post(self.B, "/api/ui/pair-join", {"code": r["code"]})
        self.assertFalse(again["ok"], again)
        self.assertTrue(again["error"], again)

    def test_2_pairing_with_the_pasted_link_replaces_the_bond(self):
        r = self.host_pairing()
        j = self.post(self.B, "/api/ui/pair-join", {"code": "  " + r["qr"] + "\n"})
        self.assertEqual(j, {"ok": True})
        bond = self.assert_one_bond_each()
        self.assertNotEqual(bond, RelayTest.bond)
        RelayTest.bond = bond

    def test_3_each_side_lists_the_other_online(self):
        for host, peer, name in ((self.A, self.id_b, self.name_b), (self.B, self.id_a, self.name_a)):
            row = wait_until(lambda: (lambda r: r if r and r["online"] else None)(self.wan_row(host, peer)),
                             20, interval=0.1, what=f"an online wan row on {host}")
            self.assertEqual(row, {"name": name, "ip": "wan:" + peer, "kind": "desktop", "self": False,
                                   "path": "wan", "online": True, "device_id": peer, "bond_id": RelayTest.bond})
            lan = [d for d in self.state(host)["devices"] if d["path"] != "wan" and not d["self"]]
            self.assertEqual(lan, [], "the other side must not be on this LAN")

    def test_4_text_and_file_arrive_on_b(self):
        self.send_target_b()
        text_dir, file_dir = os.path.join(self.B.recv_dir, "text"), os.path.join(self.B.recv_dir, "file")

        text = "公网 relay text：第一行\nsecond line \u00e9 \U0001F600 " + "y" * 60
        before = folder(text_dir)
        r = self.post(self.A, "/api/ui/share-text", text.encode())
        self.assertEqual(r, {"ok": True})
        sent = self.state(self.A)["hint"]
        # B waits at the relay for its inbox, so A may have heard of the
        # delivery already.
        m = re.fullmatch(f"(?:公网已发|已送达) · {re.escape(self.name_b)} · (文字_\\d{{8}}_\\d{{6}})\\.txt", sent)
        self.assertTrue(m, sent)
        got = self.wait_arrival("text", before, size=len(text.encode()))
        self.assertRegex(got, stamped(m.group(1), ".txt"))
        with open(os.path.join(text_dir, got), "rb") as f:
            self.assertEqual(f.read(), text.encode())
        self.assert_received_hint(got)
        # B fetched it at once (it waits at the relay): A learns of the delivery,
        # and that notice comes before the next item's.
        self.wait_state(self.A, lambda s: s["hint"] == f"已送达 · {self.name_b} · {m.group(1)}.txt", "A's delivery hint")

        src = os.path.join(self.lab.tmp, "five.bin")
        write_random(src, 5 * MiB)
        name = "公网 样本-5MiB.bin"
        before = folder(file_dir)
        r = self.pc2phone(src, name)
        self.assertEqual(r, {"ok": True, "shared": name})
        self.assert_sent_hint(name)
        got = self.wait_arrival("file", before, size=5 * MiB)
        self.assertRegex(got, stamped("公网 样本-5MiB", ".bin"))
        self.assertEqual(sha256_file(os.path.join(file_dir, got)), sha256_file(src))
        self.assert_received_hint(got)

    def test_4b_items_go_end_to_end_while_the_receiver_is_away(self):
        self.send_sealed_while_b_is_away()

    def test_5_the_80_MiB_limit(self):
        self.send_target_b()
        file_dir = os.path.join(self.B.recv_dir, "file")
        hint_before = self.state(self.A)["hint"]
        items_before = self.relay_items()
        over = os.path.join(self.lab.tmp, "over.bin")
        with open(over, "wb") as f:  # sealed, a little more than the limit
            f.truncate(RELAY_LIMIT)
        r = self.pc2phone(over, "over.bin")
        self.assertEqual(r, {"ok": False, "error": "公网中继单文件上限 80MB"})
        self.assertEqual(self.relay_items(), items_before, "the relay received an item")
        self.assertNotEqual(hint_before, "发送失败: 公网中继单文件上限 80MB")
        self.assertEqual(self.state(self.A)["hint"], "发送失败: 公网中继单文件上限 80MB")
        os.unlink(over)

        exact = os.path.join(self.lab.tmp, "exact.bin")
        fits = RELAY_LIMIT - 128 * 1024  # the chunks' tags and the padding fit in the rest
        write_random(exact, fits)
        before = folder(file_dir)
        r = self.pc2phone(exact, "exact.bin", timeout=300)
        self.assertEqual(r, {"ok": True, "shared": "exact.bin"})
        self.assert_sent_hint("exact.bin")
        got = self.wait_arrival("file", before, size=fits, timeout=120)
        self.assertRegex(got, stamped("exact", ".bin"))
        self.assertEqual(sha256_file(os.path.join(file_dir, got)), sha256_file(exact))
        self.assertEqual([n for n in folder(file_dir) if n.startswith("over")], [])
        os.unlink(exact)

    def test_5b_an_item_b_cannot_store_waits_at_the_relay_until_deleted(self):
        self.send_target_b()
        file_dir = os.path.join(self.B.recv_dir, "file")
        aside = file_dir + ".aside"
        os.rename(file_dir, aside)
        try:
            with open(file_dir, "wb") as f:
                f.write(b"a file where B's file folder should be")
            items_before = self.relay_items()
            src = os.path.join(self.lab.tmp, "kept.bin")
            write_random(src, 1 * MiB)
            r = self.pc2phone(src, "kept.bin")
            self.assertEqual(r, {"ok": True, "shared": "kept.bin"})
            s = self.wait_state(self.B, lambda s: s["pair"]["failed"], "B's failed arrival", timeout=30)
            failed = s["pair"]["failed"]
            self.assertEqual([(f["name"], f["from"]) for f in failed], [("kept.bin", self.name_a)])
            self.assertTrue(failed[0]["error"], failed)
            self.assertIn("接收失败：" + failed[0]["error"], s["hint"])
            kept = [n for n in self.relay_items() if n not in items_before]
            self.assertEqual(len(kept), 1, "the item is no longer at the relay")
            r = self.post(self.B, "/api/ui/relay-drop", {"id": failed[0]["id"]})
            self.assertEqual(r, {"ok": True})
            self.assertEqual(self.state(self.B)["pair"]["failed"], [])
            self.assertEqual([n for n in self.relay_items() if n not in items_before], [])
        finally:
            os.unlink(file_dir)
            os.rename(aside, file_dir)

    def test_6_unpair_with_the_relay_down(self):
        self.secrets()  # remember the tokens before they go
        self.assertEqual(self.R.stop(self.relay), 0)
        with self.assertRaises(LabError):
            self.R.http("GET", "/", host_ip=self.R.ip, port=RELAY_PORT, timeout=2.0)
        r = self.post(self.A, "/api/ui/unpair", {"bond_id": RelayTest.bond})
        self.assertEqual(r, {"ok": True})
        sa = self.state(self.A)
        self.assertEqual(sa["pair"]["bonds"], [])
        self.assertIsNone(self.wan_row(self.A, self.id_b))
        stored = read_json(self.A.config_path)
        self.assertIn(stored.get("wan_bonds"), (None, []))
        self.assertEqual([u["bond_id"] for u in stored["wan_unpairs"]], [RelayTest.bond])
        # B was the target: sending goes back to the share area.
        self.assertEqual(sa["send_target"], {"ip": "", "name": "共享区（广播）", "kind": "broadcast"})
        # B heard nothing: its bond stays.
        self.assertEqual(len(self.state(self.B)["pair"]["bonds"]), 1)

    def test_7_the_relay_drops_the_bond_before_a_fetches(self):
        self.assertEqual(self.A.stop(self.a), 0)
        type(self).relay = self.start_relay()
        text_dir = os.path.join(self.A.recv_dir, "text")
        before = folder(text_dir)
        # B still holds the bond and the relay still has it: the item waits for A.
        t = self.post(self.B, "/api/ui/send-target", {"ip": "wan:" + self.id_a, "name": self.name_a, "kind": "desktop"})
        self.assertTrue(t["ok"], t)
        r = self.post(self.B, "/api/ui/share-text", "sent after A unpaired".encode())
        self.assertEqual(r, {"ok": True})
        self.assertEqual(len(self.relay_items()), 1)

        type(self).a = self.A.start_app(env={"VELTOSEND_TEST_WAN_PERIOD_MS": str(PERIOD_MS)})
        wait_until(lambda: read_json(self.A.config_path).get("wan_unpairs") == [], 15, interval=0.1,
                   what="A's unpair taken by the relay")
        wait_until(lambda: self.relay_items() == [], 10, interval=0.1, what="the relay dropping the item")
        self.assertEqual(folder(text_dir), before)
        r = self.post(self.B, "/api/ui/share-text", "and once more".encode())
        self.assertFalse(r["ok"], r)
        self.assertIn("unknown bond", r["error"])
        self.assertEqual(self.state(self.B)["hint"], "发送失败: " + r["error"])
        self.assertEqual(folder(text_dir), before)

    def test_8_no_secret_in_the_logs(self):
        self.secrets()
        for host in (self.A, self.B):
            path = os.path.join(host.config_dir, "device_key.json")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)
            keys = read_json(path)
            self.seen_secrets.update((keys["sign_secret"], keys["box_secret"]))
        self.assertGreaterEqual(len(self.seen_secrets), 3)  # two device secrets and a token at least
        for proc in (self.a, self.b, self.relay):
            logs = proc.output() + proc.errors()
            for s in self.seen_secrets:
                self.assertNotIn(s, logs, f"a secret or token in the output of {proc.argv[0]}")
        states = self.state_text(self.A) + self.state_text(self.B)
        for s in self.seen_secrets:
            self.assertNotIn(s, states)


class RelayPostgresSealedTest(RelayLab):
    lab_prefix = "vsrelpg"

    @classmethod
    def setUpClass(cls):
        if not pgtemp.available():
            raise unittest.SkipTest(f"PostgreSQL server binaries missing in {pgtemp.BIN} (scripts/install-deps)")
        cls.pg = cls.enterClassContext(pgtemp.TempPostgres())
        cls.pg.createdb("relay")
        cls.store_url = cls.pg.url("relay")
        super().setUpClass()

    def test_items_go_end_to_end_on_postgresql(self):
        r = self.host_pairing()
        self.assertEqual(self.post(self.B, "/api/ui/pair-join", {"code": r["code"]}), {"ok": True})
        self.assert_one_bond_each()
        self.send_sealed_while_b_is_away()

    def assert_relay_holds_no(self, *needles):
        super().assert_relay_holds_no(*needles)
        dump = subprocess.run([os.path.join(pgtemp.BIN, "pg_dump"), "-h", self.pg.dir, "-U", "relay", "relay"],
                              capture_output=True, check=True, timeout=120).stdout
        self.assertIn(b"COPY", dump)  # a dump with the tables' rows in it
        # bytea comes out in hex: look for both forms.
        for n in needles:
            self.assertFalse(n in dump, f"{n!r} in the relay's database")
            self.assertFalse(n.hex().encode() in dump, f"{n!r} (hex) in the relay's database")


if __name__ == "__main__":
    unittest.main(verbosity=2)
