// The restart and alert decisions of the high-availability watcher, with an
// engine and a clock of the test's own. The watcher against a real engine
// is in tests/agent_ha_test.cpp.
#include "internal/agent/logic/ha/ha.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

namespace agent::logic::ha {
namespace {

using namespace std::chrono_literals;
// One full-length id of 64 characters serves each test here, as none needs a second container.
const std::string kId(64, 'a');

// Answers Inspect from plain fields that a test changes between events, and only records a Start.
// `running` stays as the test set it, so a restarted container still inspects as stopped until the
// test says otherwise.
class FakeEngine : public Engine {
 public:
  Expected<dockerapi::ContainerInspect> Inspect(const std::string& id) override {
    std::lock_guard lock(mu);
    if (gone.count(id))
      return Status::Fail(errcode::ErrorKind::kNotFound, "Error response from daemon: No such container: " + id);
    dockerapi::ContainerInspect c;
    c.Id = id;
    // The engine reports names with a leading slash; the alert test expects "web" without it.
    c.Name = "/web";
    c.Labels = labels;
    c.State.Running = running;
    return c;
  }
  Status Start(const std::string& id) override {
    std::lock_guard lock(mu);
    starts.push_back(id);
    return {};
  }
  // Fails at once. The tests here never call the watcher's Start, so events reach it through
  // Handle on the test's own thread.
  Status Events(const std::function<void(const dockerapi::Event&)>&, const std::function<bool()>&) override {
    return Status::Fail("no events here");
  }
  size_t Starts() {
    std::lock_guard lock(mu);
    return starts.size();
  }

  std::mutex mu;
  std::map<std::string, std::string> labels;
  bool running = false;
  std::set<std::string> gone;
  std::vector<std::string> starts;
};

// Ties a Watcher to the fake engine, a list that collects its alerts and a clock that moves only
// when the test adds to `now`. Alerts are sent from the watcher's pool, so the list is locked with
// `mu`.
struct Fixture {
  explicit Fixture(std::function<Status(const MessageQuery&)> alert = nullptr) {
    Options o;
    o.engine = engine;
    o.alert = alert ? std::move(alert) : [this](const MessageQuery& q) {
      std::lock_guard lock(mu);
      alerts.push_back(q);
      return Status();
    };
    // A fixed address keeps the default host-address command from being run.
    o.node_address = [] { return Expected<std::string>(std::string("192.0.2.7")); };
    o.now = [this] { return now; };
    watcher = std::make_unique<Watcher>(std::move(o));
  }
  // A death as the engine reports it.
  void Die(const std::string& code = "1", const std::string& id = kId) {
    dockerapi::Event e;
    e.Status = "die";
    e.ID = id;
    // An empty code leaves the attribute out altogether, which is a different case from exit code
    // "0".
    if (!code.empty()) e.Attributes["exitCode"] = code;
    watcher->Handle(e);
    // Once drained, the alert list is settled, so a caller can compare its size before and after
    // one death.
    watcher->DrainAlertsForTest();
  }
  size_t Alerts() {
    std::lock_guard lock(mu);
    return alerts.size();
  }

  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::mutex mu;
  std::vector<MessageQuery> alerts;
  Clock::time_point now = Clock::time_point() + 1h;
  // Declared last and so destroyed first: the watcher stops while the engine, list, lock and clock
  // its callbacks use still exist.
  std::unique_ptr<Watcher> watcher;
};

std::map<std::string, std::string> HaLabels(const std::string& count, const std::string& type) {
  // The interval of 0 seconds lets a restart follow the death without a wait.
  return {{"ha_status", "true"}, {"ha_restart_count", count}, {"ha_restart_interval", "0"}, {"ha_alert_type", type}};
}

TEST(HaTest, DeathsUnderALimitAreRestartedThatManyTimes) {
  // With limit 2 and "only", deaths 1 and 2 are restarted, death 3 alerts without a restart and
  // death 4 does neither. "every" differs only in also alerting at death 2.
  struct Case {
    const char* name;
    std::string count, type;
    int deaths;
    std::vector<int> alerted_deaths;  // 1-based
    size_t restarts;
  } cases[] = {
      {"limit 2, only", "2", "only", 4, {3}, 2}, {"limit 2, every", "2", "every", 4, {2, 3}, 2},
      {"limit 1, only", "1", "only", 3, {2}, 1}, {"no limit, every", "0", "every", 3, {1, 2, 3}, 3},
      {"no limit, only", "0", "only", 3, {}, 3}, {"unknown type behaves as only", "2", "sometimes", 4, {3}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.engine->labels = HaLabels(c.count, c.type);
    std::vector<int> alerted;
    for (int death = 1; death <= c.deaths; ++death) {
      size_t before = f.Alerts();
      f.Die();
      if (f.Alerts() > before) alerted.push_back(death);
    }
    EXPECT_EQ(alerted, c.alerted_deaths);
    EXPECT_EQ(f.engine->Starts(), c.restarts);
  }
}

TEST(HaTest, AlertCarriesTheContainerAndTheNodeAddress) {
  Fixture f;
  f.engine->labels = HaLabels("0", "every");
  f.Die();
  ASSERT_EQ(f.alerts.size(), 1u);
  EXPECT_EQ(f.alerts[0].IP, "192.0.2.7");
  EXPECT_EQ(f.alerts[0].ContainerName, "web");
  EXPECT_EQ(f.alerts[0].ContainerIDStr, kId);
  EXPECT_EQ(f.alerts[0].Message, "容器启动失败");
}

TEST(HaTest, EventsThatAreNoFailureOrNoHighAvailabilityRestartNothing) {
  // Each row departs in one point from no limit, "every" and exit code 1, which would restart and
  // alert.
  struct Case {
    const char* name;
    std::map<std::string, std::string> labels;
    std::string exit_code;
  } cases[] = {
      {"exit code 0", HaLabels("0", "every"), "0"},
      {"no exit code", HaLabels("0", "every"), ""},
      {"no ha_status", {{"ha_restart_count", "0"}, {"ha_restart_interval", "0"}, {"ha_alert_type", "every"}}, "1"},
      {"count not a number", HaLabels("two", "every"), "1"},
      {"count negative", HaLabels("-1", "every"), "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.engine->labels = c.labels;
    f.Die(c.exit_code);
    EXPECT_EQ(f.engine->Starts(), 0u);
    EXPECT_EQ(f.Alerts(), 0u);
  }
  EXPECT_FALSE(GetContainerHaConfig(HaLabels("x", "every")).Ok());
  // A missing "ha_status" is no error: the settings come back as zeros and the count of 3 is
  // ignored.
  auto none = GetContainerHaConfig({{"ha_restart_count", "3"}});
  ASSERT_TRUE(none.Ok());
  EXPECT_FALSE(none->HaStatus);
  EXPECT_EQ(none->HaRestartNumber, 0);
}

// An alert that fails or never returns holds back no restart.
TEST(HaTest, RestartsDoNotWaitForAlerts) {
  // These stand before the fixture so that they outlive the pool whose alerts wait on them.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> sent{0};
  Fixture f([&](const MessageQuery&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    ++sent;
    return Status::Fail("verify alert err code: 500");
  });
  f.engine->labels = HaLabels("0", "every");
  // Handle is called directly because Die also drains the alerts, which would wait forever while
  // `release` is false.
  for (int i = 0; i < 3; ++i) {
    dockerapi::Event e;
    e.Status = "die";
    e.ID = kId;
    e.Attributes["exitCode"] = "137";
    f.watcher->Handle(e);
  }
  EXPECT_EQ(f.engine->Starts(), 3u) << "every death restarted while the alerts hang";
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  f.watcher->DrainAlertsForTest();
  // A failed alert is not sent again: three deaths make three calls.
  EXPECT_EQ(sent, 3);
}

TEST(HaTest, CountsAreForgottenOnExecGoneOrAMinuteOfRunning) {
  Fixture f;
  f.engine->labels = HaLabels("2", "only");
  f.Die();
  EXPECT_EQ(f.watcher->CountForTest(kId), 1);

  dockerapi::Event exec;
  exec.Status = "exec_start: sh -c true";
  exec.ID = kId;
  f.watcher->Handle(exec);
  EXPECT_EQ(f.watcher->CountForTest(kId), std::nullopt) << "exec'ed into: counted from the start again";

  f.Die();
  f.engine->running = true;
  // The limit is the default 60000 ms and includes its end: at 59 s the count stays, at exactly 60
  // s it goes.
  f.now += 59s;
  f.watcher->Sweep();
  EXPECT_EQ(f.watcher->CountForTest(kId), 1) << "running, but not yet for a minute";
  f.now += 1s;
  f.watcher->Sweep();
  EXPECT_EQ(f.watcher->CountForTest(kId), std::nullopt);

  f.engine->running = false;
  // Under limit 2 these deaths take the count to 1, 2 and 3. The third is counted though nothing
  // is restarted, and that marks the limit as spent.
  f.Die();
  f.Die();
  f.Die();
  EXPECT_EQ(f.watcher->CountForTest(kId), 3) << "spent";
  f.now += 1h;
  f.watcher->Sweep();
  EXPECT_EQ(f.watcher->CountForTest(kId), 3) << "a stopped container keeps its spent count";
  f.engine->gone.insert(kId);
  f.watcher->Sweep();
  EXPECT_EQ(f.watcher->CountForTest(kId), std::nullopt) << "a removed container is forgotten";
}

}  // namespace
}  // namespace agent::logic::ha
