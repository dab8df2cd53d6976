#!/usr/bin/env python3
"""The discovery diagnostics ("/api/ui/diagnostics") in the namespace lab, one
network fault per case, each finding shown where the fault is and nowhere
else:

- a host with only loopback: no_private_address;
- no avahi-daemon: mdns_unavailable;
- multicast dropped on one host's interface (nftables inside its namespace):
  multicast_blocked on that host only;
- two hosts on separate bridges: nobody_heard;
- TCP 8899 dropped on one host: inbound_blocked on that host, not the other;
- a paired computer whose relay is stopped: relay_unreachable;
- a healthy pair with avahi on both: no finding at all.

The lab build shortens the thresholds ("for a while", "for a minute") with
VELTOSEND_TEST_TIMING's diag_* keys, so every case waits with a deadline for
its finding rather than for minutes."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netlab import Lab, LabError, LoopbackHost, relay_binary, sh, wait_until  # noqa: E402
from avahilab import Avahi  # noqa: E402

QUIET_MS, INBOUND_MS, RELAY_MS = 3000, 3000, 2000
TIMING = (f"beacon=300,browse_start=200,browse_short=1500,browse_long=1500,keepalive=500,"
          f"diag_quiet={QUIET_MS},diag_inbound={INBOUND_MS},diag_relay={RELAY_MS}")
ENV = {"VELTOSEND_TEST_TIMING": TIMING}
KEYS = ["findings", "interfaces", "mdns", "beacon", "scan", "incoming", "relay"]
RELAY_PORT = 8787


def diagnostics(host):
    r = host.http("GET", "/api/ui/diagnostics")
    if r.status != 200:
        raise LabError(f"diagnostics on {host}: {r.status} {r.text}")
    return r.json()


def codes(d):
    return [f["code"] for f in d["findings"]]


def wait_diag(host, pred, what, timeout=20.0):
    last = [None]

    def probe():
        d = diagnostics(host)
        last[0] = d
        return d if pred(d) else None
    try:
        return wait_until(probe, timeout, interval=0.2, what=f"{what} on {host.name}")
    except LabError as e:
        raise LabError(f"{e}\nlast: {json.dumps(last[0], ensure_ascii=False)}") from None


def nft(host, rule):
    """One drop rule in an input chain of the host's own namespace."""
    host.run(["nft", "add", "table", "inet", "vsdiag"])
    host.run(["nft", "add", "chain", "inet", "vsdiag", "input",
              "{ type filter hook input priority 0 ; policy accept ; }"])
    host.run(["nft", "add", "rule", "inet", "vsdiag", "input"] + rule.split())


class DiagnosticsTest(unittest.TestCase):
    def test_loopback_only_host_has_no_private_address(self):
        with LoopbackHost("vsdiag_lo") as h:
            h.start_app(env=ENV)
            d = wait_diag(h, lambda d: d["mdns"]["browse_ago"] is not None, "a browse pass")
            self.assertEqual(list(d), KEYS)
            self.assertEqual(codes(d), ["no_private_address"])
            self.assertIn("没有局域网地址", d["findings"][0]["text"])
            self.assertEqual(d["interfaces"], [{"name": "lo", "address": "127.0.0.1", "private": False,
                                                "chosen": False, "left_out": "loopback"}])
            self.assertEqual(d["scan"]["scans"], 0)  # nothing to scan, and the route started nothing

    def test_healthy_pair_has_no_finding(self):
        with Lab(2, prefix="vsdiagok") as lab:
            h1, h2 = lab.hosts
            for h in (h1, h2):
                Avahi(h).start()
            for h in (h1, h2):
                h.start_app(env=ENV)

            def settled(d):
                return (d["mdns"]["state"] == "registered" and d["mdns"]["browse_found"] >= 1
                        and d["beacon"]["own_multicast"] == "heard" and d["beacon"]["heard_ago"] is not None
                        and d["scan"]["answered"] >= 1 and d["incoming"]["last_ago"] is not None
                        and d["incoming"]["probe_answered_ago"] is not None)
            for h, other in ((h1, h2), (h2, h1)):
                d = wait_diag(h, settled, "every path working", timeout=30)
                self.assertEqual(d["beacon"]["heard_from"], other.ip)
                self.assertEqual(d["beacon"]["group_ifaces"], ["lan0"])
                self.assertEqual([i for i in d["interfaces"] if i["chosen"]],
                                 [{"name": "lan0", "address": h.ip, "private": True, "chosen": True, "left_out": ""}])
            # Past every threshold, still nothing to report.
            wait_until(lambda: diagnostics(h1)["incoming"]["probe_answered_ago"] is not None, 5)
            started = diagnostics(h1)
            wait_until(lambda: (lambda d: d if d["beacon"]["sent"] >= started["beacon"]["sent"] + 12 else None)(
                diagnostics(h1)), 15, what="more than the thresholds' worth of beacons")
            for h in (h1, h2):
                self.assertEqual(codes(diagnostics(h)), [], h)
            # It names interfaces and addresses: loopback only.
            r = h2.http("GET", "/api/ui/diagnostics", host_ip=h1.ip)
            self.assertEqual((r.status, r.json()), (403, {"ok": False, "error": "local_only"}))

    def test_without_a_daemon_mdns_is_unavailable(self):
        with Lab(2, prefix="vsdiagmd") as lab:
            h1, h2 = lab.hosts
            Avahi(h1).start_bus()  # a bus, but no daemon on it
            Avahi(h2).start()
            for h in (h1, h2):
                h.start_app(env=ENV)
            d = wait_diag(h1, lambda d: "mdns_unavailable" in codes(d) and d["beacon"]["heard_ago"] is not None,
                          "mdns_unavailable")
            self.assertEqual(codes(d), ["mdns_unavailable"])
            self.assertEqual(d["mdns"]["daemon"], "unreachable")
            self.assertIn("avahi-daemon", d["findings"][0]["text"])
            d2 = wait_diag(h2, lambda d: d["mdns"]["state"] == "registered", "the registration")
            self.assertNotIn("mdns_unavailable", codes(d2))

    def test_dropped_multicast_is_blocked_multicast_on_that_host(self):
        with Lab(2, prefix="vsdiagmc") as lab:
            h1, h2 = lab.hosts
            nft(h1, 'iifname "lan0" ip daddr 224.0.0.0/4 drop')
            for h in (h1, h2):
                h.start_app(env=ENV)
            d = wait_diag(h1, lambda d: "multicast_blocked" in codes(d), "multicast_blocked")
            self.assertEqual(d["beacon"]["own_multicast"], "missing")
            self.assertIn("lan0", next(f["text"] for f in d["findings"] if f["code"] == "multicast_blocked"))
            # Broadcast still carries h2's beacons here: h1 is not alone.
            wait_diag(h1, lambda d: d["beacon"]["heard_from"] == h2.ip, "h2's beacon by broadcast")
            d2 = wait_diag(h2, lambda d: d["beacon"]["own_multicast"] == "heard" and d["beacon"]["sent"] >= 10,
                           "h2's own multicast")
            self.assertNotIn("multicast_blocked", codes(d2))
            self.assertNotIn("multicast_blocked", codes(diagnostics(h2)))

    def test_separate_bridges_hear_nobody(self):
        with Lab(2, prefix="vsdiagsep") as lab:
            h1, h2 = lab.hosts
            sw = lab.switch
            sh(["ip", "-n", sw, "link", "add", "br1", "type", "bridge"])
            sh(["ip", "-n", sw, "link", "set", "br1", "up"])
            sh(["ip", "-n", sw, "link", "set", "h2", "nomaster"])
            sh(["ip", "-n", sw, "link", "set", "h2", "master", "br1"])
            for h in (h1, h2):
                h.start_app(env=ENV)
            for h in (h1, h2):
                d = wait_diag(h, lambda d: "nobody_heard" in codes(d), "nobody_heard")
                self.assertEqual(codes(d)[0], "nobody_heard")
                self.assertIsNone(d["beacon"]["heard_ago"])
                self.assertEqual(d["scan"]["answered"], 0)
                self.assertIn("Wi-Fi", d["findings"][0]["text"])

    def test_dropped_inbound_port_is_blocked_inbound_on_that_host_only(self):
        with Lab(2, prefix="vsdiagin") as lab:
            h1, h2 = lab.hosts
            nft(h1, 'iifname "lan0" tcp dport 8899 drop')
            for h in (h1, h2):
                h.start_app(env=ENV)
            d = wait_diag(h1, lambda d: "inbound_blocked" in codes(d), "inbound_blocked")
            self.assertIsNone(d["incoming"]["last_ago"])
            self.assertEqual(d["incoming"]["probe_answered_by"], h2.ip)
            self.assertIn("8899", next(f["text"] for f in d["findings"] if f["code"] == "inbound_blocked"))
            # h2 is reached by h1's probes; its own probes of h1 go unanswered.
            d2 = wait_diag(h2, lambda d: d["incoming"]["from"] == h1.ip, "h1's probes arriving")
            wait_until(lambda: diagnostics(h1)["incoming"]["probe_answered_ago"] is not None, 5)
            self.assertNotIn("inbound_blocked", codes(d2))
            self.assertNotIn("inbound_blocked", codes(diagnostics(h2)))

    def test_stopped_relay_is_unreachable(self):
        relay_bin = relay_binary()
        with Lab(3, prefix="vsdiagrl") as lab:
            a, b, r = lab.hosts
            url = f"http://{r.ip}:{RELAY_PORT}"
            data = os.path.join(lab.tmp, "relay-data")
            os.makedirs(data)
            relay = r.start([relay_bin, "--listen", f"{r.ip}:{RELAY_PORT}", "--data", data])
            r.wait_http("GET", "/", host_ip=r.ip, port=RELAY_PORT, status=200, proc=relay)
            for h in (a, b):
                os.makedirs(h.config_dir, exist_ok=True)
                with open(h.config_path, "w", encoding="utf-8") as f:
                    json.dump({"relay_url": url}, f)
                h.start_app(env=dict(ENV, VELTOSEND_TEST_WAN_PERIOD_MS="300"))
            # Unpaired, no presence call is made.
            self.assertFalse(diagnostics(a)["relay"]["called"])
            started = a.http("POST", "/api/ui/pair-start", "{}", headers={"Content-Type": "application/json"},
                             timeout=20).json()
            self.assertTrue(started["ok"], started)
            joined = b.http("POST", "/api/ui/pair-join", json.dumps({"code": started["code"]}),
                            headers={"Content-Type": "application/json"}, timeout=20).json()
            self.assertTrue(joined["ok"], joined)
            d = wait_diag(a, lambda d: d["relay"]["called"] and d["relay"]["ok"], "a presence call answered")
            self.assertEqual(d["relay"]["address"], url)
            self.assertNotIn("relay_unreachable", codes(d))

            r.stop(relay)
            d = wait_diag(a, lambda d: "relay_unreachable" in codes(d), "relay_unreachable")
            text = next(f["text"] for f in d["findings"] if f["code"] == "relay_unreachable")
            self.assertIn(url, text)
            self.assertIn(d["relay"]["error"], text)
            self.assertGreaterEqual(d["relay"]["failing_for"], RELAY_MS // 1000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
