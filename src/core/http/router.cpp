/*
 * Picks the route for a request and runs its guards before its handler. serve() checks the Host
 * header, then dispatch() redirects unclean paths, looks up the route, and applies the local,
 * admission and method checks in that order. A guard that returns false has already written the
 * reply, so its caller just returns. The address helpers below feed these checks: clientIP()
 * strips the port from the peer address, and isLoopbackIP() judges the result. Routes and the host
 * check are read without a lock while serving, so they must be in place beforehand.
 */
#include "core/http/router.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/percent.h"
#include "base/text.h"
#include "core/json.h"

namespace vs::http {

void Router::add(Route r) { routes_.push_back(std::move(r)); }

// An exact hit returns at once, even after a prefix has matched. Among prefixes the longest wins:
// for "/api/x", "/api/" (5) beats "/" (1). Patterns must not be empty, because back() is called on
// them.
const Route* Router::match(const std::string& path) const {
  const Route* best = nullptr;
  size_t bestLen = 0;
  for (const auto& r : routes_) {
    const std::string& p = r.pattern;
    if (p.back() != '/') {
      if (p == path) return &r;
      continue;
    }
    if (path.size() >= p.size() && path.compare(0, p.size(), p) == 0 && p.size() > bestLen) {
      best = &r;
      bestLen = p.size();
    }
  }
  return best;
}

uint64_t Router::bodyLimitFor(const std::string& path) const {
  const Route* r = match(path);
  return r ? r->bodyLimit : 0;
}

// `location` must already be percent-escaped, as it goes into the header unchanged; the request's
// query is appended so that it survives the redirect.
void redirect(Request& req, Response& res, const std::string& location, int code) {
  std::string loc = location;
  if (!req.rawQuery().empty()) loc += "?" + req.rawQuery();
  res.setHeader("Location", loc);
  res.setStatus(code);
  if (req.method() == "GET" || req.method() == "HEAD") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.write("<a href=\"" + text::escapePath(location) + "\">" + reasonPhrase(code) + "</a>.\n\n");
  }
}

void notFound(Response& res) {
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setStatus(404);
  res.write("404 page not found\n");
}

void Router::serve(Request& req, Response& res) const {
  if (!admitsHost(req, res)) return;
  dispatch(req, res);
}

bool Router::admitsHost(Request& req, Response& res) const { return requireSafeHost(req, res, hostCheck_); }

void Router::dispatch(Request& req, Response& res) const {
  if (req.method() != "CONNECT") {
    std::string clean = cleanPath(req.path());
    if (clean != req.path()) {
      // The path was decoded on arrival, so it is escaped again before it goes into a header.
      redirect(req, res, text::escapePath(clean));
      return;
    }
  }
  const Route* r = nullptr;
  for (const auto& x : routes_)
    if (x.pattern == req.path()) r = &x;
  // Runs before match(), or a "/" route would swallow the request: with "/" and "/files/"
  // registered, "/files" is redirected to "/files/". An exact "/files" route takes precedence over
  // this.
  if (!r && req.path().back() != '/') {
    // A prefix pattern asked for without its slash: point at the folder.
    std::string withSlash = req.path() + "/";
    for (const auto& x : routes_)
      if (x.pattern == withSlash) {
        redirect(req, res, text::escapePath(withSlash));
        return;
      }
  }
  if (!r) r = match(req.path());
  if (!r) {
    notFound(res);
    return;
  }
  // Caller checks come before the method check, so a remote caller of a local route gets 403
  // whatever method it used.
  if (r->local && !requireLocal(req, res)) return;
  if (r->admit && !r->admit(req, res)) return;
  switch (r->method) {
    case Method::Any: break;
    case Method::Post:
      if (!requirePOST(req, res)) return;
      break;
    case Method::PostOnly:
      if (req.method() != "POST") {
        writeJSONError(res, 405, "method_not_allowed");
        return;
      }
      break;
    case Method::Get:
      if (req.method() != "GET" && req.method() != "HEAD") {
        res.setHeader("Allow", "GET, HEAD");
        writeJSONError(res, 405, "method_not_allowed");
        return;
      }
      break;
    case Method::GetOnly:
      if (req.method() != "GET") {
        res.setHeader("Content-Type", "text/plain; charset=utf-8");
        res.setHeader("X-Content-Type-Options", "nosniff");
        res.setStatus(405);
        res.write("method not allowed\n");
        return;
      }
      break;
  }
  // Reading past this limit fails, so a route that leaves it at 0 cannot read body bytes in its
  // handler.
  req.setBodyLimit(r->bodyLimit);
  r->handler(req, res);
}

// ---------------------------------------------------------------- guards

static std::string originHost(const std::string& origin) {
  std::string_view s = origin;
  size_t scheme = s.find("://");
  if (scheme == std::string_view::npos) {
    if (s.rfind("//", 0) != 0) return {};
    s = s.substr(2);
  } else {
    s = s.substr(scheme + 3);
  }
  size_t end = s.find_first_of("/?#");
  s = s.substr(0, end);
  size_t at = s.rfind('@');
  if (at != std::string_view::npos) s = s.substr(at + 1);
  return std::string(s);
}

bool requirePOST(Request& req, Response& res) {
  if (req.method() != "POST") {
    writeJSONError(res, 405, "method_not_allowed");
    return false;
  }
  std::string origin = text::trimAsciiSpace(req.header("Origin"));
  // A request without Origin passes; one whose origin yields no host, like "null", is refused
  // below.
  if (origin.empty()) return true;
  std::string host = originHost(origin);
  bool bad = host.empty() || !iequals(host, req.host());
  for (unsigned char c : origin)
    if (c < 0x20 || c == 0x7f || c == ' ') bad = true;
  if (bad) {
    writeJSONError(res, 403, "cross_origin_forbidden");
    return false;
  }
  return true;
}

bool requireLocal(Request& req, Response& res) {
  if (isLoopbackIP(clientIP(req))) return true;
  writeJSONError(res, 403, "local_only");
  return false;
}

bool isIPLiteral(std::string_view host) {
  std::string h(host.substr(0, host.find('%')));  // an IPv6 zone ("fe80::1%lan0") names no other host
  in_addr a4{};
  in6_addr a6{};
  if (h.find(':') != std::string::npos) return inet_pton(AF_INET6, h.c_str(), &a6) == 1;
  return h.size() == host.size() && inet_pton(AF_INET, h.c_str(), &a4) == 1;
}

std::optional<std::string> hostOfHeader(std::string_view value) {
  std::string s = text::trimAsciiSpace(value);
  if (s.empty()) return std::nullopt;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f || c == '@' || c == '/' || c == '\\' || c == '?' || c == '#' || c == ',')
      return std::nullopt;
  std::string host, port;
  bool hasPort = false;
  if (s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    std::string rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      hasPort = true;
      port = rest.substr(1);
    }
    if (host.find(':') == std::string::npos || !isIPLiteral(host)) return std::nullopt;
  } else {
    size_t colon = s.find(':');
    if (colon == std::string::npos) {
      host = s;
    } else if (s.find(':', colon + 1) == std::string::npos) {
      host = s.substr(0, colon);
      hasPort = true;
      port = s.substr(colon + 1);
    } else {
      // An IPv6 address without brackets (and so without a port).
      if (!isIPLiteral(s)) return std::nullopt;
      host = s;
    }
  }
  if (host.find_first_of("[]") != std::string::npos) return std::nullopt;
  if (hasPort) {
    // Five digits at most keep n below 100000, so the sum cannot overflow before the range check.
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned long n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n > 65535) return std::nullopt;
  }
  host = text::asciiLower(host);
  // "Box.:80" ends up as "box", so both spellings of a name compare equal. A lone "." becomes
  // empty and is refused next.
  if (!host.empty() && host.back() == '.' && host.find(':') == std::string::npos) host.pop_back();
  if (host.empty()) return std::nullopt;
  return host;
}

bool requireSafeHost(Request& req, Response& res, const HostCheck& namesUs) {
  const bool loopback = isLoopbackIP(clientIP(req));
  const std::string raw = text::trimAsciiSpace(req.host());
  // Stays false for a malformed Host, which enters neither branch. A name other than "localhost"
  // needs namesUs even from loopback, so an empty namesUs refuses it.
  bool ok = false;
  if (raw.empty()) {
    ok = req.version() < 11 || loopback;
  } else if (auto h = hostOfHeader(raw)) {
    if ((loopback || !namesUs) && (*h == "localhost" || isIPLiteral(*h))) ok = true;
    else ok = namesUs && namesUs(*h);
  }
  if (ok) return true;
  writeJSONError(res, 403, "host_forbidden");
  return false;
}

std::string clientIPFromAddr(const std::string& addr) {
  std::string host = addr;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':') host = addr.substr(1, close - 1);
  } else {
    size_t colon = addr.rfind(':');
    if (colon != std::string::npos && addr.find(':') == colon) host = addr.substr(0, colon);
  }
  if (host.rfind("::ffff:", 0) == 0) host = host.substr(7);
  return host;
}

std::string clientIP(const Request& req) { return clientIPFromAddr(req.remoteAddr()); }

bool isLoopbackIP(const std::string& ip) {
  if (ip == "127.0.0.1" || ip == "::1" || ip == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

std::string addressGroup(const std::string& ip) {
  std::string bare = ip.substr(0, ip.find('%'));
  in_addr a4{};
  if (inet_pton(AF_INET, bare.c_str(), &a4) == 1) return bare;
  in6_addr a6{};
  if (inet_pton(AF_INET6, bare.c_str(), &a6) != 1) return ip;
  char buf[INET6_ADDRSTRLEN];
  // Must precede the masking below, which would put all IPv4-mapped addresses into the one group
  // "::/64".
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a4, &a6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &a4, buf, sizeof buf) ? std::string(buf) : ip;
  }
  // Clears the lower 8 of 16 bytes: "2001:db8:0:1:a:b:c:d" becomes "2001:db8:0:1::/64".
  std::fill(a6.s6_addr + 8, a6.s6_addr + 16, 0);
  return inet_ntop(AF_INET6, &a6, buf, sizeof buf) ? std::string(buf) + "/64" : ip;
}

}  // namespace vs::http
