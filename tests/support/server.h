// The server program started by a test: a private directory, a throwaway
// certificate, a configuration with test secrets, a private schema on the
// mariadb test service, and the port it listens on.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/https.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace testsupport {

class ServerUnderTest {
 public:
  static constexpr const char* kSigningKey = "test-signing-key-7f3a";
  static constexpr const char* kSalt = "test-salt-91c2";
  static constexpr const char* kAdminPassword = "Secret-admin-1";

  struct Options {
    std::string port = "0";   // the listener's port; "0": any free one
    std::string extra_yaml;   // sections the base does not have (a repeated key would be ignored)
    std::string db_yaml;      // more keys of section DB, such as "QueryTimeout: 2s"
    std::string db_service = "mariadb";  // the test service holding the schema
  };
  // Writes the configuration and starts the server; Started() tells whether
  // it listens.
  explicit ServerUnderTest(Options opts);
  explicit ServerUnderTest(const std::string& port = "0", const std::string& extra_yaml = "")
      : ServerUnderTest(Options{.port = port, .extra_yaml = extra_yaml}) {}
  ~ServerUnderTest();

  bool Started() const { return port_ > 0; }
  int port() const { return port_; }
  Process& process() { return *proc_; }
  const TempDir& dir() const { return dir_; }
  const TestCert& cert() const { return cert_; }
  TestDB& db() { return db_; }
  HttpsClient Client() const { return HttpsClient(port_, cert_.cert); }
  // The configuration text that was written.
  const std::string& config() const { return config_; }

 private:
  TempDir dir_;
  TestDB db_;
  TestCert cert_;
  std::string config_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

// The path of the built server program.
std::string ServerBinary();


}  // namespace testsupport
