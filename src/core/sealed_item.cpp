/*
 * Turns one file or text into an encrypted, padded run of bytes and back. deriveItemKey gives both
 * devices the same key for an item; under it a header chunk, the content chunks and a final chunk
 * of zero padding are sealed with one running counter, after a plain preamble. ItemSealer (begin,
 * seal, finish) and ItemOpener (feed, finish) walk these parts in order, and their first failure
 * sticks. The two stream classes drive them from a source ByteStream as the reader asks for bytes.
 * An item is known to be whole only once its final chunk has opened.
 */
#include "core/sealed_item.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

namespace vs {

// The 4 bytes after the magic are the header chunk's length, which putBE32 writes and getBE32
// reads.
static_assert(kSealMagic.size() + 4 == kSealPreamble);

namespace {

// ChaCha20-Poly1305 (RFC 8439): its nonce and its tag.
constexpr std::size_t kChunkNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
static_assert(kTagBytes == kSealChunkOverhead);
// Starts the HKDF info. Changing it changes every derived key, so items sealed before would no
// longer open.
constexpr std::string_view kItemInfo = "veltosend-item-v1\n";
// Sizes a header may declare: far beyond any file, and far from overflowing
// the length arithmetic.
constexpr std::uint64_t kSealMaxSize = std::uint64_t{1} << 56;
// The public device key form: 64 hex, '.', 64 hex.
constexpr std::size_t kDeviceKeyHex = 64;

bool sodiumReady() {
  static std::once_flag once;
  static bool ok = false;
  // sodium_init() returns 1 when the library was already started, so only a negative result is a
  // failure. The outcome is kept: a failed start is not tried again.
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  return ok;
}

std::string hexOf(const std::string& raw) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Capitals are refused, so a key or a name has one accepted spelling. An empty view passes;
// callers check the length themselves.
bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// '7' gives 7 and 'c' gives 12. Other characters give meaningless values, hence the lowerHex()
// check before each unhex().
int hexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Lowercase hex (already checked) into raw bytes.
void unhex(std::string_view s, unsigned char* out) {
  // The shift binds tighter than the '|': "3f" becomes 3 << 4 | 15 = 63.
  for (std::size_t i = 0; i < s.size() / 2; ++i) out[i] = static_cast<unsigned char>(hexValue(s[2 * i]) << 4 | hexValue(s[2 * i + 1]));
}

// The X25519 public part of a device key string.
bool boxPublicOf(const std::string& deviceKey, unsigned char out[32]) {
  // 129 characters with the '.' at index 64. Both halves must be lowercase hex, but only the
  // second is decoded.
  if (deviceKey.size() != 2 * kDeviceKeyHex + 1 || deviceKey[kDeviceKeyHex] != '.') return false;
  std::string_view v(deviceKey);
  if (!lowerHex(v.substr(0, kDeviceKeyHex)) || !lowerHex(v.substr(kDeviceKeyHex + 1))) return false;
  unhex(v.substr(kDeviceKeyHex + 1), out);
  return true;
}

// Authenticated with the header chunk though not stored as such: a header opened under another
// nonce or magic fails. Later chunks carry no such data and are held in place by the key and their
// counter.
std::string headerAD(const std::string& nonce16) { return std::string(kSealMagic) + hexOf(nonce16); }

void putBE32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

std::uint32_t getBE32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// The number of content chunks for size bytes.
std::uint64_t contentChunks(std::uint64_t size) { return (size + kSealChunk - 1) / kSealChunk; }

// Length of everything before the final chunk's padding, and the padding.
std::uint64_t unpaddedSize(std::size_t headerLen, std::uint64_t size) {
  // Each chunk adds its own tag, the header and the final one included. A header of 100 bytes with
  // no content gives the preamble + 116 + 0 + 0 + 16.
  return kSealPreamble + headerLen + kSealChunkOverhead + size + contentChunks(size) * kSealChunkOverhead +
         kSealChunkOverhead;
}

std::size_t padFor(std::size_t headerLen, std::uint64_t size) {
  // Sealer and opener each compute this from the header's length and the declared size, so the
  // padding's length is never transmitted. A change here must reach both sides at once.
  std::uint64_t r = unpaddedSize(headerLen, size) % kSealPadStep;
  // A total already on a step gets no padding rather than a whole extra step; one byte past a step
  // gets kSealPadStep - 1.
  return r == 0 ? 0 : static_cast<std::size_t>(kSealPadStep - r);
}

// The nonce of chunk `counter`: the counter as 11 big-endian bytes, then 1
// for the final chunk and 0 for every other.
void chunkNonce(std::uint64_t counter, bool last, unsigned char out[kChunkNonceBytes]) {
  std::memset(out, 0, kChunkNonceBytes);
  // Fills bytes 10 down to 3; bytes 0 to 2 stay zero. Counter 258 puts 2 in byte 10 and 1 in byte
  // 9.
  for (int i = 0; i < 8; ++i) out[10 - i] = static_cast<unsigned char>(counter >> (8 * i));
  // With the flag in the nonce, a content chunk cannot pass as the final one, so an item cut at a
  // chunk boundary is noticed.
  out[11] = last ? 1 : 0;
}

// One ChaCha20-Poly1305 context for a whole item, keyed once; each chunk
// sets its own nonce.
struct ChunkCipher {
  EVP_CIPHER_CTX* ctx = nullptr;
  // The header chunk takes 0 and content starts at 1. It advances even when a call fails, so one
  // context never uses a nonce twice, and chunks must be opened in the order they were sealed.
  std::uint64_t counter = 0;  // the next chunk's

  ChunkCipher(const ItemKey& key, bool encrypt) {
    ctx = EVP_CIPHER_CTX_new();
    // Sets cipher, key and direction but no nonce. The later init calls pass only a nonce and keep
    // the rest. A null ctx marks the failure, and seal() and open() then return false.
    if (ctx && EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~ChunkCipher() { EVP_CIPHER_CTX_free(ctx); }  // clears the key it holds
  ChunkCipher(const ChunkCipher&) = delete;
  ChunkCipher& operator=(const ChunkCipher&) = delete;

  // Seals n bytes at p into out (n + kTagBytes bytes) as the next chunk.
  bool seal(const unsigned char* p, std::size_t n, bool last, std::string_view ad, unsigned char* out) {
    unsigned char nonce[kChunkNonceBytes];
    chunkNonce(counter++, last, nonce);
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
    // A null output buffer marks these bytes as associated data; they have to go in before the
    // plaintext.
    if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                                         static_cast<int>(ad.size())) != 1)
      return false;
    // Padding may be empty; such a chunk is just a tag, but still proves its place and flag.
    if (n > 0 && (EVP_EncryptUpdate(ctx, out, &len, p, static_cast<int>(n)) != 1 || static_cast<std::size_t>(len) != n))
      return false;
    // The tag exists only after the final call, which itself writes no bytes for this cipher.
    return EVP_EncryptFinal_ex(ctx, out + n, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes), out + n) == 1;
  }

  // Opens the next chunk, n bytes at p (ciphertext and tag), into out
  // (n - kTagBytes bytes); false unless it authenticated as the chunk of its
  // place with the flag given. What out holds after a failure is garbage.
  bool open(const unsigned char* p, std::size_t n, bool last, std::string_view ad, unsigned char* out) {
    // Without this the subtraction below would wrap to a huge length.
    if (n < kTagBytes) return false;
    const std::size_t m = n - kTagBytes;
    unsigned char nonce[kChunkNonceBytes];
    chunkNonce(counter++, last, nonce);
    unsigned char tag[kTagBytes];
    std::memcpy(tag, p + m, kTagBytes);
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
    if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                                         static_cast<int>(ad.size())) != 1)
      return false;
    // Plaintext is written to out before anything is verified. Only the final call below checks
    // the tag, so callers must discard out on false.
    if (m > 0 && (EVP_DecryptUpdate(ctx, out, &len, p, static_cast<int>(m)) != 1 || static_cast<std::size_t>(len) != m))
      return false;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes), tag) != 1) return false;
    return EVP_DecryptFinal_ex(ctx, out + m, &len) == 1;
  }
};

bool parseHeader(const std::string& text, SealedHeader& h) {
  // Exceptions are off: malformed text gives a discarded value, which is not an object and fails
  // the next check.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  auto name = j.find("name"), size = j.find("size"), type = j.find("type"), sent = j.find("sent");
  if (name == j.end() || !name->is_string()) return false;
  // Refuses -1 and 5.0 alike, so the conversion to an unsigned size loses nothing. `sent` may be
  // negative.
  if (size == j.end() || !size->is_number_unsigned()) return false;
  if (type == j.end() || !type->is_string()) return false;
  if (sent == j.end() || !sent->is_number_integer()) return false;
  h.name = name->get<std::string>();
  h.size = size->get<std::uint64_t>();
  h.type = type->get<std::string>();
  h.sent = sent->get<std::int64_t>();
  // h is already filled when this returns false, so its fields count only after true.
  return h.size <= kSealMaxSize && (h.type == "file" || h.type == "text");
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys and names

Error deriveItemKey(const unsigned char ownBoxSecret[32], const SealParties& parties, bool iAmSender,
                    const std::string& nonce16, ItemKey& key) {
  if (!sodiumReady()) return Error("sealed item: libsodium failed to start");
  if (nonce16.size() != kSealNonceBytes) return Error("sealed item: bad nonce");
  unsigned char senderPub[32], recipientPub[32];
  if (!boxPublicOf(parties.senderKey, senderPub)) return Error("sealed item: bad sender key");
  if (!boxPublicOf(parties.recipientKey, recipientPub)) return Error("sealed item: bad recipient key");
  unsigned char ownPub[32];
  // Recomputes the public key from the secret and compares it with the one the parties name for
  // this side. A mismatched secret is reported here instead of surfacing later as a failed
  // authentication.
  if (crypto_scalarmult_base(ownPub, ownBoxSecret) != 0) return Error("sealed item: bad box secret");
  if (sodium_memcmp(ownPub, iAmSender ? senderPub : recipientPub, 32) != 0)
    return Error(iAmSender ? "sealed item: the box secret is not the sender's" : "sealed item: the box secret is not the recipient's");

  unsigned char shared[crypto_scalarmult_BYTES];
  // Each side combines its own secret with the other's public key and gets the same result. A
  // public key of low order would give all zeros whatever the secret, so that result is refused.
  if (crypto_scalarmult(shared, ownBoxSecret, iAmSender ? recipientPub : senderPub) != 0 ||
      sodium_is_zero(shared, sizeof shared)) {
    sodium_memzero(shared, sizeof shared);
    return Error("sealed item: degenerate shared secret");
  }

  // The sender comes before the recipient on both sides, whoever calls; otherwise the two would
  // derive different keys. Both device keys have a fixed length of 129 characters, so the
  // boundaries stay clear whatever bondID holds.
  std::string info(kItemInfo);
  info += parties.bondID;
  info += '\n';
  info += parties.senderKey;
  info += '\n';
  info += parties.recipientKey;

  Error err;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  if (!ctx) {
    err = Error("sealed item: HKDF unavailable");
  } else {
    char digest[] = "SHA256";
    // These entries hold pointers, not copies: shared, info, digest and nonce16 must stay alive
    // and unchanged until the derivation is done. The nonce is the salt, which gives each item a
    // key of its own.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared, sizeof shared),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(nonce16.data()), nonce16.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx, key.data(), key.size(), params) != 1) err = Error("sealed item: HKDF failed");
  }
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  sodium_memzero(shared, sizeof shared);
  // A failed derivation leaves zeros rather than a partly written key. The earlier returns leave
  // the caller's key as it was.
  if (err) sodium_memzero(key.data(), key.size());
  return err;
}

std::string newItemNonce() {
  std::string n(kSealNonceBytes, '\0');
  if (sodiumReady()) randombytes_buf(n.data(), n.size());
  return n;
}

std::string sealedItemName(const std::string& nonce16) { return hexOf(nonce16) + std::string(kSealedSuffix); }

bool nonceFromSealedName(const std::string& name, std::string& nonce16) {
  constexpr std::size_t hexLen = 2 * kSealNonceBytes;
  std::string_view v(name);
  // The length is checked first; the substr() and the decoding below rely on it.
  if (v.size() != hexLen + kSealedSuffix.size() || v.substr(hexLen) != kSealedSuffix) return false;
  if (!lowerHex(v.substr(0, hexLen))) return false;
  std::string raw(kSealNonceBytes, '\0');
  unhex(v.substr(0, hexLen), reinterpret_cast<unsigned char*>(raw.data()));
  // The caller's nonce is replaced only once the whole name has passed.
  nonce16 = std::move(raw);
  return true;
}

// ---------------------------------------------------------------------------
// Sizes

std::string encodeSealedHeader(const SealedHeader& h) {
  nlohmann::json j = {{"name", h.name}, {"size", h.size}, {"type", h.type}, {"sent", h.sent}};
  // Invalid UTF-8, as a file name may hold, is replaced instead of making dump() throw. The
  // receiver then sees the replaced name, and sizes must be taken from this text rather than from
  // the name's length.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::uint64_t sealedSize(std::size_t headerLen, std::uint64_t size) {
  return unpaddedSize(headerLen, size) + padFor(headerLen, size);
}

// Encodes the header just to measure it, since escapes and replaced bytes change its length.
std::uint64_t sealedSize(const SealedHeader& h) { return sealedSize(encodeSealedHeader(h).size(), h.size); }

// ---------------------------------------------------------------------------
// Sealing

struct ItemSealer::State {
  explicit State(const ItemKey& key) : cipher(key, true) {}
  ChunkCipher cipher;
};

ItemSealer::ItemSealer(const ItemKey& key, const std::string& nonce16, SealedHeader header)
    : st_(std::make_unique<State>(key)), nonce_(nonce16), header_(std::move(header)) {
  // Encoded once and kept: the announced total, the length in the preamble, the sealed bytes and
  // the padding all have to come from the same text.
  headerText_ = encodeSealedHeader(header_);
  total_ = vs::sealedSize(headerText_.size(), header_.size);
  // A constructor cannot return an Error, so a problem found here is stored and comes back from
  // begin().
  if (!st_->cipher.ctx) {
    fail("sealed item: ChaCha20-Poly1305 unavailable");
  } else if (nonce_.size() != kSealNonceBytes) {
    fail("sealed item: bad nonce");
  } else if (header_.size > kSealMaxSize) {
    fail("sealed item: too large");
  } else if (header_.type != "file" && header_.type != "text") {
    fail("sealed item: bad type");
  } else if (headerText_.size() + kSealChunkOverhead > kSealHeaderLimit) {
    // Counts the tag as well, because the opener compares the length including the tag with the
    // same limit.
    fail("sealed item: header too large");
  }
}

ItemSealer::~ItemSealer() {
  // Content waiting for a full chunk is plaintext, so it is wiped before the memory is released.
  if (!pending_.empty()) OPENSSL_cleanse(pending_.data(), pending_.size());
  if (!headerText_.empty()) OPENSSL_cleanse(headerText_.data(), headerText_.size());
}

Error ItemSealer::fail(std::string message) {
  // Failed is final: every later call returns this same error and seals nothing more.
  phase_ = Phase::Failed;
  err_ = Error(std::move(message));
  return err_;
}

Error ItemSealer::sealChunk(const unsigned char* p, std::size_t n, bool last, std::string_view ad, std::string& out) {
  std::size_t at = out.size();
  // Room for the chunk is made at the end of out and sealed into directly. On failure out is cut
  // back to its old length, so no half-made chunk remains.
  out.resize(at + n + kSealChunkOverhead);
  if (!st_->cipher.seal(p, n, last, ad, reinterpret_cast<unsigned char*>(out.data() + at))) {
    out.resize(at);
    return fail("sealed item: sealing failed");
  }
  return {};
}

Error ItemSealer::begin(std::string& out) {
  if (phase_ == Phase::Failed) return err_;
  if (phase_ != Phase::Fresh) return fail("sealed item: begun twice");
  out.append(kSealMagic);
  // The length includes the tag: a header text of 100 bytes is announced as 116.
  putBE32(out, static_cast<std::uint32_t>(headerText_.size() + kSealChunkOverhead));
  if (Error e = sealChunk(reinterpret_cast<const unsigned char*>(headerText_.data()), headerText_.size(), false,
                          headerAD(nonce_), out))
    return e;
  phase_ = Phase::Content;
  // pending_ never holds more than one chunk, so this keeps it from reallocating, which would
  // leave unwiped copies of the plaintext behind.
  pending_.reserve(kSealChunk);
  return {};
}

Error ItemSealer::seal(const char* p, std::size_t n, std::string& out) {
  if (phase_ == Phase::Failed) return err_;
  if (phase_ != Phase::Content) return fail("sealed item: content outside begin and finish");
  // fed_ never exceeds the declared size, so the subtraction cannot wrap, whereas fed_ + n could.
  if (n > header_.size - fed_) return fail("sealed item: content longer than its declared size");
  if (n == 0) return {};
  fed_ += n;
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  // Tops up the waiting chunk first to keep the content in order. With 10 bytes waiting and
  // kSealChunk + 5 arriving, kSealChunk - 10 complete the chunk and 15 wait in turn. Chunk borders
  // thus do not depend on how the caller splits the content, which the opener counts on.
  if (!pending_.empty()) {
    std::size_t k = std::min(n, kSealChunk - pending_.size());
    pending_.append(p, k);
    u += k;
    n -= k;
    if (pending_.size() < kSealChunk) return {};
    Error e = sealChunk(reinterpret_cast<const unsigned char*>(pending_.data()), pending_.size(), false, {}, out);
    // Wiped before the error is looked at, so a failed seal leaves no plaintext here either.
    OPENSSL_cleanse(pending_.data(), pending_.size());
    pending_.clear();
    if (e) return e;
  }
  // Whole chunks are sealed straight from the caller's memory; only a rest shorter than a chunk is
  // copied.
  for (; n >= kSealChunk; u += kSealChunk, n -= kSealChunk)
    if (Error e = sealChunk(u, kSealChunk, false, {}, out)) return e;
  pending_.append(reinterpret_cast<const char*>(u), n);
  return {};
}

Error ItemSealer::finish(std::string& out) {
  if (phase_ == Phase::Failed) return err_;
  if (phase_ != Phase::Content) return fail("sealed item: finished before begun or twice");
  // The size was already sealed in the header and the opener counts by it, so a source that shrank
  // meanwhile must fail here.
  if (fed_ != header_.size) return fail("sealed item: content shorter than its declared size");
  // Only the last content chunk may be short. Content of an exact multiple of kSealChunk leaves
  // nothing here.
  if (!pending_.empty()) {
    Error e = sealChunk(reinterpret_cast<const unsigned char*>(pending_.data()), pending_.size(), false, {}, out);
    OPENSSL_cleanse(pending_.data(), pending_.size());
    pending_.clear();
    if (e) return e;
  }
  // Possibly empty, yet the final chunk is written all the same: its flag is what marks the end.
  const std::string pad(padFor(headerText_.size(), header_.size), '\0');
  if (Error e = sealChunk(reinterpret_cast<const unsigned char*>(pad.data()), pad.size(), true, {}, out)) return e;
  phase_ = Phase::Done;
  return {};
}

// ---------------------------------------------------------------------------
// Opening

struct ItemOpener::State {
  explicit State(const ItemKey& key) : cipher(key, false) {}
  ChunkCipher cipher;
};

ItemOpener::ItemOpener(const ItemKey& key, const std::string& nonce16)
    : st_(std::make_unique<State>(key)), nonce_(nonce16) {
  if (!st_->cipher.ctx) fail("sealed item: ChaCha20-Poly1305 unavailable");
  else if (nonce_.size() != kSealNonceBytes) fail("sealed item: bad nonce");
}

ItemOpener::~ItemOpener() {
  if (!buf_.empty()) OPENSSL_cleanse(buf_.data(), buf_.size());
}

Error ItemOpener::fail(std::string message) {
  phase_ = Phase::Failed;
  err_ = Error(std::move(message));
  return err_;
}

// The exact byte count of the next step, tags included. It is above 0 in all four working phases,
// which keeps the loop in feed() moving.
std::size_t ItemOpener::need() const {
  switch (phase_) {
    case Phase::Preamble: return kSealPreamble;
    case Phase::HeaderChunk: return headerLen_;
    // With kSealChunk + 10 bytes left, this step takes kSealChunk + 16 and the next one 26.
    case Phase::Content: return static_cast<std::size_t>(std::min<std::uint64_t>(left_, kSealChunk)) + kSealChunkOverhead;
    case Phase::Final: return padLen_ + kSealChunkOverhead;
    default: return 0;
  }
}

// One whole step's bytes (need() of them).
Error ItemOpener::step(const unsigned char* p, std::size_t n, std::string& plainOut) {
  switch (phase_) {
    case Phase::Preamble: {
      if (std::memcmp(p, kSealMagic.data(), kSealMagic.size()) != 0) return fail("sealed item: not a sealed item");
      // Nothing has authenticated this number yet, so it is bounded before feed() gathers that
      // many bytes. The lower bound leaves at least one byte of header text after the tag. A
      // changed length within the bounds fails when the header chunk is opened.
      headerLen_ = getBE32(p + kSealMagic.size());
      if (headerLen_ > kSealHeaderLimit) return fail("sealed item: header too large");
      if (headerLen_ <= kSealChunkOverhead) return fail("sealed item: bad header length");
      phase_ = Phase::HeaderChunk;
      return {};
    }
    case Phase::HeaderChunk: {
      std::string text(n - kSealChunkOverhead, '\0');
      const bool opened = st_->cipher.open(p, n, false, headerAD(nonce_), reinterpret_cast<unsigned char*>(text.data()));
      // Parsed only after authentication, so the JSON parser never sees altered bytes.
      const bool parsed = opened && parseHeader(text, header_);
      OPENSSL_cleanse(text.data(), text.size());
      if (!opened) return fail("sealed item: header failed authentication");
      if (!parsed) return fail("sealed item: malformed header");
      haveHeader_ = true;
      left_ = header_.size;
      // Must equal the sealer's result, hence the length of the received text and not that of a
      // header encoded anew.
      padLen_ = padFor(text.size(), header_.size);
      // An empty item has no content chunk at all and goes straight to the final one.
      phase_ = left_ > 0 ? Phase::Content : Phase::Final;
      return {};
    }
    case Phase::Content: {
      std::size_t at = plainOut.size();
      // Decrypts straight into the caller's output. If the chunk fails, its bytes are wiped and
      // cut off again; those of earlier chunks stay, each having been authenticated.
      plainOut.resize(at + n - kSealChunkOverhead);
      if (!st_->cipher.open(p, n, false, {}, reinterpret_cast<unsigned char*>(plainOut.data() + at))) {
        OPENSSL_cleanse(plainOut.data() + at, n - kSealChunkOverhead);
        plainOut.resize(at);
        return fail("sealed item: content failed authentication");
      }
      // need() sized this step by left_, so the subtraction cannot go below zero.
      left_ -= n - kSealChunkOverhead;
      if (left_ == 0) phase_ = Phase::Final;
      return {};
    }
    case Phase::Final: {
      std::string pad(n - kSealChunkOverhead, '\0');
      if (!st_->cipher.open(p, n, true, {}, reinterpret_cast<unsigned char*>(pad.data())))
        return fail("sealed item: final chunk failed authentication");
      // The sealer writes only zeros here, so other bytes are refused even when the tag is right.
      if (!std::all_of(pad.begin(), pad.end(), [](char c) { return c == '\0'; }))
        return fail("sealed item: bad padding");
      phase_ = Phase::Done;
      return {};
    }
    default: return err_;
  }
}

// Takes input in pieces of whatever length and runs one step each time need() bytes are together.
// After an error plainOut may still hold the chunks opened before it.
Error ItemOpener::feed(const char* p, std::size_t n, std::string& plainOut) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  while (n > 0) {
    if (phase_ == Phase::Failed) return err_;
    if (phase_ == Phase::Done) return fail("sealed item: data after the final chunk");
    std::size_t want = need();
    // Only while nothing is buffered; otherwise these bytes would overtake earlier ones.
    if (buf_.empty() && n >= want) {
      // A whole step in the caller's bytes: no copy.
      if (Error e = step(u, want, plainOut)) return e;
      u += want;
      n -= want;
      continue;
    }
    std::size_t k = std::min(n, want - buf_.size());
    buf_.append(reinterpret_cast<const char*>(u), k);
    u += k;
    n -= k;
    // Too little for a step: the bytes wait in buf_ for the next call, or for finish() to report
    // the item as cut short.
    if (buf_.size() < want) break;
    Error e = step(reinterpret_cast<const unsigned char*>(buf_.data()), buf_.size(), plainOut);
    buf_.clear();
    if (e) return e;
  }
  return phase_ == Phase::Failed ? err_ : Error{};
}

// Must be called when the input ends: feed() cannot tell a pause from an item cut short.
Error ItemOpener::finish() {
  if (phase_ == Phase::Failed) return err_;
  if (phase_ != Phase::Done) return fail("sealed item: cut short");
  return {};
}

// ---------------------------------------------------------------------------
// Streams

SealingByteStream::SealingByteStream(ByteStream& plain, const ItemKey& key, const std::string& nonce16,
                                     SealedHeader header)
    : in_(plain), sealer_(key, nonce16, std::move(header)) {}

long long SealingByteStream::read(char* buf, std::size_t n) {
  if (!err_.empty()) return -1;
  // Loops because a short read from the source may only fill the sealer's waiting chunk and
  // produce no output; returning 0 then would look like the end.
  while (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
    if (ended_) return 0;
    Error e;
    if (!begun_) {
      // The first call produces the preamble and header before the source is read at all.
      begun_ = true;
      e = sealer_.begin(out_);
    } else {
      chunk_.resize(kSealChunk);
      long long k = in_.read(chunk_.data(), chunk_.size());
      if (k < 0) {
        err_ = in_.error().empty() ? "read failed" : in_.error();
        return -1;
      }
      if (k == 0) {
        // finish() still adds output, so the loop ends and hands it out; 0 is returned only after
        // those bytes are used up.
        ended_ = true;
        e = sealer_.finish(out_);
      } else {
        e = sealer_.seal(chunk_.data(), static_cast<std::size_t>(k), out_);
      }
    }
    if (e) {
      err_ = e.message();
      return -1;
    }
  }
  std::size_t k = std::min(n, out_.size() - outPos_);
  std::memcpy(buf, out_.data() + outPos_, k);
  outPos_ += k;
  return static_cast<long long>(k);
}

OpeningByteStream::OpeningByteStream(ByteStream& sealed, const ItemKey& key, const std::string& nonce16)
    : in_(sealed), opener_(key, nonce16) {}

// One read from the source and one feed(). It may add nothing to plain_, for instance while the
// header is still arriving, so both callers loop.
bool OpeningByteStream::pull() {
  chunk_.resize(kSealChunk + kSealChunkOverhead);
  long long k = in_.read(chunk_.data(), chunk_.size());
  if (k < 0) {
    err_ = in_.error().empty() ? "read failed" : in_.error();
    return false;
  }
  Error e;
  if (k == 0) {
    ended_ = true;
    // An input that ends before the final chunk becomes an error here and not a normal end.
    e = opener_.finish();
  } else {
    e = opener_.feed(chunk_.data(), static_cast<std::size_t>(k), plain_);
  }
  if (e) {
    err_ = e.message();
    return false;
  }
  return true;
}

Error OpeningByteStream::openHeader() {
  // Reads only until the header is known. Content that came in the same read stays in plain_ for
  // read(), and once the header is there a further call reads nothing.
  while (err_.empty() && !opener_.header()) {
    if (ended_) return Error("sealed item: cut short");
    pull();
  }
  return err_.empty() ? Error{} : Error(err_);
}

// Works without openHeader(), since pull() passes through the header too. Bytes returned have been
// authenticated chunk by chunk, but only a 0 at the end says that the item was complete, so a
// caller should not treat its output as finished before then.
long long OpeningByteStream::read(char* buf, std::size_t n) {
  if (!err_.empty()) return -1;
  while (plainPos_ == plain_.size()) {
    plain_.clear();
    plainPos_ = 0;
    if (ended_) return 0;
    if (!pull()) return -1;
  }
  std::size_t k = std::min(n, plain_.size() - plainPos_);
  std::memcpy(buf, plain_.data() + plainPos_, k);
  plainPos_ += k;
  return static_cast<long long>(k);
}

}  // namespace vs
