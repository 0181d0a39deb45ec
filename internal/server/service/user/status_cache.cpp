#include "internal/server/service/user/status_cache.h"

#include "pkg/errcode/errcode.h"

namespace server::service::user {

UserStatusCache::UserStatusCache(Read read, std::chrono::nanoseconds lifetime, Clock clock, Runner refresh)
    : read_(std::move(read)), lifetime_(lifetime), clock_(std::move(clock)), refresh_(std::move(refresh)) {}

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
  std::shared_ptr<Flight> ahead;
  std::optional<errcode::Status> out;
  {
    std::lock_guard lock(mu_);
    const Entry* e = Fresh(id, now);
    if (!e) return std::nullopt;
    out = StatusOf(e->allowed);
    if (refresh_ && now >= e->expires - lifetime_ / 4) {
      auto& slot = flights_[id];
      if (!slot || slot->generation != generation_) {
        ahead = std::make_shared<Flight>();
        ahead->generation = generation_;
        slot = ahead;
      }
    }
  }
  if (ahead) {
    bool taken = refresh_([this, id, ahead] {
      auto began = clock_();
      Finish(id, ahead, began, ReadNow(id));
    });
    if (!taken) Finish(id, ahead, now, errcode::Status::Fail("no answer"), true);
  }
  return out;
}

errcode::Status UserStatusCache::Check(uint64_t id) {
  for (;;) {
    auto now = clock_();
    std::unique_lock lock(mu_);
    if (const Entry* e = Fresh(id, now)) return StatusOf(e->allowed);
    auto& slot = flights_[id];
    if (slot && slot->generation == generation_) {
      // A read that began after the last invalidation: its answer is as good
      // as one of our own.
      std::shared_ptr<Flight> f = slot;
      f->cv.wait(lock, [&] { return f->done; });
      if (f->abandoned) continue;
      return StatusOf(f->answer);
    }
    auto f = std::make_shared<Flight>();
    f->generation = generation_;
    slot = f;
    lock.unlock();
    auto answer = ReadNow(id);
    Finish(id, f, now, answer);
    return StatusOf(answer);
  }
}

errcode::Expected<bool> UserStatusCache::ReadNow(uint64_t id) {
  try {
    return read_(id);
  } catch (const std::exception& e) {
    return errcode::Status::Fail(e.what());
  }
}

void UserStatusCache::Finish(uint64_t id, const std::shared_ptr<Flight>& f, std::chrono::steady_clock::time_point began,
                             const errcode::Expected<bool>& answer, bool abandoned) {
  std::unique_lock lock(mu_);
  // Kept only when no invalidation came in between: a write that committed
  // while we read may not be in our answer.
  if (!abandoned && answer.Ok() && f->generation == generation_) entries_[id] = Entry{*answer, began + lifetime_};
  f->answer = answer;
  f->abandoned = abandoned;
  f->done = true;
  if (auto it = flights_.find(id); it != flights_.end() && it->second == f) flights_.erase(it);
  lock.unlock();
  f->cv.notify_all();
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
