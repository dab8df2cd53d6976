// The one byte-stream interface: uploads read it into the receive folder,
// pushes and relay transfers send it as a request body, and the HTTP client
// hands a streamed reply body out through it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vs {

// How a stream's error begins when its source stopped sending for too long
// and the stream was ended for it ("stalled: no body byte for 30 s"). Whoever
// ended it has noted it in the log already.
inline constexpr std::string_view kStalledPrefix = "stalled: ";

// A source of bytes, read once from the front.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to n bytes: the count, 0 at the end, -1 on error (see error()).
  virtual long long read(char* buf, std::size_t n) = 0;
  virtual std::string error() const = 0;
};

// Bytes held in memory (items fetched whole, texts, tests).
class StringByteStream final : public ByteStream {
 public:
  explicit StringByteStream(std::string data) : data_(std::move(data)) {}
  long long read(char* buf, std::size_t n) override;
  std::string error() const override { return {}; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// An open file descriptor, read from its current offset (the caller keeps
// ownership of the descriptor).
class FdByteStream final : public ByteStream {
 public:
  explicit FdByteStream(int fd) : fd_(fd) {}
  long long read(char* buf, std::size_t n) override;
  std::string error() const override { return err_; }

 private:
  int fd_;
  std::string err_;
};

}  // namespace vs
