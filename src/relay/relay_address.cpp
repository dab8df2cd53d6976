/*
 * Turns the text typed for a relay into the base URL that calls are built on, or into a sentence
 * saying why it cannot be one. The text is trimmed first, since the check refuses surrounding
 * spaces rather than removing them. The check then goes from the character set to scheme, host,
 * port and path, and the first problem found decides the message. When a call is made, the stored
 * value is resolved against the deployment's default. Nothing here keeps state.
 */
#include "relay/relay_address.h"

#include <arpa/inet.h>

#include "base/text.h"

namespace vs {
namespace {

constexpr std::string_view kNoScheme = "中继地址无效：需以 https:// 或 http:// 开头";
constexpr std::string_view kNoHost = "中继地址无效：缺少主机名";
constexpr std::string_view kBadHost = "中继地址无效：主机名不正确";
constexpr std::string_view kBadPort = "中继地址无效：端口应为 1–65535";
constexpr std::string_view kUserInfo = "中继地址无效：不能包含用户名或密码";
constexpr std::string_view kQuery = "中继地址无效：不能包含 ? 或 # 之后的部分";
constexpr std::string_view kBadChar = "中继地址无效：不能包含空格、中文或其他特殊字符";

Error fail(std::string_view text) { return Error(std::string(text)); }

// Text made up of slashes alone becomes empty.
std::string stripTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A host name or IPv4 address: dot-separated labels of letters, digits and
// inner hyphens.
bool validHostName(std::string_view host) {
  // 253 characters for a name and 63 for a label are the limits of DNS.
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label means a leading, trailing or doubled dot, as in "a..b".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!isAlnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool validPort(std::string_view port) {
  // Five digits at most keep v at 99999 or below, so the sum cannot overflow. Leading zeros pass:
  // "00080" is 80.
  if (port.empty() || port.size() > 5) return false;
  long v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// A path character of RFC 3986 (unreserved, sub-delims, ":", "@", "/"), or
// the start of a percent escape.
bool pathChar(char c) {
  // A '%' passes here on its own; checkRelayAddress looks at the two digits after it.
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string trimRelayAddress(std::string_view text) { return stripTrailingSlashes(text::trimUnicodeSpace(text)); }

Error checkRelayAddress(std::string_view address) {
  if (address.empty()) return {};
  for (unsigned char c : address)
    if (c <= 0x20 || c >= 0x7f) return fail(kBadChar);
  // The scheme is matched without regard to case, as URLs are.
  std::string lower = text::asciiLower(address.substr(0, 8));
  std::string_view rest;
  if (lower.rfind("https://", 0) == 0) rest = address.substr(8);
  else if (lower.rfind("http://", 0) == 0) rest = address.substr(7);
  else return fail(kNoScheme);

  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // Tested before the host is split at its colon, so that "user:pw@host" gets the message about
  // user names and not one about the port.
  if (authority.find('@') != std::string_view::npos) return fail(kUserInfo);
  if (authority.empty()) return fail(kNoHost);

  std::string_view host = authority, port;
  // Tells "host:" from "host": both leave `port` empty, but the first is refused.
  bool hasPort = false;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(kBadHost);
    // For "[::1]:8080" the host is "::1" and `after` is ":8080".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(kBadHost);
      hasPort = true;
      port = after.substr(1);
    }
    in6_addr a6{};
    // inet_pton needs a terminated string, which a view into the address is not.
    if (host.empty() || inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return fail(kBadHost);
  } else {
    // An IPv6 address without brackets is split here too: "fe80::1" gives the host "fe80:", which
    // validHostName refuses for its colon.
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      hasPort = true;
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return fail(kNoHost);
    if (!validHostName(host)) return fail(kBadHost);
  }
  if (hasPort && !validPort(port)) return fail(kBadPort);

  for (size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c == '?' || c == '#') return fail(kQuery);
    if (!pathChar(c)) return fail(kBadChar);
    // The length test comes first and guards the two reads: in "/%4" the '%' is at 1 and 1 + 2
    // reaches the size, 3, so it is refused.
    if (c == '%' && (i + 2 >= tail.size() || !isHex(tail[i + 1]) || !isHex(tail[i + 2]))) return fail(kBadChar);
  }
  return {};
}

std::string relayBaseFor(std::string_view stored, const DeploySettings& deploy) {
  std::string u = stripTrailingSlashes(stored);
  std::string def = stripTrailingSlashes(deploy.relayURL);
  // Both sides have lost their trailing slashes, so a stored legacy address matches with or
  // without one.
  if (u.empty() || u == stripTrailingSlashes(deploy.legacyRelayURL)) return def;
  return u;
}

}  // namespace vs
