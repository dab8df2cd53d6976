#!/usr/bin/env python3
"""Avahi inside the namespace lab: a private D-Bus system bus and an
avahi-daemon per lab host, plus static service files for test "phones".

    from netlab import Lab
    from avahilab import Avahi

    with Lab(2, prefix="vsmdns") as lab:
        h1, h2 = lab.hosts
        a1, a2 = Avahi(h1).start(), Avahi(h2).start()
        app = h1.start_app()                      # finds h1's bus through DBUS_SYSTEM_BUS_ADDRESS
        rows = a2.wait_service("veltosend-vsmdns-h1")

Nothing here ever talks to the root namespace's system bus or starts a daemon
outside a lab host:
- the bus is a dbus-daemon of its own listening on host.system_bus_socket (the
  address netlab already gives every process of the host); it forks, so its
  printed PID is registered with the lab and killed at clean-up, which also
  runs on failures (the lab deletes every process left in its namespaces);
- avahi-daemon runs through `ip netns exec` (a private mount namespace per
  command) over a tmpfs on /run, so its pid file and socket never touch the
  real /run, and with /etc/avahi/services bound to the host's own folder of
  static services (empty unless the test adds some);
- the daemon serves lan0 only, IPv4 only, with wide-area DNS off.
"""

import json
import os
import re
import signal
import sys
import time

from netlab import LabError, STOP_GRACE, _pid_alive, wait_until

SERVICE_TYPE = "_veltosend._tcp"

_DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

_AVAHI_CONF = """[server]
host-name={host_name}
use-ipv4=yes
use-ipv6=no
allow-interfaces={iface}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no

[reflector]

[rlimits]
"""

# Runs inside `ip netns exec` (its own mount namespace): the mounts below
# disappear with the daemon.
_AVAHI_SH = ("mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/avahi-daemon && "
             "mount --bind \"$1\" /etc/avahi/services && "
             "exec avahi-daemon -f \"$2\" --no-drop-root --no-chroot --no-rlimits --no-proc-title")


def _xml_escape(s):
    return (s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


class _ForkedProcess:
    """A daemon that forked away from the lab's Popen (dbus-daemon --fork),
    known only by its PID. Tracked by the lab owner like a Proc so that its
    clean-up stops it."""

    def __init__(self, pid, name):
        self.pid, self.name = pid, name
        self.argv = [name]

    @property
    def alive(self):
        return _pid_alive(self.pid)

    def stop(self, sig=signal.SIGTERM, timeout=STOP_GRACE):
        for s in (sig, signal.SIGKILL):
            try:
                os.kill(self.pid, s)
            except ProcessLookupError:
                return 0
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline and _pid_alive(self.pid):
                time.sleep(0.05)
            if not _pid_alive(self.pid):
                return 0
        return None

    def tail(self, lines=30):
        return f"--- {self.name} (PID {self.pid}, forked daemon, no captured output)"


def parse_browse(text):
    """The resolved rows ("=" lines) of `avahi-browse -p -r` as dicts with
    iface, proto, name, type, domain, host, address, port and txt (list of
    strings, in the order avahi-browse prints them)."""
    rows = []
    for line in text.splitlines():
        if not line.startswith("="):
            continue
        parts = line.split(";", 9)
        if len(parts) < 10:
            continue
        _, iface, proto, name, stype, domain, host, address, port, txt = parts
        rows.append({"iface": iface, "proto": proto, "name": unescape(name), "type": stype,
                     "domain": domain, "host": host, "address": address, "port": int(port),
                     "txt": [unescape(t) for t in re.findall(r'"((?:[^"\\]|\\.)*)"', txt)]})
    return rows


def unescape(s):
    """avahi-browse's parsable escaping: \\DDD (a decimal byte) and \\c."""
    b = s.encode("utf-8", errors="surrogateescape")
    out = re.sub(rb"\\(\d{3}|.)",
                 lambda m: bytes([int(m.group(1))]) if len(m.group(1)) == 3 else m.group(1), b)
    return out.decode("utf-8", errors="replace")


# Runs inside a namespace: one legacy-unicast DNS query (from an ephemeral
# port, so the responder answers by unicast) for the TXT record of a service
# instance; prints the TXT strings, in wire order, as a JSON list.
_TXT_QUERY = r"""
import json, socket, struct, sys
server, fqdn, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3])
q = struct.pack(">HHHHHH", 0x5653, 0, 1, 0, 0, 0)
for label in fqdn.rstrip(".").split("."):
    b = label.encode()
    q += bytes([len(b)]) + b
q += b"\0" + struct.pack(">HH", 16, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(timeout)
s.sendto(q, (server, 5353))
data, _ = s.recvfrom(9000)

def skip_name(p):
    while True:
        n = data[p]
        if n == 0:
            return p + 1
        if n & 0xC0 == 0xC0:
            return p + 2
        p += 1 + n

qd, an = struct.unpack(">HH", data[4:8])
p = 12
for _ in range(qd):
    p = skip_name(p) + 4
for _ in range(an):
    p = skip_name(p)
    rtype, _cls, _ttl, rdlen = struct.unpack(">HHIH", data[p:p + 10])
    p += 10
    if rtype == 16:
        out, e, q2 = [], p + rdlen, p
        while q2 < e:
            n = data[q2]
            out.append(data[q2 + 1:q2 + 1 + n].decode("utf-8", "replace"))
            q2 += 1 + n
        print(json.dumps(out))
        sys.exit(0)
    p += rdlen
sys.exit(3)
"""


def query_txt(host, server_ip, fqdn, timeout=3.0):
    """The TXT strings of fqdn (such as "veltosend-x._veltosend._tcp.local"),
    in the order they travel on the wire, asked from host of the responder at
    server_ip by a unicast DNS query to its port 5353. None when there is no
    answer."""
    r = host.run([sys.executable, "-c", _TXT_QUERY, server_ip, fqdn, str(timeout)],
                 check=False, timeout=timeout + 10)
    if r.returncode != 0:
        return None
    return json.loads(r.stdout)


class Avahi:
    """The private system bus and the avahi-daemon of one lab host."""

    def __init__(self, host):
        if host.ip is None:
            raise LabError("Avahi needs a lab host with a LAN interface")
        self.host = host
        self.dir = os.path.join(host.dir, "avahi")
        self.services_dir = os.path.join(self.dir, "services")
        os.makedirs(self.services_dir, exist_ok=True)
        self.host_name = re.sub(r"[^A-Za-z0-9-]", "-", host.computer_name)
        self.bus = None        # _ForkedProcess of dbus-daemon
        self.daemon = None     # netlab Proc of avahi-daemon

    # -- the bus ---------------------------------------------------------

    def start_bus(self):
        if self.bus is not None and self.bus.alive:
            return self
        conf = os.path.join(self.dir, "dbus.conf")
        with open(conf, "w") as f:
            f.write(_DBUS_CONF.format(socket=_xml_escape(self.host.system_bus_socket)))
        if os.path.exists(self.host.system_bus_socket):
            os.unlink(self.host.system_bus_socket)
        r = self.host.run(["dbus-daemon", f"--config-file={conf}", "--fork", "--print-pid"], timeout=15)
        m = re.search(r"^\s*(\d+)\s*$", r.stdout, re.M)
        if not m:
            raise LabError(f"dbus-daemon printed no PID: {r.stdout!r} {r.stderr!r}")
        self.bus = _ForkedProcess(int(m.group(1)), f"dbus-daemon ({self.host.ns})")
        self.host.owner.track(self.bus)
        wait_until(lambda: os.path.exists(self.host.system_bus_socket), 10,
                   what=f"the system bus socket of {self.host.ns}")
        return self

    # -- the daemon ------------------------------------------------------

    def start_daemon(self, wait=True, timeout=15.0):
        """Starts avahi-daemon (the bus must be up); by default waits until it
        has claimed its host name on the LAN."""
        conf = os.path.join(self.dir, "avahi-daemon.conf")
        with open(conf, "w") as f:
            f.write(_AVAHI_CONF.format(host_name=self.host_name, iface=self.host.iface))
        self.daemon = self.host.start(["sh", "-c", _AVAHI_SH, "avahi-sh", self.services_dir, conf])
        if wait:
            self.daemon.wait_output(r"Server startup complete", timeout=timeout, stream="stderr")
        return self

    def stop_daemon(self):
        if self.daemon is not None:
            self.daemon.stop()
            self.daemon = None

    def start(self):
        """The bus and the daemon."""
        self.start_bus()
        self.start_daemon()
        return self

    # -- static services ---------------------------------------------------

    def add_static_service(self, file_name, name, port, txt, service_type=SERVICE_TYPE):
        """Writes a static service file (announced by this host's daemon; call
        before start_daemon, or reload the daemon). txt: strings in order."""
        records = "".join(f"    <txt-record>{_xml_escape(t)}</txt-record>\n" for t in txt)
        xml = ('<?xml version="1.0" standalone="no"?>\n'
               '<!DOCTYPE service-group SYSTEM "avahi-service.dtd">\n'
               "<service-group>\n"
               f"  <name>{_xml_escape(name)}</name>\n"
               "  <service protocol=\"ipv4\">\n"
               f"    <type>{_xml_escape(service_type)}</type>\n"
               f"    <port>{int(port)}</port>\n"
               f"{records}"
               "  </service>\n"
               "</service-group>\n")
        with open(os.path.join(self.services_dir, file_name), "w") as f:
            f.write(xml)

    # -- browsing ------------------------------------------------------------

    def browse(self, service_type=SERVICE_TYPE, timeout=15):
        """One `avahi-browse -rpt` against this host's own daemon; resolved rows."""
        r = self.host.run(["avahi-browse", "-r", "-p", "-t", service_type], timeout=timeout, check=False)
        if r.returncode != 0:
            raise LabError(f"avahi-browse failed in {self.host.ns} ({r.returncode}): {r.stderr.strip()}")
        return parse_browse(r.stdout)

    def find(self, instance, service_type=SERVICE_TYPE):
        """The resolved IPv4 rows of one instance name (possibly none)."""
        return [row for row in self.browse(service_type)
                if row["name"] == instance and row["proto"] == "IPv4"]

    def wait_service(self, instance, timeout=15.0, service_type=SERVICE_TYPE):
        """Waits until the instance resolves here; returns its rows."""
        return wait_until(lambda: self.find(instance, service_type), timeout, interval=0.3,
                          what=f"mDNS instance {instance!r} seen from {self.host.ns}")

    def wait_gone(self, instance, timeout=15.0, service_type=SERVICE_TYPE):
        wait_until(lambda: not self.find(instance, service_type), timeout, interval=0.3,
                   what=f"mDNS instance {instance!r} withdrawn, seen from {self.host.ns}")
