// SHA-256 taken as bytes go by (uploads, downloaded updates).
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

struct evp_md_ctx_st;

namespace vs {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // update and finish fail when the digest could not be started.
  Error update(const void* data, std::size_t n);
  // The digest in lower-case hex; the object is spent afterwards.
  Error finish(std::string& hex);

 private:
  evp_md_ctx_st* ctx_;
  bool started_ = false;
};

}  // namespace vs
