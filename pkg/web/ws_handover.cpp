// The hand-over of an HTTP connection to a WebSocket.
#include "pkg/web/ws_handover.h"

namespace web::detail {

errcode::Expected<WebSocketPtr> WsHandover::Take(TlsStream& stream, const RequestHead& req, std::string remote,
                                                 Runner runner) {
  // Refused before the move, so the stream can still carry a plain HTTP answer.
  if (!IsUpgradeRequest(req)) return errcode::Status::Fail("websocket: the client is not using the websocket protocol");
  std::shared_ptr<WsCore> core;
  {
    std::lock_guard lock(mu_);
    core = AdoptStream(std::move(stream), std::move(remote), std::move(runner));
    upgraded_ = true;
    core_ = core;
  }
  // The handshake talks to the client and so runs outside mu_; core_ is already set, so CutOr can
  // end it. If it fails, upgraded_ stays true, as the stream has been moved away.
  if (auto st = AcceptHandshake(*core, req); !st.Ok()) return st;
  return MakeWebSocket(std::move(core));
}

bool WsHandover::Upgraded() {
  std::lock_guard lock(mu_);
  return upgraded_;
}

void WsHandover::CutOr(const std::function<void()>& plain) {
  std::lock_guard lock(mu_);
  if (upgraded_) {
    // An expired core_ means that the WebSocket is gone already, with nothing left to cut.
    if (auto core = core_.lock()) ForceClose(core);
    return;
  }
  if (plain) plain();
}

void WsHandover::UnlessUpgraded(const std::function<void()>& plain) {
  std::lock_guard lock(mu_);
  if (!upgraded_) plain();
}

}  // namespace web::detail
