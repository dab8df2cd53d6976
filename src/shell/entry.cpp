// The shell's exported entries, what the program looks up after loading the
// shell module: the shell itself, and the warning box of a start that ends.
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

extern "C" __attribute__((visibility("default"))) int veltosendShowWarning(int* argc, char** argv, const char* title,
                                                                           const char* text) {
  vs::shell::showStartWarning(*argc, argv, title, text);
  return 0;
}
