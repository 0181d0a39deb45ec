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
    : db_(db), opts_(opts), last_report_(std::chrono::steady_clock::now()), pool_("audit", opts.threads, opts.queue) {
  writer_ = std::thread([this] { Run(); });
}

Writer::~Writer() { Shutdown(); }

bool Writer::Submit(std::shared_ptr<AuditSnapshot> snapshot) {
  Report(false);
  return pool_.Submit([this, snapshot = std::move(snapshot)] { Build(*snapshot); });
}

void Writer::Shutdown() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  pool_.Shutdown();  // the queued requests' rows are gathered
  {
    std::lock_guard lock(gather_mu_);
    closing_ = true;
  }
  gathered_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  Report(true);
}

void Writer::Build(const AuditSnapshot& snapshot) {
  if (Status st = snapshot.recorder->BuildAuditResponse(snapshot); !st.Ok()) {
    logger::Errorf("audit.Record error: %s", st.Wrap("audit.BuildAuditResponse").Message());
    return;
  }
  auto logs = snapshot.recorder->Complete();
  if (logs.empty()) return;
  bool first = false;
  {
    std::unique_lock lock(gather_mu_);
    // Bounded like the queue: while the writing thread cannot write (the
    // database is away), the requests wait for room rather than lose rows.
    room_cv_.wait(lock, [this] { return gathered_.size() < opts_.queue || closing_; });
    first = gathered_.empty();
    if (first) first_at_ = std::chrono::steady_clock::now();
    uint64_t request = next_request_++;
    for (auto& log : logs) gathered_.push_back(Item{std::move(log), request});
    if (!first && gathered_.size() < opts_.batch_rows) return;
  }
  gathered_cv_.notify_one();
}

void Writer::Run() {
  std::vector<Item> rows;
  for (;;) {
    {
      std::unique_lock lock(gather_mu_);
      gathered_cv_.wait(lock, [this] { return !gathered_.empty() || closing_; });
      if (gathered_.empty()) return;  // closed and drained
      gathered_cv_.wait_until(lock, first_at_ + opts_.gather_for,
                              [this] { return gathered_.size() >= opts_.batch_rows || closing_; });
      rows.swap(gathered_);
    }
    room_cv_.notify_all();
    Flush(rows);
    rows.clear();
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
  uint64_t n = 0;
  std::string why;
  {
    std::lock_guard lock(report_mu_);
    auto now = std::chrono::steady_clock::now();
    if (unreported_ == 0 || (!force && now - last_report_ < opts_.report_every)) return;
    n = unreported_;
    why = std::move(last_error_);
    unreported_ = 0;
    last_report_ = now;
  }
  logger::Errorf("audit.Record error: %d rows dropped since the last report; the last: %s", n, why);
}

}  // namespace server::service::audit
