// WebSocket connections served without a thread of their own: the I/O
// thread waits for each message, a worker of the HTTPS server does its
// work, and the I/O thread writes the reply and waits for the next one. A
// thousand idle agents cost a thousand sockets and buffers, not a thousand
// workers.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/logger/logger.h"
#include "pkg/web/ws_core.h"

namespace web::detail {

namespace {

using namespace std::chrono_literals;

// How long a message may wait for a free worker before the connection gives
// up on it: the workers are shared with every request of the server.
constexpr auto kWorkerRetry = 10ms;
constexpr int kWorkerAttempts = 500;

class AsyncSession : public std::enable_shared_from_this<AsyncSession> {
 public:
  AsyncSession(std::shared_ptr<WsCore> core, std::shared_ptr<WebSocketHandler> handler, AsyncOptions opts)
      : core_(std::move(core)), handler_(std::move(handler)), opts_(opts), retry_(core_->ex) {}

  void Start() {
    net::dispatch(core_->ex, [self = shared_from_this()] {
      auto& ws = self->core_->ws;
      ws.read_message_max(self->opts_.max_message_bytes);
      websocket::stream_base::timeout t;
      t.handshake_timeout = std::chrono::seconds(10);  // bounds the closing handshake
      if (self->opts_.idle_timeout.count() > 0) {
        t.idle_timeout = self->opts_.idle_timeout;
        t.keep_alive_pings = true;
      } else {
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
      }
      ws.set_option(t);
      self->ReadNext();
    });
  }

 private:
  void ReadNext() {
    if (core_->closed) return End(errcode::Status::Fail("websocket: connection closed"));
    core_->ws.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(const beast::error_code& ec) {
    if (ec) return End(WsFailure(ec, "read"));
    WebSocket::Message msg{core_->ws.got_text() ? WebSocket::Kind::kText : WebSocket::Kind::kBinary,
                           beast::buffers_to_string(buf_.data())};
    buf_.consume(buf_.size());
    Dispatch(std::move(msg), 0);
  }

  // Hands the message to a worker; while none can take it, the connection
  // reads nothing more and tries again shortly.
  void Dispatch(WebSocket::Message msg, int attempt) {
    auto self = shared_from_this();
    auto work = [self, msg]() mutable {
      WebSocketReply reply;
      try {
        reply = self->handler_->OnMessage(std::move(msg));
      } catch (const std::exception& e) {
        logger::Errorf("websocket: message handler failed: %s", e.what());
        reply = {std::nullopt, true};
      } catch (...) {
        logger::Errorf("websocket: message handler failed");
        reply = {std::nullopt, true};
      }
      net::post(self->core_->ex, [self, reply = std::move(reply)]() mutable { self->OnReply(std::move(reply)); });
    };
    if (core_->runner(work)) return;
    if (attempt >= kWorkerAttempts) return End(errcode::Status::Fail("websocket: no worker took the message"));
    retry_.expires_after(kWorkerRetry);
    retry_.async_wait([self, msg = std::move(msg), attempt](beast::error_code ec) mutable {
      if (ec || self->core_->closed) return self->End(errcode::Status::Fail("websocket: connection closed"));
      self->Dispatch(std::move(msg), attempt + 1);
    });
  }

  void OnReply(WebSocketReply reply) {
    if (!reply.text) {
      if (reply.close) return CloseNow();
      return ReadNext();
    }
    out_ = std::move(*reply.text);
    core_->ws.text(true);
    core_->ws.async_write(net::buffer(out_),
                          [self = shared_from_this(), close = reply.close](beast::error_code ec, size_t) {
                            if (ec) return self->End(WsFailure(ec, "write"));
                            if (close) return self->CloseNow();
                            self->ReadNext();
                          });
  }

  // The handler asked to end: the closing handshake, then the socket.
  void CloseNow() {
    if (core_->closed.exchange(true)) return;
    core_->ws.async_close(websocket::close_code::normal,
                          [self = shared_from_this()](beast::error_code) { CutSocket(self->core_->ws); });
  }

  void End(const errcode::Status& why) {
    core_->closed = true;
    CutSocket(core_->ws);
    if (ended_) return;
    ended_ = true;
    handler_->OnEnd(why);
  }

  std::shared_ptr<WsCore> core_;
  std::shared_ptr<WebSocketHandler> handler_;
  const AsyncOptions opts_;
  net::steady_timer retry_;
  beast::flat_buffer buf_;
  std::string out_;     // the reply being written
  bool ended_ = false;  // OnEnd ran; the connection's own thread only
};

}  // namespace

errcode::Status StartAsync(std::shared_ptr<WsCore> core, std::shared_ptr<WebSocketHandler> handler,
                           const AsyncOptions& opts) {
  if (!handler) return errcode::Status::Fail("websocket: no handler");
  std::make_shared<AsyncSession>(std::move(core), std::move(handler), opts)->Start();
  return {};
}

}  // namespace web::detail
