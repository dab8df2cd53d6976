// Error values. Operations return an Error; an empty message means success.
#pragma once
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace vs {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // "op path: strerror(errno)" in the usual system-error form.
  static Error fromErrno(int err, std::string_view op, std::string_view path = {}) {
    std::string m(op);
    if (!path.empty()) { m += ' '; m += path; }
    m += ": ";
    m += std::strerror(err);
    Error e(std::move(m));
    e.errno_ = err;
    return e;
  }
  explicit operator bool() const { return !message_.empty(); }
  bool ok() const { return message_.empty(); }
  const std::string& message() const { return message_; }
  int sysErrno() const { return errno_; }

 private:
  std::string message_;
  int errno_ = 0;
};

}  // namespace vs
