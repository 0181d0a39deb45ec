/*
 * Builds a server configuration as text, starts the program on it and finds out which port it
 * took. The schema's connection data, the certificate paths and the registry section must exist
 * first, since they are written into config_. Launch then watches the program's output and sets
 * port_ once the listening line is complete. Restart takes the stored text and port and goes
 * through Launch again, so the new process meets the same schema and certificate.
 */
#include "tests/support/server.h"

#include <fmt/format.h>

#include <csignal>
#include <regex>
#include <thread>

#include "tests/support/services.h"

namespace testsupport {

std::string ServerBinary() { return BinaryDir() + "/cmd/server/server"; }

ServerUnderTest::ServerUnderTest(Options opts)
    : db_(TestDB::Options{.service = opts.db_service, .open = false}), cert_(MakeTestCert(dir_)) {
  std::string registry;
  if (opts.extra_yaml.find("Registry:") == std::string::npos) {
    harbor_ = std::make_unique<PrivateHarbor>();
    registry = harbor_->RegistryYAML();
  }
  const auto& c = db_.section();
  std::string db = fmt::format(
      "DB: {{User: {}, Passwd: \"{}\", Host: \"{}\", DBName: {}, Charset: utf8mb4, "
      "ParseTime: true, MaxIdleConn: 4, MaxOpenConn: 16{}}}\n",
      c.User, c.Passwd, c.Host, c.DBName, opts.db_yaml.empty() ? "" : ", " + opts.db_yaml);
  const std::string& port = opts.port;
  const std::string& extra_yaml = opts.extra_yaml;
  // Gives the base text of a section, or an empty text when extra_yaml has that key at the start
  // of a line, so the key is written once. "Monitor: {...}" counts as the very first text or after
  // a line break; an indented one does not.
  auto section = [&extra_yaml](const std::string& name, const std::string& base) {
    bool replaced = extra_yaml.rfind(name + ":", 0) == 0 || extra_yaml.find("\n" + name + ":") != std::string::npos;
    return replaced ? std::string() : base;
  };
  config_ = fmt::format(
      "Server: {{Port: \"{}\", CertFile: {}, CertKeyFile: {}{}}}\n"
      "{}"
      "Log: {{Level: 0}}\n"
      "Token: {{TokenTimeout: 2, RefreshTokenTimeout: 7, SigningKey: {}}}\n"
      "Password: {{Timeout: 90, MinLength: 8, MaxLength: 32, Salt: {}, "
      "InitialPasswords: {{admin: {}, securitor: {}, auditor: {}}}}}\n"
      "Page: {{DefaultPageSize: 10, MaxPageSize: 100}}\n"
      "{}"
      "{}"
      "{}{}\n",
      port, cert_.cert, cert_.key, opts.server_yaml.empty() ? "" : ", " + opts.server_yaml, db, kSigningKey, kSalt,
      kAdminPassword, kSecuritorPassword, kAuditorPassword, section("Monitor", "Monitor: {Interval: 60}\n"),
      section("Verify", "Verify: {Enable: false, Interval: 300}\n"), registry, extra_yaml);
  Launch(dir_.Write("config.yaml", config_), "");
}

void ServerUnderTest::Launch(const std::string& path, const std::string& tag) {
  // Cleared first, so Started() is false when the program does not come up, on a restart too.
  port_ = 0;
  proc_ = std::make_unique<Process>(std::vector<std::string>{ServerBinary(), "--config", path}, dir_ / ("stdout" + tag),
                                    dir_ / ("stderr" + tag), dir_.path().string());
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

void ServerUnderTest::Restart() {
  // Taken before Launch sets port_ back to 0.
  const int port = port_;
  proc_->Signal(SIGKILL);
  (void)proc_->Wait(std::chrono::seconds(10));
  std::string config = config_;
  // Must match the text the constructor writes. With port 40123 the section then begins Server:
  // {Port: "40123"; a configuration with a fixed port has no match and keeps its own.
  const std::string from = "Server: {Port: \"0\"";
  if (size_t at = config.find(from); at != std::string::npos)
    config.replace(at, from.size(), "Server: {Port: \"" + std::to_string(port) + "\"");
  Launch(dir_.Write("config-restart.yaml", config), "-restart-" + std::to_string(++restarts_));
}

// Members go in reverse order of declaration: the process first, then the certificate, the schema
// and the registry, and the directory last.
ServerUnderTest::~ServerUnderTest() = default;

errcode::Expected<std::shared_ptr<storage::db::DB>> ServerUnderTest::OpenSchema() const {
  auto opts = storage::db::ConnOptionsFor(db_.section(), db_.schema());
  if (!opts) return opts.Err();
  return storage::db::DB::Open(*opts);
}

}  // namespace testsupport
