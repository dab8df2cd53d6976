#!/usr/bin/env python3
"""The namespace lab itself, without the program: reachability across the
bridge, multicast and broadcast delivery, per-host isolation, the HTTP client,
and clean-up after normal exit, SIGTERM, SIGKILL and a missing privilege."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netlab  # noqa: E402
from netlab import Lab, LabError, LoopbackHost  # noqa: E402

PY = sys.executable

# A small server: echoes a request as JSON; /stream sends one event and stays open.
ECHO_SERVER = textwrap.dedent("""
    import http.server, json, sys, time
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def log_message(self, *a): pass
        def do_GET(self):
            if self.path == "/stream":
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.end_headers()
                self.wfile.write(b"data: refresh\\n\\n"); self.wfile.flush()
                time.sleep(30)
                return
            self.reply(b"")
        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            self.reply(self.rfile.read(n))
        def reply(self, body):
            out = json.dumps({"method": self.command, "path": self.path, "peer": self.client_address[0],
                              "x": self.headers.get("X-Filename"), "body": body.decode()}).encode()
            self.send_response(201)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)
    s = http.server.ThreadingHTTPServer((sys.argv[1], 8899), H)
    s.daemon_threads = True
    s.serve_forever()
""")

# Joins GROUP on lan0 and also listens for broadcasts on the same port; prints what arrives.
MCAST_RECEIVER = textwrap.dedent("""
    import socket, struct, sys
    group, port, ifaddr = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(group) + socket.inet_aton(ifaddr))
    print("joined", flush=True)
    while True:
        data, src = s.recvfrom(2048)
        print("got", data.decode(), "from", src[0], flush=True)
""")

SENDER = textwrap.dedent("""
    import socket, sys
    dst, port, ifaddr, msg = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.sendto(msg.encode(), (dst, port))
""")


def namespaces_with(prefix):
    pat = netlab.lab_namespace_re(prefix)
    return [n for n in netlab.list_namespaces() if pat.match(n)]


def run_child(code, *args):
    """Starts a Python child that uses the lab; stdout is a pipe."""
    return subprocess.Popen([PY, "-c", f"import sys; sys.path.insert(0, {HERE!r})\n" + code, *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class LabNetworkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(3, prefix="vsself").__enter__()
        cls.h1, cls.h2, cls.h3 = cls.lab.hosts

    @classmethod
    def tearDownClass(cls):
        cls.lab.__exit__(None, None, None)

    def test_addresses_routes_and_names(self):
        self.assertEqual([h.ip for h in self.lab.hosts], ["192.168.77.1", "192.168.77.2", "192.168.77.3"])
        self.assertEqual([h.ns for h in self.lab.hosts], ["vsself_h1", "vsself_h2", "vsself_h3"])
        for h in self.lab.hosts:
            addr = h.run(["ip", "-4", "addr", "show", "dev", "lan0"]).stdout
            self.assertIn(f"inet {h.ip}/24 brd 192.168.77.255", addr)
            self.assertIn("224.0.0.0/4 dev lan0", h.run(["ip", "route", "show", "224.0.0.0/4"]).stdout)
            self.assertIn("state UP", h.run(["ip", "link", "show", "lo"]).stdout.replace("UNKNOWN", "UP"))
        bridge = netlab.sh(["ip", "-n", "vsself_sw", "-d", "link", "show", "br0"]).stdout
        self.assertIn("mcast_snooping 0", bridge)
        ports = netlab.sh(["ip", "-n", "vsself_sw", "link", "show", "master", "br0"]).stdout
        for i in (1, 2, 3):
            self.assertIn(f"h{i}@", ports)

    def test_http_across_the_bridge(self):
        srv = self.h1.start([PY, "-c", ECHO_SERVER, self.h1.ip])
        r = self.h2.wait_http("GET", "/hello?x=1", host_ip=self.h1.ip, proc=srv)
        self.assertEqual(r.status, 201)
        self.assertEqual(r.header("CONTENT-TYPE"), "application/json")
        self.assertEqual(r.json()["path"], "/hello?x=1")
        self.assertEqual(r.json()["peer"], self.h2.ip)

        body = "维托 \x00 bytes".encode()
        r = self.h3.http("POST", "/upload", body=body, headers={"X-Filename": "a.txt"}, host_ip=self.h1.ip)
        self.assertEqual((r.json()["peer"], r.json()["x"], r.json()["body"].encode()), (self.h3.ip, "a.txt", body))

        path = os.path.join(self.lab.tmp, "payload.bin")
        with open(path, "wb") as f:
            f.write(b"z" * 300000)
        r = self.h2.http("POST", "/big", body_file=path, host_ip=self.h1.ip)
        self.assertEqual(len(r.json()["body"]), 300000)

        # Streams: stop at the marker, or report that it did not come in time.
        r = self.h2.http("GET", "/stream", host_ip=self.h1.ip, until="refresh", timeout=10)
        self.assertFalse(r.timed_out)
        self.assertIn(b"data: refresh", r.body)
        r = self.h2.http("GET", "/stream", host_ip=self.h1.ip, until="never", timeout=1)
        self.assertTrue(r.timed_out)
        self.assertIn(b"data: refresh", r.body)

        # The server listens on h1's LAN address only: h1's loopback is refused.
        with self.assertRaises(LabError):
            self.h1.http("GET", "/", timeout=2)
        self.assertEqual(self.h1.stop(srv), -signal.SIGTERM)

    def test_multicast_and_broadcast_reach_every_other_host(self):
        receivers = []
        for h in (self.h2, self.h3):
            p = h.start([PY, "-c", MCAST_RECEIVER, "239.255.42.99", "8898", h.ip])
            p.wait_output("joined")
            receivers.append(p)
        self.h1.run([PY, "-c", SENDER, "239.255.42.99", "8898", self.h1.ip, "beacon-1"])
        self.h1.run([PY, "-c", SENDER, "192.168.77.255", "8898", self.h1.ip, "bcast-1"])
        for p in receivers:
            p.wait_output(r"got beacon-1 from 192\.168\.77\.1\b")
            p.wait_output(r"got bcast-1 from 192\.168\.77\.1\b")

    def test_hosts_have_their_own_home_and_environment(self):
        code = "import os, json; print(json.dumps(dict(os.environ)))"
        envs = [json.loads(h.run([PY, "-c", code], env={"EXTRA": 7, "LANG": None}).stdout)
                for h in self.lab.hosts]
        homes = {e["HOME"] for e in envs}
        self.assertEqual(len(homes), 3)
        for h, e in zip(self.lab.hosts, envs):
            self.assertEqual(e["HOME"], h.home)
            self.assertTrue(h.home.startswith(self.lab.tmp) and os.path.isdir(h.home))
            self.assertEqual(h.config_path, os.path.join(h.home, ".config", "VeltoSend", "config.json"))
            self.assertEqual(h.recv_dir, os.path.join(h.home, "Downloads", "VeltoSend"))
            self.assertEqual(e["COMPUTERNAME"], f"vsself-{h.name}")
            self.assertEqual((e["EXTRA"], e.get("LANG")), ("7", None))
            self.assertEqual(e["DBUS_SYSTEM_BUS_ADDRESS"], f"unix:path={h.system_bus_socket}")
            self.assertEqual(e["VELTOSEND_NO_AUTO_UPDATE"], "1")
            for k in ("XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"):
                self.assertNotIn(k, e)
        # A process really runs inside its namespace.
        self.assertIn("lan0", self.h2.run(["cat", "/proc/net/dev"]).stdout)
        self.assertNotIn("lan0", netlab.sh(["cat", "/proc/net/dev"]).stdout)

    def test_start_app_needs_the_built_program(self):
        old = os.environ.pop("VELTOSEND_BIN", None)
        try:
            with self.assertRaisesRegex(LabError, "VELTOSEND_BIN"):
                self.h1.start_app()
        finally:
            if old is not None:
                os.environ["VELTOSEND_BIN"] = old


class LoopbackHostTest(unittest.TestCase):
    def test_only_loopback(self):
        with LoopbackHost("vsselflo") as h:
            links = h.run(["ip", "-o", "link"]).stdout.strip().splitlines()
            self.assertEqual(len(links), 1, links)
            self.assertIn("lo:", links[0])
            srv = h.start([PY, "-m", "http.server", "8899", "--bind", "127.0.0.1", "--directory", h.home])
            self.assertEqual(h.wait_http("GET", "/", proc=srv).status, 200)
            with self.assertRaises(LabError):
                h.http("GET", "/", host_ip="192.168.77.1", timeout=1)
            ns, pid, tmp = h.ns, srv.pid, h.owner.tmp
        self.assertNotIn(ns, netlab.list_namespaces())
        self.assertFalse(netlab._pid_alive(pid))
        self.assertFalse(os.path.exists(tmp))


class CleanupTest(unittest.TestCase):
    def test_exit_kills_processes_and_removes_everything(self):
        with Lab(2, prefix="vsselfexit") as lab:
            p = lab[2].start(["sleep", "600"])
            # A program that ignores SIGTERM is killed after the grace time.
            q = lab[1].start(["sh", "-c", "trap '' TERM; echo up; while :; do sleep 1; done"])
            q.wait_output("up")
            tmp = lab.tmp
            self.assertEqual(len(namespaces_with("vsselfexit")), 3)
        self.assertEqual(namespaces_with("vsselfexit"), [])
        self.assertFalse(netlab._pid_alive(p.pid) or netlab._pid_alive(q.pid))
        self.assertFalse(os.path.exists(tmp))

    def test_exception_inside_lab_still_cleans_up(self):
        with self.assertRaises(ZeroDivisionError):
            with Lab(1, prefix="vsselfexc") as lab:
                p = lab[1].start(["sleep", "600"])
                1 / 0
        self.assertEqual(namespaces_with("vsselfexc"), [])
        self.assertFalse(netlab._pid_alive(p.pid))

    def test_sigterm_cleans_up_and_sigkill_leftovers_go_next_time(self):
        code = textwrap.dedent("""
            import time, netlab
            lab = netlab.Lab(2, prefix="vsselfsig").__enter__()
            p = lab[1].start(["sleep", "600"])
            print("ready", p.pid, lab.tmp, flush=True)
            time.sleep(600)
        """)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with run_child(code) as child:
                try:
                    words = child.stdout.readline().split()
                    self.assertEqual(words[:1], ["ready"], child.stderr.read() if not words else words)
                    pid, tmp = int(words[1]), words[2]
                    self.assertEqual(len(namespaces_with("vsselfsig")), 3)
                    child.send_signal(sig)
                    self.assertEqual(child.wait(30), -sig)
                finally:
                    if child.poll() is None:
                        child.kill()
            # The started program never outlives the test process.
            netlab.wait_until(lambda: not netlab._pid_alive(pid), 10, what="program to die")
            if sig == signal.SIGTERM:
                self.assertEqual(namespaces_with("vsselfsig"), [])
                self.assertFalse(os.path.exists(tmp))

        # After SIGKILL everything is still there; a stray process sits in a
        # leftover namespace. The next lab with the prefix removes it all.
        self.assertEqual(len(namespaces_with("vsselfsig")), 3)
        self.assertTrue(os.path.exists(tmp))
        stray = subprocess.Popen(["ip", "netns", "exec", "vsselfsig_h2", "sleep", "600"],
                                 start_new_session=True)
        try:
            with Lab(1, prefix="vsselfsig") as lab:
                self.assertEqual(sorted(namespaces_with("vsselfsig")), ["vsselfsig_h1", "vsselfsig_sw"])
                self.assertFalse(os.path.exists(tmp))
                self.assertIsNotNone(stray.wait(10))
        finally:
            if stray.poll() is None:
                stray.kill()
                stray.wait()
        self.assertEqual(namespaces_with("vsselfsig"), [])

    def test_other_prefixes_are_left_alone(self):
        # "vsselfa" must not take down "vsselfa_x" (whose names also begin "vsselfa_").
        with Lab(1, prefix="vsselfa_x") as other:
            with Lab(1, prefix="vsselfa"):
                pass
            self.assertEqual(sorted(namespaces_with("vsselfa_x")), ["vsselfa_x_h1", "vsselfa_x_sw"])
            self.assertEqual(other[1].run(["true"]).returncode, 0)

    def test_missing_privilege_fails_loudly(self):
        child = subprocess.run(
            ["setpriv", "--bounding-set", "-sys_admin", PY, "-c",
             f"import sys; sys.path.insert(0, {HERE!r})\nimport netlab\n"
             "with netlab.Lab(1, prefix='vsselfperm'): pass"],
            capture_output=True, text=True, timeout=60)
        self.assertNotEqual(child.returncode, 0)
        self.assertIn("LabError: ip netns add vsselfperm_sw failed", child.stderr)
        self.assertEqual(namespaces_with("vsselfperm"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
