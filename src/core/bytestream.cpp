/*
 * Offers memory, a descriptor or another stream read ahead through the same read() contract. In
 * the read-ahead case buffers go round: run() fills one on its own thread and queues it in full_,
 * read() takes it as cur_, copies it out and hands it back through free_. mu_ guards the queues
 * and flags, and cv_ wakes whichever side waits.
 */
#include "core/bytestream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vs {

long long StringByteStream::read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return static_cast<long long>(k);
}

long long FdByteStream::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return k;
    if (errno == EINTR) continue;
    err_ = std::strerror(errno);
    return -1;
  }
}

PrefetchByteStream::PrefetchByteStream(ByteStream& inner) : in_(inner) { thread_ = std::thread([this] { run(); }); }

PrefetchByteStream::~PrefetchByteStream() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PrefetchByteStream::run() {
  for (;;) {
    Buffer b;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !free_.empty() || made_ < kPrefetchBuffers; });
      if (stop_) return;
      if (!free_.empty()) {
        b = std::move(free_.back());
        free_.pop_back();
      } else {
        // Buffers are made only when none is free, so a fast reader may need fewer than the four
        // (4 MiB in all).
        ++made_;
      }
    }
    if (b.bytes.size() != kPrefetchBufferBytes) b.bytes.resize(kPrefetchBufferBytes);
    b.len = 0;
    // Fill it until it is full or the reader has nothing else to take:
    // bytes wait here only while the reader is busy with earlier ones.
    for (;;) {
      // The inner read runs without mu_, so the reader can take queued buffers meanwhile; a stop
      // is noticed only once it returns.
      long long k = in_.read(b.bytes.data() + b.len, b.bytes.size() - b.len);
      std::unique_lock lk(mu_);
      if (k > 0) b.len += static_cast<std::size_t>(k);
      if (k < 0) {
        failed_ = true;
        err_ = in_.error();
        if (err_.empty()) err_ = "read failed";
      } else if (k == 0) {
        ended_ = true;
      }
      const bool last = failed_ || ended_;
      if (b.len > 0 && (last || b.len == b.bytes.size() || full_.empty())) {
        full_.push_back(std::move(b));
        lk.unlock();
        cv_.notify_all();
        if (last) return;
        break;
      }
      if (last) {
        lk.unlock();
        cv_.notify_all();
        return;
      }
      if (stop_) return;
    }
  }
}

long long PrefetchByteStream::read(char* buf, std::size_t n) {
  if (!handedError_.empty()) return -1;
  if (n == 0) return 0;
  while (curPos_ == cur_.len) {
    std::unique_lock lk(mu_);
    // The cur_ of a new stream has no storage and was never counted in made_, so it isn't handed
    // back.
    if (!cur_.bytes.empty()) {
      cur_.len = curPos_ = 0;
      free_.push_back(std::move(cur_));
      cur_ = Buffer{};
      cv_.notify_all();
    }
    cv_.wait(lk, [&] { return !full_.empty() || ended_ || failed_; });
    if (!full_.empty()) {
      cur_ = std::move(full_.front());
      full_.pop_front();
      curPos_ = 0;
    } else if (failed_) {
      // Reached only with full_ empty, so bytes read before the failure are delivered first. The
      // copy lets error() work without the lock.
      handedError_ = err_;
      return -1;
    } else {
      return 0;
    }
  }
  std::size_t k = std::min(n, cur_.len - curPos_);
  std::memcpy(buf, cur_.bytes.data() + curPos_, k);
  curPos_ += k;
  return static_cast<long long>(k);
}

}  // namespace vs
