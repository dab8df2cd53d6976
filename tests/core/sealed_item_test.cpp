/*
 * Tests the sealing of one item between two devices: deriving the key, naming the item, writing
 * the sealed stream and opening it again. The fixture makes three devices and derives one item key
 * from each end of a bond. A plaintext then runs through a sealer to bytes, which go, whole or
 * altered, into an opener. Content is produced and consumed in uneven pieces, so results must not
 * depend on where a read or write is cut. A second, hand-written sealer builds streams that
 * authenticate yet break the format, and it is first checked against the real one.
 */
#include "core/sealed_item.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/piece_stream.h"

using namespace vs;
using vs::testing::PieceStream;

namespace {

// Writes two lower-case digits per byte, high half first, so 0x1f becomes "1f" and 32 bytes become
// 64 characters. The case matters, as key derivation refuses a device key in upper case.
std::string hex(const unsigned char* p, std::size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

struct Device {
  unsigned char signPub[crypto_sign_PUBLICKEYBYTES];
  unsigned char signSecret[crypto_sign_SECRETKEYBYTES];
  unsigned char boxPub[32];
  unsigned char boxSecret[32];
  std::string key;  // the public device key string
};

Device makeDevice() {
  // sodium_init() returns 0 the first time and 1 when the library is already set up, which is the
  // usual answer here because each test makes several devices. Only a negative value is a failure.
  EXPECT_GE(sodium_init(), 0);
  Device d;
  crypto_sign_keypair(d.signPub, d.signSecret);
  crypto_box_keypair(d.boxPub, d.boxSecret);
  // The signing half comes first, then a dot, then the box half: 64 + 1 + 64 = 129 characters with
  // the dot at index 64. The malformed keys further down are cut at 64 and 65 on the strength of
  // this layout.
  d.key = hex(d.signPub, 32) + "." + hex(d.boxPub, 32);
  return d;
}

// Bytes that differ from offset to offset (a cheap generator, not random).
std::string content(std::size_t n, std::uint32_t seed = 1) {
  std::string s(n, '\0');
  // The unsigned arithmetic wraps at 32 bits by definition, so a seed gives the same bytes on
  // every platform. The added 1 keeps seed 0 usable.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte of the state is taken because the low bits of such a generator repeat after
    // very short periods, which could make two chunks look alike.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Odd slice lengths, used in turn.
const std::vector<std::size_t> kSlices = {1, 7, 4093, 65537, 17, 131072, 3};

// Runs the sealer in the order it needs: begin() once, seal() for each slice, finish() once. All
// three append to the same string. Empty content never enters the loop, so there begin() is
// followed directly by finish(). The closing check holds the size the sealer announces to the
// bytes it really wrote.
std::string sealInSlices(const ItemKey& key, const std::string& nonce, const SealedHeader& h, const std::string& plain) {
  ItemSealer sealer(key, nonce, h);
  std::string out;
  EXPECT_TRUE(sealer.begin(out).ok());
  std::size_t at = 0;
  for (std::size_t i = 0; at < plain.size(); ++i) {
    // The last slice is clipped to what is left: 10 bytes go in as 1, 7 and then min(4093, 2) = 2.
    std::size_t k = std::min(kSlices[i % kSlices.size()], plain.size() - at);
    Error e = sealer.seal(plain.data() + at, k, out);
    EXPECT_TRUE(e.ok()) << e.message();
    at += k;
  }
  Error e = sealer.finish(out);
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(out.size(), sealer.sealedSize());
  return out;
}

// What an opening stream hands out before it ends, and how it ends.
struct Opened {
  // Filled on failure as well. Content that was handed out before an error stays here, so a test
  // can check how much came out and whether it was right.
  std::string plain;
  long long last = 0;  // 0 at a clean end, -1 on an error
  std::string error;
};

Opened openStream(ByteStream& sealed, const ItemKey& key, const std::string& nonce, std::size_t bufSize = 8191) {
  OpeningByteStream in(sealed, key, nonce);
  Opened o;
  std::string buf(bufSize, '\0');
  for (;;) {
    long long k = in.read(buf.data(), buf.size());
    // Zero and negative values both end the loop, and the value is kept to tell them apart. The
    // error text is copied now because the stream is local and goes away on return.
    if (k <= 0) {
      o.last = k;
      o.error = in.error();
      return o;
    }
    o.plain.append(buf.data(), static_cast<std::size_t>(k));
  }
}

// Two devices with a bond, and an item's key on both sides.
class SealedItemTest : public ::testing::Test {
 protected:
  // a sends, b receives and c stands outside the bond. The parties are listed sender first, and
  // the bool passed to deriveItemKey() says which of the two the given secret belongs to. A fatal
  // failure here makes the framework skip the test body, so no test runs on an underived key.
  void SetUp() override {
    a = makeDevice();
    b = makeDevice();
    c = makeDevice();
    nonce = newItemNonce();
    parties = {"bond-1", a.key, b.key};
    ASSERT_TRUE(deriveItemKey(a.boxSecret, parties, true, nonce, sendKey).ok());
    ASSERT_TRUE(deriveItemKey(b.boxSecret, parties, false, nonce, recvKey).ok());
  }

  // Every field but size and type is fixed, so two calls with the same arguments encode to the
  // same bytes. The byte-for-byte comparison of craft() with the sealer relies on that. The name
  // mixes multi-byte characters with a space.
  SealedHeader header(std::uint64_t size, std::string type = "file") {
    SealedHeader h;
    h.name = "报告 final.pdf";
    h.size = size;
    h.type = std::move(type);
    h.sent = 1700000000;
    return h;
  }

  Device a, b, c;
  std::string nonce;
  SealParties parties;
  ItemKey sendKey{}, recvKey{};
};

// A stream written by hand with the item's key, each chunk with a context of
// its own: the chunks' plaintexts and final flags as given, numbered from 1
// after the header chunk, the header chunk's length prefix as its
// ciphertext's.
std::string craft(const ItemKey& key, const std::string& nonce, const std::string& headerText,
                  const std::vector<std::pair<std::string, bool>>& chunks) {
  // Captured by reference and raised once per sealed chunk, so the order of the calls to seal is
  // the numbering: the header takes 0 and the first chunk after it takes 1.
  std::uint64_t counter = 0;
  auto seal = [&](const std::string& p, bool last, const std::string& ad) {
    unsigned char iv[12] = {};
    // The 12-byte iv holds three zero bytes, the counter in bytes 3 to 10 with the highest byte
    // first, and the final flag in byte 11. Counter 258 puts 1 in iv[9] and 2 in iv[10]. Since the
    // flag is part of the iv, a chunk sealed as an ordinary one does not authenticate when it is
    // read as the final one.
    for (int i = 0; i < 8; ++i) iv[10 - i] = static_cast<unsigned char>(counter >> (8 * i));
    iv[11] = last ? 1 : 0;
    ++counter;
    // The ciphertext is as long as the plaintext and the 16-byte tag is written right behind it,
    // so the overhead has to leave room for those 16 bytes.
    std::string ct(p.size() + kSealChunkOverhead, '\0');
    auto* out = reinterpret_cast<unsigned char*>(ct.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv), 1);
    // A null output pointer tells OpenSSL that these bytes are associated data: authenticated but
    // not written out. They have to go in before the plaintext.
    if (!ad.empty()) {
      EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                                  static_cast<int>(ad.size())),
                1);
    }
    // With empty plaintext this step is skipped and the chunk consists of its tag alone.
    if (!p.empty()) {
      EXPECT_EQ(EVP_EncryptUpdate(ctx, out, &len, reinterpret_cast<const unsigned char*>(p.data()),
                                  static_cast<int>(p.size())),
                1);
    }
    // The tag exists only after the final call, so it cannot be fetched earlier. This cipher has
    // no block to fill, so the call adds no ciphertext.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out + p.size(), &len), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + p.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return ct;
  };
  std::string out = "VSE1";
  // The header is authenticated together with the magic and the item's nonce in hex. That ties the
  // stream to its item even when the key is right. The chunks after it carry no associated data
  // and depend on key, counter and flag.
  std::string ad = "VSE1" + hex(reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
  std::string h = seal(headerText, false, ad);
  // The prefix counts the sealed header, tag included, and goes out highest byte first: 300 is
  // written as 00 00 01 2c.
  std::uint32_t n = static_cast<std::uint32_t>(h.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += h;
  for (const auto& [p, last] : chunks) out += seal(p, last, "");
  return out;
}

}  // namespace

TEST_F(SealedItemTest, BothSidesDeriveTheSameKeyAndEachItemItsOwn) {
  EXPECT_EQ(sendKey, recvKey);
  ItemKey other{};
  ASSERT_TRUE(deriveItemKey(a.boxSecret, parties, true, newItemNonce(), other).ok());
  EXPECT_NE(other, sendKey);
  // The far device sending back on the same bond gets another key.
  SealParties back{parties.bondID, b.key, a.key};
  // The nonce is the one already used for sendKey and the two devices are the same, so only the
  // swapped roles can account for a different key.
  ASSERT_TRUE(deriveItemKey(b.boxSecret, back, true, nonce, other).ok());
  EXPECT_NE(other, sendKey);
}

TEST_F(SealedItemTest, DerivationRefusesMalformedInputs) {
  std::string upper = b.key;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  unsigned char zero[32] = {};
  std::string lowOrder = hex(b.signPub, 32) + "." + hex(zero, 32);
  struct Case {
    const char* what;
    const unsigned char* secret;
    SealParties parties;
    bool iAmSender;
    std::string nonce;
  };
  // Each row spoils one thing. The comma row keeps the length of 129 and changes only the
  // separator, while the row that is one digit short moves the dot to index 63. The two rows with
  // the wrong secret have well-formed keys throughout, so they pass only if the secret is checked
  // against the public key of the role it claims.
  std::vector<Case> cases = {
      {"short nonce", a.boxSecret, parties, true, nonce.substr(1)},
      {"uppercase key", a.boxSecret, {"bond-1", a.key, upper}, true, nonce},
      {"key without its box part", a.boxSecret, {"bond-1", a.key, b.key.substr(0, 64)}, true, nonce},
      {"key with a comma", a.boxSecret, {"bond-1", a.key, b.key.substr(0, 64) + "," + b.key.substr(65)}, true, nonce},
      {"key one digit short", a.boxSecret, {"bond-1", a.key, b.key.substr(1)}, true, nonce},
      {"secret not the sender's", c.boxSecret, parties, true, nonce},
      {"secret not the recipient's", a.boxSecret, parties, false, nonce},
      {"all-zero shared secret", a.boxSecret, {"bond-1", a.key, lowOrder}, true, nonce},
  };
  for (const auto& tc : cases) {
    ItemKey k{};
    EXPECT_FALSE(deriveItemKey(tc.secret, tc.parties, tc.iAmSender, tc.nonce, k).ok()) << tc.what;
  }
}

TEST(SealedItemName, CarriesTheNonceAndNothingElse) {
  std::string n(16, '\0');
  // 17 is 0x11, so byte i reads as its own digit twice: i = 10 gives 170, which is "aa". All
  // sixteen digits appear, and a swapped pair of bytes would show in the name.
  for (int i = 0; i < 16; ++i) n[i] = static_cast<char>(i * 17);
  EXPECT_EQ(sealedItemName(n), "00112233445566778899aabbccddeeff.vsealed");
  std::string back;
  ASSERT_TRUE(nonceFromSealedName(sealedItemName(n), back));
  EXPECT_EQ(back, n);
  // The rows include 31 and 33 digits, a letter outside hex and a second extension. Upper-case hex
  // is refused too, so a nonce does not get a second spelling.
  for (const char* bad : {"00112233445566778899AABBCCDDEEFF.vsealed", "00112233445566778899aabbccddeef.vsealed",
                          "00112233445566778899aabbccddeeff0.vsealed", "00112233445566778899aabbccddeeff.sealed",
                          "00112233445566778899aabbccddeeff.vsealed.txt", "0011223344556677889gaabbccddeeff.vsealed",
                          "report.pdf", ""}) {
    EXPECT_FALSE(nonceFromSealedName(bad, back)) << bad;
  }
}

TEST_F(SealedItemTest, RoundTripsEverySizeInOddSlicesPaddedToTheStep) {
  // The sizes sit on both sides of a chunk boundary, where an off-by-one would show. Size 0 has no
  // content chunk at all, only the header and the final chunk.
  const std::vector<std::size_t> sizes = {0, 1, kSealChunk - 1, kSealChunk, kSealChunk + 1, 3 * 1024 * 1024 + 123};
  for (std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string plain = content(size, static_cast<std::uint32_t>(size));
    SealedHeader h = header(size, size == 1 ? "text" : "file");
    std::string sealed = sealInSlices(sendKey, nonce, h, plain);
    EXPECT_EQ(sealed.size() % kSealPadStep, 0u);
    // The size can be worked out before anything is sealed, from the header itself or from its
    // encoded length. Both ways must agree with the real output, padding included.
    EXPECT_EQ(sealed.size(), sealedSize(h));
    EXPECT_EQ(sealed.size(), sealedSize(encodeSealedHeader(h).size(), size));
    EXPECT_EQ(sealed.substr(0, 4), "VSE1");

    // The opener fed in odd slices.
    ItemOpener opener(recvKey, nonce);
    std::string out;
    std::size_t at = 0;
    for (std::size_t i = 0; at < sealed.size(); ++i) {
      // Starting three places further on, at 65537, makes the opener's cuts fall elsewhere than
      // the sealer's did.
      std::size_t k = std::min(kSlices[(i + 3) % kSlices.size()], sealed.size() - at);
      Error e = opener.feed(sealed.data() + at, k, out);
      ASSERT_TRUE(e.ok()) << e.message();
      at += k;
    }
    // That every feed() succeeded does not yet mean the stream was complete. The clean end is
    // confirmed here.
    ASSERT_TRUE(opener.finish().ok());
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary content.
    EXPECT_TRUE(out == plain);
    ASSERT_NE(opener.header(), nullptr);
    EXPECT_EQ(opener.header()->name, h.name);
    EXPECT_EQ(opener.header()->size, size);
    EXPECT_EQ(opener.header()->type, h.type);
    EXPECT_EQ(opener.header()->sent, h.sent);

    // Both streams, reading and read in odd pieces.
    PieceStream plainIn(plain, 5000);
    SealingByteStream sealing(plainIn, sendKey, nonce, h);
    EXPECT_EQ(sealing.sealedSize(), sealed.size());
    std::string viaStream;
    char buf[3001];
    long long k;
    while ((k = sealing.read(buf, sizeof buf)) > 0) viaStream.append(buf, static_cast<std::size_t>(k));
    ASSERT_EQ(k, 0) << sealing.error();
    EXPECT_EQ(viaStream.size(), sealed.size());

    PieceStream sealedIn(viaStream, 70001);
    Opened o = openStream(sealedIn, recvKey, nonce, 4097);
    EXPECT_EQ(o.last, 0) << o.error;
    EXPECT_TRUE(o.plain == plain);
  }
}

TEST_F(SealedItemTest, OpeningStreamGivesTheHeaderBeforeTheContent) {
  std::string plain = content(200000);
  StringByteStream sealed(sealInSlices(sendKey, nonce, header(plain.size()), plain));
  OpeningByteStream in(sealed, recvKey, nonce);
  EXPECT_EQ(in.header(), nullptr);
  // Opening the header first must not cost any content: the reads below still have to deliver the
  // plaintext from its first byte.
  ASSERT_TRUE(in.openHeader().ok());
  ASSERT_NE(in.header(), nullptr);
  EXPECT_EQ(in.header()->name, "报告 final.pdf");
  EXPECT_EQ(in.header()->size, plain.size());
  std::string got;
  char buf[65536];
  long long k;
  while ((k = in.read(buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(k));
  EXPECT_EQ(k, 0) << in.error();
  EXPECT_TRUE(got == plain);
}

// Every change to the stored bytes, or to what the recipient names the item
// by, is refused: the stream ends in an error, never at a clean end, and
// hands out at most the content of the chunks before the change.
TEST_F(SealedItemTest, RefusesEveryTamperingAndHandsOutNothingUnverified) {
  const std::size_t size = 3 * kSealChunk + 1000;  // chunks 0..2 whole, chunk 3 short
  const std::string plain = content(size, 7);
  const SealedHeader h = header(size);
  const std::string sealed = sealInSlices(sendKey, nonce, h, plain);
  const std::size_t headerEnd = kSealPreamble + encodeSealedHeader(h).size() + kSealChunkOverhead;
  // Start of content chunk i, counted from 0. Every chunk before it is whole, so the step is one
  // full chunk plus its overhead.
  auto chunkAt = [&](std::size_t i) { return headerEnd + i * (kSealChunk + kSealChunkOverhead); };
  // Good for chunks 0 to 2 only. Chunk 3 is short, and a full-length cut there would run on into
  // the final chunk.
  auto chunk = [&](std::size_t i) { return sealed.substr(chunkAt(i), kSealChunk + kSealChunkOverhead); };
  const std::size_t finalAt = chunkAt(3) + 1000 + kSealChunkOverhead;
  ASSERT_LT(finalAt, sealed.size());

  auto flip = [&](std::size_t at) {
    std::string s = sealed;
    // An exclusive or with a nonzero value always changes the byte, so no case can turn out to be
    // the untouched stream.
    s[at] = static_cast<char>(s[at] ^ 0x10);
    return s;
  };

  // Keys the recipient might come to when the relay lies about the item.
  auto keyFor = [&](const unsigned char* secret, SealParties p, bool sender, const std::string& n) {
    ItemKey k{};
    // These derivations have to succeed. The refusal under test must come from opening the stream
    // with a valid but different key, not from a key that was never made.
    Error e = deriveItemKey(secret, p, sender, n, k);
    EXPECT_TRUE(e.ok()) << e.message();
    return k;
  };
  const std::string otherNonce = newItemNonce();
  std::string named;
  ASSERT_TRUE(nonceFromSealedName(sealedItemName(otherNonce), named));

  struct Case {
    std::string what;
    std::string bytes;
    ItemKey key;
    std::string nonce;
    std::size_t mayHandOut;  // plaintext bytes that were verified before the fault
  };
  // The last column follows from where the fault lies. Chunks are numbered from 1 after the
  // header, so after the swap content chunk 2, sealed as number 3, is read as number 2 and fails,
  // leaving one good chunk. The repeated chunk fails only after two good ones. Faults in or behind
  // the final chunk come after all the content, so there the limit is the full size.
  std::vector<Case> cases = {
      {"flipped magic", flip(1), recvKey, nonce, 0},
      {"flipped header tag", flip(headerEnd - 1), recvKey, nonce, 0},
      {"flipped header length", flip(kSealPreamble - 1), recvKey, nonce, 0},
      {"flipped header chunk", flip(kSealPreamble + 20), recvKey, nonce, 0},
      {"flipped content chunk 0", flip(chunkAt(0) + 5), recvKey, nonce, 0},
      {"flipped content chunk 2", flip(chunkAt(2) + 40000), recvKey, nonce, 2 * kSealChunk},
      {"flipped final chunk", flip(sealed.size() - 3), recvKey, nonce, size},
      {"cut to nothing", "", recvKey, nonce, 0},
      {"cut in the magic", sealed.substr(0, 3), recvKey, nonce, 0},
      {"cut in the header chunk", sealed.substr(0, kSealPreamble + 10), recvKey, nonce, 0},
      {"cut after the header chunk", sealed.substr(0, headerEnd), recvKey, nonce, 0},
      {"cut in content chunk 1", sealed.substr(0, chunkAt(1) + 100), recvKey, nonce, kSealChunk},
      {"cut just before the final chunk", sealed.substr(0, finalAt), recvKey, nonce, size},
      {"cut one byte short", sealed.substr(0, sealed.size() - 1), recvKey, nonce, size},
      {"content chunks 1 and 2 swapped",
       sealed.substr(0, chunkAt(1)) + chunk(2) + chunk(1) + sealed.substr(chunkAt(3)), recvKey, nonce, kSealChunk},
      {"content chunk 1 repeated", sealed.substr(0, chunkAt(2)) + chunk(1) + sealed.substr(chunkAt(2)), recvKey,
       nonce, 2 * kSealChunk},
      {"content chunk 1 dropped", sealed.substr(0, chunkAt(1)) + sealed.substr(chunkAt(2)), recvKey, nonce,
       kSealChunk},
      {"a byte after the final chunk", sealed + "x", recvKey, nonce, size},
      {"a pad step after the final chunk", sealed + std::string(kSealPadStep, '\0'), recvKey, nonce, size},
      {"the name of another item", sealed, keyFor(b.boxSecret, parties, false, named), named, 0},
      {"the right key under another item's name", sealed, recvKey, otherNonce, 0},
      {"another bond", sealed, keyFor(b.boxSecret, {"bond-2", a.key, b.key}, false, nonce), nonce, 0},
      {"reflected to its sender", sealed, keyFor(a.boxSecret, {"bond-1", b.key, a.key}, false, nonce), nonce, 0},
      {"a wrong recipient", sealed, keyFor(c.boxSecret, {"bond-1", a.key, c.key}, false, nonce), nonce, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Small pieces split chunks across many reads, and large ones can bring several chunks at
    // once. The verdict must be the same for both.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
      PieceStream in(tc.bytes, piece);
      Opened o = openStream(in, tc.key, tc.nonce);
      EXPECT_EQ(o.last, -1);
      EXPECT_FALSE(o.error.empty());
      // An upper limit, since the opener may hold back more than it must. Whatever it does hand
      // out has to be a true beginning of the plaintext, which the next check settles.
      EXPECT_LE(o.plain.size(), tc.mayHandOut);
      EXPECT_TRUE(o.plain == plain.substr(0, o.plain.size()));
    }
  }
}

// Streams that authenticate but break the rules of the format.
TEST_F(SealedItemTest, RefusesWellSealedStreamsThatBreakTheFormat) {
  constexpr bool MSG = false, FINAL = true;
  const std::string c0 = content(kSealChunk, 3);
  auto headerOf = [&](std::uint64_t size) { return encodeSealedHeader(header(size)); };
  // The final chunk's padding for a header as headerOf gives it.
  auto padOf = [&](std::uint64_t size) {
    std::size_t h = headerOf(size).size();
    // Adds up the stream without padding: preamble, sealed header, content, one overhead per
    // content chunk and one for the final chunk. The division rounds up, so a size of exactly
    // kSealChunk counts one chunk and one byte more counts two. What sealedSize() has beyond this
    // sum is the padding.
    std::uint64_t unpadded = kSealPreamble + h + kSealChunkOverhead + size +
                             (size + kSealChunk - 1) / kSealChunk * kSealChunkOverhead + kSealChunkOverhead;
    return std::string(sealedSize(h, size) - unpadded, '\0');
  };
  std::string nonZeroPad = padOf(kSealChunk);
  ASSERT_FALSE(nonZeroPad.empty());
  nonZeroPad[0] = 1;
  // The name alone uses up the whole limit, so the JSON around it is certain to push the header
  // past it.
  std::string bigName(kSealHeaderLimit, 'a');

  struct Case {
    std::string what;
    std::string bytes;
  };
  // The first row pads for two chunks although one is present, so the missing chunk is its only
  // departure from the declared layout.
  std::vector<Case> cases = {
      {"declares two chunks, ends after one",
       craft(recvKey, nonce, headerOf(2 * kSealChunk), {{c0, MSG}, {padOf(2 * kSealChunk), FINAL}})},
      {"a content chunk flagged final", craft(recvKey, nonce, headerOf(2 * kSealChunk), {{c0, FINAL}, {c0, MSG}})},
      {"final chunk not flagged final", craft(recvKey, nonce, headerOf(kSealChunk), {{c0, MSG}, {padOf(kSealChunk), MSG}})},
      {"padding not zero", craft(recvKey, nonce, headerOf(kSealChunk), {{c0, MSG}, {nonZeroPad, FINAL}})},
      {"header not JSON", craft(recvKey, nonce, "{name", {{"", FINAL}})},
      {"header without a size", craft(recvKey, nonce, R"({"name":"a","sent":1,"type":"file"})", {{"", FINAL}})},
      {"header of another type", craft(recvKey, nonce, R"({"name":"a","sent":1,"size":0,"type":"dir"})", {{"", FINAL}})},
      {"header past the limit",
       craft(recvKey, nonce, R"({"name":")" + bigName + R"(","sent":1,"size":0,"type":"file"})", {{"", FINAL}})},
  };
  // What the cases build on: a well-formed stream written by hand opens, and
  // is byte for byte what the sealer writes.
  {
    std::string good = craft(recvKey, nonce, headerOf(kSealChunk), {{c0, MSG}, {padOf(kSealChunk), FINAL}});
    StringByteStream in(good);
    Opened o = openStream(in, recvKey, nonce);
    ASSERT_EQ(o.last, 0) << o.error;
    ASSERT_TRUE(o.plain == c0);
    // Ties craft() to the sealer's own layout, iv and associated data. Without this, a refusal
    // below might only reflect a mistake in the hand-written stream. The checks are fatal, so the
    // cases do not run on a bad basis.
    ASSERT_TRUE(sealInSlices(sendKey, nonce, header(kSealChunk), c0) == good);
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    StringByteStream in(tc.bytes);
    Opened o = openStream(in, recvKey, nonce);
    EXPECT_EQ(o.last, -1);
    EXPECT_FALSE(o.error.empty());
    // The first content chunk may have been verified and handed out before the fault behind it is
    // reached.
    EXPECT_LE(o.plain.size(), kSealChunk);
  }
}

TEST_F(SealedItemTest, HeaderLimitHoldsOnBothSides) {
  SealedHeader h = header(10);
  h.name = "";
  const std::size_t base = encodeSealedHeader(h).size();
  // The limit counts the sealed header, so the overhead comes off as well as the encoding with an
  // empty name. Each 'n' adds exactly one byte to the JSON: with extra 0 the sealed header is
  // exactly kSealHeaderLimit long, with extra 1 it is one byte over.
  const std::size_t fits = kSealHeaderLimit - kSealChunkOverhead - base;
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE("extra " + std::to_string(extra));
    h.name = std::string(fits + extra, 'n');
    ItemSealer sealer(sendKey, nonce, h);
    std::string out;
    Error e = sealer.begin(out);
    if (extra == 0) {
      ASSERT_TRUE(e.ok()) << e.message();
      ASSERT_TRUE(sealer.seal("0123456789", 10, out).ok());
      ASSERT_TRUE(sealer.finish(out).ok());
      StringByteStream in(out);
      Opened o = openStream(in, recvKey, nonce);
      EXPECT_EQ(o.last, 0) << o.error;
      EXPECT_EQ(o.plain, "0123456789");
    } else {
      EXPECT_FALSE(e.ok());
      // A refused begin() leaves the sealer unusable, so a caller that missed the first error
      // cannot end up with a finished stream.
      EXPECT_FALSE(sealer.finish(out).ok());
    }
  }
}

TEST_F(SealedItemTest, SealingRefusesContentOfAnotherSize) {
  struct Case {
    const char* what;
    std::string plain;
    std::uint64_t declared;
  };
  std::vector<Case> cases = {
      {"shorter", content(1000), 1001},
      {"longer", content(1001), 1000},
      {"longer by a chunk", content(kSealChunk + 1000), 1000},
      {"empty", "", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Directly.
    ItemSealer sealer(sendKey, nonce, header(tc.declared));
    std::string out;
    ASSERT_TRUE(sealer.begin(out).ok());
    Error e = sealer.seal(tc.plain.data(), tc.plain.size(), out);
    // Content that is too short can only be recognised at finish(), because more might still have
    // followed. Content that is too long may be refused at either call, so the first error counts.
    if (e.ok()) e = sealer.finish(out);
    EXPECT_FALSE(e.ok());
    // Through the stream.
    PieceStream in(tc.plain, 333);
    SealingByteStream sealing(in, sendKey, nonce, header(tc.declared));
    char buf[4096];
    long long k;
    while ((k = sealing.read(buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(k, -1);
    EXPECT_FALSE(sealing.error().empty());
  }
}

TEST_F(SealedItemTest, InnerStreamErrorsPassThrough) {
  std::string plain = content(300000);
  std::string sealed = sealInSlices(sendKey, nonce, header(plain.size()), plain);
  PieceStream broken(sealed, 4096, 150000);
  Opened o = openStream(broken, recvKey, nonce);
  EXPECT_EQ(o.last, -1);
  EXPECT_EQ(o.error, "unexpected EOF");
  PieceStream brokenPlain(plain, 4096, 1000);
  // The plaintext breaks off far below the 300000 bytes the header declares. The inner stream's
  // own error must be reported here, not a complaint about the size.
  SealingByteStream sealing(brokenPlain, sendKey, nonce, header(plain.size()));
  char buf[4096];
  long long k;
  while ((k = sealing.read(buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(k, -1);
  EXPECT_EQ(sealing.error(), "unexpected EOF");
}
