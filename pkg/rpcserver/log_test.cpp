/*
 * Opens real logs in a temporary directory, writes through the public calls and reads the
 * resulting files back as text. The first test runs both file layouts and both encodings at level
 * error, so one pass covers naming, filtering, cutting and field output. The second writes enough
 * to rotate the file several times, then polls the directory until the background compression and
 * pruning have settled. Each test has its own directory, so they share no state.
 */
#include "pkg/rpcserver/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "tests/support/temp_dir.h"

namespace rpcserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(LogTest, FileModesEncodingsLevelsAndLongContent) {
  testsupport::TempDir dir;
  struct Case {
    const char* mode;
    const char* encoding;
    std::string file;  // below dir
  } cases[] = {
      {"file", "json", "logs/agent.log"}, {"volume", "plain", ""},  // logs/agent/<host>.log
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LogConf conf;
    conf.ServiceName = "agent";
    conf.Mode = c.mode;
    conf.Encoding = c.encoding;
    conf.Path = dir / "logs";
    conf.Level = "error";
    // The 16-character message below is cut to its first ten characters plus three dots:
    // "0123456789..." must appear in the file and "abcdef" must not.
    conf.MaxContentLength = 10;
    auto log = Log::Open(conf);
    ASSERT_TRUE(log.Ok()) << log.Message();
    (*log)->Infof("not at this level");
    (*log)->Errorf("%s", "0123456789abcdef");
    (*log)->Write(Level::kSlow, std::source_location::current(), "slow", {{"duration", "1.0ms"}});

    std::string file = c.file.empty() ? "" : dir / c.file;
    if (file.empty()) {
      // The file is named after the host, so it is found by listing the service's directory. The
      // loop keeps the last entry it sees, which is right only while the log makes a single file
      // there.
      for (const auto& e : std::filesystem::directory_iterator(dir.path() / "logs" / "agent")) file = e.path();
    }
    std::string text = testsupport::ReadFile(file);
    EXPECT_THAT(text, Not(HasSubstr("not at this level")));
    EXPECT_THAT(text, HasSubstr("0123456789..."));
    EXPECT_THAT(text, Not(HasSubstr("abcdef")));
    if (std::string(c.encoding) == "json") {
      EXPECT_THAT(text, HasSubstr(R"("content":"0123456789...","level":"error")"));
      EXPECT_THAT(text, HasSubstr(R"("level":"slow","duration":"1.0ms")"));
    } else {
      // The match stops before the line number of the caller, so edits to this test do not break
      // it.
      EXPECT_THAT(text, HasSubstr("\terror\t0123456789...\tcaller=pkg/rpcserver/log_test.cpp:"));
      EXPECT_THAT(text, HasSubstr("\tslow\tslow\tcaller="));
      EXPECT_THAT(text, HasSubstr("\tduration=1.0ms\n"));
    }
  }
}

// The settings reach the file: lines carry TimeFormat's time, and the file
// rotates by size into gzipped files of which the newest two are kept.
TEST(LogTest, RotationAndTimeFormatSettings) {
  testsupport::TempDir dir;
  LogConf conf;
  conf.ServiceName = "agent";
  conf.Mode = "file";
  conf.Encoding = "plain";
  conf.Path = dir / "logs";
  conf.TimeFormat = "2006/01/02 15:04:05";
  conf.Rotation = "size";
  conf.MaxSize = 1;
  conf.MaxBackups = 2;
  conf.Compress = true;
  auto log = Log::Open(conf);
  ASSERT_TRUE(log.Ok()) << log.Message();
  // 4000 lines of a little over 1000 bytes make about 4 MB against a limit of 1 MB per file. At
  // least three files are rotated out, one more than MaxBackups keeps, so pruning has to happen.
  const std::string filler(1000, 'x');
  for (int i = 0; i < 4000; ++i) (*log)->Infof("line %d %s", i, filler);

  // The cleaner compresses and prunes behind the writers, passing through
  // states with two names of which one is not compressed yet: the wait is
  // for the end.
  auto rotated = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "logs"))
      if (e.path().filename() != "agent.log") names.push_back(e.path().filename());
    return names;
  };
  const std::regex compressed(R"(agent\.log-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}(\.\d+)?\.gz)");
  auto done = [&](const std::vector<std::string>& names) {
    return names.size() == 2 &&
           std::ranges::all_of(names, [&](const std::string& n) { return std::regex_match(n, compressed); });
  };
  std::vector<std::string> names = rotated();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !done(names) && std::chrono::steady_clock::now() < until; names = rotated())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(done(names)) << ::testing::PrintToString(names);
  std::string text = testsupport::ReadFile(dir / "logs/agent.log");
  EXPECT_LE(text.size(), 1u << 20);
  // The pattern is anchored at the start of the file, so it also shows that rotation cut between
  // lines and not inside one.
  std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(std::regex_search(first, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\tinfo\tline \d+ x)"))) << first;
  EXPECT_NE(text.find("\tinfo\tline 3999 x"), std::string::npos) << "the last line is in the current file";
}

}  // namespace
}  // namespace rpcserver
