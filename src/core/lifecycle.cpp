/*
 * Brings the HTTP server up and takes it down again. startHTTP opens the port before it builds the
 * application; if that fails it tries takeoverLegacy, then a second listen, then
 * tryActivateExisting. The running server is shared through httpServer under httpServerLock, where
 * shutdownHTTPForUpdate picks it up. setupSignalCleanup stands apart and ends the process on a
 * signal.
 */
#include "core/lifecycle.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "core/http/server.h"
#include "core/httpclient.h"
#include "core/json.h"
#include "platform/platform.h"

namespace vs {

namespace {
std::mutex httpServerLock;
http::Server* httpServer = nullptr;  // the running server; never freed (threads may outlive a close)
}  // namespace

bool isLegacyServer(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    std::string_view base = a;
    // "/opt/app/veltosend_server.py" is reduced to "veltosend_server.py"; an argument without a
    // slash is compared whole.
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
    // Counts signals delivered, not processes gone: the target may still hold the port when this
    // returns.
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
  // With exceptions turned off, a malformed body gives a discarded value, tested on the next line.
  json j = json::parse(st.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("service");
  if (it == j.end() || !it->is_string() || it->get<std::string>() != "VeltoSend") return false;
  ClientRequest show;
  show.method = "POST";
  show.url = baseURL + "/api/ui/show";
  show.timeoutMs = 800;
  // The reply is not looked at; the status answer has already identified the instance.
  httpDo(show);
  return true;
}

Error startHTTP(const std::function<HttpApp()>& build, const HttpStartOptions& opts) {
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
    // Gives a process that was just signalled time to exit and release the port; the wait also
    // happens when none was ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    srv = std::make_unique<http::Server>(so, nullptr);
    err = srv->listen();
    if (err) {
      // With exitOnHandover off, a successful hand-over still falls through to the error below.
      if (tryActivateExisting(opts.activateURL) && opts.exitOnHandover) {
        std::fflush(stdout);
        _exit(0);
      }
      return Error("端口 8899 被其他程序占用: " + err.message());
    }
  }
  // Runs only once the port is held, so a start that hands over never builds the application. The
  // handler must be set before start().
  HttpApp app = build();
  srv->setHandler(app.handler, app.bodyLimit);
  http::Server* server = srv.release();
  {
    std::lock_guard lk(httpServerLock);
    httpServer = server;
  }
  std::printf("[VeltoSend] HTTP server listening on %s\n", server->listenAddress().c_str());
  std::fflush(stdout);
  server->start();
  return {};
}

void shutdownHTTPForUpdate() {
  http::Server* s;
  {
    std::lock_guard lk(httpServerLock);
    // Taking the pointer and clearing it in one locked step makes a second call find null and do
    // nothing.
    s = httpServer;
    httpServer = nullptr;
  }
  if (s) s->close();
}

void setupSignalCleanup(std::function<void()> onStop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // sigwait needs these signals blocked, and threads inherit the mask of the thread that creates
  // them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  std::thread([set, onStop = std::move(onStop)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (onStop) onStop();
    std::fflush(stdout);
    _exit(0);
  }).detach();
}

}  // namespace vs
