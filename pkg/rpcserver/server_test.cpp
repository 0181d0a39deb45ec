// The framework against a real gRPC server on 127.0.0.1 with a small test
// service: mutual TLS, the call chain, health and reflection.
#include "pkg/rpcserver/server.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/rpcserver/testdata/echo_service.h"
#include "pkg/rpcserver/tls.h"
#include "tests/support/grpc_client.h"
#include "tests/support/rpc_log.h"
#include "tests/support/temp_dir.h"

namespace rpcserver {
namespace {

using namespace std::chrono_literals;
using rpctest::SayReply;
using rpctest::SayRequest;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

using testdata::EchoService;
using Lines = testsupport::CapturedLog;

// The server owns the service; `service` is a borrowed pointer. It stays valid after Stop, which
// drops only the gRPC server, and ends with `server`.
struct Running {
  std::unique_ptr<Server> server;
  EchoService* service = nullptr;
  std::unique_ptr<rpctest::Echo::Stub> stub;
};

// `extra` is appended as more top-level YAML, so it must start at the left margin or with a line
// break. Port 0 lets the system pick a free port, which tests read back with Port().
RpcServerConf BaseConf(const std::string& extra = "") {
  RpcServerConf c;
  auto st = config::DecodeDocument(YAML::Load("Name: echo\nListenOn: 127.0.0.1:0\n" + extra), c);
  EXPECT_TRUE(st.Ok()) << st.Message();
  return c;
}

// Start runs the registration callback, which writes to the local `r` by reference. The callback
// is therefore meant for the one Start call made here, while `r` is in scope.
Running StartPlain(RpcServerConf conf, Lines& lines, ChainOptions opts = {}) {
  Running r;
  auto s = Server::New(
      conf,
      [&r](Server& srv) {
        auto svc = std::make_unique<EchoService>();
        // The pointer is taken before the move, since `svc` is empty once the server has the
        // service.
        r.service = svc.get();
        srv.RegisterService(std::move(svc));
      },
      std::move(opts), lines.MakeLog());
  EXPECT_TRUE(s.Ok()) << s.Message();
  r.server = std::move(*s);
  // Start refuses to run without credentials, so they are set first.
  r.server->SetCredentials(grpc::InsecureServerCredentials());
  auto st = r.server->Start();
  EXPECT_TRUE(st.Ok()) << st.Message();
  r.stub = rpctest::Echo::NewStub(testsupport::PlainChannel(r.server->Port()));
  return r;
}

// The client's 20 s deadline keeps a hanging server from blocking the test run. It is far longer
// than the server timeouts used here, so a DEADLINE_EXCEEDED in these tests points to the server's
// own deadline. A method name other than "Slow" or "Unserved" goes to Say.
grpc::Status Call(rpctest::Echo::Stub& stub, const SayRequest& req, SayReply* reply = nullptr,
                  const std::string& method = "Say") {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  SayReply local;
  if (method == "Slow") return stub.Slow(&ctx, req, reply ? reply : &local);
  if (method == "Unserved") return stub.Unserved(&ctx, req, reply ? reply : &local);
  return stub.Say(&ctx, req, reply ? reply : &local);
}

// Fields set to zero or false are not printed with the message, which the call log test relies on:
// Req("fast") prints as text: "fast" alone, while Req("sluggish", 400) adds sleep_ms: 400.
SayRequest Req(const std::string& text, int sleep_ms = 0, bool throw_error = false) {
  SayRequest r;
  r.set_text(text);
  r.set_sleep_ms(sleep_ms);
  r.set_throw_error(throw_error);
  return r;
}

// ---------------------------------------------------------------- TLS

class MutualTlsTest : public ::testing::Test {
 protected:
  // The certificates are made once for the whole suite. GoogleTest builds a new fixture object per
  // test, so what the tests share has to be static.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(dir_->path().string());
  }
  // The certificate files live in this directory, so the paths in `certs_` are of use only until
  // here.
  static void TearDownTestSuite() { delete dir_; }

  static testsupport::TempDir* dir_;
  static testsupport::TestCerts certs_;
};
testsupport::TempDir* MutualTlsTest::dir_;
testsupport::TestCerts MutualTlsTest::certs_;

TEST_F(MutualTlsTest, OnlyClientsWithACertificateFromTheTrustedAuthorityGetThrough) {
  struct Setup {
    const char* name;
    std::string ca_file;     // the setting; empty: the host's roots
    std::string host_roots;  // SSL_CERT_FILE while the credentials are made
  } setups[] = {
      {"CA bundle setting", certs_.ca, ""},
      {"host trust store", "", certs_.ca},
  };
  for (const auto& s : setups) {
    SCOPED_TRACE(s.name);
    // The variable is set only while the credentials are made and removed right after, so it
    // cannot reach the other setup or later tests. This works only if the host's roots are read
    // during that call.
    if (!s.host_roots.empty()) setenv("SSL_CERT_FILE", s.host_roots.c_str(), 1);
    auto creds = MutualTlsCredentials(certs_.agent_crt, certs_.agent_key, s.ca_file);
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(creds.Ok()) << creds.Message();

    Lines lines;
    auto srv = Server::New(
        BaseConf(), [](Server& srv) { srv.RegisterService(std::make_unique<EchoService>()); }, {}, lines.MakeLog());
    ASSERT_TRUE(srv.Ok());
    (*srv)->SetCredentials(*creds);
    ASSERT_TRUE((*srv)->Start().Ok());
    int port = (*srv)->Port();

    struct Client {
      const char* name;
      std::string cert, key;
      bool accepted;
    } clients[] = {
        {"client of the trusted CA", certs_.client_crt, certs_.client_key, true},
        {"no client certificate", "", "", false},
        {"client of another CA", certs_.other_client_crt, certs_.other_client_key, false},
    };
    for (const auto& c : clients) {
      // Every client checks the server against the same CA, so only the client's own certificate
      // and key decide whether it gets through.
      auto stub = rpctest::Echo::NewStub(testsupport::TlsChannel(port, certs_.ca, c.cert, c.key));
      SayReply reply;
      auto st = Call(*stub, Req("hi"), &reply);
      EXPECT_EQ(st.ok(), c.accepted) << c.name << ": " << st.error_message();
      if (c.accepted) {
        EXPECT_EQ(reply.text(), "hi");
      }
    }
    // Of the three clients only the first is accepted, so one logged call per setup means the
    // other two were turned away before the call chain.
    EXPECT_EQ(lines.Calls().size(), 1u) << "refused clients reached no call";
  }
}

TEST_F(MutualTlsTest, UnusableKeyMaterialIsAClearError) {
  testsupport::TempDir d;
  std::string garbage = d.Write("garbage.pem", "not a certificate\n");
  std::string empty_bundle = d.Write("empty.pem", "");
  // Each row spoils one input and leaves the others valid, so the expected text must come from
  // that input. In the row with another certificate's key both files are readable and only the
  // pairing is wrong.
  struct Case {
    const char* name;
    std::string cert, key, ca;
    std::string want;
  } cases[] = {
      {"missing certificate", d / "none.crt", certs_.agent_key, certs_.ca, "none.crt"},
      {"missing key", certs_.agent_crt, d / "none.key", certs_.ca, "none.key"},
      {"certificate is not PEM", garbage, certs_.agent_key, certs_.ca, "certificate"},
      {"key is not PEM", certs_.agent_crt, garbage, certs_.ca, "private key"},
      {"key of another certificate", certs_.agent_crt, certs_.client_key, certs_.ca, "does not match"},
      {"CA bundle without certificates", certs_.agent_crt, certs_.agent_key, empty_bundle, "no certificate"},
      {"CA bundle missing", certs_.agent_crt, certs_.agent_key, d / "none-ca.crt", "none-ca.crt"},
  };
  for (const auto& c : cases) {
    auto creds = MutualTlsCredentials(c.cert, c.key, c.ca);
    EXPECT_FALSE(creds.Ok()) << c.name;
    EXPECT_THAT(creds.Message(), HasSubstr(c.want)) << c.name;
  }
}

// ---------------------------------------------------------------- chain

TEST(CallChainTest, DeadlineAnswersAtOnceWhileTheWorkRunsToItsEnd) {
  Lines lines;
  // The plain number 300 counts milliseconds. Say falls under it and is given 2500 ms of work, so
  // the answer is due between the two; Slow has its own entry of 3 s.
  auto r = StartPlain(BaseConf(R"(
Timeout: 300
MethodTimeouts: [{FullMethod: /rpctest.Echo/Slow, Timeout: 3s}]
)"),
                      lines);
  auto start = Clock::now();
  auto st = Call(*r.stub, Req("late", 2500));
  auto took = Clock::now() - start;
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(st.error_message(), "context deadline exceeded");
  EXPECT_GE(took, 300ms);
  // Any answer before the work's own length came from the deadline; a
  // tighter bound would fail on a loaded machine.
  EXPECT_LT(took, 2500ms) << "the caller is answered when the deadline passes, not when the work ends";
  // The work still has most of its 2500 ms to sleep when the answer arrives, so nothing has
  // finished yet.
  EXPECT_EQ(r.service->finished, 0);

  // The per-method timeout lets the same work finish in time.
  SayReply reply;
  // 500 ms would overrun the general limit of 300 ms, so success shows that the 3 s entry for this
  // method was used.
  ASSERT_TRUE(Call(*r.stub, Req("slow ok", 500), &reply, "Slow").ok());
  EXPECT_EQ(reply.text(), "slow ok");

  // The abandoned work still finished, and knew its caller had gone.
  for (int i = 0; i < 100 && r.service->finished < 2; ++i) std::this_thread::sleep_for(50ms);
  // The two are the Say call that lost to its deadline and the Slow call. The loop above gives
  // them up to 5 s (100 steps of 50 ms).
  EXPECT_EQ(r.service->finished, 2);
  EXPECT_THAT(lines.All(), HasSubstr("worked on late"));
}

// Calls that end before their deadline take their timers out of the watch
// while it sleeps until the earliest of them; the watch must not read a
// timer that is gone (the sanitizer build catches a read of freed memory).
// Work that commits its answer and the deadline decide once between them:
// a committed answer reaches the caller; work that lost to the deadline
// learns it and takes its changes back.
TEST(CallChainTest, TheDeadlineAndACommitDecideOnce) {
  // No server is involved, and the deadline is the largest time point, so only the explicit calls
  // below decide the outcome.
  CallContext committed("/m", "peer", CallContext::TimePoint::max(), nullptr);
  EXPECT_TRUE(committed.Commit());
  EXPECT_TRUE(committed.Commit()) << "committing again changes nothing";
  EXPECT_FALSE(committed.MarkDone()) << "the deadline no longer answers";
  EXPECT_FALSE(committed.Done());

  CallContext late("/m", "peer", CallContext::TimePoint::max(), nullptr);
  // The opposite order: the deadline decides first, so the later Commit must fail and the work
  // knows to undo what it did.
  EXPECT_TRUE(late.MarkDone());
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(late.Commit());
}

// Each round overlaps eight calls that sleep 0, 5, 10 or 15 ms under a 2 s limit, so timers are
// added and removed close together and in no fixed order.
TEST(CallChainTest, CallsThatEndInTimeLeaveTheDeadlineWatchSound) {
  Lines lines;
  auto r = StartPlain(BaseConf("Timeout: 2000\n"), lines);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::future<grpc::Status>> calls;
    for (int i = 0; i < 8; ++i)
      calls.push_back(std::async(std::launch::async, [&, i] { return Call(*r.stub, Req("x", (i % 4) * 5)); }));
    for (auto& f : calls) EXPECT_TRUE(f.get().ok());
  }
  EXPECT_EQ(Call(*r.stub, Req("late", 2600)).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
      << "the watch still ends calls that overrun";
}

TEST(CallChainTest, StoppingWaitsForWorkThatOutlivedItsCall) {
  Lines lines;
  auto r = StartPlain(BaseConf("Timeout: 100\n"), lines);
  EXPECT_EQ(Call(*r.stub, Req("x", 800)).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Stop begins about 100 ms into 800 ms of work. The count is checked right after it, without
  // polling, so it can be 1 only if Stop waited for the work.
  r.server->Stop();
  EXPECT_EQ(r.service->finished, 1);
  EXPECT_TRUE(r.service->saw_done);
}

TEST(CallChainTest, AThrowingCallIsInternalAndTheServerKeepsServing) {
  // Work under a deadline runs on a worker, otherwise on the gRPC thread. An exception has to
  // become a status on both paths, so both settings are tried.
  for (const char* timeout : {"Timeout: 0", "Timeout: 2000"}) {
    SCOPED_TRACE(timeout);
    Lines lines;
    auto r = StartPlain(BaseConf(timeout), lines);
    auto st = Call(*r.stub, Req("x", 0, true));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "boom: x");
    SayReply reply;
    // A second call on the same server shows that the exception ended only its own call.
    ASSERT_TRUE(Call(*r.stub, Req("after"), &reply).ok());
    EXPECT_EQ(reply.text(), "after");
    EXPECT_THAT(lines.All(), HasSubstr("/rpctest.Echo/Say - boom: x"));
    EXPECT_THAT(lines.All(), HasSubstr("#0")) << "the failure is logged with a stack";
  }
}

TEST(CallChainTest, CallLogWritesEachRequestAndMarksSlowCalls) {
  Lines lines;
  ChainOptions opts;
  // The angle brackets come from this hook alone, so finding them in a line proves that the hook's
  // text was logged and not the default form.
  opts.content = [](const google::protobuf::Message& m) { return "<" + m.ShortDebugString() + ">"; };
  auto r = StartPlain(BaseConf(R"(
Middlewares:
  StatConf:
    SlowThreshold: 200ms
    IgnoreContentMethods: [/rpctest.Echo/Slow]
)"),
                      lines, opts);
  // The calls run one after another, so their lines can be checked by position. With a threshold
  // of 200 ms the first is ordinary and the second, at 400 ms, is slow; the third goes to the
  // method whose content is left out.
  ASSERT_TRUE(Call(*r.stub, Req("fast")).ok());
  ASSERT_TRUE(Call(*r.stub, Req("sluggish", 400)).ok());
  ASSERT_TRUE(Call(*r.stub, Req("hidden"), nullptr, "Slow").ok());
  auto calls = lines.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[0].first, ::testing::MatchesRegex(R"(127\.0\.0\.1:[0-9]+ - /rpctest\.Echo/Say - <text: "fast">)"));
  EXPECT_EQ(calls[0].second, "info");
  EXPECT_THAT(calls[1].first, ::testing::StartsWith("[RPC] slowcall - 127.0.0.1:"));
  EXPECT_THAT(calls[1].first, ::testing::EndsWith(R"(- /rpctest.Echo/Say - <text: "sluggish" sleep_ms: 400>)"));
  EXPECT_EQ(calls[1].second, "slow");
  EXPECT_THAT(calls[2].first, ::testing::EndsWith("- /rpctest.Echo/Slow - ")) << "its request is not logged";
}

// A large request makes a line of kLoggedRequestLimit bytes and a mark,
// cut on a whole character.
TEST(CallChainTest, CallLogCutsLargeRequests) {
  Lines lines;
  auto r = StartPlain(BaseConf(), lines);
  // The text grows past 1 MiB in two-byte characters, so a cut at an odd place would split one.
  std::string text;
  while (text.size() < (1u << 20)) text += "\xc3\xa9";  // é
  ASSERT_TRUE(Call(*r.stub, Req(text)).ok());
  auto calls = lines.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string& line = calls[0].first;
  EXPECT_THAT(line, ::testing::EndsWith(std::string(kLoggedRequestMark)));
  // 23 is the length of " - /rpctest.Echo/Say - ". What follows it, less the mark, is the logged
  // part of the request.
  size_t request = line.size() - (line.find(" - /rpctest.Echo/Say - ") + 23) - kLoggedRequestMark.size();
  EXPECT_LE(request, kLoggedRequestLimit);
  // Stepping back to a whole character costs at most one byte here, because the repeated character
  // has two bytes. The result is the limit or one less.
  EXPECT_GE(request, kLoggedRequestLimit - 1);
  EXPECT_THAT(line, HasSubstr("\xc3\xa9\xc3\xa9...(request cut)")) << "no character is split";

  // A small request is shown whole.
  ASSERT_TRUE(Call(*r.stub, Req("small")).ok());
  // Without a content hook the request is written as JSON.
  EXPECT_THAT(lines.Calls().back().first, ::testing::EndsWith(R"({"text":"small"})"));
}

TEST(CallChainTest, StagesCanBeSwitchedOff) {
  Lines lines;
  auto r = StartPlain(BaseConf("Middlewares: {Stat: false, Breaker: false}\n"), lines);
  // With the breaker off, 30 failures in a row still reach the service and each returns its own
  // INTERNAL; none is refused as UNAVAILABLE.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Call(*r.stub, Req("x", 0, true)).error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(lines.All(), ::testing::Not(HasSubstr("duration")));
}

TEST(CallChainTest, BreakerRefusesAMethodThatKeepsFailing) {
  Lines lines;
  ChainOptions opts;
  // A fixed draw of 0.0 takes chance out of the breaker's decision, so the run of failures is
  // refused as soon as refusing is possible.
  opts.random = [] { return 0.0; };
  auto r = StartPlain(BaseConf(), lines, opts);
  grpc::Status st;
  int calls = 0;
  // The loop stops at the first answer that is not the service's own failure and leaves it in
  // `st`. If the breaker never opens, `st` is still INTERNAL after 50 calls and the check below
  // fails.
  for (; calls < 50; ++calls) {
    st = Call(*r.stub, Req("x", 0, true));
    if (st.error_code() != grpc::StatusCode::INTERNAL) break;
  }
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "circuit breaker is open");
  EXPECT_GT(calls, 5) << "a few failures do not trip it";
  EXPECT_TRUE(Call(*r.stub, Req("other"), nullptr, "Slow").ok()) << "other methods are not affected";
}

TEST(CallChainTest, ShedsCallsAboveCapacityWhileTheCpuIsBusy) {
  Lines lines;
  ChainOptions opts;
  // The fixed reading of 990 stays above the threshold of 500, so the result does not depend on
  // how busy the test machine is.
  opts.cpu_usage = [] { return 990; };
  auto r = StartPlain(BaseConf("CpuThreshold: 500\n"), lines, opts);
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < 16; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return Call(*r.stub, Req("x", 600)); }));
  int ok = 0, shed = 0;
  for (auto& f : calls) {
    auto st = f.get();
    if (st.ok()) ok++;
    if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) shed++;
  }
  EXPECT_GT(ok, 0);
  EXPECT_GT(shed, 0);
  // How many calls are shed depends on timing, so only the sum is fixed: each of the 16 is either
  // served or refused with RESOURCE_EXHAUSTED, and no third outcome is allowed.
  EXPECT_EQ(ok + shed, 16);
  EXPECT_THAT(lines.All(), HasSubstr("dropreq, cpu: 990"));
}

// Shedding is the host's state, not the method's: a run of shed calls never
// opens the method's breaker, so a caller that tries a shed call again gets
// through once the host has room.
TEST(CallChainTest, ShedCallsNeverOpenTheBreaker) {
  Lines lines;
  ChainOptions opts;
  opts.cpu_usage = [] { return 990; };
  opts.random = [] { return 0.0; };  // the breaker refuses whenever it may
  auto r = StartPlain(BaseConf("CpuThreshold: 500\n"), lines, opts);
  // Long calls fill the agent's capacity while the CPU reads busy.
  std::vector<std::future<grpc::Status>> long_calls;
  for (int i = 0; i < 12; ++i)
    long_calls.push_back(std::async(std::launch::async, [&] { return Call(*r.stub, Req("x", 4000)); }));
  // One second lets the long calls get under way. They sleep for 4 s, so about 3 s remain for the
  // 20 short calls to meet a full server.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  int shed = 0;
  for (int i = 0; i < 20; ++i) {
    auto st = Call(*r.stub, Req("x"));
    // A short call may succeed or be shed, but UNAVAILABLE would mean that shed calls had been
    // counted as failures of the method.
    EXPECT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE) << "call " << i << ": " << st.error_message();
    if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) shed++;
  }
  EXPECT_GT(shed, 5) << "the calls were shed";
  // The statuses are not checked, since some of the long calls may have been shed themselves.
  for (auto& f : long_calls) f.get();
}

TEST(CallChainTest, AnUnservedCallIsUnimplemented) {
  Lines lines;
  auto r = StartPlain(BaseConf(), lines);
  // The status must pass through the chain as it is, not turned into INTERNAL the way an exception
  // is.
  EXPECT_EQ(Call(*r.stub, Req("x"), nullptr, "Unserved").error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// Both cases run in one process, where gRPC's health switch and the linked reflection plugin are
// shared by all servers. The second case therefore also shows that what the first server asked for
// does not carry over.
TEST(ServerTest, HealthAndReflectionOnlyWhenAsked) {
  const std::string kListServices("\x3a\x01*", 3);  // ServerReflectionRequest{list_services: "*"}
  struct Case {
    std::string conf;
    bool reflection;
    bool health;
  } cases[] = {
      {"Health: true", true, true},
      {"Health: false", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    Lines lines;
    auto s = Server::New(
        BaseConf(c.conf),
        [&](Server& srv) {
          srv.RegisterService(std::make_unique<EchoService>());
          if (c.reflection) srv.EnableReflection();
        },
        {}, lines.MakeLog());
    ASSERT_TRUE(s.Ok());
    (*s)->SetCredentials(grpc::InsecureServerCredentials());
    ASSERT_TRUE((*s)->Start().Ok());
    auto ch = testsupport::PlainChannel((*s)->Port());

    std::string reply;
    // An empty body is a valid request that names no service, which asks for the health of the
    // server as a whole.
    auto st = testsupport::RawUnary(ch, "/grpc.health.v1.Health/Check", "", &reply);
    EXPECT_EQ(st.ok(), c.health) << st.error_message();
    if (c.health) {
      EXPECT_EQ(reply, std::string("\x08\x01", 2)) << "SERVING";
    }

    st = testsupport::RawStreamOnce(ch, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", kListServices,
                                    &reply);
    EXPECT_EQ(st.ok(), c.reflection) << st.error_message();
    if (c.reflection) {
      EXPECT_THAT(reply, HasSubstr("rpctest.Echo"));
    }
  }
}

TEST(ServerTest, ListenFailureIsReported) {
  Lines lines;
  // This server must stay alive to the end of the test, since it holds the port that the second
  // one is refused.
  auto first = StartPlain(BaseConf(), lines);
  auto conf = BaseConf();
  conf.ListenOn = "127.0.0.1:" + std::to_string(first.server->Port());
  // A null registration step is allowed; Start skips it. New succeeds because the address is not
  // touched before Start.
  auto s = Server::New(conf, nullptr, {}, lines.MakeLog());
  ASSERT_TRUE(s.Ok());
  (*s)->SetCredentials(grpc::InsecureServerCredentials());
  auto st = (*s)->Start();
  EXPECT_FALSE(st.Ok());
  // The words after the last colon come from the system: once gRPC has failed, Start binds the
  // address itself to learn the cause. A general "failed to listen" without it would not pass.
  EXPECT_EQ(st.Message(), "failed to listen on " + conf.ListenOn + ": Address already in use");
}

}  // namespace
}  // namespace rpcserver
