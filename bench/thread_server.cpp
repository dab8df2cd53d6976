// A reference for bench/latency.py: the least an HTTP server with one thread
// per connection does. Every request (read up to its blank line; no body)
// gets a 200 with a body of the given size at once. With "work", each
// request also does what a small route of a real server does: it takes a
// server-wide lock twice and builds and encodes a JSON object of 40 fields
// (a few dozen allocations).
//
//   thread_server PORT [BODY_BYTES] [work]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

std::mutex gLock;
std::map<int, long> gCounts;

std::string reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void serve(int c, const std::string& fixed, bool work) {
  std::string buf;
  char tmp[8192];
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t k = ::recv(c, tmp, sizeof tmp, 0);
      if (k <= 0) {
        ::close(c);
        return;
      }
      buf.append(tmp, static_cast<size_t>(k));
    }
    buf.erase(0, end + 4);
    std::string out;
    if (work) {
      { std::lock_guard l(gLock); ++gCounts[c]; }
      nlohmann::json j;
      for (int f = 0; f < 40; f++) j["field_" + std::to_string(f)] = std::string(12, static_cast<char>('a' + f % 26));
      out = reply(j.dump());
      { std::lock_guard l(gLock); ++gCounts[c]; }
    }
    const std::string& r = work ? out : fixed;
    if (::send(c, r.data(), r.size(), MSG_NOSIGNAL) < 0) {
      ::close(c);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [BODY_BYTES] [work]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  size_t bodySize = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 300;
  bool work = argc > 3 && std::strcmp(argv[3], "work") == 0;
  const std::string fixed = reply(std::string(bodySize, 'x'));
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1024) != 0) {
    std::perror("bind/listen");
    return 1;
  }
  for (;;) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, c, std::cref(fixed), work).detach();
  }
}
