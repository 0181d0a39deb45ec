// The engine in memory: chains and groups, registration faults, refused
// targets, recovery, the request log, bodies, queries, values and replies.
#include <gtest/gtest.h>

#include <sstream>

#include "pkg/logger/logger.h"
#include "pkg/web/testing.h"
#include "pkg/web/web.h"
#include "tests/support/temp_dir.h"

namespace web {
namespace {

// A step that appends its name to the "X-Trace" reply header.
Handler Trace(std::string name) {
  // The name is captured by copy because the handler outlives this call. Names are joined in
  // running order, so one header shows which steps ran and when.
  return [name](Context& c) {
    std::string t = c.ReplyHeader("X-Trace");
    c.SetHeader("X-Trace", t.empty() ? name : t + "," + name);
  };
}

// Used as the last step, its text shows that the chain was followed to the end.
Handler Reply(std::string text) {
  return [text](Context& c) { c.String(200, text); };
}

// Steps are added between the making of groups, so each chain differs by what existed at that
// moment. The trace header then tells which copy of the chain a request went through.
TEST(EngineTest, GroupsCopyTheChainWhenMadeAndTheGlobalChainRunsForUnmatchedRequests) {
  auto e = New();
  e->Use(Trace("global1"));
  auto api = e->NewGroup("/api");
  api.Use(Trace("api"));
  // This group has copied "global1" and "api" by now, and its own route adds "route" behind them.
  auto early = api.NewGroup("/early");
  api.Use(Trace("api-late"));  // after `early` was made: not in its chain
  // Use rebuilds the fallback chains from the root group, which is why "/nowhere" sees "global2"
  // although no route does.
  e->Use(Trace("global2"));    // after `api` was made: not in its chain
  early.Handle("GET", "/x", {Trace("route"), Reply("ok")});
  api.Handle("GET", "/y", {Reply("ok")});
  // Checked before serving, since a refused route would otherwise show up below only as an
  // unexpected 404.
  ASSERT_TRUE(e->Err().Ok()) << e->Err().Message();

  struct Case {
    const char* target;
    int status;
    const char* trace;
  } cases[] = {
      {"/api/early/x", 200, "global1,api,route"},
      {"/api/y", 200, "global1,api,api-late"},
      {"/nowhere", 404, "global1,global2"},
  };
  for (const auto& c : cases) {
    auto r = ServeForTest(*e, {.target = c.target});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("X-Trace"), c.trace) << c.target;
  }
  auto nf = ServeForTest(*e, {.target = "/nowhere"});
  EXPECT_EQ(nf.body, "404 page not found");
  EXPECT_EQ(nf.Header("Content-Type"), "text/plain; charset=utf-8");
}

// Where a chain runs: on an I/O thread only the chain of a route that never
// blocks; everything else, and a request that a step defers, runs again on
// a worker, and only there gets its log line.
TEST(EngineTest, OnAnIoThreadOnlyChainsThatNeverBlockRunAndStepsMayDefer) {
  std::ostringstream log;
  logger::SetOutputForTest(log);
  auto e = Default();
  int global_steps = 0, deferring_steps = 0;
  // Calls neither Next nor Defer; the chain goes on by itself once the step returns. The count
  // therefore equals the number of times the chain was started.
  e->Use([&](Context&) { ++global_steps; });
  // The body tells which kind of thread gave the final reply, going by MayBlock.
  auto where = [](Context& c) { c.String(200, c.MayBlock() ? "worker" : "io"); };
  e->Handle("GET", "/fast", {where}, Blocking::kNever);
  e->Handle("GET", "/slow", {where});
  e->Handle("GET", "/miss",
            {[&](Context& c) {
               // Counted before deferring, so the abandoned pass shows too: one on the I/O thread
               // and one on the worker make 2.
               ++deferring_steps;
               if (!c.MayBlock()) c.Defer();
             },
             where},
            Blocking::kNever);
  struct Case {
    const char* target;
    bool io_thread;
    const char* body;
    bool deferred;
    int global_steps, deferring_steps;
  } cases[] = {
      {"/fast", true, "io", false, 1, 0},
      {"/fast", false, "worker", false, 1, 0},
      {"/slow", true, "worker", true, 1, 0},  // deferred before any step ran
      {"/miss", true, "worker", true, 2, 2},  // the worker starts over
      {"/nowhere", true, "404 page not found", true, 1, 0},
  };
  for (const auto& c : cases) {
    // The handlers hold these counters by reference, so resetting them here gives each case its
    // own counts.
    global_steps = deferring_steps = 0;
    auto r = ServeForTest(*e, {.target = c.target, .io_thread = c.io_thread});
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.deferred, c.deferred) << c.target;
    EXPECT_EQ(global_steps, c.global_steps) << c.target;
    EXPECT_EQ(deferring_steps, c.deferring_steps) << c.target;
  }
  // Request lines go through the buffered logger call, so they have to be flushed before the
  // stream is read.
  logger::Flush();
  std::string out = log.str();
  // Five cases give five lines although "/miss" runs its chain twice: Logger returns without a
  // line on the pass that ends deferred. "/slow" and "/nowhere" are deferred before Logger starts
  // at all.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << "one line per request: " << out;
  logger::NewLogger(0);
}

// Covers the three ways a step can end: it aborts, it wraps the later steps with Next, or it
// simply returns and the next one runs.
TEST(EngineTest, AbortStopsTheChainAndStepsWithoutNextLetItGoOn) {
  auto e = New();
  // If the abort did not hold, Reply would turn the 401 with an empty body into a 200 with text.
  e->Handle("GET", "/abort", {[](Context& c) { c.AbortWithStatus(401); }, Reply("handler ran")});
  e->Handle("GET", "/around",
            {[](Context& c) {
               c.SetHeader("X-Before", "1");
               c.Next();
               // Runs once the later steps are done, so it can read the 200 that the last handler
               // set. The header still gets into the reply after the body was given.
               c.SetHeader("X-After", std::to_string(c.ReplyStatus()));
             },
             [](Context&) {},  // neither Next nor Abort
             Reply("handler ran")});
  auto a = ServeForTest(*e, {.target = "/abort"});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "");
  auto b = ServeForTest(*e, {.target = "/around"});
  EXPECT_EQ(b.body, "handler ran");
  EXPECT_EQ(b.Header("X-After"), "200");
}

// Every case gets a fresh engine, because a fault stays in Err for good. In the last case the
// second "/a" is a fault too, but the empty segment came before it and is the one reported.
TEST(EngineTest, RegistrationFaultsAreRefusedAndTheFirstIsKept) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> routes;  // method, path
    const char* want;                                         // part of Err(); empty: accepted
  } cases[] = {
      {"same path twice", {{"GET", "/a/:id"}, {"GET", "/a/:id"}}, "already registered"},
      {"same path, other method", {{"GET", "/a/:id"}, {"PUT", "/a/:id"}}, ""},
      {"parameter names differ at one place", {{"GET", "/a/:id"}, {"GET", "/a/:name/b"}}, "conflicts with ':id'"},
      {"same names at one place", {{"GET", "/a/:id"}, {"GET", "/a/:id/b"}, {"GET", "/a/lit"}}, ""},
      {"catch-all in the middle", {{"GET", "/s/*any/x"}}, "catch-all must end the path"},
      {"empty segment", {{"GET", "/a//b"}}, "empty path segment"},
      {"parameter without a name", {{"GET", "/a/:"}}, "parameter needs a name"},
      {"first failure kept", {{"GET", "/a//b"}, {"GET", "/a"}, {"GET", "/a"}}, "empty path segment"},
  };
  for (const auto& c : cases) {
    auto e = New();
    // Handle returns nothing, so a whole case is registered before Err is read. The handler does
    // not matter, as no request is served.
    for (const auto& [m, p] : c.routes) e->Handle(m, p, {Reply("x")});
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(e->Err().Ok()) << c.name << ": " << e->Err().Message();
    } else {
      EXPECT_TRUE(e->Err().Contains(c.want)) << c.name << ": " << e->Err().Message();
    }
  }
}

// A refused target gets 400 even where a route would fit its shape: "/api/a%2Fb/x" does not become
// name="a/b". Ordinary escapes such as %20 are decoded and matched.
TEST(EngineTest, TargetsWithDotSegmentsEncodedSlashesOrBadEscapesAreRefused) {
  auto e = New();
  e->Use(Trace("global"));
  // Shows the decoded parameter next to the decoded path: in "/api/%41/x" the escape is 4 * 16 + 1
  // = 65, the letter A, hence "A|/api/A/x".
  e->Handle("GET", "/api/:name/x", {[](Context& c) { c.String(200, c.Param("name") + "|" + c.Path()); }});
  // With this route in place, resolving the dots in "/api/nodes/../users" would give 200 and
  // "users", so the 400 proves that they are refused and not resolved.
  e->Handle("GET", "/api/users", {Reply("users")});
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/api/a%20b/x", 200, "a b|/api/a b/x"},
      {"/api/%41/x?q=%2F..", 200, "A|/api/A/x"},  // the query is not a path
      {"/api/../users", 400, "400 bad request"},
      {"/api/nodes/../users", 400, "400 bad request"},
      {"/api/%2e%2e/users", 400, "400 bad request"},
      {"/api/./users", 400, "400 bad request"},
      {"/api/users/.", 400, "400 bad request"},
      {"/api/a%2Fb/x", 400, "400 bad request"},
      {"/api/a%2fb/x", 400, "400 bad request"},
      {"/api/%zz/x", 400, "400 bad request"},
      {"/api/%4/x", 400, "400 bad request"},
      {"api/users", 400, "400 bad request"},
      {"*", 400, "400 bad request"},
  };
  for (const auto& c : cases) {
    auto r = ServeForTest(*e, {.target = c.target});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.Header("X-Trace"), "global") << c.target << ": the global chain also sees refusals";
  }
}

// The handler throws with a reply already filled in. Recovery replaces status and body and drops
// the content type, while Logger, which wraps it, still writes its line with the final status.
TEST(EngineTest, RecoveryAnswers500WithAnEmptyBodyAndTheLogLineRecordsIt) {
  std::ostringstream log;
  logger::SetOutputForTest(log);
  auto e = Default();
  e->Use(Trace("cors"));
  e->Handle("GET", "/boom", {[](Context& c) {
              // Sets a status, a body and a content type first, so the checks below can tell that
              // all three were taken back.
              c.JSON(200, nlohmann::json{{"half", "written"}});
              throw std::runtime_error("handler failed");
            }});
  e->Handle("GET", "/fine", {Reply("fine")});
  auto r = ServeForTest(*e, {.target = "/boom?x=1"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(r.Header("X-Trace"), "cors") << "headers set before the failure stay";
  // A second request on the same engine shows that it goes on serving after the failure.
  EXPECT_EQ(ServeForTest(*e, {.target = "/fine"}).status, 200);

  logger::Flush();
  std::string out = log.str();
  EXPECT_NE(out.find("[Recovery] panic recovered: GET \"/boom?x=1\": handler failed"), std::string::npos) << out;
  EXPECT_NE(out.find("[WEB] 500 |"), std::string::npos) << out;
  // The method is padded to seven characters and followed by a blank, which puts five blanks
  // between GET and the quote.
  EXPECT_NE(out.find(" 192.0.2.10 | GET     \"/boom?x=1\""), std::string::npos) << out;
  logger::NewLogger(0);
}

// In the target %0A is a newline and %22 a double quote. Both reach the log decoded and then
// quoted, so the text cannot start a line of its own. The forwarded header names another address,
// which must not appear.
TEST(EngineTest, TheRequestLogQuotesTheDecodedPathAndUsesThePeerAddressOnly) {
  std::ostringstream log;
  logger::SetOutputForTest(log);
  auto e = Default();
  e->Handle("GET", "/p/:v", {Reply("x")});
  // The reply is not looked at; the request is made only for its log line.
  ServeForTest(
      *e, {.target = "/p/a%0Aforged%22", .headers = {{"X-Forwarded-For", "203.0.113.9"}}, .remote_ip = "198.51.100.7"});
  logger::Flush();
  std::string out = log.str();
  EXPECT_NE(out.find(" 198.51.100.7 | GET     \"/p/a\\nforged\\\"\""), std::string::npos) << out;
  EXPECT_EQ(out.find("203.0.113.9"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line: " << out;
  logger::NewLogger(0);
}

TEST(EngineTest, BodiesQueriesAndValues) {
  auto e = New();
  // The large body below has 17 bytes, one more than this limit allows.
  e->SetMaxBodyBytes(16);
  e->Handle("POST", "/body", {[](Context& c) {
              auto first = c.Body();
              // Reading again gives the same bytes, and ReadBody also starts from the first one:
              // "hello" with a buffer of 4 yields "hello|hello|hell".
              auto second = c.Body();
              char buf[4];
              auto streamed = c.ReadBody(buf, sizeof buf);
              // Has to come before the results are dereferenced, because for the body over the
              // limit `first` holds an error and no text.
              if (!first) return c.String(413, first.Message());
              c.String(200, *first + "|" + *second + "|" + std::string(buf, *streamed));
            }});
  e->Handle("GET", "/query", {[](Context& c) {
              std::string arr;
              for (auto& v : c.QueryArray("a")) arr += v + ";";
              c.String(200, c.Query("a") + "|" + arr + "|" + c.Query("b") + "|" + (c.GetQuery("c") ? "c" : "-") + "|" +
                                (c.GetQuery("d") ? "d=" + c.Query("d") : "-"));
            }});
  e->Handle("GET", "/values", {[](Context& c) {
              c.Set("userid", uint64_t{7});
              c.Set("username", std::string("ann"));
              // Get returns a pointer that is null when the stored type differs, so asking for an
              // int finds nothing under a key that holds a uint64_t.
              const uint64_t* id = c.Get<uint64_t>("userid");
              c.String(200, std::to_string(id ? *id : 0) + "|" + (c.Get<int>("userid") ? "int" : "not int") + "|" +
                                c.GetString("username") + "|" + c.GetString("userid") + "|" + c.GetString("none"));
            }});

  EXPECT_EQ(ServeForTest(*e, {.method = "POST", .target = "/body", .body = "hello"}).body, "hello|hello|hell");
  auto big = ServeForTest(*e, {.method = "POST", .target = "/body", .body = std::string(17, 'x')});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "http: request body too large");
  // Query takes the first value of "a" and QueryArray both, in order. The malformed "c=%zz" counts
  // as absent, while a bare "d" is present with an empty value.
  EXPECT_EQ(ServeForTest(*e, {.target = "/query?a=1&a=2&b=x+y%21&c=%zz&d&;e=1"}).body, "1|1;2;|x y!|-|d=");
  // The last two fields are empty because "userid" holds no string and "none" was never set.
  EXPECT_EQ(ServeForTest(*e, {.target = "/values"}).body, "7|not int|ann||");
}

TEST(EngineTest, FileRepliesAndServerSentEvents) {
  testsupport::TempDir dir;
  std::string file = dir.Write("image.tar", "archive bytes");
  auto e = New();
  // The handlers capture `file` and `dir` by reference, so both have to live until the last
  // request is served.
  e->Handle("GET", "/file", {[&](Context& c) { c.FileAttachment(file, "nginx v1.tar"); }});
  // A name outside ASCII is sent in the filename* form as percent-encoded UTF-8; the first
  // character becomes %E9%95%9C.
  e->Handle("GET", "/utf8", {[&](Context& c) { c.FileAttachment(file, "镜像.tar"); }});
  e->Handle("GET", "/missing", {[&](Context& c) { c.File(dir / "none"); }});
  e->Handle("GET", "/events", {[](Context& c) {
              ASSERT_TRUE(c.SSEvent("progress", "10").Ok());
              // Without an event name the "event:" line is left out. Each line of the data gets
              // its own "data:" prefix, and a blank line ends the event.
              ASSERT_TRUE(c.SSEvent("", "line1\nline2").Ok());
              c.String(500, "ignored once streamed");
            }});

  auto f = ServeForTest(*e, {.target = "/file"});
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "archive bytes");
  EXPECT_EQ(f.Header("Content-Disposition"), "attachment; filename=\"nginx v1.tar\"");
  EXPECT_EQ(ServeForTest(*e, {.target = "/utf8"}).Header("Content-Disposition"),
            "attachment; filename*=UTF-8''%E9%95%9C%E5%83%8F.tar");
  EXPECT_EQ(ServeForTest(*e, {.target = "/missing"}).status, 404);
  auto s = ServeForTest(*e, {.target = "/events"});
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(s.body, "event:progress\ndata:10\n\ndata:line1\ndata:line2\n\n");
}

}  // namespace
}  // namespace web
