// Ping over mutual TLS: the agent's server with its whole call chain against
// a bare gRPC unary server, in one run on this machine. Prints calls per
// second and the 99th-percentile latency of each, and their ratio.
//
//   agent_ping [seconds per round, default 3] [client threads, default 8]
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/register/register.h"
#include "internal/agent/server/call_log.h"
#include "pkg/proto/node/node.grpc.pb.h"
#include "pkg/rpcserver/server.h"
#include "pkg/rpcserver/tls.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened yields an empty string and no error, so a missing certificate shows
// only once Drive's calls fail.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only builds paths, for the base names "agent" and "client"; make-certs.sh has to fill the
// directory first, and main removes it at the end.
struct Certs {
  std::string dir;
  std::string ca() const { return dir + "/ca.crt"; }
  std::string crt(const char* n) const { return dir + "/" + n + ".crt"; }
  std::string key(const char* n) const { return dir + "/" + n + ".key"; }
};

// The plain generated service, as a server without our framework answers.
class BarePing final : public node::Node::Service {
  grpc::Status Ping(grpc::ServerContext*, const node::Request*, node::Response* reply) override {
    reply->set_pong("pong");
    return grpc::Status::OK;
  }
};

// One round's figures; both are zero when no call succeeded.
struct Result {
  double calls_per_second;
  double p99_ms;
};

Result Drive(int port, const Certs& certs, int threads, double seconds) {
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = Read(certs.ca());
  opts.pem_cert_chain = Read(certs.crt("client"));
  opts.pem_private_key = Read(certs.key("client"));
  grpc::ChannelArguments args;
  // Keeps a proxy set in the environment from getting between the client and the loopback server.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Channels with equal target and arguments would otherwise share connections through gRPC's
  // global pool. With a pool of its own, each round opens a fresh connection, which the warm-up
  // then pays for.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // No target name override is set, so the server certificate has to be valid for 127.0.0.1. All
  // client threads share this one channel.
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(opts), args);
  auto stub = node::Node::NewStub(channel);
  // Warm up the connection.
  for (int i = 0; i < 200; ++i) {
    grpc::ClientContext ctx;
    node::Request req;
    node::Response resp;
    if (!stub->Ping(&ctx, req, &resp).ok()) {
      std::fprintf(stderr, "ping failed on port %d\n", port);
      std::exit(1);
    }
  }
  // One vector per worker, sized before the threads start. Each worker appends only to its own
  // element, so no lock is needed, and the vectors are read only after the joins.
  std::vector<std::vector<double>> latencies(threads);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    // The index is captured by value because the loop changes it while the threads start;
    // everything else outlives the joins and is taken by reference.
    workers.emplace_back([&, t] {
      node::Request req;
      req.set_ping("ping");
      // Relaxed order is enough: the flag only ends the loop, and join makes the latencies visible
      // to this thread.
      while (!stop.load(std::memory_order_relaxed)) {
        grpc::ClientContext ctx;
        node::Response resp;
        auto begin = Clock::now();
        // A failed call records nothing, so it lowers calls per second and leaves the percentile
        // untouched.
        if (!stub->Ping(&ctx, req, &resp).ok()) continue;
        latencies[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  // Taken after the joins, because calls still in flight when the flag was set are counted too;
  // their time has to be in the divisor.
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // With 1,000 samples this picks index 990, the 991st smallest; with 50 it picks index 49, the
  // slowest.
  double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return {static_cast<double>(all.size()) / took, p99};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  rpcserver::BlockStopSignals();

  // The process id keeps runs at the same time in separate directories.
  Certs certs{std::filesystem::temp_directory_path() / ("agent-ping-" + std::to_string(::getpid()))};
  std::string script = std::string(PELARIX_SOURCE_DIR) + "/scripts/make-certs.sh";
  if (std::system(("'" + script + "' '" + certs.dir + "' pelarix-agent >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "making certificates failed\n");
    return 1;
  }
  auto creds = rpcserver::MutualTlsCredentials(certs.crt("agent"), certs.key("agent"), certs.ca());
  if (!creds.Ok()) {
    std::fprintf(stderr, "%s\n", creds.Message().c_str());
    return 1;
  }

  // Bare gRPC: the same credentials, the generated service, nothing else.
  BarePing bare_service;
  grpc::ServerBuilder builder;
  int bare_port = 0;
  // Port 0 lets the system choose a free port. gRPC fills in bare_port during BuildAndStart, so it
  // must not be read earlier.
  builder.AddListeningPort("127.0.0.1:0", *creds, &bare_port);
  builder.RegisterService(&bare_service);
  auto bare = builder.BuildAndStart();

  // The agent's server with its defaults: recovery, call log (written to a
  // file, as the file mode does), breaker, CPU shedding, the 2 s deadline.
  rpcserver::RpcServerConf conf;
  conf.Name = "pelarix-agent";
  conf.ListenOn = "127.0.0.1:0";
  conf.Log.Mode = "file";
  // The log lives inside the certificate directory, so the removal at the end covers both.
  conf.Log.Path = certs.dir + "/logs";
  rpcserver::ChainOptions opts;
  opts.content = agent::server::RequestLogText;
  auto agent = rpcserver::Server::New(
      conf, [](rpcserver::Server& s) { agent::register_::RegisterServer(nullptr, s); }, opts);
  if (!agent.Ok()) {
    std::fprintf(stderr, "%s\n", agent.Message().c_str());
    return 1;
  }
  (*agent)->SetCredentials(*creds);
  if (auto st = (*agent)->Start(); !st.Ok()) {
    std::fprintf(stderr, "%s\n", st.Message().c_str());
    return 1;
  }

  // Two rounds each, interleaved, so drift of the machine hits both alike.
  Result b1 = Drive(bare_port, certs, threads, seconds / 2);
  Result a1 = Drive((*agent)->Port(), certs, threads, seconds / 2);
  Result b2 = Drive(bare_port, certs, threads, seconds / 2);
  Result a2 = Drive((*agent)->Port(), certs, threads, seconds / 2);
  // Throughput is the mean of the two rounds, the percentile the worse of them. The default 3
  // seconds makes four rounds of 1.5 s, two for each server.
  Result b{(b1.calls_per_second + b2.calls_per_second) / 2, std::max(b1.p99_ms, b2.p99_ms)};
  Result a{(a1.calls_per_second + a2.calls_per_second) / 2, std::max(a1.p99_ms, a2.p99_ms)};

  std::printf("Ping over mutual TLS, %d client threads, %.1f s per server\n", threads, seconds);
  std::printf("  bare gRPC:          %9.0f calls/s   p99 %6.3f ms\n", b.calls_per_second, b.p99_ms);
  std::printf("  agent call chain:   %9.0f calls/s   p99 %6.3f ms\n", a.calls_per_second, a.p99_ms);
  std::printf("  ratio (agent/bare): %9.2f           (target >= 0.80)\n", a.calls_per_second / b.calls_per_second);

  (*agent)->Stop();
  // Both servers stop before their directory is removed, as the agent's call log is written there.
  bare->Shutdown();
  std::filesystem::remove_all(certs.dir);
  return 0;
}
