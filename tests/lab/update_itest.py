#!/usr/bin/env python3
"""Updates end to end: a local HTTPS update server with its own CA and a
release key of its own, the check started from the page, a manifest that is
not signed, a package that fails its digest, then one that is installed and
restarts the program in place; and certificate checks that stay on."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netlab import Lab, LabError, wait_until  # noqa: E402

SERVER = textwrap.dedent("""
    import http.server, ssl, sys, functools
    root, cert, key, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    class H(http.server.SimpleHTTPRequestHandler):
        def log_message(self, fmt, *a): sys.stderr.write((fmt % a) + "\\n")
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(H, directory=root))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("ready", flush=True)
    srv.serve_forever()
""")

PORT = 8443


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def make_ca(folder):
    """A CA and a certificate for "localhost" signed by it."""
    def run(*argv):
        subprocess.run(["openssl", *argv], cwd=folder, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=VeltoSend test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    run("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf")


def make_release_key(folder):
    """An Ed25519 release key; its public key in hex."""
    key = os.path.join(folder, "release.key")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True, capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return key, der[-32:].hex()


def sign(key, manifest):
    """The release key's signature of what a manifest signs, in hex."""
    size = manifest.get("linux_size")
    text = "\n".join(["veltosend-update-v1", manifest.get("version", ""), manifest.get("linux_url", ""),
                      manifest.get("linux_sha256", ""), "" if size is None else str(size)])
    signed = key + ".signed"
    with open(signed, "wb") as f:
        f.write(text.encode())
    r = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", signed],
                       check=True, capture_output=True)
    return r.stdout.hex()


class UpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lab_bin = os.environ.get("VELTOSEND_LAB_BIN") or os.path.join(
            os.path.dirname(os.environ.get("VELTOSEND_BIN", "")), "veltosend-lab")
        if not os.path.exists(lab_bin):
            raise LabError(f"no lab build at {lab_bin!r}")
        cls.lab = cls.enterClassContext(Lab(1, prefix="vsupd"))
        cls.h = cls.lab[1]
        cls.certs = os.path.join(cls.lab.tmp, "certs")
        os.makedirs(cls.certs)
        make_ca(cls.certs)
        cls.release_key, cls.public_key = make_release_key(cls.certs)
        cls.site = os.path.join(cls.lab.tmp, "site")
        os.makedirs(cls.site)
        # The program runs from a folder of its own, which the update may
        # replace; the package is the same program with a few bytes more.
        cls.bindir = os.path.join(cls.lab.tmp, "bin")
        os.makedirs(cls.bindir)
        cls.exe = os.path.join(cls.bindir, "veltosend")
        shutil.copy2(lab_bin, cls.exe)
        cls.old_digest = sha256(cls.exe)
        cls.package = os.path.join(cls.site, "veltosend-4.0.2")
        shutil.copy2(lab_bin, cls.package)
        with open(cls.package, "ab") as f:
            f.write(b"\0next version\0")
        cls.tmpdir = os.path.join(cls.lab.tmp, "tmp")
        os.makedirs(cls.tmpdir)
        cls.cache = os.path.join(cls.lab.tmp, "cache")
        os.makedirs(cls.cache)
        cls.server = cls.h.start([sys.executable, "-c", SERVER, cls.site, os.path.join(cls.certs, "srv.pem"),
                                  os.path.join(cls.certs, "srv.key"), PORT])
        cls.server.wait_output("ready")

    def manifest(self, digest, signed=True):
        m = {"version": "4.0.2", "notes": "更快的传输",
             "linux_url": f"https://localhost:{PORT}/veltosend-4.0.2?from=test",
             "linux_sha256": digest, "linux_size": os.path.getsize(self.package)}
        if signed:
            m["signature"] = sign(self.release_key, m)
        with open(os.path.join(self.site, "version.json"), "w") as f:
            json.dump(m, f)

    def work_folders(self):
        """What checks left in the cache folder (their work folders go when they end)."""
        folder = os.path.join(self.cache, "VeltoSend")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def start(self, ca=True):
        env = {"VELTOSEND_TEST_UPDATE_MANIFEST": f"https://localhost:{PORT}/version.json",
               "VELTOSEND_TEST_UPDATE_HOST": "localhost", "VELTOSEND_TEST_UPDATE_PUBLIC_KEY": self.public_key,
               "TMPDIR": self.tmpdir, "XDG_CACHE_HOME": self.cache}
        if ca:
            env["VELTOSEND_TEST_CA_FILE"] = os.path.join(self.certs, "ca.pem")
        p = self.h.start([self.exe], env=env)
        self.h.wait_http("GET", "/api/status", proc=p)
        return p

    def update_state(self, want_status, proc):
        def probe():
            if not proc.alive:
                raise LabError(f"program exited\n{proc.tail()}")
            s = self.h.http("GET", "/api/ui/state").json()["update"]
            return s if s["status"] == want_status else None
        return wait_until(probe, 30, what=f"update state {want_status}")

    def check(self):
        r = self.h.http("POST", "/api/ui/check-update", body="{}", headers={"Content-Type": "application/json"})
        self.assertEqual(r.status, 200, r.text)

    def test_1_certificates_are_checked(self):
        # Without the test CA the server's certificate is not trusted: the
        # manifest is never read.
        self.manifest(sha256(self.package))
        p = self.start(ca=False)
        try:
            self.check()
            s = self.update_state("error", p)
            self.assertEqual(s["message"], "无法连接更新服务器")
            self.assertEqual(sha256(self.exe), self.old_digest)
        finally:
            self.h.stop(p)

    def test_2_unsigned_bad_digest_then_install_and_restart(self):
        # Right digest, but not signed with the release key: never fetched.
        self.manifest(sha256(self.package), signed=False)
        p = self.start()
        try:
            self.check()
            s = self.update_state("error", p)
            self.assertEqual((s["latest"], s["message"]), ("", "解析版本信息出错"))
            self.assertEqual(sha256(self.exe), self.old_digest)

            self.manifest("00" * 32)
            self.check()
            def refused_package():
                s = self.update_state("error", p)
                return s if s["message"] == "更新包校验失败" else None
            s = wait_until(refused_package, 30, what="the package refused")
            self.assertEqual(list(s), ["status", "latest", "notes", "message", "checked_at"])
            self.assertEqual((s["latest"], s["notes"], s["message"]), ("4.0.2", "更快的传输", "更新包校验失败"))
            self.assertEqual(sha256(self.exe), self.old_digest)
            self.assertEqual(self.work_folders(), [])
            self.assertNotIn("veltosend-update", os.listdir(self.tmpdir))

            self.manifest(sha256(self.package).upper())
            self.check()
            # The same process comes back as the new image: its executable is
            # the package, it knows it was updated, and nothing is left over.
            def restarted():
                if not p.alive:
                    raise LabError(f"program exited\n{p.tail()}")
                if sha256(self.exe) != sha256(self.package):
                    return False
                with open(f"/proc/{p.popen.pid}/environ", "rb") as f:
                    if b"VELTOSEND_AFTER_UPDATE=1" not in f.read().split(b"\0"):
                        return False
                try:
                    return self.h.http("GET", "/api/status", timeout=1.0).status == 200
                except LabError:
                    return False
            wait_until(restarted, 30, what="the updated program answering")
            self.assertEqual(self.h.http("GET", "/api/ui/state").json()["update"]["status"], "idle")
            # The old executable was kept until the new one came up.
            wait_until(lambda: sorted(os.listdir(self.bindir)) == ["veltosend"], 10,
                       what="the kept executable removed")
            self.assertEqual(self.work_folders(), [])
            self.assertNotIn("veltosend-update", os.listdir(self.tmpdir))
            self.assertEqual(os.stat(self.exe).st_mode & 0o777, 0o755)
        finally:
            self.h.stop(p)


if __name__ == "__main__":
    unittest.main(verbosity=2)
