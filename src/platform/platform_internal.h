// Pieces of the Linux platform layer that tests reach directly.
#pragma once
#include <string>
#include <vector>

namespace vs::platform::detail {

// resolveComputerName with the machine-info file at `machineInfoPath`.
std::string resolveComputerNameFrom(const std::string& machineInfoPath);
// The PRETTY_HOSTNAME value of a machine-info text (shell-style KEY=value
// lines, the value optionally quoted); empty when absent.
std::string prettyHostnameFrom(const std::string& machineInfoText);
// The Exec= value that runs `path` with no arguments, quoted and escaped as
// the Desktop Entry format requires.
std::string desktopExecValue(const std::string& path);
// The whole autostart entry for the executable at `path`, which starts it
// into the tray (--hidden).
std::string autoStartEntry(const std::string& path);
// file:// URI of an absolute path, percent-encoded.
std::string fileURI(const std::string& absPath);
// The gdbus command line that asks the file manager to show `absPath`.
std::vector<std::string> revealCommand(const std::string& absPath);
// An absolute form of `path` against the current working directory.
std::string absolutePath(const std::string& path);
// executablePath for a recorded start path and working directory; empty when
// they give no answer (the caller then asks /proc/self/exe).
std::string executableFromStart(const std::string& argv0, const std::string& cwd);
// The socket inodes of the listening sockets on `port` in a /proc/net/tcp or
// /proc/net/tcp6 table.
std::vector<unsigned long> listenInodesFrom(const std::string& procNetTable, int port);
// portHeldByAnotherUser for these /proc/net/tcp and /proc/net/tcp6 tables and
// this user id: something listens on `port` and none of its listening sockets
// is `ourUid`'s (rows that do not read as a table's rows are passed over).
bool portHeldByAnotherUserIn(const std::string& tcpTable, const std::string& tcp6Table, int port, unsigned ourUid);

}  // namespace vs::platform::detail
