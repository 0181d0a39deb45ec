// The one way the programs run other programs: an argument vector, an
// optional time limit and captured output. Nothing here goes through a shell
// unless the caller names one (CmdDataProcessing does, with fixed texts).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errcode/status.h"

namespace utils {

struct CommandOptions {
  std::chrono::milliseconds timeout{0};  // 0: no limit
  bool merge_stderr = false;             // stderr into the same stream as stdout, in order
  std::string stdin_data;                // written to the program's standard input
  std::string dir;                       // working directory; empty: ours
  // The program's whole environment ("NAME=value" entries); unset: ours.
  std::optional<std::vector<std::string>> env;
};

struct CommandResult {
  int exit_code = -1;   // -1 when ended by a signal
  int term_signal = 0;  // the signal that ended it, if any
  bool timed_out = false;
  std::string out;  // standard output (with stderr when merged)
  std::string err;  // standard error when not merged

  bool Success() const { return exit_code == 0; }
  // The failure as text: "exit status 1", "signal: killed".
  std::string ExitText() const;
};

// Runs argv[0] (looked up on PATH) with the rest as arguments and waits for
// it. Fails only when the program cannot be started; a program that runs and
// fails is described by the result. On time-out the program's whole process
// group is killed.
errcode::Expected<CommandResult> RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts = {});

// Like RunCommand, but a non-zero exit is a failure whose text is
// ExitText(); the result's output is dropped then.
errcode::Expected<CommandResult> RunChecked(const std::vector<std::string>& argv, const CommandOptions& opts = {});

}  // namespace utils
