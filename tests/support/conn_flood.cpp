#include "tests/support/conn_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

ConnectionFlood::ConnectionFlood(int port, std::vector<std::string> sources, int per_source) : port_(port) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return;
  for (const auto& source : sources)
    for (int i = 0; i < per_source; ++i) slots_.push_back({source, -1});
  for (auto& slot : slots_) Reopen(slot);
  thread_ = std::thread([this] { Loop(); });
}

ConnectionFlood::~ConnectionFlood() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& slot : slots_)
    if (slot.fd >= 0) ::close(slot.fd);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

// A fresh connection for `slot`, its connect under way; false when no
// socket could be made now (the loop tries again).
bool ConnectionFlood::Reopen(Slot& slot) {
  if (slot.fd >= 0) {
    ::close(slot.fd);
    slot.fd = -1;
    --open_;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The port is chosen at connect, per destination: thousands of
  // connections from one address need that.
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, slot.source.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port_));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = &slot;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) ||
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return false;
  }
  slot.fd = fd;
  ++open_;
  return true;
}

void ConnectionFlood::Loop() {
  std::vector<epoll_event> events(256);
  while (!stop_) {
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 20);
    for (int i = 0; i < n; ++i) {
      // The flood sends nothing, so the server's only word is the close.
      auto& slot = *static_cast<Slot*>(events[i].data.ptr);
      ++closed_;
      Reopen(slot);
    }
    for (auto& slot : slots_)
      if (slot.fd < 0 && !stop_) Reopen(slot);
  }
}

}  // namespace testsupport
