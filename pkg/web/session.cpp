// One HTTP connection of the server: its life on the I/O thread, the
// dispatch of each request, and the request's Exchange.
#include "pkg/web/session.h"

#include <sys/socket.h>

#include <cstring>

#include <boost/asio/dispatch.hpp>

#include "pkg/logger/logger.h"
#include "pkg/web/escape.h"

namespace web::detail {

namespace {

constexpr std::chrono::seconds kTlsCloseTimeout{2};
// Replies up to this size may be written by the worker itself.
constexpr size_t kInlineReplyBytes = 16 * 1024;
// How soon the shutdown's close of an idle connection tries again while a
// worker holds the connection.
constexpr std::chrono::milliseconds kIdleCloseRetry{10};

errcode::Status NetFailure(const beast::error_code& ec) {
  if (ec == net::error::operation_aborted || ec == beast::error::timeout)
    return errcode::Status::Failf("connection closed: {}", ec.message());
  return errcode::Status::Fail(ec.message());
}

// A chain on the I/O thread cannot wait for the network, which only this
// thread serves; a route that streams is no route that never blocks.
errcode::Status NotOnIo() { return errcode::Status::Fail("web: streams and upgrades need a route that may block"); }

}  // namespace

// ---- InFlight ----

void InFlight::Reset(RequestParser& p) {
  parser = &p;
  eager = false;
  eager_body.clear();
  eager_off = 0;
  body_done.store(false, std::memory_order_relaxed);
  continue_sent = false;
  stream_length.reset();  // no worker holds the connection between requests
}

void InFlight::TakeHead() {
  const auto& h = parser->get();
  keep_alive = h.keep_alive();
  http_version = h.version();
  is_head = h.method() == http::verb::head;
  expect_continue = beast::iequals(h[http::field::expect], "100-continue");
  body_done.store(parser->is_done(), std::memory_order_relaxed);
  content_length = h.chunked() ? std::nullopt : std::optional<uint64_t>(parser->content_length().value_or(0));
}

Expected<size_t> InFlight::ReadBody(char* buf, size_t n) {
  if (eager || on_io) {  // on the I/O thread the whole body is in memory
    size_t k = std::min(n, eager_body.size() - eager_off);
    std::memcpy(buf, eager_body.data() + eager_off, k);
    eager_off += k;
    return k;
  }
  auto& s = session_;
  for (;;) {
    if (body_done.load(std::memory_order_relaxed) || n == 0) return size_t{0};
    if (s.broken_) return errcode::Status::Fail("connection closed");
    // A client that asked may send the body once it has our go-ahead. A
    // streamed reply written meanwhile from another thread takes turns
    // with it on the connection.
    if (expect_continue) {
      std::lock_guard w(write_mu);
      if (!continue_sent) {
        continue_sent = true;
        if (s.broken_) return errcode::Status::Fail("connection closed");
        if (auto ec = s.writer_.AwaitContinue()) {
          s.broken_ = true;
          return NetFailure(ec);
        }
      }
    }
    auto [ec, got] = Await(
        s.ex_, s.opts_.idle_timeout, [&](auto done) { s.reader_.ReadBody(buf, n, body_done, done); },
        [&s] { CutSocket(s.stream_); });
    if (ec) {
      s.broken_ = true;
      return NetFailure(ec);
    }
    if (got > 0) return got;
  }
}

errcode::Status InFlight::StartStream(int status, const HeaderList& headers, std::optional<uint64_t> length) {
  std::lock_guard w(write_mu);
  auto& s = session_;
  if (on_io) return NotOnIo();
  if (s.broken_) return errcode::Status::Fail("connection closed");
  stream_length = length;
  stream_written = 0;
  // A client still waiting to send its body gets the go-ahead first: the
  // reply's head must not overtake it.
  bool go_ahead = expect_continue && !continue_sent && !body_done.load(std::memory_order_relaxed);
  if (go_ahead) continue_sent = true;
  if (auto ec = s.writer_.AwaitStreamHead(status, headers, keep_alive, length, go_ahead)) {
    s.broken_ = true;
    return NetFailure(ec);
  }
  return {};
}

errcode::Status InFlight::WriteStream(std::string_view data) {
  if (on_io) return NotOnIo();
  std::lock_guard w(write_mu);
  auto& s = session_;
  if (stream_length) {
    if (is_head) return {};  // a reply to HEAD has no body
    if (stream_written + data.size() > *stream_length)
      return errcode::Status::Fail("reply body longer than its declared length");
  }
  if (s.broken_) return errcode::Status::Fail("connection closed");
  if (auto ec = s.writer_.AwaitBodyPiece(data, !stream_length)) {
    s.broken_ = true;
    return NetFailure(ec);
  }
  if (stream_length) stream_written += data.size();
  return {};
}

Expected<WebSocketPtr> InFlight::Upgrade() {
  if (on_io) return NotOnIo();
  auto& s = session_;
  if (s.broken_) return errcode::Status::Fail("connection closed");
  // Asynchronous connections work on their messages on this server's
  // workers; the session lives as long as the connection, so that shutdown
  // finds and closes it. The connection stays counted while the WebSocket
  // lives: shutdown cuts it and waits until it has ended.
  auto ws = s.ws_.Take(s.stream_, parser->get(), s.peer_ip_, [self = s.shared_from_this()](std::function<void()> task) {
    return self->host_.Submit(std::move(task));
  });
  if (!ws.Ok() && s.ws_.Upgraded()) s.broken_ = true;  // the handshake failed
  return ws;
}

// ---- Session ----

Session::Session(SessionHost& host, tcp::socket socket, AddressPlace place, uint16_t peer_port, size_t io_index)
    : host_(host),
      opts_(host.options()),
      place_(std::move(place)),
      stream_(std::move(socket), host.tls()),
      ex_(stream_.get_executor()),
      idle_close_retry_(ex_),
      peer_ip_(place_.ip()),
      peer_port_(peer_port),
      io_index_(io_index) {
  host_.SessionOpened();
}

Session::~Session() {
  EndRequest();
  host_.SessionEnded(this);
}

void Session::Start() {
  host_.SessionStarted(this, weak_from_this(), peer_ip_);
  host_.AwaitsHead(this, wait_ticket_);  // runs on through the TLS handshake to the first head
  net::dispatch(ex_, [self = shared_from_this()] { self->Handshake(); });
}

// The closers run on the I/O thread, which serves every other connection
// of this thread too: none of them waits for a worker's write (io_mu_).

void Session::CloseIfIdle() {
  net::post(ex_, [self = shared_from_this()] { self->TryCloseIfIdle(); });
}

void Session::TryCloseIfIdle() {
  std::unique_lock io(io_mu_, std::try_to_lock);
  if (!io) {
    // A worker writing a reply holds the lock. Before it waits for the next
    // request it closes the connection if it finds the server stopping, but
    // it may have looked just before the stop: try again shortly, for as
    // long as the connection lives.
    idle_close_retry_.expires_after(kIdleCloseRetry);
    idle_close_retry_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->TryCloseIfIdle();
    });
    return;
  }
  if (state_ != State::kActive) return Close();
  ws_.CutOr({});
}

void Session::CloseIfOverdue() {
  net::post(ex_, [self = shared_from_this()] {
    std::unique_lock io(self->io_mu_, std::try_to_lock);
    if (!self->Overdue(SteadyNow())) return;
    if (!io) return self->CutInlineWrite();                       // the worker's write is past its deadline
    self->ws_.UnlessUpgraded([&] { CutSocket(self->stream_); });  // else the WebSocket keeps time itself
  });
}

void Session::ForceCloseNow() {
  net::post(ex_, [self = shared_from_this()] {
    std::unique_lock io(self->io_mu_, std::try_to_lock);
    if (!io) return self->CutInlineWrite();
    self->ws_.CutOr([&] { CutSocket(self->stream_); });
  });
}

void Session::Evict(uint64_t ticket) {
  net::post(ex_, [self = shared_from_this(), ticket] { self->EvictIfStillWaiting(ticket); });
}

void Session::EvictIfStillWaiting(uint64_t ticket) {
  // The head that ends the wait is taken on this strand: once it has come,
  // the request is served on.
  if (wait_ticket_.load() != ticket) return;
  std::unique_lock io(io_mu_, std::try_to_lock);
  if (!io) {
    // A worker that wrote the last reply itself is starting this very wait
    // and lets go of the connection in a moment.
    net::post(ex_, [self = shared_from_this(), ticket] { self->EvictIfStillWaiting(ticket); });
    return;
  }
  Close();
}

void Session::CutInlineWrite() {
  std::lock_guard cut(cut_mu_);
  if (!writing_inline_) return;
  // Shut down, not closed: the descriptor stays the worker's until its
  // write has failed, so that no new file can take its number meanwhile.
  ::shutdown(beast::get_lowest_layer(stream_).socket().native_handle(), SHUT_RDWR);
}

void Session::Handshake() {
  state_ = State::kHandshake;
  deadlines_.Arm(opts_.handshake_timeout);  // runs on through the first request's header
  stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->Close();
    self->ReadHeader();
  });
}

void Session::ReadHeader() {
  if (host_.stopping()) return Close();
  state_ = State::kIdle;
  if (!in_flight_) in_flight_ = std::make_shared<InFlight>(*this);
  in_flight_->Reset(reader_.Next(opts_.header_limit));
  if (served_) {
    deadlines_.Arm(opts_.idle_timeout);
    host_.AwaitsHead(this, wait_ticket_);  // the first wait has its ticket since the start
  }
  reader_.ReadHead(std::shared_ptr<HeadReceiver>(shared_from_this(), static_cast<HeadReceiver*>(this)));
}

void Session::OnHead(beast::error_code ec) {
  if (ec) {
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return RefuseAndClose(ec == http::error::header_limit ? "431 Request Header Fields Too Large"
                                                            : "400 Bad Request");
    }
    return Close();
  }
  deadlines_.Disarm();
  wait_ticket_ = 0;
  host_.HeadCame(this);
  served_ = true;
  state_ = State::kActive;
  host_.RequestBegan();
  counted_ = true;
  auto& in = *in_flight_;
  in.TakeHead();
  reader_.FreePrevious();  // the previous request's, freed by the thread that filled it

  if (!in.body_done.load(std::memory_order_relaxed) && in.content_length &&
      *in.content_length <= opts_.eager_body_bytes) {
    in.eager = true;
    in.eager_body.resize(*in.content_length);
    // A client that sent "Expect: 100-continue" waits for our go-ahead
    // before it sends the body.
    if (!in.expect_continue || in.continue_sent) return ReadEager();
    in.continue_sent = true;
    return writer_.SendContinue([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Close();
      self->ReadEager();
    });
  }
  Dispatch();
}

// Small bodies are read here, on the I/O thread, before the chain.
void Session::ReadEager() {
  auto& in = *in_flight_;
  size_t have = in.eager_off;
  reader_.ReadBody(in.eager_body.data() + have, in.eager_body.size() - have, in.body_done,
                   [self = shared_from_this()](beast::error_code ec, size_t got) {
                     if (ec) return self->Close();
                     auto& in = *self->in_flight_;
                     in.eager_off += got;
                     if (in.body_done.load(std::memory_order_relaxed) || in.eager_off == in.eager_body.size()) {
                       in.eager_body.resize(in.eager_off);
                       in.eager_off = 0;
                       return self->Dispatch();
                     }
                     self->ReadEager();
                   });
}

// A route whose chain never blocks runs here on the I/O thread, once its
// body is in memory: no hand-off to a worker and back. Any other request,
// or one that a step defers, goes to a worker, which takes the request with
// it.
void Session::Dispatch() {
  std::shared_ptr<Context> c;
  auto& in = *in_flight_;
  if (in.body_done.load(std::memory_order_relaxed) || in.eager) {
    c = std::make_shared<Context>(host_.engine(), BuildRequest(in), in, false);
    in.on_io = true;
    Serve(*c);
    in.on_io = false;
    if (!c->Deferred()) return ReplyFromIo(c->TakeReply());
    if (!c->ResumeOnWorker()) c.reset();  // a step ran: the worker starts over
  }
  auto task = [self = shared_from_this(), in = std::move(in_flight_), c = std::move(c)]() mutable {
    self->RunChain(std::move(in), std::move(c));
  };
  if (!host_.Submit(std::move(task))) {
    // The request never reached a worker; this connection ends here.
    const auto& h = reader_.Current().get();
    logger::Warnf("web: %d requests wait for a worker; refusing %s %s", opts_.queue_limit,
                  std::string(h.method_string()), Quote(h.target()));
    RefuseAndClose("503 Service Unavailable");
  }
}

// On the worker thread, which also frees what it builds here.
Request Session::BuildRequest(const InFlight& in) const {
  const auto& h = in.parser->get();
  Request r;
  r.method = std::string(h.method_string());
  r.target = std::string(h.target());
  r.headers.reserve(8);
  for (const auto& f : h) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.remote_ip = peer_ip_;
  r.remote_port = peer_port_;
  r.keep_alive = in.keep_alive;
  r.content_length = in.content_length;
  return r;
}

void Session::Serve(Context& c) {
  try {
    host_.engine().Serve(c);
  } catch (const std::exception& e) {  // an engine without its recovery step
    logger::Errorf("[Recovery] panic recovered: %s", e.what());
    c.RecoverReply();
  } catch (...) {
    logger::Errorf("[Recovery] panic recovered");
    c.RecoverReply();
  }
}

// On the worker thread, with the context the I/O thread made when no step
// ran there yet.
void Session::RunChain(InFlightPtr in, std::shared_ptr<Context> c) {
  if (!c) c = std::make_shared<Context>(host_.engine(), BuildRequest(*in), *in);
  Serve(*c);
  Reply reply = c->TakeReply();
  c.reset();
  if (SendInline(reply, in)) return;
  net::post(ex_, [self = shared_from_this(), reply = std::move(reply), in = std::move(in)]() mutable {
    self->in_flight_ = std::move(in);
    self->SendReply(std::move(reply));
  });
}

// The common case without a hop back to an I/O thread: a small reply on a
// connection that stays open is written by the worker itself, which then
// hands the request back and starts waiting for the next one. Everything
// else goes through the strand with its deadline.
bool Session::SendInline(Reply& r, InFlightPtr& in) {
  if (r.upgraded || r.streamed || !r.file.empty() || broken_) return false;
  if (r.body.size() > kInlineReplyBytes || !in->keep_alive || !in->body_done.load(std::memory_order_relaxed) ||
      host_.stopping() || in->http_version != 11)
    return false;
  std::lock_guard io(io_mu_);
  if (ws_.Upgraded()) return false;
  // The write waits while a client that reads nothing has filled the
  // socket's buffers; its deadline lets the sweeper cut it.
  deadlines_.ArmWrite(opts_.idle_timeout);
  {
    std::lock_guard cut(cut_mu_);
    writing_inline_ = true;
    // A forced close that ran since the check above found no write to cut
    // and left, and nothing would cut this one: the server stores its stop
    // before it forces closes, so either that closer sees the flag or this
    // sees the stop. The strand writes the reply with its own deadline.
    if (host_.stopping()) {
      writing_inline_ = false;
      deadlines_.DisarmWrite();
      return false;
    }
  }
  auto written = writer_.WriteInline(r, in->is_head);
  {
    std::lock_guard cut(cut_mu_);
    writing_inline_ = false;
  }
  deadlines_.DisarmWrite();
  if (written == ReplyWriter::Inline::kNotNow) return false;
  EndRequest();
  if (written == ReplyWriter::Inline::kFailed) {
    net::post(ex_, [self = shared_from_this(), in = std::move(in)]() mutable {
      self->in_flight_ = std::move(in);
      self->Close();
    });
    return true;
  }
  in_flight_ = std::move(in);
  ReadHeader();  // the completion runs on the strand; this thread lets go here
  return true;
}

void Session::SendReply(Reply r) {
  if (ws_.Upgraded()) return;  // the WebSocket had the connection; it ends with it
  if (broken_) return Close();
  auto& in = *in_flight_;
  bool keep = in.keep_alive && in.body_done.load(std::memory_order_relaxed) && !host_.stopping();
  if (r.streamed && in.stream_length) {
    // The body went out as it was written; one that ended short leaves the
    // client waiting for the rest, so the connection ends instead.
    if (in.is_head || in.stream_written == *in.stream_length) return AfterReply({}, keep);
    return Close();
  }
  auto after = [self = shared_from_this(), keep](beast::error_code ec) { self->AfterReply(ec, keep); };
  if (r.streamed) return writer_.SendChunkEnd(std::move(after));
  writer_.SendReply(std::move(r), in.is_head, keep, std::move(after));
}

// The reply of a chain that ran on this I/O thread: a small one goes out as
// one text, like the worker's own writes.
void Session::ReplyFromIo(Reply r) {
  auto& in = *in_flight_;
  if (r.upgraded || r.streamed || !r.file.empty() || r.body.size() > kInlineReplyBytes || !in.keep_alive ||
      !in.body_done.load(std::memory_order_relaxed) || host_.stopping() || in.http_version != 11)
    return SendReply(std::move(r));
  writer_.SendText(ReplyWriter::InlineText(r, in.is_head),
                   [self = shared_from_this()](beast::error_code ec) { self->AfterReply(ec, true); });
}

void Session::AfterReply(beast::error_code ec, bool keep) {
  EndRequest();
  if (ec) return Close();
  if (!keep || host_.stopping()) return CloseTls();
  ReadHeader();
}

// A request we cannot take: a short plain answer, then the connection ends.
void Session::RefuseAndClose(std::string_view status_line) {
  writer_.SendText(
      fmt::format(
          "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
          status_line, status_line.size(), status_line),
      [self = shared_from_this()](beast::error_code) {
        self->EndRequest();
        self->CloseTls();
      });
}

void Session::CloseTls() {
  if (host_.stopping()) return Close();
  deadlines_.Arm(kTlsCloseTimeout);
  stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->Close(); });
}

void Session::Close() {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(stream_).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  EndRequest();
}

}  // namespace web::detail
