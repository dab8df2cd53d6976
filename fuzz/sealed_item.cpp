// Sealed items, the bytes a relay hands back: the input's content is sealed
// and opened again in slices the input chooses, then opened once more with
// one change the input chooses (a flipped bit, a cut, bytes appended). The
// untouched item opens to its content at the declared length; a changed one
// always fails, and what it handed out before failing is a prefix of the
// content. The raw input, taken as a sealed item, never opens.
#include <algorithm>
#include <cstdint>
#include <string>

#include "core/sealed_item.h"
#include "fuzz_support.h"

using namespace vs;

namespace {

// Opens `sealed` fed in slices of 1 + (seed-driven) bytes; true when it
// opened, with what it handed out in `plain`.
bool open(const std::string& sealed, const ItemKey& key, const std::string& nonce, std::uint8_t seed,
          std::string& plain) {
  ItemOpener opener(key, nonce);
  std::size_t at = 0;
  std::uint32_t x = seed;
  while (at < sealed.size()) {
    x = x * 1103515245u + 12345u;
    std::size_t k = std::min<std::size_t>(1 + (x >> 16) % 70000, sealed.size() - at);
    if (opener.feed(sealed.data() + at, k, plain)) return false;
    at += k;
  }
  return opener.finish().ok();
}

bool isPrefix(const std::string& p, const std::string& of) { return of.compare(0, p.size(), p) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const std::uint8_t change = data[0], seed = data[1];
  const std::uint32_t where = std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 8 | data[4];
  const std::uint8_t repeat = data[5];
  ItemKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  const std::string nonce(16, '\x5a');

  // The content: the rest of the input, repeated to reach past a chunk now and then.
  std::string content(reinterpret_cast<const char*>(data) + 6, size - 6);
  std::string base = content;
  for (int i = 0; i < repeat % 4; ++i) content += std::string(kSealChunk / 2, base.empty() ? '\0' : base[0]) + base;

  SealedHeader h{std::string(reinterpret_cast<const char*>(data) + 6, std::min<std::size_t>(size - 6, 40)),
                 content.size(), change & 1 ? "text" : "file", static_cast<std::int64_t>(where)};
  ItemSealer sealer(key, nonce, h);
  std::string sealed;
  FUZZ_CHECK(sealer.begin(sealed).ok());
  std::size_t at = 0;
  std::uint32_t x = seed + 1u;
  while (at < content.size()) {
    x = x * 1103515245u + 12345u;
    std::size_t k = std::min<std::size_t>((x >> 16) % 90000, content.size() - at);
    FUZZ_CHECK(sealer.seal(content.data() + at, k, sealed).ok());
    at += k;
  }
  FUZZ_CHECK(sealer.finish(sealed).ok());
  FUZZ_CHECK(sealed.size() == sealer.sealedSize() && sealed.size() % kSealPadStep == 0);
  FUZZ_CHECK(sealed.size() == sealedSize(h));

  std::string plain;
  FUZZ_CHECK(open(sealed, key, nonce, seed, plain), "an untouched item did not open");
  FUZZ_CHECK(plain == content);

  std::string changed = sealed;
  switch (change % 3) {
    case 0: {
      std::size_t pos = where % changed.size();
      changed[pos] = static_cast<char>(changed[pos] ^ (1 << (seed % 8)));
      break;
    }
    case 1: changed.resize(where % changed.size()); break;
    default: changed.append(1 + where % 20000, static_cast<char>(seed)); break;
  }
  plain.clear();
  FUZZ_CHECK(!open(changed, key, nonce, seed, plain), "a changed item opened (change %d)", change % 3);
  FUZZ_CHECK(isPrefix(plain, content), "a changed item handed out other content");

  plain.clear();
  std::string raw(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(!open(raw, key, nonce, seed, plain) && plain.empty(), "the raw input opened");
  return 0;
}
