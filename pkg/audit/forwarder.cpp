#include "pkg/audit/forwarder.h"

#include <atomic>

#include "pkg/audit/event.h"
#include "pkg/logger/logger.h"

namespace audit {

void MessageQueue::Push(std::string message) {
  {
    std::lock_guard lock(mu_);
    if (limit_ > 0 && items_.size() >= limit_) {
      items_.pop_front();
      ++dropped_;
      // Once at the first loss, then now and then, so a long outage does
      // not flood the log.
      if (dropped_ == 1 || dropped_ % 1000 == 0)
        logger::Errorf("security event queue is full (%d events): dropped the oldest; %d dropped so far", limit_,
                       dropped_);
    }
    items_.push_back({next_++, std::move(message)});
  }
  cv_.notify_all();
}

std::optional<MessageQueue::Item> MessageQueue::WaitFront(const std::function<bool()>& wake) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || wake(); });
  if (wake()) return std::nullopt;
  return items_.front();
}

void MessageQueue::Pop(uint64_t seq) {
  std::lock_guard lock(mu_);
  // The sent message may have been dropped meanwhile as the oldest.
  if (!items_.empty() && items_.front().seq == seq) items_.pop_front();
}

void MessageQueue::Notify() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

size_t MessageQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

size_t MessageQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

Forwarder::Forwarder(ForwarderOptions opts) : opts_(std::move(opts)), queue_(opts_.queue_limit) {}

Forwarder::~Forwarder() { Stop(); }

errcode::Status Forwarder::Start() {
  if (auto st = follower_.Open(opts_.log_file); !st.Ok()) {
    logger::Errorf("%s", st.Message());
    return st;
  }
  follow_thread_ = std::thread([this] {
    follower_.Run([this](std::string_view line) {
      auto record = ParseLine(line, opts_.node_ip);
      if (!record.Ok()) {
        logger::Warnf("%s", record.Message());
        return;
      }
      queue_.Push(Encode(*record));
    });
  });
  connect_thread_ = std::thread([this] { Connect(); });
  return {};
}

void Forwarder::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  follower_.Stop();
  queue_.Notify();
  if (follow_thread_.joinable()) follow_thread_.join();
  if (connect_thread_.joinable()) connect_thread_.join();
}

bool Forwarder::Stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool Forwarder::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void Forwarder::Connect() {
  web::DialOptions dial;
  dial.host = opts_.server_ip;
  dial.port = opts_.server_port;
  dial.target = kRecordPath;
  dial.timeout = opts_.handshake_limit;
  const auto retry_seconds = std::chrono::duration_cast<std::chrono::seconds>(opts_.retry_every).count();
  while (!Stopping()) {
    // The proxy the environment names, as for the agent's alert posts.
    auto proxy = web::TlsProxyFor(dial.host);
    if (proxy.Ok()) dial.proxy = *proxy;
    auto dialed = proxy.Ok() ? web::DialWebSocket(dial) : errcode::Expected<web::WebSocketPtr>(proxy.Err());
    if (!dialed.Ok()) {
      logger::Errorf("WebSocket connect failed: %s, retrying in %d seconds...", dialed.Message(), retry_seconds);
      if (!Pause(opts_.retry_every)) return;
      continue;
    }
    logger::Infof("WebSocket connected successfully.");
    web::WebSocketPtr conn = std::move(*dialed);
    connected_ = true;

    // The server writes back only texts we do not use; reading tells when
    // the connection ends.
    std::atomic<bool> lost{false};
    std::mutex reason_mu;
    std::string reason;
    std::thread reader([&] {
      for (;;) {
        auto m = conn->Read();
        if (m.Ok()) continue;
        {
          std::lock_guard lock(reason_mu);
          if (reason.empty()) reason = m.Message();
        }
        break;
      }
      lost = true;
      connected_ = false;
      queue_.Notify();
    });

    auto wake = [&] { return lost.load() || Stopping(); };
    while (auto item = queue_.WaitFront(wake)) {
      if (auto st = conn->Write(item->text); !st.Ok()) {
        logger::Errorf("WebSocket send error: %s", st.Message());
        std::lock_guard lock(reason_mu);
        if (reason.empty()) reason = st.Message();
        break;
      }
      queue_.Pop(item->seq);
    }
    connected_ = false;
    (void)conn->Close();
    reader.join();
    if (Stopping()) return;
    {
      std::lock_guard lock(reason_mu);
      logger::Errorf("WebSocket connection lost: %s", reason);
    }
    logger::Errorf("Stop monitoring due to connection lost.");
    if (!Pause(opts_.retry_every)) return;
    logger::Infof("Reconnecting WebSocket...");
  }
}

}  // namespace audit
