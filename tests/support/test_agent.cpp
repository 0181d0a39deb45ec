/*
 * Starts an agent program for a test and cleans up mounts a volume test may leave on the machine.
 * The constructor builds the configuration text, puts the files in place and only then starts the
 * process, because the agent may read them as it starts. The result of waiting for the port is
 * kept in up_ and not thrown, so a test has to check up() before it uses the channel.
 */
#include "tests/support/test_agent.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/utils/command.h"
#include "pkg/utils/utils.h"

#include "tests/support/agent_config.h"
#include "tests/support/services.h"

namespace testsupport {

void ReleaseMountsBelow(const std::string& root) {
  auto run = [](std::vector<std::string> argv) {
    auto r = utils::RunCommand(argv, {.timeout = std::chrono::seconds(60), .merge_stderr = true});
    return r.Ok() ? r->out : std::string();
  };
  std::vector<std::string> mounts;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, fsroot, point;
    // In mountinfo the fifth field is the mount point; the four before it are read only to reach
    // it.
    f >> id >> parent >> dev >> fsroot >> point;
    if (utils::IsWithin(root, point)) mounts.push_back(point);
  }
  // Sorting puts a parent before what lies below it, so the reverse walk unmounts /r/a/b before
  // /r/a.
  std::sort(mounts.begin(), mounts.end());
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) run({"umount", "-l", *it});
  // With an error code a missing root simply ends the walk. It comes after the unmounts because a
  // mounted file system keeps its loop device busy.
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "disk.img") continue;
    std::istringstream lines(run({"losetup", "-j", it->path().string()}));
    // losetup -j prints lines such as "/dev/loop0: ...", so the device is the text before the
    // first colon.
    for (std::string line; std::getline(lines, line);)
      if (auto colon = line.find(':'); colon != std::string::npos) run({"losetup", "-d", line.substr(0, colon)});
  }
}

TestAgent::TestAgent(const TestCerts& certs, TestAgentOptions opts) : port_(FreePort()) {
  std::string yaml = AgentConfigYaml(
      certs, port_,
      opts.registry + "\n" + opts.extra + "\nServer: {IP: 127.0.0.1, Port: \"" + opts.server_port + "\"}");
  std::filesystem::create_directories(dir_.path() / "host");
  for (const auto& [path, content] : opts.files) dir_.Write(path, content);
  if (!opts.docker_host.empty()) opts.env.push_back("DOCKER_HOST=" + opts.docker_host);
  process_ = std::make_unique<AgentProcess>(BinaryDir() + "/cmd/agent/agent", dir_.path().string(),
                                            dir_.Write("agent.yaml", yaml), opts.env);
  up_ = process_->WaitListening(port_);
  channel_ = TlsChannel(port_, certs.ca, certs.client_crt, certs.client_key);
}

}  // namespace testsupport
