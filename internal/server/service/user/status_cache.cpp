/*
 * Answers whether a user id may use a token from a map guarded by mu_, and lets requests that miss
 * share one read per user. Peek takes the quick path and Check the one that may read or wait.
 * Either can register a Flight under mu_, and the read then runs with the lock released. Finish
 * stores the answer, drops the flight and wakes the waiters, so each registered flight has to
 * reach it. An entry has one deadline for normal use and a second for outages, while generation_
 * decides whether a read may still be stored or joined.
 */
#include "internal/server/service/user/status_cache.h"

#include "pkg/errcode/errcode.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/deadline.h"

namespace server::service::user {

namespace {

// A read that failed because the database did not answer (down, frozen,
// no free connection in time), not because of what it read.
bool NotAnswering(const errcode::Expected<bool>& answer) {
  return !answer.Ok() &&
         (answer.Err().Is(errcode::ErrorKind::kUnavailable) || answer.Err().Is(errcode::ErrorKind::kTimedOut));
}

}  // namespace

UserStatusCache::UserStatusCache(Read read, std::chrono::nanoseconds lifetime, Clock clock, Runner refresh,
                                 std::chrono::nanoseconds stale_for, std::chrono::nanoseconds wait_limit,
                                 std::chrono::nanoseconds read_limit)
    : read_(std::move(read)),
      lifetime_(lifetime),
      clock_(std::move(clock)),
      refresh_(std::move(refresh)),
      stale_for_(stale_for),
      wait_limit_(wait_limit),
      read_limit_(read_limit) {}

// Entries stay in the map after they stop being fresh: with the default limits, a read begun at 0
// s is fresh before 1 s and known before 5 min. The pointer holds only while mu_ is held, since
// Finish and Invalidate change the map.
const UserStatusCache::Entry* UserStatusCache::Known(uint64_t id, std::chrono::steady_clock::time_point now) const {
  auto it = entries_.find(id);
  return it != entries_.end() && now < it->second.known_until ? &it->second : nullptr;
}

errcode::Status UserStatusCache::ServeKnown(const Entry& e, uint64_t id, const char* why) {
  auto now = clock_();
  // logged_ is shared by all users, so an outage that touches many of them still writes one line a
  // minute.
  if (logged_ == std::chrono::steady_clock::time_point{} || now - logged_ >= std::chrono::minutes(1)) {
    logged_ = now;
    logger::Warnf("token check of user %d: %s, its last known status is served", id, why);
  }
  return StatusOf(e.allowed);
}

bool UserStatusCache::Await(std::unique_lock<std::mutex>& lock, Flight& f, std::chrono::nanoseconds limit) {
  return f.cv.wait_for(lock, limit, [&] { return f.done; });
}

errcode::Status UserStatusCache::NoAnswer(uint64_t id) {
  auto now = clock_();
  if (logged_no_answer_ == std::chrono::steady_clock::time_point{} ||
      now - logged_no_answer_ >= std::chrono::minutes(1)) {
    logged_no_answer_ = now;
    logger::Errorf("token check of user %d: no answer from the database within %d ms", id,
                   std::chrono::duration_cast<std::chrono::milliseconds>(read_limit_).count());
  }
  return errcode::ServerError;
}

// A failed read becomes ServerError, not UnauthorizedTokenError, so a database fault does not look
// like a refused token.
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
    // With a 1 s lifetime, an answer whose read began at 0 ms is renewed from 750 ms on.
    if (refresh_ && now >= e->expires - lifetime_ / 4) {
      auto& slot = flights_[id];
      if (!slot || slot->generation != generation_) {
        ahead = std::make_shared<Flight>();
        ahead->generation = generation_;
        slot = ahead;
      }
    }
  }
  // Called without mu_, because Finish locks it, both in the task and after a refusal below.
  if (ahead) {
    bool taken = refresh_([this, id, ahead] {
      auto began = clock_();
      Finish(id, ahead, began, ReadNow(id));
    });
    // Requests may have joined this flight before the runner refused it; marked abandoned, it
    // sends them round the loop in Check again.
    if (!taken) Finish(id, ahead, now, errcode::Status::Fail("no answer"), true);
  }
  return out;
}

errcode::Status UserStatusCache::Check(uint64_t id) {
  for (;;) {
    auto now = clock_();
    std::unique_lock lock(mu_);
    if (const Entry* e = Fresh(id, now)) return StatusOf(e->allowed);
    // Known: a read may keep this request only so long.
    const bool known = Known(id, now) != nullptr;
    auto& slot = flights_[id];
    std::shared_ptr<Flight> f;
    if (slot && slot->generation == generation_) {
      // A read that began after the last invalidation: its answer is as good
      // as one of our own.
      f = slot;
    } else {
      f = std::make_shared<Flight>();
      f->generation = generation_;
      slot = f;
      lock.unlock();
      bool handed = known && refresh_ && refresh_([this, id, f] {
                      auto began = clock_();
                      Finish(id, f, began, ReadNow(id));
                    });
      if (!handed) {
        // A known user waits no longer on this thread than on the runner:
        // the data layer ends the read by then.
        std::optional<storage::db::DeadlineScope> bound;
        // Real time rather than clock_, since the data layer measures this deadline, not the
        // cache.
        if (known) bound.emplace(std::chrono::steady_clock::now() + wait_limit_);
        auto answer = ReadNow(id);
        // `now` was taken before the read, so time spent reading counts against the answer's
        // lifetime.
        Finish(id, f, now, answer);
        lock.lock();
        if (NotAnswering(answer))
          if (const Entry* e = Known(id, clock_())) return ServeKnown(*e, id, "the database does not answer");
        return StatusOf(answer);
      }
      lock.lock();
    }
    // The wait releases mu_, so an Invalidate may remove the entry meanwhile; Known is therefore
    // asked again instead of keeping its earlier pointer.
    if (!Await(lock, *f, known ? wait_limit_ : read_limit_)) {
      if (const Entry* e = Known(id, clock_())) return ServeKnown(*e, id, "the database is slow to answer");
      // What was known ran out meanwhile: the read decides, within its limit.
      if (!known || !Await(lock, *f, read_limit_)) return NoAnswer(id);
    }
    if (f->abandoned) continue;
    if (NotAnswering(f->answer))
      if (const Entry* e = Known(id, clock_())) return ServeKnown(*e, id, "the database does not answer");
    return StatusOf(f->answer);
  }
}

errcode::Expected<bool> UserStatusCache::ReadNow(uint64_t id) {
  // An exception escaping here would skip Finish and leave the flight registered, with its waiters
  // held until their limits.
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
  if (!abandoned && answer.Ok() && f->generation == generation_)
    entries_[id] = Entry{*answer, began + lifetime_, began + stale_for_};
  f->answer = answer;
  f->abandoned = abandoned;
  f->done = true;
  // After an invalidation a newer flight may have taken this user's slot, and an older read must
  // not remove it.
  if (auto it = flights_.find(id); it != flights_.end() && it->second == f) flights_.erase(it);
  lock.unlock();
  f->cv.notify_all();
}

void UserStatusCache::Invalidate(uint64_t id) {
  std::lock_guard lock(mu_);
  // One counter serves all users: invalidating user 1 also keeps a read under way for user 2 from
  // being stored or joined, at the cost of another read.
  ++generation_;
  if (id == 0) {
    entries_.clear();
  } else {
    entries_.erase(id);
  }
}

}  // namespace server::service::user
