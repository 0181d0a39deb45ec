/*
 * Creates network namespaces, runs functions and commands inside them, and relays TCP connections
 * from the caller's namespace into one. InNetns is the base: it runs a function on a short-lived
 * thread that has entered the namespace, and the port and connection helpers build on it.
 * NetnsRelay listens outside, opens its outgoing sockets through InNetns and copies bytes both
 * ways on a single thread, which its destructor wakes and joins.
 */
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <random>

#include "pkg/utils/command.h"
#include "tests/support/agent_process.h"

namespace testsupport {

// A prefix that already has `length` characters or more is returned unchanged, with nothing random
// added.
std::string UniqueName(const std::string& prefix, size_t length) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string name = prefix;
  while (name.size() < length) name += kChars[rd() % (sizeof kChars - 1)];
  return name;
}

// The caller's own thread stays in its namespace. The join lets fn capture the caller's locals by
// reference, but fn must not throw, as an exception leaving the thread ends the process. False
// means that fn did not run.
bool InNetns(const std::string& netns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Only this thread moves: the namespace is a per-thread attribute.
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

// Returns 0 when the namespace cannot be entered.
int FreePortIn(const std::string& netns) {
  int port = 0;
  InNetns(netns, [&] { port = FreePort(); });
  return port;
}

namespace {

int ConnectTo(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool ListeningIn(const std::string& netns, const std::string& ip, int port) {
  bool up = false;
  InNetns(netns, [&] {
    int fd = ConnectTo(ip, port);
    up = fd >= 0;
    if (up) ::close(fd);
  });
  return up;
}

RunResult RunIn(const std::string& netns, const std::vector<std::string>& argv, std::chrono::seconds limit) {
  std::vector<std::string> full{"ip", "netns", "exec", netns};
  full.insert(full.end(), argv.begin(), argv.end());
  auto r = utils::RunCommand(full, {.timeout = limit, .merge_stderr = true});
  // The command could not be run or waited for, so the message takes the place of its output.
  if (!r.Ok()) return {false, r.Message()};
  return {r->Success(), r->out};
}

Netns::Netns(const std::string& prefix) : name_(UniqueName(prefix, 15)) {
  auto r = utils::RunCommand({"ip", "netns", "add", name_}, {.timeout = std::chrono::seconds(30)});
  ok_ = r.Ok() && r->Success() && Run({"ip", "link", "set", "lo", "up"}).ok;
}

Netns::~Netns() { (void)utils::RunCommand({"ip", "netns", "del", name_}, {.timeout = std::chrono::seconds(30)}); }

NetnsRelay::NetnsRelay(std::string netns, std::string target_ip, int target_port, const std::string& listen_ip,
                       int listen_port)
    : netns_(std::move(netns)), target_ip_(std::move(target_ip)), target_port_(target_port) {
  port_ = listen_port > 0 ? listen_port : FreePort();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ::inet_pton(AF_INET, listen_ip.c_str(), &a.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // Set before the thread starts, because Loop reads it. After a failed set-up no thread exists.
  listen_fd_ = fd;
  thread_ = std::thread([this] { Loop(); });
}

NetnsRelay::~NetnsRelay() {
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    // The descriptors may be closed only after the join, since Loop still polls them until it sees
    // the byte in the pipe.
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

// One thread carries every connection: connections are few (a gRPC
// channel holds one), and writes to loopback sockets do not stall.
void NetnsRelay::Loop() {
  std::map<int, int> peer;  // each end of a pair -> the other end
  auto close_pair = [&](int fd) {
    int other = peer[fd];
    peer.erase(fd);
    peer.erase(other);
    ::close(fd);
    ::close(other);
  };
  char buf[65536];
  for (;;) {
    // Rebuilt every round, as pairs come and go. Slots 0 and 1 are the wake pipe and the listener,
    // so connections start at index 2.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& [fd, other] : peer) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      int out = -1;
      // A socket stays in the namespace it was created in, so this thread can go on using `out`
      // after the helper thread has ended.
      if (in >= 0) InNetns(netns_, [&] { out = ConnectTo(target_ip_, target_port_); });
      if (in >= 0 && out >= 0) {
        peer[in] = out;
        peer[out] = in;
      } else if (in >= 0) {
        ::close(in);
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // Closing a pair earlier in this round also removed its other end, which may still be listed
      // in fds; the lookup skips that closed descriptor.
      if (!fds[i].revents || !peer.count(fds[i].fd)) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      // End of stream or an error on one end closes both, so a half-closed connection is not
      // carried on.
      if (got <= 0) {
        close_pair(fds[i].fd);
        continue;
      }
      int to = peer[fds[i].fd];
      for (ssize_t put = 0; put < got;) {
        // send may take part of the data, hence the loop. MSG_NOSIGNAL makes a connection closed
        // by the other side an error instead of a SIGPIPE that would kill the test.
        ssize_t n = ::send(to, buf + put, static_cast<size_t>(got - put), MSG_NOSIGNAL);
        if (n <= 0) break;
        put += n;
      }
    }
  }
  while (!peer.empty()) close_pair(peer.begin()->first);
}

}  // namespace testsupport
