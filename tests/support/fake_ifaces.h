// This computer, as the discovery tests see it: lo, and lan0 with
// 192.168.50.10/24.
#pragma once
#include <vector>

#include "discovery/netif.h"

namespace vs::testing {

inline std::vector<NetIface> fakeIfaces() {
  NetIface lo;
  lo.name = "lo";
  lo.up = lo.loopback = true;
  lo.addrs.push_back({{127, 0, 0, 1}, {255, 0, 0, 0}, {}});
  NetIface lan;
  lan.name = "lan0";
  lan.up = lan.multicast = lan.broadcast = true;
  lan.addrs.push_back({{192, 168, 50, 10}, {255, 255, 255, 0}, {192, 168, 50, 255}});
  return {lo, lan};
}

}  // namespace vs::testing
