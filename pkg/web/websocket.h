// WebSocket connections with a blocking interface, for handlers on worker
// threads (the server side, from Context::UpgradeWebSocket) and for clients
// (DialWebSocket). The I/O itself runs on an Asio io_context; the calling
// thread waits for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errcode/status.h"
#include "pkg/web/proxy.h"

namespace web {

class WebSocketHandler;
struct AsyncOptions;

class WebSocket {
 public:
  enum class Kind { kText, kBinary };
  struct Message {
    Kind kind = Kind::kText;
    std::string data;
  };

  virtual ~WebSocket() = default;  // closes the connection when still open

  // Waits for the next message, as long as the connection lasts. Fails when
  // the peer closes the connection (the text then contains "closed"), on a
  // network failure, or after Close. One reader at a time.
  virtual errcode::Expected<Message> Read() = 0;
  // Sends one message; safe to call from any thread, also while another
  // thread waits in Read. A message not written within 30 seconds (a peer
  // that has stopped reading) fails and cuts the connection.
  virtual errcode::Status Write(std::string_view data, Kind kind = Kind::kText) = 0;
  // Sends the closing handshake (normal closure) and ends the connection.
  virtual errcode::Status Close() = 0;
  // The peer's address.
  virtual std::string RemoteAddress() const = 0;

  // Hands a connection that the HTTPS server accepted to `handler` and
  // returns at once: from then on the connection waits for its messages on
  // its I/O thread, holding no thread of its own, and each message's work
  // runs on one of the server's workers. This connection object is done
  // with afterwards (Read and Write fail). Client connections refuse.
  virtual errcode::Status ServeAsync(std::shared_ptr<WebSocketHandler> handler, const AsyncOptions& opts) = 0;
};
using WebSocketPtr = std::unique_ptr<WebSocket>;

// What an asynchronous connection answers to one message.
struct WebSocketReply {
  std::optional<std::string> text;  // written back as one text message
  bool close = false;               // then the connection is closed
};

// The work of an asynchronous connection.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  // One message; never two at once for one connection, and the next one is
  // read only once this one's reply is written. Runs on a worker, where it
  // may block.
  virtual WebSocketReply OnMessage(WebSocket::Message msg) = 0;
  // The connection ended other than by OnMessage's wish: the peer closed
  // it, a read failed, a message was larger than allowed, it stayed silent
  // past its deadline, or the server shut down. Runs on the I/O thread: it
  // must not block.
  virtual void OnEnd(const errcode::Status& why) { (void)why; }
};

struct AsyncOptions {
  // A larger message ends the connection (close code 1009).
  size_t max_message_bytes = 64 * 1024;
  // A connection that sends nothing, not even an answer to the pings sent
  // halfway through, is closed after this long; zero: never.
  std::chrono::seconds idle_timeout{300};
};

struct DialOptions {
  std::string host;  // name or address of the server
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
  std::string local_address;                                 // the client's own address to connect from; empty: any
  std::chrono::milliseconds timeout{10000};                  // connect and handshake
  // An HTTP proxy to tunnel through (CONNECT host:port); none: direct.
  std::optional<HttpProxy> proxy;
};

// Opens a WebSocket over TLS. The connection has an I/O thread of its own.
errcode::Expected<WebSocketPtr> DialWebSocket(const DialOptions& opts);

}  // namespace web
