/*
 * Turns log calls into finished lines and hands them to a sink chosen when the log is opened. Open
 * builds the sink, either standard output or a rotating file, and Write formats plain or JSON
 * lines without knowing which one it is. Write does not check the level itself: callers ask first,
 * as Infow does, which saves formatting lines that are not wanted. Stack traces have a separate
 * limit in TakeStackSlot.
 */
#include "pkg/rpcserver/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "pkg/logger/rotating_file.h"
#include "pkg/utils/json.h"
#include "pkg/utils/utils.h"

namespace rpcserver {

using errcode::Expected;
using errcode::Status;

namespace {

std::string IsoTimestamp() {
  using namespace std::chrono;
  auto now = system_clock::now().time_since_epoch();
  auto secs = duration_cast<seconds>(now);
  auto millis = duration_cast<milliseconds>(now - secs).count();
  time_t t = secs.count();
  // The date and zone change once a second at most; every call logs a line.
  thread_local time_t cached_second = -1;
  thread_local std::string cached_date, cached_zone;
  // The cache is per thread, so it needs no lock. Only the milliseconds are formatted anew for
  // lines within the same second.
  if (t != cached_second) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    cached_date.assign(buf, n);
    long off = tm.tm_gmtoff;
    cached_zone = "Z";
    if (off != 0) {
      char sign = off < 0 ? '-' : '+';
      // The sign is taken off first, because / and % on a negative offset would give negative
      // parts. An offset of -12600 seconds becomes "-03:30".
      off = off < 0 ? -off : off;
      cached_zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
    }
    cached_second = t;
  }
  return fmt::format("{}.{:03}{}", cached_date, millis, cached_zone);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kStat:
      return "stat";
    case Level::kSlow:
      return "slow";
    case Level::kError:
      return "error";
    default:
      return "severe";
  }
}

// Uses the same scale of 0 to 3 as Log::Rank, so the two can be compared. Any other text, "info"
// included, ranks as 1.
int ConfiguredRank(const std::string& level) {
  if (level == "debug") return 0;
  if (level == "error") return 2;
  if (level == "severe") return 3;
  return 1;
}

// Cuts a text to at most `limit` bytes without splitting a UTF-8 sequence.
std::string Cut(std::string_view text, int64_t limit) {
  // The dots come on top of the limit: with a limit of 10, a longer text can take 13 bytes.
  if (limit <= 0 || text.size() <= static_cast<size_t>(limit)) return std::string(text);
  return std::string(utils::Utf8Prefix(text, static_cast<size_t>(limit))) + "...";
}

// Drops the leading "../" steps that a build from another directory puts into file names, so
// callers read as paths within the source tree.
std::string_view Caller(const std::source_location& loc) {
  std::string_view p(loc.file_name());
  while (p.starts_with("../")) p.remove_prefix(3);
  return p;
}

}  // namespace

Expected<std::shared_ptr<Log>> Log::Open(const LogConf& conf) {
  if (conf.Mode == "console") {
    // A mutex cannot be copied, so it is held by a shared pointer and copies of the sink still
    // lock the same one.
    auto mu = std::make_shared<std::mutex>();
    return std::make_shared<Log>(conf, [mu](std::string_view line) {
      std::lock_guard lock(*mu);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    });
  }
  namespace fs = std::filesystem;
  fs::path dir = conf.Path.empty() ? fs::path("logs") : fs::path(conf.Path);
  std::string name = conf.ServiceName.empty() ? "rpc" : conf.ServiceName;
  fs::path file = dir / (name + ".log");
  // Puts each host's lines in a file of its own, Path/name/host.log, so hosts that share a volume
  // and a service name do not write to the same file.
  if (conf.Mode == "volume") {
    // The rest of the array is zero and the last byte is never offered, so even a host name that
    // fills the buffer stays terminated.
    char host[256] = "localhost";
    ::gethostname(host, sizeof host - 1);
    file = dir / name / (std::string(host) + ".log");
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Status::Failf("create log directory {}: {}", file.parent_path().string(), ec.message());
  logger::RotationOptions rotation;
  rotation.by = conf.Rotation == "size" ? logger::RotationOptions::By::kSize : logger::RotationOptions::By::kDay;
  // Clamping comes before the shift so that a configuration that skipped Validate cannot overflow.
  // A MaxSize of 5 gives 5242880 bytes.
  rotation.max_bytes = std::clamp<int64_t>(conf.MaxSize, 0, INT64_MAX >> 20) << 20;
  rotation.max_backups = conf.MaxBackups;
  rotation.keep_days = conf.KeepDays;
  rotation.compress = conf.Compress;
  rotation.name_layout = conf.FileTimeFormat;
  auto out = logger::RotatingFile::Open(file.string(), std::move(rotation));
  if (!out.Ok()) return out.Err();
  // The sink shares ownership of the file, which keeps it open for as long as the sink exists.
  std::shared_ptr<logger::RotatingFile> shared = std::move(*out);
  return std::make_shared<Log>(conf, [shared](std::string_view line) { shared->Write(line); });
}

Log::Log(const LogConf& conf, Sink sink)
    : conf_(conf),
      time_layout_(conf.TimeFormat.empty() ? std::nullopt : std::make_optional<logger::TimeLayout>(conf.TimeFormat)),
      min_rank_(ConfiguredRank(conf.Level)),
      sink_(std::move(sink)) {}

std::string Log::Timestamp() const {
  return time_layout_ ? time_layout_->Format(std::chrono::system_clock::now()) : IsoTimestamp();
}

// Stat lines rank with info and slow calls with errors, so neither has a configured level of its
// own.
int Log::Rank(Level level) {
  switch (level) {
    case Level::kDebug:
      return 0;
    case Level::kInfo:
    case Level::kStat:
      return 1;
    case Level::kSlow:
    case Level::kError:
      return 2;
    default:
      return 3;
  }
}

void Log::Write(Level level, const std::source_location& loc, std::string_view content, const Fields& fields) {
  std::string text = Cut(content, conf_.MaxContentLength);
  std::string line;
  if (conf_.Encoding == "plain") {
    line = fmt::format("{}\t{}\t{}\tcaller={}:{}", Timestamp(), LevelName(level), text, Caller(loc), loc.line());
    // Strings are written without JSON quotes; other values appear in their JSON form, such as
    // true or 12.
    for (const auto& [k, v] : fields)
      line += fmt::format("\t{}={}", k, v.is_string() ? v.get<std::string>() : v.dump());
  } else {
    // The ordered type keeps keys as inserted, so the four fixed ones lead each line. A field that
    // repeats one of their names replaces its value in place.
    nlohmann::ordered_json j;
    j["@timestamp"] = Timestamp();
    j["caller"] = fmt::format("{}:{}", Caller(loc), loc.line());
    j["content"] = std::move(text);
    j["level"] = LevelName(level);
    for (const auto& [k, v] : fields) j[k] = v;
    line = utils::DumpJSON(j);
  }
  // The line break goes out in the same sink call as the text, so lines of concurrent calls stay
  // whole under the sink's lock.
  line.push_back('\n');
  sink_(line);
}

// Returning true uses up the slot, so call it only when a trace will be written. With a cooldown
// of 100 ms, requests at 0, 60 and 110 ms get true, false and true, as a refusal does not restart
// the wait. The steady clock keeps this independent of changes to the system time.
bool Log::TakeStackSlot() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(stack_mu_);
  if (last_stack_.time_since_epoch().count() != 0 &&
      now - last_stack_ < std::chrono::milliseconds(conf_.StackCooldownMillis))
    return false;
  last_stack_ = now;
  return true;
}

void Log::Flush() { std::fflush(stdout); }

// Without a log the message is dropped. The fields are a copy, so putting the method in front of
// them leaves the caller's list as it was.
void CallLogger::Infow(std::string_view message, Fields fields, std::source_location loc) const {
  if (!log_ || !log_->Enabled(Level::kInfo)) return;
  fields.insert(fields.begin(), {"method", method_});
  log_->Write(Level::kInfo, loc, message, fields);
}

}  // namespace rpcserver
