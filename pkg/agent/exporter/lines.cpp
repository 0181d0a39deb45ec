/*
 * Turns a level, a message and key=value pairs into one line of text and writes it to standard
 * error. The three level functions go through Emit, which has FormatLine build the text and then
 * hands it to the test sink if one is set, or else puts a local time stamp before it and writes it
 * out. The sink is the only state that outlives a call, and its mutex guards both its use and its
 * replacement.
 */
#include "pkg/agent/exporter/lines.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace agent::exporter {

namespace {

std::mutex sink_mu;
std::function<void(const std::string&)> test_sink;  // guarded by sink_mu

bool NeedsQuotes(std::string_view v) {
  // An empty value is quoted too, so it shows as key="" and not as a bare "key=".
  if (v.empty()) return true;
  for (unsigned char c : v)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  return false;
}

std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < ' ' || c == 0x7f) {
          // Byte 0x01 comes out as \x01. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text
          // whole.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void Emit(std::string_view level, std::string_view message, const std::vector<Attr>& attrs) {
  std::string body = FormatLine(level, message, attrs);
  {
    // The sink runs with the lock held, so it must not log or call SetLinesForTest itself: the
    // mutex is not recursive.
    std::lock_guard<std::mutex> lock(sink_mu);
    if (test_sink) {
      test_sink(body);
      return;
    }
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + body + "\n";
  // One write per line, so lines of parallel tasks never interleave.
  size_t off = 0;
  // A write may take only part of the line, so the loop goes on from off; an error drops the rest.
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string FormatLine(std::string_view level, std::string_view message, const std::vector<Attr>& attrs) {
  std::string out = fmt::format("{} {}", level, message);
  for (const auto& [k, v] : attrs) out += " " + k + "=" + (NeedsQuotes(v) ? Quoted(v) : v);
  return out;
}

void InfoLine(std::string_view message, const std::vector<Attr>& attrs) { Emit("INFO", message, attrs); }
void WarnLine(std::string_view message, const std::vector<Attr>& attrs) { Emit("WARN", message, attrs); }
void ErrorLine(std::string_view message, const std::vector<Attr>& attrs) { Emit("ERROR", message, attrs); }

void SetLinesForTest(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(sink_mu);
  test_sink = std::move(sink);
}

}  // namespace agent::exporter
