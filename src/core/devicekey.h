// This device's long-term keys and what other devices and the relay check
// with them: an Ed25519 pair that signs relay calls and an X25519 pair that
// agrees item keys with a paired device.
//
// The secret halves live in their own file beside config.json (0600) and are
// never logged, shown or put in a snapshot. What leaves the device is the
// public key string "<hex ed25519>.<hex x25519>", its fingerprint (a short
// human form for comparing by eye) and the device id derived from it.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vs {

inline constexpr std::string_view kDeviceKeyFileName = "device_key.json";
// How far the time a relay call was signed at may be from the relay's clock,
// either way, in seconds.
inline constexpr int64_t kSignatureWindow = 300;
// What a signed relay upload names as its body hash: the item bytes are
// authenticated end to end instead.
inline constexpr std::string_view kStreamedBody = "streamed";

// The public half of a device's keys.
struct PublicDeviceKey {
  std::array<unsigned char, 32> sign{};  // Ed25519
  std::array<unsigned char, 32> box{};   // X25519
  bool operator==(const PublicDeviceKey&) const = default;
};

// "<64 lowercase hex>.<64 lowercase hex>", exactly; false for anything else.
bool parseDeviceKey(std::string_view text, PublicDeviceKey& out);
std::string deviceKeyString(const PublicDeviceKey& key);
// Five groups of four upper-case hex digits: "3F7A 91C2 0B4E 77D1 A05C".
std::string humanFingerprint(const PublicDeviceKey& key);
// 32 lowercase hex digits, for the QR code of a pairing.
std::string shortFingerprint(const PublicDeviceKey& key);
// The id a new device takes: 32 lowercase hex digits, like the random ids
// devices made before they had keys.
std::string deriveDeviceID(const PublicDeviceKey& key);

// Both pairs with their secrets; the secrets are wiped when it goes.
class DeviceKeys {
 public:
  DeviceKeys() = default;
  ~DeviceKeys();
  DeviceKeys(const DeviceKeys&) = delete;
  DeviceKeys& operator=(const DeviceKeys&) = delete;

  // A fresh pair of pairs from the system's random source.
  static Error generate(DeviceKeys& out);
  // The file's text (JSON with the two secrets) and back.
  std::string serialise() const;
  static Error parse(const std::string& text, DeviceKeys& out);

  const PublicDeviceKey& publicKey() const { return pub_; }
  std::string publicKeyString() const { return deviceKeyString(pub_); }
  // Hex of the detached Ed25519 signature of `message`.
  std::string sign(std::string_view message) const;
  // The X25519 secret, for agreeing an item key.
  const std::array<unsigned char, 32>& boxSecret() const { return boxSecret_; }
  // The 32-byte Ed25519 seed (the first half of the signing secret), from
  // which the TLS identity's private key is made. Never logged or shown.
  const unsigned char* signSeed() const { return signSecret_.data(); }

 private:
  PublicDeviceKey pub_;
  std::array<unsigned char, 64> signSecret_{};
  std::array<unsigned char, 32> boxSecret_{};
};

// Reads the key file at `path`, or makes the keys and writes it (0600,
// atomically) when there is none; `created` says which. A file that exists
// but cannot be read or parsed is an error and is left as it is.
Error loadOrCreateDeviceKeys(const std::string& path, DeviceKeys& out, bool& created);
// configDir() + "/device_key.json".
std::string deviceKeyPath();

// The program's keys: loaded (or made) once at start-up by whoever starts the
// program, null until then or when that failed.
Error loadProgramDeviceKeys();
std::shared_ptr<const DeviceKeys> programDeviceKeys();
// Installs keys in place of the program's (tests; nullptr forgets them).
void setProgramDeviceKeysForTesting(std::shared_ptr<const DeviceKeys> keys);

// Lowercase hex SHA-256 of a request body.
std::string bodyHash(std::string_view body);
// What a relay call's signature covers.
std::string callSigningText(std::string_view method, std::string_view target, std::string_view deviceID,
                            int64_t time, std::string_view bodyHash);
// True when `signatureHex` is `key`'s signature of `message`.
bool verifySignature(const PublicDeviceKey& key, std::string_view message, std::string_view signatureHex);

// The six digits both screens of a pairing show: the same on both sides only
// when each got the other's key unchanged. The two key strings may come in
// either order.
std::string safetyCode(std::string_view pairingCode, std::string_view keyA, std::string_view keyB);

}  // namespace vs
