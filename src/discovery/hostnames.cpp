/*
 * Decides whether a host from a request names this computer, by comparing address literals as
 * 16-byte values and names as normalised text. Literals go to a sorted address set kept under a
 * mutex, filled on the first lookup and again after a miss or a refresh. The other names are asked
 * from their sources on each check that gets that far, outside that mutex.
 */
#include "discovery/hostnames.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "core/config.h"
#include "core/http/router.h"
#include "discovery/netif.h"

namespace vs {

namespace {

// The 16-byte form of an address literal (IPv4 as IPv4-mapped), without an
// IPv6 zone.
std::optional<std::array<uint8_t, 16>> addressBytes(std::string_view text) {
  // Without a '%', find gives npos and the whole text is kept; "fe80::1%eth0" becomes "fe80::1",
  // since inet_pton takes no zone.
  std::string s(text.substr(0, text.find('%')));
  std::array<uint8_t, 16> out{};
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

// A name as the router hands hosts over, so that both compare as text.
std::string bareName(std::string_view name) {
  auto h = http::hostOfHeader(name);
  // The empty result for an unusable name matches nothing, because namesThisComputer turns an
  // empty host away first.
  return h ? *h : std::string();
}

}  // namespace

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  for (const auto& iface : listInterfaces()) {
    for (const auto& a : iface.addrs) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (a.ip.size() == 4 && inet_ntop(AF_INET, a.ip.data(), buf, sizeof buf)) out.emplace_back(buf);
      if (a.ip.size() == 16 && inet_ntop(AF_INET6, a.ip.data(), buf, sizeof buf)) out.emplace_back(buf);
    }
  }
  return out;
}

HostNames::HostNames(Sources sources) : sources_(std::move(sources)) {
  // An empty std::function throws when called, so these get defaults; mdnsHost may stay empty and
  // is tested before use.
  if (!sources_.addresses) sources_.addresses = interfaceAddresses;
  if (!sources_.extraNames) sources_.extraNames = configuredHostNames;
  if (!sources_.now) sources_.now = [] { return Clock::now(); };
}

bool HostNames::namesThisComputer(std::string_view host) {
  if (host.empty()) return false;
  if (host == "localhost") return true;
  if (http::isIPLiteral(host)) {
    auto a = addressBytes(host);
    // A literal that is not an own address still goes on to the added names.
    if (a && isOwnAddress(*a)) return true;
  } else if (sources_.mdnsHost) {
    std::string mdns = sources_.mdnsHost();
    if (!mdns.empty() && bareName(mdns) == host) return true;
  }
  for (const std::string& name : sources_.extraNames())
    if (bareName(name) == host) return true;
  return false;
}

void HostNames::refresh() {
  std::lock_guard lk(mu_);
  // Also lifts the recheck wait, so the next address lookup enumerates at once.
  known_ = false;
}

bool HostNames::isOwnAddress(const Address& a) {
  // Held through the enumeration, so concurrent misses wait and then share its result; the
  // addresses source must not call back into this object.
  std::lock_guard lk(mu_);
  const Clock::time_point now = sources_.now();
  if (known_ && std::binary_search(addresses_.begin(), addresses_.end(), a)) return true;
  // Not among the kept addresses: this computer may have a new one.
  if (known_ && now - enumeratedAt_ < kHostAddressRecheck) return false;
  addresses_.clear();
  for (const std::string& text : sources_.addresses())
    if (auto b = addressBytes(text)) addresses_.push_back(*b);
  // binary_search needs this order.
  std::sort(addresses_.begin(), addresses_.end());
  known_ = true;
  enumeratedAt_ = now;
  return std::binary_search(addresses_.begin(), addresses_.end(), a);
}

}  // namespace vs
