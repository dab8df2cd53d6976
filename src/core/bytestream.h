// The one byte-stream interface: uploads read it into the receive folder,
// pushes and relay transfers send it as a request body, and the HTTP client
// hands a streamed reply body out through it.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vs {

// How a stream's error begins when its source stopped sending for too long
// and the stream was ended for it ("stalled: no body byte for 30 s"). Whoever
// ended it has noted it in the log already.
inline constexpr std::string_view kStalledPrefix = "stalled: ";

// What ByteStream::readToPipe answers when it cannot move bytes that way
// now: read() the next bytes instead (and try again later).
inline constexpr long long kNoDirectMove = -2;

// A source of bytes, read once from the front.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to n bytes: the count, 0 at the end, -1 on error (see error()).
  virtual long long read(char* buf, std::size_t n) = 0;
  virtual std::string error() const = 0;
  // The whole length of the stream when its source declared it before the
  // first byte (a request body with a Content-Length within its limit);
  // nullopt when it is not known. A stream that declares a length ends
  // after exactly that many bytes or fails.
  virtual std::optional<uint64_t> declaredLength() const { return std::nullopt; }
  // Moves up to n of the next bytes into the pipe whose write end is
  // pipeFd, straight from the source (the kernel's pages, no copy through a
  // buffer of ours): the count, 0 at the end, -1 on error (see error()), or
  // kNoDirectMove when the source cannot do that for the next bytes. The
  // pipe must have room for n bytes.
  virtual long long readToPipe(int /*pipeFd*/, std::size_t /*n*/) { return kNoDirectMove; }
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

// How far a PrefetchByteStream reads ahead: this many buffers of
// kPrefetchBufferBytes each, at most.
inline constexpr std::size_t kPrefetchBuffers = 4;
inline constexpr std::size_t kPrefetchBufferBytes = 1 << 20;

// Reads an inner stream ahead on a thread of its own, into at most
// kPrefetchBuffers buffers, so that the inner stream's work (sealing,
// opening, a disk read) runs while whoever reads this one does its own (a
// network send, a disk write). Hands out the inner stream's bytes in order,
// then its end or its error (error() says what once read() returned -1).
//
// The reading starts at construction. read() and error() belong to one
// reader at a time. The inner stream must outlive this one and must not be
// read by anyone else meanwhile: the destructor stops the thread and joins
// it, waiting for an inner read in progress to return, and nothing reads the
// inner stream after that. The reader may stop at any point.
class PrefetchByteStream final : public ByteStream {
 public:
  explicit PrefetchByteStream(ByteStream& inner);
  ~PrefetchByteStream() override;
  PrefetchByteStream(const PrefetchByteStream&) = delete;
  PrefetchByteStream& operator=(const PrefetchByteStream&) = delete;

  long long read(char* buf, std::size_t n) override;
  std::string error() const override { return handedError_; }

 private:
  struct Buffer {
    std::vector<char> bytes;  // kPrefetchBufferBytes
    std::size_t len = 0;
  };
  void run();

  ByteStream& in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Buffer> full_;   // read ahead, in order
  std::vector<Buffer> free_;  // handed back by the reader
  std::size_t made_ = 0;      // buffers allocated so far
  bool ended_ = false, failed_ = false, stop_ = false;
  std::string err_;  // the inner stream's, once failed_
  // The reader's side.
  Buffer cur_;
  std::size_t curPos_ = 0;
  std::string handedError_;
  std::thread thread_;
};

}  // namespace vs
