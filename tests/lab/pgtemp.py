"""A PostgreSQL server of a test's own (standard library only).

initdb in a temporary folder, the server on a Unix socket in that folder and
no TCP at all, run as "nobody" when the caller is root (PostgreSQL refuses
root). The server dies with the calling process (PR_SET_PDEATHSIG) and the
folder goes when it is stopped.

    with TempPostgres() as pg:
        pg.createdb("relay")
        url = pg.url("relay")     # postgresql:///relay?host=/tmp/...&user=relay
"""

import ctypes
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

BIN = "/usr/lib/postgresql/15/bin"
PR_SET_PDEATHSIG = 1


def available():
    return all(os.access(os.path.join(BIN, b), os.X_OK) for b in ("initdb", "postgres", "createdb"))


class TempPostgres:
    def __init__(self):
        self.dir = None
        self.proc = None
        self.uid = self.gid = None

    def _preexec(self):
        if self.uid is not None:
            os.setgid(self.gid)
            os.setuid(self.uid)
        # After the change of user, which clears it.
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGQUIT)

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="relaytest-pg.")
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        if os.geteuid() == 0:
            pw = pwd.getpwnam("nobody")
            self.uid, self.gid = pw.pw_uid, pw.pw_gid
            os.chown(self.dir, self.uid, self.gid)
        data = os.path.join(self.dir, "data")
        with open(os.path.join(self.dir, "log"), "ab") as log:
            subprocess.run([os.path.join(BIN, "initdb"), "-D", data, "-U", "relay", "--auth=trust", "-E", "UTF8",
                            "--locale=C", "-N"], stdout=log, stderr=log, preexec_fn=self._preexec, check=True,
                           timeout=120, cwd=self.dir)
            self.proc = subprocess.Popen(
                [os.path.join(BIN, "postgres"), "-D", data, "-k", self.dir, "-c", "listen_addresses=",
                 "-c", "fsync=off", "-c", "full_page_writes=off", "-c", "synchronous_commit=off",
                 "-c", "max_connections=200"],
                stdout=log, stderr=log, preexec_fn=self._preexec, cwd=self.dir)
        # The socket appears a moment before connections are accepted.
        deadline = time.monotonic() + 60
        while subprocess.run([os.path.join(BIN, "pg_isready"), "-h", self.dir, "-U", "relay", "-q"]).returncode:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("postgres did not start:\n" + self.log())
            time.sleep(0.05)

    def log(self):
        try:
            with open(os.path.join(self.dir, "log"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def createdb(self, name):
        subprocess.run([os.path.join(BIN, "createdb"), "-h", self.dir, "-U", "relay", name], check=True,
                       capture_output=True, timeout=60)

    def url(self, db):
        return f"postgresql:///{db}?host={self.dir}&user=relay"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # fast shutdown
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
