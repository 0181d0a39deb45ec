// High availability on this node: a watcher of the engine's event stream
// that starts again the containers that died, as their labels ask, counts
// the restarts of each, and tells the server.
//
// A container's labels (written by RunContainer):
//   ha_status            present: the container is watched
//   ha_restart_count     N, the restart limit; 0: no limit, nothing counted
//   ha_restart_interval  seconds between a death and the restart
//   ha_alert_type        "every" or "only" (anything else counts as "only")
//
// Under a limit N > 0 the first N deaths are restarted. "every" alerts from
// the second death on, up to the one at which the limit is spent; "only"
// alerts once, at the death the agent no longer restarts. Without a limit
// every death is restarted, "every" alerts at each and "only" never. A
// container's count is forgotten when it is exec'ed into, when it is gone,
// or when it has been running for a minute since its last restart.
//
// The event stream is followed on a thread of its own and subscribed again
// shortly after it ends. Alerts go out on a small pool beside it, so a
// server that does not answer delays no restart. Decide holds the rule;
// the engine, the alert, the address and the clock are options, so the
// rule is tested without an engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/agent/logic/alert.h"
#include "pkg/docker/docker.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/container.h"
#include "pkg/utils/task_pool.h"

namespace agent::logic::ha {

using errcode::Expected;
using errcode::Status;
using Clock = std::chrono::steady_clock;

// The container's high-availability settings from its labels. Without
// "ha_status" everything is zero; a number that does not parse is an error.
Expected<http_common::HaConfig> GetContainerHaConfig(const std::map<std::string, std::string>& labels);

// What one death of a container calls for, given its limit N, its alert
// type and its count (nullopt: none yet).
struct Decision {
  bool alert = false;
  bool restart = false;
};
Decision Decide(int64_t limit, const std::string& alert_type, std::optional<int64_t> count);

// What the watcher needs of the container engine.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Expected<dockerapi::ContainerInspect> Inspect(const std::string& id) = 0;
  virtual Status Start(const std::string& id) = 0;
  // Follows the event stream until it breaks or `stop` answers true.
  virtual Status Events(const std::function<void(const dockerapi::Event&)>& on_event,
                        const std::function<bool()>& stop) = 0;
};
// The engine through a Docker client: the process's one client, or the
// failure to make it, which every question then answers.
std::shared_ptr<Engine> DockerEngine(Expected<std::shared_ptr<dockerapi::Client>> client);

struct Options {
  // Required.
  std::shared_ptr<Engine> engine;
  // Sends one restart alert; by default a POST to the server.
  std::function<Status(const MessageQuery&)> alert;
  // The node's address for the alerts; by default the host-address command.
  std::function<Expected<std::string>()> node_address;
  std::function<Clock::time_point()> now = Clock::now;
  std::chrono::milliseconds sweep_every{5000};
  std::chrono::milliseconds resubscribe_after{5000};
  // How long a restarted container must run before its count is forgotten.
  std::chrono::milliseconds forget_after{60000};
  size_t alert_queue = 100;  // alerts waiting to be sent; more are dropped
};

// The default options for the process: its Docker client and POSTs to the
// configured server.
Options DefaultOptions(const config::ServerSection& server, Expected<std::shared_ptr<dockerapi::Client>> docker);

class Watcher {
 public:
  explicit Watcher(Options opts);
  ~Watcher();  // Stop()
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts following the events and the sweeper, each on its own thread.
  void Start();
  // Ends both and drops alerts not yet sent. Safe to call more than once.
  void Stop();

  // One event of the stream.
  void Handle(const dockerapi::Event& e);
  // The alert-and-restart decision for one death of the container.
  Status HaDo(const std::string& id, const std::string& name, const http_common::HaConfig& cfg);
  // One pass of the sweeper over the counted containers.
  void Sweep();

  // The container's count; nullopt when it has none.
  std::optional<int64_t> CountForTest(const std::string& id) const;
  // Waits until every queued alert has been sent.
  void DrainAlertsForTest();

 private:
  struct ContainerHA {
    int64_t RestartCount = 0;
    Clock::time_point Time;  // of the last counted restart
  };

  void Follow();
  void SweepLoop();
  // Sleeps unless stopped first; false when stopped.
  bool Pause(std::chrono::milliseconds d);
  void QueueAlert(MessageQuery q);
  void Send(MessageQuery& q);

  Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, ContainerHA> containerHa_;  // guarded by mu_: the restart table
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::mutex alerts_mu_;
  std::condition_variable alerts_cv_;
  int alerts_pending_ = 0;  // guarded by alerts_mu_: queued or being sent
  std::unique_ptr<utils::TaskPool> alerts_;
  std::thread events_, sweeper_;
};

}  // namespace agent::logic::ha
