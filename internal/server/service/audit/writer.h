// The audit rows' own writer: one writing thread and a small pool of its
// own with a bounded queue, apart from the background pool and the long
// operations on it, so that a request's rows are written within a second
// whatever else runs. The writing thread gathers the requests' snapshots,
// at most `gather_for` after the first of them arrived (less once
// `batch_rows` wait), has their records built (with the pool's help when
// there are many) and inserts them in few multi-row statements: a request
// costs no thread hand-over of its own. An insert that fails is tried again with a growing pause for a
// bounded time, then its rows are dropped; what is dropped is counted in
// one log line a minute. A row the table can never take is dropped alone:
// its statement's rows are then written one by one. A request that finds
// the queue full waits a bounded time for room, then its rows are dropped
// and counted the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/service/audit/recorder.h"
#include "pkg/storage/db/db.h"
#include "pkg/utils/task_pool.h"

namespace server::service::audit {

class Writer {
 public:
  struct Options {
    size_t threads = 2;
    size_t queue = 10000;  // requests waiting; a full queue makes the next request wait for room
    // How long a request waits for room before its rows are dropped: its
    // reply waits too, and the queue fills only while inserts fail.
    std::chrono::milliseconds room_wait{5000};
    std::chrono::milliseconds first_pause{100};
    std::chrono::milliseconds max_pause{5000};
    std::chrono::steady_clock::duration retry_for = std::chrono::seconds(60);  // how long one statement is tried
    std::chrono::steady_clock::duration report_every = std::chrono::minutes(1);
    std::chrono::milliseconds gather_for{50};  // the longest a row waits for others before its insert
    // Requests written without waiting longer; as a power of two (rounded
    // down) also the most rows of one statement.
    size_t batch_rows = 256;
  };

  explicit Writer(storage::db::DB& db) : Writer(db, Options{}) {}
  Writer(storage::db::DB& db, Options opts);
  ~Writer();  // Shutdown()
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues the request's records, waiting at most room_wait while the queue
  // is full. Failures: kTimedOut when no room came (the rows are dropped and
  // counted), kUnavailable once the writer stops.
  errcode::Status Submit(std::shared_ptr<AuditSnapshot> snapshot);
  // Writes what is queued (each statement tried once more, no longer waited
  // for) and stops. Safe to call more than once.
  void Shutdown();

  // Rows dropped so far.
  uint64_t Dropped() const { return dropped_; }
  // Requests whose rows were dropped because the queue stayed full.
  uint64_t DroppedRequests() const { return dropped_requests_; }

 private:
  // A row with the request it belongs to: the rows of one request are
  // consecutive, in their order.
  struct Item {
    http_common::AuditLog log;
    uint64_t request = 0;
  };

  // The records of one request; none when its reply side fails.
  static std::vector<http_common::AuditLog> Build(const AuditSnapshot& snapshot);
  // The records of the gathered requests, in their order; the pool builds
  // parts of a long list.
  std::vector<Item> BuildAll(std::vector<std::shared_ptr<AuditSnapshot>>& snapshots);
  // The writing thread: gathers and writes until closed and drained.
  void Run();
  // Writes the rows in statements of 2^k rows, in order.
  void Flush(std::vector<Item>& rows);
  // One row at a time, after a statement failed for a row it holds. The
  // first row of a request that fails ends that request's rows.
  void FlushEach(std::vector<Item>& rows, size_t from, size_t to, uint64_t& dead);
  // Inserts the rows in one statement, trying again while the failure may
  // pass.
  errcode::Status Insert(const std::vector<Item>& rows, size_t from, size_t to);
  // The end of the rows of the request that the row at `i` belongs to.
  static size_t RequestEnd(const std::vector<Item>& rows, size_t i);
  void Drop(size_t rows, const errcode::Status& why);
  // Logs the drops since the last line when a period has passed (or `now`
  // is forced at shutdown).
  void Report(bool force);

  storage::db::DB& db_;
  const Options opts_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> dropped_requests_{0};

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_; cuts retry pauses short

  std::mutex gather_mu_;
  std::condition_variable gathered_cv_;                   // a request arrived, or closing
  std::condition_variable room_cv_;                       // the writing thread took the requests
  std::vector<std::shared_ptr<AuditSnapshot>> gathered_;  // guarded by gather_mu_
  std::chrono::steady_clock::time_point first_at_;        // guarded by gather_mu_; when the oldest came
  bool closing_ = false;                                  // guarded by gather_mu_; no requests come any more

  std::mutex report_mu_;
  std::chrono::steady_clock::time_point last_report_;  // guarded by report_mu_
  uint64_t unreported_ = 0;                            // guarded by report_mu_
  uint64_t unreported_requests_ = 0;                   // guarded by report_mu_: found the queue full
  std::string last_error_;                             // guarded by report_mu_

  utils::TaskPool pool_;  // builds parts of long lists for the writing thread
  std::thread writer_;    // last: Run() uses the members above
};

}  // namespace server::service::audit
