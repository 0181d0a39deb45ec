#include "tests/support/harbor.h"

#include <regex>
#include <thread>

#include <fmt/format.h>

#include "pkg/utils/base64.h"
#include "tests/support/services.h"

namespace testsupport {

// The certificate is written into dir_, so dir_ must stay declared before cert_.
PrivateHarbor::PrivateHarbor() : cert_(MakeTestCert(dir_)) {
  dir_.Write("account", "admin:private-harbor-password");
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{BinaryDir() + "/platform/harbor/harbor-standin", "--cert", cert_.cert, "--key",
                               cert_.key, "--registry", "http://127.0.0.1:9", "--account-file", dir_ / "account"},
      dir_ / "stdout", dir_ / "stderr", dir_.path().string());
  // With no line of output in time, port_ stays 0 and Started() reports false.
  if (!proc_->WaitForOutput("\n", std::chrono::seconds(30))) return;
  std::smatch m;
  std::string out = proc_->Out();
  // For example, "listening on :41234" followed by a newline sets port_ to 41234.
  if (std::regex_search(out, m, std::regex("listening on :(\\d+)\n"))) port_ = std::stoi(m[1]);
}

PrivateHarbor::~PrivateHarbor() = default;

std::string PrivateHarbor::RegistryYAML() const {
  return fmt::format(
      "Registry: {{ServerURL: \"https://127.0.0.1:{}\", ServerCACertPath: {}, ServerAuth: {}, StorageDir: {}}}\n",
      port_, cert_.cert, utils::Base64Encode("admin:private-harbor-password"), StorageDir());
}

std::string PrivateHarbor::StorageDir() const { return dir_ / "storage"; }

std::string HarborServiceYAML(const std::string& storage_dir, const std::string& key) {
  auto env = ServiceEnv("harbor");
  if (!env) return "";
  return fmt::format(
      "Registry: {{ServerURL: \"{}\", ServerCACertPath: {}, ServerAuth: {}, StorageDir: {}, "
      "VerifySignPublicKeyPath: {}, ProjectPublic: library, ProjectSecurity: security}}\n",
      (*env)["HARBOR_URL"], (*env)["HARBOR_CA"], (*env)["HARBOR_AUTH"], storage_dir, key);
}

}  // namespace testsupport
