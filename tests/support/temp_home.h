// A fresh home and configuration folder for one test: HOME and
// XDG_CONFIG_HOME point into a new temporary folder, restored afterwards.
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace vs::testing {

// Gives a test throwaway folders and environment variables that destructors undo, with small
// helpers for files and waiting. TempHome makes its folder first, then points the two variables
// into it through ScopedEnv objects. The environment belongs to the whole process, so code under
// test sees the new values only while the TempHome lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer. A variable that was not set leaves
    // old_ empty, so the destructor unsets it instead of leaving an empty value.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A new empty folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vs-dir-XXXXXX").string();
    // mkdtemp writes the final name over the X's, hence the local writable string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vs-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    home_ = root_ + "/home";
    xdg_ = root_ + "/xdg";
    // Only the home folder is made; the configuration folder does not exist yet.
    std::filesystem::create_directories(home_);
    homeEnv_.emplace("HOME", home_);
    xdgEnv_.emplace("XDG_CONFIG_HOME", xdg_);
  }
  ~TempHome() {
    xdgEnv_.reset();
    homeEnv_.reset();
    // Undo any permission changes a test made, then remove everything.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // The increment is what opens a subfolder, so the chmod has to come before it; a folder
      // without read permission could not be listed or emptied.
      if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& xdg() const { return xdg_; }

 private:
  std::string root_, home_, xdg_;
  std::optional<ScopedEnv> homeEnv_, xdgEnv_;
};

// A missing file reads as an empty string.
inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the text can be read back on
  // return.
  std::ofstream(path, std::ios::binary) << text;
}

inline unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600 becomes
  // 0600. A missing file gives 0, just like mode 0000.
  return st.st_mode & 07777;
}

// Polls `cond` until it holds or `timeout` passes.
inline bool waitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so a zero timeout still tries it once.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vs::testing
