#include "pkg/utils/command.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(CommandTest, CapturesBothStreams) {
  auto r = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.Ok()) << r.Message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->ExitText(), "exit status 3");
  EXPECT_FALSE(RunChecked({"false"}).Ok());
}

TEST(CommandTest, ArgumentsAreNotInterpreted) {
  // Shell syntax in an argument stays text.
  auto r = RunCommand({"echo", "$(id); rm -rf /nonexistent"});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->out, "$(id); rm -rf /nonexistent\n");
}

TEST(CommandTest, StandardInput) {
  std::string big(1 << 20, 'x');  // larger than a pipe buffer
  auto r = RunCommand({"wc", "-c"}, {.stdin_data = big});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(std::stoul(r->out), big.size());

  // A program that exits without reading its input: the rest of the input
  // is dropped and the caller lives on to see the exit status.
  r = RunCommand({"sh", "-c", "exit 4"}, {.stdin_data = big});
  ASSERT_TRUE(r.Ok()) << r.Message();
  EXPECT_EQ(r->exit_code, 4);
}

// The limit holds for a silent group and for a child whose output never
// pauses (the pipe always has data ready).
TEST(CommandTest, TimeLimitKillsTheGroup) {
  const std::vector<std::string> commands[] = {{"sh", "-c", "sleep 30 & sleep 30"}, {"yes"}};
  for (const auto& argv : commands) {
    SCOPED_TRACE(argv.back());
    auto start = std::chrono::steady_clock::now();
    auto r = RunCommand(argv, {.timeout = 200ms});
    ASSERT_TRUE(r.Ok());
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->Success());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST(CommandTest, MissingProgram) {
  auto r = RunCommand({"/nonexistent/program"});
  ASSERT_FALSE(r.Ok());
  EXPECT_NE(r.Message().find("/nonexistent/program"), std::string::npos);
}

TEST(CommandTest, WorkingDirectory) {
  auto r = RunCommand({"pwd"}, {.dir = "/tmp"});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->out, "/tmp\n");
}

TEST(CommandTest, EnvironmentReplacedWhole) {
  setenv("PELARIX_COMMAND_TEST", "leaked", 1);
  auto r = RunCommand({"/usr/bin/env"}, {.env = std::vector<std::string>{"PATH=/bin", "ONLY=this"}});
  unsetenv("PELARIX_COMMAND_TEST");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->out, "PATH=/bin\nONLY=this\n");
}

}  // namespace
}  // namespace utils
