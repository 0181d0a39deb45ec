// The server program started by a test: a private directory, a throwaway
// certificate, a configuration with test secrets, a private schema on the
// mariadb test service, and the port it listens on.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/harbor.h"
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
  static constexpr const char* kSecuritorPassword = "Secret-sec-1";
  static constexpr const char* kAuditorPassword = "Secret-aud-1";

  struct Options {
    std::string port = "0";  // the listener's port; "0": any free one
    // Sections the base does not have; a section Monitor or Verify here
    // replaces the base's (any other repeated key would be ignored).
    std::string extra_yaml;
    std::string db_yaml;                 // more keys of section DB, such as "QueryTimeout: 2s"
    std::string server_yaml;             // more keys of section Server, such as "AgentServerName: a"
    std::string db_service = "mariadb";  // the test service holding the schema
  };
  // Writes the configuration and starts the server; Started() tells whether
  // it listens. Without a section Registry in `extra_yaml`, the server's
  // registry is a stand-in of its own.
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
  // A pool of its own on the server's schema, to look at what the server stored.
  errcode::Expected<std::shared_ptr<storage::db::DB>> OpenSchema() const;
  HttpsClient Client() const { return HttpsClient(port_, cert_.cert); }
  // A client whose connections come from `local_ip` (of 127/8).
  HttpsClient ClientFrom(const std::string& local_ip) const { return HttpsClient(port_, cert_.cert, local_ip); }
  // The configuration text that was written.
  const std::string& config() const { return config_; }
  // Ends the server at once, as a crash would, and starts it again on the
  // same port, schema and configuration; Started() tells whether it listens.
  void Restart();

 private:
  void Launch(const std::string& config_path, const std::string& tag);
  int restarts_ = 0;

  TempDir dir_;
  std::unique_ptr<PrivateHarbor> harbor_;
  TestDB db_;
  TestCert cert_;
  std::string config_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

// The path of the built server program.
std::string ServerBinary();

}  // namespace testsupport
