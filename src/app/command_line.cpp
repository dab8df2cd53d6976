/*
 * Turns the program's arguments into a CommandLine: an action, the hidden flag, the files to send
 * and an error text. The argc/argv form drops the program name, looks up the current directory and
 * passes both to the vector form, which reads the options in one pass and checks the named files
 * in a second. Nothing is printed here and the process is not ended; usage, version and error
 * texts go back to the caller as strings.
 */
#include "app/command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/deploy.h"

namespace vs {

namespace {

// Works on the text alone, so ".." and symbolic links stay as they are. "././a.txt" against
// "/home/u/" becomes "/home/u/a.txt"; an empty path or "." becomes the directory itself.
std::string absoluteAgainst(const std::string& path, const std::string& cwd) {
  if (!path.empty() && path.front() == '/') return path;
  std::string rest = path;
  while (rest.rfind("./", 0) == 0) rest.erase(0, 2);
  std::string base = cwd;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (rest.empty() || rest == ".") return base;
  // A base of "/" is dropped so that "a" becomes "/a" and not "//a".
  return (base == "/" ? std::string() : base) + "/" + rest;
}

std::string currentDirectory() {
  std::string buf(4096, '\0');
  for (;;) {
    // Going through `c_str()` ends the result at the NUL; returning `buf` would keep its unused
    // tail.
    if (::getcwd(buf.data(), buf.size())) return buf.c_str();
    // ERANGE means only that the buffer is too small, so it is doubled and tried again; other
    // errors give an empty string.
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& cwd) {
  CommandLine c;
  bool sendOption = false;
  bool optionsEnded = false;
  std::vector<std::string> named;
  for (const std::string& a : args) {
    // A lone "-" counts as a file name, not as standard input. An empty argument resolves to the
    // current directory and is then refused as not a regular file.
    if (optionsEnded || a.empty() || a.front() != '-' || a == "-") {
      named.push_back(a);
    } else if (a == "--") {
      optionsEnded = true;
    } else if (a == "-h" || a == "--help") {
      // Returning at once makes the first deciding option win: "--help --bogus" asks for help,
      // "--bogus --help" is bad usage.
      c.action = CommandLine::Action::Help;
      return c;
    } else if (a == "--version") {
      c.action = CommandLine::Action::Version;
      return c;
    } else if (a == "--hidden") {
      c.hidden = true;
    } else if (a == "--send") {
      // Only a flag: names before and after it are collected alike, so "a.txt --send" is accepted.
      sendOption = true;
    } else {
      c.action = CommandLine::Action::BadUsage;
      c.error = "veltosend: unknown option " + a;
      return c;
    }
  }
  if (sendOption && named.empty()) {
    c.action = CommandLine::Action::BadUsage;
    c.error = "veltosend: --send needs at least one file";
    return c;
  }
  // Files are looked at only after all options are read, so an unknown option is reported before a
  // missing file.
  for (const std::string& n : named) {
    std::string path = absoluteAgainst(n, cwd);
    struct stat st {};
    // `stat` follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0) {
      c.action = CommandLine::Action::BadFile;
      c.error = "veltosend: " + n + ": " + std::strerror(errno);
      // All or nothing: one bad name also discards the files that passed before it.
      c.files.clear();
      return c;
    }
    if (!S_ISREG(st.st_mode)) {
      c.action = CommandLine::Action::BadFile;
      c.error = "veltosend: " + n + ": not a regular file";
      c.files.clear();
      return c;
    }
    c.files.push_back(std::move(path));
  }
  return c;
}

CommandLine parseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parseCommandLine(args, currentDirectory());
}

std::string programUsage() {
  return "usage: veltosend [--hidden] [[--send] FILE...]\n"
         "       veltosend -h | --help | --version\n"
         "Moves files and text between this computer and the phones and computers near it.\n"
         "Started again while it runs, it hands over to the running program, which shows its window.\n"
         "  FILE...         send the files to the current send target (the share area after a start),\n"
         "                  through the running program, or once the program has started\n"
         "  --send FILE...  the same, with the files named after it\n"
         "  --hidden        start into the tray without showing the window (shown when there is no tray);\n"
         "                  handing over, do not bring the window to the front\n"
         "  --              the arguments after it are files, even those beginning with \"-\"\n"
         "  -h, --help      print this text and exit\n"
         "  --version       print the version and exit\n"
         "Exit status: 0 on success, 1 when a file is missing or the program could not start or\n"
         "take the files, 2 for an unknown option.\n";
}

std::string programVersionLine() { return std::string("veltosend ") + kVersion + "\n"; }

}  // namespace vs
