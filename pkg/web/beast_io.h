// Inside pkg/web only: the Beast types that the HTTPS server and the
// WebSocket code share, and the bridge that lets a worker thread wait for an
// asynchronous operation. Never include this from outside pkg/web: it pulls
// in Asio, Beast's HTTP and TLS layers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "pkg/errcode/status.h"
#include "pkg/web/websocket.h"

namespace web::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using RequestHead = http::request<http::buffer_body>;

namespace await_detail {
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;     // guarded by mu
  bool cut = false;      // guarded by mu: the cut has run
  beast::error_code ec;  // guarded by mu
  std::size_t n = 0;     // guarded by mu
};

template <class Executor, class Start>
std::shared_ptr<Slot> Begin(const Executor& ex, Start start) {
  auto slot = std::make_shared<Slot>();
  net::post(ex, [slot, start = std::move(start)]() mutable {
    start([slot](beast::error_code ec, std::size_t n) {
      std::lock_guard lock(slot->mu);
      slot->ec = ec;
      slot->n = n;
      slot->done = true;
      slot->cv.notify_all();
    });
  });
  return slot;
}
}  // namespace await_detail

// Starts an operation on `ex` and waits on the calling thread for its end,
// for at most `limit`. `start(done)` runs on the executor and must arrange
// for exactly one call of done(error_code, size_t). When the limit passes
// first, `cut` runs on the executor and must end the operation at once
// (closing its connection's socket does); the result is then
// beast::error::timeout, unless the operation had succeeded before the cut.
// Await returns only once the operation has ended and the cut has run: both
// use what the caller lent them. That last wait is short: the operation's
// I/O thread runs only asynchronous work, never waits itself, and runs until
// every thread that waits on it has stopped (the server stops its I/O
// threads after its workers, a client connection its thread after its
// stream). Never call this on an I/O thread: it would wait for itself.
template <class Executor, class Start, class Cut>
std::pair<beast::error_code, std::size_t> Await(const Executor& ex, std::chrono::steady_clock::duration limit,
                                                Start start, Cut cut) {
  auto slot = await_detail::Begin(ex, std::move(start));
  std::unique_lock lock(slot->mu);
  if (slot->cv.wait_for(lock, limit, [&] { return slot->done; })) return {slot->ec, slot->n};
  net::post(ex, [slot, cut = std::move(cut)]() mutable {
    cut();
    std::lock_guard cut_lock(slot->mu);
    slot->cut = true;
    slot->cv.notify_all();
  });
  slot->cv.wait(lock, [&] { return slot->done && slot->cut; });
  if (slot->ec) return {beast::error::timeout, slot->n};
  return {slot->ec, slot->n};
}

// The one wait without a time limit: a WebSocket's wait for its peer's
// next message, which is a wait for work, not for an answer. It lasts as
// long as the connection and ends with it: the peer's close, Close, a
// failed write's cut or the server's shutdown (which cuts every WebSocket)
// ends the operation.
template <class Executor, class Start>
std::pair<beast::error_code, std::size_t> AwaitWhileOpen(const Executor& ex, Start start) {
  auto slot = await_detail::Begin(ex, std::move(start));
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->done; });
  return {slot->ec, slot->n};
}

// Closes the socket under a TLS or WebSocket stream, ending whatever it
// does: its pending operations fail at once. On the stream's strand. An
// error means the socket is closed already.
template <class Stream>
void CutSocket(Stream& stream) {
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
}

// "a.b.c.d" for IPv4 peers, also those reaching an IPv6 socket.
std::string PeerAddress(const tcp::endpoint& ep);

// A server-side WebSocket in the making; defined in ws_core.h so that the
// WebSocket templates stay out of the HTTP server's source.
class WsCore;
// Runs a task on a worker; false when none can take it now.
using Runner = std::function<bool(std::function<void()>)>;
// True when the request asks for a WebSocket upgrade.
bool IsUpgradeRequest(const RequestHead& req);
// Takes the connection over from the HTTP session. No I/O. `runner` is
// where an asynchronous connection's messages are worked on; it may hold
// what the connection needs alive.
std::shared_ptr<WsCore> AdoptStream(TlsStream&& stream, std::string remote, Runner runner = {});
// Answers the handshake; waits for it (worker thread only).
errcode::Status AcceptHandshake(WsCore& core, const RequestHead& req);
// Cuts the connection from any thread; a waiting Read fails.
void ForceClose(const std::shared_ptr<WsCore>& core);
// The handler's blocking view of the connection.
WebSocketPtr MakeWebSocket(std::shared_ptr<WsCore> core);

}  // namespace web::detail
