#include "core/http/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "base/text.h"
#include "core/devicekey.h"

namespace vs::http {

namespace {

std::string opensslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (e ? std::string(": ") + buf : std::string());
}

std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// The certificate's validity: from a day before it was made (clocks differ)
// for twenty years; nobody checks it, the key is what counts.
constexpr long kNotBeforeSlack = 86400;
constexpr long kValidFor = 20L * 365 * 86400;

// How much a listener's session reads from the socket at once.
constexpr size_t kTlsReadAhead = 256 * 1024;

}  // namespace

TlsIdentity::~TlsIdentity() {
  if (!keyPEM_.empty()) OPENSSL_cleanse(keyPEM_.data(), keyPEM_.size());
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::shared_ptr<const TlsIdentity> TlsIdentity::make(const DeviceKeys& keys, Error* err) {
  auto fail = [&](const char* what) -> std::shared_ptr<const TlsIdentity> {
    if (err) *err = Error("TLS identity: " + opensslError(what));
    return nullptr;
  };
  std::shared_ptr<TlsIdentity> id(new TlsIdentity());
  id->key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, keys.signSeed(), 32);
  if (!id->key_) return fail("key");
  unsigned char pub[32];
  size_t pubLen = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(id->key_, pub, &pubLen) != 1 || pubLen != 32 ||
      std::memcmp(pub, keys.publicKey().sign.data(), 32) != 0)
    return fail("the key does not match the device key");

  X509* x = id->cert_ = X509_new();
  if (!x || X509_set_version(x, 2) != 1) return fail("certificate");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("serial");
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  if (!serialSet) return fail("serial");
  if (!X509_gmtime_adj(X509_getm_notBefore(x), -kNotBeforeSlack) || !X509_gmtime_adj(X509_getm_notAfter(x), kValidFor))
    return fail("validity");
  if (X509_set_pubkey(x, id->key_) != 1) return fail("public key");
  std::string cn = "VeltoSend " + shortFingerprint(keys.publicKey());
  X509_NAME* name = X509_get_subject_name(x);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(x, name) != 1)
    return fail("name");
  // Ed25519 signs the whole message: no digest of its own.
  if (X509_sign(x, id->key_, nullptr) <= 0) return fail("signature");

  BIO* c = BIO_new(BIO_s_mem());
  BIO* k = BIO_new(BIO_s_secmem());
  bool ok = c && k && PEM_write_bio_X509(c, x) == 1 &&
            PEM_write_bio_PrivateKey(k, id->key_, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (ok) {
    id->certPEM_ = bioText(c);
    id->keyPEM_ = bioText(k);
  }
  BIO_free(c);
  BIO_free(k);
  if (!ok) return fail("PEM");
  return id;
}

std::shared_ptr<const TlsIdentity> programTlsIdentity() {
  static std::mutex mu;
  static std::shared_ptr<const DeviceKeys> madeFrom;
  static std::shared_ptr<const TlsIdentity> identity;
  std::shared_ptr<const DeviceKeys> keys = programDeviceKeys();
  std::lock_guard lk(mu);
  if (keys != madeFrom) {
    identity = keys ? TlsIdentity::make(*keys) : nullptr;
    madeFrom = keys;
  }
  return identity;
}

namespace {
// Any certificate is taken: it is self-signed by design, and the key it
// holds (proved by the handshake) is what the request reports.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }
}  // namespace

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

std::shared_ptr<TlsServerContext> TlsServerContext::make(std::shared_ptr<const TlsIdentity> identity, Error* err) {
  auto fail = [&](const char* what) -> std::shared_ptr<TlsServerContext> {
    if (err) *err = Error("TLS context: " + opensslError(what));
    return nullptr;
  };
  if (!identity) {
    if (err) *err = Error("TLS context: no identity");
    return nullptr;
  }
  std::shared_ptr<TlsServerContext> c(new TlsServerContext());
  c->identity_ = std::move(identity);
  c->ctx_ = SSL_CTX_new(TLS_server_method());
  if (!c->ctx_) return fail("new");
  SSL_CTX* ctx = c->ctx_;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return fail("version");
  if (SSL_CTX_use_certificate(ctx, c->identity_->cert()) != 1 || SSL_CTX_use_PrivateKey(ctx, c->identity_->key()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return fail("certificate");
  // A peer that closes without close_notify ends the stream like any EOF:
  // the HTTP framing tells a cut body from a whole one.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Our order of suites decides, not the client's.
  if (SSL_CTX_set_ciphersuites(ctx, kTlsCipherSuites) != 1) return fail("cipher suites");
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyCertificate);
  // Uploads come as a stream of full records: read the socket in big steps
  // rather than a record header and then its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadAhead);
  return c;
}

std::string pinnedKeyOf(const std::array<unsigned char, 32>& signKey) {
  // SubjectPublicKeyInfo { AlgorithmIdentifier { id-Ed25519 }, BIT STRING key }
  static const unsigned char kPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                          0x65, 0x70, 0x03, 0x21, 0x00};
  unsigned char der[sizeof kPrefix + 32];
  std::memcpy(der, kPrefix, sizeof kPrefix);
  std::memcpy(der + sizeof kPrefix, signKey.data(), 32);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, sizeof der, digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "sha256//" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

std::string peerSignKeyHex(ssl_st* ssl) {
  if (!ssl) return {};
  X509* c = SSL_get0_peer_certificate(ssl);
  if (!c) return {};
  EVP_PKEY* k = X509_get0_pubkey(c);
  if (!k || EVP_PKEY_id(k) != EVP_PKEY_ED25519) return {};
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(k, pub, &len) != 1 || len != 32) return {};
  return text::hexLower(std::string_view(reinterpret_cast<const char*>(pub), len));
}

}  // namespace vs::http
