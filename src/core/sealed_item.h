// End-to-end sealed items: what a device puts on the relay for a bond whose
// far device has a key. The relay stores and hands on the sealed bytes and
// learns neither the name, the type nor the content, only a padded length.
//
// Every chunk is sealed with ChaCha20-Poly1305 (RFC 8439) under the item's
// key, with a 12-byte nonce of its own: the chunk's number (the header chunk
// is 0, the content chunks 1..n, the final chunk n+1) as 11 big-endian
// bytes, then 0x01 for the final chunk and 0x00 for every other. A chunk
// moved, repeated, dropped or taken from another item fails authentication,
// and so does a stream cut before the final chunk (the opener expects the
// final flag exactly where the declared size ends the content).
//
// Stored form:
//   "VSE1"                      magic
//   header chunk (number 0)     4-byte big-endian ciphertext length, then the
//                               sealed JSON {"name","sent","size","type"};
//                               additional data "VSE1" + the nonce in hex
//   content chunks (1..n)       each kSealChunk bytes of content (the last may
//                               be shorter) + kSealChunkOverhead; no prefix,
//                               the lengths follow from "size"; no additional
//                               data
//   final chunk (final flag)    zero bytes of padding, so the stored length is
//                               a multiple of kSealPadStep
//
// The key of an item comes from the two devices' X25519 keys, the bond and
// the item's 16-byte nonce; the nonce is also the item's name on the relay
// ("<hex>.vsealed"), so the relay handing out one item's bytes under another
// item's name makes the key wrong and the item refused.
//
// Everything streams: a sealer or an opener holds at most one chunk.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/bytestream.h"

namespace vs {

inline constexpr std::string_view kSealMagic = "VSE1";
inline constexpr std::string_view kSealedSuffix = ".vsealed";
// Content per chunk.
inline constexpr std::size_t kSealChunk = 64 * 1024;
// What sealing adds to each chunk (the Poly1305 tag).
inline constexpr std::size_t kSealChunkOverhead = 16;
// The stored length is a multiple of this.
inline constexpr std::size_t kSealPadStep = 16 * 1024;
// The largest sealed header chunk (ciphertext) either side accepts.
inline constexpr std::size_t kSealHeaderLimit = 16 * 1024;
// Magic and the header chunk's length prefix.
inline constexpr std::size_t kSealPreamble = 4 + 4;
inline constexpr std::size_t kSealNonceBytes = 16;
inline constexpr std::size_t kSealKeyBytes = 32;

using ItemKey = std::array<unsigned char, kSealKeyBytes>;

// The two devices of an item, named the same way on both sides: the sender
// first. The keys are the public device key strings
// ("<hex ed25519 pub>.<hex x25519 pub>").
struct SealParties {
  std::string bondID;
  std::string senderKey;
  std::string recipientKey;
};

// The key of one item: X25519 of this device's box secret with the other
// party's box public key (the recipient's when sending, the sender's when
// receiving), through HKDF-SHA256 with the nonce as salt and the bond and
// both key strings as info. Both sides get the same key. Fails on a
// malformed key string or nonce, on a secret that is not the named party's
// and on a degenerate (all-zero) shared secret.
Error deriveItemKey(const unsigned char ownBoxSecret[32], const SealParties& parties, bool iAmSender,
                    const std::string& nonce16, ItemKey& key);

// A fresh random item nonce (16 raw bytes).
std::string newItemNonce();
// "<32 lowercase hex>.vsealed".
std::string sealedItemName(const std::string& nonce16);
// The nonce of a name sealedItemName made; false for any other name.
bool nonceFromSealedName(const std::string& name, std::string& nonce16);

// What the sealed header says about the item.
struct SealedHeader {
  std::string name;
  std::uint64_t size = 0;
  std::string type = "file";  // "file" or "text"
  std::int64_t sent = 0;      // Unix seconds
};

// The header's plaintext as sealed (compact JSON).
std::string encodeSealedHeader(const SealedHeader& h);
// The stored length of an item whose header plaintext is headerLen bytes and
// whose content is size bytes.
std::uint64_t sealedSize(std::size_t headerLen, std::uint64_t size);
// The same for a header as encodeSealedHeader encodes it.
std::uint64_t sealedSize(const SealedHeader& h);

// Seals one item. begin() first, then seal() with the content in any slices,
// then finish(); each appends its sealed bytes to out. Content beyond the
// declared size, or less than it at finish(), is an error, and every call
// after an error repeats it.
class ItemSealer {
 public:
  ItemSealer(const ItemKey& key, const std::string& nonce16, SealedHeader header);
  ~ItemSealer();
  ItemSealer(const ItemSealer&) = delete;
  ItemSealer& operator=(const ItemSealer&) = delete;

  Error begin(std::string& out);
  Error seal(const char* p, std::size_t n, std::string& out);
  Error finish(std::string& out);
  // The stored length this sealer produces.
  std::uint64_t sealedSize() const { return total_; }
  const SealedHeader& header() const { return header_; }

 private:
  Error fail(std::string message);
  // Seals the next chunk onto out.
  Error sealChunk(const unsigned char* p, std::size_t n, bool last, std::string_view ad, std::string& out);

  struct State;
  std::unique_ptr<State> st_;
  std::string nonce_;
  SealedHeader header_;
  std::string headerText_;
  std::uint64_t total_ = 0;
  std::uint64_t fed_ = 0;
  std::string pending_;  // content of the chunk being filled
  enum class Phase { Fresh, Content, Done, Failed } phase_ = Phase::Fresh;
  Error err_;
};

// Opens one sealed item fed in any slices. Plaintext is appended to plainOut
// only once its chunk authenticated. Any failure (bad magic, a header too
// large or malformed, authentication, chunk order, data after the final chunk)
// is returned and repeated by every later call; finish() fails unless the
// final chunk arrived and verified.
class ItemOpener {
 public:
  ItemOpener(const ItemKey& key, const std::string& nonce16);
  ~ItemOpener();
  ItemOpener(const ItemOpener&) = delete;
  ItemOpener& operator=(const ItemOpener&) = delete;

  Error feed(const char* p, std::size_t n, std::string& plainOut);
  Error finish();
  // The header, once its chunk opened; nullptr before.
  const SealedHeader* header() const { return haveHeader_ ? &header_ : nullptr; }
  // True once the final chunk verified.
  bool done() const { return phase_ == Phase::Done; }

 private:
  Error fail(std::string message);
  // How many bytes the current step needs in whole.
  std::size_t need() const;
  Error step(const unsigned char* p, std::size_t n, std::string& plainOut);

  struct State;
  std::unique_ptr<State> st_;
  std::string nonce_;
  SealedHeader header_;
  bool haveHeader_ = false;
  std::string buf_;  // the current step's bytes so far
  std::size_t headerLen_ = 0;
  std::uint64_t left_ = 0;   // content still to come
  std::size_t padLen_ = 0;   // the final chunk's plaintext length
  enum class Phase { Preamble, HeaderChunk, Content, Final, Done, Failed } phase_ = Phase::Preamble;
  Error err_;
};

// The sealed form of a plaintext stream, read out for an upload whose length
// (sealedSize()) is known in advance. The plaintext must be exactly the
// header's size; the caller keeps ownership of the inner stream.
class SealingByteStream final : public ByteStream {
 public:
  SealingByteStream(ByteStream& plain, const ItemKey& key, const std::string& nonce16, SealedHeader header);
  long long read(char* buf, std::size_t n) override;
  std::string error() const override { return err_; }
  std::uint64_t sealedSize() const { return sealer_.sealedSize(); }

 private:
  ByteStream& in_;
  ItemSealer sealer_;
  std::string out_;
  std::size_t outPos_ = 0;
  std::string chunk_;
  bool begun_ = false, ended_ = false;
  std::string err_;
};

// The plaintext of a sealed stream. A failure of any kind (authentication,
// a cut, data after the final chunk, a size that does not match) is read()
// == -1 with error() saying what; read() returns 0 only once the final chunk
// verified and the inner stream ended. The caller keeps ownership of the
// inner stream.
class OpeningByteStream final : public ByteStream {
 public:
  OpeningByteStream(ByteStream& sealed, const ItemKey& key, const std::string& nonce16);
  long long read(char* buf, std::size_t n) override;
  std::string error() const override { return err_; }
  // Reads until the header chunk opened (its plaintext after it is kept for
  // read()).
  Error openHeader();
  // The header, once its chunk opened; nullptr before.
  const SealedHeader* header() const { return opener_.header(); }

 private:
  // Reads the inner stream once into the opener; false on an error.
  bool pull();

  ByteStream& in_;
  ItemOpener opener_;
  std::string plain_;
  std::size_t plainPos_ = 0;
  std::string chunk_;
  bool ended_ = false;
  std::string err_;
};

}  // namespace vs
