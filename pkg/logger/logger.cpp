#include "pkg/logger/logger.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <limits.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <ostream>
#include <vector>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace logger {
namespace {

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case kDebug: return spdlog::level::debug;
    case kInfo: return spdlog::level::info;
    case kWarn: return spdlog::level::warn;
    case kError: return spdlog::level::err;
    default: return spdlog::level::critical;
  }
}

// A configured level maps onto the lowest level it lets through: values above
// error leave only fatal messages, values below debug still mean debug.
spdlog::level::level_enum MinimumFor(int configured) {
  if (configured <= kDebug) return spdlog::level::debug;
  if (configured == kInfo) return spdlog::level::info;
  if (configured == kWarn) return spdlog::level::warn;
  if (configured == kError) return spdlog::level::err;
  return spdlog::level::critical;
}

std::string_view LevelName(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err: return "ERROR";
    default: return "FATAL";
  }
}

// Source paths are compiled relative to the tree; a build that went through
// ccache sees them relative to the build directory instead ("../pkg/...").
std::string_view CallerPath(const char* file) {
  std::string_view p(file ? file : "");
  while (p.starts_with("../")) p.remove_prefix(3);
  while (p.starts_with("./")) p.remove_prefix(2);
  return p;
}

// time<TAB>LEVEL<TAB>caller:line<TAB>message
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    auto since = msg.time.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto millis = duration_cast<milliseconds>(since - secs).count();
    time_t t = secs.count();
    if (t != cached_second_) {
      struct tm tm;
      localtime_r(&t, &tm);
      char buf[64];
      size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      cached_prefix_.assign(buf, n);
      long off = tm.tm_gmtoff;
      if (off == 0) {
        cached_zone_ = "Z";
      } else {
        char sign = off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        cached_zone_ = fmt::format("{}{:02}{:02}", sign, off / 3600, (off % 3600) / 60);
      }
      cached_second_ = t;
    }
    fmt::format_to(std::back_inserter(dest), "{}.{:03}{}\t{}\t{}:{}\t", cached_prefix_, millis, cached_zone_,
                   LevelName(msg.level), CallerPath(msg.source.filename), msg.source.line);
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

 private:
  time_t cached_second_ = -1;
  std::string cached_prefix_;
  std::string cached_zone_;
};

// Standard output: each thread formats into its own buffer and hands the
// line to the kernel in one write, which keeps lines whole (regular files
// serialise writes; pipes keep writes up to PIPE_BUF whole). Request
// handlers log from many threads at once, so such lines share the output
// lock instead of queueing behind each other; a longer line (a stack trace)
// takes several writes and holds the lock alone.
class FdSink final : public spdlog::sinks::sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void log(const spdlog::details::log_msg& msg) override {
    thread_local LineFormatter formatter;
    thread_local spdlog::memory_buf_t buf;
    buf.clear();
    formatter.format(msg, buf);
    if (buf.size() <= PIPE_BUF) {
      std::shared_lock lock(out_mu_);
      return WriteAll(buf.data(), buf.size());
    }
    std::unique_lock lock(out_mu_);
    WriteAll(buf.data(), buf.size());
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  void WriteAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        pollfd pfd{fd_, POLLOUT, 0};
        ::poll(&pfd, 1, 1000);
        continue;
      }
      if (w <= 0) return;  // nowhere to log to
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  const int fd_;
  std::shared_mutex out_mu_;  // shared by one-write lines, held alone by longer ones
};

std::mutex logger_mu;  // guards replacements of the logger
// The logger in use. Loggers replaced at run time (tests) stay alive in
// `retired`, so a reader never needs a reference count or a lock.
std::atomic<spdlog::logger*> current{nullptr};
std::vector<std::shared_ptr<spdlog::logger>> retired;  // guarded by logger_mu
std::atomic<int> min_level{spdlog::level::info};

std::shared_ptr<spdlog::logger> Build(spdlog::sink_ptr sink) {
  sink->set_formatter(std::make_unique<LineFormatter>());
  auto l = std::make_shared<spdlog::logger>("", std::move(sink));
  l->set_level(spdlog::level::trace);  // filtering happens in Enabled()
  l->flush_on(spdlog::level::trace);
  return l;
}

void Install(std::shared_ptr<spdlog::logger> l) {
  std::lock_guard lock(logger_mu);
  current.store(l.get(), std::memory_order_release);
  retired.push_back(std::move(l));
}

spdlog::logger* Current() {
  spdlog::logger* l = current.load(std::memory_order_acquire);
  if (l) return l;
  std::lock_guard lock(logger_mu);
  if (!current.load(std::memory_order_acquire)) {
    auto fresh = Build(std::make_shared<FdSink>(STDOUT_FILENO));
    current.store(fresh.get(), std::memory_order_release);
    retired.push_back(std::move(fresh));
  }
  return current.load(std::memory_order_acquire);
}

}  // namespace

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string line = symbols ? symbols[i] : "?";
    // "binary(mangled+0x12) [0x...]": demangle the function name when we can.
    auto open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled) line.replace(open + 1, plus - open - 1, demangled);
      std::free(demangled);
    }
    out += fmt::format("\n\t#{} {}", i, line);
  }
  std::free(symbols);
  return out;
}

void NewLogger(int level) {
  min_level.store(MinimumFor(level));
  Install(Build(std::make_shared<FdSink>(STDOUT_FILENO)));
}

void SetOutputForTest(std::ostream& out) { Install(Build(std::make_shared<spdlog::sinks::ostream_sink_mt>(out, true))); }

bool Enabled(Level level) { return ToSpd(level) >= min_level.load(std::memory_order_relaxed); }

void Write(Level level, const std::source_location& loc, std::string_view message) {
  Current()->log(spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()}, ToSpd(level),
                 message);
}

void WriteFatal(const std::source_location& loc, std::string_view message) {
  std::string with_trace = std::string(message) + StackTrace();
  spdlog::logger* l = Current();
  l->log(spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()},
         spdlog::level::critical, with_trace);
  l->flush();
  // Like a plain process exit: no static destructors run while other
  // threads may still be using what they would destroy.
  std::_Exit(1);
}

void PlainLine(std::ostream& out, std::string_view level, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = stamp;
  line += ' ';
  if (!level.empty()) line.append(level).append(" ");
  line.append(message).append("\n");
  out << line;
  out.flush();
}

}  // namespace logger
