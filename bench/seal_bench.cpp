// Sealing and opening an end-to-end item against a plain copy, in the same
// run and through the same byte-stream path: a source stream of SIZE bytes
// (a 1 MiB block of random bytes repeated) read out in 64 KiB reads and
// summed. Each round reads it
//
//   plain   source                                  -> reader
//   seal    source -> SealingByteStream             -> reader
//   both    source -> SealingByteStream -> OpeningByteStream -> reader
//
// in turn, so a drift in the machine's load hits all three alike, and checks
// that what "both" hands out sums as the plain copy does. It prints each
// round, the medians, the ratio both/plain and seal/plain of the
// throughputs, and the process's peak resident memory (VmHWM) before and
// after: it stays flat however large SIZE is.
//
// Built only when asked, not part of the tests:
//   cmake --build build --target veltosend_seal_bench
//   ./build/veltosend_seal_bench [--size-mib 1024] [--rounds 5]
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/bytestream.h"
#include "core/devicekey.h"
#include "core/sealed_item.h"
#include "seal_bench_common.h"

namespace {

using bench::BlockStream;
using bench::median;
using bench::peakKiB;

struct Read {
  std::uint64_t bytes = 0, sum = 0;
  double seconds = 0;
};

Read readAll(vs::ByteStream& in) {
  static std::vector<char> buf(64 * 1024);
  Read r;
  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    long long k = in.read(buf.data(), buf.size());
    if (k < 0) {
      std::fprintf(stderr, "read failed: %s\n", in.error().c_str());
      std::exit(1);
    }
    if (k == 0) break;
    r.bytes += static_cast<std::uint64_t>(k);
    for (long long i = 0; i < k; i += 64) r.sum += static_cast<unsigned char>(buf[i]);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}


}  // namespace

int main(int argc, char** argv) {
  std::uint64_t sizeMiB = 1024;
  int rounds = 5;
  if (!bench::parseArgs(argc, argv, sizeMiB, rounds)) return 2;
  if (sodium_init() < 0) return 1;
  const std::uint64_t size = sizeMiB << 20;

  // Two devices and one item's key on both sides.
  vs::DeviceKeys a, b;
  if (vs::DeviceKeys::generate(a) || vs::DeviceKeys::generate(b)) return 1;
  vs::SealParties parties{"bench-bond", a.publicKeyString(), b.publicKeyString()};
  std::string nonce = vs::newItemNonce();
  vs::ItemKey sendKey{}, recvKey{};
  if (vs::deriveItemKey(a.boxSecret().data(), parties, true, nonce, sendKey) || vs::deriveItemKey(b.boxSecret().data(), parties, false, nonce, recvKey)) {
    std::fprintf(stderr, "key derivation failed\n");
    return 1;
  }
  vs::SealedHeader header{"bench.bin", size, "file", 1700000000};

  std::string block(1 << 20, '\0');
  randombytes_buf(block.data(), block.size());
  long before = peakKiB();

  std::vector<double> plain, seal, both;
  for (int r = 0; r < rounds; ++r) {
    BlockStream s1(block, size);
    Read p = readAll(s1);

    BlockStream s2(block, size);
    vs::SealingByteStream sealing2(s2, sendKey, nonce, header);
    Read s = readAll(sealing2);
    if (s.bytes != sealing2.sealedSize()) {
      std::fprintf(stderr, "sealed length %llu, expected %llu\n", static_cast<unsigned long long>(s.bytes),
                   static_cast<unsigned long long>(sealing2.sealedSize()));
      return 1;
    }

    BlockStream s3(block, size);
    vs::SealingByteStream sealing3(s3, sendKey, nonce, header);
    vs::OpeningByteStream opening(sealing3, recvKey, nonce);
    Read b = readAll(opening);
    if (b.bytes != p.bytes || b.sum != p.sum) {
      std::fprintf(stderr, "opened content differs from the plain copy\n");
      return 1;
    }

    double mib = static_cast<double>(size) / (1 << 20);
    plain.push_back(mib / p.seconds);
    seal.push_back(mib / s.seconds);
    both.push_back(mib / b.seconds);
    std::printf("round %d: plain %.0f MiB/s, seal %.0f MiB/s, seal+open %.0f MiB/s, ratio %.3f\n", r + 1,
                plain.back(), seal.back(), both.back(), both.back() / plain.back());
  }
  double mp = median(plain), ms = median(seal), mb = median(both);
  std::printf("size %llu MiB, %d rounds\n", static_cast<unsigned long long>(sizeMiB), rounds);
  std::printf("median: plain %.0f MiB/s, seal %.0f MiB/s, seal+open %.0f MiB/s\n", mp, ms, mb);
  std::printf("ratio seal/plain %.3f, seal+open/plain %.3f\n", ms / mp, mb / mp);
  std::printf("peak RSS (VmHWM): %.1f MiB before the rounds, %.1f MiB after\n", before / 1024.0, peakKiB() / 1024.0);
  return 0;
}
