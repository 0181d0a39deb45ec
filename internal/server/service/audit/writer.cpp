#include "internal/server/service/audit/writer.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "internal/server/service/audit/service.h"
#include "pkg/logger/logger.h"

namespace server::service::audit {

namespace {

// A value the table can never take fails the same way every time.
bool Lasting(const errcode::Status& st) {
  return st.Is(errcode::ErrorKind::kInvalid) || st.Is(errcode::ErrorKind::kDuplicate);
}

}  // namespace

Writer::Writer(storage::db::DB& db, Options opts)
    : db_(db),
      opts_(opts),
      last_report_(std::chrono::steady_clock::now()),
      pool_("audit", opts.threads, opts.threads),
      writer_([this] { Run(); }) {}

Writer::~Writer() { Shutdown(); }

Status Writer::Submit(std::shared_ptr<AuditSnapshot> snapshot) {
  Report(false);
  {
    std::unique_lock lock(gather_mu_);
    // A full queue (the database is away) makes the request wait for room
    // rather than lose its rows at once, but not for as long as the
    // inserts may be tried: the request's reply waits with it.
    bool room = room_cv_.wait_for(lock, opts_.room_wait, [this] { return gathered_.size() < opts_.queue || closing_; });
    if (closing_) return Status::Fail(errcode::ErrorKind::kUnavailable, "the audit writer has stopped");
    if (!room) {
      lock.unlock();
      ++dropped_requests_;
      {
        std::lock_guard report(report_mu_);
        ++unreported_requests_;
      }
      Report(false);
      return Status::Failf(errcode::ErrorKind::kTimedOut, "the audit queue stayed full for {} ms; rows dropped",
                           opts_.room_wait.count());
    }
    bool first = gathered_.empty();
    if (first) first_at_ = std::chrono::steady_clock::now();
    gathered_.push_back(std::move(snapshot));
    // The writing thread waits for the first request, then for its time or
    // a full batch: only those wake it.
    if (!first && gathered_.size() != opts_.batch_rows) return Status::OK();
  }
  gathered_cv_.notify_one();
  return Status::OK();
}

void Writer::Shutdown() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  {
    std::lock_guard lock(gather_mu_);
    closing_ = true;
  }
  gathered_cv_.notify_all();
  room_cv_.notify_all();
  if (writer_.joinable()) writer_.join();  // writes what was gathered
  pool_.Shutdown();
  Report(true);
}

std::vector<http_common::AuditLog> Writer::Build(const AuditSnapshot& snapshot) {
  if (Status st = snapshot.recorder->BuildAuditResponse(snapshot); !st.Ok()) {
    logger::Errorf("audit.Record error: %s", st.Wrap("audit.BuildAuditResponse").Message());
    return {};
  }
  return snapshot.recorder->Complete();
}

std::vector<Writer::Item> Writer::BuildAll(std::vector<std::shared_ptr<AuditSnapshot>>& snapshots) {
  const size_t n = snapshots.size();
  std::vector<std::vector<http_common::AuditLog>> logs(n);
  // A reply side may read the database (names, rows after a change): a long
  // list is built in parts, one on this thread and one on each pool worker.
  const size_t parts = n >= 8 * (opts_.threads + 1) ? opts_.threads + 1 : 1;
  const size_t step = (n + parts - 1) / parts;
  std::mutex mu;
  std::condition_variable done_cv;
  size_t pending = 0;  // guarded by mu
  auto build = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) logs[i] = Build(*snapshots[i]);
  };
  for (size_t from = step; from < n; from += step) {
    size_t to = std::min(n, from + step);
    {
      std::lock_guard lock(mu);
      ++pending;
    }
    bool queued = pool_.TrySubmit([&, from, to] {
      build(from, to);
      std::lock_guard lock(mu);
      if (--pending == 0) done_cv.notify_one();
    });
    if (!queued) {
      build(from, to);
      std::lock_guard lock(mu);
      --pending;
    }
  }
  build(0, std::min(n, step));
  {
    std::unique_lock lock(mu);
    done_cv.wait(lock, [&] { return pending == 0; });
  }
  std::vector<Item> rows;
  for (size_t i = 0; i < n; ++i)
    for (auto& log : logs[i]) rows.push_back(Item{std::move(log), i + 1});
  snapshots.clear();
  return rows;
}

void Writer::Run() {
  std::vector<std::shared_ptr<AuditSnapshot>> snapshots;
  for (;;) {
    {
      std::unique_lock lock(gather_mu_);
      gathered_cv_.wait(lock, [this] { return !gathered_.empty() || closing_; });
      if (gathered_.empty()) return;  // closed and drained
      gathered_cv_.wait_until(lock, first_at_ + opts_.gather_for,
                              [this] { return gathered_.size() >= opts_.batch_rows || closing_; });
      snapshots.swap(gathered_);
    }
    room_cv_.notify_all();
    auto rows = BuildAll(snapshots);
    Flush(rows);
  }
}

void Writer::Flush(std::vector<Item>& rows) {
  const size_t most = std::bit_floor(std::max<size_t>(opts_.batch_rows, 1));
  uint64_t dead = 0;  // a request whose rows end here (requests count from 1)
  size_t i = 0;
  while (i < rows.size()) {
    if (rows[i].request == dead) {  // counted when its row failed
      ++i;
      continue;
    }
    // Statements of 2^k rows: a connection prepares a few shapes only.
    size_t to = i + std::bit_floor(std::min(rows.size() - i, most));
    Status st = Insert(rows, i, to);
    if (st.Ok()) {
      i = to;
      continue;
    }
    if (Lasting(st) && to - i > 1) {
      FlushEach(rows, i, to, dead);
      i = to;
      continue;
    }
    // The statement's rows are lost, and the rest of the last request in it.
    size_t end = RequestEnd(rows, to - 1);
    Drop(end - i, st.Wrap(fmt::format("dbAudit.Create error, auditInfo: {}", AuditInfo(rows[i].log))));
    dead = rows[to - 1].request;
    i = end;
  }
}

size_t Writer::RequestEnd(const std::vector<Item>& rows, size_t i) {
  size_t end = i;
  while (end < rows.size() && rows[end].request == rows[i].request) ++end;
  return end;
}

void Writer::FlushEach(std::vector<Item>& rows, size_t from, size_t to, uint64_t& dead) {
  for (size_t i = from; i < to; ++i) {
    if (rows[i].request == dead) continue;
    Status st = Insert(rows, i, i + 1);
    if (st.Ok()) continue;
    // The rows after it are not written either: the records of one request
    // stay in order or end there.
    size_t end = RequestEnd(rows, i);
    Drop(end - i, st.Wrap(fmt::format("dbAudit.Create error, auditInfo: {}", AuditInfo(rows[i].log))));
    dead = rows[i].request;
  }
}

errcode::Status Writer::Insert(const std::vector<Item>& rows, size_t from, size_t to) {
  std::vector<http_common::AuditLog> logs;
  logs.reserve(to - from);
  for (size_t i = from; i < to; ++i) logs.push_back(rows[i].log);
  const auto until = std::chrono::steady_clock::now() + opts_.retry_for;
  auto pause = opts_.first_pause;
  for (;;) {
    Status st = Service(db_).Insert(logs);
    if (st.Ok() || Lasting(st)) return st;
    std::unique_lock lock(stop_mu_);
    if (stopping_ || std::chrono::steady_clock::now() + pause > until) return st;
    if (stop_cv_.wait_for(lock, pause, [this] { return stopping_; })) return st;
    pause = std::min(pause * 2, opts_.max_pause);
  }
}

void Writer::Drop(size_t rows, const errcode::Status& why) {
  dropped_ += rows;
  {
    std::lock_guard lock(report_mu_);
    unreported_ += rows;
    last_error_ = why.Message();
  }
  Report(false);
}

void Writer::Report(bool force) {
  uint64_t n = 0, requests = 0;
  std::string why;
  {
    std::lock_guard lock(report_mu_);
    auto now = std::chrono::steady_clock::now();
    if ((unreported_ == 0 && unreported_requests_ == 0) || (!force && now - last_report_ < opts_.report_every)) return;
    n = unreported_;
    requests = unreported_requests_;
    why = std::move(last_error_);
    unreported_ = 0;
    unreported_requests_ = 0;
    last_report_ = now;
  }
  if (n > 0) logger::Errorf("audit.Record error: %d rows dropped since the last report; the last: %s", n, why);
  if (requests > 0)
    logger::Errorf(
        "audit.Record error: the rows of %d requests dropped since the last report: the queue stayed full "
        "for %d ms",
        requests, opts_.room_wait.count());
}

}  // namespace server::service::audit
