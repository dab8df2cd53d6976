// The route table: exact patterns, prefix patterns ending in "/", and "/" as
// the catch-all. Each route declares its methods, guards and body limit beside
// its handler.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.h"

namespace vs::http {

enum class Method {
  Any,       // every method
  Post,      // requirePOST: 405 for other methods, then the Origin check
  PostOnly,  // 405 for other methods, no Origin check
  Get,       // GET and HEAD; 405 otherwise
  GetOnly,   // GET alone (HEAD too is refused): 405 "method not allowed" as plain text
};

// Decides whether the caller may use a route at all, after requireLocal and
// before the method guard; on refusal it has written the reply.
using Admission = std::function<bool(Request&, Response&)>;

struct Route {
  std::string pattern;
  Method method = Method::Any;
  bool local = false;       // requireLocal, checked before the method guard
  uint64_t bodyLimit = 0;   // 0: the route reads no body
  Handler handler;
  Admission admit{};        // empty: everyone who passes the other guards
};

// Whether a host, as a request's Host header names it, is this computer. It
// gets the bare host (see hostOfHeader): lower case, no port, an IPv6 address
// without its brackets, no trailing dot.
using HostCheck = std::function<bool(std::string_view host)>;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

class Router {
 public:
  void add(Route r);
  // Finds the route for a cleaned path: exact match first, then the longest
  // prefix pattern; nullptr when only the catch-all would match.
  const Route* match(const std::string& path) const;
  // Full dispatch: the host check, then dispatch().
  void serve(Request& req, Response& res) const;
  // The host check serve() begins with (requireSafeHost with this router's
  // HostCheck), for a front that runs it before anything else looks at the
  // request.
  bool admitsHost(Request& req, Response& res) const;
  // Path clean-up redirects, guards, handler: serve() without the host check.
  void dispatch(Request& req, Response& res) const;
  // Who may be named in the Host header besides what requireSafeHost lets
  // through without asking (see there). Set before serving starts.
  void setHostCheck(HostCheck check) { hostCheck_ = std::move(check); }
  // The body limit the server applies before the handler runs.
  uint64_t bodyLimitFor(const std::string& path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  HostCheck hostCheck_;
};

// Guards. Each returns true when the handler may continue; otherwise the
// reply has been written.
bool requirePOST(Request& req, Response& res);
bool requireLocal(Request& req, Response& res);
// The Host header must name this computer, so that a page whose name an
// attacker points at this computer (DNS rebinding) gets nothing from it:
//  - a request without Host passes on HTTP/1.0, and from loopback;
//  - from loopback, any IP literal and "localhost" pass;
//  - otherwise the bare host must satisfy `namesUs`; without one, IP literals
//    and "localhost" pass for every caller.
// A malformed Host, or one that fails, gets 403 "host_forbidden".
bool requireSafeHost(Request& req, Response& res, const HostCheck& namesUs = {});
// The bare host of a Host header value: lower case, without the port (which
// must be a number up to 65535 when present), an IPv6 literal without its
// brackets, one trailing dot removed. nullopt when the value is empty or
// malformed (no host before the port, an unclosed bracket, user info,
// spaces or control characters).
std::optional<std::string> hostOfHeader(std::string_view value);
// Whether a bare host is an IPv4 or IPv6 literal.
bool isIPLiteral(std::string_view host);
std::string clientIP(const Request& req);
std::string clientIPFromAddr(const std::string& remoteAddr);
bool isLoopbackIP(const std::string& ip);
// The group a client address counts in for per-address limits: an IPv4
// address alone (an IPv4-mapped IPv6 address as its IPv4 form), an IPv6
// address by its /64 ("2001:db8:0:1::/64"), since one host may use any
// number of addresses of its prefix; a zone ("%eth0") is left out. Anything
// that is no address stays as it is.
std::string addressGroup(const std::string& ip);

void notFound(Response& res);  // 404 "404 page not found"
void redirect(Request& req, Response& res, const std::string& location, int code = 301);

}  // namespace vs::http
