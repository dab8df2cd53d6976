// Pushes over TLS pinned to the key the target announced, against in-process
// TLS peers on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/text.h"
#include "core/devicekey.h"
#include "core/http/tls.h"
#include "send/peer_server.h"
#include "send/push.h"
#include "support/tls_keys.h"

using namespace vs;
using vs::testing::contextOf;
using vs::testing::newKeys;
using vs::test::PeerServer;

namespace {

// Hands out a body and counts every byte taken from it.
class CountingStream final : public ByteStream {
 public:
  explicit CountingStream(std::string data) : data_(std::move(data)) {}
  long long read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return static_cast<long long>(k);
  }
  std::string error() const override { return {}; }
  size_t taken() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// This device's keys for the test's pushes.
class PushTlsTest : public ::testing::Test {
 protected:
  void SetUp() override { setProgramDeviceKeysForTesting(self_); }
  void TearDown() override { setProgramDeviceKeysForTesting(nullptr); }
  PushEndpoint to(int port, const DeviceKeys& announced) {
    PushEndpoint via{"127.0.0.1", port};
    via.deviceKey = announced.publicKeyString();
    via.tlsPort = port;
    return via;
  }
  std::shared_ptr<DeviceKeys> self_ = newKeys();
};

TEST(TlsPin, IsTheDigestOfTheKeysDERSubjectPublicKeyInfo) {
  auto keys = newKeys();
  auto id = http::TlsIdentity::make(*keys);
  ASSERT_TRUE(id);
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(id->key(), &der);
  ASSERT_GT(n, 0);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), digest);
  OPENSSL_free(der);
  unsigned char b64[64];
  int m = EVP_EncodeBlock(b64, digest, sizeof digest);
  EXPECT_EQ(http::pinnedKeyOf(keys->publicKey().sign), "sha256//" + std::string(reinterpret_cast<char*>(b64), m));
  // The key PEM holds the secret; the certificate PEM does not.
  EXPECT_NE(id->keyPEM().find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(id->certPEM().find("PRIVATE KEY"), std::string::npos);
}

// The right key: the body arrives whole over TLS, declared or chunked, and
// the receiver knows which device key pushed.
TEST_F(PushTlsTest, PushToTheAnnouncedKeyArrivesAndNamesThePusher) {
  auto peerKeys = newKeys();
  PeerServer peer(contextOf(*peerKeys));
  ASSERT_TRUE(peer.ok());
  const std::string data = vs::test::patternBytes(3 * 1024 * 1024 + 17);
  for (long long size : {static_cast<long long>(data.size()), -1LL}) {
    CountingStream in(data);
    Error err = pushToPeerStream("192.168.1.5", "报告.pdf", in, size, nullptr, to(peer.port(), *peerKeys));
    ASSERT_FALSE(err) << err.message();
    auto got = peer.pushes();
    ASSERT_FALSE(got.empty());
    const auto& p = got.back();
    EXPECT_TRUE(p.tls);
    EXPECT_EQ(p.path, "/upload");
    EXPECT_TRUE(p.bodyWhole);
    EXPECT_TRUE(p.body == data) << size;
    EXPECT_EQ(p.peerSignKey, text::hexLower(std::string_view(
                                 reinterpret_cast<const char*>(self_->publicKey().sign.data()), 32)));
  }
  EXPECT_EQ(peer.pushes().size(), 2u);
}

// A server that does not hold the announced key gets nothing: not one body
// byte is taken from the stream, and nothing goes in plain instead.
TEST_F(PushTlsTest, ServerWithoutTheAnnouncedKeyGetsNoByte) {
  auto announced = newKeys();
  auto other = newKeys();
  PeerServer impostor(contextOf(*other));
  PeerServer plain;  // a plain server at the TLS port
  ASSERT_TRUE(impostor.ok() && plain.ok());
  struct Case {
    const char* what;
    PeerServer& server;
    const char* error;
  } cases[] = {
      {"another key", impostor, "拒绝发送到 192.168.1.5: 对方的设备密钥与它公布的不符"},
      {"plain HTTP at the TLS port", plain, "连不上 192.168.1.5: "},
  };
  for (const Case& c : cases) {
    CountingStream in(vs::test::patternBytes(200000));
    PushFailure failure;
    PushEndpoint via = to(c.server.port(), *announced);
    Error err = pushToPeerStream("192.168.1.5", "a.bin", in, 200000, &failure, via);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << c.what << ": " << err.message();
    EXPECT_EQ(in.taken(), 0u) << c.what;
    EXPECT_TRUE(c.server.pushes().empty()) << c.what;
  }
  EXPECT_TRUE(plain.pushes().empty());
}

// A push to an announced key needs this device's own keys: without them it
// is refused, not sent in plain.
TEST_F(PushTlsTest, NoOwnKeysOrABadAnnouncedKeyRefusesThePush) {
  auto peerKeys = newKeys();
  PeerServer peer(contextOf(*peerKeys));
  PeerServer plain;
  ASSERT_TRUE(peer.ok() && plain.ok());
  struct Case {
    const char* what;
    bool ownKeys;
    std::string announced;
    const char* error;
  } cases[] = {
      {"no own keys", false, peerKeys->publicKeyString(), "拒绝发送到 192.168.1.5: 本机没有设备密钥"},
      {"a malformed key", true, "abc.def", "拒绝发送到 192.168.1.5: 对方公布的设备密钥无效"},
  };
  for (const Case& c : cases) {
    setProgramDeviceKeysForTesting(c.ownKeys ? self_ : nullptr);
    CountingStream in("hello");
    PushEndpoint via{"127.0.0.1", plain.port()};
    via.deviceKey = c.announced;
    via.tlsPort = peer.port();
    PushFailure failure;
    Error err = pushToPeerStream("192.168.1.5", "a.txt", in, 5, &failure, via);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.message(), c.error);
    EXPECT_TRUE(failure.keyMismatch);
    EXPECT_EQ(in.taken(), 0u);
  }
  EXPECT_TRUE(peer.pushes().empty());
  EXPECT_TRUE(plain.pushes().empty());
}

// A connection that never completes its handshake is closed once the
// handshake's time is up, and stops counting.
TEST(TlsServer, HandshakeThatNeverCompletesIsClosed) {
  auto keys = newKeys();
  PeerServer peer(contextOf(*keys), std::chrono::milliseconds(200));
  ASSERT_TRUE(peer.ok());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(peer.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // One byte of a record header, then nothing.
  ASSERT_EQ(::send(fd, "\x16", 1, MSG_NOSIGNAL), 1);
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char b[64];
    ssize_t k = ::recv(fd, b, sizeof b, 0);
    closed = k <= 0;
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (peer.openConnections() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(peer.openConnections(), 0u);
}

TEST(PushName, URLOfATlsPush) {
  PushEndpoint via;
  via.deviceKey = "k";
  via.tlsPort = 8900;
  EXPECT_EQ(pushURL("192.168.1.5", via), "https://192.168.1.5:8900/upload");
  EXPECT_EQ(pushURL("fe80::1", via), "https://[fe80::1]:8900/upload");
}

}  // namespace
