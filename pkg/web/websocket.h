// WebSocket connections with a blocking interface, for handlers on worker
// threads (the server side, from Context::UpgradeWebSocket) and for clients
// (DialWebSocket). The I/O itself runs on an Asio io_context; the calling
// thread waits for it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errcode/status.h"

namespace web {

class WebSocket {
 public:
  enum class Kind { kText, kBinary };
  struct Message {
    Kind kind = Kind::kText;
    std::string data;
  };

  virtual ~WebSocket() = default;  // closes the connection when still open

  // Waits for the next message. Fails when the peer closes the connection
  // (the text then contains "closed"), on a network failure, or after Close.
  // One reader at a time.
  virtual errcode::Expected<Message> Read() = 0;
  // Sends one message; safe to call from any thread, also while another
  // thread waits in Read.
  virtual errcode::Status Write(std::string_view data, Kind kind = Kind::kText) = 0;
  // Sends the closing handshake (normal closure) and ends the connection.
  virtual errcode::Status Close() = 0;
  // The peer's address.
  virtual std::string RemoteAddress() const = 0;
};
using WebSocketPtr = std::unique_ptr<WebSocket>;

struct DialOptions {
  std::string host;    // name or address of the server
  std::string port;
  std::string target = "/";
  // Certificate check of the server: these CA certificates (PEM), or the
  // host's trusted roots when empty. The name checked is `server_name`, or
  // `host` when empty.
  std::string ca_file;
  std::string server_name;
  // Optional client certificate.
  std::string cert_file;
  std::string key_file;
  std::vector<std::pair<std::string, std::string>> headers;  // extra handshake headers
  std::chrono::milliseconds timeout{10000};                 // connect and handshake
};

// Opens a WebSocket over TLS. The connection has an I/O thread of its own.
errcode::Expected<WebSocketPtr> DialWebSocket(const DialOptions& opts);

}  // namespace web
