// The note a server logs when one of its connection limits turns
// connections away: counted as it happens, written at most once a minute.
#pragma once
#include <chrono>

namespace vs::http {

inline constexpr auto kLimitNotePeriod = std::chrono::minutes(1);

// What a connection limit did since it was last noted, to be noted at most
// once a kLimitNotePeriod. Its owner's lock guards it.
class LimitNote {
 public:
  // Counts one new connection refused (refused) or one idle keep-alive
  // connection closed to make room. True when a note is due: refusedOut and
  // reclaimedOut then hold what happened since the last one.
  bool count(bool refused, unsigned long long& refusedOut, unsigned long long& reclaimedOut) {
    if (refused) ++refused_;
    else ++reclaimed_;
    const auto now = std::chrono::steady_clock::now();
    if (noted_ && now - last_ < kLimitNotePeriod) return false;
    noted_ = true;
    last_ = now;
    refusedOut = refused_;
    reclaimedOut = reclaimed_;
    refused_ = reclaimed_ = 0;
    return true;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  bool noted_ = false;
  unsigned long long refused_ = 0, reclaimed_ = 0;
};

}  // namespace vs::http
