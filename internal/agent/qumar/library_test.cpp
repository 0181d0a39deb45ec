// The binding against our stand-in library: what each call hands the
// library, what it answers, and injected failures.
#include "internal/agent/qumar/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "tests/support/temp_dir.h"

namespace agent::qumar {
namespace {

using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::TempDir;

// Gives each test an empty directory of its own, which QUMAR_STANDIN_DIR names to the library.
// Switches and policies end up in its "state" file, calls in "calls.log", and a file under "fail/"
// forces a result, so tests can check the library from outside as well as through Module.
class QumarLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_unique<TempDir>();
    setenv("QUMAR_STANDIN_DIR", state_->path().c_str(), 1);
    // The library refuses relative and missing paths and tells files from directories, so the
    // policy calls need a real absolute file and a real directory.
    file_ = state_->Write("root/bin/sh", "#!/bin/sh\n");
    dir_ = (state_->path() / "root/bin").string();
  }
  void TearDown() override { unsetenv("QUMAR_STANDIN_DIR"); }

  // Before the first successful change this is the empty string, which the test of bad arguments
  // relies on.
  std::string State() { return ReadFile(*state_ / "state"); }
  std::string Calls() { return ReadFile(*state_ / "calls.log"); }

  std::unique_ptr<TempDir> state_;
  std::string file_, dir_;
};

// Module has no data and its methods are const, so one object can serve all tests and the
// captureless lambdas below.
const Module kModule;

struct Call {
  // Must be the library's exact function name: it is also the file name under "fail/" and the
  // start of the call's line in calls.log.
  const char* name;
  std::function<int(const std::string& file, const std::string& dir)> run;
};

// Every function of the library, with arguments it accepts.
const Call kAll[] = {
    {"qumar_get_qumar_status", [](auto&, auto&) { return kModule.GetQumarStatus(); }},
    {"qumar_set_container_qumar_status", [](auto&, auto&) { return kModule.SetContainerQumarStatus("c1", 2); }},
    {"qumar_set_container_sub_module_status",
     [](auto&, auto&) { return kModule.SetContainerSubModuleStatus("c1", 1, 1); }},
    {"qumar_get_container_sub_module_status",
     [](auto&, auto&) { return kModule.GetContainerSubModuleStatus("c1", 1); }},
    {"qumar_file_add_container_policy_by_file",
     [](auto& f, auto&) { return kModule.FileAddContainerPolicyByFile(f, 2); }},
    {"qumar_file_del_container_policy_by_file", [](auto& f, auto&) { return kModule.FileDelContainerPolicyByFile(f); }},
    {"qumar_exec_set_file_xattr", [](auto& f, auto&) { return kModule.ExecSetFileXattr(f); }},
    {"qumar_exec_remove_file_xattr", [](auto& f, auto&) { return kModule.ExecRemoveFileXattr(f); }},
    {"qumar_exec_set_dir_xattr", [](auto&, auto& d) { return kModule.ExecSetDirXattr(d); }},
    {"qumar_exec_remove_dir_xattr", [](auto&, auto& d) { return kModule.ExecRemoveDirXattr(d); }},
    {"qumar_get_sub_module_status", [](auto&, auto&) { return kModule.GetSubModuleStatus(1); }},
    {"qumar_set_sub_module_status", [](auto&, auto&) { return kModule.SetSubModuleStatus(1, 1, 1); }},
    {"qumar_net_add_container_policy_by_file", [](auto& f, auto&) { return kModule.NetAddContainerPolicyByFile(f); }},
    {"qumar_net_del_container_policy_by_file", [](auto& f, auto&) { return kModule.NetDelContainerPolicyByFile(f); }},
};

// Walks one module through its life: untouched, switched on and filled with policies, emptied
// again, then with the master switch off. The steps build on each other, so their order matters.
TEST_F(QumarLibraryTest, SwitchesPoliciesAndMarksAreKeptAndReadBack) {
  // A fresh module: on, with every switch off.
  EXPECT_GT(kModule.GetQumarStatus(), 0);
  EXPECT_EQ(kModule.GetSubModuleStatus(1), 0);
  EXPECT_EQ(kModule.GetContainerSubModuleStatus("c1", 1), 0);

  EXPECT_EQ(kModule.SetContainerQumarStatus("c1", 4), 0);
  EXPECT_EQ(kModule.SetContainerSubModuleStatus("c1", 1, 1), 0);
  EXPECT_EQ(kModule.GetContainerSubModuleStatus("c1", 1), 1);
  EXPECT_EQ(kModule.GetContainerSubModuleStatus("c2", 1), 0) << "containers have their own switches";
  EXPECT_EQ(kModule.SetSubModuleStatus(1, 1, 1), 0);
  EXPECT_EQ(kModule.GetSubModuleStatus(1), 1);
  EXPECT_EQ(kModule.FileAddContainerPolicyByFile(file_, 1), 0);
  EXPECT_EQ(kModule.ExecSetFileXattr(file_), 0);
  EXPECT_EQ(kModule.ExecSetDirXattr(dir_), 0);
  EXPECT_EQ(kModule.NetAddContainerPolicyByFile(file_), 0);

  // Each entry is a key, a tab and a value. The newline added in the check ends the value, so a
  // status of 40 would not pass for "container/c1/qumar\t4".
  std::string state = State();
  for (const std::string& line :
       std::vector<std::string>{"container/c1/qumar\t4", "container/c1/sub/1\t1", "sub/1\t1", "file/" + file_ + "\t1",
                                "exec-file/" + file_ + "\t1", "exec-dir/" + dir_ + "\t1", "net/" + file_ + "\t1"})
    EXPECT_THAT(state, HasSubstr(line + "\n"));

  EXPECT_EQ(kModule.FileDelContainerPolicyByFile(file_), 0);
  EXPECT_EQ(kModule.ExecRemoveFileXattr(file_), 0);
  EXPECT_EQ(kModule.ExecRemoveDirXattr(dir_), 0);
  EXPECT_EQ(kModule.NetDelContainerPolicyByFile(file_), 0);
  // The path of file_ is part of three keys, "file/", "exec-file/" and "net/", so one search
  // covers three of the removals.
  EXPECT_THAT(State(), ::testing::Not(HasSubstr(file_)));

  // With the master switch off a sub-module reports 3.
  state_->Write("state", "qumar\t0\n");
  EXPECT_EQ(kModule.GetQumarStatus(), 0);
  EXPECT_EQ(kModule.GetSubModuleStatus(1), 3);

  // The log shows the library's own argument order. The id stands first here although the shim
  // takes it last, which proves that the shim puts it back.
  EXPECT_THAT(Calls(), HasSubstr("qumar_set_container_sub_module_status(\"c1\", 1, 1) = 0\n"));
  EXPECT_THAT(Calls(), HasSubstr("qumar_file_add_container_policy_by_file(\"" + file_ + "\", 1) = 0\n"));
}

// Each case spoils a single argument and keeps the others acceptable, so the failure can be put
// down to that argument. Container status 1, for one, lies between the accepted 0 and 2.
TEST_F(QumarLibraryTest, ArgumentsOutsideTheirValuesFail) {
  struct Case {
    const char* name;
    std::function<int()> run;
  } cases[] = {
      {"container status 1", [] { return kModule.SetContainerQumarStatus("c1", 1); }},
      {"empty container id", [] { return kModule.SetContainerQumarStatus("", 2); }},
      {"sub-module 3", [] { return kModule.SetContainerSubModuleStatus("c1", 3, 1); }},
      {"switch 2", [] { return kModule.SetSubModuleStatus(1, 2, 1); }},
      {"protection mode 3", [this] { return kModule.FileAddContainerPolicyByFile(file_, 3); }},
      {"relative path", [] { return kModule.ExecSetFileXattr("bin/sh"); }},
      {"missing file", [this] { return kModule.NetAddContainerPolicyByFile(dir_ + "/none"); }},
      {"file marked as directory", [this] { return kModule.ExecSetDirXattr(file_); }},
      {"directory marked as file", [this] { return kModule.ExecSetFileXattr(dir_); }},
  };
  // Any negative code will do; the test does not tie itself to a particular one.
  for (const auto& c : cases) EXPECT_LT(c.run(), 0) << c.name;
  EXPECT_EQ(State(), "") << "failed calls change nothing";
}

TEST_F(QumarLibraryTest, InjectedFailuresAnswerTheirCodeAndChangeNothing) {
  // The order of kAll counts, since the second call of each pass takes effect. The container
  // switch is set to 1 before it is read, and each policy or mark is added before it is removed.
  for (const auto& c : kAll) {
    SCOPED_TRACE(c.name);
    state_->Write(std::string("fail/") + c.name, "-3\n");
    // Taken anew in each pass, because the successful call of the pass before may have changed the
    // state.
    std::string before = State();
    EXPECT_EQ(c.run(file_, dir_), -3);
    EXPECT_EQ(State(), before);
    // In this test the function has run just once so far, with the injected failure, so its line
    // shows that failed calls are logged too.
    EXPECT_THAT(Calls(), HasSubstr(std::string(c.name) + "("));
    // The injected code holds as long as the file exists, so it has to go before the second call.
    std::filesystem::remove(*state_ / (std::string("fail/") + c.name));
    // Not compared with 0, because readers answer a state: the container switch, set two passes
    // into the loop, reads 1.
    EXPECT_GE(c.run(file_, dir_), 0) << "works again once the failure is taken away";
  }
  state_->Write("fail/qumar_get_sub_module_status", "2");
  EXPECT_EQ(kModule.GetSubModuleStatus(1), 2) << "any value can be injected, invalid states included";
}

TEST_F(QumarLibraryTest, WithoutTheModuleEveryCallFails) {
  // Undoes SetUp in the middle of the process, so this also shows that the library notices the
  // change after it was loaded. The second unsetenv in TearDown does no harm.
  unsetenv("QUMAR_STANDIN_DIR");
  for (const auto& c : kAll) EXPECT_EQ(c.run(file_, dir_), -3) << c.name;
}

}  // namespace
}  // namespace agent::qumar
