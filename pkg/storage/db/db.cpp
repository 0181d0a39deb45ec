#include "pkg/storage/db/db.h"

#include <random>
#include <thread>

#include "pkg/logger/logger.h"
#include "pkg/storage/db/watch.h"

namespace storage::db {

namespace {
// Tries of a statement after it lost a deadlock, outside a transaction.
constexpr int kDeadlockRetries = 5;
// A statement is armed for a cut only when the connection's own time-out
// would let it outlast its deadline by more than this: most statements
// start with their whole limit ahead and are never armed.
constexpr auto kCutMargin = std::chrono::milliseconds(250);

Status TimedOut(const char* what) { return Status::Fail(errcode::ErrorKind::kTimedOut, what); }
}  // namespace

DB::DB(ConnOptions conn, DBOptions opts)
    : conn_(std::move(conn)), opts_(std::move(opts)), watch_(std::make_unique<Watch>()) {}

bool IsDeadlock(const Status& st) { return st.Is(errcode::ErrorKind::kDeadlock); }

void PauseAfterDeadlock(int attempt) {
  thread_local std::minstd_rand jitter{std::random_device{}()};
  std::this_thread::sleep_for(std::chrono::microseconds(500 + jitter() % (2000 * attempt)));
}

void LogStatement(bool all, std::string_view sql, std::chrono::steady_clock::time_point start, int64_t rows,
                  const Status& st) {
  if (st.Ok() && !all) return;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!st.Ok()) {
    // A missing row is an answer, not a failure of the statement.
    if (!IsRecordNotFound(st)) logger::Errorf("%s [%.3fms] %s", st.Message(), ms, std::string(sql));
    return;
  }
  logger::Infof("[%.3fms] [rows:%d] %s", ms, rows, std::string(sql));
}

Expected<std::shared_ptr<DB>> DB::Open(const ConnOptions& conn, DBOptions opts) {
  std::shared_ptr<DB> db(new DB(conn, std::move(opts)));
  auto c = Conn::Dial(conn, db->Now());
  if (!c) return c.Err();
  std::lock_guard lock(db->mu_);
  db->open_ = 1;
  db->idle_.push_back(std::move(*c));
  return db;
}

std::shared_ptr<DB> DB::Unconnected(ConnOptions conn, DBOptions opts) {
  return std::shared_ptr<DB>(new DB(std::move(conn), std::move(opts)));
}

DB::~DB() {
  std::lock_guard lock(mu_);
  idle_.clear();
}

SteadyTime DB::StatementDeadline() const {
  SteadyTime until = std::chrono::steady_clock::now() + conn_.io_timeout;
  if (auto d = CurrentDeadline(); d && *d < until) until = *d;
  return until;
}

template <class Fn>
auto DB::Bounded(Conn& c, SteadyTime until, Fn fn) -> decltype(fn()) {
  auto now = std::chrono::steady_clock::now();
  if (until >= now + conn_.io_timeout - kCutMargin) return fn();
  if (until <= now) return TimedOut("the time limit of the statement passed before it was sent");
  Watch::Guard guard(*watch_, c.Socket(), until);
  auto r = fn();
  if (guard.Disarm()) {
    // The socket is shut down: whatever the statement did, the connection
    // is finished.
    c.MarkBroken();
    if (!r.Ok()) return TimedOut("the database did not answer within the time limit of the statement");
  }
  return r;
}

void DB::SetLimits(PoolLimits limits) {
  std::deque<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    if (limits.max_idle < 0) limits.max_idle = 0;
    if (limits.max_open < 0) limits.max_open = 0;
    // More idle connections than open ones could never be kept.
    if (limits.max_open > 0 && limits.max_idle > limits.max_open) limits.max_idle = limits.max_open;
    limits_ = limits;
    while (static_cast<int>(idle_.size()) > limits_.max_idle) {
      closing.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_;
    }
  }
  released_.notify_all();
}

PoolLimits DB::Limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

PoolStats DB::Stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{open_, static_cast<int>(idle_.size()), waits_};
}

bool DB::Expired(const Conn& c, Time now) const {
  return limits_.max_lifetime.count() > 0 && now - c.created() >= limits_.max_lifetime;
}

Expected<DB::Lease> DB::Acquire(SteadyTime until) {
  std::deque<std::unique_ptr<Conn>> closing;  // closed outside the lock
  std::unique_lock lock(mu_);
  bool waited = false;
  for (;;) {
    Time now = Now();
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(*c, now) || !c->Alive()) {
        closing.push_back(std::move(c));
        --open_;
        continue;
      }
      return Lease{std::move(c), true};
    }
    if (limits_.max_open <= 0 || open_ < limits_.max_open) break;
    if (!waited) ++waits_;
    waited = true;
    if (released_.wait_until(lock, until) == std::cv_status::timeout)
      return TimedOut("timed out waiting for a free database connection");
  }
  auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return TimedOut("timed out waiting for a free database connection");
  ++open_;
  lock.unlock();
  closing.clear();
  // The library counts the dial in whole seconds: with less than one second
  // left it may run past the deadline by the rest of that second.
  auto c = Conn::Dial(conn_, Now(), left);
  if (!c) {
    {
      std::lock_guard relock(mu_);
      --open_;
    }
    released_.notify_one();
    return c.Err();
  }
  return Lease{std::move(*c), false};
}

void DB::Release(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> closing;
  {
    std::lock_guard lock(mu_);
    if (conn->Broken() || Expired(*conn, Now()) || static_cast<int>(idle_.size()) >= limits_.max_idle) {
      closing = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  released_.notify_one();
}

template <class Fn>
auto DB::Run(std::string_view sql, const std::vector<Value>& args, Fn fn) -> decltype(fn(std::declval<Conn&>())) {
  auto start = std::chrono::steady_clock::now();
  // Every try, with its wait for a connection, shares the one limit.
  const SteadyTime until = StatementDeadline();
  for (int attempt = 0;; ++attempt) {
    auto lease = Acquire(until);
    if (!lease) {
      LogStatement(opts_.log_statements, sql, start, 0, lease.Err());
      return lease.Err();
    }
    auto r = Bounded(*lease->conn, until, [&] { return fn(*lease->conn); });
    // An idle connection that the server closed meanwhile fails before the
    // statement is sent; one more try on another connection is safe. So is
    // another try of a statement that lost a deadlock: on its own (outside
    // a transaction) it was rolled back whole, and the server asks for a
    // restart.
    bool gone = !r.Ok() && lease->reused && lease->conn->GoneBeforeSend() && attempt == 0;
    bool deadlocked = IsDeadlock(r.Err()) && attempt < kDeadlockRetries;
    Release(std::move(lease->conn));
    if (gone) continue;
    if (deadlocked) {
      PauseAfterDeadlock(attempt + 1);
      continue;
    }
    int64_t n = 0;
    if constexpr (std::is_same_v<decltype(r), Expected<Rows>>) {
      if (r.Ok()) n = static_cast<int64_t>(r->rows.size());
    } else {
      if (r.Ok()) n = r->affected;
    }
    LogStatement(opts_.log_statements, sql, start, n, r.Err());
    return r;
  }
}

Expected<ExecResult> DB::Exec(std::string_view sql, const std::vector<Value>& args) {
  return Run(sql, args, [&](Conn& c) { return c.Exec(sql, args); });
}

Expected<Rows> DB::Query(std::string_view sql, const std::vector<Value>& args) {
  return Run(sql, args, [&](Conn& c) { return c.Query(sql, args); });
}

Expected<std::unique_ptr<Tx>> DB::Begin() {
  auto start = std::chrono::steady_clock::now();
  const SteadyTime until = StatementDeadline();
  for (int attempt = 0;; ++attempt) {
    auto lease = Acquire(until);
    if (!lease) return lease.Err();
    Status st = Bounded(*lease->conn, until, [&] { return lease->conn->ExecText("START TRANSACTION"); });
    if (st.Ok()) {
      LogStatement(opts_.log_statements, "START TRANSACTION", start, 0, st);
      return std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(lease->conn)));
    }
    bool retry = lease->reused && lease->conn->GoneBeforeSend() && attempt == 0;
    Release(std::move(lease->conn));
    if (!retry) {
      LogStatement(opts_.log_statements, "START TRANSACTION", start, 0, st);
      return st;
    }
  }
}

Status DB::Transaction(const std::function<Status(Tx&)>& fn) {
  auto tx = Begin();
  if (!tx) return tx.Err();
  Status st = fn(**tx);
  if (!st.Ok()) {
    (void)(*tx)->Rollback();
    return st;
  }
  if ((*tx)->Done()) return Status::OK();
  return (*tx)->Commit();
}

Status DB::Atomically(const std::function<Status(Executor&)>& fn) {
  return Transaction([&](Tx& tx) { return fn(tx); });
}

Tx::~Tx() {
  if (!done_) (void)Rollback();
  if (conn_) db_->Release(std::move(conn_));
}

Expected<ExecResult> Tx::Exec(std::string_view sql, const std::vector<Value>& args) {
  if (done_) return Status::Fail("transaction has already been committed or rolled back");
  auto start = std::chrono::steady_clock::now();
  auto r = db_->Bounded(*conn_, db_->StatementDeadline(), [&] { return conn_->Exec(sql, args); });
  LogStatement(db_->log_statements(), sql, start, r.Ok() ? r->affected : 0, r.Err());
  return r;
}

Expected<Rows> Tx::Query(std::string_view sql, const std::vector<Value>& args) {
  if (done_) return Status::Fail("transaction has already been committed or rolled back");
  auto start = std::chrono::steady_clock::now();
  auto r = db_->Bounded(*conn_, db_->StatementDeadline(), [&] { return conn_->Query(sql, args); });
  LogStatement(db_->log_statements(), sql, start, r.Ok() ? static_cast<int64_t>(r->rows.size()) : 0, r.Err());
  return r;
}

Status Tx::Finish(std::string_view sql) {
  if (done_) return Status::Fail("transaction has already been committed or rolled back");
  done_ = true;
  auto start = std::chrono::steady_clock::now();
  Status st = db_->Bounded(*conn_, db_->StatementDeadline(), [&] { return conn_->ExecText(sql); });
  LogStatement(db_->log_statements(), sql, start, 0, st);
  // A connection whose commit or rollback failed may still hold the
  // transaction: it is closed rather than reused.
  if (!st.Ok()) conn_->MarkBroken();
  db_->Release(std::move(conn_));
  return st;
}

Status Tx::Commit() { return Finish("COMMIT"); }

Status Tx::Rollback() { return Finish("ROLLBACK"); }

}  // namespace storage::db
