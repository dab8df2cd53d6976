// Child processes: found on PATH, started without a shell, always reaped.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/priority.h"

// Starts child processes with posix_spawn, inspects running ones through /proc, and runs bulk work
// on a low-priority thread. Both launchers resolve argv[0] with findProgram, set up file actions
// and signal attributes, then spawn; one detaches the child and reaps it in the background, the
// other feeds its stdin and waits. Port lookup takes socket inodes from the kernel's TCP tables
// and matches them against the descriptors of the processes it can read.
extern char** environ;

namespace vs::platform {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The child starts with default signal handling and an empty signal mask,
// whatever this process has set up for itself.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, while a caught one is reset by itself, so these
    // are put back to default explicitly.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// The pointers borrow from `argv`, which must stay alive and unchanged until the spawn returns;
// the closing null marks the end of the list.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Gives the exit code, or 128 plus the signal number as shells do: exit 3 gives 3, a kill by
// signal 9 gives 137. A failed wait gives -1.
int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Writes all of `data` to `fd`. SIGPIPE is blocked on this thread for the
// duration, so a reader that exits early gives EPIPE instead of killing the
// process; a SIGPIPE raised by these writes is consumed before unblocking.
void writeAllNoSigpipe(int fd, const std::string& data) {
  sigset_t pipeSet, oldMask, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // Checked before blocking, so that a SIGPIPE that was already pending is not swallowed by the
  // cleanup below.
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  bool gotEpipe = false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      gotEpipe = errno == EPIPE;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (gotEpipe && !wasPending) {
    struct timespec zero = {0, 0};
    // The zero timeout makes this a poll: it takes the pending signal, or ends with EAGAIN if
    // there is none.
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // Restores the earlier mask instead of unblocking, since the caller may have had SIGPIPE blocked
  // already.
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
}

}  // namespace

// A name with a slash is checked as given and PATH is not consulted. Otherwise the first
// executable match in PATH order wins, and empty means not found.
std::string findProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : std::string();
  const char* envPath = std::getenv("PATH");
  std::string path = envPath && *envPath ? envPath : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // `<=` lets a trailing colon count as an empty entry: for "/usr/bin:" the size is 9 and start
  // becomes 9, so ./name is tried before the loop ends.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry means the current folder.
    std::string candidate = end > start ? path.substr(start, end - start) + "/" + name : "./" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

bool haveProgram(const std::string& name) { return !findProgram(name).empty(); }

void spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  std::string prog = findProgram(argv[0]);
  std::string setsid = findProgram("setsid");
  if (prog.empty() || setsid.empty()) return;
  // Started through `setsid --fork`, which starts the program in a session
  // of its own (it outlives us quietly and is not hit by signals sent to our
  // process group) and ends at once: reaped here, while the program is
  // adopted and reaped by the system, so nothing of ours waits for it.
  std::vector<std::string> through = {setsid, "--fork", prog};
  through.insert(through.end(), argv.begin() + 1, argv.end());
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  SpawnAttr attr;
  auto args = argvPointers(through);
  pid_t pid;
  if (posix_spawn(&pid, setsid.c_str(), &fa.fa, &attr.attr, args.data(), environ) != 0) return;
  waitChild(pid);
}

int runWithInput(const std::vector<std::string>& argv, const std::string& input) {
  if (argv.empty()) return -1;
  std::string prog = findProgram(argv[0]);
  if (prog.empty()) return -1;
  int fds[2];
  // Close-on-exec keeps the write end out of the child; holding it, the child would never see end
  // of input. The dup2 onto descriptor 0 survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  FileActions fa;
  posix_spawn_file_actions_adddup2(&fa.fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  SpawnAttr attr;
  auto args = argvPointers(argv);
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa.fa, &attr.attr, args.data(), environ);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return -1;
  }
  writeAllNoSigpipe(fds[1], input);
  ::close(fds[1]);
  // The write end has to be closed before this wait, or a child that reads to end of input and
  // this process would wait for each other.
  return waitChild(pid);
}

// ---- processes -------------------------------------------------------------

namespace detail {

namespace {

// One row of a /proc/net/tcp or /proc/net/tcp6 table when it is a listening
// socket (state 0A) on `port`: its uid column as written, and its inode.
bool listenRowOnPort(const std::string& line, int port, std::string& uid, unsigned long& inode) {
  std::istringstream f(line);
  std::string sl, local, remote, state, queues, timer, retr, timeout;
  inode = 0;
  if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) return false;
  if (state != "0A") return false;  // TCP_LISTEN
  std::size_t colon = local.rfind(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  long p = std::strtol(local.c_str() + colon + 1, &end, 16);
  return *end == '\0' && p == port;
}

// Calls each(uid column, inode) for every listening socket on `port` in
// one table (its heading skipped).
template <class Each>
void forEachListenRow(const std::string& table, int port, Each each) {
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::string uid;
    unsigned long inode = 0;
    if (listenRowOnPort(line, port, uid, inode)) each(uid, inode);
  }
}

// The uids of the listening sockets on `port` in one table.
void listenUidsFrom(const std::string& table, int port, std::vector<unsigned>& out) {
  forEachListenRow(table, port, [&](const std::string& uid, unsigned long) {
    if (uid.empty() || uid.size() > 10 || uid.find_first_not_of("0123456789") != std::string::npos) return;
    const unsigned long long value = std::strtoull(uid.c_str(), nullptr, 10);
    if (value <= 0xFFFFFFFFull) out.push_back(static_cast<unsigned>(value));
  });
}

}  // namespace

std::vector<unsigned long> listenInodesFrom(const std::string& table, int port) {
  std::vector<unsigned long> out;
  forEachListenRow(table, port, [&](const std::string&, unsigned long inode) {
    if (inode != 0) out.push_back(inode);
  });
  return out;
}

bool portHeldByAnotherUserIn(const std::string& tcpTable, const std::string& tcp6Table, int port, unsigned ourUid) {
  std::vector<unsigned> uids;
  listenUidsFrom(tcpTable, port, uids);
  listenUidsFrom(tcp6Table, port, uids);
  if (uids.empty()) return false;  // nothing listens there, or nothing we can tell
  return std::find(uids.begin(), uids.end(), ourUid) == uids.end();
}

}  // namespace detail

namespace {

// The whole file; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
  std::string out;
  if (!files::readWholeFile(path, out)) out.clear();
  return out;
}

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

std::vector<int> listeningProcesses(int port) {
  std::vector<unsigned long> inodes = detail::listenInodesFrom(readSmallFile("/proc/net/tcp"), port);
  for (unsigned long i : detail::listenInodesFrom(readSmallFile("/proc/net/tcp6"), port)) inodes.push_back(i);
  std::vector<int> pids;
  if (inodes.empty()) return pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (dirent* e = ::readdir(proc)) {
    if (!allDigits(e->d_name)) continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    // Processes that have gone, or whose descriptors this user may not read, are skipped, so the
    // result can be incomplete.
    if (!fds) continue;
    bool holds = false;
    while (dirent* f = ::readdir(fds)) {
      if (!allDigits(f->d_name)) continue;
      char target[64];
      ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
      if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (holds) pids.push_back(std::atoi(e->d_name));
  }
  ::closedir(proc);
  return pids;
}

bool portHeldByAnotherUser(int port) {
  return detail::portHeldByAnotherUserIn(readSmallFile("/proc/net/tcp"), readSmallFile("/proc/net/tcp6"), port,
                                         static_cast<unsigned>(::getuid()));
}

bool processInfo(int pid, unsigned& uid, std::vector<std::string>& args) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  std::string status = readSmallFile(dir + "/status");
  // The leading newline ties the match to the start of a line; the 5 skipped below is the length
  // of "\nUid:".
  std::size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  uid = static_cast<unsigned>(std::strtoul(status.c_str() + at + 5, nullptr, 10));  // the real uid comes first
  std::string cmdline = readSmallFile(dir + "/cmdline");
  args.clear();
  // Arguments are separated by NUL bytes: "a\0b\0" gives a and b. An empty cmdline, as kernel
  // threads have, leaves args empty and still returns true.
  for (std::size_t i = 0; i < cmdline.size();) {
    std::size_t end = cmdline.find('\0', i);
    if (end == std::string::npos) end = cmdline.size();
    args.emplace_back(cmdline, i, end - i);
    i = end + 1;
  }
  return true;
}

void runAtLowPriority(const std::function<void()>& work) {
  std::exception_ptr failed;
  std::thread t;
  try {
    t = std::thread([&] {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      try {
        work();
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is carried over to
        // the caller.
        failed = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    work();  // no thread to be had: the work still gets done
    return;
  }
  // The join comes before `failed` is read and before the captured references go out of scope.
  t.join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace vs::platform
