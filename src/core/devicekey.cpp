/*
 * Makes, stores and uses the device's two key pairs. At start-up loadProgramDeviceKeys goes
 * through loadOrCreateDeviceKeys, which parses the key file or generates and writes a new one, and
 * then publishes the result in gKeys for programDeviceKeys to hand out. The other functions work
 * from their arguments alone: fingerprints, the device id and body hashes share sha256Raw, while
 * safetyCode derives its digits with OpenSSL's HKDF. A relay call is signed by passing
 * callSigningText's result to DeviceKeys::sign, and verifySignature checks the same text against
 * the public key.
 */
#include "core/devicekey.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/files.h"
#include "base/text.h"
#include "core/config.h"
#include "core/json.h"

namespace vs {

namespace {

// Cheap to repeat, so functions that may be the first to enter libsodium simply call it.
// sodium_init returns 1 when the library is already set up, hence the test for negative values
// alone.
void initSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no random source: nothing here can be safe
  });
}

std::string hexOf(const unsigned char* p, size_t n) {
  return text::hexLower(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Takes exactly 2 * n digits, so 64 for a 32-byte key. The character loop is needed because
// sodium_hex2bin alone would also accept upper case, letting one key have several strings.
bool fromHex(std::string_view hex, unsigned char* out, size_t n) {
  if (hex.size() != 2 * n) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;  // lowercase only: one spelling
  size_t got = 0;
  return sodium_hex2bin(out, n, hex.data(), hex.size(), nullptr, &got, nullptr) == 0 && got == n;
}

// Hashes a followed directly by b with no separator, so a caller that needs a boundary between
// them must put it into a.
std::string sha256Raw(std::string_view a, std::string_view b = {}) {
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(a.data()), a.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  crypto_hash_sha256_final(&st, md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// Signing key first, then box key: this order is part of both fingerprints, and swapping it would
// change them for the same device.
std::string keyBytes(const PublicDeviceKey& k) {
  return std::string(reinterpret_cast<const char*>(k.sign.data()), k.sign.size()) +
         std::string(reinterpret_cast<const char*>(k.box.data()), k.box.size());
}

std::string toBase64(const unsigned char* p, size_t n) {
  // The encoded length includes a terminating NUL, which the resize below drops: 32 bytes need a
  // 45-byte buffer and leave 44 characters.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// Demands exactly n decoded bytes: longer input overflows the buffer limit and fails, shorter
// input fails the comparison with got.
bool fromBase64(const std::string& in, unsigned char* out, size_t n) {
  size_t got = 0;
  return sodium_base642bin(out, n, in.data(), in.size(), nullptr, &got, nullptr, sodium_base64_VARIANT_ORIGINAL) ==
             0 &&
         got == n;
}

// Guards the pointer only. The keys behind it are const, and a caller's shared_ptr keeps them
// alive after gKeys is replaced; they are wiped when the last holder lets go.
std::mutex gKeysMu;
std::shared_ptr<const DeviceKeys> gKeys;

}  // namespace

bool parseDeviceKey(std::string_view text, PublicDeviceKey& out) {
  // 64 digits, the dot and 64 digits make 129 characters. Decoding goes into a local, so out is
  // untouched when either half is malformed.
  if (text.size() != 129 || text[64] != '.') return false;
  PublicDeviceKey k;
  if (!fromHex(text.substr(0, 64), k.sign.data(), 32) || !fromHex(text.substr(65), k.box.data(), 32)) return false;
  out = k;
  return true;
}

std::string deviceKeyString(const PublicDeviceKey& key) {
  return hexOf(key.sign.data(), key.sign.size()) + "." + hexOf(key.box.data(), key.box.size());
}

std::string humanFingerprint(const PublicDeviceKey& key) {
  initSodium();
  std::string md = sha256Raw(keyBytes(key));
  // Ten bytes of the digest give 20 digits; the loop puts a space before digits 4, 8, 12 and 16,
  // making five groups.
  std::string hex = hexOf(reinterpret_cast<const unsigned char*>(md.data()), 10);
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
  }
  return out;
}

std::string shortFingerprint(const PublicDeviceKey& key) {
  initSodium();
  std::string md = sha256Raw(keyBytes(key));
  // Same digest as humanFingerprint but 16 bytes of it, so its first 20 digits equal the human
  // form without spaces and in lower case.
  return hexOf(reinterpret_cast<const unsigned char*>(md.data()), 16);
}

std::string deriveDeviceID(const PublicDeviceKey& key) {
  initSodium();
  // The label and its NUL prefix the hash, keeping ids distinct from other hashes of the key. Only
  // the signing key goes in, so the id does not depend on the box key.
  static constexpr char kLabel[] = "veltosend-device-id";  // with its NUL
  std::string md = sha256Raw(std::string_view(kLabel, sizeof kLabel),
                             std::string_view(reinterpret_cast<const char*>(key.sign.data()), key.sign.size()));
  return hexOf(reinterpret_cast<const unsigned char*>(md.data()), 16);
}

DeviceKeys::~DeviceKeys() {
  sodium_memzero(signSecret_.data(), signSecret_.size());
  sodium_memzero(boxSecret_.data(), boxSecret_.size());
}

Error DeviceKeys::generate(DeviceKeys& out) {
  initSodium();
  if (crypto_sign_keypair(out.pub_.sign.data(), out.signSecret_.data()) != 0) return Error("key generation failed");
  if (crypto_box_keypair(out.pub_.box.data(), out.boxSecret_.data()) != 0) return Error("key generation failed");
  return {};
}

std::string DeviceKeys::serialise() const {
  json j = json::object();
  // Must match the version parse accepts. The public halves are not written, since parse rebuilds
  // them from the secrets.
  j["version"] = 1;
  j["sign_secret"] = toBase64(signSecret_.data(), signSecret_.size());
  j["box_secret"] = toBase64(boxSecret_.data(), boxSecret_.size());
  return j.dump(2) + "\n";
}

Error DeviceKeys::parse(const std::string& text, DeviceKeys& out) {
  initSodium();
  // With exceptions off, invalid JSON yields a discarded value, which the is_object test below
  // turns into an error; a missing version reads as 0 and is refused too.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object() || j.value("version", 0) != 1) return Error("not a device key file of a known version");
  auto sign = j.find("sign_secret");
  auto box = j.find("box_secret");
  if (sign == j.end() || box == j.end() || !sign->is_string() || !box->is_string())
    return Error("the device key file lacks a key");
  if (!fromBase64(sign->get<std::string>(), out.signSecret_.data(), out.signSecret_.size()) ||
      !fromBase64(box->get<std::string>(), out.boxSecret_.data(), out.boxSecret_.size()))
    return Error("the device key file holds a malformed key");
  // An Ed25519 secret in libsodium is the seed followed by the public key, so this one is copied
  // out, while the X25519 public key is computed.
  crypto_sign_ed25519_sk_to_pk(out.pub_.sign.data(), out.signSecret_.data());
  crypto_scalarmult_base(out.pub_.box.data(), out.boxSecret_.data());
  return {};
}

std::string DeviceKeys::sign(std::string_view message) const {
  initSodium();
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       signSecret_.data());
  return hexOf(sig, sizeof sig);
}

// Use out only when no error comes back: a failed write returns after fresh keys were already
// generated into it.
Error loadOrCreateDeviceKeys(const std::string& path, DeviceKeys& out, bool& created) {
  created = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::string text;
    if (!files::readFilePrefix(path, 64 * 1024, text)) return Error::fromErrno(errno, "read", path);
    if (Error e = DeviceKeys::parse(text, out)) return Error(path + ": " + e.message());
    // A key file someone loosened goes back to this user alone.
    if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
    return {};
  }
  // Only a file that is truly absent leads to new keys. Going on after another stat failure could
  // replace the device's identity, and with it the id and fingerprint others know.
  if (errno != ENOENT) return Error::fromErrno(errno, "stat", path);
  if (Error e = DeviceKeys::generate(out)) return e;
  if (Error e = files::makeDirsExactMode(files::parentDir(path), 0700)) return e;
  if (Error e = files::writeFileAtomic(path, out.serialise(), 0600)) return e;
  created = true;
  return {};
}

std::string deviceKeyPath() { return configDir() + "/" + std::string(kDeviceKeyFileName); }

Error loadProgramDeviceKeys() {
  auto keys = std::make_shared<DeviceKeys>();
  bool created = false;
  if (Error e = loadOrCreateDeviceKeys(deviceKeyPath(), *keys, created)) return e;
  // The file work is finished before the lock is taken, so readers never wait for the disk, and a
  // failed load leaves gKeys as it was.
  std::lock_guard lk(gKeysMu);
  gKeys = std::move(keys);
  return {};
}

std::shared_ptr<const DeviceKeys> programDeviceKeys() {
  std::lock_guard lk(gKeysMu);
  return gKeys;
}

void setProgramDeviceKeysForTesting(std::shared_ptr<const DeviceKeys> keys) {
  std::lock_guard lk(gKeysMu);
  gKeys = std::move(keys);
}

std::string bodyHash(std::string_view body) {
  initSodium();
  std::string md = sha256Raw(body);
  return hexOf(reinterpret_cast<const unsigned char*>(md.data()), md.size());
}

// Signer and verifier must build this byte for byte: a version line, then method, target, device
// id, decimal time and body hash, one per line, with no newline after the hash.
std::string callSigningText(std::string_view method, std::string_view target, std::string_view deviceID,
                            int64_t time, std::string_view bodyHashHex) {
  std::string s = "veltosend-relay-call-v1\n";
  s.append(method).append("\n").append(target).append("\n").append(deviceID).append("\n");
  s.append(std::to_string(time)).append("\n").append(bodyHashHex);
  return s;
}

bool verifySignature(const PublicDeviceKey& key, std::string_view message, std::string_view signatureHex) {
  initSodium();
  unsigned char sig[crypto_sign_BYTES];
  // Anything but 128 lowercase hex digits is rejected before the signature is checked.
  if (!fromHex(signatureHex, sig, sizeof sig)) return false;
  return crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.sign.data()) == 0;
}

std::string safetyCode(std::string_view pairingCode, std::string_view keyA, std::string_view keyB) {
  std::string a(keyA), b(keyB);
  // Sorting the key strings lets each side pass its own key first and still derive the same code.
  if (b < a) std::swap(a, b);
  std::string info = a + "\n" + b;
  static constexpr char kSalt[] = "veltosend-safety-code";
  unsigned char out[32];
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(pairingCode.data()), pairingCode.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt), sizeof kSalt - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  // A failed fetch or context leaves ctx null and skips the derivation; both frees accept null,
  // and the caller gets an empty string instead of digits.
  bool ok = ctx && EVP_KDF_derive(ctx, out, sizeof out, params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) return {};
  // Reads the first four bytes as a big-endian number and keeps its last six decimal digits,
  // zero-padded: 00 0F 42 4A is 1000010, which gives "000010".
  uint32_t v = (uint32_t{out[0]} << 24) | (uint32_t{out[1]} << 16) | (uint32_t{out[2]} << 8) | out[3];
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
  return buf;
}

}  // namespace vs
