// The monitor service in process, on a private schema of a real MariaDB:
// the pull against scripted agents on addresses of 127/8, the roll-up and
// retention, and the threshold alerts, with the database pool's clock set
// by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/server/service/monitor/monitor.h"
#include "internal/server/service/service-common/clients.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/alert.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/stats.h"
#include "pkg/utils/json.h"
#include "tests/support/fake_agent.h"
#include "tests/support/grpc_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace {

using namespace std::chrono_literals;
using server::service::monitor::Alerts;
using server::service::monitor::AlertThreshold;
using server::service::monitor::Monitor;
using server::service::monitor::RecordManager;
using server::service::service_common::Clients;
using ::testing::HasSubstr;
using testsupport::FakeAgent;
namespace models = storage::db::models;
using json = nlohmann::json;

// Each test has a database, a clock and a set of agent clients of its own and calls Monitor,
// Alerts or RecordManager directly, so one call is one cycle. Samples enter by a pull from a
// scripted FakeAgent or straight through Insert, and are read back with SQL by Rows and Samples.
// Stored times and pending times follow FakeClock, which a test must move between steps, while
// waits for threads run on the real steady clock. A pull passes over a node until AddClientFactory
// has been called for its address.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A clock the test moves by hand: the pool stamps rows with it and the
// service reads it.
class FakeClock {
 public:
  FakeClock() : now_(std::chrono::system_clock::from_time_t(1767225600)) {}  // 2026-01-01 00:00:00 UTC
  // Each access takes the lock, because a pull on worker threads stamps its rows while the test
  // thread may be moving the clock.
  storage::db::Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  // May also go back, as the roll-up tests do to look at the same rows from an earlier moment.
  void Set(storage::db::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  storage::db::Time now_;
};

class MetricsTest : public ::testing::Test {
 protected:
  // The certificates alone are shared by the suite; the other members are built anew for each
  // test.
  static void SetUpTestSuite() {
    certs_dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
  }
  static void TearDownTestSuite() { delete certs_dir_; }

  // Members are built before this body runs, so clients_ already exists when the certificate paths
  // are filled in. No client set is added before the constructor is done.
  MetricsTest() {
    cfg_.Server.ClientCertFile = certs_.client_crt;
    cfg_.Server.ClientCertKeyFile = certs_.client_key;
    cfg_.Server.AgentServerName = "pelarix-agent";
    cfg_.Server.AgentCAFile = certs_.ca;
    db_.db().SetClockForTest([this] { return clock_.Now(); });
  }

  // The caller has to keep the returned agent for as long as it pulls. The port is fixed, since
  // AddClientFactory is given the address alone.
  std::unique_ptr<FakeAgent> Agent(const std::string& ip) {
    auto a =
        std::make_unique<FakeAgent>(FakeAgent::Options{{ip + ":12380"}, certs_.agent_crt, certs_.agent_key, certs_.ca});
    EXPECT_TRUE(a->Started()) << ip;
    return a;
  }
  static std::string Address() {
    std::string ip = testsupport::FreeLoopbackAddress();
    EXPECT_NE(ip, "");
    return ip;
  }
  // A threshold of 0 does not turn a check off but stands for a default: for the CPU it is 6.4 of
  // 8 cores. A negative one puts any number over the limit.
  models::Node NodeRow(const std::string& name, const std::string& ip, double cpu = 0, double mem = 0,
                       double disk = 0) {
    models::Node n;
    n.Name = name;
    n.IP = ip;
    n.CPUThreshold = cpu;
    n.MemoryThreshold = mem;
    n.DiskThreshold = disk;
    EXPECT_TRUE(n.Create(db_.db()).Ok());
    return n;
  }
  // The reservation is the soft limit that CheckContainer compares a sample's memory with, so the
  // default of 100 leaves the 50 and 5 used in the pull tests under it.
  models::Cri CriRow(uint64_t node_id, const std::string& name, int64_t reservation = 100,
                     const std::string& status = "running") {
    models::Cri c;
    c.NodeID = node_id;
    c.Name = name;
    c.MemoryReservation = reservation;
    c.Status = status;
    EXPECT_TRUE(c.Create(db_.db()).Ok());
    return c;
  }
  // Rows of a statement, each value as text.
  std::vector<std::vector<std::string>> Rows(const std::string& sql, const std::vector<storage::db::Value>& args = {}) {
    auto r = db_.db().Query(sql, args);
    EXPECT_TRUE(r.Ok()) << r.Message();
    std::vector<std::vector<std::string>> out;
    // The failure is already recorded above, so a check that expects no rows cannot pass on a
    // broken statement.
    if (!r) return out;
    for (const auto& row : r->rows) {
      std::vector<std::string> texts;
      for (const auto& v : row) texts.push_back(v.Text());
      out.push_back(std::move(texts));
    }
    return out;
  }
  // The metrics texts of one table, type and address, oldest first.
  std::vector<json> Samples(const std::string& table, const std::string& ip, const std::string& type = "30s") {
    // Rows stored without moving the clock share one created_at, and the id then decides their
    // order. The table name is joined into the text because SQL takes no parameter in its place.
    std::vector<json> out;
    for (const auto& r :
         Rows("SELECT metrics FROM " + table + " WHERE ip = ? AND type = ? ORDER BY created_at, id", {ip, type}))
      out.push_back(json::parse(r[0]));
    return out;
  }
  // CreatedAt is left unset, so the row gets the fake clock's time: move the clock between calls
  // to spread the rows. Any table name but "system_stats" writes a container row.
  void Insert(const std::string& table, const std::string& ip, const std::string& type, const json& metrics) {
    if (table == "system_stats") {
      models::SystemStats s;
      s.Ip = ip;
      s.Type = type;
      s.Metrics = metrics.dump();
      ASSERT_TRUE(s.Create(db_.db()).Ok());
    } else {
      models::ContainerStats s;
      s.Ip = ip;
      s.Type = type;
      s.Metrics = metrics.dump();
      ASSERT_TRUE(s.Create(db_.db()).Ok());
    }
  }

  static testsupport::TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
  // Declared before db_, whose clock callback reads it, so it is built earlier and destroyed later
  // than the database.
  FakeClock clock_;
  config::ServerConfig cfg_;
  testsupport::TestDB db_;
  // Built from cfg_.Server, so it has to stay below cfg_.
  Clients clients_{cfg_.Server};
};
testsupport::TempDir* MetricsTest::certs_dir_;
testsupport::TestCerts MetricsTest::certs_;

// ---------------------------------------------------------------- the pull

export_::SysStats HostSample() {
  // One core of 8 in use keeps this sample under the default CPU limit of 6.4, so pulling it
  // raises no CPU alert by itself.
  export_::SysStats s;
  s.set_cpu(12.5);
  s.set_cpuused(1);
  s.set_cputotal(8);
  s.set_mem(16);
  s.set_memused(4);
  s.set_mempct(25);
  s.set_membuffcache(2);
  s.set_disktotal(100);
  s.set_diskused(40);
  s.set_diskpct(40);
  s.set_diskreadps(1.5);
  s.set_diskwriteps(-3);  // a counter that went down
  s.set_diskreadio(7);
  s.set_diskwriteio(8);
  s.set_networksent(0.5);
  s.set_networkrecv(0.25);
  s.set_maxnetworkrecv(9);  // not stored
  s.set_bandwidth(1000);    // not stored
  (*s.mutable_temperatures())["cpu"] = 41;
  auto* v = s.add_dockervolumes();
  v->set_path("/var/lib/docker/storage/u/data/mount");
  v->set_disk_total(5);
  v->set_disk_used(1);
  return s;
}

// The agent knows a container by name and its short id but not by the server's id or UUID, so the
// pull has to find the record by name. The memory is in the unit of MemoryReservation.
export_::ContainerStats Item(const std::string& name, double mem) {
  export_::ContainerStats c;
  c.set_name(name);
  c.set_idsort("abc123");
  c.set_cpu(3);
  c.set_mem(mem);
  c.set_memtotal(512);
  c.set_mempct(10);
  c.set_networksent(1);
  c.set_networkrecv(2);
  return c;
}

TEST_F(MetricsTest, ThePullStoresBothSamplesUnderTheNodeRowsAddress) {
  std::string ip = Address();
  auto agent = Agent(ip);
  agent->SetScript([](const std::string& method, const google::protobuf::Message&, google::protobuf::Message* reply) {
    if (method == "GetNodeMetrics") {
      auto* r = static_cast<export_::GetNodeMetricsRes*>(reply);
      // An address the agent may claim but that must not decide where the row goes; the test looks
      // under it as well and expects nothing.
      r->set_ip("10.200.0.9");  // another node's address
      *r->mutable_stats() = HostSample();
    }
    if (method == "GetContainerMetrics") {
      auto* r = static_cast<export_::GetContainerMetricsRes*>(reply);
      r->set_ip("10.200.0.9");
      *r->add_stats() = Item("stranger", 1);
      // Two values that must not reach the database as they are: NaN and a negative rate. Both are
      // stored as 0, and the rest of the entry is kept.
      auto web = Item("web", 50);
      web.set_cpu(kNaN);
      web.set_diskread(-5);
      *r->add_stats() = web;
    }
    return grpc::Status::OK;
  });
  // The records come before the pull, which goes by them: a node to visit, and a container whose
  // name the reply must match.
  auto node = NodeRow("n1", ip);
  auto web = CriRow(node.ID, "web");
  ASSERT_TRUE(clients_.AddClientFactory(ip).Ok());
  // Without PullInParallel the work is done when the call returns, so the rows can be read at once
  // and the Monitor may be a temporary.
  Monitor(db_.db(), clients_).StartPullMetrics();

  EXPECT_TRUE(Samples("system_stats", "10.200.0.9").empty());
  auto hosts = Samples("system_stats", ip);
  ASSERT_EQ(hosts.size(), 1u);
  const json& h = hosts[0];
  EXPECT_EQ(h["c"], 12.5);
  EXPECT_EQ(h["ctotal"], 8.0);
  EXPECT_EQ(h["dw"], 0.0) << "a negative rate is no traffic";
  EXPECT_EQ(h["dr"], 1.5);
  EXPECT_EQ(h["t"]["cpu"], 41.0);
  EXPECT_EQ(h["dv"][0]["path"], "/var/lib/docker/storage/u/data/mount");
  // These keys are missing altogether, not 0. "time" is added from created_at when a range is
  // answered, and peaks such as "cpum" and "drm" come with the roll-up.
  for (const char* absent : {"s", "su", "nsm", "nrm", "b", "time", "cpum", "drm", "mz"})
    EXPECT_FALSE(h.contains(absent)) << absent;
  EXPECT_TRUE(h.contains("mb"));

  auto containers = Samples("container_stats", ip);
  ASSERT_EQ(containers.size(), 1u);
  ASSERT_EQ(containers[0].size(), 1u) << "only containers the server knows";
  const json& c = containers[0][0];
  // id and uuid are taken from the server's record, while id_sort is the agent's.
  EXPECT_EQ(c["id"], web.ID);
  EXPECT_EQ(c["uuid"], web.UUID.String());
  EXPECT_EQ(c["n"], "web");
  EXPECT_EQ(c["id_sort"], "abc123");
  EXPECT_EQ(c["c"], 0.0) << "NaN is stored as 0";
  EXPECT_EQ(c["dr"], 0.0);
  EXPECT_EQ(c["mu"], 50.0);
  EXPECT_FALSE(c.contains("time"));

  // Both calls name the node.
  ASSERT_EQ(agent->CallsOf("GetNodeMetrics").size(), 1u);
  // The pull puts the node's name into sessionID, which the queue test below uses to tell its
  // nodes apart.
  EXPECT_EQ(agent->CallsOf("GetNodeMetrics")[0].request, "sessionID: \"n1\"");
}

TEST_F(MetricsTest, AHostSampleThatCannotBeEncodedStoresNothingButTheContainers) {
  std::string ip = Address();
  auto agent = Agent(ip);
  agent->SetScript([](const std::string& method, const google::protobuf::Message&, google::protobuf::Message* reply) {
    if (method == "GetNodeMetrics") {
      auto* r = static_cast<export_::GetNodeMetricsRes*>(reply);
      auto s = HostSample();
      // In a container entry NaN becomes 0, but in a host sample it makes the encoding fail and
      // the whole row is dropped.
      s.set_cpuused(kNaN);  // would be over any limit if it were a number
      *r->mutable_stats() = s;
    }
    if (method == "GetContainerMetrics")
      *static_cast<export_::GetContainerMetricsRes*>(reply)->add_stats() = Item("web", 5);
    return grpc::Status::OK;
  });
  // With limits of -1 any number is over, even 0, so a host check that did run would be sure to
  // raise an alert.
  auto node = NodeRow("n1", ip, -1, -1, -1);
  CriRow(node.ID, "web");
  ASSERT_TRUE(clients_.AddClientFactory(ip).Ok());
  // One Monitor for all the rounds, so that any pending time it keeps carries over from one pull
  // to the next.
  Monitor m(db_.db(), clients_);
  // A condition is written at its fifth check, 120 seconds after the first, so six rounds are
  // enough for an alert to show. The container's 5 stays under its reservation of 100, which
  // leaves the host as the one possible source.
  for (int i = 0; i < 6; ++i) {
    m.StartPullMetrics();
    clock_.Advance(30s);
  }
  EXPECT_TRUE(Samples("system_stats", ip).empty());
  EXPECT_EQ(Samples("container_stats", ip).size(), 6u);
  EXPECT_TRUE(Rows("SELECT id FROM alerts").empty()) << "no host check without a stored sample";
}

TEST_F(MetricsTest, NodesWithoutContainersOrWithoutAClientSet) {
  std::string ip = Address(), offline = Address();
  auto agent = Agent(ip);
  agent->SetScript([](const std::string& method, const google::protobuf::Message&, google::protobuf::Message* reply) {
    if (method == "GetNodeMetrics") *static_cast<export_::GetNodeMetricsRes*>(reply)->mutable_stats() = HostSample();
    return grpc::Status::OK;
  });
  NodeRow("bare", ip);
  // This node has a record but neither an agent nor a client set, and it must not keep the pull
  // from serving the other one.
  NodeRow("offline", offline);
  ASSERT_TRUE(clients_.AddClientFactory(ip).Ok());
  Monitor(db_.db(), clients_).StartPullMetrics();
  EXPECT_EQ(Samples("system_stats", ip).size(), 1u);
  EXPECT_TRUE(agent->CallsOf("GetContainerMetrics").empty()) << "no container record: the agent is not asked";
  EXPECT_TRUE(Samples("system_stats", offline).empty());
}

TEST_F(MetricsTest, AFailingOrEmptyAgentStoresNothing) {
  std::string ip = Address();
  auto agent = Agent(ip);
  agent->SetScript([](const std::string& method, const google::protobuf::Message&, google::protobuf::Message*) {
    if (method == "GetContainerMetrics") return grpc::Status(grpc::StatusCode::UNKNOWN, "engine gone");
    return grpc::Status::OK;  // a host reply without Stats
  });
  auto node = NodeRow("n1", ip);
  CriRow(node.ID, "web");
  ASSERT_TRUE(clients_.AddClientFactory(ip).Ok());
  Monitor m(db_.db(), clients_);
  // The two steps are called directly, because StartPullMetrics gives no status back to check.
  auto set = clients_.GetClientFactory(ip);
  EXPECT_TRUE(m.GetNodeMetrics(*set, node).Ok()) << "an empty reply is no failure";
  auto st = m.GetContainerMetrics(*set, node);
  EXPECT_THAT(st.Message(), HasSubstr("engine gone"));
  EXPECT_TRUE(Rows("SELECT id FROM system_stats UNION ALL SELECT id FROM container_stats").empty());
}

// The pull's own pool has a bounded queue: a node whose pull finds it full
// is left for the next cycle, with one line for the cycle, and is pulled
// then.
TEST_F(MetricsTest, APullThatFindsTheQueueFullWaitsForTheNextCycle) {
  const std::string held = Address(), queued = Address(), refused = Address();
  // One agent listens on all three addresses, so the script learns which node is meant from the
  // sessionID.
  FakeAgent agent(FakeAgent::Options{
      {held + ":12380", queued + ":12380", refused + ":12380"}, certs_.agent_crt, certs_.agent_key, certs_.ca});
  ASSERT_TRUE(agent.Started());
  // Atomic, because the script runs on the agent's threads while the test waits on one flag and
  // sets the other.
  std::atomic<bool> holding{false}, release{false};
  agent.SetScript(
      [&](const std::string& method, const google::protobuf::Message& request, google::protobuf::Message* reply) {
        if (method != "GetNodeMetrics") return grpc::Status::OK;
        if (static_cast<const export_::GetNodeMetricsReq&>(request).sessionid() == "held") {
          holding = true;
          // Bounded, so that a test that never sets release ends with a failure instead of
          // hanging.
          auto until = std::chrono::steady_clock::now() + 30s;
          while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        }
        *static_cast<export_::GetNodeMetricsRes*>(reply)->mutable_stats() = HostSample();
        return grpc::Status::OK;
      });
  std::ostringstream log;
  logger::SetOutputForTest(log);
  // Declared after log and so destroyed before it: the logger is set up anew while the stream it
  // writes to still exists.
  struct Finally {
    std::atomic<bool>& release;
    ~Finally() {
      release = true;
      logger::NewLogger(0);
    }
  } finally{release};
  // The order counts: the second cycle must come to "queued" before "refused" for the one free
  // place to go to the right node.
  NodeRow("held", held);
  NodeRow("queued", queued);
  NodeRow("refused", refused);
  // Waits in real time, because the fake clock says nothing about the worker threads, and looks
  // once more at the end to give the final result.
  auto await = [](const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return done();
  };

  Monitor m(db_.db(), clients_);
  // One worker and a queue of one. From here on StartPullMetrics returns before its pulls have
  // finished, so each result below has to be awaited.
  m.PullInParallel(1, 1);
  ASSERT_TRUE(clients_.AddClientFactory(held).Ok());
  m.StartPullMetrics();  // only the first node has a client set: it takes the one worker
  // The agent has the call, so the worker has taken "held" off the queue. Without this wait "held"
  // could still fill the queue's one place, and "queued" would be refused too.
  ASSERT_TRUE(await([&] { return holding.load(); }));
  ASSERT_TRUE(clients_.AddClientFactory(queued).Ok());
  ASSERT_TRUE(clients_.AddClientFactory(refused).Ok());
  m.StartPullMetrics();  // "held" still runs, "queued" waits, "refused" finds no room
  // Makes sure the lines logged so far are in the stream before it is read.
  logger::Flush();
  // The count is 1, so "held" neither took the free place, which would have pushed "queued" out,
  // nor counts as refused itself.
  EXPECT_THAT(log.str(), HasSubstr("metrics pull of 1 nodes not started this cycle (the first: " + refused +
                                   "): the pull's queue is full"));
  release = true;
  EXPECT_TRUE(await([&] { return Samples("system_stats", queued).size() == 1; }));
  // The worker has finished "queued" by now and still did not turn to "refused": a refused pull is
  // dropped for the cycle, not put off within it.
  EXPECT_TRUE(Samples("system_stats", refused).empty());
  clients_.Remove(held);  // the next cycle has the refused node alone
  clients_.Remove(queued);
  m.StartPullMetrics();
  EXPECT_TRUE(await([&] { return Samples("system_stats", refused).size() == 1; })) << "pulled in the next cycle";
}

// ------------------------------------------------------------- the alerts

TEST_F(MetricsTest, AHostConditionIsRaisedOncePerEpisodeAfterItsPendingTime) {
  // The pending conditions live in this object, so the checks of one episode have to go through
  // the same one.
  Alerts alerts;
  auto sample = [](double cpuu) {
    http_common::VySysStats s;
    s.VyCputotal = 8;  // a node limit of 0: 6.4 cores
    s.VyCpuUsed = cpuu;
    s.VyMem = 16;
    s.VyDiskTotal = 100;
    return s;
  };
  // The name and id are written to the row as given and need no node record. The limits follow as
  // CPU, memory and disk.
  AlertThreshold t{"n1", 7, 0, 0, 0};
  // The checks at 0, 30, 60 and 90 seconds are over, and the fifth, at 120, would write the row.
  // It is exactly 6.4, which is not over, so the condition ends and its time is forgotten.
  const auto first_seen = clock_.Now();
  // Four samples over, then one exactly at the limit: nothing.
  for (int i = 0; i < 4; ++i, clock_.Advance(30s)) alerts.CheckNode(db_.db(), t, sample(7));
  alerts.CheckNode(db_.db(), t, sample(6.4));
  clock_.Advance(30s);
  EXPECT_TRUE(Rows("SELECT id FROM alerts").empty());

  // Ten samples over: one row, written at the fifth and refreshed after.
  const auto episode = clock_.Now();
  std::vector<size_t> rows_after;
  for (int i = 0; i < 10; ++i, clock_.Advance(30s)) {
    alerts.CheckNode(db_.db(), t, sample(7));
    rows_after.push_back(Rows("SELECT id FROM alerts").size());
  }
  // The fifth check is the first with 120 seconds behind it, 4 × 30, and the later ones find their
  // row instead of adding another.
  EXPECT_EQ(rows_after, (std::vector<size_t>{0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
  auto row = Rows("SELECT alert_type, node_id, node_name, alert_object, create_t, message, readed FROM alerts");
  ASSERT_EQ(row.size(), 1u);
  // create_t is the time of the first sample over the limit, not of the fifth, when the row was
  // written.
  EXPECT_EQ(row[0], (std::vector<std::string>{"node", "7", "n1", "n1", server::service::monitor::AlertTimeText(episode),
                                              "CPU超出阈值", "0"}));
  // The two moments are 5 × 30 = 150 seconds apart. This shows that their texts differ, so the
  // check above does prove that the second episode started afresh.
  EXPECT_NE(server::service::monitor::AlertTimeText(episode), server::service::monitor::AlertTimeText(first_seen));

  // A memory limit in thousandths of a GiB: 2000 is 2 GiB.
  AlertThreshold mem{"n2", 8, 100, 2000, 1000};
  // CPU and disk use stay at 0 here, so memory is the one limit passed, with 2.5 over 2.
  http_common::VySysStats s = sample(0);
  s.VyMemUsed = 2.5;
  for (int i = 0; i < 5; ++i, clock_.Advance(30s)) alerts.CheckNode(db_.db(), mem, s);
  EXPECT_EQ(Rows("SELECT message FROM alerts WHERE node_id = 8"),
            (std::vector<std::vector<std::string>>{{"内存超出阈值"}}));
}

TEST_F(MetricsTest, AContainerOverItsSoftLimitGetsOneRowPerEpisode) {
  Alerts alerts;
  // CheckContainer is given its sample directly, so the address needs no agent behind it.
  auto node = NodeRow("n1", "127.0.0.9");
  auto web = CriRow(node.ID, "web", 100);
  // Three samples over: shorter than the pending time.
  for (int i = 0; i < 3; ++i, clock_.Advance(30s)) alerts.CheckContainer(db_.db(), Item("web", 150), "n1", web);
  // Ends the first episode at 90 seconds. Were it ignored, the ten samples below would continue
  // that episode and create_t would be the earlier start.
  alerts.CheckContainer(db_.db(), Item("web", 100), "n1", web);  // equal is not over
  clock_.Advance(30s);
  EXPECT_TRUE(Rows("SELECT id FROM alerts").empty());

  const auto first_seen = clock_.Now();
  for (int i = 0; i < 10; ++i, clock_.Advance(30s)) alerts.CheckContainer(db_.db(), Item("web", 150), "n1", web);
  // The comparison in the last column yields 1 when the row was touched again after it was
  // written, as the sixth to tenth samples must do.
  auto rows =
      Rows("SELECT alert_type, alert_object, node_name, create_t, message, created_at < updated_at FROM alerts");
  ASSERT_EQ(rows.size(), 1u) << "not one row per pull";
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"container", "web", "n1", server::service::monitor::AlertTimeText(first_seen),
                                      "容器内存超出软限额", "1"}));
}

// ---------------------------------------------------- roll-up and retention

json Host(double c, double cpum = 0) {
  // "cpuu" is a tenth of "c", so the expected mean of one gives the other: 10 and 95 become 1 and
  // 9.5.
  json h = {{"d", 100}, {"du", 40}, {"c", c}, {"cpuu", c / 10}, {"ctotal", 8}, {"dr", 1}, {"ns", 2}, {"t", {{"x", 1}}}};
  // Left out when 0, as in a pulled row, so a roll-up has to cope with rows that have no peak.
  if (cpum != 0) h["cpum"] = cpum;
  return h;
}

// All entries share id 1 and uuid "u", so the name is what can tell two containers apart in the
// roll-up.
json Containers(std::initializer_list<std::pair<const char*, double>> cpus) {
  json a = json::array();
  for (auto [name, c] : cpus) a.push_back({{"id", 1}, {"uuid", "u"}, {"id_sort", "s"}, {"n", name}, {"c", c}});
  return a;
}

TEST_F(MetricsTest, RollUpWindowsAndAverages) {
  // Nine samples in either table are enough to start a roll-up: 3 host rows are averaged because
  // there are 10 container rows, while 8 and 8 fail although they make 16. Without a host row
  // nothing is written, and without container rows just the host part is.
  struct Case {
    const char* what;
    int hosts, containers;  // "30s" rows in the last five minutes
    bool host_row, container_row;
  } cases[] = {
      {"nine of each", 9, 9, true, true},      {"three hosts, ten container samples", 3, 10, true, true},
      {"no host sample", 0, 10, false, false}, {"eight of each: too few", 8, 8, false, false},
      {"hosts only", 9, 0, true, false},
  };
  for (const auto& c : cases) {
    // Each case has a node and address of its own, so the rows of earlier cases do not enter its
    // counts.
    std::string ip = Address();
    NodeRow(std::string("node-") + c.what, ip);
    const auto start = clock_.Now();
    for (int i = 0; i < std::max(c.hosts, c.containers); ++i) {
      if (i < c.hosts) Insert("system_stats", ip, "30s", Host(10 + i));
      if (i < c.containers) Insert("container_stats", ip, "30s", Containers({{"a", 10}}));
      clock_.Advance(30s);
    }
    // The first row is now 299 seconds old and still inside the five minutes. The case of nine
    // needs it, for without it eight would be left. After ten samples this moves the clock back by
    // one second.
    clock_.Set(start + 5min - 1s);
    EXPECT_TRUE(RecordManager(db_.db()).AggregateLongerRecords().Ok());
    EXPECT_EQ(Samples("system_stats", ip, "5m").size(), c.host_row ? 1u : 0u) << c.what;
    EXPECT_EQ(Samples("container_stats", ip, "5m").size(), c.container_row ? 1u : 0u) << c.what;
    // Takes the rows of this case out of the windows that the next one looks at.
    clock_.Advance(1h);
  }

  // The averages: means, peaks, storage and rounding.
  std::string ip = Address();
  NodeRow("avg", ip);
  const auto start = clock_.Now();
  for (int i = 0; i < 10; ++i) {
    // One outlier at i = 3 and one stored peak at i = 0 let the mean, the peak of "c" and the peak
    // of "cpum" come out as different numbers.
    json h = Host(i == 3 ? 95 : 10, i == 0 ? 80 : 0);
    // The volume is in 4 of 10 rows and counts as 0 in the others: 4 × 10 / 10 gives a "dt" of
    // 4.0, and 4 × 3 / 10 a "du" of 1.2.
    if (i < 4) h["dv"] = json::array({{{"path", "/p"}, {"dt", 10}, {"du", 3}}});
    Insert("system_stats", ip, "30s", h);
    Insert("container_stats", ip, "30s",
           i % 2 ? Containers({{"a", 10}, {"b", 1}}) : Containers({{"a", 10}}));  // "b" in 5 of 10
    clock_.Advance(29s);
  }
  // The rows are now between 290 and 29 seconds old, so all ten are in the window.
  clock_.Set(start + 4min + 50s);
  EXPECT_TRUE(RecordManager(db_.db()).AggregateLongerRecords().Ok());
  auto host = Samples("system_stats", ip, "5m");
  ASSERT_EQ(host.size(), 1u);
  EXPECT_EQ(host[0]["c"], 18.5);     // (9 × 10 + 95) / 10
  // (9 × 1 + 9.5) / 10 = 1.85, which is then rounded to one decimal.
  EXPECT_EQ(host[0]["cpuu"], 1.9);   // 1.85: halves go away from zero
  EXPECT_EQ(host[0]["cpum"], 95.0);  // the greatest "c" beats the "cpum" of 80
  // None of the source rows has "drm", so the peak is taken from their "dr", which is 1
  // throughout.
  EXPECT_EQ(host[0]["drm"], 1.0);
  EXPECT_EQ(host[0]["dv"], json::array({{{"path", "/p"}, {"dt", 4.0}, {"du", 1.2}}}));
  EXPECT_FALSE(host[0].contains("t"));
  auto containers = Samples("container_stats", ip, "5m");
  ASSERT_EQ(containers.size(), 1u);
  ASSERT_EQ(containers[0].size(), 2u);
  EXPECT_EQ(containers[0][0]["n"], "a");
  EXPECT_EQ(containers[0][0]["c"], 10.0);
  EXPECT_EQ(containers[0][1]["n"], "b");
  // A container missing from a sample counts as 0 there, so the sum of 5 is divided by 10 samples
  // and not by the 5 that list it.
  EXPECT_EQ(containers[0][1]["c"], 0.5);
}

TEST_F(MetricsTest, LongerRollUpsNeedAFreshSourceRow) {
  std::string ip = Address();
  NodeRow("n", ip);
  const auto start = clock_.Now();
  // Two "5m" rows, at 0 and 18 seconds, are the whole source. Their values of 10 and 20 would not
  // give 15 if one of them were left out.
  Insert("system_stats", ip, "5m", Host(10));
  clock_.Advance(18s);
  Insert("system_stats", ip, "5m", Host(20));
  // Both rows lie in the last ten minutes, neither in the last nine.
  clock_.Set(start + 9min + 48s);
  // At 588 seconds the rows are 588 and 570 seconds old: under 600, so inside the window, but both
  // over 540, so neither counts as fresh.
  EXPECT_TRUE(RecordManager(db_.db()).AggregateLongerRecords().Ok());
  EXPECT_TRUE(Samples("system_stats", ip, "10m").empty());
  // The clock goes back, and the same rows are now 480 and 462 seconds old. That is fresh enough,
  // and the same call writes the "10m" row.
  clock_.Set(start + 8min);
  EXPECT_TRUE(RecordManager(db_.db()).AggregateLongerRecords().Ok());
  auto ten = Samples("system_stats", ip, "10m");
  ASSERT_EQ(ten.size(), 1u);
  EXPECT_EQ(ten[0]["c"], 15.0);
  EXPECT_TRUE(Samples("system_stats", ip, "20m").empty()) << "one 10m row is too few";
}

TEST_F(MetricsTest, RetentionRemovesOldRowsInBatches) {
  const auto now = clock_.Now();
  auto seed = [&](const char* table, const char* type, storage::db::Time at, int n) {
    // seq_1_to_N is a table of MariaDB's Sequence engine with N rows, so one statement inserts
    // them all. The number is part of the table's name and cannot be bound as a parameter.
    auto r = db_.db().Exec(std::string("INSERT INTO ") + table +
                               " (created_at, updated_at, ip, metrics, type) SELECT ?, ?, '127.0.0.2', '{}', ? FROM "
                               "seq_1_to_" +
                               std::to_string(n),
                           {at, at, std::string(type)});
    ASSERT_TRUE(r.Ok()) << r.Message();
  };
  // One second past the 72 hours that "30s" rows are kept. DeleteOldRecords is called once, so
  // that one call has to go on until the last batch is gone.
  seed("system_stats", "30s", now - 72h - 1s, 10001);  // more than one batch
  seed("system_stats", "30s", now - 72h, 1);           // at the cut-off: stays
  seed("container_stats", "30s", now - 72h - 1s, 3);
  seed("system_stats", "5m", now - 168h - 1s, 2);
  // Older than the 72 hours of a "30s" row but within the 168 hours of a "5m" one: the age limit
  // goes by type.
  seed("system_stats", "5m", now - 100h, 1);
  seed("container_stats", "10m", now - 336h - 1s, 2);
  seed("system_stats", "20m", now - 10000h, 2);  // kept for good
  RecordManager(db_.db()).DeleteOldRecords();
  // The types sort as text, so "20m" and "30s" come before "5m".
  EXPECT_EQ(Rows("SELECT type, COUNT(*) FROM system_stats GROUP BY type ORDER BY type"),
            (std::vector<std::vector<std::string>>{{"20m", "2"}, {"30s", "1"}, {"5m", "1"}}));
  EXPECT_TRUE(Rows("SELECT id FROM container_stats").empty());
}

// ------------------------------------------------------- the range queries

// A container's range answer, byte for byte, from samples in the server's
// own form and in other forms that stored data may hold; one damaged entry,
// of this container or another, or a text that is not JSON fails the whole
// query.
TEST_F(MetricsTest, AContainerRangeAnswersTheStoredEntriesOfThatContainer) {
  std::string ip = Address();
  auto node = NodeRow("range", ip);
  // Stores the text as it stands. Insert would parse and print it again and so lose the spaces,
  // the escapes and the damage these cases depend on. The rows lie 30 seconds apart.
  auto store = [&](const std::string& type, const std::string& text) {
    models::ContainerStats s;
    s.Ip = ip;
    s.Type = type;
    s.Metrics = text;
    ASSERT_TRUE(s.Create(db_.db()).Ok());
    clock_.Advance(30s);
  };
  // Taken before the first row is stored, so the rows are at t0, t0 + 30, t0 + 60 and so on.
  const int64_t t0 = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // The container is in this row twice, and both entries are answered with the row's time. The
  // second tests the numbers: -0 is written as 0.0, 1e2 as 100.0, and the largest unsigned 64-bit
  // value as a rounded double.
  store("30s",
        R"([{"id":4,"uuid":"u4","id_sort":"s4","n":"a","c":1.5,"mu":10.0,"mtot":20.0,"mp":0.5,"ns":0.0,"nr":0.0,)"
        R"("du":0.0,"dt":0.0,"dr":0.0,"dw":0.0,"ior":0.0,"iow":0.0},)"
        R"({"id":5,"uuid":"u5","id_sort":"s5","n":"b","c":2.25,"mu":180.4,"mtot":2048.0,"mp":0.1,"ns":0.4,)"
        R"("nr":0.7,"du":1.2,"dt":20.0,"dr":0.1,"dw":0.3,"ior":4.0,"iow":9.0},)"
        R"({"id":5,"n":"b","c":-0,"mu":1e2,"mtot":18446744073709551615}])");
  // Written by hand: spaces, keys in another case, an escape, nulls, a key
  // no reader knows, and the name alone under another id.
  store("30s",
        " [ {\"ID\" : 5, \"N\" : \"\\u0062\", \"c\" : null, \"Mu\" : 3, \"x\" : [1]} , null , "
        "{\"id\":6,\"n\":\"b\"} ]\n");
  // A row in the range without the asked container adds nothing, not even an empty entry.
  store("30s", R"([{"id":4,"n":"a","c":1}])");
  // Lies at t0 + 90, which the range includes, so its type alone keeps the 99 out of the answer.
  store("5m", R"([{"id":5,"n":"b","c":99}])");
  Monitor m(db_.db(), clients_);
  auto q = m.QueryRangeByContainer(node.ID, "30s", "b", 5, t0, t0 + 90);
  ASSERT_TRUE(q.Ok()) << q.Message();
  const std::string t = std::to_string(t0), t30 = std::to_string(t0 + 30);
  // Compared as text, so the key order, the number format and the zeros filled in for missing keys
  // are all fixed.
  EXPECT_EQ(http_common::ToJSON(*q).dump(),
            R"({"start":)" + t + R"(,"end":)" + std::to_string(t0 + 90) +
                R"(,"stats":[],"container_stats":[)"
                R"({"id":5,"uuid":"u5","id_sort":"s5","n":"b","c":2.25,"mu":180.4,"mtot":2048.0,"mp":0.1,"ns":0.4,)"
                R"("nr":0.7,"du":1.2,"dt":20.0,"dr":0.1,"dw":0.3,"ior":4.0,"iow":9.0,"time":)" +
                t +
                "},"
                R"({"id":5,"uuid":"","id_sort":"","n":"b","c":0.0,"mu":100.0,"mtot":1.8446744073709552e+19,"mp":0.0,)"
                R"("ns":0.0,"nr":0.0,"du":0.0,"dt":0.0,"dr":0.0,"dw":0.0,"ior":0.0,"iow":0.0,"time":)" +
                t +
                "},"
                R"({"id":5,"uuid":"","id_sort":"","n":"b","c":0.0,"mu":3.0,"mtot":0.0,"mp":0.0,"ns":0.0,"nr":0.0,)"
                R"("du":0.0,"dt":0.0,"dr":0.0,"dw":0.0,"ior":0.0,"iow":0.0,"time":)" +
                t30 + "}]}");

  // Rows, but none with that id and name: null.
  q = m.QueryRangeByContainer(node.ID, "30s", "a", 5, t0, t0 + 90);
  ASSERT_TRUE(q.Ok()) << q.Message();
  EXPECT_EQ(http_common::ToJSON(*q).dump(),
            R"({"start":)" + t + R"(,"end":)" + std::to_string(t0 + 90) + R"(,"stats":[],"container_stats":null})");

  // Another container's entry, or this container's own, that does not
  // decode, or a text that is not JSON, fails the query with the general
  // reader's words.
  store("30s", R"([{"id":5,"n":"b"},{"id":4,"n":"a","c":"1"}])");
  // This row is at t0 + 120, and the range is cut to 10 seconds on either side of it, so the error
  // can come from no other row. The next two cases do the same at 150 and 180.
  q = m.QueryRangeByContainer(node.ID, "30s", "b", 5, t0 + 110, t0 + 130);
  // The entry at fault is container 4's, at index 1, though container 5 was asked for: the query
  // checks the entries it does not return as well.
  EXPECT_EQ(q.Message(), "json: cannot unmarshal string into field [1].c of type number");
  store("30s", R"([{"id":5,"n":"b","c":"1"}])");
  q = m.QueryRangeByContainer(node.ID, "30s", "b", 5, t0 + 140, t0 + 160);
  EXPECT_EQ(q.Message(), "json: cannot unmarshal string into field [0].c of type number");
  store("30s", R"([{"id":5,"n":"b"},)");
  q = m.QueryRangeByContainer(node.ID, "30s", "b", 5, t0 + 170, t0 + 190);
  EXPECT_EQ(q.Message(), "invalid character in the stored metrics text");
  // The damaged rows are still stored, but they fail just the ranges that include them.
  EXPECT_TRUE(m.QueryRangeByContainer(node.ID, "30s", "b", 5, t0, t0 + 90).Ok());
}

// The range query, which builds only the asked container's entries, answers
// exactly as the general reader over the whole texts does, for the server's
// own texts and for valid texts in any other form.
TEST_F(MetricsTest, AContainerRangeAnswersAsTheGeneralReader) {
  const std::string ip = "192.0.2.77";
  auto node = NodeRow("pick", ip);
  const int64_t t0 = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // The numbers include ones whose written form is easy to get wrong: 1e-7, 1e21 and a negative
  // zero.
  auto entry = [](uint64_t id, const std::string& name, double x) {
    http_common::ContainerStat e;
    e.ContainerID = id;
    e.UUID = "6f1c2a9e-4b7d-4e8a-9c3f-2d5b8a1e7c" + std::to_string(100 + id);
    e.IDSort = "a1b2c3d4e5f6";
    e.Name = name;
    e.Cpu = x;
    e.Mem = 180.4;
    e.MemTotal = 2048;
    e.MemPct = 1e-7;
    e.VyNetworkSent = 1e21;
    e.VyDiskIoWrite = -0.0;
    return e;
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 6; ++i) {
    std::vector<http_common::ContainerStat> list;
    for (uint64_t id = 1; id <= 12; ++id) list.push_back(entry(id, "app-" + std::to_string(id), 0.5 * i + id));
    list.push_back(entry(5, "app-5", 99));  // the same container twice in one sample
    // Quotes, angle brackets and a character outside ASCII make a name that may be escaped in the
    // stored text but must match the plain name asked for. Id 7 is in the list as "app-7" too.
    list.push_back(entry(7, "<b>&\"q\" \u4e2d", 3));
    list.push_back(entry(50, "app-5", 1));  // its name under another id
    // Written by the server's own encoder, so these six texts have the form the pull stores.
    texts.push_back(*http_common::MarshalContainerStats(list));
  }
  texts.push_back("[]");
  texts.push_back("null");
  // The "id" nested under the unknown key "x" belongs to no container and must not be taken for
  // one.
  texts.push_back(" \n[ null , {\"ID\" : 5, \"N\" : \"app-5\", \"Mu\" : 3.0, \"x\" : [1, {\"id\": 5}]} ]");
  // The name comes before the id in the first entry, so an entry cannot be judged by its first
  // key. The second has the id twice, in two cases, and whatever the general reader makes of that
  // is the right answer.
  texts.push_back(R"([{"n":"app-5","id":5,"c":1e2,"mtot":18446744073709551615},{"id":5,"ID":6,"n":"app-5"}])");
  // The second entry has the text {"id":5} inside its uuid string: a search of the raw text for
  // the id would find it in the wrong entry.
  texts.push_back(R"([{"id":5,"n":"app-5","uuid":"\u0041\ud83d\ude00"}, {"uuid":"{\"id\":5}","id":6}])");
  for (const auto& text : texts) {
    models::ContainerStats s;
    s.Ip = ip;
    s.Type = "30s";
    s.Metrics = text;
    ASSERT_TRUE(s.Create(db_.db()).Ok()) << text;
    clock_.Advance(30s);
  }
  // The 11 texts end at t0 + 300, so a range up to t0 + 330 takes in all of them.
  const int64_t t1 = t0 + 30 * static_cast<int64_t>(texts.size());

  // The general reader over every whole text.
  auto general = [&](uint64_t id, const std::string& name) {
    // Reads the same rows as the query, but decodes each entry in full and filters afterwards,
    // which makes it slow but simple enough to compare with.
    auto rows = models::ContainerStats().QueryRangeSamples(db_.db(), ip, "30s", t0, t1);
    EXPECT_TRUE(rows.Ok()) << rows.Message();
    http_common::QueryRange want;
    want.Start = t0;
    want.End = t1;
    std::vector<http_common::ContainerStat> kept;
    for (const auto& row : *rows) {
      auto list = http_common::UnmarshalContainerStats(row.Metrics);
      EXPECT_TRUE(list.Ok()) << list.Message();
      for (auto& e : *list)
        if (e.ContainerID == id && e.Name == name) {
          // The stored entries have no time, so it is set from the row, in whole seconds.
          e.VyCreated = std::chrono::duration_cast<std::chrono::seconds>(row.CreatedAt.time_since_epoch()).count();
          kept.push_back(std::move(e));
        }
    }
    // The range does have rows, so finding no entry means null and not an empty list.
    if (kept.empty())
      want.ContainerStats.reset();
    else
      want.ContainerStats = std::move(kept);
    return utils::DumpJSON(http_common::ToJSON(want));
  };
  Monitor m(db_.db(), clients_);
  // Besides plain hits these are the near misses: "app-5" under id 50 and under id 6, where
  // matching the name alone would return far too much, and a container that no text has.
  const std::pair<uint64_t, std::string> asked[] = {
      {5, "app-5"}, {7, "<b>&\"q\" \u4e2d"}, {12, "app-12"}, {50, "app-5"}, {6, "app-5"}, {99, "none"}};
  for (const auto& [id, name] : asked) {
    auto q = m.QueryRangeByContainer(node.ID, "30s", name, id, t0, t1);
    ASSERT_TRUE(q.Ok()) << q.Message();
    // Both sides go through the same encoder, so a difference comes from the reading and not from
    // the writing.
    EXPECT_EQ(utils::DumpJSON(http_common::ToJSON(*q)), general(id, name)) << id << " " << name;
  }
}

TEST_F(MetricsTest, ALargeContainerSampleIsStoredWhole) {
  // Far more than TEXT holds (about 290 containers).
  json many = json::array();
  // An entry takes about 135 bytes, so the list is some 270,000 bytes long against the 65,535 of a
  // TEXT column.
  for (int i = 0; i < 2000; ++i)
    many.push_back({{"id", i},
                    {"uuid", "00000000-0000-4000-8000-000000000000"},
                    {"id_sort", "0123456789ab"},
                    {"n", "container-" + std::to_string(i)},
                    {"c", 12.5},
                    {"mu", 100.25},
                    {"mtot", 2048}});
  Insert("container_stats", "127.0.0.3", "30s", many);
  auto back = Samples("container_stats", "127.0.0.3");
  // Samples has parsed the text by now, so one cut short would already have failed there; the
  // count below then shows that no entry is missing.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].size(), 2000u);
}

}  // namespace
