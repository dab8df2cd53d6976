/*
 * Supplies bytes from a string or an open descriptor.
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
    // A signal that interrupts the read before any data arrives is not an error, so the call
    // repeats.
    if (errno == EINTR) continue;
    err_ = std::strerror(errno);
    return -1;
  }
}

}  // namespace vs
