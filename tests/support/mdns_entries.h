// The mDNS tests' world: this computer is 192.168.1.20/24 on eth0, its only
// interface, and the entries it resolves are of a desktop at 192.168.1.7.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "discovery/mdns.h"
#include "discovery/netif.h"

namespace vs::testing {

class OnEth0 : public ::testing::Test {
 protected:
  void SetUp() override {
    setIfaceProvider([] {
      NetIface i;
      i.name = "eth0";
      i.up = i.multicast = i.broadcast = true;
      IfaceAddr a;
      a.ip = {192, 168, 1, 20};
      a.mask = {255, 255, 255, 0};
      i.addrs.push_back(a);
      return std::vector<NetIface>{i};
    });
  }
  void TearDown() override { setIfaceProvider(nullptr); }

  // A resolved entry of the service with these TXT strings.
  static MDNSEntry entry(std::vector<std::string> txt, std::string host = "desk.local",
                         std::string ip = "192.168.1.7") {
    MDNSEntry e;
    e.instance = "veltosend-desk";
    e.hostName = std::move(host);
    e.ipv4 = std::move(ip);
    e.port = 8899;
    e.txt = std::move(txt);
    return e;
  }
};

}  // namespace vs::testing
