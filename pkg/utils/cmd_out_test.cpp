/*
 * Runs real shells to check the helpers' output, error and trimming rules, then tries the address
 * line against real network setups. For the latter, the fixture makes a network namespace in
 * SetUp, the test shapes it through InNs, Address reads the answer from inside it, and TearDown
 * deletes it.
 */
#include "pkg/utils/cmd_out.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/utils/command.h"

namespace utils {
namespace {

using ::testing::HasSubstr;

TEST(CmdOutTest, OutputErrorsAndTrimming) {
  auto both = CmdOutBytes("sh", {"-c", "echo out; echo err >&2"});
  EXPECT_TRUE(both.err.Ok());
  EXPECT_EQ(both.out, "out\nerr\n");

  auto failed = CmdOutTrim("sh", {"-c", "echo ' partial '; exit 3"});
  EXPECT_EQ(failed.err.Message(), "exit status 3");
  EXPECT_EQ(failed.out, " partial \n") << "a failed run keeps its output as it was";

  // printf itself expands the escapes, so real newlines and a tab surround the word.
  EXPECT_EQ(CmdOutTrim("sh", {"-c", "printf '\\n  word \\t\\n'"}).out, "word");
  EXPECT_FALSE(CmdOutBytes("/nonexistent/program", {}).err.Ok());
}

TEST(CmdOutTest, GetByShellWantsOneWord) {
  // The "Device" row exits with status 0 and writes only to standard error, so it fails just
  // because the streams are merged and the text holds blanks.
  struct Case {
    const char* line;
    const char* out;  // nullptr: fails
    const char* error;
  } cases[] = {
      {"echo ' 10.0.0.5 '", "10.0.0.5", ""},
      {"echo 'two words'", nullptr, "output: two words invalid"},
      {"echo 'Device \"x\" does not exist.' >&2", nullptr, "invalid"},
      {"echo fine; exit 1", nullptr, "exit status 1"},
      {"true", "", ""},
  };
  for (const auto& c : cases) {
    auto r = getByShell(c.line);
    if (c.out) {
      ASSERT_TRUE(r.Ok()) << c.line << ": " << r.Message();
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_FALSE(r.Ok()) << c.line;
      EXPECT_THAT(r.Message(), HasSubstr(c.error)) << c.line;
    }
  }
}

// The address line in network namespaces of our own, with the addresses and
// routes each case needs.
class NodeAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves ns_ empty, which tells TearDown that there is nothing to delete.
    if (::getuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The process id keeps test processes running at the same time from sharing a namespace.
    ns_ = "pelarix-addr-" + std::to_string(::getpid());
    ASSERT_TRUE(Ip({"netns", "add", ns_}));
  }
  void TearDown() override {
    if (!ns_.empty()) (void)RunCommand({"ip", "netns", "del", ns_});
  }
  bool Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto r = RunCommand(args, {.merge_stderr = true});
    EXPECT_TRUE(r.Ok() && r->Success()) << (r.Ok() ? r->out : r.Message());
    return r.Ok() && r->Success();
  }
  // Splits at white space without any quoting, so no argument may contain a blank.
  bool InNs(const std::string& cmd) {
    std::vector<std::string> args{"netns", "exec", ns_};
    std::istringstream words(cmd);
    for (std::string w; words >> w;) args.push_back(w);
    return Ip(args);
  }
  // Runs the line directly instead of through NodeAddress, which would look at the host's own
  // network; the output is untrimmed, hence the newline in the expected values.
  std::string Address() {
    auto r = RunCommand({"ip", "netns", "exec", ns_, "sh", "-c", kNodeAddressCommand}, {.merge_stderr = true});
    EXPECT_TRUE(r.Ok() && r->Success());
    return r.Ok() ? r->out : "";
  }
  std::string ns_;
};

TEST_F(NodeAddressTest, FirstAddressOfTheDefaultRouteInterface) {
  ASSERT_TRUE(InNs("ip link set lo up"));
  EXPECT_EQ(Address(), "127.0.0.1\n") << "no default route: the first address of any interface";

  ASSERT_TRUE(InNs("ip link add v0 type veth peer name v1"));
  ASSERT_TRUE(InNs("ip link set v0 up"));
  ASSERT_TRUE(InNs("ip link set v1 up"));
  ASSERT_TRUE(InNs("ip -6 addr add fd00:7::5/64 dev v0 nodad"));
  // With onlink the kernel accepts a gateway that no address on v0 covers.
  ASSERT_TRUE(InNs("ip route add default via 10.77.0.1 dev v0 onlink"));
  EXPECT_EQ(Address(), "fd00:7::5\n") << "a default interface with only an IPv6 address gives that address";

  ASSERT_TRUE(InNs("ip addr add 10.77.0.5/24 dev v1"));
  // Moves the default route to v1, so v0's address must no longer be the answer.
  ASSERT_TRUE(InNs("ip route replace default via 10.77.0.1 dev v1"));
  EXPECT_EQ(Address(), "10.77.0.5\n");
}

}  // namespace
}  // namespace utils
