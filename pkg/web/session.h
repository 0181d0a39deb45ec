// Inside pkg/web only: one HTTP connection of the server, in parts.
//
//   Session         the connection's life: TLS handshake, the wait for each
//                   request, dispatch to the I/O thread or a worker, closing.
//   InFlight        one request between its head and its reply; the
//                   Exchange its chain works through.
//   RequestReader   heads and body pieces (reader.h).
//   ReplyWriter     replies, streamed or whole (writer.h).
//   DeadlineKeeper  the deadlines the server's sweeper enforces (deadline.h).
//   WsHandover      the move of the stream to a WebSocket (ws_handover.h).
//
// Ownership across threads: the connection's I/O thread (its strand) owns
// the request's InFlight from the wait for its head until dispatch. A chain
// that runs on a worker takes the InFlight with it, moved into the task, and
// gives it back with the reply: the worker either writes the reply itself
// and starts the next wait (under io_mu_), or posts the reply with the
// InFlight back to the strand. While the worker holds it, the strand starts
// no I/O of its own; the worker's reads and writes run on the strand through
// Await, the worker waiting meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "pkg/web/beast_io.h"
#include "pkg/web/deadline.h"
#include "pkg/web/reader.h"
#include "pkg/web/server.h"
#include "pkg/web/writer.h"
#include "pkg/web/ws_handover.h"

namespace web::detail {

class Session;

// What a session needs of its server. Every call is safe from any thread.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual const Engine& engine() const = 0;
  virtual const ServerOptions& options() const = 0;
  virtual ssl::context& tls() = 0;
  // Set once the server stops: no new requests, no keep-alive.
  virtual bool stopping() const = 0;
  // Runs `task` on a worker; false when the queue is full.
  virtual bool Submit(std::function<void()> task) = 0;
  // A request between its head and its reply: shutdown waits for these.
  virtual void RequestBegan() = 0;
  virtual void RequestEnded() = 0;
  // A session's life: counted from construction, found by the sweeper and
  // the shutdown walk once started, gone at its end. While it waits for a
  // request's head (from AwaitsHead until HeadCame), its first with the TLS
  // handshake or its next on a kept-alive connection, a full server may
  // give its place to a newer connection. AwaitsHead stores the wait's
  // ticket, which Evict names, in `ticket` before any eviction can name it.
  virtual void SessionOpened() = 0;
  virtual void SessionStarted(Session* s, std::weak_ptr<Session> w, const std::string& ip) = 0;
  virtual void AwaitsHead(Session* s, std::atomic<uint64_t>& ticket) = 0;
  virtual void HeadCame(Session* s) = 0;
  virtual void SessionEnded(Session* s) = 0;
  // Gives back a place taken for one connection of `ip`.
  virtual void GiveBack(const std::string& ip) = 0;
};

// The place of one connection among those of its address: taken before the
// session exists and given back when it ends.
class AddressPlace {
 public:
  AddressPlace() = default;
  AddressPlace(SessionHost* host, std::string ip) : host_(host), ip_(std::move(ip)) {}
  AddressPlace(AddressPlace&& o) noexcept : host_(std::exchange(o.host_, nullptr)), ip_(std::move(o.ip_)) {}
  AddressPlace& operator=(AddressPlace&&) = delete;
  ~AddressPlace() {
    if (host_) host_->GiveBack(ip_);
  }
  const std::string& ip() const { return ip_; }

 private:
  SessionHost* host_ = nullptr;
  std::string ip_;
};

// One request between its head and its reply. One thread owns it at a time
// (see the top of this file); the exceptions are named on the members.
class InFlight final : public Exchange {
 public:
  explicit InFlight(Session& session) : session_(session) {}

  // For the next request, whose head `parser` is about to read.
  void Reset(RequestParser& parser);
  // Takes the facts of the head once it is in.
  void TakeHead();

  // ---- Exchange, on the thread that runs the chain ----
  Expected<size_t> ReadBody(char* buf, size_t n) override;
  errcode::Status StartStream(int status, const HeaderList& headers, std::optional<uint64_t> length) override;
  errcode::Status WriteStream(std::string_view data) override;
  Expected<WebSocketPtr> Upgrade() override;

  // The head's facts: set by TakeHead, read-only afterwards.
  RequestParser* parser = nullptr;
  std::optional<uint64_t> content_length;  // nullopt: chunked
  bool keep_alive = true;
  unsigned http_version = 11;
  bool is_head = false;
  bool expect_continue = false;

  // The body read before the chain starts (small bodies, and any body of a
  // chain on the I/O thread).
  bool eager = false;
  std::string eager_body;
  size_t eager_off = 0;
  // Set by the body read's completion on the I/O thread; read also by a
  // streamed reply's head from a second thread of the request.
  std::atomic<bool> body_done{false};
  bool on_io = false;  // a chain runs on the I/O thread now

  // The request's own writes (the go-ahead, a streamed reply's head and
  // pieces) may come from two threads of one request: they take turns.
  std::mutex write_mu;
  // Before dispatch the I/O thread alone; from then on guarded by write_mu.
  bool continue_sent = false;
  std::optional<uint64_t> stream_length;  // guarded by write_mu: a streamed body of known length
  uint64_t stream_written = 0;            // guarded by write_mu

 private:
  Session& session_;  // outlives this: it owns it, or the worker holding this holds the session
};

using InFlightPtr = std::shared_ptr<InFlight>;  // moved, never copied: one owner at a time

class Session final : public std::enable_shared_from_this<Session>, private HeadReceiver {
 public:
  // `io_index`: which of the server's I/O threads runs the connection.
  Session(SessionHost& host, tcp::socket socket, AddressPlace place, uint16_t peer_port, size_t io_index);
  ~Session();

  void Start();
  size_t io_index() const { return io_index_; }
  // Shutdown: an idle connection is closed now; a request in progress gets
  // its reply without keep-alive; a WebSocket is cut.
  void CloseIfIdle();
  // The sweeper found the deadline passed: cut the connection unless an
  // operation started since then.
  void CloseIfOverdue();
  bool Overdue(int64_t now) const { return deadlines_.Overdue(now); }
  // The shutdown deadline passed: cut the connection whatever it does.
  void ForceCloseNow();
  // The server gave this connection's place to a newer one while it waited
  // for a request (the wait of `ticket`): close it, unless the request's
  // head has come meanwhile.
  void Evict(uint64_t ticket);

 private:
  friend class InFlight;
  enum class State { kHandshake, kIdle, kActive };

  void Handshake();
  void ReadHeader();
  void OnHead(beast::error_code ec) override;
  void ReadEager();
  void Dispatch();
  Request BuildRequest(const InFlight& in) const;
  void Serve(Context& c);
  void RunChain(InFlightPtr in, std::shared_ptr<Context> c);
  bool SendInline(Reply& r, InFlightPtr& in);
  void SendReply(Reply r);
  void ReplyFromIo(Reply r);
  void AfterReply(beast::error_code ec, bool keep);
  void RefuseAndClose(std::string_view status_line);
  void CloseTls();
  void Close();
  // Ends a worker's write of a small reply that waits on the socket (a
  // client that reads nothing): the closers run on the I/O thread, which
  // must not wait for io_mu_ meanwhile.
  void CutInlineWrite();
  // The shutdown's close of an idle connection, on the strand; tried again
  // while a worker holds the connection.
  void TryCloseIfIdle();
  void EvictIfStillWaiting(uint64_t ticket);
  void EndRequest() {
    if (counted_.exchange(false)) host_.RequestEnded();
  }

  SessionHost& host_;
  const ServerOptions& opts_;
  AddressPlace place_;                  // this connection's place among its address's
  TlsStream stream_;                    // moved to the WebSocket on upgrade
  const net::any_io_executor ex_;       // the connection's strand, also after an upgrade
  net::steady_timer idle_close_retry_;  // the strand's: TryCloseIfIdle's next try
  const std::string peer_ip_;
  const uint16_t peer_port_;
  const size_t io_index_;

  DeadlineKeeper deadlines_;
  RequestReader reader_{stream_, deadlines_, opts_.idle_timeout};
  ReplyWriter writer_{stream_, deadlines_, opts_.idle_timeout};
  WsHandover ws_;

  // The strand's while not null; null while a worker holds the request.
  InFlightPtr in_flight_;

  // Taken by the worker while it writes a reply itself and starts the next
  // wait, and by the closers that come from outside the connection's own
  // operations (shutdown, the sweeper), which may run meanwhile. The
  // closers only try it: one that finds the worker holding it cuts the
  // worker's write (CutInlineWrite) or leaves the connection to the worker.
  std::mutex io_mu_;
  // Lets a closer shut the socket down under a worker's write without
  // racing the socket's close: the worker closes it only after the write.
  std::mutex cut_mu_;
  bool writing_inline_ = false;                  // guarded by cut_mu_
  std::atomic<State> state_{State::kHandshake};  // the strand's, or the worker's under io_mu_
  bool served_ = false;                          // the strand's: a request's head has come, the idle deadline applies
  std::atomic<bool> broken_{false};              // set by the reading or the writing thread; the connection is unusable
  std::atomic<bool> counted_{false};             // this request is counted by RequestBegan
  // The ticket of the wait for a request's head under way; 0 while a request
  // is in progress. Set where the wait starts (the strand, or the worker
  // under io_mu_), cleared by the strand when the head comes.
  std::atomic<uint64_t> wait_ticket_{0};
};

}  // namespace web::detail
