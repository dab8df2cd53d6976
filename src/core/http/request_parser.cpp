/*
 * Parses a request from raw connection bytes by driving Beast's push parser, whose callbacks store
 * the pieces in Impl. A caller repeats feedHead() until the head is done, then calls takeHead()
 * once, because it moves the stored strings out. For a chunked body it goes on to readChunked(),
 * which continues on the same parser state until bodyDone(). The free functions at the end build
 * closing error replies and decide whether the connection ends after a request.
 */
#include "core/http/request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace vs::http {

namespace bhttp = boost::beast::http;

// Beast's parser with the callbacks that keep the head's parts and copy a
// chunked body's bytes into the reader's buffer. Bodies with a declared
// length bypass it.
struct RequestParser::Impl final : bhttp::basic_parser<true> {
  // Beast's default body limit for requests would fail a long chunked body, so it is raised out of
  // the way; the limit that counts is the one set on Request.
  Impl() {
    header_limit(kRequestHeadLimit);
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  std::string method, target;
  int version = 11;
  HeaderList fields;
  char* dst = nullptr;
  size_t dstCap = 0, dstLen = 0;

 private:
  void on_request_impl(bhttp::verb, std::string_view m, std::string_view t, int v,
                       boost::beast::error_code&) override {
    // The views point into the caller's input buffer, which may be reused before takeHead(), so
    // the parts are copied.
    method.assign(m);
    target.assign(t);
    version = v;
  }
  void on_response_impl(int, std::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field, std::string_view name, std::string_view value,
                     boost::beast::error_code&) override {
    fields.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, boost::beast::error_code&) override {}
  // Copies what still fits and returns that count. Beast counts the rest as not consumed, so it
  // stays in the connection's buffer for the next call.
  size_t take(std::string_view body) {
    size_t n = std::min(body.size(), dstCap - dstLen);
    if (n) std::memcpy(dst + dstLen, body.data(), n);
    dstLen += n;
    return n;
  }
  size_t on_body_impl(std::string_view body, boost::beast::error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, std::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, std::string_view body, boost::beast::error_code&) override {
    return take(body);
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

RequestParser::RequestParser() : impl_(std::make_unique<Impl>()) {}
RequestParser::~RequestParser() = default;

// Beast stops at the end of the head unless told to parse eagerly, so body bytes that arrived with
// it stay beyond `used`. On kMore an unfinished line can be left unconsumed too; those bytes must
// be passed again with more data behind them.
RequestParser::Head RequestParser::feedHead(const char* data, size_t n, size_t& used) {
  Impl& p = *impl_;
  used = 0;
  while (used < n) {
    boost::beast::error_code ec;
    size_t k = p.put(boost::asio::buffer(data + used, n - used), ec);
    used += k;
    if (p.is_header_done()) return Head::kDone;
    if (ec && ec != bhttp::error::need_more) return ec == bhttp::error::header_limit ? Head::kTooLarge : Head::kBad;
    if (k == 0) break;  // the rest of a line yet to come
  }
  return Head::kMore;
}

std::optional<RequestHead> RequestParser::takeHead(std::string remoteAddr, std::string& rawPath) {
  Impl& p = *impl_;
  // Path: strip an absolute-form prefix, split the query, decode once.
  std::optional<TargetParts> where = splitTarget(p.target);
  // Checked before anything is moved, so a refused target leaves the stored parts intact.
  if (!where) return std::nullopt;
  RequestHead head;
  head.method = std::move(p.method);
  head.target = std::move(p.target);
  head.path = std::move(where->path);
  head.rawQuery = std::move(where->rawQuery);
  head.version = p.version;
  head.headers = std::move(p.fields);
  head.remoteAddr = std::move(remoteAddr);
  if (p.chunked()) {
    head.contentLength.reset();
  } else {
    auto cl = p.content_length();
    // No Content-Length and no chunking means no body, hence 0; nullopt is kept for chunked
    // bodies.
    head.contentLength = cl ? *cl : 0;
  }
  rawPath = std::move(where->rawPath);
  return head;
}

bool RequestParser::chunked() const { return impl_->chunked(); }

bool RequestParser::bodyDone() const { return impl_->is_done(); }

// Loops because chunk size lines and the trailer consume input without yielding body bytes, and
// returning 0 for them would look like the end. Needs cap above 0, since the loop ends once a byte
// is copied, the body is done or something fails.
long long RequestParser::readChunked(char* dst, size_t cap, const Input& in, std::string& bad) {
  Impl& p = *impl_;
  p.dst = dst;
  p.dstCap = cap;
  p.dstLen = 0;
  while (p.dstLen == 0 && !p.is_done()) {
    std::string_view have = in.pending();
    if (have.empty()) {
      if (!in.fill()) return -2;
      continue;
    }
    boost::beast::error_code ec;
    size_t used = p.put(boost::asio::buffer(have.data(), have.size()), ec);
    in.consume(used);
    // The unread bytes end inside a framing element, so parsing them again is useless until fill()
    // has added more.
    if (ec == bhttp::error::need_more) {
      if (!in.fill()) return -2;
    } else if (ec) {
      bad = "invalid chunked body: " + ec.message();
      return -1;
    }
  }
  return static_cast<long long>(p.dstLen);
}

std::string closingReply(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out.append(status);
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out.append(body);
  return out;
}

std::string headErrorReply(RequestParser::Head why) {
  if (why == RequestParser::Head::kTooLarge)
    return closingReply("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
  return closingReply("400 Bad Request", "400 Bad Request");
}

bool wantsClose(const Request& req) {
  std::string conn = req.header("Connection");
  // Walks the comma-separated list: in "keep-alive, close" the first token ends at 10, the second
  // runs from 11 to 17 and is trimmed to "close".
  auto hasToken = [&](std::string_view tok) {
    size_t i = 0;
    while (i <= conn.size()) {
      size_t j = conn.find(',', i);
      if (j == std::string::npos) j = conn.size();
      if (iequals(text::trimAsciiSpace(std::string_view(conn).substr(i, j - i)), tok)) return true;
      i = j + 1;
    }
    return false;
  };
  if (req.version() >= 11) return hasToken("close");
  // HTTP/1.0 closes by default, so a missing Connection header means true here and false for 1.1.
  return !hasToken("keep-alive");
}

}  // namespace vs::http
