/*
 * Runs NodeSidePath over a table of roots and in-container paths, with no database or node,
 * expecting either the exact joined path or a coded refusal.
 */
#include "internal/server/service/container/settings.h"

#include <gtest/gtest.h>

namespace server::service::container {
namespace {

TEST(NodeSidePathTest, StaysInsideTheContainersRoot) {
  // Six components deep, so the case with six ".." steps climbs exactly to "/" and would name the
  // node's own /etc/shadow.
  const std::string root = "/var/lib/docker/overlay2/abc/merged";
  struct Case {
    const char* root;
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {root.c_str(), "/etc/passwd", "/var/lib/docker/overlay2/abc/merged/etc/passwd"},
      {root.c_str(), "etc//shadow/", "/var/lib/docker/overlay2/abc/merged/etc/shadow"},
      {root.c_str(), "/usr/./bin/../sbin/init", "/var/lib/docker/overlay2/abc/merged/usr/sbin/init"},
      {root.c_str(), "/", "/var/lib/docker/overlay2/abc/merged"},
      {root.c_str(), "/a/../../merged/x", "/var/lib/docker/overlay2/abc/merged/x"},  // out and back in
      {root.c_str(), "/../../../../../../etc/shadow", nullptr},
      {root.c_str(), "/..", nullptr},
      {root.c_str(), "/../merged-other/x", nullptr},  // a sibling sharing the root's name
      {"/root/", "/bin/sh", "/root/bin/sh"},          // a root given with a trailing slash
      {"", "/etc/passwd", nullptr},                   // never ran: no root
  };
  // A failed ASSERT returns from the test, so later rows go unchecked; a failed EXPECT lets the
  // loop continue.
  for (const auto& c : cases) {
    auto got = NodeSidePath(c.root, c.in);
    if (!c.want) {
      // The streamed *got is evaluated only when the assertion fails, which is when a value
      // exists.
      ASSERT_FALSE(got.Ok()) << c.in << " gave " << *got;
      // Must precede the next check, which dereferences Coded().
      ASSERT_NE(got.Err().Coded(), nullptr);
      EXPECT_EQ(got.Err().Coded()->Code(), errcode::InvalidPathError.Code()) << c.in;
    } else {
      ASSERT_TRUE(got.Ok()) << c.in << ": " << got.Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace server::service::container
