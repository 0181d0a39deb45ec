#include "pkg/rpcserver/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    conf.MaxContentLength = 10;
    auto log = Log::Open(conf);
    ASSERT_TRUE(log.Ok()) << log.Message();
    (*log)->Infof("not at this level");
    (*log)->Errorf("%s", "0123456789abcdef");
    (*log)->Write(Level::kSlow, std::source_location::current(), "slow", {{"duration", "1.0ms"}});

    std::string file = c.file.empty() ? "" : dir / c.file;
    if (file.empty()) {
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
      EXPECT_THAT(text, HasSubstr("\terror\t0123456789...\tcaller=pkg/rpcserver/log_test.cpp:"));
      EXPECT_THAT(text, HasSubstr("\tslow\tslow\tcaller="));
      EXPECT_THAT(text, HasSubstr("\tduration=1.0ms\n"));
    }
  }
}

}  // namespace
}  // namespace rpcserver
