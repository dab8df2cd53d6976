// What the benches of sealed items share: a source of SIZE bytes made of
// one block repeated, the process's peak resident memory and a median.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/bytestream.h"

namespace bench {

// SIZE bytes: one random block over and over.
class BlockStream final : public vs::ByteStream {
 public:
  BlockStream(const std::string& block, std::uint64_t size) : block_(block), left_(size) {}
  long long read(char* buf, std::size_t n) override {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>({n, left_, block_.size() - at_}));
    std::memcpy(buf, block_.data() + at_, k);
    at_ = (at_ + k) % block_.size();
    left_ -= k;
    return static_cast<long long>(k);
  }
  std::string error() const override { return {}; }

 private:
  const std::string& block_;
  std::uint64_t left_;
  std::size_t at_ = 0;
};

// The peak resident size (VmHWM) in KiB, -1 when unknown.
inline long peakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// "--size-mib N" and "--rounds N"; false (after the usage on stderr) for
// anything else.
inline bool parseArgs(int argc, char** argv, std::uint64_t& sizeMiB, int& rounds) {
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (i + 1 < argc && a == "--size-mib") sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
    else if (i + 1 < argc && a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: %s [--size-mib N] [--rounds N]\n", argv[0]);
      return false;
    }
  }
  return true;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
