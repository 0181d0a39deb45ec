// An agent program started by a test, with its output in files of the
// test's directory, and the small port helpers that go with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// A TCP port on 127.0.0.1 that no socket uses right now, outside the range
// the kernel picks ports from by itself.
int FreePort();
// True when something accepts connections on 127.0.0.1:port.
bool Listening(int port);

class AgentProcess {
 public:
  // Starts `binary -f config` in `dir` with the test's environment plus
  // `env`; the security module's stand-in keeps its state in `dir` unless
  // `env` names another QUMAR_STANDIN_DIR.
  AgentProcess(const std::string& binary, const std::string& dir, const std::string& config,
               std::vector<std::string> env = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Until the process has ended (true) or the time is up.
  bool Wait(std::chrono::milliseconds limit);
  // Until the port accepts connections (true), the process ends or 15 s pass.
  bool WaitListening(int port);
  void Signal(int sig);
  int status() const { return status_; }
  pid_t pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string out_, err_;
};

}  // namespace testsupport
