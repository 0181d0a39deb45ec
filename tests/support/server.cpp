#include "tests/support/server.h"

#include <fmt/format.h>

#include <regex>
#include <thread>

#include "tests/support/services.h"

namespace testsupport {

std::string ServerBinary() { return BinaryDir() + "/cmd/server/server"; }

ServerUnderTest::ServerUnderTest(Options opts)
    : db_(TestDB::Options{.service = opts.db_service, .open = false}), cert_(MakeTestCert(dir_)) {
  const auto& c = db_.section();
  std::string db = fmt::format("DB: {{User: {}, Passwd: \"{}\", Host: \"{}\", DBName: {}, Charset: utf8mb4, "
                               "ParseTime: true, MaxIdleConn: 4, MaxOpenConn: 16{}}}\n",
                               c.User, c.Passwd, c.Host, c.DBName, opts.db_yaml.empty() ? "" : ", " + opts.db_yaml);
  const std::string& port = opts.port;
  const std::string& extra_yaml = opts.extra_yaml;
  config_ = fmt::format(
      "Server: {{Port: \"{}\", CertFile: {}, CertKeyFile: {}}}\n"
      "{}"
      "Log: {{Level: 0}}\n"
      "Token: {{TokenTimeout: 2, RefreshTokenTimeout: 7, SigningKey: {}}}\n"
      "Password: {{Timeout: 90, MinLength: 8, MaxLength: 32, Salt: {}, "
      "InitialPasswords: {{admin: {}, securitor: Secret-sec-1, auditor: Secret-aud-1}}}}\n"
      "Page: {{DefaultPageSize: 10, MaxPageSize: 100}}\n"
      "Monitor: {{Interval: 60}}\n"
      "Verify: {{Enable: false, Interval: 300}}\n"
      "{}\n",
      port, cert_.cert, cert_.key, db, kSigningKey, kSalt, kAdminPassword, extra_yaml);
  std::string path = dir_.Write("config.yaml", config_);
  proc_ = std::make_unique<Process>(std::vector<std::string>{ServerBinary(), "--config", path}, dir_ / "stdout",
                                    dir_ / "stderr", dir_.path().string());
  // The whole line: a reader of the log file may see a line half written,
  // and half a port number is another port.
  if (!proc_->WaitForOutput("HTTPS server listening on :", std::chrono::seconds(60))) return;
  const std::regex listening("HTTPS server listening on :(\\d+)\n");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::smatch m;
    std::string out = proc_->Out();
    if (std::regex_search(out, m, listening)) {
      port_ = std::stoi(m[1]);
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServerUnderTest::~ServerUnderTest() = default;

}  // namespace testsupport
