// The program's command line: what main does before anything starts.
#pragma once
#include <string>
#include <vector>

namespace vs {

struct CommandLine {
  enum class Action {
    Run,       // start, or hand `files` over to the instance already running
    Help,      // print programUsage() to standard output, exit 0
    Version,   // print "veltosend <version>", exit 0
    BadUsage,  // print `error` and programUsage() to standard error, exit 2
    BadFile,   // print `error` to standard error, exit 1; nothing is sent
  };
  Action action = Action::Run;
  bool hidden = false;             // --hidden: into the tray, the window not shown
  std::vector<std::string> files;  // absolute paths, in the order given
  std::string error;
};

// Reads the arguments after the program's name. Options and files may come in
// any order; "--" ends the options. The first of -h/--help, --version or an
// unknown option decides; files are made absolute against `cwd` and each must
// be a regular file.
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& cwd);
CommandLine parseCommandLine(int argc, char** argv);  // against the current directory

std::string programUsage();
std::string programVersionLine();  // "veltosend 4.0.1\n"

}  // namespace vs
