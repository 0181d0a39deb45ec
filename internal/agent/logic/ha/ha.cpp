/*
 * Follows Docker events and restarts containers that die with a non-zero exit code, within the
 * limits their labels set. One thread reads the event stream and, for each such death, reads the
 * labels, decides on alert and restart, and starts the container; a second thread sweeps old
 * restart counts away. Both share the count table under mu_, which is not held during engine
 * calls. Alerts leave through a task pool, which is shut down only after both threads are joined.
 */
#include "internal/agent/logic/ha/ha.h"

#include <charconv>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/utils/cmd_out.h"

namespace agent::logic::ha {

namespace {

// One engine question of the watcher.
constexpr std::chrono::seconds kEngineLimit{60};

// Takes the whole text or fails: empty text, "12s", a leading space or a number too large for
// int64_t is a syntax failure, and "-1" is refused as negative.
Expected<int64_t> Atoi(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return Status::Failf("parsing \"{}\": invalid syntax", text);
  if (v < 0) return Status::Failf("parsing \"{}\": negative", text);
  return v;
}

std::string Label(const std::map<std::string, std::string>& labels, const char* key) {
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

// A client that could not be made is kept as its failure, which each call then answers, so a
// watcher can be built without a working engine.
class DockerClientEngine : public Engine {
 public:
  explicit DockerClientEngine(Expected<std::shared_ptr<dockerapi::Client>> client) : client_(std::move(client)) {}

  Expected<dockerapi::ContainerInspect> Inspect(const std::string& id) override {
    if (!client_.Ok()) return client_.Err();
    return (*client_)->ContainerInspectWithId(dockerapi::Ctx::WithTimeout(kEngineLimit), id);
  }
  Status Start(const std::string& id) override {
    if (!client_.Ok()) return client_.Err();
    return (*client_)->ContainerStart(dockerapi::Ctx::WithTimeout(kEngineLimit), id);
  }
  Status Events(const std::function<void(const dockerapi::Event&)>& on_event,
                const std::function<bool()>& stop) override {
    if (!client_.Ok()) return client_.Err();
    // kEngineLimit is not applied, as the stream is meant to stay open; stop is read both through
    // ctx.cancelled and after each event.
    dockerapi::Ctx ctx;
    ctx.cancelled = stop;
    return (*client_)->Events(ctx, {}, [&](const dockerapi::Event& e) {
      on_event(e);
      return !stop();
    });
  }

 private:
  const Expected<std::shared_ptr<dockerapi::Client>> client_;
};

bool IsExecStart(const std::string& status) {
  // The engine names the command after the action: "exec_start: sh -c ...".
  return status == "exec_start" || status.starts_with("exec_start:");
}

}  // namespace

// The presence of ha_status turns HA on; its value is not read. Both numbers are then required,
// since a missing label reads as empty text, which Atoi refuses.
Expected<http_common::HaConfig> GetContainerHaConfig(const std::map<std::string, std::string>& labels) {
  http_common::HaConfig cfg;
  if (labels.find("ha_status") == labels.end()) return cfg;
  cfg.HaStatus = true;
  cfg.HaAlertType = Label(labels, "ha_alert_type");
  auto number = Atoi(Label(labels, "ha_restart_count"));
  if (!number.Ok()) {
    logger::Errorf("get ha config restart number failed. error: %s", number.Message());
    return number.Err();
  }
  auto interval = Atoi(Label(labels, "ha_restart_interval"));
  if (!interval.Ok()) {
    logger::Errorf("get ha config restart time interval failed. error: %s", interval.Message());
    return interval.Err();
  }
  cfg.HaRestartNumber = *number;
  cfg.HaRestartTimeInterval = *interval;
  return cfg;
}

// An empty count means no counted restart yet. With a limit of 3, successive deaths meet no count,
// then 1, 2 and 3: the first three are restarted, the fourth is not. "every" alerts at counts 1, 2
// and 3, another type only at 3. A limit of 0 always restarts, and alerts only for "every".
Decision Decide(int64_t limit, const std::string& alert_type, std::optional<int64_t> count) {
  Decision d;
  if (alert_type == "every") {
    d.alert = limit == 0 || (count && limit >= *count);
  } else {
    d.alert = limit > 0 && count && *count == limit;
  }
  // A limit of N allows N restarts: counts 0 to N - 1 are restarted.
  d.restart = limit == 0 || !count || *count < limit;
  return d;
}

std::shared_ptr<Engine> DockerEngine(Expected<std::shared_ptr<dockerapi::Client>> client) {
  return std::make_shared<DockerClientEngine>(std::move(client));
}

Options DefaultOptions(const config::ServerSection& server, Expected<std::shared_ptr<dockerapi::Client>> docker) {
  Options o;
  o.engine = DockerEngine(std::move(docker));
  o.alert = [server](const MessageQuery& q) { return PostAlert(server, kRestartAlertPath, q); };
  o.node_address = [] { return utils::NodeAddress(); };
  return o;
}

// A missing engine or node_address gets a default, so the threads call them unchecked; a missing
// alert stays empty and Send tests for it.
Watcher::Watcher(Options opts) : opts_(std::move(opts)) {
  if (!opts_.engine) opts_.engine = DockerEngine(Status::Fail("the HA watcher has no container engine"));
  if (!opts_.node_address) opts_.node_address = [] { return utils::NodeAddress(); };
  // Alerts go out beside the event loop, so a server that does not answer
  // delays no restart; two at a time, each within its own limit.
  alerts_ = std::make_unique<utils::TaskPool>("ha-alerts", 2, opts_.alert_queue);
}

Watcher::~Watcher() { Stop(); }

// Must not be called again before Stop: assigning to a thread that is still joinable ends the
// process.
void Watcher::Start() {
  events_ = std::thread([this] { Follow(); });
  sweeper_ = std::thread([this] { SweepLoop(); });
}

// The flag is set under stop_mu_ so that a Pause about to wait cannot miss the wake-up. The
// threads are joined before the pool shuts down because the event thread queues alerts.
void Watcher::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (events_.joinable()) events_.join();
  if (sweeper_.joinable()) sweeper_.join();
  alerts_->Shutdown();
}

// Answers true when the full time has passed and false once Stop is called, so it serves as both
// delay and stop check.
bool Watcher::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void Watcher::Follow() {
  auto stopped = [this] {
    std::lock_guard lock(stop_mu_);
    return stopping_;
  };
  while (!stopped()) {
    Status st = opts_.engine->Events([this](const dockerapi::Event& e) { Handle(e); }, stopped);
    if (stopped()) return;
    if (st.Ok()) {
      logger::Errorf("Docker events message channel closed");
    } else {
      logger::Errorf("get container event failed. error: %s", st.Message());
    }
    // Until a new subscription, deaths go unnoticed: subscribe again soon.
    logger::Errorf("Docker events error channel closed");
    if (!Pause(opts_.resubscribe_after)) return;
    logger::Infof("Subscribing to Docker events again");
  }
}

void Watcher::Handle(const dockerapi::Event& e) {
  const std::string& status = e.Status.empty() ? e.Action : e.Status;
  if (status == "die") {
    auto code = e.Attributes.find("exitCode");
    // Exit code 0, or none reported, causes neither alert nor restart.
    if (code == e.Attributes.end() || code->second.empty() || code->second == "0") return;
    auto info = opts_.engine->Inspect(e.ID);
    if (!info.Ok()) {
      logger::Errorf("docker inspect container error: %s", info.Message());
      return;
    }
    auto cfg = GetContainerHaConfig(info->Labels);
    if (!cfg.Ok()) {
      logger::Errorf("get container ha config failed. error: %s", cfg.Message());
      return;
    }
    if (!cfg->HaStatus) return;
    if (auto st = HaDo(info->Id, info->Name, *cfg); !st.Ok())
      logger::Errorf("Do container ha config failed. error: %s", st.Message());
  } else if (IsExecStart(status)) {
    // An exec in the container drops its count, so the next death is judged as the first.
    std::lock_guard lock(mu_);
    containerHa_.erase(e.ID);
  }
}

Status Watcher::HaDo(const std::string& id, const std::string& name, const http_common::HaConfig& cfg) {
  const int64_t limit = cfg.HaRestartNumber;
  std::optional<int64_t> count;
  {
    // Only a copy of the count is taken: holding mu_ over the pause and the start below would
    // block the sweep.
    std::lock_guard lock(mu_);
    if (auto it = containerHa_.find(id); it != containerHa_.end()) count = it->second.RestartCount;
  }
  Decision d = Decide(limit, cfg.HaAlertType, count);
  if (d.alert) QueueAlert({"", name.starts_with('/') ? name.substr(1) : name, id, kRestartAlertMessage});
  if (!d.restart) {
    // Spent: one step past the limit, so that no later death alerts again.
    if (count && *count == limit) {
      std::lock_guard lock(mu_);
      if (auto it = containerHa_.find(id); it != containerHa_.end()) it->second.RestartCount = limit + 1;
    }
    return {};
  }
  // This waits on the event thread, so later events are handled only after the interval. If Stop
  // cuts the wait short, the container is not started.
  if (!Pause(std::chrono::seconds(std::max<int64_t>(cfg.HaRestartTimeInterval, 0)))) return {};
  if (auto st = opts_.engine->Start(id); !st.Ok()) {
    logger::Errorf("docker start container failed. error: %s", st.Message());
    return st;
  }
  // Only a successful start under a limit is counted; a new entry goes from 0 to 1. Sweep measures
  // age from Time, the last restart.
  if (limit > 0) {
    std::lock_guard lock(mu_);
    auto& entry = containerHa_[id];
    entry.RestartCount += 1;
    entry.Time = opts_.now();
  }
  return {};
}

void Watcher::QueueAlert(MessageQuery q) {
  {
    // Counted before the submit, since a worker may finish the alert before TrySubmit returns.
    std::lock_guard lock(alerts_mu_);
    ++alerts_pending_;
  }
  auto done = [this] {
    std::lock_guard lock(alerts_mu_);
    if (--alerts_pending_ == 0) alerts_cv_.notify_all();
  };
  bool queued = alerts_->TrySubmit([this, done, q = std::move(q)]() mutable {
    Send(q);
    done();
  });
  if (!queued) {
    logger::Errorf("ha alert of container %s dropped: too many alerts waiting", q.ContainerName);
    done();
  }
}

void Watcher::Send(MessageQuery& q) {
  {
    std::lock_guard lock(stop_mu_);
    if (stopping_) return;
  }
  // Without an address the alert still goes out, with IP left as it was.
  auto ip = opts_.node_address();
  if (ip.Ok()) {
    q.IP = *ip;
  } else {
    logger::Errorf("%s", ip.Message());
  }
  if (!opts_.alert) return;
  if (auto st = opts_.alert(q); !st.Ok())
    logger::Errorf("send ha alert of container %s failed: %s", q.ContainerName, st.Message());
}

void Watcher::SweepLoop() {
  while (Pause(opts_.sweep_every)) Sweep();
}

// Works from a copy of the ids to leave mu_ free during inspections. An entry goes when its
// container is gone, or is running and was last restarted at least forget_after ago; a stopped
// container keeps its count.
void Watcher::Sweep() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : containerHa_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    auto info = opts_.engine->Inspect(id);
    bool forget = false;
    if (!info.Ok()) {
      if (!dockerapi::IsNotFound(info.Err())) {
        logger::Errorf("Failed to inspect container %s: %s", id, info.Message());
        continue;
      }
      forget = true;  // the container is gone
    }
    std::lock_guard lock(mu_);
    // The event thread may have erased or updated the entry during the inspection, so it is looked
    // up again and its present Time decides.
    auto it = containerHa_.find(id);
    if (it == containerHa_.end()) continue;
    if (!forget) forget = info->State.Running && opts_.now() - it->second.Time >= opts_.forget_after;
    if (forget) containerHa_.erase(it);
  }
}

std::optional<int64_t> Watcher::CountForTest(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = containerHa_.find(id);
  if (it == containerHa_.end()) return std::nullopt;
  return it->second.RestartCount;
}

void Watcher::DrainAlertsForTest() {
  std::unique_lock lock(alerts_mu_);
  alerts_cv_.wait(lock, [this] { return alerts_pending_ == 0; });
}

}  // namespace agent::logic::ha
