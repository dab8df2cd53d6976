// The names under which this computer may be asked for: the HTTP router's
// host check (http::HostCheck) for callers elsewhere on the network.
//
// A host names this computer when it is one of the addresses of its
// interfaces (IPv4 or IPv6, loopback included), "localhost", the host name
// Avahi advertises on the LAN ("desk.local"), or one of the names the user
// added in the settings ("host_names", for a name the router's DNS gives
// this computer). Anything else, such as a name an attacker points at this
// computer, does not.
//
// The addresses are enumerated once and kept: a host that is an address not
// in the kept set enumerates them again, at most once per
// kHostAddressRecheck, and refresh() (on a network change) drops the set.
// Safe from any thread.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

// How often an address not among the kept ones makes the interfaces be
// enumerated again, at most.
inline constexpr std::chrono::milliseconds kHostAddressRecheck{1000};

class HostNames {
 public:
  using Clock = std::chrono::steady_clock;
  struct Sources {
    // Every address of this computer, as text (default: every address of
    // every interface of listInterfaces()).
    std::function<std::vector<std::string>()> addresses;
    // The host name Avahi advertises, such as "desk.local"; empty while
    // there is none (default: none).
    std::function<std::string()> mdnsHost;
    // The names the user added (default: configuredHostNames()).
    std::function<std::vector<std::string>()> extraNames;
    std::function<Clock::time_point()> now;  // default: the steady clock
  };

  explicit HostNames(Sources sources = {});
  HostNames(const HostNames&) = delete;
  HostNames& operator=(const HostNames&) = delete;

  // `host` as http::hostOfHeader gives it: lower case, no port, no brackets,
  // no trailing dot.
  bool namesThisComputer(std::string_view host);
  // Forgets the kept addresses: the next address asked for enumerates them.
  void refresh();

 private:
  using Address = std::array<uint8_t, 16>;  // IPv4 as IPv4-mapped IPv6
  bool isOwnAddress(const Address& a);

  Sources sources_;
  std::mutex mu_;
  std::vector<Address> addresses_;  // sorted
  bool known_ = false;
  Clock::time_point enumeratedAt_{};
};

// Every address of every interface, as text (IPv4 dotted, IPv6 as inet_ntop
// writes it).
std::vector<std::string> interfaceAddresses();

}  // namespace vs
