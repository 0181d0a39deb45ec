// The container list with its agents answering: 500 containers on 10
// nodes, each node's list asked through GET /api/v1/containers/nodes/:id
// (the whole route chain with a token, without the network), while scripted
// fake agents on 10 addresses of 127/8 answer the container list over
// mutual TLS from a child process. Prints the latency's median and 99th
// percentile over the rounds, against the 100 ms target of the median.
//
// Needs a MariaDB reachable as the test services describe it;
// bench/container-list-bench.sh starts one. Arguments: [rounds] [nodes]
// [containers per node].
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "internal/server/router/router.h"
#include "internal/server/service/auth/token.h"
#include "internal/server/service/service-common/clients.h"
#include "pkg/logger/logger.h"
#include "pkg/proto/docker/docker.pb.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/web/testing.h"
#include "tests/support/agent_process.h"
#include "tests/support/fake_agent.h"
#include "tests/support/grpc_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kKey = "bench-signing-key";

std::vector<std::string> Addresses(int n) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    int block = std::uniform_int_distribution<int>(2, 250)(rng);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::string ip = "127." + std::to_string(block) + ".9." + std::to_string(i + 1);
      if (testsupport::Listening(12380, ip)) break;
      out.push_back(ip);
    }
    if (static_cast<int>(out.size()) == n) return out;
  }
  return {};
}

std::string Name(int node, int i) { return "c-" + std::to_string(node) + "-" + std::to_string(i); }

// The agents' side: every container of the node runs. Serves until its
// standard input closes.
[[noreturn]] void ServeAgents(const std::vector<std::string>& ips, int per_node, const testsupport::TestCerts& certs,
                              int ready) {
  std::vector<std::string> listen;
  for (const auto& ip : ips) listen.push_back(ip + ":12380");
  testsupport::FakeAgent agents({listen, certs.agent_crt, certs.agent_key, certs.ca});
  agents.SetScript(
      [per_node](const std::string& method, const google::protobuf::Message&, google::protobuf::Message* reply) {
        if (method == "ListContainer") {
          auto* r = static_cast<docker::ListContainerResponse*>(reply);
          // The names alone tell the node apart; every node lists all of its own.
          for (int node = 0; node < 10; ++node)
            for (int i = 0; i < per_node; ++i) {
              auto* c = r->add_containers();
              c->set_name("/" + Name(node, i));
              c->set_status("running");
            }
        }
        return grpc::Status::OK;
      });
  char ok = agents.Started() ? '1' : '0';
  (void)!write(ready, &ok, 1);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  int nodes = argc > 2 ? std::atoi(argv[2]) : 10;
  int per_node = argc > 3 ? std::atoi(argv[3]) : 50;

  testsupport::TempDir dir;
  auto certs = testsupport::MakeTestCerts(dir.path().string());
  auto ips = Addresses(nodes);
  if (ips.empty()) {
    std::fprintf(stderr, "no free block of %d addresses in 127/8\n", nodes);
    return 1;
  }
  int to_child[2], ready[2];
  if (pipe(to_child) != 0 || pipe(ready) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    dup2(to_child[0], STDIN_FILENO);
    close(to_child[1]);
    ServeAgents(ips, per_node, certs, ready[1]);
  }
  close(to_child[0]);
  char ok = '0';
  if (read(ready[0], &ok, 1) != 1 || ok != '1') {
    std::fprintf(stderr, "the fake agents did not start\n");
    return 1;
  }

  testsupport::TestDB db;
  std::vector<uint64_t> node_ids;
  for (int n = 0; n < nodes; ++n) {
    storage::db::models::Node node;
    node.Name = "node-" + std::to_string(n);
    node.IP = ips[n];
    if (!node.Create(db.db()).Ok()) return 1;
    node_ids.push_back(node.ID);
    for (int i = 0; i < per_node; ++i) {
      storage::db::models::Cri c;
      c.NodeID = node.ID;
      c.Name = Name(n, i);
      c.ImageName = "busybox";
      c.ImageTag = "1";
      c.Status = "running";
      if (!c.Create(db.db()).Ok()) return 1;
    }
  }
  config::ServerConfig cfg;
  cfg.Token.SigningKey = kKey;
  cfg.Page.DefaultPageSize = per_node;
  cfg.Page.MaxPageSize = 1000;
  cfg.Server.ClientCertFile = certs.client_crt;
  cfg.Server.ClientCertKeyFile = certs.client_key;
  cfg.Server.AgentServerName = "pelarix-agent";
  cfg.Server.AgentCAFile = certs.ca;
  server::service::service_common::Clients clients(cfg.Server);
  for (const auto& ip : ips) (void)clients.AddClientFactory(ip);
  server::api::Deps deps;
  deps.db = &db.db();
  deps.config = &cfg;
  deps.clients = &clients;
  deps.user_check = [](uint64_t) { return errcode::Status::OK(); };
  deps.container_hooks = server::router::ContainerHooks(db.db(), clients, nullptr);
  // Request lines go nowhere. The logger's flush thread writes them while
  // the lists run and up to the end of the process.
  static std::ostream discard(nullptr);
  logger::SetOutputForTest(discard);
  auto engine = server::router::NewRouter(deps);
  if (!engine.Ok()) {
    std::fprintf(stderr, "router: %s\n", engine.Message().c_str());
    return 1;
  }
  std::string token =
      *server::service::auth::Generate(kKey, utils::SystemNow(), "admin", 1, "admin", std::chrono::hours(2));

  std::vector<double> ms;
  for (int r = 0; r < rounds + 1; ++r) {
    for (uint64_t id : node_ids) {
      web::TestRequest req{
          .target = "/api/v1/containers/nodes/" + std::to_string(id) + "?page=1&page_size=" + std::to_string(per_node),
          .headers = {{"Authorization", "Bearer " + token}}};
      auto start = Clock::now();
      auto reply = web::ServeForTest(**engine, req);
      double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (reply.status != 200 || reply.body.find("\"total\":" + std::to_string(per_node)) == std::string::npos) {
        std::fprintf(stderr, "unexpected answer %d: %.200s\n", reply.status, reply.body.c_str());
        return 1;
      }
      if (r > 0) ms.push_back(took);  // the first round opens the connections
    }
  }
  std::sort(ms.begin(), ms.end());
  double p50 = ms[ms.size() / 2], p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf(
      "GET /api/v1/containers/nodes/:id, %d containers on each of %d nodes, %zu lists: p50 %.1f ms, p99 %.1f "
      "ms; target p50 < 100 ms: %s\n",
      per_node, nodes, ms.size(), p50, p99, p50 < 100 ? "met" : "MISSED");
  close(to_child[1]);
  waitpid(child, nullptr, 0);
  return 0;
}
