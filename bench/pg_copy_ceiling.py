#!/usr/bin/env python3
"""How fast this machine's PostgreSQL takes item bytes at all: binary COPY
from psql into tables shaped like the relay's chunk tables (page-sized bytea
rows kept in the table, no compression), one table per backend, 1, 4 and 8
backends at once, on the same private server the relay benches use
(tests/lab/pgtemp.py: a Unix socket, no TCP). The relay's PostgreSQL upload
(bench/relay.py) can go no faster than this.

    python3 bench/pg_copy_ceiling.py [--mib 512] [--backends 1,4,8]
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab"))
import pgtemp  # noqa: E402

ROW = 8000  # bytes of one chunk row, as the relay stores them


def write_copy_file(path, rows):
    """A binary COPY stream of (seq int, data bytea) rows of random bytes."""
    blob = os.urandom(ROW * 64)
    with open(path, "wb") as f:
        f.write(b"PGCOPY\n\xff\r\n\0" + struct.pack("!ii", 0, 0))
        for i in range(rows):
            f.write(struct.pack("!hiii", 2, 4, i, ROW) + blob[(i % 64) * ROW:(i % 64 + 1) * ROW])
        f.write(struct.pack("!h", -1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=512, help="bytes each backend copies")
    ap.add_argument("--backends", default="1,4,8")
    a = ap.parse_args()
    counts = [int(x) for x in a.backends.split(",")]
    rows = (a.mib << 20) // ROW
    with tempfile.TemporaryDirectory(prefix="pgceil.") as work, pgtemp.TempPostgres() as pg:
        os.chmod(work, 0o755)
        src = os.path.join(work, "rows.bin")
        write_copy_file(src, rows)
        os.chmod(src, 0o644)
        pg.createdb("relay")
        url = pg.url("relay")

        def psql(sql, stdin=None):
            subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", url, "-c", sql], stdin=stdin, check=True,
                           capture_output=True)

        for n in counts:
            tables = [f"chunks_{n}_{k}" for k in range(n)]
            for t in tables:
                psql(f"CREATE TABLE {t} (seq int, data bytea) WITH (toast_tuple_target = 8160); "
                     f"ALTER TABLE {t} ALTER COLUMN data SET STORAGE EXTERNAL")

            def load(t):
                with open(src, "rb") as f:
                    psql(f"COPY {t} FROM STDIN WITH (FORMAT binary)", stdin=f)

            start = time.monotonic()
            threads = [threading.Thread(target=load, args=(t,)) for t in tables]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            seconds = time.monotonic() - start
            mib = n * rows * ROW / (1 << 20)
            print(f"{n} backend(s): {mib:.0f} MiB in {seconds:.2f} s = {mib / seconds:.0f} MiB/s", flush=True)
            for t in tables:
                psql(f"DROP TABLE {t}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
