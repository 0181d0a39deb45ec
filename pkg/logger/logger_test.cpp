#include "pkg/logger/logger.h"
#include "pkg/logger/exit.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace logger {
namespace {

using namespace std::chrono_literals;

class LoggerTest : public ::testing::Test {
 protected:
  void Use(int level) {
    NewLogger(level);
    SetOutputForTest(out_);
  }
  std::ostringstream out_;
};

TEST_F(LoggerTest, LineFormat) {
  Use(kInfo);
  int line = __LINE__ + 1;
  Infof("node %s has %d containers", "n1", 3);
  // time (ISO-8601 with milliseconds and zone) TAB level TAB caller:line TAB message
  std::regex re(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tINFO\t([^\t]+):(\d+)\tnode n1 has 3 containers\n$)");
  std::smatch m;
  std::string s = out_.str();
  ASSERT_TRUE(std::regex_match(s, m, re)) << s;
  EXPECT_EQ(m[2].str(), "pkg/logger/logger_test.cpp");
  EXPECT_EQ(std::stoi(m[3].str()), line);
}

TEST_F(LoggerTest, LevelsFilter) {
  struct Case {
    int configured;
    std::vector<std::string> shown;
  } cases[] = {
      {kDebug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {kInfo, {"INFO", "WARN", "ERROR"}},
      {kWarn, {"WARN", "ERROR"}},
      {kError, {"ERROR"}},
      {3, {}},  // above error: only fatal messages remain
  };
  for (const auto& c : cases) {
    out_.str("");
    Use(c.configured);
    Debugf("d");
    Infof("i");
    Warnf("w");
    Errorf("e");
    std::vector<std::string> shown;
    std::istringstream lines(out_.str());
    for (std::string l; std::getline(lines, l);) {
      auto a = l.find('\t'), b = l.find('\t', a + 1);
      shown.push_back(l.substr(a + 1, b - a - 1));
    }
    EXPECT_EQ(shown, c.shown) << "level " << c.configured;
  }
}

TEST_F(LoggerTest, TrailingNewlineStaysInsideMessage) {
  Use(kInfo);
  Errorf("listen: %s\n", "address in use");
  EXPECT_TRUE(out_.str().ends_with("\tlisten: address in use\n\n")) << out_.str();
}

TEST_F(LoggerTest, BadFormatStillLogs) {
  Use(kInfo);
  Infof("%d apples", "many");
  EXPECT_NE(out_.str().find("apples"), std::string::npos);
}

TEST(LoggerOutputTest, LongLinesStayWholeAmongShortOnesOnAPipe) {
  // Standard output becomes a pipe that is read slowly, so that long lines
  // (more than one pipe write) meet short ones from other threads.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  ::close(fds[1]);
  std::string out;
  std::thread reader([&] {
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  NewLogger(kInfo);
  const std::string long_text(20000, 'L');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (t == 0)
          Infof("%s", long_text.c_str());
        else
          Infof("short %d", i);
      }
    });
  for (auto& w : writers) w.join();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  int long_lines = 0, short_lines = 0;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    if (l.ends_with("\t" + long_text))
      ++long_lines;
    else if (l.find("\tshort ") != std::string::npos && l.find('L') == std::string::npos)
      ++short_lines;
    else
      ADD_FAILURE() << "broken line of " << l.size() << " bytes: " << l.substr(0, 120);
  }
  EXPECT_EQ(long_lines, 40);
  EXPECT_EQ(short_lines, 120);
}

// Request lines are gathered and written later, but in the same form and
// in the order of logging: any other line lets the gathered ones out first,
// and the flusher writes them without being asked.
TEST_F(LoggerTest, BufferedLinesKeepTheirFormAndTheOrderOfLogging) {
  Use(kInfo);
  int line = __LINE__ + 1;
  BufferedInfof("request %d", 1);
  Infof("plain %d", 2);
  BufferedInfof("request %d", 3);
  Flush();
  BufferedInfof("request %d", 4);
  Warnf("plain %d", 5);
  std::regex re(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tINFO\tpkg/logger/logger_test.cpp:(\d+)\trequest 1$)");
  std::vector<std::string> lines;
  std::istringstream in(out_.str());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << out_.str();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];
  EXPECT_EQ(std::stoi(m[2].str()), line);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lines[i].ends_with(" " + std::to_string(i + 1))) << i << ": " << lines[i];

  out_.str("");
  BufferedInfof("on its own");
  auto until = std::chrono::steady_clock::now() + 5s;
  while (out_.str().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_NE(out_.str().find("\ton its own\n"), std::string::npos) << "written by the flusher";
  NewLogger(kInfo);
}

// A fatal end writes the gathered request lines before its own.
TEST(LoggerDeathTest, FatalWritesTheGatheredLinesFirst) {
  EXPECT_EXIT(
      {
        NewLogger(kInfo);
        SetOutputForTest(std::cerr);
        for (int i = 0; i < 3; ++i) BufferedInfof("request %d", i);
        Fatalf("Server Shutdown: %s", "deadline");
      },
      ::testing::ExitedWithCode(1), ::testing::ContainsRegex("request 0\n.*request 1\n.*request 2\n.*\tFATAL\t"));
}

TEST(LoggerDeathTest, FatalWritesStackTraceAndExits) {
  // The child sends its lines to standard error, where the death test sees them.
  EXPECT_EXIT(
      {
        NewLogger(kInfo);
        SetOutputForTest(std::cerr);
        Fatalf("Server Shutdown: %s", "deadline");
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(::testing::HasSubstr("\tFATAL\tpkg/logger/logger_test.cpp:"),
                       ::testing::HasSubstr("\tServer Shutdown: deadline\n\t#0 ")));
}

// An expected start-up failure: the cause alone on standard error, and a
// FATAL line without a stack trace in the log.
TEST(LoggerDeathTest, ExitWritesTheCauseAloneOnStandardError) {
  EXPECT_EXIT(
      {
        NewLogger(kInfo);
        Exitf("failed to listen on %s: %s", "0.0.0.0:12380", "Address already in use");
      },
      ::testing::ExitedWithCode(1),
      ::testing::MatchesRegex("failed to listen on 0\\.0\\.0\\.0:12380: Address already in use\n"));
  EXPECT_EXIT(
      {
        NewLogger(kInfo);
        SetOutputForTest(std::cerr);
        Exitf("open %s: %s", "/etc/agent.yaml", "No such file or directory");
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(::testing::HasSubstr("\tFATAL\tpkg/logger/logger_test.cpp:"),
                       ::testing::HasSubstr("\topen /etc/agent.yaml: No such file or directory\n"),
                       ::testing::Not(::testing::HasSubstr("#0 "))));
}

}  // namespace
}  // namespace logger
