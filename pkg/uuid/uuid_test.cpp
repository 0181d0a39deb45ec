/*
 * Checks the text form of fresh identifiers digit by digit, and that Parse takes that form in
 * either case and refuses everything else in its table.
 */
#include "pkg/uuid/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace uuid {
namespace {

TEST(UUIDTest, NewIsRandomVersionFourInCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    UUID u = UUID::New();
    std::string s = u.String();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(u.Version(), 4);
    // Character 14 opens the third group and is the high nibble of byte 6, the one Version()
    // reads.
    EXPECT_EQ(s[14], '4');
    // The variant's top two bits are 10, which leaves 8, 9, a or b for this digit.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << "RFC 4122 variant: " << s;
    for (size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(s[p], '-');
    EXPECT_EQ(s.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_TRUE(seen.insert(s).second);
    EXPECT_EQ(UUID::Parse(s).Value(), u);
  }
}

TEST(UUIDTest, ParseAcceptsOnlyTheCanonicalForm) {
  // The text without hyphens has 32 characters and fails on length; the rows with "g" and with
  // braces have 36, so uuid_parse has to refuse them.
  struct Case {
    std::string text;
    std::string want;  // empty: refused
  } cases[] = {
      {"C0FFEE00-0000-4000-8000-00000000000A", "c0ffee00-0000-4000-8000-00000000000a"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"", ""},
      {"c0ffee00000040008000000000000000", ""},
      {"c0ffee00-0000-4000-8000-00000000000g", ""},
      {"{c0ffee00-0000-4000-8000-0000000000}", ""},
  };
  for (const auto& c : cases) {
    auto u = UUID::Parse(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(u.Ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(u.Ok()) << c.text << ": " << u.Message();
    EXPECT_EQ(u->String(), c.want);
  }
  EXPECT_TRUE(UUID().IsZero());
  EXPECT_TRUE(UUID::Parse("00000000-0000-0000-0000-000000000000")->IsZero());
  EXPECT_FALSE(UUID::New().IsZero());
}

}  // namespace
}  // namespace uuid
