// One node status cycle over 1,000 agents: scripted fake agents on 1,000
// addresses of 127/8 (port 12380 each, mutual TLS), served by a child
// process so that the figures of this process are the server side's alone.
// Prints the cycle's time against its interval, the most probes that ran at
// once as the agents saw them, and this process's resident memory before
// and after, then runs a second cycle over the cache the first one left.
//
// Needs a MariaDB reachable as the test services describe it;
// bench/node-status-bench.sh starts one. Arguments: [nodes] [Monitor.Interval].
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "internal/server/service/node/node.h"
#include "pkg/storage/db/models/node.h"
#include "tests/support/agent_process.h"
#include "tests/support/fake_agent.h"
#include "tests/support/grpc_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace {

using Clock = std::chrono::steady_clock;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// `n` addresses of one block of 127/8 on which nothing listens on 12380.
std::vector<std::string> Addresses(int n) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    int block = std::uniform_int_distribution<int>(2, 250)(rng);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::string ip =
          "127." + std::to_string(block) + "." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
      if (testsupport::Listening(12380, ip)) break;
      out.push_back(ip);
    }
    if (static_cast<int>(out.size()) == n) return out;
  }
  return {};
}

// The agents' side: serves until its standard input closes, then writes
// the most pings it saw at once to `report`.
[[noreturn]] void ServeAgents(const std::vector<std::string>& ips, const testsupport::TestCerts& certs, int ready,
                              int report) {
  std::vector<std::string> listen;
  for (const auto& ip : ips) listen.push_back(ip + ":12380");
  testsupport::FakeAgent agents({listen, certs.agent_crt, certs.agent_key, certs.ca});
  std::atomic<int> running{0}, most{0};
  agents.SetScript([&](const std::string& method, const google::protobuf::Message&, google::protobuf::Message* reply) {
    if (method == "Ping") {
      int n = ++running;
      for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
      }
      // An agent's answer takes a little while, so that probes under way
      // at one time meet in here.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      static_cast<node::Response*>(reply)->set_pong("pong");
      --running;
    }
    return grpc::Status::OK;
  });
  char ok = agents.Started() ? '1' : '0';
  (void)!write(ready, &ok, 1);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  int m = most;
  (void)!write(report, &m, sizeof m);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = argc > 1 ? std::atoi(argv[1]) : 1000;
  int interval = argc > 2 ? std::atoi(argv[2]) : 60;
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  testsupport::TempDir dir;
  auto certs = testsupport::MakeTestCerts(dir.path().string());
  auto ips = Addresses(nodes);
  if (ips.empty()) {
    std::fprintf(stderr, "no free block of %d addresses in 127/8\n", nodes);
    return 1;
  }

  // The agents live in a child made before this process starts any gRPC
  // thread.
  int to_child[2], ready[2], report[2];
  if (pipe(to_child) != 0 || pipe(ready) != 0 || pipe(report) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    dup2(to_child[0], STDIN_FILENO);
    close(to_child[1]);
    ServeAgents(ips, certs, ready[1], report[1]);
  }
  close(to_child[0]);
  char ok = '0';
  if (read(ready[0], &ok, 1) != 1 || ok != '1') {
    std::fprintf(stderr, "the fake agents did not start\n");
    return 1;
  }

  testsupport::TestDB db;
  for (size_t i = 0; i < ips.size(); ++i) {
    storage::db::models::Node n;
    n.Name = "node-" + std::to_string(i);
    n.IP = ips[i];
    if (!n.Create(db.db()).Ok()) return 1;
  }
  config::ServerConfig cfg;
  cfg.Server.ClientCertFile = certs.client_crt;
  cfg.Server.ClientCertKeyFile = certs.client_key;
  cfg.Server.AgentServerName = "pelarix-agent";
  cfg.Server.AgentCAFile = certs.ca;
  server::service::service_common::Clients clients(cfg.Server);
  server::service::node::Service svc(db.db(), cfg, clients);

  long rss_before = RssKiB();
  auto cycle = [&](const char* what) {
    auto start = Clock::now();
    svc.UpdateNodeStatus();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    auto online = db.db().Query("SELECT count(*) FROM `nodes` WHERE `status` = 1", {});
    std::printf("%-28s %7.2f s for %d nodes (%.0f probes/s), %lld online, %zu cached sets, limit %d s: %s\n", what,
                secs, nodes, nodes / secs,
                online.Ok() ? static_cast<long long>(online->rows[0][0].Int().ValueOr(-1)) : -1LL, clients.Size(),
                interval + 7, secs <= interval + 7 ? "within" : "OVER");
    return secs;
  };
  cycle("first cycle (empty cache)");
  long rss_after = RssKiB();
  cycle("second cycle (full cache)");
  long rss_second = RssKiB();

  close(to_child[1]);
  int most = -1;
  (void)!read(report[0], &most, sizeof most);
  waitpid(child, nullptr, 0);
  std::printf("most probes at once (seen by the agents): %d (limit %zu)\n", most, server::service::node::kStatusSlots);
  std::printf("server RSS: %.1f MiB before, %.1f MiB after the first cycle, %.1f MiB after the second\n",
              rss_before / 1024.0, rss_after / 1024.0, rss_second / 1024.0);
  return 0;
}
