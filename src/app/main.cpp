// VeltoSend: the process entry point.
#include <cstdio>

#include "app/command_line.h"
#include "app/program.h"

#ifdef VELTOSEND_SHELL_MODULE
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

// The desktop shell is compiled into this file as a shared object and loaded
// only when there is a display: without one, the toolkit's libraries (some
// 35 MiB of the process's memory) are never mapped, and the program stays one
// file.
asm(".section .rodata\n"
    ".balign 64\n"
    "veltosendShellModule:\n"
    ".incbin \"" VELTOSEND_SHELL_MODULE "\"\n"
    "veltosendShellModuleEnd:\n"
    ".previous\n");
extern "C" const char veltosendShellModule[];
extern "C" const char veltosendShellModuleEnd[];

namespace {

using RunUI = int (*)(int*, char**, vs::WebServices*, const std::function<void()>*, int startHidden);
using ShowWarning = int (*)(int*, char**, const char* title, const char* text);

// The shell's entry of that name; null when the shell cannot be loaded.
void* loadShell(const char* entry) {
  int fd = ::memfd_create("veltosend-shell", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  const char* p = veltosendShellModule;
  while (p < veltosendShellModuleEnd) {
    ssize_t n = ::write(fd, p, static_cast<size_t>(veltosendShellModuleEnd - p));
    if (n <= 0) {
      ::close(fd);
      return nullptr;
    }
    p += n;
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!handle) {
    std::fprintf(stderr, "[VeltoSend] desktop shell not loaded: %s\n", ::dlerror());
    return nullptr;
  }
  return ::dlsym(handle, entry);
}

}  // namespace
#endif

int main(int argc, char** argv) {
  // Nothing starts before the command line is read: --help and --version
  // only print.
  const vs::CommandLine cl = vs::parseCommandLine(argc, argv);
  switch (cl.action) {
    case vs::CommandLine::Action::Help:
      std::fputs(vs::programUsage().c_str(), stdout);
      return 0;
    case vs::CommandLine::Action::Version:
      std::fputs(vs::programVersionLine().c_str(), stdout);
      return 0;
    case vs::CommandLine::Action::BadUsage:
      std::fprintf(stderr, "%s\n%s", cl.error.c_str(), vs::programUsage().c_str());
      return 2;
    case vs::CommandLine::Action::BadFile:
      std::fprintf(stderr, "%s\n", cl.error.c_str());
      return 1;
    case vs::CommandLine::Action::Run:
      break;
  }
  vs::ProgramOptions options;
  options.sendFiles = cl.files;
  options.startHidden = cl.hidden;
#ifdef VELTOSEND_SHELL_MODULE
  // The toolkit sees the program's name only: the arguments were ours, and
  // a file named like one of its own options must not reach it as one.
  static int shellArgc = 1;
  static char* shellArgv[] = {argv[0], nullptr};
  options.desktopShell = [hidden = cl.hidden](vs::WebServices& services, std::function<void()> beforeQuit) {
    auto run = reinterpret_cast<RunUI>(loadShell("veltosendRunUI"));
    // Without its shell the program goes on serving, as without a display.
    if (!run) return -1;
    return run(&shellArgc, shellArgv, &services, &beforeQuit, hidden ? 1 : 0);
  };
  options.desktopWarning = [](const std::string& title, const std::string& text) {
    auto show = reinterpret_cast<ShowWarning>(loadShell("veltosendShowWarning"));
    if (!show) return false;
    show(&shellArgc, shellArgv, title.c_str(), text.c_str());
    return true;
  };
#endif
  return vs::runProgram(argv[0], options);
}
