#!/usr/bin/env python3
"""mDNS through Avahi, each lab host with its own system bus and avahi-daemon:
the program's advertisement (name, port, TXT strings in order), its
withdrawal at SIGTERM, life without a daemon and across a daemon restart, a
name collision, and browsing: a "phone" announced by a static Avahi service
and an odd announcement are found, our own advertisement is not."""

import json
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netlab import Lab, wait_until  # noqa: E402
from avahilab import Avahi, query_txt  # noqa: E402

FAILED = "[VeltoSend] dns-sd 启动失败: "
PUBLISHED = "[VeltoSend] mDNS 已广播(Avahi): "


def instance(host):
    return "veltosend-" + host.computer_name


def fqdn(name):
    return f"{name}._veltosend._tcp.local"


class AdvertisingTest(unittest.TestCase):
    def test_advertisement_then_withdrawal_at_sigterm(self):
        with Lab(2, prefix="vsmdnsa") as lab:
            h1, h2 = lab.hosts
            a1 = Avahi(h1).start()
            a2 = Avahi(h2).start()
            app = h1.start_app()
            rows = a2.wait_service(instance(h1))
            self.assertEqual({(r["address"], r["port"], r["domain"], r["type"]) for r in rows},
                             {(h1.ip, 8899, "local", "_veltosend._tcp")})
            # The strings as they travel, in order.
            key = h2.http("GET", "/api/status", host_ip=h1.ip).json()["device_key"]
            self.assertEqual(query_txt(h2, h1.ip, fqdn(instance(h1))),
                             ["VeltoSend", f"name={h1.computer_name}", "os=Linux", f"key={key}", "tls_port=8900"])
            app.wait_output(re.escape(PUBLISHED + instance(h1)) + "\n")
            self.assertNotIn(FAILED, app.output())
            # The host name the daemon advertises names this computer in a
            # request's Host; another .local name does not.
            for host, status in ((f"{a1.host_name}.local:8899", 200), (f"{a1.host_name.upper()}.LOCAL.", 200),
                                 (f"{a2.host_name}.local:8899", 403)):
                r = h2.http("GET", "/api/status", host_ip=h1.ip, headers={"Host": host})
                self.assertEqual(r.status, status, host)

            self.assertEqual(h1.stop(app), 0)
            a2.wait_gone(instance(h1))

    def test_without_a_daemon_it_serves_and_registers_when_the_daemon_appears(self):
        with Lab(2, prefix="vsmdnsb") as lab:
            h1, h2 = lab.hosts
            a1 = Avahi(h1).start_bus()
            a2 = Avahi(h2).start()
            app = h1.start_app()
            app.wait_output(re.escape(FAILED) + r"\S")
            self.assertEqual(app.output().count(FAILED), 1, app.output())
            self.assertEqual(h2.http("GET", "/api/status", host_ip=h1.ip).status, 200)
            self.assertEqual(a2.find(instance(h1)), [])

            a1.start_daemon()
            a2.wait_service(instance(h1))
            app.wait_output(re.escape(PUBLISHED))

            # The daemon restarts: the loss is logged, the service comes back.
            a1.stop_daemon()
            wait_until(lambda: app.output().count(FAILED) == 2, 15, what="a second failure line")
            a1.start_daemon()
            wait_until(lambda: app.output().count(PUBLISHED) == 2, 15, what="a second registration")
            a2.wait_service(instance(h1))
            self.assertTrue(app.alive)

    def test_a_taken_name_moves_to_avahis_alternative(self):
        with Lab(3, prefix="vsmdnsc") as lab:
            h1, h2, h3 = lab.hosts
            a3 = [Avahi(h).start() for h in lab.hosts][2]
            app1 = h1.start_app(env={"COMPUTERNAME": "Twin"})
            a3.wait_service("veltosend-twin")
            app2 = h2.start_app(env={"COMPUTERNAME": "Twin"})
            app2.wait_output(re.escape(PUBLISHED + "veltosend-twin #2") + "\n", timeout=15)
            rows = a3.wait_service("veltosend-twin #2")
            self.assertEqual({r["address"] for r in rows}, {h2.ip})
            self.assertEqual({r["address"] for r in a3.find("veltosend-twin")}, {h1.ip})
            key2 = h3.http("GET", "/api/status", host_ip=h2.ip).json()["device_key"]
            self.assertEqual(query_txt(h3, h2.ip, fqdn("veltosend-twin #2")),
                             ["VeltoSend", "name=Twin", "os=Linux", f"key={key2}", "tls_port=8900"])
            self.assertNotIn("#2", app1.output())


    def test_a_new_address_renews_the_advertisement(self):
        # A name without ASCII letters or digits: the instance is named after
        # the LAN address, so a new address must show up as a new instance
        # once the network-change watch has run.
        with Lab(2, prefix="vsmdnse") as lab:
            h1, h2 = lab.hosts
            Avahi(h1).start()
            a2 = Avahi(h2).start()
            app = h1.start_app(env={"COMPUTERNAME": "客厅的", "VELTOSEND_TEST_TIMING": "netwatch=1000"})
            a2.wait_service("veltosend-192-168-77-1")
            h1.run(["ip", "addr", "del", h1.cidr, "dev", "lan0"])
            h1.run(["ip", "addr", "add", "192.168.77.51/24", "brd", "+", "dev", "lan0"])
            rows = a2.wait_service("veltosend-192-168-77-51", timeout=40)
            self.assertEqual({r["address"] for r in rows}, {"192.168.77.51"})
            a2.wait_gone("veltosend-192-168-77-1")
            self.assertEqual([n for n in (r["name"] for r in a2.browse()) if n.startswith("veltosend-")],
                             ["veltosend-192-168-77-51"])
            self.assertTrue(app.alive)


class BrowsingTest(unittest.TestCase):
    """h1 runs the program; h2 is a phone announced by a static Avahi service
    (no program runs there); h3 announces a service with odd TXT strings."""

    @classmethod
    def setUpClass(cls):
        cls.lab = cls.enterClassContext(Lab(3, prefix="vsmdnsd"))
        cls.h1, cls.h2, cls.h3 = cls.lab.hosts
        cls.a1 = Avahi(cls.h1).start()
        cls.a2 = Avahi(cls.h2)
        cls.a2.add_static_service("phone.service", "Pixel 8", 8899,
                                  ["kind=phone", "name=Ann's 手机", "os=android"])
        cls.a2.start()
        cls.a3 = Avahi(cls.h3)
        cls.a3.add_static_service("odd.service", "odd one", 8899,
                                  ["name=early", "kind=tablet", "name=", "os=ios", "junk"])
        cls.a3.start()
        cls.app = cls.h1.start_app(env={"VELTOSEND_TEST_DEVICES_ROUTE": "1",
                                        "VELTOSEND_TEST_TIMING": "browse_start=200,browse_short=2000"})
        cls.a1.wait_service(instance(cls.h1))   # our own advertisement is on the air

    def test_one_pass_resolves_every_instance_over_ipv4(self):
        tests_bin = os.path.join(os.path.dirname(os.environ["VELTOSEND_BIN"]), "veltosend_tests")
        r = self.h1.run([tests_bin, "--gtest_also_run_disabled_tests",
                         "--gtest_filter=MDNSLab.DISABLED_BrowsePassInALabHost"], timeout=60)
        entries = [json.loads(line.split(" ", 1)[1]) for line in r.stdout.splitlines()
                   if line.startswith("MDNS-ENTRY ")]
        by_instance = {}
        for e in entries:
            by_instance.setdefault(e["instance"], []).append(e)
        self.assertEqual(set(by_instance), {"Pixel 8", "odd one", instance(self.h1)}, r.stdout)

        phone = by_instance["Pixel 8"][0]
        self.assertEqual((phone["ipv4"], phone["port"], phone["host"]),
                         (self.h2.ip, 8899, self.a2.host_name + ".local"))
        self.assertEqual(phone["txt"], ["kind=phone", "name=Ann's 手机", "os=android"])
        self.assertEqual(phone["sighting"],
                         {"ip": self.h2.ip, "name": "Ann's 手机", "kind": "phone", "os": "android"})
        odd = by_instance["odd one"][0]
        self.assertEqual(odd["sighting"], {"ip": self.h3.ip, "name": self.a3.host_name + ".local",
                                           "kind": "desktop", "os": "ios"})
        # The computer sees its own advertisement and ignores it.
        self.assertEqual({e["sighting"] is None for e in by_instance[instance(self.h1)]}, {True})

    def devices(self):
        r = self.h1.http("GET", "/api/test/devices")
        self.assertEqual(r.status, 200, "the program needs VELTOSEND_TEST_DEVICES_ROUTE=1 -> /api/test/devices")
        body = r.json()
        rows = body["devices"] if isinstance(body, dict) else body
        return {row.get("ip"): row for row in rows}

    def test_the_program_records_what_it_browses(self):
        def found():
            rows = self.devices()
            return rows if self.h2.ip in rows and self.h3.ip in rows else None

        rows = wait_until(found, 20, interval=0.5, what="the phone and the odd peer in the device list")
        phone, odd = rows[self.h2.ip], rows[self.h3.ip]
        self.assertEqual((phone["name"], phone["kind"], phone["os"], phone.get("pushable")),
                         ("Ann's 手机", "phone", "android", True))
        self.assertEqual((odd["name"], odd["kind"], odd["os"], odd.get("pushable")),
                         (self.a3.host_name + ".local", "desktop", "ios", True))


if __name__ == "__main__":
    unittest.main(verbosity=2)
