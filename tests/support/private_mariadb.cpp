/*
 * Runs a MariaDB server through a shell script and freezes it with signals. Start reads the
 * process id and port that the script published; Freeze, Thaw and Stop act on that id, and a later
 * Start asks for that port again.
 */
#include "tests/support/private_mariadb.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/services.h"

namespace testsupport {

PrivateMariaDB::PrivateMariaDB() : name_("mariadb_private_" + std::to_string(::getpid())) { Start(); }

PrivateMariaDB::~PrivateMariaDB() {
  // A frozen server cannot react to a shutdown, so it is woken before the script stops it.
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  Script("stop");
}

int PrivateMariaDB::Script(const std::string& cmd, const std::string& env) {
  std::string dir = std::string(std::getenv("PELARIX_TEST_SERVICES")) + "/" + name_;
  return std::system(
      (env + " " + SourceDir() + "/tests/services/mariadb.sh " + cmd + " " + dir + " >/dev/null").c_str());
}

bool PrivateMariaDB::Start() {
  // The data directory is the test's, so a stop keeps it; the port of the
  // first start is asked for again.
  std::string env = "MARIADB_DATA_DIR=" + data_.path().string();
  if (!port_.empty()) env += " MARIADB_PORT=" + port_;
  running_ = Script("start", env) == 0;
  // Cleared first, so that a failed start does not leave the id of an earlier server behind.
  pid_ = -1;
  if (auto e = ServiceEnv(name_)) {
    pid_ = std::stoi(e->at("MYSQL_PID"));
    port_ = e->at("MYSQL_PORT");
  }
  return Started();
}

bool PrivateMariaDB::Stop() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  bool ok = Script("stop") == 0;
  running_ = false;
  pid_ = -1;
  return ok;
}

bool PrivateMariaDB::Freeze() {
  // The check matters because kill() with zero or a negative id signals whole groups of processes.
  if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
  // A stop signal takes effect a little later.
  for (int i = 0; i < 500; ++i) {
    if (AllThreadsStopped()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool PrivateMariaDB::Thaw() { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }

bool PrivateMariaDB::AllThreadsStopped() const {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    std::string stat = ReadFile(task.path().string() + "/stat");
    // The name in parentheses may itself contain ")", so the last one is searched. In "123 (maria)
    // T 1" it is at 10 and the state at 12.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
  }
  return !ec;
}

}  // namespace testsupport
