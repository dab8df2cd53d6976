// Active discovery: the /24 subnet scan, the periodic browse loop, the
// keep-alive of known servers and the immediate rescan (members of Discovery,
// in scan.cpp). Every finding enters the registry through its probe and
// PeerRegistry::remember.
#pragma once
#include <string>
#include <vector>

namespace vs {

constexpr int kScanConcurrency = 32;

// The addresses one scan probes: hosts 1..254 of every scanBases() prefix, in
// order, without this computer's own addresses.
std::vector<std::string> scanTargets();

// Figures of the scans so far, for the lab suites and the benchmark.
struct ScanStats {
  unsigned long long scans = 0;     // finished scans
  long long lastScanMs = -1;        // duration of the last one
  int lastScanProbes = 0;           // probes it made
  int maxInFlight = 0;              // most probes in flight at once, over all scans
  unsigned long long rescans = 0;   // rescans run (merged requests not counted)
};

}  // namespace vs
