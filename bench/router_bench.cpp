// The web front's per-request work without the network: the whole chain of
// GET /api/v1/version with a valid token, and its two costly steps alone.
#include <benchmark/benchmark.h>

#include <ostream>

#include "internal/server/router/router.h"
#include "internal/server/service/auth/access.h"
#include "internal/server/service/auth/token.h"
#include "internal/server/service/service-common/clients.h"
#include "pkg/config/config.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/db.h"
#include "pkg/web/testing.h"

namespace {

namespace auth = server::service::auth;

constexpr const char* kKey = "bench-signing-key";

std::string Token(const char* name = "admin", uint64_t id = 1, const char* role = "admin") {
  return *auth::Generate(kKey, utils::SystemNow(), name, id, role, std::chrono::hours(2));
}

// The router's dependencies: a pool and an agent cache that the version
// route never reaches, and a user check that accepts everybody.
server::api::Deps Deps() {
  static const config::ServerConfig cfg = [] {
    config::ServerConfig c;
    c.Token.SigningKey = kKey;
    return c;
  }();
  static const auto db = storage::db::DB::Unconnected({});
  static server::service::service_common::Clients clients(cfg.Server);
  server::api::Deps d;
  d.db = db.get();
  d.config = &cfg;
  d.clients = &clients;
  d.user_check = [](uint64_t) { return errcode::Status::OK(); };
  d.container_hooks = server::router::ContainerHooks(*db, clients, nullptr);
  return d;
}

void BM_VersionThroughTheChain(benchmark::State& state) {
  // Request lines go nowhere. The logger's flush thread writes them after
  // this function has returned, so the stream lives as long as the process.
  static std::ostream discard(nullptr);
  logger::SetOutputForTest(discard);
  auto engine = server::router::NewRouter(Deps());
  if (!engine) {
    state.SkipWithError(engine.Message().c_str());
    return;
  }
  web::TestRequest req{.target = "/api/v1/version", .headers = {{"Authorization", "Bearer " + Token()}}};
  for (auto _ : state) {
    auto r = web::ServeForTest(**engine, req);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VersionThroughTheChain);

// A token's first check: signature and claims (two tokens in turn, so the
// per-thread memory of the last verified token never answers).
void BM_TokenParseFirstTime(benchmark::State& state) {
  std::string a = Token();
  std::string b = Token("other", 2, "user");
  bool flip = false;
  for (auto _ : state) benchmark::DoNotOptimize(auth::Parse(kKey, utils::SystemNow(), (flip = !flip) ? a : b));
}
BENCHMARK(BM_TokenParseFirstTime);

// The same token again, as a client sends it with every request.
void BM_TokenParseAgain(benchmark::State& state) {
  std::string token = Token();
  for (auto _ : state) benchmark::DoNotOptimize(auth::Parse(kKey, utils::SystemNow(), token));
}
BENCHMARK(BM_TokenParseAgain);

void BM_IsAllowed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(auth::IsAllowed("user", "/api/v1/version", "GET"));
}
BENCHMARK(BM_IsAllowed);

}  // namespace

BENCHMARK_MAIN();
