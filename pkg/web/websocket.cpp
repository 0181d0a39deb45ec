// WebSocket connections over TLS, both ends, behind the blocking interface
// of websocket.h. Every operation runs on the connection's strand; callers
// wait for it with Await, within the operation's limit, and a Read for as
// long as the connection lasts (AwaitWhileOpen).
#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "pkg/web/ws_core.h"

namespace web {
namespace detail {

namespace {
// A client connection's own I/O thread. Declared before the stream that
// uses it, so it is torn down last.
struct ClientLoop {
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread;

  ClientLoop() : thread([this] { ioc.run(); }) {}
  ~ClientLoop() {
    guard.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
};

errcode::Status Failure(const beast::error_code& ec, std::string_view what) { return WsFailure(ec, what); }

// The opening and the closing handshake each.
constexpr std::chrono::seconds kHandshakeLimit{10};
// One message's write: a peer that takes none of it for this long has
// stopped reading, and the connection is cut.
constexpr std::chrono::seconds kWriteLimit{30};

websocket::stream_base::timeout Timeouts() {
  websocket::stream_base::timeout t;
  t.handshake_timeout = kHandshakeLimit;  // also bounds the closing handshake
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}
}  // namespace

errcode::Status WsFailure(const beast::error_code& ec, std::string_view what) {
  if (ec == websocket::error::closed) return errcode::Status::Fail("websocket: connection closed by peer");
  return errcode::Status::Failf("websocket: {}: {}", what, ec.message());
}

bool IsUpgradeRequest(const RequestHead& req) { return websocket::is_upgrade(req); }

std::shared_ptr<WsCore> AdoptStream(TlsStream&& stream, std::string remote, Runner runner) {
  return std::make_shared<WsCore>(std::move(stream), std::move(remote), std::move(runner));
}

errcode::Status AcceptHandshake(WsCore& core, const RequestHead& req) {
  auto [ec, n] = Await(
      core.ex, kHandshakeLimit,
      [&](auto done) {
        // The WebSocket has time-outs of its own; the TCP stream's would cut
        // long silences that are normal here.
        beast::get_lowest_layer(core.ws).expires_never();
        core.ws.set_option(Timeouts());
        core.ws.async_accept(req, [done](beast::error_code ec) { done(ec, 0); });
      },
      [&core] { CutSocket(core.ws); });
  if (ec) return Failure(ec, "handshake");
  return {};
}

void ForceClose(const std::shared_ptr<WsCore>& core) {
  net::post(core->ex, [core] { CutSocket(core->ws); });
}

namespace {

class Conn : public WebSocket {
 public:
  Conn(std::shared_ptr<WsCore> core, std::unique_ptr<ClientLoop> loop = nullptr)
      : loop_(std::move(loop)), core_(std::move(core)) {}
  ~Conn() override {
    if (core_) (void)Close();
    core_.reset();  // the stream goes before its client loop
  }

  errcode::Expected<Message> Read() override {
    if (!core_ || core_->closed) return errcode::Status::Fail("websocket: use of closed connection");
    beast::flat_buffer buf;
    bool text = true;
    auto [ec, n] = AwaitWhileOpen(core_->ex, [&](auto done) {
      core_->ws.async_read(buf, [&, done](beast::error_code ec, size_t n) {
        text = core_->ws.got_text();
        done(ec, n);
      });
    });
    if (ec) return Failure(ec, "read");
    return Message{text ? Kind::kText : Kind::kBinary, beast::buffers_to_string(buf.data())};
  }

  errcode::Status Write(std::string_view data, Kind kind) override {
    if (!core_) return errcode::Status::Fail("websocket: use of closed connection");
    std::lock_guard lock(core_->write_mu);
    if (core_->closed) return errcode::Status::Fail("websocket: use of closed connection");
    auto [ec, n] = Await(
        core_->ex, kWriteLimit,
        [&](auto done) {
          core_->ws.text(kind == Kind::kText);
          core_->ws.async_write(net::const_buffer(data.data(), data.size()), done);
        },
        [this] { CutSocket(core_->ws); });
    if (ec) return Failure(ec, "write");
    return {};
  }

  errcode::Status Close() override {
    if (!core_ || core_->closed.exchange(true)) return {};
    std::lock_guard lock(core_->write_mu);
    auto [ec, n] = Await(
        core_->ex, kHandshakeLimit,
        [&](auto done) {
          if (!core_->ws.is_open()) {
            CutSocket(core_->ws);
            return done(beast::error_code{}, 0);
          }
          core_->ws.async_close(websocket::close_code::normal, [this, done](beast::error_code ec) {
            CutSocket(core_->ws);
            done(ec, 0);
          });
        },
        [this] { CutSocket(core_->ws); });
    if (ec && ec != websocket::error::closed && ec != net::error::operation_aborted) return Failure(ec, "close");
    return {};
  }

  std::string RemoteAddress() const override { return remote_.empty() && core_ ? core_->remote : remote_; }

  errcode::Status ServeAsync(std::shared_ptr<WebSocketHandler> handler, const AsyncOptions& opts) override {
    if (!core_ || core_->closed) return errcode::Status::Fail("websocket: use of closed connection");
    if (!core_->runner) return errcode::Status::Fail("websocket: only server connections serve asynchronously");
    remote_ = core_->remote;
    return StartAsync(std::move(core_), std::move(handler), opts);
  }

 private:
  std::unique_ptr<ClientLoop> loop_;
  std::shared_ptr<WsCore> core_;  // null once handed to an asynchronous session
  std::string remote_;            // kept when the core is handed on
};

}  // namespace

WebSocketPtr MakeWebSocket(std::shared_ptr<WsCore> core) { return std::make_unique<Conn>(std::move(core)); }

}  // namespace detail

errcode::Expected<WebSocketPtr> DialWebSocket(const DialOptions& opts) {
  using namespace detail;
  auto loop = std::make_unique<ClientLoop>();
  beast::error_code ec;
  loop->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (opts.ca_file.empty()) {
    loop->tls.set_default_verify_paths(ec);
  } else {
    loop->tls.load_verify_file(opts.ca_file, ec);
  }
  if (ec) return errcode::Status::Failf("websocket: trusted certificates: {}", ec.message());
  if (!opts.cert_file.empty()) {
    loop->tls.use_certificate_chain_file(opts.cert_file, ec);
    if (!ec) loop->tls.use_private_key_file(opts.key_file, ssl::context::pem, ec);
    if (ec) return errcode::Status::Failf("websocket: client certificate: {}", ec.message());
  }
  const std::string name = opts.server_name.empty() ? opts.host : opts.server_name;

  auto strand = net::make_strand(loop->ioc);
  tcp::resolver resolver(strand);
  tcp::resolver::results_type endpoints;
  // Through a proxy the TCP connection goes to the proxy, which opens the
  // tunnel to the server on CONNECT; TLS and the WebSocket run inside it.
  const std::string& dial_host = opts.proxy ? opts.proxy->host : opts.host;
  const std::string& dial_port = opts.proxy ? opts.proxy->port : opts.port;
  // A cancelled lookup still ends only when the system's resolver gives up,
  // after its own time-outs (resolv.conf).
  auto [rec, rn] = Await(
      strand, opts.timeout,
      [&](auto done) {
        resolver.async_resolve(dial_host, dial_port, [&, done](beast::error_code ec, tcp::resolver::results_type r) {
          endpoints = std::move(r);
          done(ec, 0);
        });
      },
      [&resolver] { resolver.cancel(); });
  if (rec) return errcode::Status::Failf("websocket: resolve {}: {}", dial_host, rec.message());
  const std::string authority =
      (opts.host.find(':') != std::string::npos ? "[" + opts.host + "]" : opts.host) + ":" + opts.port;
  std::string tunnel_request, tunnel_reply, tunnel_failure;
  if (opts.proxy) {
    tunnel_request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!opts.proxy->authorization.empty())
      tunnel_request += "Proxy-Authorization: " + opts.proxy->authorization + "\r\n";
    tunnel_request += "\r\n";
  }

  auto core = AdoptStream(TlsStream(strand, loop->tls), "");
  auto& ws = core->ws;
  std::string remote;
  // A client that must come from a given address binds its socket first and
  // connects to the first endpoint of that address's family.
  std::optional<tcp::endpoint> local, target;
  if (!opts.local_address.empty()) {
    auto addr = net::ip::make_address(opts.local_address, ec);
    if (ec) return errcode::Status::Failf("websocket: local address {}: {}", opts.local_address, ec.message());
    local = tcp::endpoint(addr, 0);
    for (const auto& e : endpoints)
      if (e.endpoint().protocol() == local->protocol()) {
        target = e.endpoint();
        break;
      }
    if (!target)
      return errcode::Status::Failf("websocket: {} has no address of the family of {}", opts.host, opts.local_address);
  }
  // The connection, the tunnel and TLS within opts.timeout (the TCP stream's
  // timer), then the WebSocket's handshake within its own limit.
  auto dial = [&](auto done) {
    auto& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.expires_after(opts.timeout);
    auto secure = [&, done]() {
      auto& tls = ws.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), name.c_str())) {
        return done(beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()), 0);
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(name));
      tls.async_handshake(ssl::stream_base::client, [&, done](beast::error_code ec) {
        if (ec) return done(ec, 0);
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(Timeouts());
        ws.set_option(websocket::stream_base::decorator([headers = opts.headers](websocket::request_type& req) {
          for (const auto& [k, v] : headers) req.set(k, v);
        }));
        ws.async_handshake(opts.host + ":" + opts.port, opts.target, [done](beast::error_code ec) { done(ec, 0); });
      });
    };
    auto connected = [&, done, secure](beast::error_code ec, const tcp::endpoint& ep) {
      if (ec) return done(ec, 0);
      remote = PeerAddress(ep);
      if (!opts.proxy) return secure();
      net::async_write(
          beast::get_lowest_layer(ws), net::buffer(tunnel_request), [&, done, secure](beast::error_code ec, size_t) {
            if (ec) return done(ec, 0);
            net::async_read_until(beast::get_lowest_layer(ws), net::dynamic_buffer(tunnel_reply, 16 * 1024), "\r\n\r\n",
                                  [&, done, secure](beast::error_code ec, size_t n) {
                                    if (ec) return done(ec, 0);
                                    // "HTTP/1.1 200 Connection established"; nothing may follow
                                    // the head before our TLS handshake.
                                    std::string_view line(tunnel_reply.data(), tunnel_reply.find("\r\n"));
                                    std::string_view code =
                                        line.starts_with("HTTP/1.") && line.size() >= 12 ? line.substr(9, 3) : "";
                                    bool ok = code == "200" && (line.size() == 12 || line[12] == ' ');
                                    if (!ok || n != tunnel_reply.size()) {
                                      tunnel_failure = std::string(line);
                                      return done(net::error::connection_refused, 0);
                                    }
                                    secure();
                                  });
          });
    };
    if (!local) return tcp_layer.async_connect(endpoints, connected);
    beast::error_code bec;
    tcp_layer.socket().open(local->protocol(), bec);
    if (!bec) tcp_layer.socket().bind(*local, bec);
    if (bec) return done(bec, 0);
    tcp_layer.async_connect(*target, [connected, ep = *target](beast::error_code ec) { connected(ec, ep); });
  };
  auto [cec, cn] = Await(strand, opts.timeout + kHandshakeLimit, dial, [&ws] { CutSocket(ws); });
  if (!tunnel_failure.empty())
    return errcode::Status::Failf("websocket: proxy {}:{} refused the tunnel to {}: {}", dial_host, dial_port,
                                  authority, tunnel_failure);
  if (cec)
    return Failure(cec, "dial " + opts.host + ":" + opts.port +
                            (opts.proxy ? " through proxy " + dial_host + ":" + dial_port : ""));
  core->remote = std::move(remote);
  return WebSocketPtr(std::make_unique<Conn>(std::move(core), std::move(loop)));
}

}  // namespace web
