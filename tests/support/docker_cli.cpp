#include "tests/support/docker_cli.h"

#include <chrono>

#include <fmt/format.h>

#include "pkg/utils/command.h"
#include "pkg/utils/utils.h"

namespace testsupport {

std::string DockerCli(const std::string& host, std::vector<std::string> args, bool* ok, DockerOptions opts) {
  if (host.empty())
    args.insert(args.begin(), "docker");
  else
    args.insert(args.begin(), {"docker", "-H", host});
  auto r = utils::RunCommand(args, {.timeout = std::chrono::seconds(120), .merge_stderr = opts.merge_stderr});
  if (ok) *ok = r.Ok() && r->Success();
  if (!r.Ok()) return r.Message();
  return opts.trim ? utils::TrimSpace(r->out) : r->out;
}

std::string AgentRegistryYAML(const std::string& host, const std::string& user, const std::string& password) {
  return fmt::format(R"(Registry: {{host: "{}", username: "{}", password: "{}"}})", host, user, password);
}

std::string AgentRegistryYAML(const std::map<std::string, std::string>& registry_env) {
  return AgentRegistryYAML(registry_env.at("REGISTRY_AUTH_ADDR"), registry_env.at("REGISTRY_USER"),
                           registry_env.at("REGISTRY_PASSWORD"));
}

}  // namespace testsupport
