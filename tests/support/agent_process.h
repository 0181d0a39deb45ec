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
// True when something accepts connections on ip:port (IPv4).
bool Listening(int port, const std::string& ip = "127.0.0.1");

class AgentProcess {
 public:
  // Starts `binary -f config` in `dir` with the test's environment plus
  // `env`. Unless `env` names others, the security module's stand-in keeps
  // its state in `dir`, DOCKER_HOST names a socket where no engine listens
  // and PELARIX_HOST_ROOT is `dir`/host, so an agent never reaches the
  // host's own engine, volumes or logs. A `wrapper` ("ip netns exec <name>")
  // comes before the binary and execs it.
  AgentProcess(const std::string& binary, const std::string& dir, const std::string& config,
               std::vector<std::string> env = {}, const std::vector<std::string>& wrapper = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Until the process has ended (true) or the time is up.
  bool Wait(std::chrono::milliseconds limit);
  // Until ip:port accepts connections (true), the process ends or 15 s
  // pass.
  bool WaitListening(int port, const std::string& ip = "127.0.0.1");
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
