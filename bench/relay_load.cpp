// Load generator for the relay service: thousands of devices over HTTP/1.1
// keep-alive connections on Boost.Asio, each connection bound to one of the
// source addresses it is given (the relay limits connections per address).
// Devices hold secrets only (no keys); the first call registers a device.
//
// One run, in steps, with a JSON summary on standard output at the end
// (progress on standard error):
//   1. pairing: each of the wake sample's waiting devices hosts a pairing
//      that a sender of its own joins through another instance (when there
//      are two), and each transfer pair the same way;
//   2. park: every device sends GET /v1/xfer/pending?wait=25 and asks again
//      as each poll returns; "parked" is the moment every first poll has been
//      written, none has been answered and the relays' CPU time stands
//      still; then their VmRSS, VmHWM and open descriptors are read;
//   3. wake: items go to the sample, spread over the given time, each
//      through the other instance than the one its recipient waits on; for
//      each, the time from the upload's reply (and from its last byte
//      written) to the recipient's poll returning with it; the recipient
//      deletes it and waits again;
//   4. once every device's first poll has been answered the polls end
//      (their connections closed);
//   5. transfers: every transfer sender uploads its item at once, then every
//      recipient downloads its item at once (checked byte for byte); the
//      relays' VmRSS is sampled meanwhile.
//
//   veltosend_relay_load --relay 10.77.0.1:8787[,10.77.0.1:8788] --pids P[,Q]
//       --sources 10.77.16.1 --source-count 320 [--devices 10000]
//       [--wake-items 500] [--wake-seconds 15] [--transfers 1000]
//       [--transfer-size 1048576] [--threads 4] [--tag run1]
#include <utility>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// std::exit does not unwind the stack, which is fine for its callers: parseArgs runs before Bench
// has started any thread.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_load: %s\n", what.c_str());
  std::exit(1);
}

void note(const std::string& s) {
  std::fprintf(stderr, "[relay_load] %s\n", s.c_str());
  std::fflush(stderr);
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ------------------------------------------------------------------ /proc

struct ProcSample {
  // These stay 0 when the process cannot be read, so a wrong pid shows up as zeros in the summary
  // and not as an error.
  long rssKiB = 0, hwmKiB = 0;
  long fds = 0;
  long long cpuTicks = 0;
};

// strtol skips the blanks after the name and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
// `name` must include its colon; a missing field gives 0.
long statusField(const std::string& text, const char* name) {
  auto p = text.find(name);
  if (p == std::string::npos) return 0;
  return std::strtol(text.c_str() + p + std::strlen(name), nullptr, 10);
}

// Reads memory from status and CPU time from stat. Counting descriptors walks a whole directory,
// one entry per open connection, so callers that sample often pass withFds as false.
ProcSample sampleProc(int pid, bool withFds) {
  ProcSample s;
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::stringstream ss;
  ss << st.rdbuf();
  s.rssKiB = statusField(ss.str(), "VmRSS:");
  s.hwmKiB = statusField(ss.str(), "VmHWM:");
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last ')' and not from the start of the line.
  auto close = line.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(line.substr(close + 2));
    std::string f;
    long long utime = 0, stime = 0;
    // The first word after the name is field 3 (the state), hence the start at 3. Fields 14 and 15
    // are the user and system time in clock ticks, counted from 1 as in the proc manual.
    for (int i = 3; i <= 15 && rest >> f; ++i) {
      if (i == 14) utime = std::atoll(f.c_str());
      if (i == 15) stime = std::atoll(f.c_str());
    }
    s.cpuTicks = utime + stime;
  }
  if (withFds) {
    std::error_code ec;
    // The error_code overloads keep a process that has gone, or a directory that may not be read,
    // from throwing; the count then stays at what was reached, possibly 0.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++s.fds;
  }
  return s;
}

// ------------------------------------------------------------------ HTTP

struct Reply {
  // 0 means that no status line has been parsed yet. Conn::fail relies on this to decide whether a
  // request may be sent again.
  int status = 0;
  std::string body;        // up to kKeepBody bytes
  uint64_t bodyBytes = 0;  // all of it
  bool mismatch = false;   // differs from the expected body
  std::string error;       // transport failure: no complete reply
  bool refused = false;    // the connection was refused
  Clock::time_point sentAt;  // the request's last byte written
};

// Caps what each connection holds of a reply. JSON replies are parsed from this kept part, so one
// larger than 256 KiB would fail to parse; bodyBytes still counts everything.
constexpr size_t kKeepBody = 256 * 1024;

bool iequalsPrefix(const std::string& line, const char* name) {
  size_t n = std::strlen(name);
  if (line.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// Hands out consecutive IPv4 addresses in turn. Connections on different threads share it, hence
// the atomic counter; 10,000 successive calls over 320 addresses use each one 31 or 32 times.
class Sources {
 public:
  Sources(const std::string& first, int count) {
    auto a = asio::ip::make_address_v4(first).to_uint();
    for (int i = 0; i < count; ++i) addrs_.push_back(asio::ip::address_v4(a + static_cast<uint32_t>(i)));
  }
  // The modulo needs at least one address, which parseArgs ensures by refusing a count below 1.
  asio::ip::address_v4 next() { return addrs_[next_++ % addrs_.size()]; }

 private:
  std::vector<asio::ip::address_v4> addrs_;
  std::atomic<size_t> next_{0};
};

// One keep-alive connection, one request at a time; it connects (again)
// when a call finds it closed.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Done = std::function<void(Reply&)>;
  // The strand is the socket's own executor, so completion handlers run on it without being
  // wrapped, and the fields below need no lock although several threads run the io_context.
  Conn(asio::io_context& io, tcp::endpoint remote, Sources& src)
      : sock_(asio::make_strand(io)), remote_(remote), src_(src) {}

  // `body` (if any) must outlive the call; `expect`, if given, is what the
  // reply's body must equal (compared as it arrives, not kept). `written`
  // runs once the request's last byte has been written. Everything of one
  // connection runs on its strand.
  void call(std::string head, const std::string* body, const std::string* expect, Done done,
            std::function<void()> written = {}) {
    // dispatch runs the lambda at once when already on the strand, as when a done callback makes
    // the next call. That call resets reply_, so a callback must not use its Reply after calling
    // again on the same connection. A call made before the previous one is done would overwrite
    // its state.
    asio::dispatch(sock_.get_executor(), [self = shared_from_this(), head = std::move(head), body, expect,
                                          done = std::move(done), written = std::move(written)]() mutable {
      self->head_ = std::move(head);
      self->body_ = body;
      self->expect_ = expect;
      self->done_ = std::move(done);
      self->written_ = std::move(written);
      self->reply_ = Reply{};
      self->retried_ = false;
      self->start();
    });
  }

  // Closes the connection; `retire`: for good, a later call fails at once.
  void close(bool retire = false) {
    // A request still in progress ends with an error through fail, so its done callback runs even
    // when the connection is closed from this side.
    asio::dispatch(sock_.get_executor(), [self = shared_from_this(), retire] {
      if (retire) self->retired_ = true;
      self->closeNow();
    });
  }

 private:
  // The error_code overloads make this harmless on a socket that is already closed or was never
  // connected; fail and finish call it without checking.
  void closeNow() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  void start() {
    // The callback still runs, with an error in the reply, so a caller that counts completions is
    // not left waiting.
    if (retired_) return fail(asio::error::operation_aborted, false);
    if (sock_.is_open()) {
      // An open socket says nothing about the server's end, which may have closed it while idle.
      // reused_ records that risk so that fail can try once more.
      reused_ = true;
      write();
      return;
    }
    reused_ = false;
    boost::system::error_code ec;
    sock_.open(tcp::v4(), ec);
    // Port 0 lets the kernel pick the local port. Each new connection takes the next source
    // address, so a device that reconnects usually comes from another one.
    if (!ec) sock_.bind(tcp::endpoint(src_.next(), 0), ec);
    if (ec) return fail(ec, false);
    sock_.async_connect(remote_, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->fail(ec, ec == asio::error::connection_refused);
      // Without this, Nagle's algorithm could hold back a small last segment until earlier data is
      // acknowledged, which would distort the wake times. A failure to set it is ignored.
      self->sock_.set_option(tcp::no_delay(true), ec);
      self->write();
    });
  }

  void write() {
    // The buffers only point at head_ and the caller's body. Both stay unchanged until the reply
    // is complete, so a retry can send them again.
    std::vector<asio::const_buffer> bufs{asio::buffer(head_)};
    if (body_) bufs.push_back(asio::buffer(*body_));
    asio::async_write(sock_, bufs, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) return self->fail(ec, false);
      self->reply_.sentAt = Clock::now();
      // The callback is taken out before it runs, so a request that was written, failed and was
      // sent again on a new connection is still counted once.
      if (self->written_) std::exchange(self->written_, {})();
      self->readHead();
    });
  }

  void readHead() {
    // This may read beyond the blank line. n covers the head including that line; whatever follows
    // stays in in_ as the start of the body.
    asio::async_read_until(sock_, in_, "\r\n\r\n", [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec) return self->fail(ec, false);
      self->parseHead(n);
    });
  }

  void parseHead(size_t n) {
    std::string head(asio::buffers_begin(in_.data()), asio::buffers_begin(in_.data()) + static_cast<long>(n));
    in_.consume(n);
    std::istringstream is(head);
    std::string line;
    std::getline(is, line);
    // "HTTP/1.1 200" is 12 characters long and its status starts at offset 9; a shorter first line
    // cannot hold a status.
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) return fail(asio::error::invalid_argument, false);
    reply_.status = std::atoi(line.c_str() + 9);
    // These belong to one reply and would otherwise carry over from the last one on this
    // connection. A reply with neither a length nor chunks is taken as having no body.
    length_ = 0;
    closeAfter_ = false;
    chunked_ = false;
    while (std::getline(is, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // 15 is the length of "content-length:"; strtoull skips the blank after it.
      if (iequalsPrefix(line, "content-length:")) length_ = std::strtoull(line.c_str() + 15, nullptr, 10);
      else if (iequalsPrefix(line, "transfer-encoding:")) chunked_ = line.find("chunked") != std::string::npos;
      else if (iequalsPrefix(line, "connection:") && line.find("close") != std::string::npos) closeAfter_ = true;
    }
    got_ = 0;
    // Chunked framing is looked at first, so a Content-Length in the same head has no effect.
    if (chunked_) return readChunkSize();
    takeBuffered();
  }

  // A chunked body: each chunk's size line, its bytes and their line end;
  // the last chunk (size 0) is followed by an empty line.
  void readChunkSize() {
    asio::async_read_until(sock_, in_, "\r\n", [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec) return self->fail(ec, false);
      std::string line(asio::buffers_begin(self->in_.data()), asio::buffers_begin(self->in_.data()) + static_cast<long>(n));
      self->in_.consume(n);
      // The size is hexadecimal and parsing stops at the first other character: "400" is 1024
      // bytes, so readChunk is asked for 1026, the two more being the CRLF after the data.
      uint64_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0) {
        return asio::async_read_until(self->sock_, self->in_, "\r\n",
                                      [self](boost::system::error_code ec, size_t n) {
                                        if (ec) return self->fail(ec, false);
                                        self->in_.consume(n);
                                        self->finish();
                                      });
      }
      self->readChunk(size + 2);
    });
  }

  // Uses up what is buffered, then reads more until nothing is left of this chunk. Bytes of the
  // next chunk that arrived early stay in in_ for readChunkSize.
  void readChunk(uint64_t left) {  // the chunk's bytes and its CRLF
    size_t avail = std::min<uint64_t>(in_.size(), left);
    if (avail) {
      std::string part(asio::buffers_begin(in_.data()), asio::buffers_begin(in_.data()) + static_cast<long>(avail));
      in_.consume(avail);
      // The last two bytes are the CRLF and must not count as body. With left 1026 and 1025 bytes
      // at hand, 1024 are data and one is half of the CRLF; the next round has left 1 and passes
      // on no data.
      size_t data = left > 2 ? std::min<uint64_t>(avail, left - 2) : 0;
      take(part.data(), data);
      left -= avail;
    }
    if (left == 0) return readChunkSize();
    asio::async_read(sock_, in_, asio::transfer_at_least(1), [self = shared_from_this(), left](boost::system::error_code ec, size_t) {
      if (ec) return self->fail(ec, false);
      self->readChunk(left);
    });
  }

  // Both framings deliver their body bytes here, in order. got_ is the offset of this piece in the
  // body, so it must be advanced after the comparison.
  void take(const char* p, size_t k) {
    if (expect_) {
      // The length test comes first, so memcmp does not read beyond the end of the expected body
      // when the reply is longer.
      if (got_ + k > expect_->size() || std::memcmp(expect_->data() + got_, p, k) != 0) reply_.mismatch = true;
    }
    if (reply_.body.size() < kKeepBody) reply_.body.append(p, std::min(k, kKeepBody - reply_.body.size()));
    got_ += k;
  }

  // Body bytes that came in together with the head are taken from in_ before the socket is read
  // directly; skipping them would shift the rest of the body.
  void takeBuffered() {
    size_t avail = std::min<uint64_t>(in_.size(), length_ - got_);
    if (avail) {
      std::string part(asio::buffers_begin(in_.data()), asio::buffers_begin(in_.data()) + static_cast<long>(avail));
      in_.consume(avail);
      take(part.data(), part.size());
    }
    readBody();
  }

  // Reads straight into chunk_, bypassing in_, and asks for no more than is missing, so it cannot
  // run into the next reply. A length of 0 finishes without touching the socket.
  void readBody() {
    if (got_ >= length_) return finish();
    chunk_.resize(64 * 1024);
    size_t want = std::min<uint64_t>(chunk_.size(), length_ - got_);
    sock_.async_read_some(asio::buffer(chunk_.data(), want),
                          [self = shared_from_this()](boost::system::error_code ec, size_t k) {
                            if (ec) return self->fail(ec, false);
                            self->take(self->chunk_.data(), k);
                            self->readBody();
                          });
  }

  void finish() {
    reply_.bodyBytes = got_;
    // take finds wrong or surplus bytes; a body that is right but too short is only noticed here.
    if (expect_ && got_ != expect_->size()) reply_.mismatch = true;
    // Closed before the callback runs, so that a call made inside it opens a new connection.
    if (closeAfter_) closeNow();
    // Moved out first, because the callback may start the next call, which sets done_ again while
    // this one is still running.
    auto done = std::move(done_);
    done(reply_);
  }

  void fail(boost::system::error_code ec, bool refused) {
    closeNow();
    // Left-over bytes of the broken connection would otherwise be parsed as the head of the first
    // reply on the next one.
    in_.consume(in_.size());
    // A kept-alive connection the server closed meanwhile: once more on a new one.
    if (reused_ && !retried_ && !retired_ && reply_.status == 0 &&
        (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe)) {
      retried_ = true;
      // The socket is closed by now, so start connects anew and clears reused_. Together with
      // retried_ this limits a call to one repetition.
      return start();
    }
    reply_.error = ec.message();
    reply_.refused = refused;
    auto done = std::move(done_);
    done(reply_);
  }

  tcp::socket sock_;
  tcp::endpoint remote_;
  Sources& src_;
  std::string head_;
  const std::string* body_ = nullptr;
  const std::string* expect_ = nullptr;
  Done done_;
  std::function<void()> written_;
  Reply reply_;
  asio::streambuf in_;
  std::vector<char> chunk_;
  uint64_t length_ = 0, got_ = 0;
  bool closeAfter_ = false, chunked_ = false, reused_ = false, retried_ = false, retired_ = false;
};

// ------------------------------------------------------------------ devices

struct Device {
  std::string id, secret;
  int instance = 0;  // where it waits / hosts
  // Set by pairOne on both devices of a pair to the same values; putHead sends the sender's copy
  // with each upload.
  std::string bondID, token;
  std::shared_ptr<Conn> conn;
};

// GET requests carry the device's credentials in headers; the JSON requests carry them in the
// body, through identity().
std::string getHead(const std::string& target, const Device& d) {
  return "GET " + target + " HTTP/1.1\r\nHost: relay\r\nX-Device-Id: " + d.id + "\r\nX-Device-Secret: " + d.secret +
         "\r\n\r\n";
}

// Callers append the JSON to the returned head and pass no separate body. The connection then owns
// the whole request, and `length` must be the exact byte count of what is appended.
std::string postJSONHead(const std::string& path, size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

json identity(const Device& d, const char* kind) {
  return json{{"device_id", d.id}, {"device_secret", d.secret}, {"kind", kind}, {"name", "bench " + d.id}};
}

// The bond and the credentials are the sender's, and only the id is taken from the recipient. The
// data itself is passed to Conn::call as the body and must be `length` bytes long.
std::string putHead(const Device& from, const Device& to, const std::string& name, size_t length) {
  return "POST /v1/xfer/put HTTP/1.1\r\nHost: relay\r\nX-Device-Id: " + from.id + "\r\nX-Device-Secret: " +
         from.secret + "\r\nX-Bond-Id: " + from.bondID + "\r\nX-Bond-Token: " + from.token + "\r\nX-To-Device: " +
         to.id + "\r\nX-Filename: " + name + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// With exceptions turned off, a body that is no JSON becomes an empty object, so callers can use
// value() with a default even after a transport failure.
json parseBody(const Reply& r) {
  json j = json::parse(r.body, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

// Waits for a condition with a deadline, looking every `every`.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds deadline, std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  // The condition is tested before the deadline, so one that already holds succeeds at any
  // deadline. This blocks its thread and is meant for the main thread, while the io threads make
  // the progress it waits for.
  auto until = Clock::now() + deadline;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// What went wrong, counted by kind.
struct Errors {
  // Callbacks on different io threads report at the same moment, so both the map and the total
  // change under this lock.
  std::mutex mu;
  std::map<std::string, long> counts;
  long total = 0;
  void add(const std::string& what) {
    std::lock_guard lk(mu);
    ++counts[what];
    ++total;
  }
  json toJSON() {
    std::lock_guard lk(mu);
    json j = json::object();
    for (auto& [k, v] : counts) j[k] = v;
    return j;
  }
};

// Takes seconds and gives milliseconds; the copy is needed for sorting. The index is q times n,
// rounded down: for 500 values p50 is v[250] and p99 is v[495]. An empty input gives just n = 0.
json percentiles(std::vector<double> v) {
  if (v.empty()) return json{{"n", 0}};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  return json{{"n", v.size()}, {"p50_ms", at(0.50) * 1e3}, {"p99_ms", at(0.99) * 1e3}, {"max_ms", v.back() * 1e3}};
}

struct Options {
  std::vector<tcp::endpoint> relays;
  std::vector<int> pids;
  std::string firstSource;
  int sourceCount = 0;
  int devices = 10000;
  int wakeItems = 500;
  double wakeSeconds = 15;
  int transfers = 1000;
  size_t transferSize = 1 << 20;
  int threads = 4;
  // The number of pairings under way at once; there is no command-line option for it.
  int pairConcurrency = 64;
  // Part of every device id, so runs with different tags use different devices on the same relays.
  std::string tag = "r";
};

Options parseArgs(int argc, char** argv) {
  Options o;
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string p;
    while (std::getline(ss, p, ',')) out.push_back(p);
    return out;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so arguments are consumed in pairs, and a lone last argument is
    // refused before its name is looked at.
    if (i + 1 >= argc) die("missing value after " + a);
    std::string v = argv[++i];
    if (a == "--relay") {
      for (auto& hp : split(v)) {
        auto c = hp.rfind(':');
        if (c == std::string::npos) die("bad relay address " + hp);
        o.relays.emplace_back(asio::ip::make_address(hp.substr(0, c)), static_cast<uint16_t>(std::stoi(hp.substr(c + 1))));
      }
    } else if (a == "--pids") {
      for (auto& p : split(v)) o.pids.push_back(std::stoi(p));
    } else if (a == "--sources") o.firstSource = v;
    else if (a == "--source-count") o.sourceCount = std::stoi(v);
    else if (a == "--devices") o.devices = std::stoi(v);
    else if (a == "--wake-items") o.wakeItems = std::stoi(v);
    else if (a == "--wake-seconds") o.wakeSeconds = std::stod(v);
    else if (a == "--transfers") o.transfers = std::stoi(v);
    else if (a == "--transfer-size") o.transferSize = std::stoull(v);
    else if (a == "--threads") o.threads = std::stoi(v);
    else if (a == "--tag") o.tag = v;
    else die("unknown option " + a);
  }
  // Later code divides by the number of relays and by the number of sources, so neither may be 0.
  if (o.relays.empty() || o.firstSource.empty() || o.sourceCount < 1) die("--relay, --sources and --source-count are required");
  // Each item of the sample needs a waiting device of its own.
  if (o.wakeItems > o.devices) o.wakeItems = o.devices;
  return o;
}

// The main thread goes through the steps in run() and waits, while the io threads do the requests
// and report through atomics and locked members. Devices live in vectors that makeDevices fills
// once; later steps hold pointers and references into them, so these vectors must not grow
// afterwards.
class Bench {
 public:
  // The work guard keeps io_.run() from returning while nothing is pending, as before the first
  // request. The threads start in the body, when all members they may touch exist.
  explicit Bench(Options o) : o_(std::move(o)), src_(o_.firstSource, o_.sourceCount), work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < o_.threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() drops handlers that have not run, such as waiting timers. The threads must be joined
  // before the members are destroyed, since running handlers use them.
  ~Bench() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // The order matters: wake and transfer need the bonds made by pairAll, wake needs the polls that
  // park started, and endPolls clears those away before the transfers are measured.
  json run() {
    json out;
    out["devices"] = o_.devices;
    out["instances"] = o_.relays.size();
    makeDevices();
    out["pairing"] = pairAll();
    out["park"] = park();
    out["wake"] = wakeSample();
    out["polls"] = endPolls();
    out["transfer"] = transfer();
    out["errors"] = errors_.toJSON();
    out["error_total"] = errors_.total;
    return out;
  }

 private:
  size_t instances() const { return o_.relays.size(); }
  // With two relays this gives 1 for 0 and 0 for 1; with a single relay it gives 0 again, so both
  // sides of a pair share it.
  size_t other(size_t k) const { return (k + 1) % instances(); }

  // The role letter keeps the groups apart: with tag "run1", waiting device 7 is "brun1w7". No
  // connection is opened here; the first call does that.
  Device makeDevice(const std::string& role, int i, size_t instance) {
    Device d;
    d.id = "b" + o_.tag + role + std::to_string(i);
    d.secret = "bench-secret-" + d.id + "-0123456789";
    d.instance = static_cast<int>(instance);
    d.conn = std::make_shared<Conn>(io_, o_.relays[instance], src_);
    return d;
  }

  void makeDevices() {
    for (int i = 0; i < o_.devices; ++i) waiting_.push_back(makeDevice("w", i, static_cast<size_t>(i) % instances()));
    // The sample, spread over the devices; each with a sender on the other instance.
    int step = std::max(1, o_.devices / std::max(1, o_.wakeItems));
    // With 10,000 devices and 500 items the step is 20, so the sample is devices 0, 20, 40 up to
    // 9980. Because items never exceed devices, k * step stays in range and no device is picked
    // twice.
    for (int k = 0; k < o_.wakeItems; ++k) {
      int w = k * step;
      sample_.push_back(w);
      senders_.push_back(makeDevice("s", k, other(waiting_[w].instance)));
    }
    for (int j = 0; j < o_.transfers; ++j) {
      // Recipient j and sender j belong together; transfer() relies on the two lists having the
      // same index.
      recipients_.push_back(makeDevice("r", j, static_cast<size_t>(j) % instances()));
      tsenders_.push_back(makeDevice("t", j, other(static_cast<size_t>(j) % instances())));
    }
  }

  // One pairing: host creates on its instance, joiner joins on its own, host
  // collects (which confirms the bond).
  void pairOne(Device& host, Device& joiner, std::function<void(bool)> done) {
    // Three requests, each started from the reply to the one before, with `done` told the outcome
    // at the end. The devices are held by reference across all of them.
    auto body = std::make_shared<std::string>(identity(host, "desktop").dump());
    host.conn->call(postJSONHead("/v1/pair/create", body->size()) + *body, nullptr, nullptr,
                    [this, &host, &joiner, done, body](Reply& r) {
      json j = parseBody(r);
      if (r.status != 200 || !j.value("ok", false)) {
        errors_.add("pair/create " + std::to_string(r.status) + " " + r.error);
        return done(false);
      }
      json jb = identity(joiner, "phone");
      jb["code"] = j["code"];
      auto jbody = std::make_shared<std::string>(jb.dump());
      joiner.conn->call(postJSONHead("/v1/pair/join", jbody->size()) + *jbody, nullptr, nullptr,
                        [this, &host, &joiner, done, jbody, code = j["code"].get<std::string>()](Reply& r) {
        json j = parseBody(r);
        if (r.status != 200 || !j.value("ok", false)) {
          errors_.add("pair/join " + std::to_string(r.status) + " " + r.error + " " + r.body.substr(0, 80));
          return done(false);
        }
        // Stored on both sides before the host's last request, so the pair is ready for uploads
        // once `done` reports success.
        joiner.bondID = host.bondID = j["bond_id"];
        joiner.token = host.token = j["token"];
        host.conn->call(getHead("/v1/pair/status?code=" + code, host), nullptr, nullptr, [this, done](Reply& r) {
          json j = parseBody(r);
          if (r.status != 200 || !j.value("paired", false)) {
            errors_.add("pair/status " + std::to_string(r.status) + " " + r.error);
            return done(false);
          }
          done(true);
        });
      });
    });
  }

  json pairAll() {
    std::vector<std::pair<Device*, Device*>> todo;
    for (size_t k = 0; k < sample_.size(); ++k) todo.emplace_back(&waiting_[sample_[k]], &senders_[k]);
    for (size_t j = 0; j < recipients_.size(); ++j) todo.emplace_back(&recipients_[j], &tsenders_[j]);
    auto t0 = Clock::now();
    std::atomic<size_t> next{0}, finished{0}, ok{0};
    // Each launch takes the next pair, and each finished pairing launches another, failed or not.
    // So pairConcurrency chains run side by side until the list is used up; `next` may then pass
    // its end, which the bounds test handles.
    std::function<void()> launch = [&] {
      size_t i = next++;
      if (i >= todo.size()) return;
      pairOne(*todo[i].first, *todo[i].second, [&](bool good) {
        if (good) ++ok;
        ++finished;
        launch();
      });
    };
    for (int c = 0; c < o_.pairConcurrency; ++c) asio::post(io_, launch);
    if (!waitFor([&] { return finished.load() == todo.size(); }, std::chrono::seconds(120)))
      errors_.add("pairing did not finish in 120 s");
    double s = secondsSince(t0);
    note("paired " + std::to_string(ok.load()) + " of " + std::to_string(todo.size()) + " in " + std::to_string(s) + " s");
    // The transfer devices' connections are not needed until the transfers.
    for (auto& d : recipients_) d.conn->close();
    // Closed without retiring, so the first upload or download simply connects again.
    for (auto& d : tsenders_) d.conn->close();
    return json{{"pairs", todo.size()}, {"ok", ok.load()}, {"seconds", s}};
  }

  // ---------------------------------------------------------------- polls

  struct PollStats {
    // `written` counts first polls only. `answered` includes failures: it splits into `ok` and
    // `errors`, and `ok` into `atDeadline`, `woken` and `early`. `refused` is a part of `errors`.
    std::atomic<long> written{0}, answered{0}, firstAnswered{0}, ok{0}, atDeadline{0}, woken{0}, early{0},
        errors{0}, refused{0};
  } polls_;

  // w is an index into waiting_, not into the sample. poll and onPoll call each other for as long
  // as stopPolls_ is false, which keeps one poll open per device.
  void poll(int w, bool first) {
    if (stopPolls_) return;
    Device& d = waiting_[w];
    d.conn->call(
        getHead("/v1/xfer/pending?wait=25", d), nullptr, nullptr, [this, w, first](Reply& r) { onPoll(w, first, r); },
        [this, first] {
          if (first) ++polls_.written;
        });
  }

  void onPoll(int w, bool first, Reply& r) {
    // Taken before anything is parsed or locked, so this program's own work does not add to the
    // measured wake time.
    auto now = Clock::now();
    if (stopPolls_ && !r.error.empty()) return;  // closed by us
    ++polls_.answered;
    if (first) ++polls_.firstAnswered;
    if (!r.error.empty() || r.status != 200) {
      ++polls_.errors;
      if (r.refused) ++polls_.refused;
      errors_.add("poll " + std::to_string(r.status) + " " + r.error);
      if (!stopPolls_) {
        // Again after a pause: a failed poll counts, it does not spin.
        auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::seconds(1));
        // The handler holds the timer itself; without that copy the timer would be destroyed at
        // the end of this block and its wait cancelled.
        t->async_wait([this, w, t](boost::system::error_code) { poll(w, false); });
      }
      return;
    }
    ++polls_.ok;
    json j = parseBody(r);
    // A reply without an item list is treated as an empty one and so counts as a deadline or an
    // early answer below.
    const json& items = j.contains("items") ? j["items"] : json::array();
    double waited = std::chrono::duration<double>(now - r.sentAt).count();
    if (items.empty()) {
      // The polls ask for 25 s; one second of slack allows for timing differences. The wait is
      // counted from the request's last byte, so connecting is not included.
      if (waited >= 24.0) ++polls_.atDeadline;
      else {
        ++polls_.early;
        errors_.add("poll answered early with nothing");
      }
      return poll(w, false);
    }
    ++polls_.woken;
    Device& d = waiting_[w];
    for (const auto& it : items) {
      std::string name = it.value("name", "");
      if (name.rfind("wake", 0) == 0) {
        // The number in the name links an item to its upload: "wake37" came from senders_[37] and
        // has its times at index 37.
        int k = std::atoi(name.c_str() + 4);
        std::lock_guard lk(wakeMu_);
        // Only the first sight of an item counts. Should it be listed again in a later poll, its
        // time stays and woken_ is not raised twice.
        if (k >= 0 && static_cast<size_t>(k) < wokeAt_.size() && wokeAt_[k] == Clock::time_point{}) {
          wokeAt_[k] = now;
          ++woken_;
        }
      }
    }
    // Taken away, then waiting again.
    std::string id = items[0].value("id", "");
    json body{{"device_id", d.id}, {"device_secret", d.secret}, {"id", id}};
    auto s = std::make_shared<std::string>(body.dump());
    // Uses the connection the poll has just left free. The next poll starts from this reply,
    // whether or not the delete succeeded, so requests on the connection do not overlap.
    d.conn->call(postJSONHead("/v1/xfer/delete", s->size()) + *s, nullptr, nullptr, [this, w, s](Reply& r) {
      if (r.status != 200) errors_.add("delete " + std::to_string(r.status) + " " + r.error);
      poll(w, false);
    });
  }

  long long relaysCPU() {
    long long t = 0;
    for (int pid : o_.pids) t += sampleProc(pid, false).cpuTicks;
    return t;
  }

  // The entries are in the order of o_.pids; transfer() adds its peak values by that index.
  json relaysSample() {
    json a = json::array();
    for (int pid : o_.pids) {
      auto s = sampleProc(pid, true);
      a.push_back(json{{"pid", pid}, {"rss_kib", s.rssKiB}, {"hwm_kib", s.hwmKiB}, {"fds", s.fds}});
    }
    return a;
  }

  json park() {
    auto t0 = Clock::now();
    parkStart_ = t0;
    // Opened at a steady pace: a burst of 10,000 SYNs overflows any backlog.
    const int batch = 250;
    // 10,000 devices make 40 batches 5 ms apart, so handing them out takes at least 200 ms.
    for (int w = 0; w < o_.devices; w += batch) {
      int end = std::min(o_.devices, w + batch);
      asio::post(io_, [this, w, end] {
        for (int i = w; i < end; ++i) poll(i, true);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Parked: all sent, none answered, the relays' CPU time at rest.
    bool parked = false;
    long long last = relaysCPU();
    int still = 0;
    // Shorter than the 25 s the polls ask for, so that the search for a quiet moment should be
    // over before they reach their deadline.
    auto until = Clock::now() + std::chrono::seconds(22);
    json sample;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      long long cpu = relaysCPU();
      // `answered` does not go down, so one early reply rules out "parked" for the rest of the
      // run.
      bool allOut = polls_.answered.load() == 0 && polls_.written.load() == o_.devices;
      // A rise of one tick or less in 200 ms counts as rest, and three such looks in a row are
      // needed. Rises of 5, 1, 0 and 1 give 0, 1, 2 and 3, which ends the loop.
      still = (cpu - last <= 1 && allOut) ? still + 1 : 0;
      last = cpu;
      if (still >= 3) {
        parked = true;
        break;
      }
    }
    double s = secondsSince(t0);
    // Read even when the relays did not come to rest; "parked" tells the reader whether these
    // figures describe the idle state.
    sample = relaysSample();
    note(std::string(parked ? "parked " : "NOT parked ") + std::to_string(o_.devices) + " polls in " + std::to_string(s) +
         " s; answered so far " + std::to_string(polls_.answered.load()));
    return json{{"parked", parked}, {"seconds", s}, {"relays", sample}, {"answered_before", polls_.answered.load()},
                {"first_written", polls_.written.load()}};
  }

  long relaysFds() {
    long fds = 0;
    for (int pid : o_.pids) fds += sampleProc(pid, true).fds;
    return fds;
  }

  // ---------------------------------------------------------------- wake

  json wakeSample() {
    size_t K = sample_.size();
    // The zero time point stands for "not yet" in all three lists, and onPoll ignores wake items
    // whose number is beyond wokeAt_.
    wokeAt_.assign(K, Clock::time_point{});
    repliedAt_.assign(K, Clock::time_point{});
    writtenAt_.assign(K, Clock::time_point{});
    // A member and not a local, because the connections only keep a pointer to it while uploading.
    payloadSmall_ = std::string(64, 'w');
    std::atomic<size_t> uploaded{0}, uploadFailed{0};
    auto t0 = Clock::now();
    for (size_t k = 0; k < K; ++k) {
      // Upload k is due at k/K of the period: 500 items over 15 s are 30 ms apart, the last at
      // 14.97 s. Absolute times keep delays from adding up.
      auto at = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.wakeSeconds * static_cast<double>(k) / static_cast<double>(K)));
      auto timer = std::make_shared<asio::steady_timer>(io_, at);
      timer->async_wait([this, k, timer, &uploaded, &uploadFailed](boost::system::error_code) {
        Device& s = senders_[k];
        Device& d = waiting_[sample_[k]];
        s.conn->call(putHead(s, d, "wake" + std::to_string(k), payloadSmall_.size()), &payloadSmall_, nullptr,
                     [this, k, &uploaded, &uploadFailed](Reply& r) {
          auto now = Clock::now();
          if (r.status != 200) {
            errors_.add("wake put " + std::to_string(r.status) + " " + r.error + " " + r.body.substr(0, 80));
            ++uploadFailed;
          } else {
            std::lock_guard lk(wakeMu_);
            // The recipient's poll may return on another thread at the same moment, so these times
            // share the lock with wokeAt_.
            repliedAt_[k] = now;
            writtenAt_[k] = r.sentAt;
          }
          // Counts failed uploads too; otherwise one failure would keep the wait below going until
          // its deadline.
          ++uploaded;
        });
      });
    }
    bool done = waitFor(
        [&] {
          // An upload that failed cannot wake anybody, so failures are added to the wake-ups. The
          // deadline is the sending period plus 30 s, 45 s by default.
          std::lock_guard lk(wakeMu_);
          return uploaded.load() == K && woken_ + uploadFailed.load() >= K;
        },
        std::chrono::milliseconds(static_cast<long>(o_.wakeSeconds * 1000) + 30000));
    std::vector<double> fromReply, fromWritten;
    long beforeReply = 0;
    {
      std::lock_guard lk(wakeMu_);
      for (size_t k = 0; k < K; ++k) {
        // An item lacking either time is left out of the figures, so "woken" below can be smaller
        // than "items".
        if (wokeAt_[k] == Clock::time_point{} || repliedAt_[k] == Clock::time_point{}) continue;
        // The recipient can see the item before the sender has its reply, which makes this
        // negative. Such cases are counted and entered as 0; the time from the last byte is kept
        // as it is.
        double a = std::chrono::duration<double>(wokeAt_[k] - repliedAt_[k]).count();
        if (a < 0) ++beforeReply;
        fromReply.push_back(std::max(0.0, a));
        fromWritten.push_back(std::chrono::duration<double>(wokeAt_[k] - writtenAt_[k]).count());
      }
    }
    note("wake: " + std::to_string(fromReply.size()) + " of " + std::to_string(K) + " woken");
    return json{{"items", K},
                {"woken", fromReply.size()},
                {"complete", done},
                {"upload_failed", uploadFailed.load()},
                {"from_reply", percentiles(fromReply)},
                {"from_last_byte", percentiles(fromWritten)},
                {"woken_before_reply", beforeReply},
                {"relays_after", relaysSample()}};
  }

  // Every first poll answered (at its deadline or on its wake-up), then the
  // polls end.
  json endPolls() {
    bool all = waitFor([&] { return polls_.firstAnswered.load() >= o_.devices; }, std::chrono::seconds(40));
    json relays = relaysSample();
    // The baseline for "released": with 10,000 devices the relays must drop at least 9,500
    // descriptors, so from 10,050 they have to come down to 550 or fewer.
    long before = relaysFds();
    // Must be set before the connections are closed: it makes onPoll pass over the resulting
    // errors and keeps poll from starting again.
    stopPolls_ = true;
    for (auto& d : waiting_) d.conn->close(true);
    // The relays let go of the connections (and end their parked polls).
    bool released = waitFor([&] { return relaysFds() <= before - o_.devices * 95 / 100; }, std::chrono::seconds(20),
                            std::chrono::milliseconds(100));
    return json{{"all_first_answered", all},
                {"released", released},
                {"first_answered", polls_.firstAnswered.load()},
                {"answered", polls_.answered.load()},
                {"ok", polls_.ok.load()},
                {"at_deadline", polls_.atDeadline.load()},
                {"woken", polls_.woken.load()},
                {"early", polls_.early.load()},
                {"errors", polls_.errors.load()},
                {"refused", polls_.refused.load()},
                {"relays_at_end", relays}};
  }

  // ---------------------------------------------------------------- transfers

  json transfer() {
    size_t n = recipients_.size();
    // With no transfers asked for, the summary holds an empty object here.
    if (n == 0) return json::object();
    payload_.resize(o_.transferSize);
    // A fixed seed gives the same bytes on every run. It must not be 0, since the shifts and XORs
    // below would then yield nothing but zeros.
    uint64_t x = 88172645463325252ull;
    for (auto& c : payload_) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    // Sized beforehand so that each upload's callback writes an element of its own and no lock is
    // needed.
    std::vector<std::string> ids(n);
    std::atomic<size_t> upDone{0}, upOK{0}, downDone{0}, downOK{0};
    std::atomic<bool> sampling{true};
    std::vector<long> peakRSS(o_.pids.size(), 0);
    // A thread of its own, because the main thread is blocked in waitFor during both phases. Until
    // it is joined, it alone touches peakRSS.
    std::thread sampler([&] {
      while (sampling) {
        for (size_t i = 0; i < o_.pids.size(); ++i) peakRSS[i] = std::max(peakRSS[i], sampleProc(o_.pids[i], false).rssKiB);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto t0 = Clock::now();
    for (size_t j = 0; j < n; ++j) {
      asio::post(io_, [&, j] {
        Device& s = tsenders_[j];
        s.conn->call(putHead(s, recipients_[j], "t" + std::to_string(j) + ".bin", payload_.size()), &payload_, nullptr,
                     [&, j](Reply& r) {
          json b = parseBody(r);
          // The relay must report the full size. A reply without one reads as 0 and counts as a
          // failed upload.
          if (r.status == 200 && b.value("size", 0ull) == payload_.size()) {
            ids[j] = b.value("id", "");
            ++upOK;
          } else {
            errors_.add("put " + std::to_string(r.status) + " " + r.error + " " + r.body.substr(0, 80));
          }
          ++upDone;
        });
      });
    }
    // Keeps the phases apart, so that uploads and downloads are timed separately. A timeout is not
    // reported by itself; it shows as a lower count of successes.
    waitFor([&] { return upDone.load() == n; }, std::chrono::seconds(180));
    double upS = secondsSince(t0);
    note("uploads: " + std::to_string(upOK.load()) + " of " + std::to_string(n) + " in " + std::to_string(upS) + " s");
    auto t1 = Clock::now();
    for (size_t j = 0; j < n; ++j) {
      if (ids[j].empty()) {
        // An upload that failed has no id to fetch; counting its download as done lets the wait
        // below reach n.
        ++downDone;
        continue;
      }
      asio::post(io_, [&, j] {
        Device& d = recipients_[j];
        // All uploads sent the same payload_, so each download is compared with it as it arrives,
        // and a difference in content or length sets mismatch.
        d.conn->call(getHead("/v1/xfer/get?id=" + ids[j], d), nullptr, &payload_, [&](Reply& r) {
          if (r.status == 200 && !r.mismatch) ++downOK;
          else errors_.add("get " + std::to_string(r.status) + " " + r.error + (r.mismatch ? " body differs" : ""));
          ++downDone;
        });
      });
    }
    waitFor([&] { return downDone.load() == n; }, std::chrono::seconds(180));
    double downS = secondsSince(t1);
    // The flag must fall before the join, or the sampler would loop for ever; peakRSS is read only
    // after the join.
    sampling = false;
    sampler.join();
    note("downloads: " + std::to_string(downOK.load()) + " of " + std::to_string(n) + " in " + std::to_string(downS) + " s");
    double mib = static_cast<double>(n) * static_cast<double>(payload_.size()) / (1 << 20);
    json relays = relaysSample();
    for (size_t i = 0; i < o_.pids.size(); ++i) relays[i]["peak_rss_kib_sampled"] = peakRSS[i];
    return json{{"count", n},
                {"size", payload_.size()},
                {"up_ok", upOK.load()},
                {"down_ok", downOK.load()},
                {"up_seconds", upS},
                {"down_seconds", downS},
                {"up_mib_s", mib / upS},
                {"down_mib_s", mib / downS},
                {"relays", relays}};
  }

  // Members are constructed in this order whatever the initialiser list says: src_ reads o_, and
  // work_ needs io_.
  Options o_;
  Sources src_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  Errors errors_;
  std::vector<Device> waiting_, senders_, recipients_, tsenders_;
  std::vector<int> sample_;
  std::atomic<bool> stopPolls_{false};
  Clock::time_point parkStart_;
  std::mutex wakeMu_;
  // All three are indexed by the position in the sample, not by device, and together with woken_
  // are guarded by wakeMu_ while requests are running.
  std::vector<Clock::time_point> wokeAt_, repliedAt_, writtenAt_;
  size_t woken_ = 0;
  // The connections hold pointers to these strings while sending or comparing, so they must not
  // change during a transfer.
  std::string payloadSmall_, payload_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  json out;
  {
    // The inner scope destroys the Bench, and with it joins its threads, before the result is
    // printed.
    Bench b(o);
    out = b.run();
  }
  // One line of JSON; the library's default object type sorts the keys, so they appear by name and
  // not in the order of the steps.
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
