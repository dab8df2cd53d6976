// VeltoSend: the process entry point.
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

using RunUI = int (*)(int*, char**, vs::WebServices*, const std::function<void()>*);

RunUI loadShell() {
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
  return reinterpret_cast<RunUI>(::dlsym(handle, "veltosendRunUI"));
}

}  // namespace
#endif

int main([[maybe_unused]] int argc, char** argv) {
  vs::ProgramOptions options;
#ifdef VELTOSEND_SHELL_MODULE
  options.desktopShell = [&argc, argv](vs::WebServices& services, std::function<void()> beforeQuit) {
    RunUI run = loadShell();
    // Without its shell the program goes on serving, as without a display.
    if (!run) return -1;
    return run(&argc, argv, &services, &beforeQuit);
  };
#endif
  return vs::runProgram(argv[0], options);
}
