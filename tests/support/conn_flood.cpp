#include "tests/support/conn_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace testsupport {

ConnectionFlood::ConnectionFlood(int port, std::vector<std::string> sources, int per_source, Form form,
                                 std::string path)
    : port_(port), form_(form), request_("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n") {
  if (form_ == Form::kAnswered) {
    tls_ = SSL_CTX_new(TLS_client_method());  // trusts anything: an attacker checks no certificate
    if (!tls_) return;
    // An idle connection keeps no buffers: thousands of them stay small.
    SSL_CTX_set_mode(tls_, SSL_MODE_RELEASE_BUFFERS);
  }
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return;
  for (const auto& source : sources)
    for (int i = 0; i < per_source; ++i) slots_.push_back({source});
  for (auto& slot : slots_) Reopen(slot);
  thread_ = std::thread([this] { Loop(); });
}

ConnectionFlood::~ConnectionFlood() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& slot : slots_) Drop(slot);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (tls_) SSL_CTX_free(tls_);
}

bool ConnectionFlood::WaitUntilFull(size_t cap, std::chrono::seconds limit) const {
  for (auto until = std::chrono::steady_clock::now() + limit;
       Closed() == 0 || (form_ == Form::kAnswered && Answered() < cap);) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void ConnectionFlood::Drop(Slot& slot) {
  if (slot.ssl) SSL_free(slot.ssl);
  slot.ssl = nullptr;
  if (slot.fd >= 0) {
    ::close(slot.fd);
    slot.fd = -1;
    --open_;
  }
  slot.reply.clear();
  slot.stage = Stage::kConnecting;
}

// A fresh connection for `slot`, its connect under way; false when no
// socket could be made now (the loop tries again).
bool ConnectionFlood::Reopen(Slot& slot) {
  Drop(slot);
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
  // The silent form waits only for the server's close; the answered one
  // first for its connect to complete.
  ev.events = form_ == Form::kSilent ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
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

// Waits for what OpenSSL asked for; false when it failed instead.
bool ConnectionFlood::WaitFor(Slot& slot, int ssl_result) {
  epoll_event ev{};
  ev.data.ptr = &slot;
  switch (SSL_get_error(slot.ssl, ssl_result)) {
    case SSL_ERROR_WANT_READ:
      ev.events = EPOLLIN | EPOLLRDHUP;
      break;
    case SSL_ERROR_WANT_WRITE:
      ev.events = EPOLLOUT;
      break;
    default:
      return false;
  }
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, slot.fd, &ev) == 0;
}

bool ConnectionFlood::Advance(Slot& slot) {
  for (;;) {
    ERR_clear_error();  // SSL_get_error reads the thread's queue: only this call's errors may be there
    switch (slot.stage) {
      case Stage::kConnecting: {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
        slot.ssl = SSL_new(tls_);
        if (!slot.ssl || SSL_set_fd(slot.ssl, slot.fd) != 1) return false;
        SSL_set_connect_state(slot.ssl);
        slot.stage = Stage::kHandshake;
        break;
      }
      case Stage::kHandshake: {
        int r = SSL_do_handshake(slot.ssl);
        if (r != 1) return WaitFor(slot, r);
        slot.stage = Stage::kSending;
        break;
      }
      case Stage::kSending: {
        int r = SSL_write(slot.ssl, request_.data(), static_cast<int>(request_.size()));
        if (r <= 0) return WaitFor(slot, r);
        slot.stage = Stage::kReading;
        break;
      }
      case Stage::kReading: {
        char buf[4096];
        int r = SSL_read(slot.ssl, buf, sizeof buf);
        if (r <= 0) return WaitFor(slot, r);
        slot.reply.append(buf, static_cast<size_t>(r));
        auto head_end = slot.reply.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        // The server's replies here carry their length.
        size_t length = 0;
        if (auto at = slot.reply.find("Content-Length: "); at != std::string::npos && at < head_end)
          length = std::strtoul(slot.reply.c_str() + at + 16, nullptr, 10);
        if (slot.reply.size() < head_end + 4 + length) break;
        ++answered_;
        slot.reply.clear();
        slot.stage = Stage::kIdle;
        break;
      }
      case Stage::kIdle: {
        // Nothing more is asked: what comes now is a session ticket, or the
        // server's close.
        char buf[256];
        int r = SSL_read(slot.ssl, buf, sizeof buf);
        if (r > 0) break;
        return WaitFor(slot, r);
      }
    }
  }
}

void ConnectionFlood::Loop() {
  // A write to a connection the server has closed fails here instead of
  // ending the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::vector<epoll_event> events(256);
  while (!stop_) {
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 20);
    for (int i = 0; i < n; ++i) {
      auto& slot = *static_cast<Slot*>(events[i].data.ptr);
      // In the silent form the server's only word is the close.
      if (form_ == Form::kAnswered && Advance(slot)) continue;
      ++closed_;
      Reopen(slot);
    }
    for (auto& slot : slots_)
      if (slot.fd < 0 && !stop_) Reopen(slot);
  }
}

}  // namespace testsupport
