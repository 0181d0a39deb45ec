// A stand-in for the central server's side of what agents send it: the
// security-event WebSocket "/api/v1/audits/ws/record" and the two alert
// POSTs "/api/v1/nodes/messages/listen" and "/api/v1/nodes/messages/safe",
// over TLS on 127.0.0.1 with a throwaway certificate. It records what
// arrives; tests script its answers and can stop and start it again on the
// same port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/https.h"
#include "tests/support/temp_dir.h"

namespace web {
class Server;
}

namespace testsupport {

// Checks the condition every 20 ms until it holds (true) or `limit` passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

class ServerPeer {
 public:
  ServerPeer();  // started on a free port
  ~ServerPeer();
  ServerPeer(const ServerPeer&) = delete;
  ServerPeer& operator=(const ServerPeer&) = delete;

  int port() const { return port_; }
  // The certificate clients must trust (self-signed, for 127.0.0.1).
  const std::string& ca_file() const { return cert_.cert; }

  // Closes every connection and stops listening; Start listens again on
  // the same port.
  void Stop();
  void Start();

  // Answers of the alert POSTs: this status (200 by default), after
  // holding each request for `hold` first.
  void SetAlertAnswer(int status, std::chrono::milliseconds hold = {});

  // WebSocket text messages received so far, in order.
  std::vector<std::string> Messages() const;
  // Alert bodies received on `path` so far, in order.
  std::vector<std::string> Alerts(const std::string& path) const;
  // WebSocket connections opened so far.
  int Connections() const;
  // Waits until the condition holds; false when `limit` passes first.
  bool WaitUntil(const std::function<bool(const ServerPeer&)>& cond, std::chrono::milliseconds limit) const;

 private:
  void Record(const std::function<void()>& change);

  TempDir dir_;
  TestCert cert_;
  int port_ = 0;
  std::unique_ptr<web::Server> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> messages_;                        // guarded by mu_
  std::vector<std::pair<std::string, std::string>> alerts_;  // guarded by mu_: path, body
  int connections_ = 0;                                      // guarded by mu_
  int alert_status_ = 200;                                   // guarded by mu_
  std::chrono::milliseconds alert_hold_{};                   // guarded by mu_
  bool stopping_ = false;                                    // guarded by mu_
};

}  // namespace testsupport
