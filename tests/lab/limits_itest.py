#!/usr/bin/env python3
"""The connection limits of the real program against a LAN host: one address
holds at most its share of the server (uploads that send a head and no body
included), the rest are answered 503 and noted once, the page on 127.0.0.1
still gets through, and nothing is staged for a body that never came.

The program listens on every address (IPv4 callers reach it IPv4-mapped), so
this checks the shipped limits as the program applies them; the unit tests
cross each limit with short values, bench/flood.py measures a larger flood."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netlab import Lab, wait_until  # noqa: E402

SHARE = 64  # kMaxConnectionsPerAddress

# Runs on the LAN host: `held` upload heads, then `extra` more connections
# whose answers it collects; then it waits for the release file, lets go of
# all, and makes one more request. Prints a JSON report.
HOLDER = r"""
import json, os, select, socket, sys, time
a = json.loads(sys.argv[1])
head = ("POST /upload HTTP/1.1\r\nHost: %s:8899\r\nX-Filename: held.bin\r\n"
        "Content-Length: 4000000000\r\n\r\n" % a["target"]).encode()
def connect():
    s = socket.create_connection((a["target"], 8899), timeout=10)
    s.sendall(head)
    return s
held = [connect() for _ in range(a["held"])]
extra = []
for _ in range(a["extra"]):
    s = connect()
    data = b""
    try:
        while True:
            k = s.recv(4096)
            if not k:
                break
            data += k
    except socket.timeout:
        pass
    extra.append(data.split(b"\r\n", 1)[0].decode(errors="replace"))
    s.close()
# Connections are admitted in order: had a held one been refused, its answer
# would be here before the extra ones got theirs.
ready, _, _ = select.select(held, [], [], 0)
print("held", flush=True)
deadline = time.monotonic() + 60
while not os.path.exists(a["release"]) and time.monotonic() < deadline:
    time.sleep(0.05)
for s in held:
    s.close()
after = ""
for attempt in range(100):  # the server sees the closes a moment later
    s = socket.create_connection((a["target"], 8899), timeout=10)
    s.sendall(("GET /api/status HTTP/1.1\r\nHost: %s:8899\r\nConnection: close\r\n\r\n" % a["target"]).encode())
    after = s.recv(4096).split(b"\r\n", 1)[0].decode(errors="replace")
    s.close()
    if " 503 " not in after:
        break
    time.sleep(0.05)
print(json.dumps({"extra": extra, "held_answered": len(ready), "after": after}), flush=True)
"""


class LimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = cls.enterClassContext(Lab(2, prefix="vslimits"))
        cls.h1, cls.h2 = cls.lab[1], cls.lab[2]
        cls.app = cls.h1.start_app()

    def test_one_address_holds_its_share_and_the_page_gets_through(self):
        release = os.path.join(self.lab.tmp, "release")
        holder = self.h2.start([sys.executable, "-c", HOLDER, json.dumps(
            {"target": self.h1.ip, "held": SHARE, "extra": 3, "release": release})])
        holder.wait_output(r"^held$", timeout=60)
        try:
            self.assertEqual(self.h1.http("GET", "/api/ui/state").status, 200)
            staging = os.path.join(self.h1.recv_dir, ".tmp")
            self.assertEqual(os.listdir(staging) if os.path.isdir(staging) else [], [],
                             "a body that never came was staged")
        finally:
            open(release, "w").close()
        wait_until(lambda: not holder.alive, 60, what="the holder to finish")
        got = json.loads(holder.output().strip().splitlines()[-1])
        self.assertEqual(got["extra"], ["HTTP/1.1 503 Service Unavailable"] * 3, got)
        self.assertEqual(got["held_answered"], 0, got)
        self.assertTrue(got["after"].startswith("HTTP/1.1 200"), got)
        def share_notes():
            return [line for line in self.app.output().splitlines()
                    if f"at its limit of {SHARE} connections from one address" in line]
        notes = wait_until(share_notes, 10, what="the note of the refusals")
        self.assertEqual(len(notes), 1, notes)
        self.assertIn(f"({self.h2.ip})", notes[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
