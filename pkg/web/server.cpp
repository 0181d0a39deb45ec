// HTTP/1.1 over TLS with Beast. One Session per connection lives on its own
// strand of the io_context. The session reads a request head (and a small
// body), hands the request to the worker pool, and writes the reply that the
// chain leaves. While a worker runs the chain the session starts no I/O of
// its own, so the worker may use the stream through Await (large bodies,
// streamed replies, the WebSocket handshake).
#include "pkg/web/server.h"

#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "pkg/logger/logger.h"
#include "pkg/utils/task_pool.h"
#include "pkg/web/beast_io.h"
#include "pkg/web/escape.h"

namespace web {

using namespace detail;  // NOLINT: the Beast aliases

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::chrono::seconds kTlsCloseTimeout{2};
// Replies up to this size may be written by the worker itself.
constexpr size_t kInlineReplyBytes = 16 * 1024;

errcode::Status NetFailure(const beast::error_code& ec) {
  if (ec == net::error::operation_aborted || ec == beast::error::timeout)
    return errcode::Status::Failf("connection closed: {}", ec.message());
  return errcode::Status::Fail(ec.message());
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool SafeHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Beast keeps each header field's name and value in at most 64 KiB and
// throws from inside the read when a client sends a larger one, which would
// end the I/O thread. Such a field is refused like an over-long header.
class RequestParser final : public http::request_parser<http::buffer_body> {
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    try {
      get().insert(name, name_string, value);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    }
  }
};

// For failures that can repeat thousands of times a second (accept without
// a free file): one line a second at most, with the count left out.
class EverySecond {
 public:
  // True when a line may go out now; `skipped` is how many were held back
  // since the last one.
  bool Due(uint64_t& skipped) {
    int64_t now = Now();
    if (last_ != 0 && now - last_ < 1'000'000'000) {
      ++held_;
      return false;
    }
    last_ = now;
    skipped = held_;
    held_ = 0;
    return true;
  }

 private:
  int64_t last_ = 0;
  uint64_t held_ = 0;
};

// Decides when the free memory of ended connections goes back to the
// system: after `after` connections have ended since the last time, once the
// open ones are down to half of their peak since then.
class MemoryReturn {
 public:
  explicit MemoryReturn(size_t after) : after_(after) {}

  void Opened(size_t open) {
    std::lock_guard lock(mu_);
    peak_ = std::max(peak_, open);
  }
  // True when the memory should go back now; never once stopped.
  bool Ended(size_t open) {
    if (after_ == 0) return false;
    std::lock_guard lock(mu_);
    if (stopped_ || ++ended_ < after_ || open * 2 > peak_) return false;
    ended_ = 0;
    peak_ = open;
    return true;
  }

  // Set when the server stops: sessions that end with their io_context
  // must not reach the worker pool, which goes first.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }

 private:
  const size_t after_;
  std::mutex mu_;
  size_t ended_ = 0;      // guarded by mu_
  size_t peak_ = 0;       // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

// A failing handler is a bug, but it must not take the I/O thread and every
// connection on it along: the loop logs it and goes on.
void RunIo(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logger::Errorf("web: I/O handler failed: %s", e.what());
    } catch (...) {
      logger::Errorf("web: I/O handler failed");
    }
  }
}

// The length a handler gave a reply to HEAD in its Content-Length header,
// else the length of the body it wrote.
uint64_t HeadLength(const Reply& r) {
  for (const auto& [k, v] : r.headers) {
    if (!EqualFold(k, "Content-Length")) continue;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size()) return n;
  }
  return r.body.size();
}

}  // namespace

std::string detail::PeerAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

struct Server::Impl {
  class Session;

  Impl(EnginePtr e, ServerOptions o) : engine(std::move(e)), opts(std::move(o)) {
    size_t n = std::max<size_t>(1, opts.io_threads);
    for (size_t i = 0; i < n; ++i) {
      iocs.push_back(std::make_unique<net::io_context>(1));
      // Asio makes a context's epoll and wake-up descriptors on its first
      // socket; made now, a server out of files later cannot lose them.
      tcp::socket warm_up(*iocs.back());
    }
    acceptor.emplace(iocs[0]->get_executor());
    accept_pause.emplace(iocs[0]->get_executor());
    sweeper.emplace(iocs[0]->get_executor());
  }

  void Begin() {
    std::lock_guard lock(mu);
    ++active;
  }
  void End() {
    std::lock_guard lock(mu);
    if (--active == 0) cv.notify_all();
  }
  void Register(Session* s, std::weak_ptr<Session> w) {
    std::lock_guard lock(mu);
    sessions.emplace(s, std::move(w));
  }
  void Forget(Session* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
  }
  std::vector<std::shared_ptr<Session>> LiveSessions() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Session>> out;
    for (auto& [p, w] : sessions)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }

  // The places of one address, taken before a session exists and given
  // back by the session's end.
  class AddressPlace {
   public:
    AddressPlace() = default;
    AddressPlace(Impl* srv, std::string ip) : srv_(srv), ip_(std::move(ip)) {}
    AddressPlace(AddressPlace&& o) noexcept : srv_(std::exchange(o.srv_, nullptr)), ip_(std::move(o.ip_)) {}
    AddressPlace& operator=(AddressPlace&&) = delete;
    ~AddressPlace() {
      if (srv_) srv_->GiveBack(ip_);
    }
    const std::string& ip() const { return ip_; }

   private:
    Impl* srv_ = nullptr;
    std::string ip_;
  };
  // A place for one more connection from `ip`; nullopt when the address
  // holds as many as it may.
  std::optional<AddressPlace> TakePlace(const std::string& ip, size_t& open_from_ip) {
    std::lock_guard lock(address_mu);
    size_t& n = per_address[ip];
    open_from_ip = n;
    if (opts.max_connections_per_address > 0 && n >= opts.max_connections_per_address) {
      if (n == 0) per_address.erase(ip);
      return std::nullopt;
    }
    ++n;
    return AddressPlace(this, ip);
  }
  void GiveBack(const std::string& ip) {
    std::lock_guard lock(address_mu);
    auto it = per_address.find(ip);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }

  void DoAccept();
  void Accepted(tcp::socket socket);
  // On a worker, since a trim of a large heap takes a while; skipped when
  // the workers are all busy (a later ending connection tries again).
  void ReturnMemory() {
    (void)pool->TrySubmit([trim = opts.trim_memory] { trim ? trim() : (void)::malloc_trim(0); });
  }
  void AcceptFailed(const beast::error_code& ec);
  void Sweep();
  void StopAccepting();
  void StopIo();

  const EnginePtr engine;
  const ServerOptions opts;

  // Declared before the io_context so that sessions destroyed with it can
  // still deregister.
  std::atomic<size_t> connections{0};  // sessions alive
  std::mutex address_mu;
  std::unordered_map<std::string, size_t> per_address;  // guarded by address_mu: sessions alive per peer address
  MemoryReturn memory_return{opts.trim_after_connections};
  std::mutex mu;
  std::condition_variable cv;                                     // signalled when active drops to 0
  size_t active = 0;                                              // guarded by mu: requests between head and reply
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu

  ssl::context tls{ssl::context::tls_server};
  // One io_context per I/O thread, each with its own epoll: a connection
  // stays on one thread, which needs no strand and wakes no other I/O thread.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::optional<tcp::acceptor> acceptor;          // on the first I/O thread
  std::optional<net::steady_timer> sweeper;       // closes connections past their deadline
  size_t next_ioc = 0;                            // the acceptor's thread only
  std::optional<net::steady_timer> accept_pause;  // accepting again after running out of files
  std::chrono::milliseconds accept_backoff{0};    // the acceptor's thread only
  EverySecond accept_log, cap_log, address_log;   // the acceptor's thread only
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<utils::TaskPool> pool;
  std::atomic<bool> stopping{false};
  bool started = false;  // owner thread only
  bool stopped = false;  // owner thread only
  uint16_t port = 0;
};

class Server::Impl::Session : public std::enable_shared_from_this<Session>, public Exchange {
 public:
  Session(Impl& srv, tcp::socket socket, AddressPlace place, uint16_t peer_port)
      : srv_(srv),
        place_(std::move(place)),
        stream_(std::move(socket), srv.tls),
        ex_(stream_.get_executor()),
        peer_ip_(place_.ip()),
        peer_port_(peer_port) {
    srv_.memory_return.Opened(srv_.connections.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  ~Session() override {
    if (counted_.exchange(false)) srv_.End();
    srv_.Forget(this);
    size_t open = srv_.connections.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (srv_.memory_return.Ended(open)) srv_.ReturnMemory();
  }

  void Start() {
    srv_.Register(this, weak_from_this());
    net::dispatch(ex_, [self = shared_from_this()] { self->Handshake(); });
  }

  // Shutdown: an idle connection is closed now; a request in progress gets
  // its reply without keep-alive; a WebSocket is cut.
  void CloseIfIdle() {
    net::post(ex_, [self = shared_from_this()] {
      std::lock_guard io(self->io_mu_);
      if (self->state_ != State::kActive) return self->Close();
      std::lock_guard lock(self->ws_mu_);
      if (self->upgraded_) {
        if (auto core = self->ws_core_.lock()) ForceClose(core);
      }
    });
  }

  // The sweeper found the deadline passed: cut the connection unless an
  // operation started since then.
  void CloseIfOverdue() {
    net::post(ex_, [self = shared_from_this()] {
      std::lock_guard io(self->io_mu_);
      if (!self->Overdue(Now())) return;
      std::lock_guard lock(self->ws_mu_);
      if (self->upgraded_) return;  // the WebSocket keeps time itself
      beast::error_code ec;
      beast::get_lowest_layer(self->stream_).socket().close(ec);
    });
  }
  bool Overdue(int64_t now) const {
    for (const auto* deadline : {&deadline_, &write_deadline_}) {
      int64_t d = deadline->load(std::memory_order_relaxed);
      if (d != 0 && d <= now) return true;
    }
    return false;
  }

  // The shutdown deadline passed: cut the connection whatever it does.
  void ForceCloseNow() {
    net::post(ex_, [self = shared_from_this()] {
      std::lock_guard io(self->io_mu_);
      std::lock_guard lock(self->ws_mu_);
      if (self->upgraded_) {
        if (auto core = self->ws_core_.lock()) ForceClose(core);
        return;
      }
      beast::error_code ec;
      beast::get_lowest_layer(self->stream_).socket().close(ec);
    });
  }

  // ---- Exchange, called on the worker thread ----

  Expected<size_t> ReadBody(char* buf, size_t n) override {
    if (eager_ || on_io_) {  // on the I/O thread the whole body is in memory
      size_t k = std::min(n, eager_body_.size() - eager_off_);
      std::memcpy(buf, eager_body_.data() + eager_off_, k);
      eager_off_ += k;
      return k;
    }
    for (;;) {
      if (body_done_ || n == 0) return size_t{0};
      if (broken_) return errcode::Status::Fail("connection closed");
      // A client that asked may send the body once it has our go-ahead. A
      // streamed reply written meanwhile from another thread takes turns
      // with it on the connection.
      if (expect_continue_) {
        std::lock_guard w(write_mu_);
        if (!continue_sent_) {
          continue_sent_ = true;
          if (auto st = OnConnection([this](auto done) {
                net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()), done);
              });
              !st.Ok())
            return st;
        }
      }
      auto [ec, got] = Await(ex_, [this, buf, n](auto done) { ReadInto(buf, n, done); });
      if (ec) {
        broken_ = true;
        return NetFailure(ec);
      }
      if (got > 0) return got;
    }
  }

  errcode::Status StartStream(int status, const HeaderList& headers, std::optional<uint64_t> length) override {
    std::lock_guard w(write_mu_);
    if (on_io_) return NotOnIo();
    if (broken_) return errcode::Status::Fail("connection closed");
    auto head = std::make_shared<http::response<http::empty_body>>();
    head->version(11);
    head->result(static_cast<unsigned>(status >= 100 && status <= 999 ? status : 500));
    for (const auto& [k, v] : headers)
      if (SafeHeaderText(k) && SafeHeaderText(v)) head->insert(k, v);
    head->keep_alive(keep_alive_);
    if (length) {
      head->content_length(*length);
    } else {
      head->chunked(true);
    }
    stream_length_ = length;
    stream_written_ = 0;
    // A client still waiting to send its body gets the go-ahead first: the
    // reply's head must not overtake it.
    bool go_ahead = expect_continue_ && !continue_sent_ && !body_done_;
    if (go_ahead) continue_sent_ = true;
    return OnConnection([this, head, go_ahead](auto done) {
      auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*head);
      auto write_head = [this, sr, head, done] {
        http::async_write_header(stream_, *sr, [sr, head, done](beast::error_code ec, size_t n) { done(ec, n); });
      };
      if (!go_ahead) return write_head();
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [write_head, done](beast::error_code ec, size_t n) {
                         if (ec) return done(ec, n);
                         write_head();
                       });
    });
  }

  errcode::Status WriteStream(std::string_view data) override {
    if (on_io_) return NotOnIo();
    std::lock_guard w(write_mu_);
    if (!stream_length_) {
      return OnConnection([this, data](auto done) {
        net::async_write(stream_, http::make_chunk(net::const_buffer(data.data(), data.size())), done);
      });
    }
    if (is_head_) return {};  // a reply to HEAD has no body
    if (stream_written_ + data.size() > *stream_length_)
      return errcode::Status::Fail("reply body longer than its declared length");
    auto st = OnConnection(
        [this, data](auto done) { net::async_write(stream_, net::buffer(data.data(), data.size()), done); });
    if (st.Ok()) stream_written_ += data.size();
    return st;
  }

  // Runs one write on the connection for the worker and waits for it,
  // within the idle deadline. A failure leaves the connection unusable.
  // Callers hold write_mu_ (or run before the chain starts).
  template <class Start>
  errcode::Status OnConnection(Start start) {
    if (broken_) return errcode::Status::Fail("connection closed");
    auto [ec, n] = Await(ex_, [this, &start](auto done) {
      ArmWrite(srv_.opts.idle_timeout);
      start([this, done](beast::error_code ec, size_t n) {
        DisarmWrite();
        done(ec, n);
      });
    });
    if (ec) {
      broken_ = true;
      return NetFailure(ec);
    }
    return {};
  }

  Expected<WebSocketPtr> Upgrade() override {
    if (on_io_) return NotOnIo();
    if (broken_) return errcode::Status::Fail("connection closed");
    if (!IsUpgradeRequest(parser_->get()))
      return errcode::Status::Fail("websocket: the client is not using the websocket protocol");
    std::shared_ptr<WsCore> core;
    {
      // The strand is idle while the worker holds the request, so the
      // stream may change hands here; ForceCloseNow looks at upgraded_.
      std::lock_guard lock(ws_mu_);
      // Asynchronous connections work on their messages on this server's
      // workers; the session lives as long as the connection, so that
      // shutdown finds and closes it.
      core = AdoptStream(std::move(stream_), peer_ip_,
                         [self = shared_from_this(), pool = srv_.pool.get()](std::function<void()> task) {
                           return pool->TrySubmit(std::move(task));
                         });
      upgraded_ = true;
      ws_core_ = core;
    }
    // The connection stays counted while the WebSocket lives (the core keeps
    // this session): shutdown cuts it and waits until it has ended.
    if (auto st = AcceptHandshake(*core, parser_->get()); !st.Ok()) {
      broken_ = true;
      return st;
    }
    return MakeWebSocket(std::move(core));
  }

 private:
  enum class State { kHandshake, kIdle, kActive };

  // A chain on the I/O thread cannot wait for the network, which only this
  // thread serves; a route that streams is no route that never blocks.
  static errcode::Status NotOnIo() {
    return errcode::Status::Fail("web: streams and upgrades need a route that may block");
  }

  // Waiting on the network may last until `d` from now; the sweeper
  // enforces it. A connection whose chain is running has no deadline.
  void Arm(std::chrono::steady_clock::duration d) {
    deadline_.store(Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), std::memory_order_relaxed);
  }
  void Disarm() { deadline_.store(0, std::memory_order_relaxed); }
  // The worker's writes keep their own deadline: a streamed reply may be
  // written while the body is read, and neither may clear the other's.
  void ArmWrite(std::chrono::steady_clock::duration d) {
    write_deadline_.store(Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                          std::memory_order_relaxed);
  }
  void DisarmWrite() { write_deadline_.store(0, std::memory_order_relaxed); }

  void Handshake() {
    state_ = State::kHandshake;
    Arm(srv_.opts.handshake_timeout);  // runs on through the first request's header
    stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Close();
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    if (srv_.stopping) return Close();
    state_ = State::kIdle;
    // Alternate between two parsers; the I/O thread frees the previous one.
    current_ ^= 1;
    parser_ = &parsers_[current_].emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.header_limit));
    parser_->body_limit(boost::none);  // the context applies its own limits
    eager_ = false;
    eager_body_.clear();
    eager_off_ = 0;
    body_done_ = false;
    continue_sent_ = false;
    stream_length_.reset();  // no worker holds the connection between requests
    if (served_) Arm(srv_.opts.idle_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return RefuseAndClose(ec == http::error::header_limit ? "431 Request Header Fields Too Large"
                                                              : "400 Bad Request");
      }
      return Close();
    }
    Disarm();
    served_ = true;
    state_ = State::kActive;
    srv_.Begin();
    counted_ = true;
    const auto& h = parser_->get();
    keep_alive_ = h.keep_alive();
    http_version_ = h.version();
    is_head_ = h.method() == http::verb::head;
    expect_continue_ = beast::iequals(h[http::field::expect], "100-continue");
    body_done_ = parser_->is_done();

    content_length_ = h.chunked() ? std::nullopt : std::optional<uint64_t>(parser_->content_length().value_or(0));
    parsers_[current_ ^ 1].reset();  // the previous request's, freed by the thread that filled it

    if (!body_done_ && content_length_ && *content_length_ <= srv_.opts.eager_body_bytes) {
      eager_ = true;
      eager_body_.resize(*content_length_);
      return SendContinueThen([self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->Close();
        self->ReadEager();
      });
    }
    Dispatch();
  }

  // Small bodies are read here, on the I/O thread, before the chain.
  void ReadEager() {
    size_t have = eager_off_;
    ReadInto(eager_body_.data() + have, eager_body_.size() - have,
             [self = shared_from_this()](beast::error_code ec, size_t got) {
               if (ec) return self->Close();
               self->eager_off_ += got;
               if (self->body_done_ || self->eager_off_ == self->eager_body_.size()) {
                 self->eager_body_.resize(self->eager_off_);
                 self->eager_off_ = 0;
                 return self->Dispatch();
               }
               self->ReadEager();
             });
  }

  template <class Done>
  void ReadInto(char* buf, size_t n, Done done) {
    auto& body = parser_->get().body();
    body.data = buf;
    body.size = n;
    body.more = true;
    Arm(srv_.opts.idle_timeout);
    http::async_read(stream_, buffer_, *parser_, [this, n, done](beast::error_code ec, size_t) {
      Disarm();
      if (ec == http::error::need_buffer) ec = {};
      size_t got = n - parser_->get().body().size;
      if (!ec && parser_->is_done()) body_done_ = true;
      done(ec, got);
    });
  }

  // A client that sent "Expect: 100-continue" waits for our go-ahead before
  // it sends the body; it gets it when the body is first read.
  template <class Then>
  void SendContinueThen(Then then) {
    if (!expect_continue_ || continue_sent_) return then(beast::error_code{});
    continue_sent_ = true;
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [then](beast::error_code ec, size_t) { then(ec); });
  }

  // A route whose chain never blocks runs here on the I/O thread, once its
  // body is in memory: no hand-off to a worker and back. Any other request,
  // or one that a step defers, goes to a worker.
  void Dispatch() {
    std::shared_ptr<Context> c;
    if (body_done_ || eager_) {
      c = std::make_shared<Context>(*srv_.engine, BuildRequest(), *this, false);
      on_io_ = true;
      Serve(*c);
      on_io_ = false;
      if (!c->Deferred()) return ReplyFromIo(c->TakeReply());
      if (!c->ResumeOnWorker()) c.reset();  // a step ran: the worker starts over
    }
    auto self = shared_from_this();
    if (!srv_.pool->TrySubmit([self, c = std::move(c)]() mutable { self->RunChain(std::move(c)); })) {
      const auto& h = parser_->get();
      logger::Warnf("web: %d requests wait for a worker; refusing %s %s", srv_.opts.queue_limit,
                    std::string(h.method_string()), Quote(h.target()));
      RefuseAndClose("503 Service Unavailable");
    }
  }

  // On the worker thread, which also frees what it builds here.
  Request BuildRequest() const {
    const auto& h = parser_->get();
    Request r;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    r.headers.reserve(8);
    for (const auto& f : h) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.remote_ip = peer_ip_;
    r.remote_port = peer_port_;
    r.keep_alive = keep_alive_;
    r.content_length = content_length_;
    return r;
  }

  void Serve(Context& c) {
    try {
      srv_.engine->Serve(c);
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
  void RunChain(std::shared_ptr<Context> c) {
    if (!c) c = std::make_shared<Context>(*srv_.engine, BuildRequest(), *this);
    Serve(*c);
    Reply reply = c->TakeReply();
    c.reset();
    if (SendInline(reply)) return;
    net::post(ex_,
              [self = shared_from_this(), reply = std::move(reply)]() mutable { self->SendReply(std::move(reply)); });
  }

  void SendReply(Reply r) {
    {
      std::lock_guard lock(ws_mu_);
      if (upgraded_) return;  // the WebSocket had the connection; it ends with it
    }
    if (broken_) return Close();
    bool keep = keep_alive_ && body_done_ && !srv_.stopping;
    if (r.streamed && stream_length_) {
      // The body went out as it was written; one that ended short leaves
      // the client waiting for the rest, so the connection ends instead.
      if (is_head_ || stream_written_ == *stream_length_) return AfterReply({}, keep);
      return Close();
    }
    if (r.streamed) {
      Arm(srv_.opts.idle_timeout);
      net::async_write(stream_, http::make_chunk_last(),
                       [self = shared_from_this(), keep](beast::error_code ec, size_t) { self->AfterReply(ec, keep); });
      return;
    }
    unsigned status = r.status >= 100 && r.status <= 999 ? static_cast<unsigned>(r.status) : 500;
    if (!r.file.empty()) {
      http::file_body::value_type file;
      beast::error_code ec;
      file.open(r.file.c_str(), beast::file_mode::scan, ec);
      // Open, the file is sent whatever happens to its name.
      if (r.remove_file) ::unlink(r.file.c_str());
      if (!ec) {
        auto res = std::make_shared<http::response<http::file_body>>();
        Fill(*res, status, r.headers, keep);
        if (is_head_) {
          res->content_length(file.size());
        } else {
          res->body() = std::move(file);
          res->prepare_payload();
        }
        return Send(std::move(res), keep);
      }
      logger::Warnf("web: cannot send %s: %s", r.file, ec.message());
      status = 404;
      r.headers.clear();
      r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      r.body = "404 page not found";
    }
    Send(TextResponse(status, r, keep), keep);
  }

  // The reply of a chain that ran on this I/O thread: a small one goes out
  // as one text, like the worker's own writes.
  void ReplyFromIo(Reply r) {
    if (r.upgraded || r.streamed || !r.file.empty() || r.body.size() > kInlineReplyBytes || !keep_alive_ ||
        !body_done_ || srv_.stopping || http_version_ != 11)
      return SendReply(std::move(r));
    auto text = std::make_shared<std::string>(InlineText(r));
    Arm(srv_.opts.idle_timeout);
    net::async_write(stream_, net::buffer(*text),
                     [self = shared_from_this(), text](beast::error_code ec, size_t) { self->AfterReply(ec, true); });
  }

  std::shared_ptr<http::response<http::string_body>> TextResponse(unsigned status, Reply& r, bool keep) {
    auto res = std::make_shared<http::response<http::string_body>>();
    Fill(*res, status, r.headers, keep);
    bool bodiless = status < 200 || status == 204 || status == 304;
    if (!bodiless && !r.body.empty() && !res->count(http::field::content_type))
      res->set(http::field::content_type, "text/plain; charset=utf-8");
    if (bodiless) {
      res->prepare_payload();
    } else if (is_head_) {
      res->content_length(HeadLength(r));
    } else {
      res->body() = std::move(r.body);
      res->prepare_payload();
    }
    return res;
  }

  // The whole reply as one text: status line, headers, body. Cheaper than
  // the general serializer for the small replies most requests get.
  std::string InlineText(Reply& r) const {
    unsigned status = r.status >= 100 && r.status <= 999 ? static_cast<unsigned>(r.status) : 500;
    bool bodiless = status < 200 || status == 204 || status == 304;
    std::string text;
    text.reserve(256 + r.body.size());
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    text.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason.data(), reason.size());
    text.append("\r\n");
    bool has_type = false;
    for (const auto& [k, v] : r.headers) {
      if (k.empty() || !SafeHeaderText(k) || !SafeHeaderText(v) || EqualFold(k, "Content-Length") ||
          EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection"))
        continue;
      has_type = has_type || EqualFold(k, "Content-Type");
      text.append(k).append(": ").append(v).append("\r\n");
    }
    if (!bodiless) {
      if (!has_type && !r.body.empty()) text.append("Content-Type: text/plain; charset=utf-8\r\n");
      text.append("Content-Length: ").append(std::to_string(is_head_ ? HeadLength(r) : r.body.size())).append("\r\n");
    }
    text.append("\r\n");
    if (!bodiless && !is_head_) text.append(r.body);
    return text;
  }

  // The common case without a hop back to an I/O thread: a small reply on a
  // connection that stays open is written by the worker itself, which then
  // starts waiting for the next request. It is done only when the socket has
  // nothing queued, so the write cannot block on a slow reader; everything
  // else goes through the strand with its deadline.
  bool SendInline(Reply& r) {
    if (r.upgraded || r.streamed || !r.file.empty() || broken_) return false;
    if (r.body.size() > kInlineReplyBytes || !keep_alive_ || !body_done_ || srv_.stopping || http_version_ != 11)
      return false;
    std::lock_guard io(io_mu_);
    {
      std::lock_guard lock(ws_mu_);
      if (upgraded_) return false;
    }
    auto& sock = beast::get_lowest_layer(stream_).socket();
    int queued = -1;
    if (!sock.is_open() || ::ioctl(sock.native_handle(), SIOCOUTQ, &queued) != 0 || queued != 0) return false;
    std::string text = InlineText(r);
    beast::error_code ec;
    net::write(stream_, net::buffer(text), ec);
    if (counted_.exchange(false)) srv_.End();
    if (ec) {
      net::post(ex_, [self = shared_from_this()] { self->Close(); });
      return true;
    }
    ReadHeader();  // the completion runs on the strand; this thread lets go here
    return true;
  }

  template <class Res>
  void Fill(Res& res, unsigned status, const HeaderList& headers, bool keep) {
    res.version(11);
    res.result(status);
    for (const auto& [k, v] : headers) {
      if (!SafeHeaderText(k) || !SafeHeaderText(v) || k.empty()) {
        logger::Warnf("web: reply header %s dropped: line break in name or value", Quote(k));
        continue;
      }
      res.insert(k, v);
    }
    res.keep_alive(keep);
  }

  template <class Res>
  void Send(std::shared_ptr<Res> res, bool keep) {
    Arm(srv_.opts.idle_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
      self->AfterReply(ec, keep);
    });
  }

  void AfterReply(beast::error_code ec, bool keep) {
    if (counted_.exchange(false)) srv_.End();
    if (ec) return Close();
    if (!keep || srv_.stopping) return CloseTls();
    ReadHeader();
  }

  // A request we cannot take: a short plain answer, then the connection ends.
  void RefuseAndClose(std::string_view status_line) {
    auto text = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
        status_line, status_line.size(), status_line));
    Arm(srv_.opts.idle_timeout);
    net::async_write(stream_, net::buffer(*text), [self = shared_from_this(), text](beast::error_code, size_t) {
      if (self->counted_.exchange(false)) self->srv_.End();
      self->CloseTls();
    });
  }

  void CloseTls() {
    if (srv_.stopping) return Close();
    Arm(kTlsCloseTimeout);
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->Close(); });
  }

  void Close() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    if (counted_.exchange(false)) srv_.End();
  }

  Impl& srv_;
  AddressPlace place_;             // this connection's place among its address's
  TlsStream stream_;               // moved to the WebSocket on upgrade
  const net::any_io_executor ex_;  // the connection's strand, also after an upgrade
  beast::flat_buffer buffer_;
  // The current request's parser, one of two: when a worker starts the next
  // read, the previous parser's memory (filled on the I/O thread) is freed
  // later by the I/O thread, which keeps the allocator's per-thread caches
  // from contending.
  std::optional<RequestParser> parsers_[2];
  int current_ = 0;
  RequestParser* parser_ = nullptr;
  std::string peer_ip_;
  uint16_t peer_port_ = 0;

  // Taken by the worker while it writes a reply itself and by the closers
  // that come from outside the connection's own operations (shutdown, the
  // sweeper), which may run while the worker holds the connection.
  std::mutex io_mu_;
  // Owned by the strand, or by the worker while it runs the chain.
  std::atomic<State> state_{State::kHandshake};
  std::optional<uint64_t> content_length_;  // nullopt: chunked
  bool keep_alive_ = true;
  unsigned http_version_ = 11;
  bool is_head_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_done_ = false;
  bool eager_ = false;
  std::string eager_body_;
  size_t eager_off_ = 0;
  std::atomic<bool> broken_{false};         // set by the reading or the writing thread
  bool served_ = false;                     // a request's header has come: the idle deadline applies from now on
  bool on_io_ = false;                      // a chain runs on the I/O thread now
  std::atomic<bool> counted_{false};        // this request is in srv_.active
  std::atomic<int64_t> deadline_{0};        // steady-clock nanoseconds; 0: none
  std::atomic<int64_t> write_deadline_{0};  // the worker's writes; the same units
  // Taken by the worker's writes (the reply's head and body pieces, the
  // go-ahead for the body), which may come from two threads of one request.
  std::mutex write_mu_;
  std::optional<uint64_t> stream_length_;  // guarded by write_mu_: a streamed body of known length
  uint64_t stream_written_ = 0;            // guarded by write_mu_

  std::mutex ws_mu_;
  bool upgraded_ = false;          // guarded by ws_mu_
  std::weak_ptr<WsCore> ws_core_;  // guarded by ws_mu_
};

void Server::Impl::DoAccept() {
  auto& target = *iocs[next_ioc++ % iocs.size()];
  acceptor->async_accept(target.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor->is_open()) return;
    if (ec) return AcceptFailed(ec);
    accept_backoff = {};
    try {
      Accepted(std::move(socket));
    } catch (const std::exception& e) {  // no memory or files for the session: this connection goes
      if (uint64_t skipped = 0; accept_log.Due(skipped))
        logger::Warnf("web: accept: %s (%d more since the last report)", e.what(), skipped);
    }
    DoAccept();
  });
}

void Server::Impl::Accepted(tcp::socket socket) {
  beast::error_code ignored;
  size_t open = connections.load(std::memory_order_relaxed);
  if (opts.max_connections > 0 && open >= opts.max_connections) {
    // Over the cap the newest connection goes at once, before it costs a
    // TLS session; the ones already open are served on.
    socket.close(ignored);
    if (uint64_t skipped = 0; cap_log.Due(skipped))
      logger::Warnf("web: %d connections open, the most allowed; closing new ones (%d more since the last report)",
                    open, skipped);
    return;
  }
  auto ep = socket.remote_endpoint(ignored);
  if (ignored) return socket.close(ignored);  // gone already
  size_t from_ip = 0;
  std::optional<AddressPlace> place = TakePlace(PeerAddress(ep), from_ip);
  if (!place) {
    // One address may not hold every place: its newest connection goes at
    // once, and other clients are served on.
    socket.close(ignored);
    if (uint64_t skipped = 0; address_log.Due(skipped))
      logger::Warnf(
          "web: %d connections open from %s, the most allowed from one address; closing new ones (%d more since the "
          "last report)",
          from_ip, PeerAddress(ep), skipped);
    return;
  }
  // Replies and stream chunks go out at once, as every HTTP server sends them.
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(*this, std::move(socket), std::move(*place), ep.port())->Start();
}

// Without a free file the pending connection stays in the backlog and the
// next accept fails at once: accepting again straight away would spin, so
// the acceptor pauses, from 5 ms doubling up to a second, until an accept
// succeeds. Other failures concern one connection only.
void Server::Impl::AcceptFailed(const beast::error_code& ec) {
  if (uint64_t skipped = 0; accept_log.Due(skipped))
    logger::Warnf("web: accept: %s (%d more since the last report)", ec.message(), skipped);
  bool out_of_files = ec == boost::system::errc::too_many_files_open ||
                      ec == boost::system::errc::too_many_files_open_in_system ||
                      ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
  if (!out_of_files) return DoAccept();
  accept_backoff = std::clamp(accept_backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  accept_pause->expires_after(accept_backoff);
  accept_pause->async_wait([this](beast::error_code wait_ec) {
    if (wait_ec || stopping || !acceptor->is_open()) return;
    DoAccept();
  });
}

// One timer for every connection's deadline: cheaper than a timer per
// operation, which would be armed and cancelled a few times per request.
void Server::Impl::Sweep() {
  sweeper->expires_after(std::chrono::seconds(1));
  sweeper->async_wait([this](beast::error_code ec) {
    if (ec || stopping) return;
    int64_t now = Now();
    for (auto& session : LiveSessions())
      if (session->Overdue(now)) session->CloseIfOverdue();
    Sweep();
  });
}

void Server::Impl::StopAccepting() {
  stopping = true;
  memory_return.Stop();
  net::post(acceptor->get_executor(), [this] {
    beast::error_code ec;
    acceptor->close(ec);
    accept_pause->cancel();
    sweeper->cancel();
  });
}

void Server::Impl::StopIo() {
  guards.clear();
  for (auto& ioc : iocs) ioc->stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
}

Server::Server(EnginePtr engine, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(engine), std::move(opts))) {}

Server::~Server() {
  auto& s = *impl_;
  if (!s.started || s.stopped) return;
  s.StopAccepting();
  for (auto& session : s.LiveSessions()) session->ForceCloseNow();
  s.pool->Shutdown();
  s.StopIo();
  s.stopped = true;
}

uint16_t Server::Port() const { return impl_->port; }

errcode::Status Server::Start() {
  auto& s = *impl_;
  if (s.started) return errcode::Status::Fail("server already started");
  beast::error_code ec;
  s.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  s.tls.use_certificate_chain_file(s.opts.cert_file, ec);
  if (ec) return errcode::Status::Failf("open {}: {}", s.opts.cert_file, ec.message());
  s.tls.use_private_key_file(s.opts.key_file, ssl::context::pem, ec);
  if (ec) return errcode::Status::Failf("open {}: {}", s.opts.key_file, ec.message());

  std::string shown = s.opts.host + ":" + s.opts.port;
  unsigned long port_number = 0;
  try {
    size_t used = 0;
    port_number = std::stoul(s.opts.port, &used);
    if (used != s.opts.port.size() || port_number > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return errcode::Status::Failf("listen tcp {}: invalid port {}", shown, Quote(s.opts.port));
  }
  auto listen = [&](const tcp::endpoint& ep, bool dual) -> beast::error_code {
    beast::error_code e;
    s.acceptor->open(ep.protocol(), e);
    if (e) return e;
    if (dual) s.acceptor->set_option(net::ip::v6_only(false), e);
    s.acceptor->set_option(net::socket_base::reuse_address(true), e);
    s.acceptor->bind(ep, e);
    if (e) {
      beast::error_code ignored;
      s.acceptor->close(ignored);
      return e;
    }
    s.acceptor->listen(net::socket_base::max_listen_connections, e);
    return e;
  };
  if (s.opts.host.empty()) {
    // Every address, IPv6 and IPv4 alike; IPv4 alone where IPv6 is off.
    ec = listen(tcp::endpoint(net::ip::address_v6::any(), static_cast<uint16_t>(port_number)), true);
    if (ec == net::error::address_family_not_supported || ec == boost::system::errc::address_not_available)
      ec = listen(tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port_number)), false);
  } else {
    auto addr = net::ip::make_address(s.opts.host, ec);
    if (!ec) ec = listen(tcp::endpoint(addr, static_cast<uint16_t>(port_number)), false);
  }
  if (ec) return errcode::Status::Failf("listen tcp {}: {}", shown, ec.message());
  s.port = s.acceptor->local_endpoint(ec).port();

  s.pool = std::make_unique<utils::TaskPool>("web", s.opts.workers, s.opts.queue_limit, s.opts.worker_spin);
  for (auto& ioc : s.iocs) {
    s.guards.emplace_back(ioc->get_executor());
    s.threads.emplace_back([&ioc] { RunIo(*ioc); });
  }
  s.started = true;
  net::dispatch(s.acceptor->get_executor(), [&s] {
    s.DoAccept();
    s.Sweep();
  });
  return {};
}

errcode::Status Server::Shutdown(std::chrono::milliseconds deadline) {
  auto& s = *impl_;
  if (!s.started || s.stopped) return {};
  auto until = std::chrono::steady_clock::now() + deadline;
  s.StopAccepting();
  for (auto& session : s.LiveSessions()) session->CloseIfIdle();
  bool drained;
  {
    std::unique_lock lock(s.mu);
    drained = s.cv.wait_until(lock, until, [&] { return s.active == 0; });
  }
  if (!drained) {
    for (auto& session : s.LiveSessions()) session->ForceCloseNow();
    return errcode::Status::Fail("context deadline exceeded");
  }
  // Only WebSocket handlers can still run; their connections are cut, so
  // they end soon.
  s.pool->Shutdown();
  s.StopIo();
  s.stopped = true;
  logger::Flush();  // the request lines of the last requests
  return {};
}

}  // namespace web
