// The agents' alert POSTs need no login token, so a node (or whoever holds
// its address) could fill the alerts table. Each node gets a token bucket:
// kAlertBurst alerts at once, then kAlertsPerSecond; alerts above that are
// refused (TooManyRequests) and counted in one log line a minute per node.
// An alert's message is kept to its first kAlertMessageMax bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/utils/utils.h"

namespace server::service::node {

inline constexpr double kAlertsPerSecond = 10;
inline constexpr double kAlertBurst = 60;
inline constexpr size_t kAlertMessageMax = 4096;

class AlertRate {
 public:
  explicit AlertRate(utils::Clock now = utils::SystemNow, double per_second = kAlertsPerSecond,
                     double burst = kAlertBurst)
      : now_(std::move(now)), per_second_(per_second), burst_(burst) {}

  // Whether the node may store one more alert now; takes its token.
  bool Allow(uint64_t node_id);

 private:
  struct Bucket {
    double tokens = 0;
    utils::TimePoint filled{};
    uint64_t refused = 0;  // since the last log line
    utils::TimePoint logged{};
  };
  const utils::Clock now_;
  const double per_second_, burst_;
  std::mutex mu_;
  std::unordered_map<uint64_t, Bucket> buckets_;  // guarded by mu_
};

// The message as stored: at most kAlertMessageMax bytes, ending on a whole
// character, marked when it was cut.
std::string AlertMessageText(const std::string& message);

}  // namespace server::service::node
