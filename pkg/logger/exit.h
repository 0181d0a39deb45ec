// Ending the process on an expected start-up failure: a port in use, a
// missing or unreadable file, a bad setting. The cause is one line, without
// a stack trace, in the log and on standard error, so whoever started the
// program reads it first. Crashes and broken invariants keep Fatalf's trace.
#pragma once

#include <source_location>
#include <string_view>

#include "pkg/logger/logger.h"

namespace logger {

[[noreturn]] void WriteExit(const std::source_location& loc, std::string_view message);

template <class... Args>
[[noreturn]] void Exitf(Format f, const Args&... args) {
  WriteExit(f.loc, detail::Sprintf(f.text, args...));
}

}  // namespace logger
