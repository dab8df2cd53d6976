/*
 * Checks how device keys are stored, written as text, fingerprinted and used for signing, each
 * test working on freshly generated keys or a temporary folder. Loading, creating and generating
 * report failure through a value that is true on error, so the tests assert that it is false. A
 * key set comes either from the key file or straight from generation, and its public half then
 * feeds the string form, the fingerprints, the derived id and signature checks. No state is shared
 * between the tests.
 */
#include "core/devicekey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include "support/temp_home.h"

using namespace vs;
using vs::testing::fileMode;
using vs::testing::readFile;
using vs::testing::TempDir;
using vs::testing::writeFile;

namespace {

TEST(DeviceKeyTest, TheKeyFileIsMadeOnceKeptPrivateAndReadBackToTheSameKeys) {
  TempDir dir;
  std::string path = dir.path() + "/conf/device_key.json";
  DeviceKeys first;
  bool created = false;
  ASSERT_FALSE(loadOrCreateDeviceKeys(path, first, created));
  EXPECT_TRUE(created);
  EXPECT_EQ(fileMode(path), 0600u);
  // The conf folder did not exist before the call, so loading also creates the parent folder, open
  // to its owner alone.
  EXPECT_EQ(fileMode(dir.path() + "/conf"), 0700u);
  std::string text = readFile(path);
  // The file holds the secrets, not the public key string the device shows.
  EXPECT_EQ(text.find(first.publicKeyString().substr(0, 64)), std::string::npos);

  DeviceKeys second;
  ASSERT_FALSE(loadOrCreateDeviceKeys(path, second, created));
  // The flag is still true from the first call, so this also shows that loading an existing file
  // writes false into it.
  EXPECT_FALSE(created);
  EXPECT_EQ(second.publicKey(), first.publicKey());
  // Signing with the reloaded secret and checking with the first public key proves that the secret
  // half survived the file, which comparing public keys alone would not show.
  EXPECT_TRUE(verifySignature(first.publicKey(), "hello", second.sign("hello")));

  // Loosened by hand: read, and private again.
  ::chmod(path.c_str(), 0644);
  DeviceKeys third;
  ASSERT_FALSE(loadOrCreateDeviceKeys(path, third, created));
  EXPECT_EQ(fileMode(path), 0600u);
}

TEST(DeviceKeyTest, ADamagedKeyFileIsAnErrorAndIsNotReplaced) {
  TempDir dir;
  std::string path = dir.path() + "/device_key.json";
  // One text that is no JSON, one with another version number, and one with the right version
  // whose secrets are only four characters long.
  for (const std::string& bad : {std::string("not json"), std::string(R"({"version":2})"),
                                std::string(R"({"version":1,"sign_secret":"AAAA","box_secret":"AAAA"})")}) {
    writeFile(path, bad);
    DeviceKeys k;
    // Starts true so that the check below proves a failing load clears it.
    bool created = true;
    EXPECT_TRUE(loadOrCreateDeviceKeys(path, k, created)) << bad;
    EXPECT_FALSE(created);
    EXPECT_EQ(readFile(path), bad);  // a key that cannot be read is never silently swapped for a new one
  }
}

TEST(DeviceKeyTest, TheKeyStringParsesInOneSpellingOnly) {
  DeviceKeys k;
  ASSERT_FALSE(DeviceKeys::generate(k));
  std::string s = k.publicKeyString();
  PublicDeviceKey parsed;
  ASSERT_TRUE(parseDeviceKey(s, parsed));
  EXPECT_EQ(parsed, k.publicKey());
  EXPECT_EQ(deviceKeyString(parsed), s);

  std::string upper = s;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In turn: empty, first digit missing, one digit too many, upper case, another separator at
  // index 64, a non-hex letter at index 63, and the first half alone.
  for (const std::string& bad : {std::string(), s.substr(1), s + "0", upper, s.substr(0, 64) + ":" + s.substr(65),
                                 s.substr(0, 63) + "g" + s.substr(64), s.substr(0, 64)}) {
    PublicDeviceKey out;
    EXPECT_FALSE(parseDeviceKey(bad, out)) << bad;
  }
}

TEST(DeviceKeyTest, FingerprintsAndDerivedIDsHaveTheirFormsAndTellKeysApart) {
  DeviceKeys a, b;
  ASSERT_FALSE(DeviceKeys::generate(a));
  ASSERT_FALSE(DeviceKeys::generate(b));
  EXPECT_TRUE(std::regex_match(humanFingerprint(a.publicKey()), std::regex("[0-9A-F]{4}( [0-9A-F]{4}){4}")));
  EXPECT_TRUE(std::regex_match(shortFingerprint(a.publicKey()), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(deriveDeviceID(a.publicKey()), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(humanFingerprint(a.publicKey()), humanFingerprint(b.publicKey()));
  EXPECT_NE(deriveDeviceID(a.publicKey()), deriveDeviceID(b.publicKey()));
  EXPECT_EQ(deriveDeviceID(a.publicKey()), deriveDeviceID(a.publicKey()));
  // The id depends on the signing key alone: the fingerprint on both halves.
  PublicDeviceKey otherBox = a.publicKey();
  // Pairs the signing key of one device with the box key of the other, so only the box half
  // differs from the first device's key.
  otherBox.box = b.publicKey().box;
  EXPECT_EQ(deriveDeviceID(otherBox), deriveDeviceID(a.publicKey()));
  EXPECT_NE(humanFingerprint(otherBox), humanFingerprint(a.publicKey()));
}

TEST(DeviceKeyTest, ACallSignatureHoldsOnlyForWhatWasSignedAndWhoSignedIt) {
  DeviceKeys a, b;
  ASSERT_FALSE(DeviceKeys::generate(a));
  ASSERT_FALSE(DeviceKeys::generate(b));
  std::string text = callSigningText("POST", "/v1/presence", "dev1", 1700000000, bodyHash("{}"));
  std::string sig = a.sign(text);
  EXPECT_TRUE(verifySignature(a.publicKey(), text, sig));
  EXPECT_FALSE(verifySignature(b.publicKey(), text, sig));
  std::string flipped = sig;
  // Picks a digit sure to differ from the present one, so the signature stays well formed and only
  // its value is wrong.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  EXPECT_FALSE(verifySignature(a.publicKey(), text, flipped));
  EXPECT_FALSE(verifySignature(a.publicKey(), text, sig.substr(2)));
  EXPECT_FALSE(verifySignature(a.publicKey(), text, "zz" + sig.substr(2)));
  // Each text changes one signed part: method, query, device, time by one second, or body by one
  // space.
  for (const std::string& other :
       {callSigningText("GET", "/v1/presence", "dev1", 1700000000, bodyHash("{}")),
        callSigningText("POST", "/v1/presence?x=1", "dev1", 1700000000, bodyHash("{}")),
        callSigningText("POST", "/v1/presence", "dev2", 1700000000, bodyHash("{}")),
        callSigningText("POST", "/v1/presence", "dev1", 1700000001, bodyHash("{}")),
        callSigningText("POST", "/v1/presence", "dev1", 1700000000, bodyHash("{ }"))})
    EXPECT_FALSE(verifySignature(a.publicKey(), other, sig)) << other;
}

TEST(DeviceKeyTest, TheSafetyCodeAgreesOnBothSidesAndChangesWithAnyKeyOrTheCode) {
  DeviceKeys host, joiner, relay;
  ASSERT_FALSE(DeviceKeys::generate(host));
  ASSERT_FALSE(DeviceKeys::generate(joiner));
  ASSERT_FALSE(DeviceKeys::generate(relay));
  std::string h = host.publicKeyString(), j = joiner.publicKeyString(), r = relay.publicKeyString();
  std::string code = safetyCode("123456", h, j);
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}")));
  EXPECT_EQ(safetyCode("123456", j, h), code);
  // A relay in the middle hands each side its own key in place of the other's.
  std::set<std::string> seen{code, safetyCode("123456", h, r), safetyCode("123456", r, j),
                             safetyCode("654321", h, j)};
  // A set drops duplicates, so four entries mean that all four codes differ.
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
