// Inside pkg/web only: the server side of a WebSocket connection, shared by
// the blocking connection (websocket.cpp) and the asynchronous one
// (websocket_async.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/web/beast_io.h"

namespace web::detail {

namespace websocket = beast::websocket;
using WsStream = websocket::stream<TlsStream>;

class WsCore {
 public:
  WsCore(TlsStream&& stream, std::string remote, Runner runner)
      : ws(std::move(stream)), ex(ws.get_executor()), remote(std::move(remote)), runner(std::move(runner)) {}

  WsStream ws;
  const net::any_io_executor ex;
  std::string remote;   // set before the connection is handed out
  const Runner runner;  // the server's workers; empty on client connections
  std::mutex write_mu;  // one writer at a time
  std::atomic<bool> closed{false};
};

// A failed WebSocket operation as a Status; the peer's close reads "closed".
errcode::Status WsFailure(const beast::error_code& ec, std::string_view what);

// Serves the connection asynchronously (websocket_async.cpp).
errcode::Status StartAsync(std::shared_ptr<WsCore> core, std::shared_ptr<WebSocketHandler> handler,
                           const AsyncOptions& opts);

}  // namespace web::detail
