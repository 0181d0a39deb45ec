/*
 * Checks HostPathIn on text alone, with a table of root, path and expected result that covers
 * cleaning, climbing out of the root and unusable roots; no container or node is needed.
 */
#include "internal/server/service/container/record.h"

#include <gtest/gtest.h>

namespace server::service::container {
namespace {

TEST(HostPathIn, StaysBelowTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/r/m", "/etc/passwd", "/r/m/etc/passwd"},
      {"/r/m", "etc//./passwd", "/r/m/etc/passwd"},
      {"/r/m/", "/a/../b", "/r/m/b"},
      {"/r/m", "/", "/r/m"},
      {"/r/m", "/../../etc/shadow", std::nullopt},
      {"/r/m", "../m2/x", std::nullopt},
      {"/r/m", "a/../../m/x", "/r/m/x"},
      {"", "/etc/passwd", std::nullopt},
      {"relative", "/etc", std::nullopt},
  };
  // The streamed root and path tell which row of the table failed.
  for (const auto& c : cases) EXPECT_EQ(HostPathIn(c.root, c.path), c.want) << c.root << " + " << c.path;
}

}  // namespace
}  // namespace server::service::container
