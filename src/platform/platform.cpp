// Paths, the computer's name, file helpers and the XDG autostart entry.
#include "platform/platform.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "platform/platform_internal.h"

namespace vs::platform {
namespace {

// Answers questions about the user's environment: where settings and caches live, which file is
// running, what the computer is called and whether the program starts at login. The lookups run
// from the most specific source to a fallback, with an empty value counting as absent. The start
// path and working directory sit in one mutex-guarded record, which recordStartPath() fills and
// executablePath() reads; until it is filled, the answer comes from /proc/self/exe. setAutoStart()
// joins the parts, writing that executable path, quoted and escaped, into a desktop entry below
// the config folder.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

struct StartRecord {
  std::mutex mu;
  std::string argv0;
  std::string cwd;
};

// A function-local static is built on first use and under the language's own lock, so callers need
// no particular initialisation order.
StartRecord& startRecord() {
  static StartRecord r;
  return r;
}

std::string procSelfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return {};
  // readlink() writes no terminating zero, so the string is built from the returned length.
  return std::string(buf, static_cast<size_t>(n));
}

std::string currentDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return {};
  return buf;
}

}  // namespace

// ---- Paths ---------------------------------------------------------------

std::string homeDir() {
  std::string home = envValue("HOME");
  if (!home.empty()) return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  // getpwuid_r() also returns 0 when the user has no entry, leaving `result` null. pw_dir points
  // into `buf`, so it must be copied into the returned string before `buf` goes away.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return {};
}

std::string xdgConfigHome() {
  // Relative values are invalid by the base-directory rules and are ignored.
  std::string v = envValue("XDG_CONFIG_HOME");
  if (!v.empty() && v.front() == '/') return v;
  return homeDir() + "/.config";
}

std::string xdgCacheHome() {
  std::string v = envValue("XDG_CACHE_HOME");
  if (!v.empty() && v.front() == '/') return v;
  return homeDir() + "/.cache";
}

void recordStartPath(const char* argv0) {
  auto& r = startRecord();
  std::lock_guard lk(r.mu);
  r.argv0 = argv0 ? argv0 : "";
  // Taken now because a later chdir() would make a relative argv[0] resolve against the wrong
  // folder.
  r.cwd = currentDir();
}

bool displayAvailable() {
  const char* v = std::getenv("DISPLAY");
  return v && *v;
}

std::string executablePath() {
  std::string argv0, cwd;
  {
    auto& r = startRecord();
    // Held just for the copies; the path work below runs on the local strings.
    std::lock_guard lk(r.mu);
    argv0 = r.argv0;
    cwd = r.cwd;
  }
  std::string p = detail::executableFromStart(argv0, cwd);
  if (!p.empty()) return p;
  return procSelfExe();
}

// ---- Computer name -------------------------------------------------------

std::string resolveComputerName() { return detail::resolveComputerNameFrom("/etc/machine-info"); }

// ---- Autostart -----------------------------------------------------------

std::string autoStartPath() { return xdgConfigHome() + "/autostart/com.velto.send.app.desktop"; }

bool autoStartEnabled() {
  struct stat st;
  return ::stat(autoStartPath().c_str(), &st) == 0;
}

Error setAutoStart(bool on) {
  std::string path = autoStartPath();
  (void)files::makeDirsExactMode(files::parentDir(path), 0755);  // a failure shows in the write below
  // The entry keeps the executable's path as it is at this call; a program moved afterwards needs
  // a new call to be found at login.
  if (on) return files::writeFileAtomic(path, detail::autoStartEntry(executablePath()), 0644);
  if (::unlink(path.c_str()) != 0) return Error::fromErrno(errno, "remove", path);
  return {};
}

void removeOldAutostartEntry() {
  std::string path = xdgConfigHome() + "/autostart/com.velto.send.desktop";
  (void)::unlink(path.c_str());
}

// ---- Internals -----------------------------------------------------------

namespace detail {

std::string prettyHostnameFrom(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    std::string t = text::trimUnicodeSpace(line);
    if (t.empty() || t[0] == '#') continue;
    auto eq = t.find('=');
    // The key must match exactly up to the first '=', so "PRETTY_HOSTNAME =x" is passed over.
    if (eq == std::string::npos || t.substr(0, eq) != "PRETTY_HOSTNAME") continue;
    std::string raw = t.substr(eq + 1);
    // Shell-style value: quoted parts in '...' or "..." (with backslash
    // escapes inside double quotes and outside quotes), joined.
    std::string v;
    // Zero outside quotes, otherwise the quote character that is open. For example, My" \"PC\""
    // reads as My "PC".
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (quote == '\'') {
        if (c == '\'') quote = 0; else v += c;
      } else if (quote == '"') {
        if (c == '"') quote = 0;
        else if (c == '\\' && i + 1 < raw.size() && std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos) v += raw[++i];
        else v += c;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '\\' && i + 1 < raw.size()) {
        // Outside quotes a backslash takes the next character as it stands; a lone one at the end
        // falls to the branch below and is kept.
        v += raw[++i];
      } else {
        v += c;
      }
    }
    found = v;  // the last assignment wins, as in a shell
  }
  return found;
}

std::string resolveComputerNameFrom(const std::string& machineInfoPath) {
  std::string info;
  if (files::readWholeFile(machineInfoPath, info)) {
    // Trimmed again because spaces inside quotes survive the line's trim; a name of nothing but
    // spaces falls through to the next source.
    std::string name = text::trimUnicodeSpace(prettyHostnameFrom(info));
    if (!name.empty()) return name;
  }
  std::string env = text::trimUnicodeSpace(envValue("COMPUTERNAME"));
  if (!env.empty()) return env;
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is held back, so a truncated name still ends in a zero.
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string h = text::trimUnicodeSpace(host);
    if (!h.empty()) return h;
  }
  return "MyPC";
}

std::string desktopExecValue(const std::string& path) {
  // First the Exec quoting: the argument in double quotes, with '"', '`', '$'
  // and '\' escaped by a backslash; a literal '%' is written "%%".
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the escapes of a string value in the file.
  std::string out;
  // This pass has to come second, since a reader undoes the string escapes before the quoting. A
  // '$' in the path becomes \$ above and \\$ here; a single backslash ends up as four.
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// --hidden stays outside the quoted path, so it arrives as an argument of its own.
std::string autoStartEntry(const std::string& path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=维托速递\n"
         "Exec=" + desktopExecValue(path) + " --hidden\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::string cwd = currentDir();
  std::string rest = path;
  while (rest.rfind("./", 0) == 0) rest.erase(0, 2);
  if (rest.empty() || rest == ".") return cwd;
  // A root folder is dropped so that "a" gives "/a" and not "//a".
  return (cwd == "/" ? std::string() : cwd) + "/" + rest;
}

// Works on the strings alone and never looks at the disk: "./bin/app" started in "/opt/v" gives
// "/opt/v/bin/app".
std::string executableFromStart(const std::string& argv0, const std::string& cwd) {
  // A bare name was found on PATH; only the kernel knows which file it was.
  if (argv0.empty() || argv0.find('/') == std::string::npos) return {};
  if (argv0.front() == '/') return argv0;
  if (cwd.empty()) return {};
  std::string rest = argv0;
  if (rest.rfind("./", 0) == 0) rest.erase(0, 2);
  return (cwd == "/" ? std::string() : cwd) + "/" + rest;
}

}  // namespace detail

}  // namespace vs::platform
