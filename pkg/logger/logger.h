// The process logger of both programs: one line per message on standard
// output, "time<TAB>LEVEL<TAB>caller:line<TAB>message". Messages are
// formatted printf-style. Fatalf adds a stack trace and ends the process.
#pragma once

#include <iosfwd>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/printf.h>

namespace logger {

// Minimum levels as configured (`Level` of section `Log`).
enum Level : int { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kFatal = 5 };

// A format text together with the place that logs it.
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& text, std::source_location loc = std::source_location::current())
      : text(text), loc(loc) {}
  std::string_view text;
  std::source_location loc;
};

// Builds the process logger with the minimum level. Callers create it once at
// start; before that, messages go to a default logger at info level.
void NewLogger(int level);

bool Enabled(Level level);
void Write(Level level, const std::source_location& loc, std::string_view message);
// The same line, gathered with others and written within 50 ms (see
// BufferedInfof).
void WriteBuffered(Level level, const std::source_location& loc, std::string_view message);
// Writes the gathered lines now.
void Flush();
[[noreturn]] void WriteFatal(const std::source_location& loc, std::string_view message);

namespace detail {
template <class... Args>
std::string Sprintf(std::string_view f, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(f);
  } else {
    try {
      return fmt::sprintf(f, args...);
    } catch (const std::exception& e) {
      return fmt::format("{} (bad log format: {})", f, e.what());
    }
  }
}
}  // namespace detail

template <class... Args>
void Debugf(Format f, const Args&... args) {
  if (Enabled(kDebug)) Write(kDebug, f.loc, detail::Sprintf(f.text, args...));
}
template <class... Args>
void Infof(Format f, const Args&... args) {
  if (Enabled(kInfo)) Write(kInfo, f.loc, detail::Sprintf(f.text, args...));
}
// For lines as frequent as requests: the line is the same as Infof's,
// stamped when logged, but it is written with the others of the last 50 ms
// in one write. Any other line, Flush, a fatal line and the end of the
// process write the gathered lines first, so the output keeps the order of
// logging; a crash loses at most the last 50 ms of such lines.
template <class... Args>
void BufferedInfof(Format f, const Args&... args) {
  if (Enabled(kInfo)) WriteBuffered(kInfo, f.loc, detail::Sprintf(f.text, args...));
}
template <class... Args>
void Warnf(Format f, const Args&... args) {
  if (Enabled(kWarn)) Write(kWarn, f.loc, detail::Sprintf(f.text, args...));
}
template <class... Args>
void Errorf(Format f, const Args&... args) {
  if (Enabled(kError)) Write(kError, f.loc, detail::Sprintf(f.text, args...));
}
// Logs with a stack trace, then ends the process with a failure status.
template <class... Args>
[[noreturn]] void Fatalf(Format f, const Args&... args) {
  WriteFatal(f.loc, detail::Sprintf(f.text, args...));
}

// The plain levelled lines that a few steps write beside the process
// logger: "2006/01/02 15:04:05 LEVEL message" (no level word when `level` is
// empty), flushed at once.
void PlainLine(std::ostream& out, std::string_view level, std::string_view message);

// The calling thread's stack, one "\n\t#i frame" per frame, demangled.
std::string StackTrace();

// Sends every line to `out` instead of standard output.
void SetOutputForTest(std::ostream& out);

}  // namespace logger
