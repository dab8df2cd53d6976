// veltosend-relay: the relay service for pairing and item exchange between
// devices that share no LAN. See relayUsage() for the settings.
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "relay-server/relay_service.h"

int main(int argc, char** argv) {
  vs::relay::RelayOptions opts;
  vs::relay::RelayStart start = vs::relay::RelayStart::Serve;
  if (vs::Error e = vs::relay::parseRelayOptions(argc, argv, opts, start)) {
    std::fprintf(stderr, "veltosend-relay: %s\n%s", e.message().c_str(), vs::relay::relayUsage().c_str());
    return 2;
  }
  if (start == vs::relay::RelayStart::Help) {
    std::printf("%s", vs::relay::relayUsage().c_str());
    return 0;
  }
  if (start == vs::relay::RelayStart::Version) {
    std::printf("%s", vs::relay::relayVersionLine().c_str());
    return 0;
  }
  // SIGINT and SIGTERM are taken synchronously below; every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vs::relay::RelayServer server(opts);
  if (vs::Error e = server.start()) {
    std::fprintf(stderr, "veltosend-relay: %s\n", e.message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  std::printf("[veltosend-relay] stopping (signal %d): new requests get 503, transfers in flight get %lld s\n", sig,
              static_cast<long long>(opts.drainSeconds));
  std::fflush(stdout);
  server.drain(std::chrono::seconds(opts.drainSeconds));
  server.stop();
  return 0;
}
