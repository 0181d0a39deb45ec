#include "tests/support/agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
sockaddr_in Loopback(int port, const std::string& ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}
}  // namespace

// Drawn below the range the kernel hands out to outgoing connections and
// to binds of port 0: a port from that range can be taken by a connection
// of any parallel test before the agent binds it.
int FreePort() {
  int low = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low;
  }
  int first = 10000, span = low - 10000;
  if (span < 1000) first = 20000, span = 40000;  // no such range on this kernel
  std::random_device rd;
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = first + static_cast<int>(rd() % static_cast<unsigned>(span));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in a = Loopback(port);
    // Without SO_REUSEADDR: any socket on the port, in any state, refuses it.
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

bool Listening(int port, const std::string& ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port, ip);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

AgentProcess::AgentProcess(const std::string& binary, const std::string& dir, const std::string& config,
                           std::vector<std::string> env, const std::vector<std::string>& wrapper)
    : out_(dir + "/agent.out"), err_(dir + "/agent.err") {
  std::vector<std::string> args = wrapper;
  args.insert(args.end(), {binary, "-f", config});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Defaults for what the caller does not name: the stand-in's state, and
  // no engine (not even for the version the metrics exporter asks at start)
  // and no host paths of this machine unless a test names its own. Each
  // name appears once: the agent reads the first of two, but the shells of
  // the commands it runs (ovs-docker) take the last.
  auto add = [&env](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (const auto& e : env)
      if (e.compare(0, name.size(), name) == 0) return;
    env.push_back(entry);
  };
  add("QUMAR_STANDIN_DIR=" + dir);
  add("DOCKER_HOST=unix://" + dir + "/no-engine.sock");
  add("PELARIX_HOST_ROOT=" + dir + "/host");
  for (char** e = environ; *e; ++e) add(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  if (::posix_spawnp(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !Wait(0ms)) {
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
}

bool AgentProcess::Wait(std::chrono::milliseconds limit) {
  if (exited_) return true;
  if (pid_ <= 0) return exited_ = true;
  auto until = Clock::now() + limit;
  do {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) return exited_ = true;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < until);
  return false;
}

bool AgentProcess::WaitListening(int port, const std::string& ip) {
  // An agent starts in well under a second, but on a machine loaded by a
  // whole parallel suite its start-up (and the exec before it) can take
  // many seconds; the wait ends as soon as it listens or exits.
  for (auto until = Clock::now() + 90s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (Listening(port, ip)) return true;
    if (Wait(0ms)) return false;
  }
  return false;
}

void AgentProcess::Signal(int sig) { ::kill(pid_, sig); }
std::string AgentProcess::Out() const { return ReadFile(out_); }
std::string AgentProcess::Err() const { return ReadFile(err_); }

}  // namespace testsupport
