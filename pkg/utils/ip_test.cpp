/*
 * Checks SameIP on a table of pairs in both outcomes, then the exact text CanonicalIP returns.
 */
#include "pkg/utils/ip.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(IP, ComparedAsAddresses) {
  // The empty and "node-a" pairs are equal as texts but expect false, as neither is an address.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.5", "::ffff:10.0.0.5", true},
      {"::FFFF:10.0.0.5", "10.0.0.5", true},
      {"fe80::1", "FE80:0:0:0:0:0:0:1", true},
      {"10.0.0.5", "10.0.0.6", false},
      {"10.0.0.5", "010.0.0.5", false},  // no address
      {"", "", false},
      {"node-a", "node-a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameIP(c.a, c.b), c.same) << c.a << " " << c.b;
  EXPECT_EQ(CanonicalIP("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(CanonicalIP("2001:DB8::1"), "2001:db8::1");
  // A trailing blank is refused, not trimmed.
  EXPECT_EQ(CanonicalIP("10.0.0.5 "), std::nullopt);
}

}  // namespace
}  // namespace utils
