// The template service's text rules: the stored form of a rule's protocols
// and the description of documents from earlier servers.
#include <gtest/gtest.h>

#include "internal/server/service/template/template.h"

namespace server::service::template_ {
namespace {

TEST(TemplateTextTest, ProtocolsAreStoredLoweredSortedAndOnce) {
  struct Case {
    std::vector<std::string> given;
    std::string stored;
    std::vector<std::string> listed;
  } cases[] = {
      {{"UDP", "tcp", "TCP"}, "tcp,udp", {"tcp", "udp"}},
      {{"TCP", "udp", "tcp"}, "tcp,udp", {"tcp", "udp"}},
      {{"Icmp"}, "icmp", {"icmp"}},
      {{}, "", {""}},
      {{"", "tcp"}, ",tcp", {"", "tcp"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeProtocols(c.given), c.stored) << c.stored;
    EXPECT_EQ(SplitProtocols(c.stored), c.listed) << c.stored;
  }
}

TEST(TemplateTextTest, OldDocumentDescriptionsAreUnescapedOnce) {
  struct Case {
    const char* text;
    std::optional<std::string> plain;  // nullopt: not an escaped body, kept as it is
  } cases[] = {
      {R"(\u4e2d\u6587\u63cf\u8ff0)", "中文描述"},
      {R"(say \"hi\" \\ then\n\tgo)", "say \"hi\" \\ then\n\tgo"},
      {R"(\U0001f600 \x41\101)", "\U0001F600 AA"},
      {R"(\\u4e2d)", R"(\u4e2d)"},  // escaped once, decoded once
      {"plain words", "plain words"},
      {R"(C:\path)", std::nullopt},
      {R"(a"b)", std::nullopt},
      {R"(ends with \)", std::nullopt},
      {R"(\ud800)", std::nullopt},
      {R"(\u12)", std::nullopt},
      {R"(\400)", std::nullopt},
      {"中文", std::nullopt},
      {"line\nbreak", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeOldDescription(c.text), c.plain) << c.text;
}

}  // namespace
}  // namespace server::service::template_
