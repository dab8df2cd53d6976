// VeltoSend: the process entry point.
#include "app/program.h"

int main(int /*argc*/, char** argv) { return vs::runProgram(argv[0]); }
