// Inside pkg/web only: the hand-over of an HTTP connection to a WebSocket.
// Once handed over, the connection's stream belongs to the WebSocket, which
// keeps time itself; the HTTP session only stays alive beside it, so that
// shutdown finds it and can cut it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/web/beast_io.h"

namespace web::detail {

class WsHandover {
 public:
  // Moves `stream` to a WebSocket and answers its handshake; on a worker,
  // which holds the request while the I/O thread starts nothing on the
  // stream. `runner` works on an asynchronous connection's messages and may
  // hold what the connection needs alive.
  errcode::Expected<WebSocketPtr> Take(TlsStream& stream, const RequestHead& req, std::string remote, Runner runner);

  // True once Take moved the stream.
  bool Upgraded();
  // Cuts the WebSocket if the connection has become one; else runs `plain`
  // (if any) under the same lock, so that no hand-over comes in between.
  void CutOr(const std::function<void()>& plain);
  // Runs `plain` unless the connection has become a WebSocket, under the
  // lock that the hand-over takes.
  void UnlessUpgraded(const std::function<void()>& plain);

 private:
  std::mutex mu_;
  bool upgraded_ = false;       // guarded by mu_
  std::weak_ptr<WsCore> core_;  // guarded by mu_
};

}  // namespace web::detail
