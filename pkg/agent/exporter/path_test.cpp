#include "pkg/agent/exporter/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace agent::exporter {
namespace {

TEST(CheckPathExistenceTest, TrueOnlyWhenTheAttributesCanBeRead) {
  testsupport::TempDir dir;
  std::string file = dir.Write("locked/inner/file", "x");
  ::symlink(file.c_str(), (dir / "link").c_str());
  ::symlink((dir / "gone").c_str(), (dir / "dangling").c_str());
  EXPECT_TRUE(CheckPathExistence(file));
  EXPECT_TRUE(CheckPathExistence(dir / "link"));
  EXPECT_FALSE(CheckPathExistence(dir / "dangling"));
  EXPECT_FALSE(CheckPathExistence(dir / "missing"));
  EXPECT_FALSE(CheckPathExistence(""));

  // Below a directory that may not be searched. Root may search anything,
  // so look as an ordinary user from a child process.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0700), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    _exit(CheckPathExistence(file) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (::getuid() == 0) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a path below an unsearchable directory does not exist for us";
  }
}

}  // namespace
}  // namespace agent::exporter
