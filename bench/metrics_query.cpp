// The server's metric tables at fleet size: seeds [nodes] nodes of
// [containers] containers each with [days] days of 30-second host and
// container samples, then measures a 24-hour container range query
// (target < 0.5 s), one roll-up over every node (target < 5 s), a node's
// newest row, and the retention's look for old rows; then the same again
// without each index the queries use, to show what each one is worth. Once
// no index finds a node's rows, every read of the roll-up scans the whole
// table, so that stage times the roll-up of the first node alone.
//
// Needs a MariaDB reachable as the test services describe it;
// bench/metrics-bench.sh starts one. Arguments: [nodes] [containers] [days].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/server/service/monitor/monitor.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/stats.h"
#include "tests/support/test_db.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace models = storage::db::models;
using server::service::monitor::Monitor;
using server::service::monitor::RecordManager;

double Seconds(Steady::time_point since) { return std::chrono::duration<double>(Steady::now() - since).count(); }

std::string HostText() {
  nlohmann::ordered_json h = {{"d", 931.5},
                              {"du", 402.3},
                              {"dp", 43.2},
                              {"dr", 12.4},
                              {"dw", 30.1},
                              {"ior", 210},
                              {"iow", 480},
                              {"m", 62.8},
                              {"mu", 21.4},
                              {"mp", 34.1},
                              {"mb", 12.2},
                              {"c", 23.5},
                              {"cpuu", 3.8},
                              {"ctotal", 16},
                              {"ns", 4.2},
                              {"nr", 6.9},
                              {"t", {{"coretemp_package_id_0", 48}}}};
  return h.dump();
}

std::string ContainerText(int containers) {
  auto a = nlohmann::ordered_json::array();
  for (int i = 1; i <= containers; ++i)
    a.push_back({{"id", i},
                 {"uuid", "6f1c2a9e-4b7d-4e8a-9c3f-2d5b8a1e7c" + std::to_string(100 + i)},
                 {"id_sort", "a1b2c3d4e5f6"},
                 {"n", "app-" + std::to_string(i)},
                 {"c", 2.5},
                 {"mu", 180.4},
                 {"mtot", 2048},
                 {"mp", 8.8},
                 {"ns", 0.4},
                 {"nr", 0.7},
                 {"du", 1.2},
                 {"dt", 20},
                 {"dr", 0.1},
                 {"dw", 0.3},
                 {"ior", 4},
                 {"iow", 9}});
  return a.dump();
}

bool Exec(storage::db::DB& db, const std::string& sql, const std::vector<storage::db::Value>& args = {}) {
  auto r = db.Exec(sql, args);
  if (!r) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.Message().c_str());
  return r.Ok();
}

struct Figures {
  double range, rows, reply, rollup, newest, old_rows;
  size_t rollup_nodes;
};

double Median(double (&runs)[3]) {
  std::sort(runs, runs + 3);
  return runs[1];
}

// A measured read that fails (the data layer's time limit, without the
// index it needs) says so beside the figures.
template <class T>
void Report(const char* what, const errcode::Expected<T>& r) {
  if (!r) std::fprintf(stderr, "%s failed: %s\n", what, r.Message().c_str());
}

Figures Measure(storage::db::DB& db, server::service::service_common::Clients& clients, const models::Node& first,
                int containers, size_t nodes) {
  Figures f{};
  f.rollup_nodes = nodes;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(db.Now().time_since_epoch()).count();
  // The median of three: the service's answer, the rows alone that it
  // reads, and the reply body that the route makes of the answer.
  double runs[3]{}, rows[3]{}, replies[3]{};
  for (int i = 0; i < 3; ++i) {
    auto t = Steady::now();
    auto q =
        Monitor(db, clients)
            .QueryRangeByContainer(first.ID, "30s", "app-" + std::to_string(containers), containers, now - 86400, now);
    runs[i] = Seconds(t);
    Report("range query", q);
    if (!q) continue;
    t = Steady::now();
    const std::string body = http_common::ToJSON(*q).dump();
    replies[i] = Seconds(t);
    if (i == 0) std::printf("range reply: %zu bytes\n", body.size());
    t = Steady::now();
    Report("rows read", models::ContainerStats().QueryRangeSamples(db, first.IP, "30s", now - 86400, now));
    rows[i] = Seconds(t);
  }
  f.range = Median(runs);
  f.rows = Median(rows);
  f.reply = Median(replies);
  auto t = Steady::now();
  if (!RecordManager(db).AggregateLongerRecords().Ok()) std::fprintf(stderr, "roll-up failed\n");
  f.rollup = Seconds(t);
  t = Steady::now();
  models::ContainerStats newest;
  if (errcode::Status st = newest.Get(db, first.IP); !st.Ok())
    std::fprintf(stderr, "newest row failed: %s\n", st.Message().c_str());
  f.newest = Seconds(t);
  t = Steady::now();
  Report("old rows", db.Query("SELECT COUNT(*) FROM `container_stats` WHERE `type` = '30s' AND `created_at` < ?",
                              {db.Now() - std::chrono::hours(48)}));
  f.old_rows = Seconds(t);
  return f;
}

void Print(const char* what, const Figures& f) {
  std::printf(
      "%-36s range %6.3f s (rows read %6.3f s, reply body %6.3f s)  roll-up "
      "%6.3f s (%zu node%s)  newest %7.4f s  old rows %6.3f s\n",
      what, f.range, f.rows, f.reply, f.rollup, f.rollup_nodes, f.rollup_nodes == 1 ? "" : "s", f.newest, f.old_rows);
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure as soon as it is measured: a full run takes many minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 100;
  const int containers = argc > 2 ? std::atoi(argv[2]) : 50;
  const double days = argc > 3 ? std::atof(argv[3]) : 3;
  const int samples = static_cast<int>(days * 2880);

  testsupport::TestDB t;
  storage::db::DB& db = t.db();
  std::vector<models::Node> list;
  for (int i = 0; i < nodes; ++i) {
    models::Node n;
    n.Name = "node-" + std::to_string(i);
    n.IP = "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    if (!n.Create(db).Ok()) return 1;
    list.push_back(n);
  }

  std::printf("seeding %d nodes x %d containers, %d samples each (%.1f days)\n", nodes, containers, samples, days);
  auto seed = Steady::now();
  const auto now = db.Now();
  const std::string host = HostText(), cont = ContainerText(containers);
  // One statement per node, the rows made by the server from a sequence.
  for (const auto& n : list) {
    for (const auto& [table, text] : {std::pair{"system_stats", host}, std::pair{"container_stats", cont}}) {
      if (!Exec(db,
                std::string("INSERT INTO `") + table +
                    "` (`created_at`, `updated_at`, `ip`, `metrics`, `type`) SELECT ? - INTERVAL (`seq` * 30) SECOND, "
                    "?, ?, ?, '30s' FROM seq_0_to_" +
                    std::to_string(samples - 1),
                {now, now, n.IP, text}))
        return 1;
    }
  }
  std::printf("seeded in %.1f s\n", Seconds(seed));
  namespace sc = server::service::service_common;
  sc::Clients clients([](const std::string&) -> errcode::Expected<sc::ClientFactoryPtr> {
    return errcode::Status::Fail("no agents here");
  });

  Print("all indexes", Measure(db, clients, list.front(), containers, list.size()));
  struct Drop {
    const char* what;
    const char* sql;
  } drops[] = {
      {"without (ip, type, created_at)", "ALTER TABLE `system_stats` DROP INDEX `idx_system_stats_ip_type_created`"},
      {nullptr, "ALTER TABLE `container_stats` DROP INDEX `idx_container_stats_ip_type_created`"},
      {"without (ip, created_at) as well", "ALTER TABLE `system_stats` DROP INDEX `idx_system_stats_ip_created`"},
      {nullptr, "ALTER TABLE `container_stats` DROP INDEX `idx_container_stats_ip_created`"},
      {"without (type, created_at) as well", "ALTER TABLE `system_stats` DROP INDEX `idx_system_stats_type_created`"},
      {nullptr, "ALTER TABLE `container_stats` DROP INDEX `idx_container_stats_type_created`"},
  };
  for (size_t i = 0; i < std::size(drops); i += 2) {
    // Roll-up rows of the run before would count in the next one. They go
    // while (type, created_at) still finds them: without it the delete scans
    // the whole table and outlasts the data layer's time limit.
    if (!Exec(db, "DELETE FROM `system_stats` WHERE `type` <> '30s'") ||
        !Exec(db, "DELETE FROM `container_stats` WHERE `type` <> '30s'"))
      return 1;
    if (!Exec(db, drops[i].sql) || !Exec(db, drops[i + 1].sql)) return 1;
    const bool last = i + 2 == std::size(drops);
    // Without any of them each of the roll-up's reads scans the whole table,
    // a hundred nodes' worth of it at the default size: only the first node
    // is rolled up.
    if (last && !Exec(db, "DELETE FROM `nodes` WHERE `id` <> ?", {list.front().ID})) return 1;
    Print(drops[i].what, Measure(db, clients, list.front(), containers, last ? 1 : list.size()));
  }
  return 0;
}
