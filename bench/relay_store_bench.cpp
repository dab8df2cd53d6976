// One large item through the relay's store interface, in-process, with no
// HTTP in the way: for each store (SQLite in a temporary folder, PostgreSQL
// on a private server over a Unix socket, or at --url) an upload of SIZE
// bytes written in 64 KiB pieces as a request hands them over, its commit,
// and its download read back in 64 KiB pieces and checked byte for byte.
//
// It prints each round's upload and download rates and the peak resident
// memory (VmHWM, reset before each item) of the process while the item went
// up and came down, after a 16 MiB item and after the SIZE one: flat however
// large SIZE is, as the stores keep a few chunks in memory at most.
//
// Built only when asked, not part of the tests:
//   cmake --build build --target veltosend_relay_store_bench
//   ./build/veltosend_relay_store_bench [--size-mib 1024] [--rounds 1] [--store both|sqlite|postgres]
//                                       [--url postgresql://...] [--pool 8]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "relay-server/relay_store.h"
#include "support/temp_postgres.h"

namespace {

using vs::Error;
using namespace vs::relay;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kPiece = 64 * 1024;
constexpr int64_t kNow = 1'700'000'000;

long vmHWMKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Starts a new peak: VmHWM drops to the memory resident now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The item's bytes: one random MiB, each MiB of the item with its own
// number in its first bytes, so a block out of place shows.
class Content {
 public:
  Content() : block_(kMiB) {
    std::ifstream("/dev/urandom", std::ios::binary).read(block_.data(), static_cast<std::streamsize>(kMiB));
  }
  // The bytes at `off`, up to n of them, within one MiB.
  void at(uint64_t off, char* out, size_t n) const {
    const uint64_t mib = off / kMiB;
    size_t in = static_cast<size_t>(off % kMiB);
    std::memcpy(out, block_.data() + in, n);
    for (size_t i = 0; i < n; ++i)
      if (in + i < 8) out[i] = static_cast<char>(block_[in + i] ^ static_cast<char>(mib >> (8 * (in + i))));
  }

 private:
  std::vector<char> block_;
};

struct Figures {
  double upMiBs = 0, downMiBs = 0;
  long peakKiB = 0;
  std::string error;
};

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Figures oneItem(RelayStore& s, const std::string& id, uint64_t size, const Content& content) {
  Figures f;
  std::vector<char> buf(kPiece), want(kPiece);
  resetPeak();
  auto t0 = std::chrono::steady_clock::now();
  {
    std::unique_ptr<ItemBodyWriter> w;
    if (Error e = s.newItemBody(id, kNow, w)) return f.error = "new body: " + e.message(), f;
    for (uint64_t off = 0; off < size;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece - off % kPiece, size - off));
      n = std::min(n, static_cast<size_t>(kMiB - off % kMiB));
      content.at(off, buf.data(), n);
      if (Error e = w->write(buf.data(), n)) return f.error = "write: " + e.message(), f;
      off += n;
    }
    ItemRecord it{id, "bond", "from", "to", id + ".bin", static_cast<int64_t>(size), kNow, false};
    if (Error e = w->commit(it)) return f.error = "commit: " + e.message(), f;
  }
  f.upMiBs = static_cast<double>(size) / kMiB / secondsSince(t0);

  t0 = std::chrono::steady_clock::now();
  {
    std::unique_ptr<ItemBodyReader> r;
    if (Error e = s.openItemBody(id, r)) return f.error = "open body: " + e.message(), f;
    if (!r) return f.error = "no body", f;
    uint64_t off = 0;
    for (;;) {
      size_t ask = std::min(kPiece, static_cast<size_t>(kMiB - off % kMiB));
      long long n = r->read(buf.data(), ask);
      if (n < 0) return f.error = "read: " + r->error(), f;
      if (n == 0) break;
      if (off + static_cast<uint64_t>(n) > size) return f.error = "more bytes than stored", f;
      content.at(off, want.data(), static_cast<size_t>(n));
      if (std::memcmp(buf.data(), want.data(), static_cast<size_t>(n)) != 0)
        return f.error = "bytes differ at " + std::to_string(off), f;
      off += static_cast<uint64_t>(n);
    }
    if (off != size) return f.error = "short body: " + std::to_string(off), f;
  }
  f.downMiBs = static_cast<double>(size) / kMiB / secondsSince(t0);
  f.peakKiB = vmHWMKiB();
  bool found = false;
  if (Error e = s.deleteItem(id, "to", found)) return f.error = "delete: " + e.message(), f;
  return f;
}

int usage() {
  std::fprintf(stderr,
               "usage: veltosend_relay_store_bench [--size-mib N] [--rounds N] [--store both|sqlite|postgres] "
               "[--url URL] [--pool N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMiB = 1024;
  int rounds = 1, pool = 8;
  std::string which = "both", url;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--size-mib") sizeMiB = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--rounds") rounds = std::atoi(v.c_str());
    else if (a == "--store") which = v;
    else if (a == "--url") url = v;
    else if (a == "--pool") pool = std::atoi(v.c_str());
    else return usage();
  }
  if (sizeMiB == 0 || rounds < 1 || pool < 1 || (which != "both" && which != "sqlite" && which != "postgres"))
    return usage();

  Content content;
  vs::testing::TempPostgres pg;
  char tmpl[] = "/tmp/relay-store-bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return std::perror("mkdtemp"), 1;
  const std::string dir = tmpl;

  struct Setup {
    std::string label;
    std::unique_ptr<RelayStore> store;
  };
  std::vector<Setup> setups;
  Error err;
  if (which != "postgres") {
    std::filesystem::create_directories(dir + "/sqlite");
    auto s = openSqliteStore(dir + "/sqlite", err);
    if (!s) return std::fprintf(stderr, "sqlite: %s\n", err.message().c_str()), 1;
    setups.push_back({"sqlite", std::move(s)});
  }
  if (which != "sqlite") {
    if (url.empty()) {
      if (!vs::testing::TempPostgres::available())
        return std::fprintf(stderr, "PostgreSQL server binaries missing in %s\n", vs::testing::TempPostgres::kBin), 1;
      if (std::string m = pg.start(); !m.empty()) return std::fprintf(stderr, "postgres: %s\n", m.c_str()), 1;
      if (std::string m = pg.createDatabase("bench"); !m.empty())
        return std::fprintf(stderr, "postgres: %s\n", m.c_str()), 1;
      url = pg.url("bench");
    }
    auto s = openPostgresStore(url, pool, err);
    if (!s) return std::fprintf(stderr, "postgres: %s\n", err.message().c_str()), 1;
    setups.push_back({"postgres", std::move(s)});
  }

  std::printf("one item of %llu MiB through each store, written and read in 64 KiB pieces; "
              "peak RSS while it went through\n",
              static_cast<unsigned long long>(sizeMiB));
  std::printf("%-9s %-7s %12s %14s %14s %14s\n", "store", "round", "upload MiB/s", "download MiB/s",
              "RSS@16MiB MiB", "RSS@item MiB");
  int failed = 0;
  for (int r = 0; r < rounds; ++r) {
    for (auto& s : setups) {
      Figures small = oneItem(*s.store, "warm" + std::to_string(r), 16 * kMiB, content);
      Figures big = small.error.empty() ? oneItem(*s.store, "item" + std::to_string(r), sizeMiB * kMiB, content)
                                        : Figures{};
      const std::string& e = small.error.empty() ? big.error : small.error;
      if (!e.empty()) {
        std::printf("%-9s %-7d failed: %s\n", s.label.c_str(), r + 1, e.c_str());
        ++failed;
        continue;
      }
      std::printf("%-9s %-7d %12.1f %14.1f %14.1f %14.1f\n", s.label.c_str(), r + 1, big.upMiBs, big.downMiBs,
                  static_cast<double>(small.peakKiB) / 1024, static_cast<double>(big.peakKiB) / 1024);
      std::fflush(stdout);
    }
  }
  setups.clear();
  pg.stop();
  std::filesystem::remove_all(dir);
  return failed ? 1 : 0;
}
