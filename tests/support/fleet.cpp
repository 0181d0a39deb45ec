#include "tests/support/fleet.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "pkg/utils/command.h"
#include "pkg/utils/utils.h"
#include "tests/support/docker_cli.h"
#include "tests/support/fake_agent.h"
#include "tests/support/harbor.h"
#include "tests/support/services.h"
#include "tests/support/test_agent.h"

namespace testsupport {

using namespace std::chrono_literals;

Fleet::Fleet(Options opts) {
  auto docker = ServiceEnv("dockerd");
  auto harbor = ServiceEnv("harbor");
  if (!docker || !harbor || !ovs_.ok()) {
    why_ = "the dockerd, harbor and ovs test services must be running";
    return;
  }
  engine_ = docker->at("DOCKER_HOST");
  certs_ = MakeTestCerts(dir_ / "certs");
  keys_ = MakeSM2Keys(dir_);
  bridge_ = std::make_unique<OvsBridge>(ovs_, "pxr", opts.bridge_cidr);
  if (!bridge_->ok()) {
    why_ = "the bridge could not be made";
    return;
  }

  std::string yaml = HarborServiceYAML(dir_ / "storage", keys_.public_key) + opts.server_yaml;
  if (opts.server_yaml.find("Monitor:") == std::string::npos) yaml += "Monitor: {Interval: 1}\n";
  server_ = std::make_unique<NodeServer>(certs_, yaml);
  if (!server_->Started()) {
    why_ = "the server did not start:\n" + server_->Log();
    return;
  }

  // Nodes pull from the catalogue registry with its account.
  const std::string host = harbor->at("HARBOR_URL").substr(std::string("https://").size());
  const std::string registry = AgentRegistryYAML(host, harbor->at("HARBOR_USER"), harbor->at("HARBOR_PASSWORD"));
  for (size_t i = 0; i < opts.nodes; ++i) {
    ips_.push_back(FreeLoopbackAddress());
    agents_.push_back(std::make_unique<NetnsAgent>(ovs_, certs_, std::vector<std::string>{"DOCKER_HOST=" + engine_},
                                                   registry, ips_.back(), 12380, true));
    if (!agents_.back()->up()) {
      why_ = "agent " + std::to_string(i) + " did not start:\n" + agents_.back()->Log();
      return;
    }
  }
}

Fleet::~Fleet() {
  for (const auto& name : forget_) (void)Docker({"rm", "-f", name});
  for (const auto& a : agents_) ReleaseMountsBelow(a->HostRoot());
}

std::string Fleet::Password(const std::string& user) {
  if (user == "admin") return ServerUnderTest::kAdminPassword;
  if (user == "securitor") return ServerUnderTest::kSecuritorPassword;
  if (user == "auditor") return ServerUnderTest::kAuditorPassword;
  return "";
}

std::string Fleet::Login(const std::string& user) {
  auto r = server_->Login(user, Password(user));
  return r.status == 200 && r.body.is_object() ? r.body.value("token", "") : "";
}

std::string Fleet::SignedBusybox(const std::string& name, const std::string& content) {
  // The agent sets up a container's interfaces with its "ip".
  auto image =
      WriteImageArchive(dir_ / (name + ".tar"),
                        {BusyboxLayer(), {{"etc/motd", content + name}, {"bin/ip", "->busybox"}}}, {"busybox:latest"});
  return WriteSignedUpload(dir_, name, image, keys_, false);
}

ApiReply Fleet::Upload(const std::string& token, const std::string& archive, const std::string& name,
                       const std::string& version) {
  const std::string boundary = "fleet-upload-boundary";
  return server_->CallWith(token, "POST", "/api/v1/images", nullptr,
                           {"Content-Type: multipart/form-data; boundary=" + boundary, "X-Image-Metadata-Name: " + name,
                            "X-Image-Metadata-Version: " + version, "X-Image-Metadata-Desc: uploaded by a test"},
                           MultipartBody(boundary, ReadFile(archive)));
}

std::string Fleet::Docker(std::vector<std::string> args, bool* ok) const {
  return DockerCli(engine_, std::move(args), ok, {.merge_stderr = true, .trim = true});
}

std::string Fleet::StatusAfter(uint64_t node, const std::string& name, const std::vector<std::string>& passing,
                               std::chrono::seconds limit) {
  std::string status;
  for (auto until = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(100ms)) {
    auto rows = server_->Rows("SELECT `status` FROM `cris` WHERE `node_id` = ? AND `name` = ? AND `deleted_at` IS NULL",
                              {node, name});
    status = rows.empty() ? "" : rows[0][0].Text();
    bool moving = std::find(passing.begin(), passing.end(), status) != passing.end();
    if (!moving || std::chrono::steady_clock::now() >= until) return status;
  }
}

}  // namespace testsupport
