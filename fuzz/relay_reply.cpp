// What the relay answers, read as the client reads it: the pairing reply,
// the bond list kept from it, the presence and inbox replies' members, and
// the code a user pastes. A lifetime stays within its range whatever the
// number; the bond list survives its own encoding unchanged.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fuzz_support.h"
#include "relay/client.h"
#include "relay/client_internal.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);

  // A pasted code or pairing link.
  std::string code = relayint::pairCodeFromInput(body);
  if (!code.empty()) {
    FUZZ_CHECK(code == text::trimUnicodeSpace(code), "[%s]", code.c_str());
  }

  json reply = json::parse(body, nullptr, false);
  if (reply.is_discarded()) return 0;

  relayint::PairCreateReply created = relayint::readPairCreateReply(reply);
  FUZZ_CHECK(created.expiresIn >= 0 && created.expiresIn <= relayint::kMaxPairCodeLifetime, "%lld",
             static_cast<long long>(created.expiresIn));
  FUZZ_CHECK(created.ok == !created.code.empty());
  // What the lifetime becomes.
  auto expiry = std::chrono::steady_clock::now() + std::chrono::seconds(created.expiresIn);
  (void)expiry;

  // Members of the presence and inbox replies, and the peer of a pairing.
  for (const json* part : {&reply, reply.is_object() && reply.contains("peer") ? &reply["peer"] : &reply}) {
    (void)relayint::jstr(*part, "device_id");
    (void)relayint::jbool(*part, "online");
  }
  for (const char* list : {"peers", "items"}) {
    auto it = reply.is_object() ? reply.find(list) : reply.end();
    if (!reply.is_object() || it == reply.end() || !it->is_array()) continue;
    for (const auto& e : *it) {
      (void)relayint::jstr(e, "name");
      (void)relayint::jstr(e, "id");
      (void)relayint::jbool(e, "online");
    }
  }

  // The bond list as the configuration keeps it.
  nlohmann::ordered_json list = nlohmann::ordered_json::parse(body, nullptr, false);
  std::vector<RelayBond> bonds = decodeBonds(list);
  std::vector<RelayBond> back = decodeBonds(encodeBonds(bonds));
  FUZZ_CHECK(back.size() == bonds.size());
  for (size_t i = 0; i < bonds.size(); ++i) {
    FUZZ_CHECK(back[i].bondID == bonds[i].bondID && back[i].token == bonds[i].token &&
               back[i].peerID == bonds[i].peerID && back[i].peerName == bonds[i].peerName &&
               back[i].peerKind == bonds[i].peerKind);
  }
  return 0;
}
