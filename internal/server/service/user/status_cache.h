// The status of each user that a login token names (may use tokens, or
// locked or deleted), as the login-token step of every request needs it.
//
// Answers are kept for at most one lifetime (a second in the server), from
// the moment their read began. This server's own writes keep the cache
// true: deleting a user, a lock by failed logins, a status change and an
// unlock call Invalidate after their commit and before their reply, so such
// a change is seen by the very next request. A change made elsewhere (SQL by
// hand, another server on the same database) is seen within one lifetime.
//
// With a runner, a user whose answer is in the last quarter of its
// lifetime gets a read on the runner ahead of time, started by Peek: a user
// who keeps sending requests then never finds the answer gone, and the
// requests of a busy second never all wait for one read together (each of
// them on a worker thread of its own).
//
// While the database does not answer (a read fails as unavailable or timed
// out), a user's last known answer is served for up to `stale_for` after
// its read began: a token keeps working through a short outage, and a
// locked or deleted user known as such is still refused at once. A user
// with a last known answer waits at most `wait_limit` for a read (which
// then runs on the runner and goes on alone; when the runner takes none,
// the read on the request's thread ends by then), so a frozen database
// holds no request for its whole time limit. Nothing known: the read decides, and
// a failed read answers ServerError as before. A request that shares a read
// under way (which may still wait on the runner's queue) waits at most
// `read_limit` for it, and answers ServerError when nothing came.
//
// A generation counter, moved by every Invalidate, keeps a read that began
// before an invalidation from storing its answer, and keeps a request that
// came after one from sharing such a read. Requests of one user that miss
// together share one read: they sleep on its condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "pkg/errcode/status.h"

namespace server::service::user {

class UserStatusCache {
 public:
  // Whether the user may use a login token: true when it exists and is not
  // locked; a failure when the status could not be read.
  using Read = std::function<errcode::Expected<bool>(uint64_t id)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Runs a task on another thread; false when it cannot take one now.
  using Runner = std::function<bool(std::function<void()>)>;

  explicit UserStatusCache(Read read, std::chrono::nanoseconds lifetime = std::chrono::seconds(1),
                           Clock clock = std::chrono::steady_clock::now, Runner refresh = {},
                           std::chrono::nanoseconds stale_for = std::chrono::minutes(5),
                           std::chrono::nanoseconds wait_limit = std::chrono::seconds(2),
                           std::chrono::nanoseconds read_limit = std::chrono::seconds(30));

  // OK for a user that may use tokens, UnauthorizedTokenError for a locked
  // or deleted one, ServerError when the status could not be read (never
  // kept). May wait for a read.
  errcode::Status Check(uint64_t id);
  // The answer when the cache holds a fresh one; nullopt when only a read
  // can tell. Never waits for a read; may hand one to the runner.
  std::optional<errcode::Status> Peek(uint64_t id);
  // Forgets what is known of the user, 0: of every user. Reads under way
  // keep their answers to themselves.
  void Invalidate(uint64_t id);

 private:
  struct Entry {
    bool allowed = false;
    std::chrono::steady_clock::time_point expires;
    std::chrono::steady_clock::time_point known_until;  // served while the database does not answer
  };
  // One read of one user's status, which the requests that miss meanwhile
  // wait for.
  struct Flight {
    uint64_t generation = 0;
    bool done = false;                       // guarded by mu_
    errcode::Expected<bool> answer = false;  // guarded by mu_; set when done
    bool abandoned = false;                  // guarded by mu_: done without a read; ask again
    std::condition_variable cv;              // signalled when done
  };

  static errcode::Status StatusOf(const errcode::Expected<bool>& allowed);
  errcode::Expected<bool> ReadNow(uint64_t id);
  // Stores the answer of the flight's read begun at `began` and wakes who
  // waits for it.
  void Finish(uint64_t id, const std::shared_ptr<Flight>& f, std::chrono::steady_clock::time_point began,
              const errcode::Expected<bool>& answer, bool abandoned = false);
  const Entry* Fresh(uint64_t id, std::chrono::steady_clock::time_point now) const;  // mu_ held
  // The last known answer while it may stand in for a read; mu_ held.
  const Entry* Known(uint64_t id, std::chrono::steady_clock::time_point now) const;
  // The last known answer, logged (once a minute); mu_ held.
  errcode::Status ServeKnown(const Entry& e, uint64_t id, const char* why);
  // Waits at most `limit` for the flight's answer; false when the wait ran
  // out. `lock` holds mu_.
  static bool Await(std::unique_lock<std::mutex>& lock, Flight& f, std::chrono::nanoseconds limit);
  // A read that did not answer within read_limit_, logged (once a minute);
  // mu_ held.
  errcode::Status NoAnswer(uint64_t id);

  const Read read_;
  const std::chrono::nanoseconds lifetime_;
  const Clock clock_;
  const Runner refresh_;
  const std::chrono::nanoseconds stale_for_, wait_limit_, read_limit_;

  mutable std::mutex mu_;
  uint64_t generation_ = 0;                                        // guarded by mu_
  std::unordered_map<uint64_t, Entry> entries_;                    // guarded by mu_
  std::unordered_map<uint64_t, std::shared_ptr<Flight>> flights_;  // guarded by mu_
  std::chrono::steady_clock::time_point logged_{};                 // guarded by mu_: the last outage line
  std::chrono::steady_clock::time_point logged_no_answer_{};       // guarded by mu_: the last NoAnswer line
};

}  // namespace server::service::user
