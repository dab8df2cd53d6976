// A byte stream for tests: hands out `data` in pieces of at most `piece`
// bytes; after `failAfter` bytes (when set) fails with "unexpected EOF".
// With `declare`, it says up front that it holds all of `data`.
#pragma once
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "core/bytestream.h"

namespace vs::testing {

class PieceStream final : public ByteStream {
 public:
  PieceStream(std::string data, std::size_t piece, std::optional<std::size_t> failAfter = std::nullopt,
              bool declare = false)
      : data_(std::move(data)), piece_(piece), failAfter_(failAfter), declare_(declare) {}
  std::optional<uint64_t> declaredLength() const override {
    if (!declare_) return std::nullopt;
    return data_.size();
  }
  long long read(char* buf, std::size_t n) override {
    if (failAfter_ && pos_ >= *failAfter_) return -1;
    std::size_t k = std::min({n, piece_, data_.size() - pos_});
    if (failAfter_) k = std::min(k, *failAfter_ - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return static_cast<long long>(k);
  }
  std::string error() const override { return "unexpected EOF"; }

 private:
  std::string data_;
  std::size_t piece_;
  std::optional<std::size_t> failAfter_;
  bool declare_;
  std::size_t pos_ = 0;
};

}  // namespace vs::testing
