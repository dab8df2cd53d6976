"""A virtual X display for tests of the desktop shell (standard library only).

    with Xvfb() as x:                 # a free display number, 1920x1080x24
        env = {"DISPLAY": x.display}

Xvfb listens on its Unix socket only (no TCP) and is ended on exit.
"""

import os
import subprocess


class Xvfb:
    def __init__(self, size="1920x1080x24"):
        self.size = size
        self.display = None
        self.proc = None

    def __enter__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", self.size, "-nolisten", "tcp", "-nocursor"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(w)
        number = b""
        try:
            with os.fdopen(r, "rb") as f:
                while not number.endswith(b"\n"):
                    c = f.read(1)
                    if not c:
                        raise RuntimeError("Xvfb exited before naming its display")
                    number += c
        except BaseException:
            self.__exit__(None, None, None)
            raise
        self.display = ":" + number.decode().strip()
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return False
