// VeltoSend: the process entry point.
#include "app/program.h"
#ifdef VELTOSEND_WITH_SHELL
#include "shell/shell.h"
#endif

int main(int argc, char** argv) {
  vs::ProgramOptions options;
#ifdef VELTOSEND_WITH_SHELL
  options.desktopShell = [&argc, argv](vs::WebServices& services) { return vs::shell::runUI(argc, argv, services); };
#endif
  return vs::runProgram(argv[0], options);
}
