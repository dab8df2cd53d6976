"""A virtual X display for tests of the desktop shell (standard library only).

    with Xvfb() as x:                 # a free display number, 1920x1080x24
        env = {"DISPLAY": x.display}
        x.pixel(10, 10)               # (r, g, b) on the screen now
        x.save_png("shot.png", (x0, y0, w, h))

Xvfb listens on its Unix socket only (no TCP) and is ended on exit. Its
screen is also a file (XWD, -fbdir), which the pixels are read from.
"""

import os
import shutil
import struct
import subprocess
import tempfile
import zlib


class Xvfb:
    def __init__(self, size="1920x1080x24"):
        self.size = size
        self.display = None
        self.proc = None
        self.fbdir = None

    def __enter__(self):
        self.fbdir = tempfile.mkdtemp(prefix="xvfb-fb.")
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", self.size, "-nolisten", "tcp", "-nocursor",
             "-fbdir", self.fbdir],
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
        if self.fbdir:
            shutil.rmtree(self.fbdir, ignore_errors=True)
        return False

    def _screen(self):
        """The screen's XWD file: (bytes, width, height, bytes per line, pixel data offset)."""
        with open(os.path.join(self.fbdir, "Xvfb_screen0"), "rb") as f:
            data = f.read()
        h = struct.unpack(">25I", data[:100])
        header_size, width, height, bpp, bpl, ncolors = h[0], h[4], h[5], h[11], h[12], h[19]
        if bpp != 32:
            raise RuntimeError(f"Xvfb screen of {bpp} bits per pixel")
        return data, width, height, bpl, header_size + 12 * ncolors

    @staticmethod
    def _rgb(data, off):
        b, g, r = data[off], data[off + 1], data[off + 2]
        return (r, g, b)

    def pixel(self, x, y):
        data, _, _, bpl, start = self._screen()
        return self._rgb(data, start + y * bpl + 4 * x)

    def save_png(self, path, rect):
        """Writes the screen's rectangle (x, y, width, height) as a PNG."""
        x0, y0, w, h = rect
        data, _, _, bpl, start = self._screen()
        rows = bytearray()
        for y in range(y0, y0 + h):
            rows.append(0)
            base = start + y * bpl
            for x in range(x0, x0 + w):
                rows.extend(self._rgb(data, base + 4 * x))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
               chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
        with open(path, "wb") as f:
            f.write(png)
