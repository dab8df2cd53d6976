/*
 * Feeds data to OpenSSL's EVP digest piece by piece and writes the result as hex, with started_ as
 * the gate that both update and finish check first.
 */
#include "core/digest.h"

#include <openssl/evp.h>

#include <string_view>

#include "base/text.h"

namespace vs {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  started_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Error Sha256::update(const void* data, std::size_t n) {
  if (!started_) return Error("sha256: cannot start the digest");
  if (n > 0 && EVP_DigestUpdate(ctx_, data, n) != 1) return Error("sha256: update failed");
  return {};
}

Error Sha256::finish(std::string& hex) {
  if (!started_) return Error("sha256: cannot start the digest");
  unsigned char dig[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Cleared before the final step, so a later update or finish returns an error even if this one
  // fails.
  started_ = false;
  if (EVP_DigestFinal_ex(ctx_, dig, &n) != 1) return Error("sha256: final failed");
  hex = text::hexLower(std::string_view(reinterpret_cast<const char*>(dig), n));
  return {};
}

}  // namespace vs
