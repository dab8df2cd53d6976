#!/usr/bin/env python3
"""Pushes between two desktops over TLS, in the namespace lab: A (h1) pushes
to B (h2), which announces its device key and TLS port. A capture of A's link
during the push holds none of the item's bytes nor its name, while the item
arrives on B whole; B's status names its key and port, and A then lists B as
verified (the key it pushed to is remembered in its configuration)."""

import json
import os
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netlab import Lab, confirm_desktop_key, sha256_file, wait_until  # noqa: E402

MiB = 1 << 20
MARKER = b"VELTO-PLAIN-MARKER-7f3a9c"
NAME_MARKER = "secretname-4be1"


def folder(path):
    try:
        return sorted(os.listdir(path))
    except FileNotFoundError:
        return []


class TlsPushTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = cls.enterClassContext(Lab(2, prefix="vstls"))
        cls.A, cls.B = cls.lab[1], cls.lab[2]
        cls.a = cls.A.start_app(env={"VELTOSEND_TEST_SEND_ROUTES": "1"})
        cls.b = cls.B.start_app()

    def test_push_is_encrypted_on_the_link_and_arrives_whole(self):
        status = self.B.http("GET", "/api/status", host_ip="127.0.0.1").json()
        self.assertEqual(status["tls_port"], 8900)
        self.assertRegex(status["device_key"], r"^[0-9a-f]{64}\.[0-9a-f]{64}$")
        # The kind unsaid: A asks B's status, and so learns its key.
        r = self.A.http("POST", "/api/test/send-target", json.dumps({"ip": self.B.ip, "name": "B", "kind": ""}),
                        headers={"Content-Type": "application/json"})
        self.assertEqual(r.status, 200, r.text)
        # Not pushed to before the user here confirms B's fingerprint.
        confirm_desktop_key(self.A, self.B.ip)

        src = os.path.join(self.lab.tmp, "marked.bin")
        with open(src, "wb") as f:
            for _ in range(4 * MiB // 4096):
                f.write(MARKER + os.urandom(4096 - len(MARKER)))
        digest = sha256_file(src)
        pcap = os.path.join(self.lab.tmp, "link.pcap")
        cap = self.A.start(["tcpdump", "-i", "any", "-U", "-s", "0", "-B", "65536", "-w", pcap, "tcp"])
        cap.wait_output(r"listening on", stream="stderr")
        name = NAME_MARKER + ".bin"
        argv = ["curl", "-sS", "--noproxy", "*", "-X", "POST", "--data-binary", f"@{src}",
                "-H", "Content-Type: application/octet-stream", "-H", f"X-Filename: {name}",
                "http://127.0.0.1:8899/api/pc2phone"]
        out = json.loads(self.A.run(argv, timeout=120).stdout)
        self.assertEqual(out, {"ok": True, "shared": name})
        got = [n for n in folder(os.path.join(self.B.recv_dir, "file")) if n.startswith(NAME_MARKER)]
        self.assertEqual(len(got), 1, folder(os.path.join(self.B.recv_dir, "file")))
        self.assertEqual(sha256_file(os.path.join(self.B.recv_dir, "file", got[0])), digest)
        cap.send_signal(signal.SIGINT)
        cap.wait(10)
        with open(pcap, "rb") as f:
            captured = f.read()
        # The item crossed the link (as ciphertext) ...
        # ... and none of it, nor its name, in plain; the loopback post to A
        # is not on the link (A's own page posts to 127.0.0.1).
        # (A capture may drop a few packets under load: most of the item is
        # enough to look for it.)
        link = self._link_only(captured)
        self.assertGreater(len(link), 2 * MiB)
        self.assertNotIn(MARKER, link)
        self.assertNotIn(NAME_MARKER.encode(), link)
        # A remembers the key it pushed to and lists B as verified.
        with open(self.A.config_path) as f:
            keys = json.load(f)["lan_keys"]
        self.assertIn(status["device_key"], keys)

    def _link_only(self, captured):
        """The packets of the capture between A's and B's addresses (the
        loopback post to A is left out)."""
        import socket
        import struct
        a, b = socket.inet_aton(self.A.ip), socket.inet_aton(self.B.ip)
        magic = struct.unpack("<I", captured[:4])[0]
        endian = "<" if magic in (0xa1b2c3d4, 0xa1b23c4d) else ">"
        linktype = struct.unpack(endian + "I", captured[20:24])[0]
        off, out = 24, bytearray()
        while off + 16 <= len(captured):
            _, _, incl, _ = struct.unpack(endian + "IIII", captured[off:off + 16])
            pkt = captured[off + 16:off + 16 + incl]
            off += 16 + incl
            ip = pkt[16:] if linktype == 113 else pkt[20:] if linktype == 276 else pkt[14:]
            if len(ip) >= 20 and ip[0] >> 4 == 4 and {ip[12:16], ip[16:20]} == {a, b}:
                out += ip
        return bytes(out)


if __name__ == "__main__":
    unittest.main()
