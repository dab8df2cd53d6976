// An item through the relay sealed end to end against the same item in
// plain, in the same run: a relay service in-process on 127.0.0.1 (SQLite in
// a temporary folder), two paired devices, and for each round an upload of
// SIZE bytes and its download, plain and then sealed, timed from the first
// byte up to the last byte down (the sealed one sealed on its way up and
// opened on its way down, each ahead of its reader on a thread of its own, as
// the program does). The relay's item limit is raised for the bench so that a
// 1 GiB item fits.
//
// It prints each round, the medians, the ratio sealed/plain of the
// throughputs, and the peak resident memory (VmHWM) of the process (relay
// and both devices) before the rounds and after: flat however large SIZE is.
//
// Built only when asked, not part of the tests:
//   cmake --build build --target veltosend_relay_seal_bench
//   ./build/veltosend_relay_seal_bench [--size-mib 1024] [--rounds 3]
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/bytestream.h"
#include "core/devicekey.h"
#include "core/httpclient.h"
#include "core/json.h"
#include "core/sealed_item.h"
#include "seal_bench_common.h"
#include "relay-server/relay_service.h"

namespace {

using bench::BlockStream;
using bench::median;
using bench::peakKiB;



[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

struct Device {
  std::string id, secret;
  vs::http::HeaderList auth() const { return {{"X-Device-Id", id}, {"X-Device-Secret", secret}}; }
};

vs::json post(const std::string& base, const std::string& path, const Device& d, vs::json body) {
  body["device_id"] = d.id;
  body["device_secret"] = d.secret;
  body["kind"] = "desktop";
  vs::ClientRequest r;
  r.method = "POST";
  r.url = base + path;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  vs::ClientResponse res = vs::httpDo(r);
  if (!res.ok() || res.status != 200) die(path + ": " + res.error + res.body);
  return vs::json::parse(res.body);
}

// Up through the relay and down again; the seconds, with the content's sum.
double roundTrip(const std::string& base, const Device& from, const Device& to, const std::string& bondID,
                 const std::string& token, vs::ByteStream& body, std::uint64_t length, const std::string& name,
                 const vs::ItemKey* openKey, const std::string& nonce, std::uint64_t& sum, std::uint64_t& got) {
  auto t0 = std::chrono::steady_clock::now();
  vs::ClientRequest up;
  up.method = "POST";
  up.url = base + "/v1/xfer/put";
  up.headers = from.auth();
  up.headers.insert(up.headers.end(), {{"Content-Type", "application/octet-stream"},
                                       {"X-Bond-Id", bondID},
                                       {"X-Bond-Token", token},
                                       {"X-To-Device", to.id},
                                       {"X-Filename", name}});
  up.bodyStream = &body;
  up.bodyLength = static_cast<long long>(length);
  vs::ClientResponse res = vs::httpDo(up);
  if (!res.ok() || res.status != 200) die("upload: " + res.error + res.body);
  std::string id = vs::json::parse(res.body).value("id", "");
  vs::StreamedGet down(base + "/v1/xfer/get?id=" + id, to.auth(), 0);
  if (!down.open().empty() || down.status() != 200) die("download failed");
  std::unique_ptr<vs::OpeningByteStream> opened;
  std::unique_ptr<vs::PrefetchByteStream> ahead;
  vs::ByteStream* in = &down;
  if (openKey) {
    // Opened ahead of the reader, as the relay client hands it to the store.
    opened = std::make_unique<vs::OpeningByteStream>(down, *openKey, nonce);
    ahead = std::make_unique<vs::PrefetchByteStream>(*opened);
    in = ahead.get();
  }
  static std::vector<char> buf(256 * 1024);
  sum = got = 0;
  for (;;) {
    long long k = in->read(buf.data(), buf.size());
    if (k < 0) die("read: " + in->error());
    if (k == 0) break;
    got += static_cast<std::uint64_t>(k);
    for (long long i = 0; i < k; ++i) sum += static_cast<unsigned char>(buf[i]);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t sizeMiB = 1024;
  int rounds = 3;
  if (!bench::parseArgs(argc, argv, sizeMiB, rounds)) return 2;
  if (sodium_init() < 0) return 1;
  const std::uint64_t size = sizeMiB << 20;

  char tmpl[] = "/tmp/vs-relay-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  vs::relay::RelayOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.dataDir = tmpl;
  o.log = false;
  o.maxItemBytes = size + (size / 8) + (1 << 20);
  o.maxPendingBytes = 4 * o.maxItemBytes;
  vs::relay::RelayServer relay(o);
  if (vs::Error e = relay.start()) die(e.message());
  const std::string base = "http://127.0.0.1:" + std::to_string(relay.port());

  Device a{"bencha0000000000000000000000000a", "bench-secret-a-0123456789"};
  Device b{"benchb0000000000000000000000000b", "bench-secret-b-0123456789"};
  std::string code = post(base, "/v1/pair/create", a, vs::json::object()).value("code", "");
  vs::json joined = post(base, "/v1/pair/join", b, vs::json{{"code", code}});
  const std::string bondID = joined.value("bond_id", ""), token = joined.value("token", "");
  if (bondID.empty()) die("pairing failed");
  // The host collects the pairing: only then does the bond carry items.
  {
    vs::ClientRequest r;
    r.method = "GET";
    r.url = base + "/v1/pair/status?code=" + code;
    r.headers = a.auth();
    vs::ClientResponse res = vs::httpDo(r);
    if (!res.ok() || res.status != 200) die("collecting the pairing: " + res.error + res.body);
  }

  // The item key on both sides, as two keyed devices agree it.
  vs::DeviceKeys keysA, keysB;
  if (vs::DeviceKeys::generate(keysA) || vs::DeviceKeys::generate(keysB)) die("key generation failed");
  vs::SealParties parties{bondID, keysA.publicKeyString(), keysB.publicKeyString()};

  std::string block(1 << 20, '\0');
  randombytes_buf(block.data(), block.size());
  const long before = peakKiB();
  std::vector<double> plain, sealed;
  for (int r = 0; r < rounds; ++r) {
    std::uint64_t plainSum = 0, plainGot = 0, sealedSum = 0, sealedGot = 0;
    BlockStream p(block, size);
    double tp = roundTrip(base, b, a, bondID, token, p, size, "bench.bin", nullptr, {}, plainSum, plainGot);

    const std::string nonce = vs::newItemNonce();
    vs::ItemKey keyOfA{}, keyOfB{};
    if (vs::deriveItemKey(keysA.boxSecret().data(), parties, true, nonce, keyOfA) || vs::deriveItemKey(keysB.boxSecret().data(), parties, false, nonce, keyOfB))
      die("key derivation failed");
    // Sealed with the key one side derives, opened with the other's.
    BlockStream s(block, size);
    vs::SealingByteStream sealing(s, keyOfA, nonce, vs::SealedHeader{"bench.bin", size, "file", 1700000000});
    // Sealed ahead of the upload, as the relay client sends it.
    vs::PrefetchByteStream sealingAhead(sealing);
    double ts = roundTrip(base, b, a, bondID, token, sealingAhead, sealing.sealedSize(), vs::sealedItemName(nonce),
                          &keyOfB, nonce, sealedSum, sealedGot);
    if (plainGot != size || sealedGot != size || plainSum != sealedSum) die("the sealed item came back different");
    const double mib = static_cast<double>(size) / (1 << 20);
    plain.push_back(mib / tp);
    sealed.push_back(mib / ts);
    std::printf("round %d: plain %.0f MiB/s, sealed %.0f MiB/s, ratio %.3f\n", r + 1, plain.back(), sealed.back(),
                sealed.back() / plain.back());
    std::fflush(stdout);
  }
  relay.stop();
  std::filesystem::remove_all(tmpl);
  const double mp = median(plain), ms = median(sealed);
  std::printf("size %llu MiB, %d rounds: median plain %.0f MiB/s, sealed %.0f MiB/s, ratio sealed/plain %.3f\n",
              static_cast<unsigned long long>(sizeMiB), rounds, mp, ms, ms / mp);
  std::printf("peak RSS (VmHWM): %.1f MiB before the rounds, %.1f MiB after\n", before / 1024.0, peakKiB() / 1024.0);
  return 0;
}
