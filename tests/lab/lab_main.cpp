// The lab build of the program (see labhooks.h); never installed.
#include "app/program.h"
#include "lab/labhooks.h"

int main(int /*argc*/, char** argv) { return vs::runProgram(argv[0], vs::lab::optionsFromEnvironment()); }
