/*
 * Runs a small TLS server whose handlers store what arrives, while the test thread reads copies of
 * it. Handlers and readers meet at mu_: a change is made under the lock and announced on cv_,
 * which wakes WaitUntil. Start builds a new engine and server each time, while the recorded
 * messages, alerts and the connection count live in the object and survive a Stop. Stop also uses
 * cv_, to release alert handlers that are still holding their answer.
 */
#include "tests/support/server_peer.h"

#include <stdexcept>
#include <thread>

#include "pkg/web/server.h"
#include "pkg/web/web.h"

namespace testsupport {

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  // The condition is tested before the clock, so even a limit of zero gives it one try.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ServerPeer::ServerPeer() : cert_(MakeTestCert(dir_)) { Start(); }

ServerPeer::~ServerPeer() { Stop(); }

void ServerPeer::Start() {
  auto engine = std::make_shared<web::Engine>();
  engine->Handle("GET", "/api/v1/audits/ws/record", {[this](web::Context& c) {
                   auto ws = c.UpgradeWebSocket();
                   if (!ws.Ok()) return;
                   Record([&] { ++connections_; });
                   for (;;) {
                     auto m = (*ws)->Read();
                     if (!m.Ok()) return;
                     Record([&] { messages_.push_back(m->data); });
                   }
                 }});
  for (const char* path : {"/api/v1/nodes/messages/listen", "/api/v1/nodes/messages/safe"}) {
    engine->Handle("POST", path, {[this, path](web::Context& c) {
                     auto body = c.Body();
                     int status;
                     {
                       // The wait below gives up mu_ while the answer is held, so other requests
                       // and the readers go on. The status is copied before it, so a later
                       // SetAlertAnswer does not change an answer already on hold.
                       std::unique_lock lock(mu_);
                       alerts_.emplace_back(path, body.Ok() ? *body : "");
                       cv_.notify_all();
                       status = alert_status_;
                       cv_.wait_for(lock, alert_hold_, [this] { return stopping_; });
                     }
                     c.JSON(status, nlohmann::json{{"code", status == 200 ? 0 : 1000000}, {"msg", ""}});
                   }});
  }
  web::ServerOptions opts;
  opts.host = "127.0.0.1";
  // 0 on the first start, which asks for a free port; afterwards the number taken then, so clients
  // can keep their address.
  opts.port = std::to_string(port_);
  opts.cert_file = cert_.cert;
  opts.key_file = cert_.key;
  opts.io_threads = 1;
  opts.workers = 8;
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  server_ = std::make_unique<web::Server>(engine, opts);
  // The port of a server just stopped may take a moment to be free again.
  for (int attempt = 0;; ++attempt) {
    auto st = server_->Start();
    if (st.Ok()) break;
    // Attempts 0 to 100 are each followed by a 50 ms pause, so it gives up after about five
    // seconds.
    if (attempt > 100) throw std::runtime_error("test peer: " + st.Message());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server_ = std::make_unique<web::Server>(engine, opts);
  }
  port_ = server_->Port();
}

void ServerPeer::Stop() {
  if (!server_) return;
  // Must come before Shutdown: it wakes the held alert handlers, which would otherwise sit out
  // their hold time.
  Record([&] { stopping_ = true; });
  (void)server_->Shutdown(std::chrono::seconds(5));
  server_.reset();
}

void ServerPeer::SetAlertAnswer(int status, std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  alert_status_ = status;
  alert_hold_ = hold;
}

void ServerPeer::Record(const std::function<void()>& change) {
  {
    std::lock_guard lock(mu_);
    // Runs with mu_ held, so the change must not call a method that locks it again, such as
    // Messages().
    change();
  }
  cv_.notify_all();
}

std::vector<std::string> ServerPeer::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<std::string> ServerPeer::Alerts(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, body] : alerts_)
    if (p == path) out.push_back(body);
  return out;
}

int ServerPeer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool ServerPeer::WaitUntil(const std::function<bool(const ServerPeer&)>& cond, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Called without mu_, because the accessors a condition uses lock it themselves.
    if (cond(*this)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Woken by every change; the short wait covers a change made between
    // the check and the wait.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

}  // namespace testsupport
