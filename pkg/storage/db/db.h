// The connection pool (DB) and transactions (Tx) over it. Both are
// executors; every statement is a cached server-side prepared statement on
// the connection that runs it.
//
// Every session runs in strict SQL mode, so a value that does not fit its
// column fails its statement instead of being cut, and affected rows count
// rows that changed (no found-rows flag). A statement on the pool, with its
// wait for a free connection and the dial of a new one, ends within one
// QueryTimeout of section DB, and within the deadline of its thread's
// request when that comes sooner (deadline.h), so a hung database fails
// its requests in bounded time. A statement run on the pool that InnoDB
// picks as a deadlock victim is run again a few times after a short random
// pause; inside a Tx the caller decides. DATETIME columns hold the server's
// wall-clock time, converted through utils/localzone.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/storage/db/conn.h"
#include "pkg/storage/db/deadline.h"
#include "pkg/storage/db/executor.h"
#include "pkg/utils/utils.h"

namespace storage::db {

// Pool limits, read the way the configuration describes them.
struct PoolLimits {
  int max_idle = 2;                          // <= 0: no idle connection stays open
  int max_open = 0;                          // <= 0: no limit
  std::chrono::nanoseconds max_lifetime{0};  // <= 0: connections live for ever
};

struct DBOptions {
  // Every statement is logged (without its arguments) when true; otherwise
  // only failures are.
  bool log_statements = false;
  utils::Clock clock = utils::SystemNow;
};

struct PoolStats {
  int open = 0;
  int idle = 0;
  int64_t waits = 0;  // acquisitions that had to wait for a connection
};

class Tx;
class Watch;

// InnoDB rolled the statement (and its transaction) back as a deadlock
// victim; running it again is what the server asks for.
bool IsDeadlock(const Status& st);
// A short random pause before try number `attempt` (from 1) after a
// deadlock, so that the parties do not meet again at once.
void PauseAfterDeadlock(int attempt);

class DB : public Executor, public std::enable_shared_from_this<DB> {
 public:
  // Connects once to check that the server answers; the connection becomes
  // the first idle one.
  static Expected<std::shared_ptr<DB>> Open(const ConnOptions& conn, DBOptions opts = {});
  ~DB() override;

  // A pool that dials on its first statement: for code under test whose
  // paths never reach the database.
  static std::shared_ptr<DB> Unconnected(ConnOptions conn, DBOptions opts = {});

  void SetLimits(PoolLimits limits);
  PoolLimits Limits() const;
  PoolStats Stats() const;

  Expected<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) override;
  Expected<Rows> Query(std::string_view sql, const std::vector<Value>& args) override;
  Time Now() const override { return Truncate(opts_.clock()); }
  Status Atomically(const std::function<Status(Executor&)>& fn) override;

  // A transaction on a connection of its own; it rolls back when it is
  // destroyed without Commit.
  Expected<std::unique_ptr<Tx>> Begin();
  // Runs `fn` in a transaction: commits when it succeeds, rolls back and
  // returns its failure otherwise.
  Status Transaction(const std::function<Status(Tx&)>& fn);

  const ConnOptions& options() const { return conn_; }
  bool log_statements() const { return opts_.log_statements; }
  void SetClockForTest(utils::Clock clock) { opts_.clock = std::move(clock); }

 private:
  friend class Tx;
  DB(ConnOptions conn, DBOptions opts);
  // A connection and whether it came from the idle list.
  struct Lease {
    std::unique_ptr<Conn> conn;
    bool reused = false;
  };
  // A connection by `until`: idle, or dialled when the limits allow.
  Expected<Lease> Acquire(SteadyTime until);
  // When a statement begun now must end: one QueryTimeout, or the thread's
  // deadline when sooner.
  SteadyTime StatementDeadline() const;
  // Runs `fn` on `c`, cut at `until` when the connection's own time-outs
  // would let it run longer.
  template <class Fn>
  auto Bounded(Conn& c, SteadyTime until, Fn fn) -> decltype(fn());
  void Release(std::unique_ptr<Conn> conn);
  bool Expired(const Conn& c, Time now) const;
  template <class Fn>
  auto Run(std::string_view sql, const std::vector<Value>& args, Fn fn) -> decltype(fn(std::declval<Conn&>()));

  const ConnOptions conn_;
  DBOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable released_;        // a connection came back or a slot opened
  std::deque<std::unique_ptr<Conn>> idle_;  // guarded by mu_; most recently used at the back
  int open_ = 0;                            // guarded by mu_; idle and in use
  int64_t waits_ = 0;                       // guarded by mu_
  PoolLimits limits_;                       // guarded by mu_
  std::unique_ptr<Watch> watch_;            // cuts statements at their deadline
};

class Tx : public Executor {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Expected<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) override;
  Expected<Rows> Query(std::string_view sql, const std::vector<Value>& args) override;
  Time Now() const override { return db_->Now(); }
  Status Atomically(const std::function<Status(Executor&)>& fn) override { return fn(*this); }

  Status Commit();
  Status Rollback();
  bool Done() const { return done_; }

 private:
  friend class DB;
  Tx(std::shared_ptr<DB> db, std::unique_ptr<Conn> conn) : db_(std::move(db)), conn_(std::move(conn)) {}
  Status Finish(std::string_view sql);

  std::shared_ptr<DB> db_;
  std::unique_ptr<Conn> conn_;
  bool done_ = false;
};

// Logs one statement as the pool and transactions run it: every statement
// when `all`, failures always. Arguments are never logged, so bound secrets
// (password digests, tokens) stay out of the log.
void LogStatement(bool all, std::string_view sql, std::chrono::steady_clock::time_point start, int64_t rows,
                  const Status& st);

}  // namespace storage::db
