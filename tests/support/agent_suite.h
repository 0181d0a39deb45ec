// A suite of tests that start agents on a private Docker engine: one set of
// certificates for the whole suite, and the engine's socket and the test
// registry's busybox image for each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/grpc_client.h"
#include "tests/support/services.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class AgentSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_dir_ = new TempDir();
    certs_ = MakeTestCerts(certs_dir_->path().string());
  }
  static void TearDownTestSuite() { delete certs_dir_; }

  // Reads the engine of the test service `engine_service` and the
  // registry; a test fails at once when either is not running.
  void UseServices(const std::string& engine_service) {
    auto d = ServiceEnv(engine_service);
    auto r = ServiceEnv("registry");
    ASSERT_TRUE(d && r) << "the " << engine_service << " and registry test services are not running";
    engine_ = (*d)["DOCKER_HOST"];
    // An image that no test removes: the agent's own tests remove theirs
    // from the shared engine while these run.
    busybox_ = (*r)["REGISTRY_ADDR"] + "/pelarix/busybox-volumes:1";
  }

  inline static TempDir* certs_dir_ = nullptr;
  inline static TestCerts certs_;
  std::string engine_, busybox_;
};

}  // namespace testsupport
