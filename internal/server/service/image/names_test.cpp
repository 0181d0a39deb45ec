/*
 * Runs one table of texts through both the name and the version check, since the two grammars
 * differ in letter case, separators and first character, and then spot-checks SinglePathComponent.
 */
#include "internal/server/service/image/names.h"

#include <gtest/gtest.h>

namespace server::service::image {
namespace {

TEST(ImageNames, NamesAndVersions) {
  struct Case {
    std::string text;
    // The two expectations are separate: "a-" is a valid version but no valid name, because only a
    // name must end in a letter or digit.
    bool name_ok, version_ok;
  } cases[] = {
      {"busybox", true, true},
      {"my-app.v2_x", true, true},
      {"a__b", true, true},
      {"a---b", true, true},
      {"1.36.1", true, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {"../etc", false, false},
      {"Busybox", false, true},  // repositories are lower case; tags need not be
      {"-a", false, false},
      {"a-", false, true},
      {"a___b", false, true},
      {"_v1", false, true},
      {"a b", false, false},
      {"v1:2", false, false},
      {std::string(64, 'a'), true, true},
      {std::string(65, 'a'), false, false},  // wider than the column
  };
  for (const auto& c : cases) {
    // The text is added to the message because the loop shares one assertion line among all cases.
    EXPECT_EQ(CheckImageName(c.text).Ok(), c.name_ok) << "name " << c.text;
    EXPECT_EQ(CheckImageVersion(c.text).Ok(), c.version_ok) << "version " << c.text;
  }
  EXPECT_FALSE(SinglePathComponent(".."));
  EXPECT_TRUE(SinglePathComponent("a-b"));
}

}  // namespace
}  // namespace server::service::image
