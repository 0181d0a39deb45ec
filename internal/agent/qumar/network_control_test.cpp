// The network-control binding against the stand-in library, with a docker
// command of our own that reports a directory of the test as a
// container's merged directory.
#include "internal/agent/qumar/network_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace agent::qumar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ReadFile;
using testsupport::TempDir;

// Builds a small container root under a temporary directory and a shell script that plays docker.
// The real resolving code and a real Module run against them, so the tests can check both the path
// found and what the library recorded.
class NetworkControlTest : public ::testing::Test {
 protected:
  // The script takes its fifth argument for the container id, as in "inspect --format <template>
  // -- c1", and exits with 1 for any id but c1. It prints the root between spaces, so the tests
  // pass only if the output is trimmed.
  void SetUp() override {
    setenv("QUMAR_STANDIN_DIR", (dir_ / "qumar").c_str(), 1);
    fs::create_directories(dir_.path() / "qumar");
    root_ = (dir_.path() / "merged").string();
    dir_.Write("merged/bin/busybox", "#!/bin/sh\n");
    // The whitelist accepts files with an execute bit. etc/motd below gets none and serves as the
    // counterexample.
    fs::permissions(root_ + "/bin/busybox", fs::perms::owner_all);
    fs::create_symlink("busybox", root_ + "/bin/sh");
    fs::create_symlink("/etc/passwd", root_ + "/bin/abs");              // the host has it, the container not
    fs::create_symlink("../../../../../../bin/sh", root_ + "/bin/up");  // stops at the root: its own sh
    dir_.Write("merged/etc/motd", "hello\n");
    // The docker command: records how it was run and prints the root.
    docker_ =
        dir_.Write("docker", "#!/bin/sh\necho \"$@\" > " + (dir_ / "docker.args") + "\nenv > " + (dir_ / "docker.env") +
                                 "\n[ \"$5\" = c1 ] || exit 1\necho '  " + root_ + "  '\n");
    fs::permissions(docker_, fs::perms::owner_all);
    // The finder is a global of the binding, so the old value is kept and put back in TearDown;
    // otherwise later tests would call a lambda whose fixture is gone.
    saved_ = dockerBinaryFinder;
    dockerBinaryFinder = [this](const std::string&) -> errcode::Expected<std::string> { return docker_; };
  }
  void TearDown() override {
    dockerBinaryFinder = saved_;
    unsetenv("QUMAR_STANDIN_DIR");
  }
  std::string State() { return ReadFile(dir_ / "qumar/state"); }

  TempDir dir_;
  // A plain Module and not a mock, so calls go through the shims to the library and show up in its
  // files.
  Module qumar_;
  std::string root_, docker_;
  BinaryFinder saved_;
};

// Covers links and dots that try to leave the root, and names that do not exist in it. The four
// good paths end at busybox, because sh links to it and up leads to sh.
TEST_F(NetworkControlTest, ContainerPathsResolveInsideTheContainersRoot) {
  struct Case {
    const char* path;
    const char* host;  // below the root; empty: the failure text
    const char* failure;
  } cases[] = {
      {"/bin/sh", "/bin/busybox", ""},
      {"bin/sh", "/bin/busybox", ""},
      {"/../../bin/./sh", "/bin/busybox", ""},
      {"/bin/up", "/bin/busybox", ""},
      {"/bin/abs", "", "path does not exist: /bin/abs"},
      {"/bin/missing", "", "path does not exist: /bin/missing"},
      {"/etc/motd/x", "", "path does not exist: /etc/motd/x"},
  };
  for (const auto& c : cases) {
    auto got = ResolveContainerPathOnHost("c1", c.path);
    // A failure names the path as it was asked for: /bin/abs is reported and not the link's
    // target, /etc/passwd.
    if (*c.host) {
      ASSERT_TRUE(got.Ok()) << c.path << ": " << got.Message();
      EXPECT_EQ(*got, root_ + c.host);
    } else {
      EXPECT_EQ(got.Message(), c.failure);
    }
  }
  // The script overwrites this file on each run, so it shows the last one.
  EXPECT_EQ(ReadFile(dir_ / "docker.args"), "inspect --format {{.GraphDriver.Data.MergedDir}} -- c1\n");
  EXPECT_THAT(ReadFile(dir_ / "docker.env"), HasSubstr("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"));
  // SetUp put this variable into the test's own environment, so its absence shows that the command
  // does not inherit that environment.
  EXPECT_THAT(ReadFile(dir_ / "docker.env"), Not(HasSubstr("QUMAR_STANDIN_DIR")));
}

TEST_F(NetworkControlTest, OnlyRegularExecutablesAreAdded) {
  EXPECT_TRUE(AddContainerProcessToWhitelistWithHostPath(qumar_, "c1", "/bin/sh").Ok());
  // The rule was asked for by the link /bin/sh, but the entry names the file behind it.
  EXPECT_THAT(State(), HasSubstr("net/" + root_ + "/bin/busybox\t1\n"));
  EXPECT_EQ(AddContainerProcessToWhitelistWithHostPath(qumar_, "c1", "/etc/motd").Message(),
            "not a regular executable file: /etc/motd");
  // A directory usually has execute bits, so it is the test for a regular file that refuses this
  // one.
  EXPECT_EQ(AddContainerProcessToWhitelistWithHostPath(qumar_, "c1", "/bin").Message(),
            "not a regular executable file: /bin");
  // Fails one step earlier than the two cases above, in resolving the path, hence the different
  // text.
  EXPECT_EQ(AddContainerProcessToWhitelistWithHostPath(qumar_, "c1", "/bin/abs").Message(),
            "failed to resolve container path on host: path does not exist: /bin/abs");
  EXPECT_TRUE(RemoveContainerProcessFromWhitelistWithContainerPath(qumar_, "c1", "/bin/sh").Ok());
  // No entry is left, so the refused calls did not add one either.
  EXPECT_THAT(State(), Not(HasSubstr("net/")));
}

TEST_F(NetworkControlTest, FailuresToFindTheRootNestTheirCauses) {
  // Each layer puts its own words in front of the cause; the innermost part, "exit status 1",
  // comes from the script refusing c2.
  EXPECT_EQ(AddContainerProcessToWhitelistWithHostPath(qumar_, "c2", "/bin/sh").Message(),
            "failed to resolve container path on host: failed to get merged dir for container c2: failed to get "
            "merged dir: exit status 1");
  // Stopped by the check of the id, so docker is not run. Called directly, the resolver's text
  // lacks the outer "failed to resolve" part.
  EXPECT_EQ(ResolveContainerPathOnHost("--help", "/bin/sh").Message(),
            "failed to get merged dir for container --help: invalid container id \"--help\"");
  // Uses the real search with a name that no host should have, so the failure does not depend on
  // whether docker is installed.
  dockerBinaryFinder = [](const std::string& name) { return findBinaryInFixedDirs(name + "-pelarix-none"); };
  EXPECT_EQ(AddContainerProcessToWhitelistWithHostPath(qumar_, "c1", "/bin/sh").Message(),
            "failed to resolve container path on host: failed to get merged dir for container c1: failed to locate "
            "docker binary: binary \"docker-pelarix-none\" not found in fixed PATH \"/usr/sbin:/usr/bin:/sbin:/bin\"");
  auto sh = findBinaryInFixedDirs("sh");
  ASSERT_TRUE(sh.Ok());
  // The answer depends on the host's layout: /usr/bin is searched first, /bin is the fallback.
  EXPECT_TRUE(*sh == "/usr/bin/sh" || *sh == "/bin/sh") << *sh;
}

TEST_F(NetworkControlTest, NodePathsAndSwitches) {
  EXPECT_EQ(AddNodeProcessToWhitelist(qumar_, "/no/such/program").Message(), "path does not exist: /no/such/program");
  EXPECT_THAT(ReadFile(dir_ / "qumar/calls.log"), Not(HasSubstr("net_add"))) << "the library is not asked";
  EXPECT_TRUE(RemoveNodeProcessFromWhitelist(qumar_, "/no/such/program").Ok()) << "removal asks the library anyway";
  EXPECT_TRUE(SetNodeNetworkControlStatus(qumar_, true).Ok());
  // The arguments are the network-control sub-module, on, and the flags value, each of them 1.
  EXPECT_THAT(ReadFile(dir_ / "qumar/calls.log"), HasSubstr("qumar_set_sub_module_status(1, 1, 1) = 0"));
  EXPECT_EQ(GetNodeNetworkControlStatus(qumar_).status, 1);
  EXPECT_TRUE(SetContainerNetworkControlStatus(qumar_, "c1", true).Ok());
  EXPECT_THAT(ReadFile(dir_ / "qumar/calls.log"), HasSubstr("qumar_set_container_sub_module_status(\"c1\", 1, 1) = 0"));
  EXPECT_EQ(GetContainerNetworkControlStatus(qumar_, "c1").status, 1);
  // From here on the library answers with the injected codes, so these steps have to follow the
  // successful ones.
  dir_.Write("qumar/fail/qumar_set_container_sub_module_status", "-5");
  EXPECT_EQ(SetContainerNetworkControlStatus(qumar_, "c1", false).Message(),
            "SetContainerNetworkControlStatus failed, code: -5");
  dir_.Write("qumar/fail/qumar_get_container_sub_module_status", "-2");
  auto st = GetContainerNetworkControlStatus(qumar_, "c1");
  // The raw code stays in status beside the error, so a caller can still tell failures apart by
  // number.
  EXPECT_EQ(st.status, -2);
  EXPECT_EQ(st.err.Message(), "GetContainerNetworkControlStatus failed, code: -2");
}

}  // namespace
}  // namespace agent::qumar
