// A PostgreSQL server of the test's own: initdb in a temporary folder, the
// server on a Unix socket in that folder only (no TCP), run as "nobody" when
// the tests run as root (PostgreSQL refuses to run as root). It dies with
// the test process and its folder goes when it is stopped.
#pragma once
#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vs::testing {

class TempPostgres {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  static bool available() {
    return ::access((std::string(kBin) + "/initdb").c_str(), X_OK) == 0 &&
           ::access((std::string(kBin) + "/postgres").c_str(), X_OK) == 0;
  }

  // Empty on success, else what went wrong.
  std::string start() {
    char tmpl[] = "/tmp/relaytest-pg.XXXXXX";
    if (!::mkdtemp(tmpl)) return "mkdtemp failed";
    dir_ = tmpl;
    if (::geteuid() == 0) {
      passwd* pw = ::getpwnam("nobody");
      if (!pw) return "no user nobody";
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      if (::chown(dir_.c_str(), uid_, gid_) != 0) return "chown failed";
    }
    std::string data = dir_ + "/data";
    int rc = runWait({std::string(kBin) + "/initdb", "-D", data, "-U", "relay", "--auth=trust", "-E", "UTF8",
                      "--locale=C", "-N"});
    if (rc != 0) return "initdb failed (" + std::to_string(rc) + "), see " + dir_ + "/log";
    pid_ = spawn({std::string(kBin) + "/postgres", "-D", data, "-k", dir_, "-c", "listen_addresses=", "-c",
                  "fsync=off", "-c", "full_page_writes=off", "-c", "synchronous_commit=off", "-c",
                  "max_connections=200"});
    if (pid_ <= 0) return "could not start postgres";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (PQping(url("postgres").c_str()) != PQPING_OK) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return "postgres exited, see " + dir_ + "/log";
      }
      if (std::chrono::steady_clock::now() > deadline) return "postgres did not come up";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);  // fast shutdown
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      int st = 0;
      while (::waitpid(pid_, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &st, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  ~TempPostgres() { stop(); }

  std::string url(const std::string& db) const {
    return "postgresql:///" + db + "?host=" + dir_ + "&user=relay";
  }

  // A fresh, empty database; empty on success.
  std::string createDatabase(const std::string& name) {
    PGconn* c = PQconnectdb(url("postgres").c_str());
    std::string err;
    if (PQstatus(c) != CONNECTION_OK) {
      err = PQerrorMessage(c);
    } else {
      PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());  // names the tests choose
      if (PQresultStatus(r) != PGRES_COMMAND_OK) err = PQresultErrorMessage(r);
      PQclear(r);
    }
    PQfinish(c);
    return err;
  }

  // Runs one statement on a database; empty on success.
  std::string exec(const std::string& db, const std::string& sql) {
    PGconn* c = PQconnectdb(url(db).c_str());
    std::string err;
    if (PQstatus(c) != CONNECTION_OK) {
      err = PQerrorMessage(c);
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
        err = PQresultErrorMessage(r);
      PQclear(r);
    }
    PQfinish(c);
    return err;
  }

  const std::string& dir() const { return dir_; }

 private:
  pid_t spawn(const std::vector<std::string>& argv) {
    std::string log = dir_ + "/log";
    std::vector<char*> args;  // made before fork: the child only calls what is safe there
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (uid_ != static_cast<uid_t>(-1)) {
      if (::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(126);
    }
    // After the change of user, which would clear it: the server goes when
    // the test process goes, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
    if (::getppid() != parent) ::_exit(125);
    ::execv(args[0], args.data());
    ::_exit(127);
  }

  int runWait(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv);
    if (pid <= 0) return -1;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  }

  std::string dir_;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
  pid_t pid_ = -1;
};

}  // namespace vs::testing
