#include "pkg/logger/logger.h"
#include "pkg/logger/exit.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <ostream>
#include <vector>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <thread>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace logger {
namespace {

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case kDebug:
      return spdlog::level::debug;
    case kInfo:
      return spdlog::level::info;
    case kWarn:
      return spdlog::level::warn;
    case kError:
      return spdlog::level::err;
    default:
      return spdlog::level::critical;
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
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
      return "ERROR";
    default:
      return "FATAL";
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

// Where the lines go. Both kinds of line pass through here: those written
// at once (log) and the request lines gathered in the line buffer
// (WriteBatch). A line written at once first lets the buffered ones out,
// so the output keeps the order in which lines were logged.
class Output : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) final;
  // Several whole lines in one write, with nothing else between them.
  virtual void WriteBatch(const std::string& lines) = 0;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 protected:
  // One line, whole.
  virtual void WriteLine(const char* p, size_t n) = 0;
};

// Standard output: each thread formats into its own buffer and hands the
// line to the kernel in one write, which keeps lines whole (regular files
// serialise writes; pipes keep writes up to PIPE_BUF whole). Request
// handlers log from many threads at once, so such lines share the output
// lock instead of queueing behind each other; a longer line (a stack trace)
// or a batch takes several writes and holds the lock alone.
class FdSink final : public Output {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void WriteBatch(const std::string& lines) override {
    std::unique_lock lock(out_mu_);
    WriteAll(lines.data(), lines.size());
  }

 protected:
  void WriteLine(const char* p, size_t n) override {
    if (n <= PIPE_BUF) {
      std::shared_lock lock(out_mu_);
      return WriteAll(p, n);
    }
    std::unique_lock lock(out_mu_);
    WriteAll(p, n);
  }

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
  std::shared_mutex out_mu_;  // shared by one-write lines, held alone by longer ones and batches
};

// A stream of the tests.
class StreamSink final : public Output {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void WriteBatch(const std::string& lines) override { WriteLine(lines.data(), lines.size()); }

 protected:
  void WriteLine(const char* p, size_t n) override {
    std::lock_guard lock(mu_);
    out_.write(p, static_cast<std::streamsize>(n));
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;  // guarded by mu_
};

// Request lines, one per request, would cost a write each. They are
// formatted at once, like every line (their time is the time they were
// logged), and gathered here; a thread of their own writes them out within
// kLineDelay. A line of any other kind, Flush, a fatal line and the end of
// the process write them at once, so a crash loses at most the request
// lines of the last kLineDelay and never a line of another kind.
class LineBuffer {
 public:
  static constexpr std::chrono::milliseconds kLineDelay{50};
  static constexpr size_t kEarlyBytes = 64 * 1024;       // written before their time beyond this
  static constexpr size_t kMostBytes = 4 * 1024 * 1024;  // the caller writes them itself beyond this

  // Never destroyed: lines may still come while the process ends. The
  // flusher stops at exit, writing what it holds; later lines are written
  // at once.
  static LineBuffer& Get() {
    static LineBuffer* buffer = [] {
      auto* b = new LineBuffer;
      std::atexit([] { Get().Stop(); });
      return b;
    }();
    return *buffer;
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (flusher_.joinable()) flusher_.join();
  }

  // Adds a formatted line; false after the end of the process began (then
  // the caller writes it itself).
  bool Add(const char* p, size_t n, Output& out) {
    bool wake = false, full = false;
    {
      std::lock_guard lock(mu_);
      if (stop_) return false;
      if (!flusher_.joinable()) flusher_ = std::thread([this] { Run(); });
      if (pending_.empty()) first_ = std::chrono::steady_clock::now();
      wake = pending_.empty() || (pending_.size() < kEarlyBytes && pending_.size() + n >= kEarlyBytes);
      pending_.append(p, n);
      full = pending_.size() >= kMostBytes;
      has_pending_.store(true, std::memory_order_release);
    }
    if (wake) cv_.notify_one();
    if (full) Flush(out);  // the output is slower than the requests: they wait for it, as before
    return true;
  }

  bool HasPending() const { return has_pending_.load(std::memory_order_acquire); }

  // Writes what is gathered. Flushes run one at a time, so batches keep
  // their order.
  void Flush(Output& out) {
    std::lock_guard flushing(flush_mu_);
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return;
      batch_.swap(pending_);
      has_pending_.store(false, std::memory_order_release);
    }
    out.WriteBatch(batch_);
    batch_.clear();
    if (batch_.capacity() > kMostBytes) batch_.shrink_to_fit();
  }

 private:
  LineBuffer() = default;
  void Run();

  std::mutex flush_mu_;  // held for a whole flush
  std::string batch_;    // guarded by flush_mu_: the lines being written
  std::mutex mu_;
  std::condition_variable cv_;                   // lines arrived, early bytes reached, or stop
  std::string pending_;                          // guarded by mu_
  std::chrono::steady_clock::time_point first_;  // guarded by mu_: when the oldest pending line came
  bool stop_ = false;                            // guarded by mu_
  std::atomic<bool> has_pending_{false};
  std::thread flusher_;  // started with the first line
};

std::mutex logger_mu;  // guards replacements of the logger
// The logger in use. Loggers replaced at run time (tests) stay alive in
// `retired`, so a reader never needs a reference count or a lock.
std::atomic<spdlog::logger*> current{nullptr};
std::vector<std::shared_ptr<spdlog::logger>> retired;  // guarded by logger_mu
std::atomic<int> min_level{spdlog::level::info};

std::atomic<Output*> current_output{nullptr};  // the sink of `current`

std::shared_ptr<spdlog::logger> Build(std::shared_ptr<Output> sink) {
  auto l = std::make_shared<spdlog::logger>("", std::move(sink));
  l->set_level(spdlog::level::trace);  // filtering happens in Enabled()
  l->flush_on(spdlog::level::trace);
  return l;
}

Output* OutputOf(spdlog::logger* l) { return static_cast<Output*>(l->sinks().front().get()); }

void Install(std::shared_ptr<spdlog::logger> l) {
  std::lock_guard lock(logger_mu);
  // Lines gathered for the old output go there before the switch.
  if (Output* old = current_output.load(std::memory_order_acquire)) LineBuffer::Get().Flush(*old);
  current_output.store(OutputOf(l.get()), std::memory_order_release);
  current.store(l.get(), std::memory_order_release);
  retired.push_back(std::move(l));
}

spdlog::logger* Current() {
  spdlog::logger* l = current.load(std::memory_order_acquire);
  if (l) return l;
  std::lock_guard lock(logger_mu);
  if (!current.load(std::memory_order_acquire)) {
    auto fresh = Build(std::make_shared<FdSink>(STDOUT_FILENO));
    current_output.store(OutputOf(fresh.get()), std::memory_order_release);
    current.store(fresh.get(), std::memory_order_release);
    retired.push_back(std::move(fresh));
  }
  return current.load(std::memory_order_acquire);
}

Output& CurrentOutput() {
  Current();
  return *current_output.load(std::memory_order_acquire);
}

void Output::log(const spdlog::details::log_msg& msg) {
  thread_local LineFormatter formatter;
  thread_local spdlog::memory_buf_t buf;
  buf.clear();
  formatter.format(msg, buf);
  if (LineBuffer::Get().HasPending()) LineBuffer::Get().Flush(*this);
  WriteLine(buf.data(), buf.size());
}

void LineBuffer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    if (stop_) break;
    cv_.wait_until(lock, first_ + kLineDelay, [&] { return stop_ || pending_.size() >= kEarlyBytes; });
    lock.unlock();
    Flush(CurrentOutput());
    lock.lock();
  }
  lock.unlock();
  Flush(CurrentOutput());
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

void SetOutputForTest(std::ostream& out) { Install(Build(std::make_shared<StreamSink>(out))); }

bool Enabled(Level level) { return ToSpd(level) >= min_level.load(std::memory_order_relaxed); }

void Write(Level level, const std::source_location& loc, std::string_view message) {
  Current()->log(spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()}, ToSpd(level),
                 message);
}

void WriteBuffered(Level level, const std::source_location& loc, std::string_view message) {
  thread_local LineFormatter formatter;
  thread_local spdlog::memory_buf_t buf;
  buf.clear();
  spdlog::details::log_msg msg(spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()},
                               "", ToSpd(level), message);
  formatter.format(msg, buf);
  Output& out = CurrentOutput();
  if (!LineBuffer::Get().Add(buf.data(), buf.size(), out)) {  // the process is ending
    LineBuffer::Get().Flush(out);
    out.WriteBatch(std::string(buf.data(), buf.size()));
  }
}

void Flush() {
  if (LineBuffer::Get().HasPending()) LineBuffer::Get().Flush(CurrentOutput());
}

namespace {

// Writes the critical line and ends the process like a plain exit: no
// static destructors run while other threads may still use what they would
// destroy.
[[noreturn]] void EndWith(const std::source_location& loc, std::string_view line) {
  spdlog::logger* l = Current();
  l->log(spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()},
         spdlog::level::critical, line);
  l->flush();
  std::_Exit(1);
}

// Whether standard output and standard error are one file (a terminal or a
// log both are sent to), so a line written to both would show twice.
bool OutputIsStandardError() {
  struct stat out = {};
  struct stat err = {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

}  // namespace

void WriteFatal(const std::source_location& loc, std::string_view message) {
  EndWith(loc, std::string(message) + StackTrace());
}

void WriteExit(const std::source_location& loc, std::string_view message) {
  if (!OutputIsStandardError()) {
    std::string line = std::string(message) + "\n";
    [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
  }
  EndWith(loc, message);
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
