// Active discovery: the /24 subnet scan, the periodic browse loop, the
// keep-alive of known servers and the immediate rescan. Every finding enters
// the registry through probeVeltoSend and rememberPeer.
#pragma once
#include <string>
#include <vector>

namespace vs {

constexpr int kScanConcurrency = 32;

// The addresses one scan probes: hosts 1..254 of every scanBases() prefix, in
// order, without this computer's own addresses.
std::vector<std::string> scanTargets();
// One scan, at most 32 probes in flight; returns when all have finished.
void scanLANPeersOnce();
// Every keep-alive period: probes each pushable or desktop entry at once.
void keepAliveKnownPeersLoop();
// Waits, starts the keep-alive, then scans and browses forever (short pauses
// after the first three passes, long ones after).
void browseLANPeersLoop();
// One beacon, then a scan and a browse pass side by side; a request while one
// runs returns at once.
void triggerRescan();

// Figures of the scans so far, for the lab suites and the benchmark.
struct ScanStats {
  unsigned long long scans = 0;     // finished scans
  long long lastScanMs = -1;        // duration of the last one
  int lastScanProbes = 0;           // probes it made
  int maxInFlight = 0;              // most probes in flight at once, over all scans
  unsigned long long rescans = 0;   // rescans run (merged requests not counted)
};
ScanStats scanStats();
void resetScanStatsForTesting();

}  // namespace vs
