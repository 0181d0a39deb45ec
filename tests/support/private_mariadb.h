// A MariaDB server of one test's own (tests/services/mariadb.sh on a state
// directory of its own), which the test may freeze, stop and start again
// without disturbing the tests that share the common one. Its data outlives
// a stop, and a start comes back on the same port, so a server under test
// finds its schema again.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

class PrivateMariaDB {
 public:
  PrivateMariaDB();
  ~PrivateMariaDB();
  PrivateMariaDB(const PrivateMariaDB&) = delete;
  PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

  bool Started() const { return running_ && pid_ > 0; }
  // The service name a test passes where a service is named
  // (ServerUnderTest::Options::db_service, TestDB::Options::service).
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  // SIGSTOP: the server keeps its connections and port but answers nothing.
  // True once every thread of it has stopped.
  bool Freeze();
  bool Thaw();  // SIGCONT
  // A clean shutdown: connections are closed and the port refuses. True
  // when it has ended.
  bool Stop();
  // Starts it again on its data and port; true when it answers.
  bool Start();

 private:
  int Script(const std::string& cmd, const std::string& env = "");
  bool AllThreadsStopped() const;

  std::string name_;
  TempDir data_;
  std::string port_;
  bool running_ = false;
  pid_t pid_ = -1;
};

}  // namespace testsupport
