// A program started by a test, with its output in files, that the test can
// signal and wait for. Killed when the test forgets it.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class Process {
 public:
  // Starts argv[0] (a path) in `cwd`; standard output and error go to the
  // two files. Throws when the program cannot be started.
  Process(const std::vector<std::string>& argv, std::string out_file, std::string err_file, const std::string& cwd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int sig);
  // The exit status (128 + signal when killed by one), or nullopt when it
  // is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Out() const;
  std::string Err() const;
  // Waits until standard output contains `text`; false on timeout or exit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_file_, err_file_;
};

}  // namespace testsupport
