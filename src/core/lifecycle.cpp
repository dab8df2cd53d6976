/*
 * Settles which process serves the port, passes work to an instance that already runs, and turns
 * stop signals into a callback. startHTTP listens, makes one more try after asking a legacy server
 * of the same user to end, and failing that turns to the instance that answers. Files handed over
 * travel with a key from the configuration directory, which the receiving side compares with its
 * own copy. blockStopSignals belongs before the start of other threads: they inherit its mask, and
 * SignalWatch receives only signals that are blocked.
 */
#include "core/lifecycle.h"

#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "core/config.h"
#include "core/http/server.h"
#include "core/httpclient.h"
#include "core/json.h"
#include "platform/platform.h"

namespace vs {

// Compares the last path component of each argument, so the script is found whether it was started
// directly or named after an interpreter.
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
    // Counts the processes that were sent the signal. They may still be running and holding the
    // port when this returns.
    if (::kill(pid, SIGTERM) == 0) ++ended;
  }
  return ended;
}


std::string handOverKeyPath() { return configDir() + "/handover.key"; }

Error writeHandOverKey() {
  unsigned char raw[32];
  size_t got = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so it is repeated until all 32
  // are there.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "getrandom", "");
    }
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string key;
  // Each byte gives two digits, the high half first: 0xAF becomes "af", and 32 bytes make a key of
  // 64 characters.
  for (unsigned char c : raw) {
    key += hex[c >> 4];
    key += hex[c & 15];
  }
  (void)files::makeDirsExactMode(configDir(), 0700);  // a failure shows in the write below
  // Mode 0600 gives group and others no access to the key.
  return files::writeFileAtomic(handOverKeyPath(), key + "\n", 0600);
}

std::string readHandOverKey() {
  std::string key;
  if (!files::readWholeFile(handOverKeyPath(), key)) return {};
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

bool handOverKeyMatches(std::string_view given) {
  const std::string key = readHandOverKey();
  // With no key on disk nothing matches; otherwise an empty given key would equal the missing one.
  if (key.empty() || given.size() != key.size()) return false;
  unsigned char diff = 0;
  // The differences of all bytes are gathered before the result is looked at, so the time taken
  // does not show where the first wrong one is.
  for (size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(key[i] ^ given[i]);
  return diff == 0;
}

namespace {

// Hands the files to the instance at baseURL; its refusal as an error.
Error handFilesOver(const std::string& baseURL, const std::vector<std::string>& files) {
  ClientRequest r;
  r.method = "POST";
  r.url = baseURL + kHandOverPath;
  r.timeoutMs = 5000;
  r.headers.push_back({"Content-Type", "application/json"});
  r.headers.push_back({kHandOverKeyHeader, readHandOverKey()});
  r.body = json{{"files", files}}.dump();
  ClientResponse res = httpDo(r);
  if (!res.error.empty()) return Error(res.error);
  if (res.status == 200) return {};
  // Parsing without exceptions: a body that is not JSON fails the is_object() test, and the
  // status, such as "HTTP 500", becomes the error.
  json j = json::parse(res.body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return Error(j["error"].get<std::string>());
  return Error("HTTP " + std::to_string(res.status));
}

}  // namespace

// Any program could hold the port, so an answer counts only when its status record names this
// service. The short time-out bounds the delay at start-up.
bool runningInstanceAnswers(const std::string& baseURL) {
  ClientRequest r;
  r.url = baseURL + "/api/status";
  r.timeoutMs = 800;
  ClientResponse st = httpDo(r);
  if (!st.ok()) return false;
  json j = json::parse(st.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("service");
  return it != j.end() && it->is_string() && it->get<std::string>() == "VeltoSend";
}

// True means that an instance answered, even if it refused the files; the refusal is told through
// sendError, which is left untouched when there are no files.
bool tryActivateExisting(const std::string& baseURL, const HandOver& handOver, Error* sendError) {
  if (!runningInstanceAnswers(baseURL)) return false;
  if (!handOver.files.empty()) {
    Error e = handFilesOver(baseURL, handOver.files);
    if (sendError) *sendError = e;
  }
  if (handOver.show) {
    ClientRequest show;
    show.method = "POST";
    show.url = baseURL + "/api/ui/show";
    show.timeoutMs = 800;
    httpDo(show);
  }
  return true;
}

Error startHTTP(std::unique_ptr<http::Server>& server, const std::function<HttpApp()>& build,
                const HttpStartOptions& opts, bool* handedOver, bool* otherUser) {
  http::ServerOptions so;
  so.address = opts.address;
  so.port = opts.port;
  so.onServeError = [](const std::string& error) {
    std::printf("[VeltoSend] HTTP server error: %s\n", error.c_str());
    std::fflush(stdout);
  };
  // The server listens without a handler at first, so the application is built only by the process
  // that got the port.
  auto srv = std::make_unique<http::Server>(so, nullptr);
  Error err = srv->listen();
  if (err) {
    takeoverLegacy(opts.port);
    // Gives a legacy server that was just told to end time to let go of the port before the second
    // try.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    srv = std::make_unique<http::Server>(so, nullptr);
    err = srv->listen();
    if (err) {
      // The instance of another user of this computer is left alone: it is
      // not ours to hand files to or to bring up on that user's screen.
      if (platform::portHeldByAnotherUser(opts.port) && runningInstanceAnswers(opts.activateURL)) {
        if (otherUser) *otherUser = true;
        return Error("端口 8899 被其他程序占用: " + err.message());
      }
      // Stays empty when the files were taken, so the caller can get no error and still have no
      // server; handedOver tells this case apart.
      Error notTaken;
      if (tryActivateExisting(opts.activateURL, opts.handOver, &notTaken)) {
        if (handedOver) *handedOver = true;
        return notTaken;
      }
      return Error("端口 8899 被其他程序占用: " + err.message());
    }
  }
  HttpApp app = build();
  // The handler has to be in place before start(). Connections made since listen() wait in the
  // system's queue meanwhile.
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
  // A signalfd delivers only what is blocked; an unblocked SIGTERM would take its default action
  // and end the process.
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || wakeFd_ < 0) {
    std::printf("[VeltoSend] signals not watched: %s\n", std::strerror(errno));
    return;
  }
  // Without both descriptors no thread is started, which the destructor sees from joinable().
  thread_ = std::thread([this] { run(); });
}

SignalWatch::~SignalWatch() {
  if (thread_.joinable()) {
    // The count written to the eventfd wakes poll() in run(). The thread is joined before the
    // descriptors are closed because it still uses them, and so this must not run on the watch
    // thread itself.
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
    // Looked at before the signal, so a watch being destroyed no longer calls onStop_.
    if (fds[1].revents) return;
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (++seen == 1) {
      // Runs on the watch thread. A second signal is read only after it returns, so it should
      // start the shutdown rather than wait for it.
      if (onStop_) onStop_(static_cast<int>(info.ssi_signo));
      continue;
    }
    // A second signal while the first one's shutdown runs: the user insists.
    std::printf("[VeltoSend] second signal: ending at once\n");
    // _exit does not flush stdio, so the message would be lost without this.
    std::fflush(stdout);
    _exit(1);
  }
}

}  // namespace vs
