// The calling convention's retry of calls a busy agent shed, on calls the
// test scripts: who retries, for how long, and what the failure hook hears.
#include "internal/server/service/service-common/client/call.h"

#include <gtest/gtest.h>

#include <vector>

namespace server::service::service_common::client {
namespace {

using namespace std::chrono_literals;

// Invoke needs no more than a type it can default-construct and return.
struct Reply {};

// A call that is shed `shed` times, then answers `last`.
struct Scripted {
  int shed;
  grpc::Status last = grpc::Status::OK;
  int calls = 0;
  // Counts before comparing, so with `shed` at 3 the calls 1 to 3 are shed and the 4th gives
  // `last`.
  grpc::Status operator()(grpc::ClientContext*, Reply*) {
    return ++calls <= shed ? grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "service overloaded") : last;
  }
};

TEST(CallTest, OnlyAnOperatorsShedCallIsMadeAgainWithinItsTime) {
  const auto soon = std::chrono::system_clock::now() + 300ms;
  struct Case {
    const char* name;
    Ctx ctx;
    int shed;
    bool ok;
    int calls;  // -1: more than one, fewer than the shed
  } cases[] = {
      // First: its deadline counts from the table's making.
      {"operator, its deadline passes first", Ctx::ForOperator(soon), 1000, false, -1},
      {"operator, shed three times", Ctx::ForOperator(), 3, true, 4},
      {"background, shed once", Ctx::Background(), 1, false, 1},
      {"periodic job, shed once", Ctx::WithTimeout(10s), 1, false, 1},
      {"operator, its retry time runs out", Ctx::ForOperator(std::nullopt, 500ms), 1000, false, -1},
  };
  // Pauses start at 100, 200 and 400 ms before jitter. A 300 ms deadline therefore ends after
  // about 2 calls and a 500 ms retry time after about 3, which is why the open-ended cases only
  // ask for more than 1 and fewer than 10.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted call{c.shed};
    auto start = std::chrono::steady_clock::now();
    // `call` is passed as an lvalue, so Invoke works on this object and its counter can be read
    // afterwards.
    auto r = Invoke<Reply>(c.ctx, call);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.Ok(), c.ok);
    if (c.calls > 0) EXPECT_EQ(call.calls, c.calls);
    if (c.calls < 0) {
      EXPECT_GT(call.calls, 1);
      EXPECT_LT(call.calls, 10);
      EXPECT_LT(took, 2s) << "the pauses stop short of the end";
    }
    if (!r.Ok()) {
      EXPECT_TRUE(client::IsShed(r.Err()));
      EXPECT_EQ(r.Message(), "rpc error: code = ResourceExhausted desc = service overloaded");
    }
  }
}

TEST(CallTest, OtherFailuresAreNotMadeAgainAndTheHookHearsEveryFailure) {
  std::vector<grpc::StatusCode> heard;
  FailureHook hook = [&](const grpc::Status& st) { heard.push_back(st.error_code()); };
  // With `shed` at 0 the very first call gives UNAVAILABLE, which must end the operator's call
  // despite its retry time.
  Scripted gone{0, grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")};
  auto r = Invoke<Reply>(Ctx::ForOperator(), hook, gone);
  EXPECT_TRUE(r.Err().Is(errcode::ErrorKind::kUnavailable));
  EXPECT_EQ(gone.calls, 1);
  Scripted busy{2};
  EXPECT_TRUE(Invoke<Reply>(Ctx::ForOperator(), hook, busy).Ok());
  // One entry comes from `gone` and two from the shed calls of `busy`; its successful third call
  // adds none.
  EXPECT_EQ(heard, (std::vector<grpc::StatusCode>{grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::RESOURCE_EXHAUSTED,
                                                  grpc::StatusCode::RESOURCE_EXHAUSTED}));
}

TEST(CallTest, PausesGrowToTheirCap) {
  EXPECT_EQ(BusyPause(1), kBusyPause);
  EXPECT_EQ(BusyPause(2), 2 * kBusyPause);
  // Doubling goes 100, 200, 400, 800, 1600, 3200 and stops there, and the result is cut to 2000.
  EXPECT_EQ(BusyPause(50), kBusyPauseMax);
  // The extra is random, so many draws are checked against both ends: a quarter of 400 ms is 100
  // ms.
  for (int i = 0; i < 100; ++i) {
    auto p = Jitter(400ms);
    EXPECT_GE(p, 400ms);
    EXPECT_LE(p, 500ms);
  }
}

}  // namespace
}  // namespace server::service::service_common::client
