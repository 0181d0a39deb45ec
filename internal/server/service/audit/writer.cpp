#include "internal/server/service/audit/writer.h"

#include <algorithm>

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
    : db_(db), opts_(opts), last_report_(std::chrono::steady_clock::now()), pool_("audit", opts.threads, opts.queue) {}

Writer::~Writer() { Shutdown(); }

bool Writer::Submit(std::shared_ptr<AuditSnapshot> snapshot) {
  Report(false);
  return pool_.Submit([this, snapshot = std::move(snapshot)] { Write(*snapshot); });
}

void Writer::Shutdown() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  pool_.Shutdown();
  Report(true);
}

void Writer::Write(const AuditSnapshot& snapshot) {
  if (Status st = snapshot.recorder->BuildAuditResponse(snapshot); !st.Ok()) {
    logger::Errorf("audit.Record error: %s", st.Wrap("audit.BuildAuditResponse").Message());
    return;
  }
  auto logs = snapshot.recorder->Complete();
  for (size_t i = 0; i < logs.size(); ++i) {
    if (Status st = Insert(logs[i]); !st.Ok()) {
      // The rows after it are not written either: the records of one
      // request stay in order or end there.
      return Drop(logs.size() - i, st.Wrap(fmt::format("dbAudit.Create error, auditInfo: {}", AuditInfo(logs[i]))));
    }
  }
}

errcode::Status Writer::Insert(const http_common::AuditLog& log) {
  const auto until = std::chrono::steady_clock::now() + opts_.retry_for;
  auto pause = opts_.first_pause;
  for (;;) {
    Status st = Service(db_).Insert(log);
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
