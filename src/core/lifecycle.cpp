#include "core/lifecycle.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "core/http/server.h"
#include "core/httpclient.h"
#include "core/json.h"
#include "platform/platform.h"

namespace vs {

bool isLegacyServer(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    std::string_view base = a;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
    if (base == kLegacyServerScript) return true;
  }
  return false;
}

int takeoverLegacy(int port) {
  // Only the old server of this same user that holds the port itself; any
  // other program there is left alone (start-up then reports the port taken).
  int ended = 0;
  for (int pid : platform::listeningProcesses(port)) {
    unsigned uid = 0;
    std::vector<std::string> args;
    if (pid == ::getpid() || !platform::processInfo(pid, uid, args)) continue;
    if (uid != ::getuid() || !isLegacyServer(args)) continue;
    if (::kill(pid, SIGTERM) == 0) ++ended;
  }
  return ended;
}


bool tryActivateExisting(const std::string& baseURL) {
  ClientRequest r;
  r.url = baseURL + "/api/status";
  r.timeoutMs = 800;
  ClientResponse st = httpDo(r);
  if (!st.ok()) return false;
  json j = json::parse(st.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("service");
  if (it == j.end() || !it->is_string() || it->get<std::string>() != "VeltoSend") return false;
  ClientRequest show;
  show.method = "POST";
  show.url = baseURL + "/api/ui/show";
  show.timeoutMs = 800;
  httpDo(show);
  return true;
}

Error startHTTP(std::unique_ptr<http::Server>& server, const std::function<HttpApp()>& build,
                const HttpStartOptions& opts, bool* handedOver) {
  http::ServerOptions so;
  so.address = opts.address;
  so.port = opts.port;
  so.onServeError = [](const std::string& error) {
    std::printf("[VeltoSend] HTTP server error: %s\n", error.c_str());
    std::fflush(stdout);
  };
  auto srv = std::make_unique<http::Server>(so, nullptr);
  Error err = srv->listen();
  if (err) {
    takeoverLegacy(opts.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    srv = std::make_unique<http::Server>(so, nullptr);
    err = srv->listen();
    if (err) {
      if (tryActivateExisting(opts.activateURL)) {
        if (handedOver) *handedOver = true;
        return {};
      }
      return Error("端口 8899 被其他程序占用: " + err.message());
    }
  }
  HttpApp app = build();
  srv->setHandler(app.handler, app.bodyLimit);
  std::printf("[VeltoSend] HTTP server listening on %s\n", srv->listenAddress().c_str());
  std::fflush(stdout);
  srv->start();
  server = std::move(srv);
  return {};
}

void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

SignalWatch::SignalWatch(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || wakeFd_ < 0) {
    std::printf("[VeltoSend] signals not watched: %s\n", std::strerror(errno));
    return;
  }
  thread_ = std::thread([this] { run(); });
}

SignalWatch::~SignalWatch() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void SignalWatch::run() {
  int seen = 0;
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (++seen == 1) {
      if (onStop_) onStop_(static_cast<int>(info.ssi_signo));
      continue;
    }
    // A second signal while the first one's shutdown runs: the user insists.
    std::printf("[VeltoSend] second signal: ending at once\n");
    std::fflush(stdout);
    _exit(1);
  }
}

}  // namespace vs
