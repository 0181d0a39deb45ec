// The audit rows' own writer: a small pool of its own with a bounded queue,
// apart from the background pool and the long operations on it, so that a
// request's rows are written within a second whatever else runs. An insert
// that fails is tried again with a growing pause for a bounded time, then
// the row is dropped; what is dropped is counted in one log line a minute.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/server/service/audit/recorder.h"
#include "pkg/storage/db/db.h"
#include "pkg/utils/task_pool.h"

namespace server::service::audit {

class Writer {
 public:
  struct Options {
    size_t threads = 2;
    size_t queue = 10000;  // requests waiting; a full queue makes the next request wait for room
    std::chrono::milliseconds first_pause{100};
    std::chrono::milliseconds max_pause{5000};
    std::chrono::steady_clock::duration retry_for = std::chrono::seconds(60);  // how long one row is tried
    std::chrono::steady_clock::duration report_every = std::chrono::minutes(1);
  };

  explicit Writer(storage::db::DB& db) : Writer(db, Options{}) {}
  Writer(storage::db::DB& db, Options opts);
  ~Writer();  // Shutdown()
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues the request's records, waiting while the queue is full; false
  // once the writer stops.
  bool Submit(std::shared_ptr<AuditSnapshot> snapshot);
  // Writes what is queued (each row tried once more, no longer waited for)
  // and stops. Safe to call more than once.
  void Shutdown();

  // Rows dropped so far.
  uint64_t Dropped() const { return dropped_; }

 private:
  void Write(const AuditSnapshot& snapshot);
  // Inserts one row, trying again while the failure may pass.
  errcode::Status Insert(const http_common::AuditLog& log);
  void Drop(size_t rows, const errcode::Status& why);
  // Logs the drops since the last line when a period has passed (or `now`
  // is forced at shutdown).
  void Report(bool force);

  storage::db::DB& db_;
  const Options opts_;
  std::atomic<uint64_t> dropped_{0};

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_; cuts retry pauses short

  std::mutex report_mu_;
  std::chrono::steady_clock::time_point last_report_;  // guarded by report_mu_
  uint64_t unreported_ = 0;                            // guarded by report_mu_
  std::string last_error_;                             // guarded by report_mu_

  utils::TaskPool pool_;  // last: its workers use the members above
};

}  // namespace server::service::audit
