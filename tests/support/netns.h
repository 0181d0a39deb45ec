// Network namespaces for tests that change networks: tests make their own
// namespaces (`ip netns add`) and work only inside them, so nothing of the
// host's own network is ever touched. A test thread can enter a namespace
// for a moment (the namespace is a per-thread attribute), and a relay lets
// a client in the test's own namespace reach a server inside one over
// loopback on both sides.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A name that no other test uses: `prefix` followed by random letters and
// digits, `length` characters in all (link names allow at most 15).
std::string UniqueName(const std::string& prefix, size_t length = 12);

// Runs `fn` on a thread of its own that entered the namespace `netns` (a
// name under /var/run/netns); false when it could not enter. Sockets made
// by `fn` belong to the namespace wherever they are used later.
bool InNetns(const std::string& netns, const std::function<void()>& fn);

// FreePort and Listening of agent_process.h, inside a namespace.
int FreePortIn(const std::string& netns);
bool ListeningIn(const std::string& netns, const std::string& ip, int port);

// A command's outcome as tests look at it.
struct RunResult {
  bool ok = false;
  std::string out;  // standard output and error together
};

// Runs argv inside the namespace ("ip netns exec"), with a time limit.
RunResult RunIn(const std::string& netns, const std::vector<std::string>& argv,
                std::chrono::seconds limit = std::chrono::seconds(60));

// A namespace of the test's own, with loopback up; deleted, with every link
// in it, when the object goes.
class Netns {
 public:
  explicit Netns(const std::string& prefix);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  RunResult Run(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    return RunIn(name_, argv, limit);
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// Accepts TCP connections on listen_ip:port of the test's own namespace
// and carries each, both ways, to target_ip:target_port inside `netns`.
// Both ends are loopback addresses, so no traffic leaves either namespace.
class NetnsRelay {
 public:
  NetnsRelay(std::string netns, std::string target_ip, int target_port, const std::string& listen_ip = "127.0.0.1",
             int listen_port = 0);
  ~NetnsRelay();
  NetnsRelay(const NetnsRelay&) = delete;
  NetnsRelay& operator=(const NetnsRelay&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  // The port clients connect to.
  int port() const { return port_; }

 private:
  void Loop();

  std::string netns_, target_ip_;
  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace testsupport
