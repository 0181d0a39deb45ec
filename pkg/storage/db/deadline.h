// A deadline for every wait of the current thread on the database: the
// wait for a free pooled connection, a dial and each statement end by it,
// on top of each statement's own limit (QueryTimeout). A request that has
// a time limit of its own sets one around its work, so that a database
// that does not answer fails the request within that limit.
#pragma once

#include <chrono>
#include <optional>

namespace storage::db {

using SteadyTime = std::chrono::steady_clock::time_point;

// Holds a deadline for the current thread while it lives. Scopes nest; the
// earliest deadline holds.
class DeadlineScope {
 public:
  explicit DeadlineScope(SteadyTime until);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  std::optional<SteadyTime> outer_;
};

// The current thread's deadline; nullopt outside every scope.
std::optional<SteadyTime> CurrentDeadline();

}  // namespace storage::db
