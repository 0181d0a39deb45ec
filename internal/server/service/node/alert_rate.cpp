/*
 * Limits what one node can add to the alerts: Allow refills the node's bucket from the time passed
 * and takes a token, and AlertMessageText shortens the text.
 */
#include "internal/server/service/node/alert_rate.h"

#include <algorithm>

#include "pkg/logger/logger.h"

namespace server::service::node {

namespace {
constexpr const char* kCut = "...(message cut)";
}  // namespace

bool AlertRate::Allow(uint64_t node_id) {
  std::lock_guard lock(mu_);
  const utils::TimePoint now = now_();
  auto [it, added] = buckets_.try_emplace(node_id);
  Bucket& b = it->second;
  if (added) {
    b.tokens = burst_;
    b.filled = now;
    b.logged = now;
  } else if (now > b.filled) {
    double seconds = std::chrono::duration<double>(now - b.filled).count();
    // Fractions are kept: at 10 a second, 0.25 s adds 2.5 tokens. The cap stops an idle node from
    // saving more than its burst.
    b.tokens = std::min(burst_, b.tokens + seconds * per_second_);
    b.filled = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  ++b.refused;
  if (now - b.logged >= std::chrono::minutes(1) || b.refused == 1) {
    logger::Warnf("alerts of node %d above %g a second refused: %d since the last line", node_id, per_second_,
                  b.refused);
    b.refused = 0;
    b.logged = now;
  }
  return false;
}

std::string AlertMessageText(const std::string& message) {
  if (message.size() <= kAlertMessageMax) return message;
  // The mark's 16 bytes come off the limit first, leaving 4080 for text.
  std::string out(utils::Utf8Prefix(message, kAlertMessageMax - std::char_traits<char>::length(kCut)));
  return out + kCut;
}

}  // namespace server::service::node
