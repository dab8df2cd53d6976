// veltosend-relay: the self-hostable relay service. Devices register with
// their first call and prove themselves by their secret afterwards; two
// devices pair once with a six-digit code and then exchange items through
// the relay, each item kept until its recipient fetches it (24 h at most).
//
// Calls (all JSON replies carry "ok"; errors have a status of 400 or more and
// a plain-text body):
//   POST /v1/pair/create   {device_id, device_secret, kind, name}
//   GET  /v1/pair/status?code=C             X-Device-Id, X-Device-Secret
//   POST /v1/pair/join     {code, device_id, device_secret, kind, name}
//   POST /v1/presence      {bonds:[{bond_id, token}], device_id, device_secret, kind, name}
//   POST /v1/xfer/put      raw bytes; X-Device-Id, X-Device-Secret, X-Bond-Id,
//                          X-Bond-Token, X-To-Device, X-Filename
//   GET  /v1/xfer/pending  X-Device-Id, X-Device-Secret
//   GET  /v1/xfer/get?id=I X-Device-Id, X-Device-Secret
//   POST /v1/unpair        {bond_id, device_id, device_secret, token}
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "core/http/router.h"
#include "core/http/server.h"
#include "relay-server/relay_store.h"

namespace vs::relay {

struct RelayOptions {
  std::string address = "127.0.0.1";
  int port = 8787;
  std::string dataDir;  // holds relay.db and the items folder
  // Behind a reverse proxy on this machine: take the client address from the
  // last "X-Forwarded-For" entry of requests that come from loopback.
  bool trustProxy = false;
  // Unix seconds; the system clock when empty.
  std::function<int64_t()> clock;
  int64_t codeLifetime = 300;        // seconds a pairing code stays joinable
  int64_t onlineWindow = 30;         // seen within this many seconds: online
  int64_t itemLifetime = 24 * 3600;  // an unfetched item expires after this
  uint64_t maxItemBytes = 80ull * 1024 * 1024;
  uint64_t maxPendingBytes = 1024ull * 1024 * 1024;  // waiting for one device
  int64_t failedJoinLimit = 10;                      // per device and per address...
  int64_t failedJoinWindow = 60;                     // ...within this many seconds
  int64_t sweepSeconds = 60;                         // background clean-up period
  bool log = true;
};

// Reads the settings from flags and the environment (flags win). Returns an
// error text for bad input; `help` is set for --help.
Error parseRelayOptions(int argc, char** argv, RelayOptions& out, bool& help);
std::string relayUsage();

class RelayServer {
 public:
  explicit RelayServer(RelayOptions opts);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Opens the data folder and database, listens and starts serving.
  Error start();
  void stop();
  int port() const;
  // Removes expired items, old codes and old failure records.
  void sweep();
  // The request entry point (tests may call it directly).
  void serve(http::Request& req, http::Response& res);

 private:
  int64_t now() const;
  void buildRoutes();
  std::string clientAddress(const http::Request& req) const;
  std::string itemPath(const std::string& id) const;
  void dropItemFiles(const std::vector<std::string>& ids);
  // Authenticates (registering a new device on its first call). On failure
  // the reply has been written and false is returned.
  bool authDevice(const std::string& id, const std::string& secret, const std::string& name,
                  const std::string& kind, http::Response& res);
  bool checkBond(const std::string& deviceID, const std::string& bondID, const std::string& token,
                 BondRecord& bond, http::Response& res);
  bool storeFailed(const Error& e, http::Response& res);

  void handleCreate(http::Request& req, http::Response& res);
  void handleStatus(http::Request& req, http::Response& res);
  void handleJoin(http::Request& req, http::Response& res);
  void handlePresence(http::Request& req, http::Response& res);
  void handlePut(http::Request& req, http::Response& res);
  void handlePending(http::Request& req, http::Response& res);
  void handleGet(http::Request& req, http::Response& res);
  void handleUnpair(http::Request& req, http::Response& res);

  RelayOptions opts_;
  std::unique_ptr<RelayStore> store_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread sweeper_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace vs::relay
