// The framework's own log: one line per event, JSON or plain text, on
// standard output or in a file, filtered by level. Calls, slow calls,
// recovered failures, shed load and the shutdown steps are written here;
// the program's own messages go to the process logger instead.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errcode/status.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/time_layout.h"
#include "pkg/rpcserver/conf.h"

namespace rpcserver {

// Extra key/value pairs of one line, in order.
using Fields = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

// Line levels. Slow-call lines pass where error lines do; stat lines where
// info lines do.
enum class Level { kDebug, kInfo, kStat, kSlow, kError, kSevere };

class Log {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // The log as its settings say: standard output, or a file below Path
  // ("<Path>/<ServiceName>.log"; volume mode adds a directory per service
  // and names the file after the host), rotated and kept as Rotation,
  // MaxSize, MaxBackups, KeepDays, Compress and FileTimeFormat say.
  static errcode::Expected<std::shared_ptr<Log>> Open(const LogConf& conf);
  // Lines go to `sink`, one whole line (with its line break) per call.
  Log(const LogConf& conf, Sink sink);

  bool Enabled(Level level) const { return static_cast<int>(Rank(level)) >= min_rank_; }
  void Write(Level level, const std::source_location& loc, std::string_view content, const Fields& fields = {});

  template <class... Args>
  void Infof(logger::Format f, const Args&... args) {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, f.loc, logger::detail::Sprintf(f.text, args...));
  }
  template <class... Args>
  void Errorf(logger::Format f, const Args&... args) {
    if (Enabled(Level::kError)) Write(Level::kError, f.loc, logger::detail::Sprintf(f.text, args...));
  }

  // Whether a stack trace may be written now; at most one per
  // StackCooldownMillis, so a storm of failing calls does not flood the log.
  bool TakeStackSlot();

  void Flush();

 private:
  static int Rank(Level level);

  std::string Timestamp() const;

  LogConf conf_;
  std::optional<logger::TimeLayout> time_layout_;  // TimeFormat, when set
  int min_rank_;
  Sink sink_;
  std::mutex stack_mu_;
  std::chrono::steady_clock::time_point last_stack_{};  // guarded by stack_mu_
};

// A logger bound to one call: every line carries the call's method.
class CallLogger {
 public:
  CallLogger(std::shared_ptr<Log> log, std::string method) : log_(std::move(log)), method_(std::move(method)) {}

  template <class... Args>
  void Debugf(logger::Format f, const Args&... args) const {
    Emit(Level::kDebug, f, args...);
  }
  template <class... Args>
  void Infof(logger::Format f, const Args&... args) const {
    Emit(Level::kInfo, f, args...);
  }
  template <class... Args>
  void Errorf(logger::Format f, const Args&... args) const {
    Emit(Level::kError, f, args...);
  }
  void Debug(logger::Format f) const { Emit(Level::kDebug, f); }
  void Info(logger::Format f) const { Emit(Level::kInfo, f); }
  void Error(logger::Format f) const { Emit(Level::kError, f); }
  // An info line with structured fields beside the message.
  void Infow(std::string_view message, Fields fields, std::source_location loc = std::source_location::current()) const;

 private:
  template <class... Args>
  void Emit(Level level, const logger::Format& f, const Args&... args) const {
    if (!log_ || !log_->Enabled(level)) return;
    log_->Write(level, f.loc, logger::detail::Sprintf(f.text, args...), {{"method", method_}});
  }

  std::shared_ptr<Log> log_;
  std::string method_;
};

}  // namespace rpcserver
