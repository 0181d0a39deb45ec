// A flood of idle connections against the HTTPS server at its default
// size, each reopened as soon as the server closes it, while a client from
// another address asks for a small reply on a fresh connection, once a
// second. Two forms:
//   silent      from ten addresses, 500 connections each that never start
//               TLS: nine of the addresses alone pass the cap of 4,096.
//   keep-alive  from nine addresses, 460 TLS connections each that ask for
//               /api/v1/version once, read the reply and stay idle, kept
//               alive: together they pass the cap.
// Prints each try's time, the slowest, and how many failed or took a second
// or more (the aim: none). Runs in a network namespace of its own (as root).
//
//   conn_flood_bench [--keep-alive] [tries, default 20]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/web/server.h"
#include "pkg/web/web.h"
#include "tests/support/conn_flood.h"
#include "tests/support/https.h"
#include "tests/support/netns.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  using Form = testsupport::ConnectionFlood::Form;
  Form form = Form::kSilent;
  int tries = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--keep-alive") {
      form = Form::kAnswered;
    } else {
      tries = std::max(1, std::atoi(argv[i]));
    }
  }
  const bool answered = form == Form::kAnswered;
  const int addresses = answered ? 9 : 10, per_address = answered ? 460 : 500;
  const std::string client_ip = "127.0.7." + std::to_string(addresses + 1);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 12000) {
    std::fprintf(stderr, "needs 12000 open files, may open %llu\n", static_cast<unsigned long long>(files.rlim_cur));
    return 1;
  }
  testsupport::Netns ns("benchflood");
  if (!ns.ok()) {
    std::fprintf(stderr, "no network namespace (run as root)\n");
    return 1;
  }
  testsupport::TempDir dir;
  auto cert = testsupport::MakeTestCert(dir);
  auto engine = web::Default();
  engine->Handle("GET", "/api/v1/version", {[](web::Context& c) { c.String(200, "{\"version\":\"bench\"}"); }});
  web::ServerOptions opts;  // the server's own sizes
  opts.host = "127.0.0.1";
  opts.port = "0";
  opts.cert_file = cert.cert;
  opts.key_file = cert.key;
  std::unique_ptr<web::Server> server;
  errcode::Status started;
  testsupport::InNetns(ns.name(), [&] {
    server = std::make_unique<web::Server>(engine, opts);
    started = server->Start();
  });
  if (!started.Ok()) {
    std::fprintf(stderr, "server: %s\n", started.Message().c_str());
    return 1;
  }
  std::vector<std::string> sources;
  for (int i = 1; i <= addresses; ++i) sources.push_back("127.0.7." + std::to_string(i));
  std::unique_ptr<testsupport::ConnectionFlood> flood;
  testsupport::InNetns(ns.name(), [&] {
    flood =
        std::make_unique<testsupport::ConnectionFlood>(server->Port(), sources, per_address, form, "/api/v1/version");
  });
  if (!flood || !flood->ok()) {
    std::fprintf(stderr, "the flood could not start\n");
    return 1;
  }
  if (!flood->WaitUntilFull(opts.max_connections, 60s)) {
    std::fprintf(stderr, "the flood never filled the server\n");
    return 1;
  }
  std::printf("%s flood of %d connections from %d addresses against a cap of %zu\n", answered ? "keep-alive" : "silent",
              flood->Open(), addresses, opts.max_connections);

  int failed = 0, slow = 0;
  double slowest = 0;
  for (int i = 0; i < tries; ++i) {
    testsupport::HttpsReply r;
    auto start = std::chrono::steady_clock::now();
    testsupport::InNetns(ns.name(), [&] {
      testsupport::HttpsClient client(server->Port(), cert.cert, client_ip);
      r = client.Do({.path = "/api/v1/version", .timeout_ms = 10000});
    });
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    slowest = std::max(slowest, s);
    bool ok = r.status == 200;
    failed += ok ? 0 : 1;
    slow += ok && s >= 1.0 ? 1 : 0;
    std::printf("try %2d: %s in %.3f s%s%s\n", i + 1, ok ? "200" : "failed", s, ok ? "" : ": ",
                ok ? "" : r.error.c_str());
    std::this_thread::sleep_for(1s);
  }
  std::printf(
      "%d tries: %d failed, %d took a second or more, the slowest %.3f s; flood connections closed: %llu, flood "
      "replies: %llu\n",
      tries, failed, slow, slowest, static_cast<unsigned long long>(flood->Closed()),
      static_cast<unsigned long long>(flood->Answered()));
  flood.reset();
  (void)server->Shutdown(5s);
  return failed == 0 && slow == 0 ? 0 : 1;
}
