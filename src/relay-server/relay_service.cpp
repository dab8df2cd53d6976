/*
 * Runs the relay's calls against one store: devices prove themselves, two of them pair through a
 * six-digit code, and items wait there until the recipient fetches them. serve() counts a request
 * in, route() picks its handler, and the device and transfer handlers pass authDevice() before
 * they act on the store. A call with nothing to answer yet goes through longPoll() and pollStep(),
 * which park a wake-up in Waiters until wake() reports a change or the deadline comes. Stored
 * times come from now() in Unix seconds, while waits inside the process use the steady clock.
 * start() opens the store before the HTTP front, and stop() ends the sweeper and the front before
 * it lets the store go.
 */
#include "relay-server/relay_service.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/percent.h"
#include "base/text.h"
#include "core/devicekey.h"
#include "core/json.h"

namespace vs::relay {

using http::Method;
using http::Request;
using http::Response;

namespace {

constexpr uint64_t kJSONBodyLimit = 64 * 1024;
// With the extra 64 KiB an upload one byte over the item limit still reaches the check in
// handlePut(), which answers 413 and names the limit.
constexpr uint64_t kPutRouteSlack = 64 * 1024;  // the route's limit sits a little above the item limit

std::string hexOf(const unsigned char* p, size_t n) {
  return text::hexLower(std::string_view(reinterpret_cast<const char*>(p), n));
}

// RAND_bytes reports success with exactly 1, so 0 and -1 both count as failure. The length is cast
// to int; the callers here ask for 4, 16 or 32 bytes.
bool randomBytes(unsigned char* p, size_t n) { return RAND_bytes(p, static_cast<int>(n)) == 1; }

// Gives 2n hex digits, so randomHex(16) is 32 characters long. An empty result means the random
// source failed, and a caller must check for it before it uses the value as an id, salt, token or
// lease.
std::string randomHex(size_t n) {
  std::string raw(n, '\0');
  if (!randomBytes(reinterpret_cast<unsigned char*>(raw.data()), n)) return {};
  return hexOf(reinterpret_cast<const unsigned char*>(raw.data()), n);
}

// Hashes a and then b with no separator between them. For device secrets a is the salt, which
// randomHex(16) makes 32 digits long, so the boundary stays fixed. Changing the order or adding a
// separator would make the stored hashes stop matching.
std::string sha256Hex(std::string_view a, std::string_view b = {}) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return hexOf(md, len);
}

// The lengths are compared first because CRYPTO_memcmp needs two buffers of the same size; its
// running time does not depend on where the contents differ. Callers here pass hex digests, not
// the secrets themselves.
bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A six-digit code from the secure random source, without modulo bias.
bool randomCode(std::string& out) {
  // A draw is thrown away about once in 4,400 times, so 16 in a row hardly happen. The bound keeps
  // the loop finite, and the caller treats running out like a failed random source.
  for (int i = 0; i < 16; ++i) {
    unsigned char b[4];
    if (!randomBytes(b, 4)) return false;
    uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    // 4294000000 is the largest multiple of one million below 2^32, so each code comes from
    // exactly 4294 values of v. Without this line v = 4294000005 would give 000005 a 4295th
    // chance, and the codes up to 967295 would turn up slightly more often than the rest.
    if (v >= 4294000000u) continue;
    char buf[8];
    // Leading zeros are kept: 42 becomes 000042. handleJoin() accepts six characters and nothing
    // shorter.
    std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
    out = buf;
    return true;
  }
  return false;
}

// Why the current request was refused, for the one log line serve() writes.
std::string& refusalReason() {
  // One string per worker thread. fail() sets it and logRefusal() reads it, so both must run on
  // the same thread within one step. Pool threads are reused, which is why serve() and the
  // continuation in pollStep() clear it first.
  thread_local std::string reason;
  return reason;
}

// Ends a request with a plain-text error; the caller must return afterwards without writing more.
// The text goes to the client and, through refusalReason(), into the log, so it must not hold a
// secret.
void fail(Response& res, int status, const std::string& text) {
  refusalReason() = text;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.setStatus(status);
  res.write(text + "\n");
}

// Some of these replies carry a bond token, so caches are told to keep none of them. The header is
// set before writeJSON() writes the body.
void reply(Response& res, const json& v) {
  res.setHeader("Cache-Control", "no-store");
  writeJSON(res, v);
}

// Accepts 1 to 64 letters, digits, "-" and "_". The id later goes unescaped into a log line and
// into the "dev:" failure key, so line breaks and separators have to stop here. The unsigned char
// matters: std::isalnum is undefined for a negative char.
bool validDeviceID(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// Accepts 16 to 256 bytes from 0x21 to 0x7e. The same secret travels in a JSON member on some
// calls and in the X-Device-Secret header on others, so spaces and control characters are ruled
// out for both.
bool validSecret(const std::string& s) {
  if (s.size() < 16 || s.size() > 256) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// Cuts UTF-8 text to at most n bytes without splitting a character.
std::string cutUTF8(std::string s, size_t n) {
  if (s.size() <= n) return s;
  // s is longer than n here, so s[n] exists. The cut moves back while the byte just after it is a
  // continuation byte. Example: bytes 61 C3 A9 with n = 2 start at A9, step back to C3 and stop,
  // which leaves 61 alone instead of half a character.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

// Makes a client's text fit to be a plain file or device name: control characters vanish and both
// kinds of slash become "_", so "../a" turns into ".._a". The result may be empty, and that is not
// an error.
std::string cleanName(const std::string& in, size_t maxBytes) {
  std::string out;
  for (unsigned char c : in) {
    if (c < 0x20 || c == 0x7f) continue;
    out += (c == '/' || c == '\\') ? '_' : static_cast<char>(c);
  }
  out = text::trimAsciiSpace(out);
  // This follows the trim so that " .. " is caught as well as "..". The length cut comes last,
  // since the steps before it can shorten the text.
  if (out == "." || out == "..") out.clear();
  return cutUTF8(out, maxBytes);
}

// An unknown kind becomes "" and the call goes on; the device just has no kind in replies.
std::string cleanKind(const std::string& k) { return (k == "phone" || k == "desktop") ? k : std::string(); }

// The JSON body of a call, and the hash of its bytes as sent (what a keyed
// device signs); on failure the reply has been written.
bool readJSONBody(Request& req, Response& res, json& out, std::string& hash) {
  std::string body;
  // An oversized body is told from a broken one by the exact text of bodyError(), as in
  // handlePut(). If that text changes in the HTTP core, both places must follow, or a 413 turns
  // into a 400.
  if (!req.readAll(body, kJSONBodyLimit)) {
    if (req.bodyError() == "http: request body too large") fail(res, 413, "request body too large");
    else fail(res, 400, "bad request body: " + req.bodyError());
    return false;
  }
  // The hash is taken from the raw bytes before parsing. Hashing the JSON written out again could
  // differ in spacing or member order from what the device signed.
  hash = bodyHash(body);
  // With exceptions switched off, text that is not JSON gives a discarded value, which is answered
  // below with a 400 instead of a throw.
  out = json::parse(body, nullptr, false);
  if (out.is_discarded()) {
    fail(res, 400, "bad JSON");
    return false;
  }
  if (!out.is_object()) {
    fail(res, 400, "bad JSON: an object is expected");
    return false;
  }
  return true;
}

// A text member ("" when absent); false and a 400 reply for another type.
bool textField(const json& j, const char* key, std::string& out, Response& res) {
  out.clear();
  auto it = j.find(key);
  // An explicit null counts as absent. Whether an empty value is acceptable is left to later
  // checks: authDevice() refuses an empty id or secret, recipientCall() an empty item id.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) {
    fail(res, 400, std::string("bad JSON: ") + key + " must be a string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// The device members every device call carries: device_id, device_secret,
// name and kind, read as textField does.
bool deviceFields(const json& j, std::string& id, std::string& secret, std::string& name, std::string& kind,
                  Response& res) {
  // The && stops at the first member of a wrong type, so only one error reply gets written.
  return textField(j, "device_id", id, res) && textField(j, "device_secret", secret, res) &&
         textField(j, "name", name, res) && textField(j, "kind", kind, res);
}

// A peer device as a reply describes it; its key only when it has one.
json peerJSON(const std::string& id, const std::optional<DeviceRecord>& d) {
  // A peer whose record is gone is still reported by its id, with an empty name and kind, so the
  // bond remains recognisable to the client.
  json p{{"device_id", id}, {"name", d ? d->name : ""}, {"kind", d ? d->kind : ""}};
  if (d && !d->key.empty()) p["device_key"] = d->key;
  return p;
}

// Unix seconds as a keyed call sends them: decimal digits only.
bool parseSignedTime(const std::string& s, int64_t& out) {
  // Eighteen digits fit in an int64_t, whose largest value has nineteen, so the conversion cannot
  // overflow. Signs and spaces are refused along with other non-digits.
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc();
}

// True when `key` is the key the id derives from.
bool derivesFrom(const std::string& id, const std::string& key) {
  PublicDeviceKey k;
  return parseDeviceKey(key, k) && deriveDeviceID(k) == id;
}

// The "wait" of a long poll: whole seconds, at most 25 (a client's JSON
// calls give up after 15 s; this leaves room for proxies that allow more).
std::chrono::seconds waitOf(const Request& req) {
  std::string w = req.query("wait");
  // At most four digits reach std::stoi, so it cannot throw. Examples: "10" waits 10 s, "9999" is
  // held to 25 s, while "12345", "-1" and "5s" mean no wait at all and not the longest one.
  if (w.empty() || w.size() > 4 || w.find_first_not_of("0123456789") != std::string::npos)
    return std::chrono::seconds(0);
  return std::chrono::seconds(std::min(25, std::stoi(w)));
}

// What a client sent, fit for one log line: control characters (a decoded
// path may hold a line break) become "?", and it is cut short.
std::string printable(const std::string& in, size_t max) {
  // Cutting first is enough, because the replacement below swaps one byte for one byte and leaves
  // the length alone.
  std::string out = cutUTF8(in, max);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

void printLine(const std::string& s) {
  // The flush makes a line appear at once when stdout is a pipe or a file, where it would
  // otherwise sit in the buffer.
  std::printf("[veltosend-relay] %s\n", s.c_str());
  std::fflush(stdout);
}

}  // namespace

// ---------------------------------------------------------------- settings

std::string relayUsage() {
  return "usage: veltosend-relay [--listen ADDR:PORT] [--data DIR] [--trust-proxy] [--store URL]\n"
         "                       [--lease-seconds N] [--drain-seconds N] [--max-per-address N]\n"
         "                       [--io-threads N] [--workers N] [--transfer-workers N]\n"
         "       veltosend-relay -h | --help | --version\n"
         "  --listen ADDR:PORT  address to serve on (default 127.0.0.1:8787; \":8787\" for every address)\n"
         "                      env VELTOSEND_RELAY_LISTEN\n"
         "  --data DIR          data folder for relay.db and items (default ~/.local/share/veltosend-relay)\n"
         "                      env VELTOSEND_RELAY_DATA\n"
         "  --trust-proxy       behind a reverse proxy on this machine: the client address of a request\n"
         "                      from loopback is the last X-Forwarded-For entry\n"
         "                      env VELTOSEND_RELAY_TRUST_PROXY=1\n"
         "  --store URL         a PostgreSQL database shared by several relay processes,\n"
         "                      postgresql://USER@HOST:PORT/DB (the password best from PGPASSWORD or\n"
         "                      ~/.pgpass); default: SQLite in the data folder\n"
         "                      env VELTOSEND_RELAY_STORE\n"
         "  --lease-seconds N   a download's hold on its item, renewed while it runs (default 60)\n"
         "                      env VELTOSEND_RELAY_LEASE_SECONDS\n"
         "  --drain-seconds N   on SIGTERM, how long transfers in flight may go on (default 30)\n"
         "                      env VELTOSEND_RELAY_DRAIN_SECONDS\n"
         "  --max-per-address N connections one address (one IPv6 /64) may hold at once (default 64);\n"
         "                      raise it behind a load balancer on another machine\n"
         "                      env VELTOSEND_RELAY_MAX_PER_ADDRESS\n"
         "  --io-threads N      threads of the HTTP loop (default 2); env VELTOSEND_RELAY_IO_THREADS\n"
         "  --workers N         threads that run requests (default 16); env VELTOSEND_RELAY_WORKERS\n"
         "  --transfer-workers N threads that carry item uploads and downloads (default 64)\n"
         "                      env VELTOSEND_RELAY_TRANSFER_WORKERS\n"
         "                      A device waiting in a long poll holds none of these threads.\n"
         "  -h, --help          print this text and exit\n"
         "  --version           print the version and exit\n"
         "The relay speaks plain HTTP; put a TLS-terminating reverse proxy in front of it for the internet.\n"
         "Exit status: 0 after SIGTERM or SIGINT, 1 when it cannot start, 2 for a bad option or setting.\n";
}

// Splits at the last colon, so the colons of an IPv6 address stay in the host: "[::1]:8787" gives
// "::1" and 8787, and ":8787" gives "::" and 8787. Port 0 is accepted, which by socket convention
// lets the system choose; port() reports what was bound. The options change only after both parts
// have passed.
static Error parseListen(const std::string& s, RelayOptions& o) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return Error("bad listen address \"" + s + "\" (expected ADDR:PORT)");
  std::string host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "::";
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return Error("bad port in \"" + s + "\"");
  o.address = host;
  o.port = static_cast<int>(p);
  return {};
}

// Takes whole seconds from min up to one day. A number too large for strtoll comes back as the
// largest long long and so fails the upper bound too. Callers pass min 1 for the lease, which gets
// divided into renewal intervals, and 0 for the drain, where no waiting is a valid choice.
static Error parseSeconds(const std::string& name, const std::string& s, int64_t min, int64_t& out) {
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < min || v > 86400) return Error("bad value for " + name + " (whole seconds)");
  out = v;
  return {};
}

static Error parseCount(const std::string& name, const std::string& s, size_t& out) {
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 1 || v > 1000000) return Error("bad value for " + name + " (a whole number from 1)");
  out = static_cast<size_t>(v);
  return {};
}

// At least one thread is required, since a pool of none would run nothing. The ceiling of 1024
// also bounds the transfer workers that start() sets descriptors aside for.
static Error parseThreads(const std::string& name, const std::string& s, int& out) {
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 1 || v > 1024) return Error("bad value for " + name + " (a whole number from 1 to 1024)");
  out = static_cast<int>(v);
  return {};
}

// An empty URL passes and means SQLite. Only the scheme is checked; whatever else is wrong with
// the URL comes out when start() opens the store. The message shows the redacted form because a
// URL may carry a password.
static Error checkStoreURL(const std::string& url) {
  if (url.empty() || url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) return {};
  return Error("unsupported store \"" + redactStoreURL(url) + "\" (expected a postgresql:// URL)");
}

// The options that take a value (as the next argument, or after "=").
static bool takesValue(const std::string& a) {
  // Must name the same options as the branches of parseRelayOptions() that call need().
  // infoRequest() relies on it to step over values: in "--data --help" the second word is the
  // folder's name and not a request for help.
  return a == "--listen" || a == "--data" || a == "--store" || a == "--lease-seconds" || a == "--drain-seconds" ||
         a == "--max-per-address" || a == "--io-threads" || a == "--workers" || a == "--transfer-workers";
}

// -h, --help or --version on the command line, ahead of any unknown option.
static RelayStart infoRequest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return RelayStart::Help;
    if (a == "--version") return RelayStart::Version;
    // For "--data=/srv" the name differs from the whole argument, so no further argument is
    // skipped. For "--data /srv" they are equal and the next one is stepped over.
    std::string name = a.substr(0, a.find('='));
    if (takesValue(name)) {
      if (name == a) ++i;  // its value is the next argument
    } else if (a != "--trust-proxy") {
      break;  // an unknown option, reported by the parse
    }
  }
  return RelayStart::Serve;
}

std::string relayVersionLine() { return std::string("veltosend-relay ") + VELTOSEND_VERSION + "\n"; }

Error parseRelayOptions(int argc, char** argv, RelayOptions& o, RelayStart& start) {
  start = infoRequest(argc, argv);
  // Returning before the environment is read means that a bad setting there cannot keep --help or
  // --version from working.
  if (start != RelayStart::Serve) return {};
  // The environment is applied first and the command line afterwards, so an option overrides its
  // variable. An empty variable counts as unset. A malformed numeric or listen variable still ends
  // the start, even when an option would have replaced it.
  if (const char* v = std::getenv("VELTOSEND_RELAY_STORE"); v && *v) o.storeURL = v;
  if (const char* v = std::getenv("VELTOSEND_RELAY_LEASE_SECONDS"); v && *v)
    if (Error e = parseSeconds("VELTOSEND_RELAY_LEASE_SECONDS", v, 1, o.leaseSeconds)) return e;
  if (const char* v = std::getenv("VELTOSEND_RELAY_DRAIN_SECONDS"); v && *v)
    if (Error e = parseSeconds("VELTOSEND_RELAY_DRAIN_SECONDS", v, 0, o.drainSeconds)) return e;
  if (const char* v = std::getenv("VELTOSEND_RELAY_LISTEN"); v && *v)
    if (Error e = parseListen(v, o)) return e;
  if (const char* v = std::getenv("VELTOSEND_RELAY_DATA"); v && *v) o.dataDir = v;
  // Any non-empty value other than "0" turns this on, "no" included. The command line can turn it
  // on as well, but not off.
  if (const char* v = std::getenv("VELTOSEND_RELAY_TRUST_PROXY"); v && *v) o.trustProxy = std::string(v) != "0";
  if (const char* v = std::getenv("VELTOSEND_RELAY_MAX_PER_ADDRESS"); v && *v)
    if (Error e = parseCount("VELTOSEND_RELAY_MAX_PER_ADDRESS", v, o.maxPerAddress)) return e;
  const std::pair<const char*, int*> threadEnv[] = {{"VELTOSEND_RELAY_IO_THREADS", &o.ioThreads},
                                                    {"VELTOSEND_RELAY_WORKERS", &o.workers},
                                                    {"VELTOSEND_RELAY_TRANSFER_WORKERS", &o.transferWorkers}};
  for (const auto& [name, field] : threadEnv)
    if (const char* v = std::getenv(name); v && *v)
      if (Error e = parseThreads(name, v, *field)) return e;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    bool hasValue = false;
    if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    // Supplies the value from after "=", or else consumes the next argument by moving i on. It
    // returns true for an empty "--name=" too, so emptiness is the branch's concern: --data and
    // the parsers refuse it, while "--store=" goes back to SQLite over a variable that named a
    // database.
    auto need = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (a == "--listen") {
      if (!need()) return Error("--listen needs a value");
      if (Error e = parseListen(value, o)) return e;
    } else if (a == "--data") {
      if (!need() || value.empty()) return Error("--data needs a folder");
      o.dataDir = value;
    } else if (a == "--trust-proxy") {
      o.trustProxy = true;
    } else if (a == "--store") {
      if (!need()) return Error("--store needs a URL");
      o.storeURL = value;
    } else if (a == "--lease-seconds") {
      if (!need()) return Error("--lease-seconds needs a value");
      if (Error e = parseSeconds(a, value, 1, o.leaseSeconds)) return e;
    } else if (a == "--drain-seconds") {
      if (!need()) return Error("--drain-seconds needs a value");
      if (Error e = parseSeconds(a, value, 0, o.drainSeconds)) return e;
    } else if (a == "--max-per-address") {
      if (!need()) return Error("--max-per-address needs a value");
      if (Error e = parseCount(a, value, o.maxPerAddress)) return e;
    } else if (a == "--io-threads" || a == "--workers" || a == "--transfer-workers") {
      if (!need()) return Error(a + " needs a value");
      int* field = a == "--io-threads" ? &o.ioThreads : a == "--workers" ? &o.workers : &o.transferWorkers;
      if (Error e = parseThreads(a, value, *field)) return e;
    } else {
      return Error("unknown option " + a);
    }
  }
  // Checked once here, so the value that won, from the environment or the command line, is the one
  // judged.
  if (Error e = checkStoreURL(o.storeURL)) return e;
  // The fallbacks run from XDG_DATA_HOME through HOME to a folder relative to the working
  // directory, for instance when a service starts with neither variable set.
  if (o.dataDir.empty()) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && *xdg) o.dataDir = std::string(xdg) + "/veltosend-relay";
    else if (home && *home) o.dataDir = std::string(home) + "/.local/share/veltosend-relay";
    else o.dataDir = "veltosend-relay-data";
  }
  return {};
}

// ---------------------------------------------------------------- server

RelayServer::RelayServer(RelayOptions opts) : opts_(std::move(opts)) { buildRoutes(); }

// Destroying a std::thread that is still joinable ends the process, so the sweeper has to be
// joined here if the caller did not call stop().
RelayServer::~RelayServer() { stop(); }

// Called from the pool's workers and from the sweeper thread, so a logSink must cope with several
// threads at once.
void RelayServer::logLine(const std::string& s) const {
  if (!opts_.log) return;
  if (opts_.logSink) opts_.logSink(s);
  else printLine(s);
}

// Wall-clock seconds, because the stored times are compared across restarts and by other processes
// on the same store. opts_.clock replaces it as a whole, and every expiry and cut-off in this file
// then follows that clock.
int64_t RelayServer::now() const {
  if (opts_.clock) return opts_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error RelayServer::start() {
  Error err;
  std::string where;
  if (!opts_.storeURL.empty()) {
    store_ = openPostgresStore(opts_.storeURL, opts_.storePool, err);
    where = "PostgreSQL " + redactStoreURL(opts_.storeURL);
  } else {
    store_ = openSqliteStore(opts_.dataDir, err);
    where = "SQLite in " + opts_.dataDir;
  }
  if (!store_) return err;
  // These two resets undo an earlier drain() or stop(), so the same object can be started again.
  // Left out, long polls could not park and serve() would go on answering 503.
  waiters_.reset();
  draining_ = false;
  // Uploads and joins through other processes on the store.
  store_->listenWakes([this](const std::string& id) { waiters_.wake(id); });
  // One clean-up before the first request; the later ones run on the sweeper thread.
  sweep();

  FrontOptions fo;
  fo.address = opts_.address;
  fo.port = opts_.port;
  fo.maxPerAddress = opts_.maxPerAddress;
  fo.ioThreads = opts_.ioThreads;
  fo.workers = opts_.workers;
  fo.transferWorkers = opts_.transferWorkers;
  {
    // The limit is raised first because the connection cap is worked out from what the system then
    // allows.
    const size_t descriptors = raiseDescriptorLimit();
    fo.maxConnections = connectionCapFor(descriptors, fo.transferWorkers, kMaxRelayConnections);
    if (fo.maxConnections < kMaxRelayConnections)
      logLine("open files limited to " + std::to_string(descriptors) + ": at most " +
              std::to_string(fo.maxConnections) + " connections at once");
  }
  fo.bodyLimit = [this](const std::string& p) { return router_.bodyLimitFor(p); };
  // The two routes whose handlers move item bytes. A streaming route missing here would run on the
  // ordinary workers, where a few slow transfers could hold up all the short calls.
  fo.streams = [](const std::string& p) { return p == "/v1/xfer/put" || p == "/v1/xfer/get"; };
  fo.log = [this](const std::string& line) { logLine(line); };
  server_ = std::make_unique<AsyncFront>(fo, [this](Exchange& x) { serve(x); });
  // The sweeper has not been started yet, so a port already in use can be reported after just
  // dropping the front and the store.
  if (Error e = server_->listen()) {
    server_.reset();
    store_.reset();
    return e;
  }
  server_->start();
  {
    std::lock_guard lk(mu_);
    // Has to be cleared before the sweeper exists: after an earlier stop() the flag is still true,
    // and the new thread would end at its first check.
    stopping_ = false;
  }
  sweeper_ = std::thread([this] {
    std::unique_lock lk(mu_);
    // wait_for returns the predicate's value: false when sweepSeconds have passed, which runs a
    // sweep, and true when stop() has set the flag, which ends the thread. The lock is released
    // around sweep() so that stop() can set the flag while a slow purge is running.
    while (!cv_.wait_for(lk, std::chrono::seconds(opts_.sweepSeconds), [this] { return stopping_; })) {
      lk.unlock();
      sweep();
      lk.lock();
    }
  });
  logLine("serving on " + server_->listenAddress() + ", store: " + where);
  return {};
}

// Lets requests in progress finish, for at most `bound`; stop() still has to follow. The flag goes
// up before the polls are woken, so that pollStep() sees it, treats the look as the last one and
// answers. In the opposite order a woken poll could still read false and go round again. New
// requests meanwhile get a 503 in serve().
void RelayServer::drain(std::chrono::milliseconds bound) {
  draining_ = true;
  waiters_.stop();
  std::unique_lock lk(activeMu_);
  if (!activeCv_.wait_for(lk, bound, [this] { return active_ == 0; }))
    logLine(std::to_string(active_) + " request(s) still running after " +
                           std::to_string(bound.count() / 1000) + " s, cut off");
}

void RelayServer::stop() {
  {
    std::lock_guard lk(mu_);
    // Set under the sweeper's mutex, so the change cannot fall between its check of the flag and
    // its going to sleep, which would lose the notification.
    stopping_ = true;
  }
  cv_.notify_all();
  waiters_.stop();
  // The sweeper and the handlers both use store_, so both are ended before it is released. A
  // second call finds no joinable thread and no server, and so does no harm.
  if (sweeper_.joinable()) sweeper_.join();
  if (server_) server_->close();
  server_.reset();
  store_.reset();
}

int RelayServer::port() const { return server_ ? server_->boundPort() : 0; }

// Each limit is a point in time, and what is older than it may go. A failed purge is only logged,
// since the next round works out its limits afresh and tries again.
void RelayServer::sweep() {
  if (!store_) return;
  int64_t t = now();
  RelayStore::PurgeLimits lim;
  lim.itemsBefore = t - opts_.itemLifetime;
  lim.uploadsBefore = t - 3600;  // far beyond the clients' 300 s for one transfer
  lim.tokensBefore = t - 60;     // the host stops asking when its code expires
  // Codes are kept 600 s past their lifetime, so a host that asks late still finds its row and
  // learns that the code ran out or was used, instead of getting a 404.
  lim.codesBefore = t - opts_.codeLifetime - 600;
  lim.failuresBefore = t - opts_.failedJoinWindow;
  lim.reservationsBefore = t;  // a live upload renews its reservation while it runs
  // With an idle time of 0 or less the limit is 0, the start of Unix time, which lies before any
  // device's last call.
  lim.devicesBefore = opts_.deviceIdleSeconds > 0 ? t - opts_.deviceIdleSeconds : 0;
  std::vector<std::string> dropped;
  if (Error e = store_->purge(lim, dropped)) logLine("clean-up failed: " + e.message());
}

// Call this after the change is in the store, because a woken poll looks there at once. Polls in
// this process are woken directly and those of other processes through the store. If sharing
// fails, the others see the change at the latest when their own deadline brings a last look.
void RelayServer::wake(const std::string& deviceID) {
  waiters_.wake(deviceID);
  if (Error e = store_->publishWake(deviceID)) logLine("wake-up not shared: " + e.message());
}

// Registers a poll and returns the generation it starts from. This must happen before the poll's
// first look at the store: a wake-up after it then changes the generation, and park() notices.
uint64_t RelayServer::Waiters::enter(const std::string& id) {
  std::lock_guard lk(mu_);
  Entry& e = map_[id];
  ++e.count;
  return e.gen;
}

// The entry goes with the last poll of its device, so the map holds only devices that have a poll
// open. While a poll is registered its entry stays, which keeps the generation comparable between
// enter() and park().
void RelayServer::Waiters::leave(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  if (it != map_.end() && --it->second.count <= 0) map_.erase(it);
}

// Files a wake-up, or returns false if the poll must look again first. Example: a poll entered at
// generation 5 and wake() made it 6 while the store was being read. park() sees 6 against 5, sets
// gen to 6 and returns false; after the second look the numbers agree and the poll can wait.
bool RelayServer::Waiters::park(const std::string& id, uint64_t& gen, const std::shared_ptr<Wakeup>& w) {
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  if (stopped_ || it == map_.end() || it->second.gen != gen) {
    if (it != map_.end()) gen = it->second.gen;
    return false;
  }
  auto& parked = it->second.parked;
  // An expired pointer belongs to a poll that has ended, by its deadline for example. Clearing
  // them here keeps the list short for a device that polls over and over without being woken.
  std::erase_if(parked, [](const std::weak_ptr<Wakeup>& p) { return p.expired(); });
  parked.push_back(w);
  return true;
}

// Wakes the polls of one device, or of all when id is empty; validDeviceID() refuses an empty id,
// so no device can have that one. An id without an entry needs nothing, since its next poll starts
// by looking in the store.
void RelayServer::Waiters::wake(const std::string& id) {
  std::vector<std::weak_ptr<Wakeup>> woken;
  {
    std::lock_guard lk(mu_);
    auto take = [&](Entry& e) {
      // The generation rises even when nothing is parked: a poll may be between its look and
      // park(), and this number is how it learns of the change.
      ++e.gen;
      for (auto& p : e.parked) woken.push_back(std::move(p));
      e.parked.clear();
    };
    if (id.empty()) {
      for (auto& [k, e] : map_) take(e);
    } else if (auto it = map_.find(id); it != map_.end()) {
      take(it->second);
    }
  }
  // Fired after the mutex has been released, because the continuation comes back to park() or
  // leave(), and both take it.
  for (auto& p : woken)
    if (auto w = p.lock()) w->fire();
}

// The flag is set before the wake-up, so no poll slips through: one that parked earlier is in the
// list and gets fired, and one that tries afterwards is turned away by park(). The lock is dropped
// in between because wake() takes it itself.
void RelayServer::Waiters::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  wake("");
}

void RelayServer::Waiters::reset() {
  std::lock_guard lk(mu_);
  stopped_ = false;
}

// The address that join limits and log lines use. The header is believed only with trustProxy set
// and the connection coming from loopback. Its last entry is the one the proxy on this machine
// added; earlier ones arrived with the request, so "a, b" gives "b". Without a usable entry the
// connection's own address stands.
std::string RelayServer::clientAddress(const Request& req) const {
  std::string ip = http::clientIP(req);
  if (opts_.trustProxy && http::isLoopbackIP(ip)) {
    std::string fwd = req.header("X-Forwarded-For");
    size_t comma = fwd.rfind(',');
    std::string last = text::trimAsciiSpace(comma == std::string::npos ? fwd : fwd.substr(comma + 1));
    if (!last.empty()) return last;
  }
  return ip;
}

void RelayServer::buildRoutes() {
  // Adapts a handler that answers before it returns: the result is then true, "finished".
  // handleStatus() and handlePending() are added without it because they decide for themselves and
  // return false once longPoll() has taken over.
  auto bind = [this](void (RelayServer::*fn)(Request&, Response&)) {
    return [this, fn](Exchange& x) {
      (this->*fn)(x.request(), x.response());
      return true;
    };
  };
  auto add = [this](http::Route r, std::function<bool(Exchange&)> h) {
    // The pattern is read before r is moved into the router. Filling the handler table and the
    // router together is what lets route() use at() without a check.
    handlers_[r.pattern] = std::move(h);
    router_.add(std::move(r));
  };
  add({"/v1/pair/create", Method::PostOnly, false, kJSONBodyLimit, {}}, bind(&RelayServer::handleCreate));
  add({"/v1/pair/status", Method::Get, false, 0, {}}, [this](Exchange& x) { return handleStatus(x); });
  add({"/v1/pair/join", Method::PostOnly, false, kJSONBodyLimit, {}}, bind(&RelayServer::handleJoin));
  add({"/v1/presence", Method::PostOnly, false, kJSONBodyLimit, {}}, bind(&RelayServer::handlePresence));
  add({"/v1/xfer/put", Method::PostOnly, false, opts_.maxItemBytes + kPutRouteSlack, {}},
      bind(&RelayServer::handlePut));
  add({"/v1/xfer/pending", Method::Get, false, 0, {}}, [this](Exchange& x) { return handlePending(x); });
  add({"/v1/xfer/get", Method::Get, false, 0, {}}, bind(&RelayServer::handleGet));
  add({"/v1/xfer/ack", Method::PostOnly, false, kJSONBodyLimit, {}}, bind(&RelayServer::handleAck));
  add({"/v1/xfer/delete", Method::PostOnly, false, kJSONBodyLimit, {}}, bind(&RelayServer::handleDelete));
  add({"/v1/xfer/status", Method::Get, false, 0, {}}, bind(&RelayServer::handleItemStatus));
  add({"/v1/unpair", Method::PostOnly, false, kJSONBodyLimit, {}}, bind(&RelayServer::handleUnpair));
  add({"/healthz", Method::Get, false, 0, {}}, bind(&RelayServer::handleHealth));
}

// The relay answers whatever Host a client or proxy names: nothing here is
// tied to loopback, every call proves itself with the device secret.
void RelayServer::serve(Exchange& x) {
  // This thread may have served another request before, whose reason would otherwise show up in
  // this one's log line.
  refusalReason().clear();
  // Refused before it is counted, so drain() does not wait for it. "Connection: close" has the
  // client open its next connection elsewhere or later.
  if (draining_) {
    x.response().setHeader("Connection", "close");
    fail(x.response(), 503, "relay shutting down");
    logRefusal(x);
    return;
  }
  {
    std::lock_guard lk(activeMu_);
    ++active_;
  }
  // false means that a long poll owns the exchange now. It may already have ended on another
  // thread, so x must not be touched here again; pollStep() makes the matching endServe() call.
  if (route(x)) endServe(x);
}

// Must run exactly once for each request counted in serve(). Missed once, active_ never returns to
// 0 and drain() waits for its whole bound.
void RelayServer::endServe(Exchange& x) {
  {
    std::lock_guard lk(activeMu_);
    --active_;
  }
  activeCv_.notify_all();
  logRefusal(x);
}

// One line per refusal, so that whoever runs the relay sees what goes
// wrong: the route and the reason, never a secret (no query, no header).
void RelayServer::logRefusal(Exchange& x) {
  Request& req = x.request();
  Response& res = x.response();
  if (res.status() >= 400)
    logLine("refused " + printable(req.method(), 16) + " " + printable(req.path(), 200) + " " +
            std::to_string(res.status()) + ": " + refusalReason() + " (from " + printable(clientAddress(req), 64) +
            ")");
}

bool RelayServer::route(Exchange& x) {
  Request& req = x.request();
  Response& res = x.response();
  const http::Route* r = router_.match(req.path());
  if (!r) {
    // The bare root is no registered route, but gets a small answer that says which service runs
    // here.
    if (req.path() == "/") {
      reply(res, json{{"ok", true}, {"service", "veltosend-relay"}});
      return true;
    }
    fail(res, 404, "not found");
    return true;
  }
  if (!store_) {
    fail(res, 503, "relay not ready");
    return true;
  }
  // HEAD passes wherever GET does and runs the same handler. handleGet() has to look out for it,
  // so that asking for the size does not claim the item.
  bool allowed = r->method == Method::Get ? (req.method() == "GET" || req.method() == "HEAD")
                                          : req.method() == "POST";
  if (!allowed) {
    res.setHeader("Allow", r->method == Method::Get ? "GET, HEAD" : "POST");
    fail(res, 405, "method not allowed");
    return true;
  }
  // The route's own limit is set before the handler reads anything; for a GET route it is 0, as no
  // body is expected.
  req.setBodyLimit(r->bodyLimit);
  return handlers_.at(r->pattern)(x);
}

// What one long poll keeps between its steps. The continuation given to suspend() shares ownership
// of it, and the destructor leaves the waiters, so the registration ends whichever way the poll
// does. The deadline is fixed when the poll starts, and wake-ups in between do not extend it. It
// cannot be copied, since a copy would leave twice for one enter().
struct RelayServer::PollState {
  Waiters& waiters;
  // Must stay declared above gen: members are initialised in the order of declaration, and gen's
  // initialiser passes this member to enter().
  std::string id;
  uint64_t gen;
  SteadyClock::time_point deadline;
  std::function<bool(bool)> look;
  PollState(Waiters& w, std::string device, SteadyClock::time_point until, std::function<bool(bool)> f)
      : waiters(w), id(std::move(device)), gen(w.enter(id)), deadline(until), look(std::move(f)) {}
  ~PollState() { waiters.leave(id); }
  PollState(const PollState&) = delete;
  PollState& operator=(const PollState&) = delete;
};

// `look` reads the store and returns true once it has written the reply, or false to go on
// waiting. When called with last = true it has to answer and return true. It may run several
// times, on different threads and after the handler has returned, so it must capture its strings
// by value; the response lives as long as the exchange.
void RelayServer::longPoll(Exchange& x, const std::string& id, SteadyClock::time_point deadline,
                           std::function<bool(bool last)> look) {
  pollStep(x, std::make_shared<PollState>(waiters_, id, deadline, std::move(look)), false);
}

void RelayServer::pollStep(Exchange& x, const std::shared_ptr<PollState>& st, bool over) {
  // The last look comes when the wait is over, the client has gone or the relay is draining. A
  // call without "wait" has a deadline that has already passed, so its first look is also its last
  // and it is answered at once.
  const bool last = over || draining_ || SteadyClock::now() >= st->deadline;
  if (st->look(last)) {
    endServe(x);
    return;
  }
  // Over once the deadline has come or the client has gone.
  auto w = x.suspend(st->deadline, [this, &x, st](bool timedOut) {
    // The continuation may run on another pool thread, which still holds the reason of some
    // earlier request.
    refusalReason().clear();
    pollStep(x, st, timedOut);
  });
  // Woken between the look and now: look again at once.
  if (!waiters_.park(st->id, st->gen, w)) w->fire();
}

// Returns true when there was an error and the 500 has been written, so callers write "if
// (storeFailed(...)) return". The store's own message stays in the log and the client gets a
// general one.
bool RelayServer::storeFailed(const Error& e, Response& res) {
  if (!e) return false;
  logLine("storage error: " + e.message());
  fail(res, 500, "relay storage error");
  return true;
}

// Returns true when the call comes from the device it names, registering that device on its first
// call; on false the reply has been written. It checks the form of id and secret, then the
// signature if a key is presented, then the stored record. bodyHashHex must describe the body
// exactly as the device signed it: its hash, or the kStreamedBody marker for an upload.
bool RelayServer::authDevice(const Request& req, const std::string& bodyHashHex, const std::string& id,
                             const std::string& secret, const std::string& name, const std::string& kind,
                             Response& res) {
  if (id.empty() || secret.empty()) {
    fail(res, 401, "device id and secret required");
    return false;
  }
  if (!validDeviceID(id)) {
    fail(res, 400, "bad device id");
    return false;
  }
  if (!validSecret(secret)) {
    fail(res, 400, "bad device secret");
    return false;
  }
  std::string cleanedName = cleanName(name, 128), cleanedKind = cleanKind(kind);
  int64_t t = now();
  // A keyed device signs what the call is: its method, its target as sent,
  // the device it names, when, and its body. The signature is checked before
  // anything is looked up.
  std::string key;
  if (std::string presented = req.header("X-Device-Key"); !presented.empty()) {
    PublicDeviceKey pub;
    if (!parseDeviceKey(presented, pub)) {
      fail(res, 400, "bad device key");
      return false;
    }
    int64_t signedAt = 0;
    // The order matters: parseSignedTime() fills signedAt before the comparisons use it. The
    // window reaches both ways, so the device's clock may run behind or ahead of the relay's. The
    // signed time goes into the text that is verified, so it cannot be replaced without breaking
    // the signature.
    if (!parseSignedTime(req.header("X-Device-Time"), signedAt) || signedAt < t - kSignatureWindow ||
        signedAt > t + kSignatureWindow ||
        !verifySignature(pub, callSigningText(req.method(), req.target(), id, signedAt, bodyHashHex),
                         req.header("X-Device-Signature"))) {
      fail(res, 401, "bad device signature");
      return false;
    }
    // The key is written out again from its parsed form, so the comparisons with dev->key below
    // can be plain string comparisons.
    key = deviceKeyString(pub);
  }
  const bool derived = !key.empty() && derivesFrom(id, key);
  std::optional<DeviceRecord> dev;
  if (storeFailed(store_->getDevice(id, dev), res)) return false;
  if (!dev) {
    // A key registers any id, so that a device whose id is older than its
    // key can come to a relay that never saw it. One that registers a keyed
    // device's id first holds it only until that device comes: the key the
    // id derives from takes it over (below).
    DeviceRecord d;
    d.id = id;
    // Each device has its own salt, and only the salted hash is stored. The same secret on two
    // devices therefore leaves two different hashes.
    d.secretSalt = randomHex(16);
    if (d.secretSalt.empty()) {
      fail(res, 500, "random source failed");
      return false;
    }
    d.secretHash = sha256Hex(d.secretSalt, secret);
    d.name = cleanedName;
    d.kind = cleanedKind;
    d.created = t;
    d.lastSeen = t;
    d.key = key;
    bool inserted = false;
    if (storeFailed(store_->insertDevice(d, inserted), res)) return false;
    // No touchDevice() is needed on this path: the new record already carries the name, the kind
    // and t as its last-seen time.
    if (inserted) return true;
    // Registered by a concurrent first call: check against that one.
    if (storeFailed(store_->getDevice(id, dev), res)) return false;
  }
  // A binding or take-over that lost a race to another call is weighed
  // again against the record as that call left it.
  for (int attempt = 0;; ++attempt) {
    // Passes 0 to 3 weigh the record, and the loop gives up after four lost races. A record that
    // vanished between two reads ends here as well, before it is dereferenced.
    if (!dev || attempt == 4) {
      fail(res, 500, "relay storage error");
      return false;
    }
    const bool secretMatches = sameSecret(sha256Hex(dev->secretSalt, secret), dev->secretHash);
    if (key.empty()) {
      // Old-style calls (the secret alone) only for devices without a key.
      if (!dev->key.empty()) {
        fail(res, 401, "device key required");
        return false;
      }
      if (!secretMatches) {
        fail(res, 401, "wrong device secret");
        return false;
      }
      break;
    }
    // The bound key alone is not enough: the secret must match too, although the signature has
    // already been verified.
    if (dev->key == key) {
      if (!secretMatches) {
        fail(res, 401, "wrong device secret");
        return false;
      }
      break;
    }
    // Another key is bound: it stays, unless the id does not derive from it
    // and does from the key presented now (then the id is this key's).
    if (!dev->key.empty() && (!derived || derivesFrom(id, dev->key))) {
      fail(res, 401, "device key mismatch");
      return false;
    }
    // Two kinds of record get this far with a key presented: one with no key bound, and one bound
    // to a key the id does not derive from while it does derive from the presented key. The first
    // is settled by the secret if that matches; otherwise the key must prove the id.
    if (dev->key.empty() && secretMatches) {
      // First keyed call of a device known by its secret: the key is its own.
      bool bound = false;
      // The salt and hash just checked go along, so the store can tell whether the record is still
      // the one judged here. If `bound` comes back false, the record is read again and weighed
      // anew.
      if (storeFailed(store_->bindDeviceKey(id, key, dev->secretSalt, dev->secretHash, bound), res)) return false;
      if (bound) break;
    } else if (dev->key.empty() && !derived) {
      fail(res, 401, "wrong device secret");
      return false;
    } else {
      // The key proves the id: whoever held it before (a host that
      // registered it first) loses it with every bond it made under it.
      std::string salt = randomHex(16);
      if (salt.empty()) {
        fail(res, 500, "random source failed");
        return false;
      }
      bool done = false;
      std::vector<std::string> dropped;
      // The old key and hash describe the record that was judged, and the new ones replace them. A
      // fresh salt goes with the fresh secret. Left with `done` false, the loop reads the record
      // again.
      if (storeFailed(store_->takeOverDevice(id, dev->key, dev->secretHash, key, salt, sha256Hex(salt, secret), done,
                                             dropped),
                      res))
        return false;
      if (done) {
        logLine("device " + id + " taken over by the key its id derives from; its bonds and " +
                std::to_string(dropped.size()) + " waiting item(s) dropped");
        break;
      }
    }
    // Reached only after a lost race. The next pass must judge the record as it now stands, so the
    // hash comparison is repeated too.
    if (storeFailed(store_->getDevice(id, dev), res)) return false;
  }
  return !storeFailed(store_->touchDevice(id, cleanedName, cleanedKind, t), res);
}

// Checks that an already authenticated device belongs to the bond and knows its token. `bond` is
// filled only on success. It does not look at `confirmed`: handlePut() does that itself, and
// handleUnpair() also works on a bond not yet confirmed.
bool RelayServer::checkBond(const std::string& deviceID, const std::string& bondID, const std::string& token,
                            BondRecord& bond, Response& res) {
  std::optional<BondRecord> b;
  if (bondID.empty()) {
    fail(res, 400, "bond id required");
    return false;
  }
  if (storeFailed(store_->getBond(bondID, b), res)) return false;
  // peerOf() is empty for a device that is neither end of the bond. Such a device gets the same
  // answer as for a bond that does not exist, and so learns nothing about which ids are in use.
  if (!b || b->peerOf(deviceID).empty()) {
    fail(res, 403, "unknown bond");
    return false;
  }
  if (!sameSecret(sha256Hex(token), b->tokenHash)) {
    fail(res, 403, "wrong bond token");
    return false;
  }
  bond = *b;
  return true;
}

// ---------------------------------------------------------------- pairing

void RelayServer::handleCreate(Request& req, Response& res) {
  json j;
  std::string hash, id, secret, name, kind;
  if (!readJSONBody(req, res, j, hash) || !deviceFields(j, id, secret, name, kind, res)) return;
  if (!authDevice(req, hash, id, secret, name, kind, res)) return;
  int64_t t = now();
  // `created` stays false when the drawn code cannot be had, and another is drawn. Even with half
  // of the million codes taken, 20 misses in a row have a chance of about one in a million (1/2 to
  // the 20th).
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string code;
    if (!randomCode(code)) {
      fail(res, 500, "random source failed");
      return;
    }
    bool created = false;
    if (storeFailed(store_->createPairCode(code, id, t, t + opts_.codeLifetime, created), res)) return;
    if (created) {
      reply(res, json{{"ok", true}, {"code", code}, {"expires_in", opts_.codeLifetime}});
      return;
    }
  }
  fail(res, 503, "no free pairing code, try again");
}

// The host's wait for someone to use its code. True means answered here; false means longPoll()
// has it, even if the first look has already replied.
bool RelayServer::handleStatus(Exchange& x) {
  Request& req = x.request();
  Response& res = x.response();
  std::string id = req.header("X-Device-Id"), secret = req.header("X-Device-Secret");
  if (!authDevice(req, bodyHash(""), id, secret, "", "", res)) return true;
  std::string code = req.query("code");
  if (code.empty()) {
    fail(res, 400, "code required");
    return true;
  }
  auto deadline = SteadyClock::now() + waitOf(req);
  longPoll(x, id, deadline, [this, &res, id, code](bool last) {
    std::optional<PairCodeRecord> row;
    if (storeFailed(store_->findHostedCode(code, id, row), res)) return true;
    if (!row) {
      fail(res, 404, "no such code");
      return true;
    }
    // Goes on waiting only while the code is unused, still valid and this is not the last look.
    // Expiry does not wake a parked poll, so an expired code is noticed at the next look, and
    // `left` is then raised from a negative number to 0.
    if (!row->used && row->expires > now() && !last) return false;
    if (!row->used) {
      int64_t left = row->expires - now();
      reply(res, json{{"ok", true}, {"paired", false}, {"expires_in", left > 0 ? left : 0}});
      return true;
    }
    if (row->token.empty()) {
      // Collected already: the relay no longer holds the token.
      fail(res, 410, "pairing already collected");
      return true;
    }
    std::optional<DeviceRecord> peer;
    if (storeFailed(store_->getDevice(row->joinerID, peer), res)) return true;
    reply(res, json{{"ok", true},
                    {"paired", true},
                    {"bond_id", row->bondID},
                    {"token", row->token},
                    {"peer", peerJSON(row->joinerID, peer)}});
    // Once the host has it, its screen shows the joiner's safety code: the
    // bond carries items from now on, and nobody needs the token here any more.
    if (res.flush()) {
      // Both steps wait for the flush: had the reply not gone out, the token would still be here
      // for the host's next request. Errors are only logged, because the client already has its
      // answer.
      if (Error e = store_->confirmBond(row->bondID)) logLine("storage error: " + e.message());
      if (Error e = store_->wipeToken(row->rowID)) logLine("storage error: " + e.message());
    }
    return true;
  });
  return false;
}

void RelayServer::handleJoin(Request& req, Response& res) {
  // The steps are ordered against guessing: counted failures are checked first, then the body is
  // read and the device authenticated, then a charge is taken, and only then is the code looked
  // up. The charge is given back unless the code turned out wrong.
  std::string addr = clientAddress(req);
  int64_t t = now();
  int64_t since = t - opts_.failedJoinWindow;
  // The failures that count against this join: its address, its address
  // group, everyone's and (once known) its device's.
  std::vector<std::pair<std::string, int64_t>> keys = {{"ip:" + addr, opts_.failedJoinLimit},
                                                       {"net:" + http::addressGroup(addr), opts_.failedJoinLimitPerNetwork},
                                                       {"all", opts_.failedJoinLimitOverall}};
  auto refuse = [&](const std::string& key) {
    // Gives the whole window in seconds, the longest it can take until the failures counted now no
    // longer weigh.
    res.setHeader("Retry-After", std::to_string(opts_.failedJoinWindow));
    fail(res, 429, key == "all" ? "too many failed pairing attempts at this relay, try again later"
                                : "too many failed pairing attempts, try again later");
  };
  // Refused before the body is read when a limit is reached already.
  for (const auto& [key, limit] : keys) {
    int64_t n = 0;
    if (storeFailed(store_->countFailures(key, since, n), res)) return;
    if (n >= limit) return refuse(key);
  }
  json j;
  std::string hash, code, id, secret, name, kind;
  if (!readJSONBody(req, res, j, hash) || !textField(j, "code", code, res) ||
      !deviceFields(j, id, secret, name, kind, res))
    return;
  if (!authDevice(req, hash, id, secret, name, kind, res)) return;
  // Added only once authDevice() has accepted the device; charging an id merely claimed would let
  // others use up its limit.
  keys.emplace_back("dev:" + id, opts_.failedJoinLimit);
  // The attempt is charged as a failure before the code is looked at, so
  // that joins at once cannot pass a limit together; a join that works
  // takes its charge back.
  std::string attempt = randomHex(16);
  if (attempt.empty()) {
    fail(res, 500, "random source failed");
    return;
  }
  bool charged = false;
  std::string limitedKey;
  if (storeFailed(store_->chargeFailure(keys, attempt, t, since, charged, limitedKey), res)) return;
  if (!charged) return refuse(limitedKey);
  // Removes by the attempt's own random id, so it takes back this join's charge under all its keys
  // and leaves other failures alone.
  auto forgive = [&] {
    if (Error e = store_->forgiveFailures(attempt)) logLine("storage error: " + e.message());
  };

  // This answer is JSON with ok false and sets no error status, so logRefusal() would pass over
  // it. That is why the line is logged here.
  auto failedJoin = [&](const std::string& text) {
    logLine("refused POST /v1/pair/join: pairing code unknown, used or expired (from " + addr + ")");
    reply(res, json{{"ok", false}, {"error", text}});
  };
  code = text::trimAsciiSpace(code);
  // The charge is already taken at this point and is kept, so a malformed code counts as a failed
  // attempt like a wrong one.
  if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string::npos) {
    failedJoin("配对码无效或已过期");
    return;
  }
  // Both are made before the join because the store records them along with it. The bond is later
  // checked against the token's hash; the token itself is kept only for the host to collect in
  // handleStatus().
  std::string bondID = randomHex(16), token = randomHex(32);
  if (bondID.empty() || token.empty()) {
    forgive();
    fail(res, 500, "random source failed");
    return;
  }
  JoinOutcome out;
  std::vector<std::string> dropped;
  if (Error e = store_->joinPairCode(code, id, t, bondID, token, sha256Hex(token), out, dropped)) {
    forgive();
    storeFailed(e, res);
    return;
  }
  // Only an unknown code costs the joiner something. A device that entered its own code was not
  // guessing, so its charge goes back as well.
  if (out.status != JoinOutcome::Status::NoSuchCode) forgive();
  if (out.status == JoinOutcome::Status::OwnCode) {
    logLine("refused POST /v1/pair/join: a device joined its own code (from " + addr + ")");
    reply(res, json{{"ok", false}, {"error", "不能与本机配对"}});
    return;
  }
  if (out.status != JoinOutcome::Status::Joined) {
    failedJoin("配对码无效或已过期");
    return;
  }
  // The host is probably waiting in handleStatus(); this makes it look again now instead of at its
  // deadline.
  wake(out.code.hostID);
  std::optional<DeviceRecord> host;
  if (storeFailed(store_->getDevice(out.code.hostID, host), res)) return;
  reply(res, json{{"ok", true}, {"bond_id", bondID}, {"token", token}, {"peer", peerJSON(out.code.hostID, host)}});
}

// ---------------------------------------------------------------- presence

void RelayServer::handlePresence(Request& req, Response& res) {
  json j;
  std::string hash, id, secret, name, kind;
  if (!readJSONBody(req, res, j, hash) || !deviceFields(j, id, secret, name, kind, res)) return;
  auto bonds = j.find("bonds");
  // The type is checked before authentication, so a malformed call registers no device. Entries
  // inside the array are treated more gently: those of a wrong shape are skipped and the rest are
  // answered.
  if (bonds != j.end() && !bonds->is_null() && !bonds->is_array()) {
    fail(res, 400, "bad JSON: bonds must be an array");
    return;
  }
  if (!authDevice(req, hash, id, secret, name, kind, res)) return;
  int64_t t = now();
  json peers = json::array();
  if (bonds != j.end() && bonds->is_array()) {
    for (const auto& b : *bonds) {
      if (!b.is_object()) continue;
      auto bid = b.find("bond_id");
      auto tok = b.find("token");
      if (bid == b.end() || tok == b.end() || !bid->is_string() || !tok->is_string()) continue;
      std::optional<BondRecord> bond;
      if (storeFailed(store_->getBond(bid->get<std::string>(), bond), res)) return;
      // Bonds that are unknown, foreign, carry a wrong token or whose host
      // has not collected the pairing yet are left out.
      if (!bond || bond->peerOf(id).empty() || !sameSecret(sha256Hex(tok->get<std::string>()), bond->tokenHash) ||
          !bond->confirmed)
        continue;
      std::string peerID = bond->peerOf(id);
      std::optional<DeviceRecord> peer;
      if (storeFailed(store_->getDevice(peerID, peer), res)) return;
      // The window includes its last second: with a window of 90, a peer seen 90 s ago is online
      // and one seen 91 s ago is not. A device counts as seen through its authenticated calls,
      // since authDevice() hands their time to the store.
      bool online = peer && peer->lastSeen > 0 && t - peer->lastSeen <= opts_.onlineWindow;
      json p{{"bond_id", bond->bondID},
             {"device_id", peerID},
             {"name", peer ? peer->name : ""},
             {"kind", peer ? peer->kind : ""},
             {"online", online}};
      if (peer && !peer->key.empty()) p["device_key"] = peer->key;
      peers.push_back(std::move(p));
    }
  }
  reply(res, json{{"ok", true}, {"peers", peers}});
}

// ---------------------------------------------------------------- transfer

void RelayServer::handlePut(Request& req, Response& res) {
  std::string id = req.header("X-Device-Id"), secret = req.header("X-Device-Secret");
  // The item's bytes are not signed: a sealed item is authenticated end to end.
  if (!authDevice(req, std::string(kStreamedBody), id, secret, "", "", res)) return;
  BondRecord bond;
  if (!checkBond(id, req.header("X-Bond-Id"), req.header("X-Bond-Token"), bond, res)) return;
  // Until the host's screen has shown the joiner's safety code, nothing
  // goes over the bond: one who joined a guessed code pushes nothing.
  if (!bond.confirmed) {
    fail(res, 403, "bond not confirmed yet");
    return;
  }
  std::string peer = bond.peerOf(id);
  std::string to = text::trimAsciiSpace(req.header("X-To-Device"));
  if (!to.empty() && to != peer) {
    fail(res, 403, "X-To-Device is not the other device of this bond");
    return;
  }
  std::string rawName = req.header("X-Filename"), name;
  // A name that is not valid percent-encoding is taken as it came. Cleaning has to follow
  // decoding, because "%2F" turns into a slash only here.
  if (!text::percentDecode(rawName, name, true)) name = rawName;
  name = cleanName(name, 255);

  auto tooLarge = [&] { fail(res, 413, "item too large (at most " + std::to_string(opts_.maxItemBytes) + " bytes)"); };
  const auto length = req.contentLength();
  // A declared length over the limit is refused before a byte is read. An upload without a length
  // is counted in the loop below.
  if (length && *length > opts_.maxItemBytes) {
    tooLarge();
    return;
  }
  int64_t t = now();
  std::string itemID = randomHex(16);
  if (itemID.empty()) {
    fail(res, 500, "random source failed");
    return;
  }

  // Room is reserved before the bytes are taken: the declared length at
  // once, an upload without one as its bytes arrive. Two uploads at once
  // never both get the last of it. What is not used goes back as the item
  // is stored, or when the upload fails; a reservation whose process died
  // runs out with its lease.
  const RelayStore::ReserveCaps caps{static_cast<int64_t>(opts_.maxPendingBytes),
                                     static_cast<int64_t>(opts_.maxSenderBytes),
                                     static_cast<int64_t>(opts_.maxTotalBytes), opts_.maxPendingItems};
  RelayStore::Reserve verdict = RelayStore::Reserve::Reserved;
  // Adds bytes to this upload's reservation and moves its expiry to leaseSeconds from now, so
  // reserve(0) is a pure renewal. An Error means the store failed; whether there was room is in
  // `verdict`, which must be read after each call.
  auto reserve = [&](uint64_t bytes) -> Error {
    int64_t at = now();
    return store_->reserveBytes(itemID, id, peer, static_cast<int64_t>(bytes), at - opts_.itemLifetime, at,
                                at + opts_.leaseSeconds, caps, verdict);
  };
  // Gives the reserved room back on every way out until `ended` is set. It is created before the
  // first reserve(), so a call that fails there is covered too. It refers to itemID and the store,
  // and both must outlive it.
  struct Reservation {
    RelayStore& store;
    const std::string& id;
    bool ended = false;
    ~Reservation() {
      if (!ended) store.releaseReservation(id);
    }
  } reservation{*store_, itemID};
  auto full = [&] {
    switch (verdict) {
      case RelayStore::Reserve::TooManyItems: fail(res, 507, "the recipient's relay inbox holds too many items"); break;
      case RelayStore::Reserve::SenderFull: fail(res, 507, "this device has too much waiting at the relay"); break;
      case RelayStore::Reserve::RelayFull: fail(res, 507, "the relay's storage is full"); break;
      default: fail(res, 507, "the recipient's relay inbox is full"); break;
    }
  };
  uint64_t reserved = length ? *length : 0;
  if (storeFailed(reserve(reserved), res)) return;
  if (verdict != RelayStore::Reserve::Reserved) return full();

  std::unique_ptr<ItemBodyWriter> body;
  if (storeFailed(store_->newItemBody(itemID, t, body), res)) return;
  uint64_t total = 0;
  std::string problem;
  int status = 0;
  std::vector<char> buf(256 * 1024);
  // A third of the lease: with 60 s a renewal is due every 20 s, so one that fails can be repeated
  // before the lease runs out.
  auto renewEvery = std::chrono::milliseconds(opts_.leaseSeconds * 1000 / 3);
  auto nextRenew = std::chrono::steady_clock::now() + renewEvery;
  for (;;) {
    long long k = req.readBody(buf.data(), buf.size());
    if (k == 0) break;
    if (k < 0) {
      if (req.bodyError() == "http: request body too large") status = 413;
      else status = 400, problem = "item upload broken off: " + req.bodyError();
      break;
    }
    total += static_cast<uint64_t>(k);
    if (total > opts_.maxItemBytes) {
      status = 413;
      break;
    }
    // Happens only without a declared length. Example with a step of 100 and a limit of 250: 200
    // are reserved and 210 have arrived, so need is 10 and step is max(10, min(100, 50)) = 50,
    // which ends exactly at the limit. If 50 does not fit, 10 is tried.
    if (total > reserved) {
      // Without a length: a step more, or just what arrived when the step
      // does not fit any more.
      uint64_t need = total - reserved;
      uint64_t step = std::max(need, std::min<uint64_t>(kReserveStep, opts_.maxItemBytes - reserved));
      Error e = reserve(step);
      // The assignment inside the call matters: step must be what was really reserved, because it
      // is added to `reserved` below.
      if (!e && verdict != RelayStore::Reserve::Reserved && step > need) e = reserve(step = need);
      if (e) {
        status = 500, problem = e.message();
        break;
      }
      if (verdict != RelayStore::Reserve::Reserved) {
        status = 507;
        break;
      }
      reserved += step;
      nextRenew = std::chrono::steady_clock::now() + renewEvery;
    } else if (std::chrono::steady_clock::now() >= nextRenew) {
      // A store error here is only logged and the upload goes on, with another try a third of a
      // lease later. A refusal ends it, as its room is no longer held.
      if (Error e = reserve(0)) logLine("storage error: " + e.message());
      else if (verdict != RelayStore::Reserve::Reserved) {
        status = 507;  // it had run out, and the room has gone meanwhile
        break;
      }
      nextRenew = std::chrono::steady_clock::now() + renewEvery;
    }
    // Written only after the room for these bytes is reserved, so what is stored never runs ahead
    // of what was counted.
    if (Error e = body->write(buf.data(), static_cast<size_t>(k))) {
      status = 500;
      problem = e.message();
      break;
    }
  }
  ItemRecord item{itemID, bond.bondID, id, peer, name, static_cast<int64_t>(total), t, false};
  if (!status) {
    // A committed item counts for itself, so the guard must no longer release anything. When the
    // commit fails, `ended` stays false and the room goes back on return.
    if (Error e = body->commit(item)) status = 500, problem = e.message();
    else reservation.ended = true;  // the item took its place
  }
  body.reset();  // an uncommitted body goes here
  if (status) {
    if (status == 413) tooLarge();
    else if (status == 507) full();
    else if (status == 400) fail(res, 400, problem);
    else storeFailed(Error(problem), res);
    return;
  }
  // Comes after the commit, so the recipient's poll finds the item when it looks.
  wake(peer);
  reply(res, json{{"ok", true}, {"id", itemID}, {"size", total}});
}

bool RelayServer::handlePending(Exchange& x) {
  Request& req = x.request();
  Response& res = x.response();
  std::string id = req.header("X-Device-Id"), secret = req.header("X-Device-Secret");
  if (!authDevice(req, bodyHash(""), id, secret, "", "", res)) return true;
  auto deadline = SteadyClock::now() + waitOf(req);
  longPoll(x, id, deadline, [this, &res, id](bool last) {
    std::vector<ItemRecord> items;
    int64_t t = now();
    // Leaves out items past their lifetime; t lets the store tell which leases still run, as an
    // item being downloaded is not listed.
    if (storeFailed(store_->pendingItems(id, t - opts_.itemLifetime, t, items), res)) return true;
    if (items.empty() && !last) return false;
    // Remembers sender names for this reply: ten items from one device cost one lookup instead of
    // ten.
    std::map<std::string, std::string> names;
    json list = json::array();
    for (const auto& it : items) {
      auto n = names.find(it.fromID);
      if (n == names.end()) {
        std::optional<DeviceRecord> d;
        if (storeFailed(store_->getDevice(it.fromID, d), res)) return true;
        n = names.emplace(it.fromID, d ? d->name : "").first;
      }
      list.push_back(
          json{{"id", it.id}, {"name", it.name}, {"from_name", n->second}, {"size", it.size}, {"bond_id", it.bondID}});
    }
    reply(res, json{{"ok", true}, {"items", list}});
    return true;
  });
  return false;
}

void RelayServer::handleGet(Request& req, Response& res) {
  std::string id = req.header("X-Device-Id"), secret = req.header("X-Device-Secret");
  if (!authDevice(req, bodyHash(""), id, secret, "", "", res)) return;
  std::string itemID = req.query("id");
  std::optional<ItemRecord> item;
  // An empty id skips the lookup and leaves item unset, so it gets the same 404 as an unknown one.
  if (!itemID.empty() && storeFailed(store_->getItem(itemID, item), res)) return;
  // Another device's item is answered exactly like one that does not exist.
  if (!item || item->toID != id || item->fetched || item->created <= now() - opts_.itemLifetime) {
    fail(res, 404, "no such item");
    return;
  }
  // Answered from the record alone, before any lease is taken, so asking for the size leaves the
  // item listed.
  if (res.isHead()) {
    res.setHeader("Content-Type", "application/octet-stream");
    res.setHeader("Cache-Control", "no-store");
    res.setHeader("Content-Length", std::to_string(item->size));
    return;
  }
  // The item goes out under a lease: not listed while this download runs,
  // fetched once all of it has been written, listed again when the download
  // breaks off or this process dies (the lease then runs out). A recipient
  // that asks for acknowledgement keeps the lease until it acknowledges.
  const bool ack = req.query("ack") == "1";
  std::string lease = randomHex(16);
  if (lease.empty()) {
    fail(res, 500, "random source failed");
    return;
  }
  int64_t t = now();
  bool claimed = false;
  if (storeFailed(store_->leaseItem(item->id, id, lease, t - opts_.itemLifetime, t, t + opts_.leaseSeconds, claimed),
                  res))
    return;
  std::unique_ptr<ItemBodyReader> body;
  Error openErr;
  if (claimed) openErr = store_->openItemBody(item->id, body);
  // Not claimed means that another download holds the item or it went away since the lookup. If
  // the lease was won but the body did not open, the lease is returned so the item is not blocked
  // until it expires. storeFailed() writes the 500 for an error, and the 404 is sent only without
  // one, so there is a single reply.
  if (!claimed || !body) {
    if (claimed) store_->releaseLease(item->id, lease);
    if (!storeFailed(openErr, res)) fail(res, 404, "no such item");
    return;
  }
  res.setHeader("Content-Type", "application/octet-stream");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("Content-Length", std::to_string(body->size()));

  auto renewEvery = std::chrono::milliseconds(opts_.leaseSeconds * 1000 / 3);
  auto nextRenew = std::chrono::steady_clock::now() + renewEvery;
  // Called after each piece and mostly just a look at the clock; the store is asked once per third
  // of a lease.
  auto renew = [&] {
    if (std::chrono::steady_clock::now() < nextRenew) return;
    bool held = false;
    if (Error e = store_->renewLease(item->id, lease, now() + opts_.leaseSeconds, held))
      logLine("storage error: " + e.message());
    nextRenew = std::chrono::steady_clock::now() + renewEvery;
  };
  // The size of one sendFile() call. A 2.5 MiB item goes out as 1, 1 and 0.5 MiB with renew() in
  // between; sent in one call, a slow transfer could outlast its lease.
  constexpr uint64_t kSlice = 1024 * 1024;
  uint64_t size = static_cast<uint64_t>(body->size()), sent = 0;
  bool ok = true;
  // A body with a descriptor is sent from the file directly; one without, marked by a negative fd,
  // is copied through a buffer.
  if (body->fd() >= 0) {
    while (ok && sent < size) {
      uint64_t n = std::min(kSlice, size - sent);
      ok = res.sendFile(body->fd(), sent, n);
      sent += n;
      renew();
    }
  } else {
    std::vector<char> buf(256 * 1024);
    while (ok && sent < size) {
      long long k = body->read(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), size - sent)));
      // An end before `size` bytes is a failure as well: Content-Length has already promised them,
      // and the item must not be marked as fetched.
      if (k <= 0) {
        if (k < 0) logLine("storage error: " + body->error());
        ok = false;
        break;
      }
      ok = res.write(std::string_view(buf.data(), static_cast<size_t>(k)));
      sent += static_cast<uint64_t>(k);
      renew();
    }
  }
  // The flush is part of success: until it returns true, the last bytes may not have been written
  // out, and marking the item fetched would be too early.
  ok = ok && sent == size && res.flush();
  body.reset();
  // The item is not settled yet. The lease is stretched to ackLeaseSeconds and handleAck()
  // decides; if no acknowledgement comes, the lease runs out and the item is listed again.
  if (ok && ack) {
    bool held = false;
    if (Error e = store_->renewLease(item->id, lease, now() + opts_.ackLeaseSeconds, held))
      logLine("storage error: " + e.message());
    return;
  }
  if (ok) {
    bool done = false;
    if (Error e = store_->finishFetch(item->id, lease, done)) logLine("storage error: " + e.message());
    return;
  }
  // The download broke off. Releasing the lease lists the item again, and the wake-up lets a
  // waiting poll of the same device see it without delay.
  if (Error e = store_->releaseLease(item->id, lease)) logLine("storage error: " + e.message());
  wake(id);
}

// The part that handleAck() and handleDelete() share: read the body, authenticate, find the item.
// On false the reply has been written. Unlike handleGet() it lets an item through that is already
// fetched, since a repeated acknowledgement must still find it.
bool RelayServer::recipientCall(Request& req, Response& res, json& j, std::string& deviceID,
                                std::optional<ItemRecord>& item) {
  std::string hash, secret, itemID;
  if (!readJSONBody(req, res, j, hash) || !textField(j, "device_id", deviceID, res) ||
      !textField(j, "device_secret", secret, res) || !textField(j, "id", itemID, res))
    return false;
  if (!authDevice(req, hash, deviceID, secret, "", "", res)) return false;
  if (itemID.empty()) {
    fail(res, 400, "item id required");
    return false;
  }
  if (storeFailed(store_->getItem(itemID, item), res)) return false;
  // Another device's item is answered exactly like one that does not exist.
  if (!item || item->toID != deviceID || item->created <= now() - opts_.itemLifetime) {
    fail(res, 404, "no such item");
    return false;
  }
  return true;
}

void RelayServer::handleAck(Request& req, Response& res) {
  json j;
  std::string id;
  std::optional<ItemRecord> item;
  if (!recipientCall(req, res, j, id, item)) return;
  // Three outcomes, with both flags checked for type before anything changes. {"refused":true}
  // refuses the item, {"stored":false} returns it for another try, and neither flag, or
  // {"stored":true}, settles it. Null counts as absent.
  auto stored = j.find("stored");
  if (stored != j.end() && !stored->is_null() && !stored->is_boolean()) {
    fail(res, 400, "bad JSON: stored must be true or false");
    return;
  }
  auto refused = j.find("refused");
  if (refused != j.end() && !refused->is_null() && !refused->is_boolean()) {
    fail(res, 400, "bad JSON: refused must be true or false");
    return;
  }
  if (refused != j.end() && refused->is_boolean() && refused->get<bool>()) {
    if (stored != j.end() && stored->is_boolean() && stored->get<bool>()) {
      fail(res, 400, "bad JSON: a refused item is not stored");
      return;
    }
    // Refused there: its bytes go now, the sender learns it from the status.
    // Repeated, or after it was stored, it changes nothing.
    bool done = false;
    // `done` is not looked at on purpose of the rule above: a repeat gets the same ok as the first
    // call.
    if (storeFailed(store_->refuseItem(item->id, id, done), res)) return;
    reply(res, json{{"ok", true}});
    return;
  }
  if (stored != j.end() && stored->is_boolean() && !stored->get<bool>()) {
    // Not stored there: listed again for the next try.
    if (storeFailed(store_->returnItem(item->id, id), res)) return;
    wake(id);
    reply(res, json{{"ok", true}});
    return;
  }
  // An acknowledgement repeated because its reply was lost finds the item
  // settled already: it is answered the same.
  bool done = false;
  if (storeFailed(store_->settleItem(item->id, id, done), res)) return;
  reply(res, json{{"ok", true}});
}

void RelayServer::handleDelete(Request& req, Response& res) {
  json j;
  std::string id;
  std::optional<ItemRecord> item;
  if (!recipientCall(req, res, j, id, item)) return;
  bool found = false;
  // An item that vanished between the lookup and this call still gets ok, as the result is what
  // the recipient asked for. One already gone at the lookup gets the 404 of recipientCall().
  if (storeFailed(store_->deleteItem(item->id, id, found), res)) return;
  reply(res, json{{"ok", true}});
}

void RelayServer::handleItemStatus(Request& req, Response& res) {
  std::string id = req.header("X-Device-Id"), secret = req.header("X-Device-Secret");
  if (!authDevice(req, bodyHash(""), id, secret, "", "", res)) return;
  std::string itemID = req.query("id");
  std::optional<ItemRecord> item;
  if (!itemID.empty() && storeFailed(store_->getItem(itemID, item), res)) return;
  // Either end may ask: the sender to learn whether its item arrived, the recipient about its own.
  // Anyone else gets the same 404 as for an unknown id.
  if (!item || (item->fromID != id && item->toID != id) || item->created <= now() - opts_.itemLifetime) {
    fail(res, 404, "no such item");
    return;
  }
  // Tested ahead of `fetched`, so a refused item is reported as not delivered whatever that flag
  // says.
  if (item->refused) {
    reply(res, json{{"ok", true}, {"delivered", false}, {"refused", true}});
    return;
  }
  reply(res, json{{"ok", true}, {"delivered", item->fetched}});
}

void RelayServer::handleUnpair(Request& req, Response& res) {
  json j;
  std::string hash, id, secret, bondID, token;
  if (!readJSONBody(req, res, j, hash) || !textField(j, "device_id", id, res) ||
      !textField(j, "device_secret", secret, res) || !textField(j, "bond_id", bondID, res) ||
      !textField(j, "token", token, res))
    return;
  if (!authDevice(req, hash, id, secret, "", "", res)) return;
  BondRecord bond;
  // Either end may dissolve the bond, but needs its token in addition to its own secret. The one
  // record serves both devices, so deleting it ends the pairing for the other as well.
  if (!checkBond(id, bondID, token, bond, res)) return;
  std::vector<std::string> dropped;
  if (storeFailed(store_->deleteBond(bond.bondID, dropped), res)) return;
  reply(res, json{{"ok", true}});
}

// Needs no device and asks the store itself, so a process whose database has gone reports 503
// although it still accepts connections. While draining, serve() answers 503 before this runs.
void RelayServer::handleHealth(Request&, Response& res) {
  if (Error e = store_->ping()) {
    logLine("health check: " + e.message());
    fail(res, 503, "store not answering");
    return;
  }
  reply(res, json{{"ok", true}});
}

}  // namespace vs::relay
