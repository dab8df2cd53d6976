// Datagrams heard on the beacon sockets, and the status replies the probe
// reads: a sender enters the peer registry exactly when its datagram is a
// beacon of this service from another device, and then as it described
// itself (its name cleaned for showing); a status reply is accepted only
// with a kind and a name to show.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/config.h"
#include "discovery/beacon.h"
#include "discovery/peers.h"
#include "fuzz_support.h"

using namespace vs;
using nlohmann::json;

namespace {

const char* const kSender = "192.0.2.7";  // a documentation address: nothing is sent to it
const char* const kSelfID = "self-device-id";

void setUp() {
  setConfigFileWriter([](const std::string&, const std::string&) { return Error(); });
  (void)updateConfig([](AppConfig& c) { c.deviceID = kSelfID; });
}

// The beacon as the protocol defines it, decoded independently.
struct Expected {
  bool kept = false;
  std::string name, kind, os;
};

Expected expect(std::string_view d) {
  Expected e;
  if (d.empty() || d.size() > kBeaconReadBuffer) return e;
  json j = json::parse(d.begin(), d.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return e;
  std::string text[5];
  const char* keys[5] = {"service", "id", "name", "os", "kind"};
  for (int i = 0; i < 5; ++i) {
    auto it = j.find(keys[i]);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return e;
    text[i] = it->get<std::string>();
  }
  bool protoOne = false;
  for (const char* key : {"proto", "port"}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return e;
    if (std::string_view(key) == "proto")
      protoOne = it->is_number_unsigned() ? it->get<unsigned long long>() == 1 : it->get<long long>() == 1;
  }
  if (text[0] != "VeltoSend" || !protoOne || text[1] == kSelfID) return e;
  e.kept = true;
  // Names a device gives itself are shown cleaned, as every outside name is.
  e.name = text::cleanLabel(text[2]);
  e.os = text::cleanLabel(text[3]);
  e.kind = text[4].empty() || text[4] == "desktop" ? "desktop" : "phone";
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (setUp(), true);
  (void)ready;
  if (size == 0) return 0;
  std::string_view d(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (data[0] & 1) {
    ProbeResult r = parseStatusReply(std::string(d));
    if (!r.ok) return 0;
    FUZZ_CHECK(r.kind == "phone" || r.kind == "desktop", "[%s]", r.kind.c_str());
    FUZZ_CHECK(!r.name.empty());
    FUZZ_CHECK(d.find("VeltoSend") != std::string_view::npos);
    return 0;
  }

  PeerRegistryOptions opts;
  opts.probe = [](const std::string&) { return ProbeResult{}; };
  PeerRegistry peers(opts);
  handleBeaconPacket(peers, d, kSender);
  LanPeer p;
  bool kept = peers.lookup(kSender, p);
  Expected e = expect(d);
  FUZZ_CHECK(kept == e.kept, "kept %d, expected %d: [%.*s]", kept, e.kept, int(d.size()), d.data());
  if (!kept) return 0;
  FUZZ_CHECK(p.kind == e.kind && p.name == e.name && p.os == e.os && p.pushable, "kind [%s] name [%s] os [%s]",
             p.kind.c_str(), p.name.c_str(), p.os.c_str());
  return 0;
}
