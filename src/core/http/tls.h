// TLS between desktops of this program: each device's certificate is a
// self-signed X.509 over its own Ed25519 device key, made in memory at start.
// The certificate says nothing anyone vouches for; what identifies a device
// is the key, which the other side pins (the key it announced, or the one it
// remembered) and checks after the handshake.
#pragma once
#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

struct ssl_ctx_st;
struct ssl_st;
struct evp_pkey_st;
struct x509_st;

namespace vs {
class DeviceKeys;
}

namespace vs::http {

// The port of the TLS listener desktops push to (the plain server's is 8899).
inline constexpr int kTlsPort = 8900;
// The TLS 1.3 cipher suites of the desktops' pushes, the first preferred:
// AES-128-GCM costs least per byte on processors with AES instructions; the
// others stay for a peer that offers only them.
inline constexpr const char* kTlsCipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// A TLS handshake that has not completed this long after the connection was
// accepted ends it.
inline constexpr std::chrono::milliseconds kTlsHandshakeTimeout{10000};

// This device's certificate and key for TLS, both sides.
class TlsIdentity {
 public:
  // Made from the device's Ed25519 seed; null (with *err) when OpenSSL fails.
  static std::shared_ptr<const TlsIdentity> make(const DeviceKeys& keys, Error* err = nullptr);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  evp_pkey_st* key() const { return key_; }
  x509_st* cert() const { return cert_; }
  const std::string& certPEM() const { return certPEM_; }
  // The private key as PKCS#8 PEM, handed to the HTTP client for its client
  // certificate. Secret: never logged or shown; wiped when this goes.
  const std::string& keyPEM() const { return keyPEM_; }

 private:
  TlsIdentity() = default;
  evp_pkey_st* key_ = nullptr;
  x509_st* cert_ = nullptr;
  std::string certPEM_, keyPEM_;
};

// The identity made from programDeviceKeys() (made once, again only when the
// program's keys were replaced); null while the program has no keys.
std::shared_ptr<const TlsIdentity> programTlsIdentity();

// A listener's context: TLS 1.3 only, the identity's certificate, a client
// certificate asked for but not required (any key is accepted; the request
// tells which one, see Request::peerSignKey).
class TlsServerContext {
 public:
  static std::shared_ptr<TlsServerContext> make(std::shared_ptr<const TlsIdentity> identity, Error* err = nullptr);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;
  ssl_ctx_st* ctx() const { return ctx_; }

 private:
  TlsServerContext() = default;
  ssl_ctx_st* ctx_ = nullptr;
  std::shared_ptr<const TlsIdentity> identity_;
};

// The pin of an Ed25519 public key as libcurl takes it: "sha256//" and the
// base64 of the SHA-256 of its DER SubjectPublicKeyInfo.
std::string pinnedKeyOf(const std::array<unsigned char, 32>& signKey);
// The lowercase hex Ed25519 key of the certificate the peer proved it holds
// in the handshake; "" when it sent none or one of another kind.
std::string peerSignKeyHex(ssl_st* ssl);

}  // namespace vs::http
