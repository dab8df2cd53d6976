#!/usr/bin/env python3
"""Network-namespace lab for VeltoSend integration tests (standard library only).

Everything that touches the network (discovery beacons, multicast, subnet
scans, mDNS, pushes between desktops) runs inside namespaces created here and
removed afterwards; nothing runs in the root namespace.

    from netlab import Lab, LoopbackHost

    with Lab(2, prefix="vsrecv") as lab:          # vsrecv_sw + vsrecv_h1, vsrecv_h2
        h1, h2 = lab.hosts
        app = h1.start_app()                     # $VELTOSEND_BIN, waits for /api/status
        r = h2.http("GET", "/api/status", host_ip=h1.ip)
        assert r.status == 200 and r.json()["port"] == 8899
        assert h1.stop(app) == 0                 # SIGTERM, returns the exit code

    with LoopbackHost("vsbench_lo") as h:        # only lo, for benchmarks
        h.start_app(); h.http("GET", "/ui")

Topology of a Lab: a switch namespace <prefix>_sw with the bridge br0
(multicast snooping off) and hosts <prefix>_h1..hN. Each host has lan0 (one end
of a veth pair; the other end, named hI, is a port of br0) with 192.168.77.I/24
(the subnet is configurable), lo and lan0 up and the route 224.0.0.0/4 dev lan0.

Each host has a fresh HOME (temporary, removed afterwards; XDG_* unset so the
configuration lands in HOME/.config/VeltoSend), COMPUTERNAME "<prefix>-hI", no
DISPLAY, VELTOSEND_NO_AUTO_UPDATE=1 and DBUS_SYSTEM_BUS_ADDRESS pointing at
host.system_bus_socket (absent unless the test starts a bus there), so nothing
reaches a daemon of the root namespace (pass env={"NAME": None} to unset one).
Programs die with the test process (PR_SET_PDEATHSIG, tied to the thread that
called start(); start them from the main thread).

Clean-up runs on exit, on an exception, at interpreter exit and on SIGINT,
SIGTERM and SIGHUP; before starting, a lab also removes what a crashed run with
the same prefix left behind (processes inside its namespaces, the namespaces,
temporary folders). A per-prefix lock under /run/lock keeps two runs with the
same prefix apart: the second waits. Use a distinct prefix in every test file.
Set VELTOSEND_LAB_KEEP=1 to keep the temporary folder (logs, homes).

Command line, for trying the program by hand:
    python3 tests/lab/netlab.py up [-n 2] [--prefix vs] [--subnet 192.168.77.0/24]
    python3 tests/lab/netlab.py run h1 ./build/veltosend     # HOME kept per host
    python3 tests/lab/netlab.py shell h2
    python3 tests/lab/netlab.py down [--prefix vs]
"""

import argparse
import atexit
import base64
import ctypes
import fcntl
import glob
import hashlib
import ipaddress
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

PORT = 8899
LOCK_DIR = "/run/lock" if os.path.isdir("/run/lock") else tempfile.gettempdir()
LOCK_WAIT = 300.0
STOP_GRACE = 5.0


class LabError(RuntimeError):
    """The lab could not be built or a lab operation failed; never a skip."""


def sha256_file(path):
    """Hex SHA-256 of a file, read in 1 MiB pieces."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def write_random(path, size):
    """Writes `size` random bytes to `path` in 4 MiB pieces."""
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(4 << 20, left)
            f.write(os.urandom(n))
            left -= n


def wait_until(pred, timeout=10.0, interval=0.05, what="condition"):
    """Polls pred() until it returns a true value, which is returned; raises
    LabError when the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise LabError(f"timed out after {timeout:.1f}s waiting for {what}")
        time.sleep(interval)


def sh(argv, check=True, timeout=30, input=None):
    """Runs a command in the root namespace (only ip/housekeeping commands)."""
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, input=input)
    if check and r.returncode != 0:
        raise LabError(f"command failed ({r.returncode}): {' '.join(argv)}\n{r.stderr.strip()}")
    return r


def relay_binary():
    """The relay service built next to $VELTOSEND_BIN."""
    binary = os.environ.get("VELTOSEND_BIN", "")
    path = os.path.join(os.path.dirname(os.path.abspath(binary)), "veltosend-relay") if binary else ""
    if not os.path.exists(path):
        raise LabError(f"no relay service next to VELTOSEND_BIN (looked for {path!r})")
    return path


def mount_tmpfs(path, size):
    """A small tmpfs at path (root namespace), for a disk that fills up."""
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path], check=True)


def umount(path):
    subprocess.run(["umount", "-l", path], check=False)


def require_root():
    if os.geteuid() != 0:
        raise LabError("the namespace lab must run as root (ip netns add needs CAP_SYS_ADMIN)")


# --------------------------------------------------------------------------
# Namespaces

def list_namespaces():
    out = sh(["ip", "netns", "list"]).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def namespace_pids(ns):
    r = sh(["ip", "netns", "pids", ns], check=False)
    return [int(p) for p in r.stdout.split() if p.isdigit()]


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers kill(0); treat it as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def kill_pids(pids, grace=STOP_GRACE):
    """SIGTERM each PID, then SIGKILL whatever is left after the grace time."""
    pids = [p for p in pids if p != os.getpid()]
    for p in pids:
        try:
            os.kill(p, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(_pid_alive(p) for p in pids):
        time.sleep(0.05)
    for p in pids:
        if _pid_alive(p):
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass


def delete_namespace(ns):
    """Kills every process inside ns (by PID) and deletes it with its /etc/netns files."""
    kill_pids(namespace_pids(ns))
    if ns in list_namespaces():
        sh(["ip", "netns", "del", ns], check=False)
    shutil.rmtree(f"/etc/netns/{ns}", ignore_errors=True)


def add_namespace(ns):
    r = sh(["ip", "netns", "add", ns], check=False)
    if r.returncode != 0:
        raise LabError(f"ip netns add {ns} failed: {r.stderr.strip()} "
                       "(the lab needs root with CAP_SYS_ADMIN and CAP_NET_ADMIN)")


def lab_namespace_re(prefix):
    return re.compile(rf"^{re.escape(prefix)}_(sw|h\d+)$")


def remove_prefix(prefix):
    """Removes what a lab with this prefix left behind: processes, namespaces,
    temporary folders. Hosts go before the switch."""
    pat = lab_namespace_re(prefix)
    for ns in sorted((n for n in list_namespaces() if pat.match(n)), key=lambda n: n.endswith("_sw")):
        delete_namespace(ns)
    for d in glob.glob(os.path.join(tempfile.gettempdir(), f"veltosend-lab-{prefix}.*")):
        shutil.rmtree(d, ignore_errors=True)


class _PrefixLock:
    """flock on /run/lock/veltosend-lab-<prefix>.lock; released when the process dies."""

    def __init__(self, prefix, wait=LOCK_WAIT):
        self.path = os.path.join(LOCK_DIR, f"veltosend-lab-{prefix}.lock")
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        deadline = time.monotonic() + wait
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    holder = os.pread(self.fd, 32, 0).decode(errors="replace").strip()
                    os.close(self.fd)
                    raise LabError(f"lab prefix '{prefix}' is in use by PID {holder or '?'} "
                                   f"(lock {self.path}); pick a distinct prefix")
                time.sleep(0.2)
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, f"{os.getpid()}\n".encode(), 0)

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


# --------------------------------------------------------------------------
# Processes and HTTP inside a namespace

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Child side of fork: a test killed with SIGKILL takes its programs along.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Proc:
    """A process started in a host's namespace; its own process group."""

    def __init__(self, popen, argv, stdout_path, stderr_path):
        self.popen, self.argv = popen, argv
        self.pid = popen.pid
        self.stdout_path, self.stderr_path = stdout_path, stderr_path

    @property
    def alive(self):
        return self.popen.poll() is None

    @property
    def returncode(self):
        return self.popen.poll()

    def output(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def errors(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def wait_output(self, pattern, timeout=10.0, stream="stdout"):
        """Waits until the regular expression appears in stdout (or stderr);
        returns the match. Fails early when the process has exited."""
        rx = re.compile(pattern)
        read = self.output if stream == "stdout" else self.errors

        def probe():
            m = rx.search(read())
            if m:
                return m
            if not self.alive:
                m = rx.search(read())
                if m:
                    return m
                raise LabError(f"process {self.argv[0]} exited ({self.returncode}) before "
                               f"printing /{pattern}/\n{self.tail()}")
            return None

        return wait_until(probe, timeout, what=f"/{pattern}/ in {stream} of {self.argv[0]}")

    def send_signal(self, sig):
        if self.alive:
            os.killpg(self.pid, sig)

    def wait(self, timeout=10.0):
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise LabError(f"process {self.argv[0]} (PID {self.pid}) still running after {timeout}s")

    def stop(self, sig=signal.SIGTERM, timeout=STOP_GRACE):
        """Sends sig (to the group), waits; SIGKILL after the deadline. Returns
        the exit code (negative signal number when killed)."""
        if self.alive:
            try:
                os.killpg(self.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.popen.wait()
        return self.popen.returncode

    def tail(self, lines=30):
        out = []
        for label, path in (("stdout", self.stdout_path), ("stderr", self.stderr_path)):
            try:
                with open(path, "rb") as f:
                    text = f.read().decode("utf-8", errors="replace").splitlines()[-lines:]
            except OSError:
                continue
            out.append(f"--- {label} of {' '.join(self.argv)} (PID {self.pid}, rc {self.returncode})")
            out.extend(text)
        return "\n".join(out)


class Response:
    def __init__(self, status, header_list, body, timed_out=False):
        self.status = status
        self.header_list = header_list            # [(name, value)] as sent
        self.headers = {}                         # lower-case name -> last value
        for k, v in header_list:
            self.headers[k.lower()] = v
        self.body = body
        self.timed_out = timed_out                # set when `until` was not met in time

    def header(self, name, default=None):
        return self.headers.get(name.lower(), default)

    @property
    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<Response {self.status} {len(self.body)} bytes>"


# Runs inside the namespace: one request, the answer as JSON on stdout.
_CLIENT = r"""
import base64, http.client, json, os, socket, sys, time
a = json.loads(sys.argv[1])
body = sys.stdin.buffer.read() if a["stdin"] else None
hdrs = dict(a["headers"])
if a["body_file"]:
    body = open(a["body_file"], "rb")
    if not any(k.lower() in ("content-length", "transfer-encoding") for k in hdrs):
        hdrs["Content-Length"] = str(os.path.getsize(a["body_file"]))
out = {"status": None, "headers": [], "body": "", "timed_out": False, "error": None}
data = b""
deadline = time.monotonic() + a["timeout"]
try:
    c = http.client.HTTPConnection(a["host"], a["port"], timeout=a["timeout"])
    c.request(a["method"], a["path"], body=body, headers=hdrs)
    sock = c.sock
    r = c.getresponse()
    out["status"], out["headers"] = r.status, r.getheaders()
    until = a["until"].encode() if a["until"] is not None else None
    if until is None:
        data = r.read()
    else:
        while until not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                out["timed_out"] = True
                break
            sock.settimeout(left)
            chunk = r.read1(65536)
            if not chunk:
                break
            data += chunk
except (socket.timeout, TimeoutError):
    out["timed_out"] = True
    if out["status"] is None:
        out["error"] = "timed out"
except (OSError, http.client.HTTPException) as e:
    if out["status"] is None:
        out["error"] = "%s: %s" % (type(e).__name__, e)
out["body"] = base64.b64encode(data).decode()
sys.stdout.write(json.dumps(out))
"""


class Host:
    """One network namespace with a private HOME for the processes it starts."""

    def __init__(self, owner, ns, name, ip=None, cidr=None, iface=None):
        self.owner, self.ns, self.name = owner, ns, name
        self.ip, self.cidr, self.iface = ip, cidr, iface   # ip None: loopback only
        self.dir = os.path.join(owner.tmp, name)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home, mode=0o755)
        self.computer_name = f"{owner.prefix}-{name}"
        # The system D-Bus socket is a file shared by all namespaces: a daemon on
        # it (avahi-daemon) would advertise on the real network. Processes here
        # see this path instead, where a test may start a bus of its own.
        self.system_bus_socket = os.path.join(self.dir, "system_bus_socket")
        if os.path.exists("/etc/machine-info"):   # it would win over COMPUTERNAME
            os.makedirs(f"/etc/netns/{ns}", exist_ok=True)
            with open(f"/etc/netns/{ns}/machine-info", "w") as f:
                f.write(f'PRETTY_HOSTNAME="{self.computer_name}"\n')

    def __repr__(self):
        return f"<Host {self.ns} {self.ip or 'lo'}>"

    # Paths the program uses under this host's HOME.
    @property
    def config_dir(self):
        return os.path.join(self.home, ".config", "VeltoSend")

    @property
    def config_path(self):
        return os.path.join(self.config_dir, "config.json")

    @property
    def recv_dir(self):
        return os.path.join(self.home, "Downloads", "VeltoSend")

    def env(self, extra=None):
        e = dict(os.environ)
        for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                  "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            e.pop(k, None)
        e.update(HOME=self.home, COMPUTERNAME=self.computer_name, VELTOSEND_NO_AUTO_UPDATE="1",
                 DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={self.system_bus_socket}",
                 LANG="C.UTF-8", LC_ALL="C.UTF-8", PYTHONUNBUFFERED="1")
        for k, v in (extra or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = str(v)
        return e

    def wrap(self, argv):
        return ["ip", "netns", "exec", self.ns] + [str(a) for a in argv]

    def start(self, argv, env=None, cwd=None, stdin=None):
        """Starts argv in the namespace, output captured to files; returns a Proc."""
        argv = [str(a) for a in argv]
        n = self.owner.next_serial()
        base = os.path.join(self.dir, f"{n:02d}-{os.path.basename(argv[0])}")
        out, err = open(base + ".out", "wb"), open(base + ".err", "wb")
        try:
            popen = subprocess.Popen(self.wrap(argv), env=self.env(env), cwd=cwd or self.home,
                                     stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                     stdout=out, stderr=err, start_new_session=True,
                                     preexec_fn=_die_with_parent)
        finally:
            out.close()
            err.close()
        p = Proc(popen, argv, base + ".out", base + ".err")
        self.owner.track(p)
        return p

    def start_app(self, env=None, wait=True, timeout=20.0):
        """Starts $VELTOSEND_BIN here and (by default) waits until /api/status answers.
        An environment with VELTOSEND_TEST_* switches starts the lab build of
        the program ($VELTOSEND_LAB_BIN) instead: the shipped one reads none."""
        wants_hooks = any(k.startswith("VELTOSEND_TEST_") and v is not None for k, v in (env or {}).items())
        var = "VELTOSEND_LAB_BIN" if wants_hooks else "VELTOSEND_BIN"
        binary = os.environ.get(var)
        if not binary and wants_hooks and os.environ.get("VELTOSEND_BIN"):
            binary = os.path.join(os.path.dirname(os.environ["VELTOSEND_BIN"]), "veltosend-lab")
        if not binary or not os.path.exists(binary):
            raise LabError(f"{var} is not set to a built program (got {binary!r})")
        p = self.start([binary], env=env)
        if wait:
            self.wait_http("GET", "/api/status", timeout=timeout, proc=p)
        return p

    def stop(self, proc, sig=signal.SIGTERM, timeout=STOP_GRACE):
        return proc.stop(sig, timeout)

    def run(self, argv, check=True, timeout=30, input=None, env=None):
        """Runs argv in the namespace to completion; returns CompletedProcess (text)."""
        r = subprocess.run(self.wrap(argv), env=self.env(env), capture_output=True, text=True,
                           timeout=timeout, input=input, cwd=self.home)
        if check and r.returncode != 0:
            raise LabError(f"[{self.ns}] {' '.join(map(str, argv))} failed ({r.returncode}):\n"
                           f"{r.stdout}{r.stderr}")
        return r

    def http(self, method, path, body=None, headers=None, host_ip=None, port=PORT, timeout=5.0,
             until=None, body_file=None):
        """One HTTP request made from inside this namespace (to host_ip, default
        127.0.0.1). Returns a Response; raises LabError when no answer came.
        until: stop reading once the body contains this text (event streams,
        long polls); Response.timed_out tells whether it was seen in time."""
        if isinstance(body, str):
            body = body.encode()
        args = {"method": method, "path": path, "host": host_ip or "127.0.0.1", "port": port,
                "headers": headers or {}, "timeout": timeout, "until": until,
                "stdin": body is not None, "body_file": body_file}
        try:
            r = subprocess.run(self.wrap([sys.executable, "-c", _CLIENT, json.dumps(args)]),
                               input=body if body is not None else b"", capture_output=True,
                               timeout=timeout + 15)
        except subprocess.TimeoutExpired:
            raise LabError(f"[{self.ns}] {method} {path}: client hung")
        try:
            out = json.loads(r.stdout)
        except ValueError:
            raise LabError(f"[{self.ns}] {method} {path}: client failed: {r.stderr.decode(errors='replace')}")
        if out["status"] is None:
            raise LabError(f"[{self.ns}] {method} http://{args['host']}:{port}{path}: {out['error']}")
        return Response(out["status"], [tuple(h) for h in out["headers"]],
                        base64.b64decode(out["body"]), out["timed_out"])

    def wait_http(self, method="GET", path="/api/status", host_ip=None, port=PORT, timeout=15.0,
                  status=None, proc=None, **kw):
        """Polls until the server answers (with `status`, if given); returns the
        Response. With proc, fails at once if that process has exited."""
        last = ["no answer"]

        def probe():
            if proc is not None and not proc.alive:
                raise LabError(f"process exited ({proc.returncode}) before answering {path}\n{proc.tail()}")
            try:
                r = self.http(method, path, host_ip=host_ip, port=port, timeout=2.0, **kw)
            except LabError as e:
                last[0] = str(e)
                return None
            if status is not None and r.status != status:
                last[0] = f"status {r.status}"
                return None
            return r

        try:
            return wait_until(probe, timeout, interval=0.1, what=f"{method} {path} in {self.ns}")
        except LabError as e:
            raise LabError(f"{e} (last: {last[0]})") from None


# --------------------------------------------------------------------------
# Lab ownership: temp folder, processes, namespaces, clean-up hooks

_live = []
_live_lock = threading.Lock()
_hooks_installed = False


def _cleanup_all():
    with _live_lock:
        owners = list(_live)
    for o in owners:
        o.close()


def _on_signal(sig, _frame):
    _cleanup_all()
    signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)


def _install_hooks():
    global _hooks_installed
    if _hooks_installed:
        return
    _hooks_installed = True
    atexit.register(_cleanup_all)
    if threading.current_thread() is threading.main_thread():
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(s) in (signal.SIG_DFL, signal.default_int_handler):
                signal.signal(s, _on_signal)


class _Owner:
    """Holds the prefix lock, the temp folder, the processes and the namespaces
    of one lab and takes them all down in close()."""

    def __init__(self, prefix, leftover_cleanup):
        require_root()
        if not re.match(r"^[A-Za-z][A-Za-z0-9]*(_[A-Za-z0-9]+)*$", prefix):
            raise LabError(f"bad lab prefix {prefix!r}")
        self.prefix = prefix
        self.lock = _PrefixLock(prefix)
        self.procs, self.namespaces = [], []
        self.serial = 0
        self.closed = False
        self._mu = threading.Lock()
        _install_hooks()
        with _live_lock:
            _live.append(self)
        leftover_cleanup()
        self.tmp = tempfile.mkdtemp(prefix=f"veltosend-lab-{prefix}.")

    def next_serial(self):
        with self._mu:
            self.serial += 1
            return self.serial

    def track(self, proc):
        with self._mu:
            self.procs.append(proc)

    def add_namespace(self, ns):
        add_namespace(ns)
        self.namespaces.append(ns)

    def dump_logs(self, stream=sys.stderr):
        for p in self.procs:
            print(p.tail(), file=stream)

    def close(self):
        with self._mu:
            if self.closed:
                return
            self.closed = True
        for p in reversed(self.procs):
            try:
                p.stop(signal.SIGTERM, STOP_GRACE)
            except OSError:
                pass
        for ns in reversed(self.namespaces):   # stragglers by PID, then the namespace
            delete_namespace(ns)
        if os.environ.get("VELTOSEND_LAB_KEEP") == "1":
            print(f"netlab: kept {self.tmp}", file=sys.stderr)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)
        self.lock.release()
        with _live_lock:
            if self in _live:
                _live.remove(self)


class Lab:
    """N hosts on one bridge; see the module documentation."""

    def __init__(self, n_hosts, prefix="vs", subnet="192.168.77.0/24"):
        if n_hosts < 1:
            raise LabError("a lab needs at least one host")
        self.n_hosts, self.prefix = n_hosts, prefix
        self.subnet = ipaddress.ip_network(subnet)
        if n_hosts > self.subnet.num_addresses - 2:
            raise LabError(f"{subnet} is too small for {n_hosts} hosts")
        self.switch = f"{prefix}_sw"
        self.hosts = []
        self._owner = None

    def __enter__(self):
        self._owner = _Owner(self.prefix, lambda: remove_prefix(self.prefix))
        try:
            build_switch(self.switch, self._owner.add_namespace)
            for i in range(1, self.n_hosts + 1):
                ns = f"{self.prefix}_h{i}"
                ip = str(self.subnet.network_address + i)
                build_host(ns, self.switch, f"h{i}", f"{ip}/{self.subnet.prefixlen}",
                           self._owner.add_namespace)
                self.hosts.append(Host(self._owner, ns, f"h{i}", ip, f"{ip}/{self.subnet.prefixlen}", "lan0"))
        except BaseException:
            self._owner.close()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self._owner.dump_logs()
        self._owner.close()
        return False

    def __getitem__(self, i):
        """lab[1] is h1."""
        return self.hosts[i - 1]

    @property
    def tmp(self):
        return self._owner.tmp

    def dump_logs(self, stream=sys.stderr):
        """Prints the tail of every started process's output (for a failing test)."""
        self._owner.dump_logs(stream)

    def close(self):
        self._owner.close()


class LoopbackHost(Host):
    """A namespace with only lo up: the real program on 127.0.0.1:8899 and no LAN."""

    def __init__(self, name):
        self._name = name
        self._owner_ready = False

    def __enter__(self):
        name = self._name
        owner = _Owner(name, lambda: (delete_namespace(name) if name in list_namespaces() else None,
                                      remove_prefix(name)))
        try:
            owner.add_namespace(name)
            sh(["ip", "-n", name, "link", "set", "lo", "up"])
            super().__init__(owner, name, "lo")
        except BaseException:
            owner.close()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self.owner.dump_logs()
        self.owner.close()
        return False

    def close(self):
        self.owner.close()


def build_switch(ns, add_ns=add_namespace):
    add_ns(ns)
    for cmd in (["link", "add", "br0", "type", "bridge"],
                ["link", "set", "br0", "type", "bridge", "mcast_snooping", "0"],
                ["link", "set", "br0", "up"],
                ["link", "set", "lo", "up"]):
        sh(["ip", "-n", ns] + cmd)


def build_host(ns, switch, port_name, cidr, add_ns=add_namespace):
    add_ns(ns)
    sh(["ip", "-n", ns, "link", "add", "lan0", "type", "veth", "peer", "name", port_name, "netns", switch])
    sh(["ip", "-n", switch, "link", "set", port_name, "master", "br0"])
    sh(["ip", "-n", switch, "link", "set", port_name, "up"])
    sh(["ip", "-n", ns, "addr", "add", cidr, "brd", "+", "dev", "lan0"])
    sh(["ip", "-n", ns, "link", "set", "lo", "up"])
    sh(["ip", "-n", ns, "link", "set", "lan0", "up"])
    sh(["ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "lan0"])


# --------------------------------------------------------------------------
# Command line

def _manual_home(prefix, host):
    return os.path.join(tempfile.gettempdir(), f"veltosend-lab-{prefix}.manual", host, "home")


def main(argv=None):
    ap = argparse.ArgumentParser(description="VeltoSend namespace lab")
    sub = ap.add_subparsers(dest="cmd", required=True)
    up = sub.add_parser("up", help="build the lab and leave it running")
    up.add_argument("-n", type=int, default=2)
    up.add_argument("--subnet", default="192.168.77.0/24")
    down = sub.add_parser("down", help="remove the lab, its processes and folders")
    run = sub.add_parser("run", help="run a command in a host (HOME kept until down)")
    run.add_argument("host")
    run.add_argument("command", nargs=argparse.REMAINDER)
    shell = sub.add_parser("shell", help="an interactive shell in a host")
    shell.add_argument("host", nargs="?", default="h1")
    for p in (up, down, run, shell):
        p.add_argument("--prefix", default="vs")
    a = ap.parse_args(argv)
    try:
        require_root()
        if a.cmd == "up":
            net = ipaddress.ip_network(a.subnet)
            remove_prefix(a.prefix)
            build_switch(f"{a.prefix}_sw")
            for i in range(1, a.n + 1):
                ip = f"{net.network_address + i}/{net.prefixlen}"
                build_host(f"{a.prefix}_h{i}", f"{a.prefix}_sw", f"h{i}", ip)
                print(f"{a.prefix}_h{i}  lan0 {ip}")
            return 0
        if a.cmd == "down":
            remove_prefix(a.prefix)
            return 0
        host = a.host[len(a.prefix) + 1:] if a.host.startswith(a.prefix + "_") else a.host
        ns = f"{a.prefix}_{host}"
        if ns not in list_namespaces():
            raise LabError(f"no namespace {ns}; run: {sys.argv[0]} up --prefix {a.prefix}")
        home = _manual_home(a.prefix, host)
        os.makedirs(home, exist_ok=True)
        command = a.command if a.cmd == "run" else [os.environ.get("SHELL", "/bin/bash")]
        if not command:
            raise LabError("run needs a command")
        env = dict(os.environ)
        for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                  "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(k, None)
        env.update(HOME=home, COMPUTERNAME=f"{a.prefix}-{host}",
                   DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={os.path.dirname(home)}/system_bus_socket")
        print(f"netlab: {ns}, HOME={home}", file=sys.stderr)
        return subprocess.call(["ip", "netns", "exec", ns] + command, env=env)
    except LabError as e:
        print(f"netlab: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())


def confirm_desktop_key(host, ip, timeout=15.0):
    """Confirms, on `host`, the key the desktop at `ip` announces, as the user
    does after comparing its fingerprint: pushes to it go ahead from then on.
    Waits for the desktop's row (with its fingerprint) first."""
    def row():
        for d in json.loads(host.http("GET", "/api/ui/state").body)["devices"]:
            if d.get("ip") == ip and d.get("fingerprint"):
                return d
        return None
    d = wait_until(row, timeout, interval=0.1, what=f"the key of {ip} on {host}")
    r = host.http("POST", "/api/ui/trust-key", json.dumps({"ip": ip, "fingerprint": d["fingerprint"]}),
                  headers={"Content-Type": "application/json"})
    if r.status != 200 or json.loads(r.body) != {"ok": True}:
        raise LabError(f"confirming the key of {ip} on {host}: {r.status} {r.body}")
    return d["fingerprint"]
