// What the desktop's HTTP server and the relay's asynchronous front do
// alike with a connection: how they name its peer, how long they linger and
// drain, and the one line they log for a request that stalled.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/http/http.h"
#include "core/http/limit_note.h"

namespace vs::http {

// An unread body up to this size is drained so that the connection can
// serve the next request.
inline constexpr uint64_t kDrainLimit = 256 * 1024;
// A connection closed with its request body unread is read on (and the bytes
// dropped) until the client closes, while bytes keep coming: closing at once
// would reset it, and a client still sending would lose the reply it has
// been given.
inline constexpr auto kLingerQuiet = std::chrono::seconds(2);
inline constexpr auto kLingerTotal = std::chrono::seconds(30);
// Refused connections: how long the 503 waits for the client, and how many
// are read at once before further ones are simply closed.
inline constexpr auto kRefusedLinger = std::chrono::seconds(2);
inline constexpr std::size_t kMaxRefused = 256;

// Sends len bytes of the open file fd from offset o through send, read a
// buffer at a time: for where sendfile cannot go (a TLS connection, a file
// it refuses). False when a read or a send fails or the file ends early.
bool copyFileThrough(int fd, off_t o, uint64_t len, const std::function<bool(const char*, size_t)>& send);

// "192.0.2.7:51234", "[2001:db8::7]:51234".
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

// "30 s", "1500 ms".
std::string spanText(std::chrono::milliseconds d);

// Milliseconds until deadline for poll(): 0 once it has passed.
int msLeft(std::chrono::steady_clock::time_point deadline);

// The line for a request ended because its body (inBody) or its reply made
// no progress for `limit`. The path goes without its query (which may carry
// a secret) and is cut short.
std::string stalledRequestLine(bool inBody, const Request& req, std::string_view path, const Response& res,
                               std::chrono::milliseconds limit, const std::string& remote);

}  // namespace vs::http
