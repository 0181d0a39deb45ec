#include "internal/server/service/user/status_cache.h"

#include "pkg/errcode/errcode.h"

namespace server::service::user {

UserStatusCache::UserStatusCache(Read read, std::chrono::nanoseconds lifetime, Clock clock)
    : read_(std::move(read)), lifetime_(lifetime), clock_(std::move(clock)) {}

errcode::Status UserStatusCache::StatusOf(const errcode::Expected<bool>& allowed) {
  if (!allowed.Ok()) return errcode::ServerError;
  return *allowed ? errcode::Status::OK() : errcode::Status(errcode::UnauthorizedTokenError);
}

const UserStatusCache::Entry* UserStatusCache::Fresh(uint64_t id, std::chrono::steady_clock::time_point now) const {
  auto it = entries_.find(id);
  return it != entries_.end() && now < it->second.expires ? &it->second : nullptr;
}

std::optional<errcode::Status> UserStatusCache::Peek(uint64_t id) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  if (const Entry* e = Fresh(id, now)) return StatusOf(e->allowed);
  return std::nullopt;
}

errcode::Status UserStatusCache::Check(uint64_t id) {
  auto now = clock_();
  std::unique_lock lock(mu_);
  if (const Entry* e = Fresh(id, now)) return StatusOf(e->allowed);
  auto& slot = flights_[id];
  if (slot && slot->generation == generation_) {
    // A read that began after the last invalidation: its answer is as good
    // as one of our own.
    std::shared_ptr<Flight> f = slot;
    f->cv.wait(lock, [&] { return f->done; });
    return StatusOf(f->answer);
  }
  auto f = std::make_shared<Flight>();
  f->generation = generation_;
  slot = f;
  lock.unlock();

  errcode::Expected<bool> answer = errcode::Status::Fail("no answer");
  try {
    answer = read_(id);
  } catch (const std::exception& e) {
    answer = errcode::Status::Fail(e.what());
  }

  lock.lock();
  // Kept only when no invalidation came in between: a write that committed
  // while we read may not be in our answer.
  if (answer.Ok() && f->generation == generation_) entries_[id] = Entry{*answer, now + lifetime_};
  f->answer = answer;
  f->done = true;
  if (auto it = flights_.find(id); it != flights_.end() && it->second == f) flights_.erase(it);
  lock.unlock();
  f->cv.notify_all();
  return StatusOf(answer);
}

void UserStatusCache::Invalidate(uint64_t id) {
  std::lock_guard lock(mu_);
  ++generation_;
  if (id == 0) {
    entries_.clear();
  } else {
    entries_.erase(id);
  }
}

}  // namespace server::service::user
