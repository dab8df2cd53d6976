// The shell's one exported entry, what the program looks up after loading
// the shell module.
#include "shell/shell.h"

extern "C" __attribute__((visibility("default"))) int veltosendRunUI(int* argc, char** argv,
                                                                      vs::WebServices* services,
                                                                      const std::function<void()>* beforeQuit,
                                                                      int startHidden) {
  vs::shell::ShellOptions options;
  options.beforeQuit = *beforeQuit;
  options.startHidden = startHidden != 0;
  return vs::shell::runUI(*argc, argv, *services, options);
}
