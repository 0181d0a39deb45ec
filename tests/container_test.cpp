// The container life cycle through the server's web API, carried out by a
// real agent program on a private Docker engine with images of a private
// registry: install, run, stop, restart, upgrade and uninstall, the
// security policy as the security-module stand-in received it, the audit
// rows, the digest check and the command-line routes.
#include <crypt.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "internal/server/service/auth/token.h"
#include "pkg/storage/db/models/image.h"
#include "pkg/utils/command.h"
#include "tests/support/docker_cli.h"
#include "tests/support/fake_agent.h"
#include "tests/support/harbor.h"
#include "tests/support/image_archive.h"
#include "tests/support/node_env.h"
#include "tests/support/services.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::NodeServer;
using testsupport::RealAgent;

// Answers are compared with this text as a whole, so key order and spacing count as well as the
// code.
constexpr const char* kOk = R"({"code":0,"msg":"成功"})";
// SetUp writes this code into the server's configuration and CommandLineRoutes hashes it into its
// signatures; both sides must use the same text.
constexpr const char* kCliCode = "cli-test-code";

// Appends a number from 0 to 99999999, without leading zeros. The engine is a running service that
// outlives a test, so a fixed name could meet a container left by another run. A clash is
// unlikely, not impossible.
std::string Unique(const std::string& prefix) { return prefix + std::to_string(std::random_device{}() % 100000000); }

// A bcrypt hash of `text`; a `cost` other than 4 is written into its
// head, as a client could send it.
std::string Bcrypt(const std::string& text, int cost) {
  // The hash is computed at cost 4, the lowest bcrypt takes, so building a signature costs next to
  // nothing. The null pointer leaves it to the library to fetch random bytes for the salt.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt)) return "";
  crypt_data data{};
  const char* out = crypt_rn(text.c_str(), salt, &data, sizeof data);
  std::string h = out ? out : "";
  // A bcrypt hash has 60 characters: "$2b$" at 0 to 3, then two cost digits at 4 and 5. With cost
  // 31 "$2b$04$" becomes "$2b$31$"; a cost below 10 gets its leading zero so the length stays 60.
  // Salt and digest still belong to cost 4, so a rewritten hash does not match its text.
  if (h.size() == 60 && cost != 4) h.replace(4, 2, (cost < 10 ? "0" : "") + std::to_string(cost));
  return h;
}

// Gives each test its own server, agent, node row and two catalogue versions of one image. The
// Docker engine is shared, so whatever a test starts there has to be listed in created_ for
// TearDown to remove it.
class ContainerTest : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the certificates go to server and agent, the agent
  // wants the server's port, the node is registered once its agent is up, and the images need the
  // database and the engine.
  void SetUp() override {
    auto d = testsupport::ServiceEnv("dockerd");
    auto r = testsupport::ServiceEnv("registry");
    // Both results are dereferenced below. A failed ASSERT leaves SetUp at once; the test body is
    // then skipped, while TearDown still runs with an empty created_.
    ASSERT_TRUE(d && r) << "the dockerd and registry test services are not running";
    engine_ = d->at("DOCKER_HOST");
    const auto& reg = *r;
    v1_ref_ = reg.at("REGISTRY_ADDR") + "/pelarix/busybox-app:1";
    v2_ref_ = reg.at("REGISTRY_ADDR") + "/pelarix/busybox-app:2";
    certs_ = testsupport::MakeTestCerts(certs_dir_.path().string());
    // The name in CriNameList is the one RouteChecks tries to install and expects to be refused.
    srv_ = std::make_unique<NodeServer>(certs_,
                                        std::string("CliAccessCode: ") + kCliCode + "\nCriNameList: [pelarix-sys]\n");
    ASSERT_TRUE(srv_->Started()) << srv_->Log();
    // The agent gets this address and the node is registered under the same one. CommandLineRoutes
    // also sends its requests from it, since those URLs name no node.
    ip_ = testsupport::FreeLoopbackAddress();
    agent_ = std::make_unique<RealAgent>(certs_, ip_, srv_->srv().port(), testsupport::AgentRegistryYAML(reg), engine_);
    ASSERT_TRUE(agent_->up()) << agent_->Log();
    auto made = srv_->Call("POST", "/api/v1/nodes", {{"name", Unique("node")}, {"ip", ip_}});
    ASSERT_EQ(made.status, 200) << made.text;
    node_ = made.body["id"];
    image_ = Unique("busybox");
    // Both versions share one catalogue name, which lets a test upgrade from tag 1 to tag 2.
    // Digest also pulls the references, so both images are on the engine before a test starts.
    AddImage(image_, "1", v1_ref_, Digest(v1_ref_));
    AddImage(image_, "2", v2_ref_, Digest(v2_ref_));
  }
  // Names without a container make the removal fail, and that result is ignored on purpose: a test
  // may have uninstalled its container or never run it.
  void TearDown() override {
    for (const auto& name : created_) Docker({"rm", "-f", name});
  }

  // Trimming matters to Digest, which keeps everything after the '@' and would otherwise carry
  // Docker's final newline into the catalogue. A caller that passes no `ok` does not learn of a
  // failure.
  std::string Docker(std::vector<std::string> args, bool* ok = nullptr) {
    return testsupport::DockerCli(engine_, std::move(args), ok, {.trim = true});
  }
  // The registry's digest of a reference, as the engine records it.
  std::string Digest(const std::string& ref) {
    // The pull has to come first: the engine records a repository digest for an image it has
    // exchanged with a registry.
    Docker({"pull", ref});
    std::string repo = Docker({"image", "inspect", "--format", "{{index .RepoDigests 0}}", ref});
    // From "host/pelarix/busybox-app@sha256:ab" this keeps "sha256:ab". Without an '@' the result
    // is empty, and an image with an empty digest is refused at run, as the digest test shows.
    auto at = repo.find('@');
    return at == std::string::npos ? "" : repo.substr(at + 1);
  }
  // Writes the catalogue row straight into the database, with the states set by hand that make the
  // image installable. PipelineTest takes the long way through the upload instead.
  void AddImage(const std::string& name, const std::string& version, const std::string& ref,
                const std::string& digest) {
    storage::db::models::Image i;
    i.Name = name;
    i.Version = version;
    i.RegistryUrl = ref;
    i.ArtifactDigest = digest;
    i.Status = "completed";
    i.ApproveStatus = "finished";
    // A failed ASSERT in a helper returns from the helper; the caller carries on.
    ASSERT_TRUE(i.Create(srv_->db()).Ok());
  }
  // Docker prints an array even for one object, so the first element is returned. A failed inspect
  // or unreadable output gives a null value, which tests use as proof that a container is gone.
  // Indexing that null, as in ["State"]["Running"], yields null again, so a comparison fails
  // instead of throwing.
  json Inspect(const std::string& what) {
    bool ok = false;
    std::string out = Docker({"inspect", what}, &ok);
    json j = ok ? json::parse(out, nullptr, false) : json();
    return j.is_array() && !j.empty() ? j[0] : json();
  }
  // Reads the whole log anew on each call. It grows over the test, so a check has to name the
  // container id to tell one run's calls from another's.
  std::string Calls() {
    std::ifstream f(agent_->dir() + "/calls.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string Base(const std::string& name) { return "/api/v1/containers/" + name + "/nodes/" + std::to_string(node_); }
  // The container's live row: status, Docker id, image tag, registry image.
  std::vector<std::string> Row(const std::string& name) {
    // Callers index the result by position, 0 to 3, in the order of the SELECT. Without a live row
    // the vector is empty, so an index is valid only where the test knows the row exists.
    auto rows = srv_->Rows(
        "SELECT `status`, `container_id`, `image_tag`, `registry_image` FROM `cris` WHERE `node_id` = ? AND `name` = ? "
        "AND `deleted_at` IS NULL",
        {node_, name});
    if (rows.empty()) return {};
    return {rows[0][0].Text(), rows[0][1].Text(), rows[0][2].Text(), rows[0][3].Text()};
  }
  // Waits until the row's status is not `from` any more.
  std::string StatusAfter(const std::string& name, const std::string& from, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto r = Row(name);
      // A missing row counts as not changed yet and is polled again, so this cannot be used to
      // wait for a deletion.
      if (!r.empty() && r[0] != from) return r[0];
      std::this_thread::sleep_for(100ms);
    }
    // On timeout the old status comes back, so the caller's comparison fails and shows the state
    // in which the row got stuck.
    return from;
  }
  // The request is answered before the node has done the work; the row stands at "installing"
  // until then. A finished install ends as "stopped", because installing does not start the
  // container.
  void Install(const std::string& name, const std::string& version = "1") {
    // Noted before the request, so that TearDown also covers an install that fails halfway.
    created_.push_back(name);
    // The field registry_image must be present, or the route answers 400, but its value is not
    // used: the row gets the reference stored in the catalogue.
    auto r = srv_->Call("POST", "/api/v1/containers/nodes/" + std::to_string(node_),
                        {{"image_name", image_}, {"image_tag", version}, {"name", name}, {"registry_image", "unused"}});
    ASSERT_EQ(r.text, kOk) << srv_->Log();
    ASSERT_EQ(StatusAfter(name, "installing"), "stopped") << srv_->Log();
  }
  // The operation types of the audit rows naming the container, oldest
  // first, once `want` of them are written.
  std::vector<std::string> Audits(const std::string& name, size_t want) {
    // An audit row may appear after the answer to its request, so this polls up to 100 times at
    // 100 ms, about 10 s. The list is rebuilt in each round to avoid duplicates, and a timeout
    // returns what was found. An entry reads "type:result".
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      for (const auto& r :
           srv_->Rows("SELECT `operation_type`, `result` FROM `audits` WHERE `object_name` = ? ORDER BY `id`", {name}))
        out.push_back(r[0].Text() + ":" + r[1].Text());
      if (out.size() >= want) break;
      std::this_thread::sleep_for(100ms);
    }
    return out;
  }

  // Members are destroyed in reverse order: the agent goes first, then the server, and the
  // certificate directory last, after both of its users.
  testsupport::TempDir certs_dir_;
  testsupport::TestCerts certs_;
  std::string engine_, v1_ref_, v2_ref_, ip_, image_;
  std::unique_ptr<NodeServer> srv_;
  std::unique_ptr<RealAgent> agent_;
  uint64_t node_ = 0;
  // Container names on the shared engine for TearDown to remove; a name may appear twice.
  std::vector<std::string> created_;
};

// One container name passes through all its states, and each step starts from the state the
// previous one left. The Docker ids are kept as first, second and third, because the log and the
// rows are checked by id.
TEST_F(ContainerTest, InstallRunStopRestartUpgradeUninstall) {
  const std::string name = Unique("app");
  Install(name);
  auto row = Row(name);
  EXPECT_EQ(row[1], "") << "no Docker container before the first run";
  EXPECT_EQ(row[3], v1_ref_);
  EXPECT_EQ(srv_->Rows("SELECT `value` FROM `cri_environments` e JOIN `cris` c ON c.id = e.container_id "
                       "WHERE c.name = ? AND e.`key` = 'UUID'",
                       {name})
                .size(),
            1u);

  // A protected key file and a whitelisted program, as the settings store
  // them.
  srv_->Exec(
      "INSERT INTO `container_files` (`created_at`, `updated_at`, `node_id`, `name`, `container_id`, "
      "`absolute_path`, `modify_protection`) VALUES (NOW(), NOW(), ?, ?, '', '/bin/busybox', 1)",
      {node_, name});
  // Both rows are stored with an empty container_id, since no Docker container exists yet. The run
  // has to fill in the new id, which is checked below.
  srv_->Exec(
      "INSERT INTO `container_procs` (`created_at`, `updated_at`, `node_id`, `name`, `container_id`, "
      "`absolute_path`) VALUES (NOW(), NOW(), ?, ?, '', '/bin/sh')",
      {node_, name});

  // Run: the container runs on the engine and its policy is switched on.
  ASSERT_EQ(srv_->Call("POST", Base(name) + "/run").text, kOk) << srv_->Log() << agent_->Log();
  row = Row(name);
  EXPECT_EQ(row[0], "running");
  // A stop removes the container and the row moves on to another id, so this one is kept for the
  // checks after the stop.
  const std::string first = row[1];
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Inspect(name)["State"]["Running"], true);
  EXPECT_THAT(Calls(), HasSubstr("qumar_set_container_qumar_status(\"" + first + "\", 2) = 0"));
  // The part [^)]* keeps the match inside one call's argument list, so the path cannot come from a
  // later line of the log.
  EXPECT_THAT(Calls(), ::testing::ContainsRegex("qumar_file_add_container_policy_by_file\\([^)]*/bin/busybox"));
  EXPECT_EQ(srv_->Rows("SELECT `container_id` FROM `container_files` WHERE `name` = ?", {name})[0][0].Text(), first);
  EXPECT_EQ(srv_->Rows("SELECT `container_id` FROM `container_procs` WHERE `name` = ?", {name})[0][0].Text(), first);
  EXPECT_EQ(
      srv_->Rows("SELECT `container_id` FROM `container_security_modes` WHERE `name` = ? AND `deleted_at` IS NULL",
                 {name})[0][0]
          .Text(),
      first);
  auto list = srv_->Call("GET", "/api/v1/containers/nodes/" + std::to_string(node_));
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_EQ(list.body["total"], 1);
  EXPECT_EQ(list.body["containers"][0]["status"], "running");

  // Stop: the module lets go of it first, and the engine removes it.
  ASSERT_EQ(srv_->Call("POST", Base(name) + "/stop").text, kOk);
  EXPECT_EQ(Row(name)[0], "stopped");
  // Null means removed, not merely stopped. That is why the next run produces a container with a
  // new id.
  EXPECT_TRUE(Inspect(name).is_null());
  EXPECT_THAT(Calls(), HasSubstr("qumar_set_container_qumar_status(\"" + first + "\", 0) = 0"));

  // Run again and restart: a new Docker container, the old id switched off.
  ASSERT_EQ(srv_->Call("POST", Base(name) + "/run").text, kOk);
  const std::string second = Row(name)[1];
  ASSERT_EQ(srv_->Call("POST", Base(name) + "/restart").text, kOk) << srv_->Log();
  const std::string third = Row(name)[1];
  EXPECT_NE(third, second);
  EXPECT_THAT(Calls(), HasSubstr("qumar_set_container_qumar_status(\"" + second + "\", 0) = 0"));
  EXPECT_THAT(Calls(), HasSubstr("qumar_set_container_qumar_status(\"" + third + "\", 2) = 0"));

  // Upgrade to the second version: the new reference runs, and the row
  // names it only now.
  auto up = srv_->Call("PUT", Base(name),
                       {{"image_name", image_}, {"image_tag", "2"}, {"container_name", name}, {"registry_image", "x"}});
  // The "x" sent as registry_image has no effect; the checks below expect the catalogue's
  // reference for tag 2.
  ASSERT_EQ(up.text, kOk) << srv_->Log();
  row = Row(name);
  EXPECT_EQ(row[0], "running");
  EXPECT_EQ(row[2], "2");
  EXPECT_EQ(row[3], v2_ref_);
  EXPECT_EQ(Inspect(name)["Config"]["Image"], v2_ref_);
  auto vers = srv_->Call("GET", Base(name) + "/images");
  EXPECT_EQ(vers.body["c_ver"], "2");
  // The version in use is left out of the list: with "2" running, "1" remains.
  EXPECT_EQ(vers.body["vers"], json::array({"1"}));

  // The network-process whitelist as its routes store it.
  auto process_rows = [&] {
    // The switch row and the whitelist items are counted together, so one of each gives 2. UNION
    // ALL keeps equal rows, which a plain UNION would merge and so miscount.
    return srv_
        ->Rows(
            "SELECT 'switch' FROM `container_network_process_whitelist_configs` WHERE `node_id` = ? AND "
            "`container_name` = ? UNION ALL SELECT `process_path` FROM "
            "`container_network_process_whitelist_items` WHERE `node_id` = ? AND `container_name` = ?",
            {node_, name, node_, name})
        .size();
  };
  // The switch row is inserted, or just enabled if one is there, while the path is a plain insert.
  // The count of 2 after the second use therefore also depends on the first path row being gone.
  auto add_process_rows = [&] {
    srv_->Exec(
        "INSERT INTO `container_network_process_whitelist_configs` (`created_at`, `updated_at`, `node_id`, "
        "`container_name`, `container_id`, `enabled`) VALUES (NOW(), NOW(), ?, ?, '', 1) "
        "ON DUPLICATE KEY UPDATE `enabled` = 1",
        {node_, name});
    srv_->Exec(
        "INSERT INTO `container_network_process_whitelist_items` (`created_at`, `updated_at`, `node_id`, "
        "`container_name`, `container_id`, `process_path`) VALUES (NOW(), NOW(), ?, ?, '', '/bin/sh')",
        {node_, name});
  };
  add_process_rows();
  ASSERT_EQ(process_rows(), 2u);

  // Uninstall: the engine's container and every row of it go at once.
  ASSERT_EQ(srv_->Call("DELETE", Base(name)).text, kOk) << srv_->Log();
  EXPECT_EQ(process_rows(), 0u) << "gone when the uninstall answers";
  EXPECT_TRUE(Row(name).empty());
  EXPECT_TRUE(Inspect(name).is_null());
  EXPECT_TRUE(
      srv_->Rows("SELECT `id` FROM `container_security_modes` WHERE `name` = ? AND `deleted_at` IS NULL", {name})
          .empty());
  // Uninstalling keeps the volume row and marks it with the status "deleted" and a deletion time,
  // so the check asks for rows not marked so.
  EXPECT_TRUE(
      srv_->Rows("SELECT `id` FROM `container_volumes` WHERE `container_name` = ? AND `status` <> 'deleted'", {name})
          .empty());
  // The volume rows keep their names: only live rows hold a name.
  auto volumes = srv_->Rows(
      "SELECT `name` FROM `container_volumes` WHERE `container_name` = ? AND `deleted_at` IS NOT NULL", {name});
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0][0].Text(), "-");
  // Uninstalling it again answers success; the name can be installed again.
  EXPECT_EQ(srv_->Call("DELETE", Base(name)).text, kOk);
  // This puts the name into created_ a second time; the extra removal finds nothing and is
  // ignored.
  Install(name);
  // The new installation keeps its own rows: nothing of the old one's
  // clean-up reaches them later, not even after the 10 s a start's
  // network-process sync waits.
  add_process_rows();
  // The last start of the old installation was the upgrade, which lies before this sleep, so 11 s
  // outlasts any 10 s wait still pending from it.
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(process_rows(), 2u);
  EXPECT_EQ(srv_->Rows("SELECT `id` FROM `container_security_modes` WHERE `name` = ? AND `deleted_at` IS NULL", {name})
                .size(),
            1u);
  EXPECT_EQ(srv_->Rows("SELECT `id` FROM `container_volumes` WHERE `container_name` = ? AND `status` = 'inuse'", {name})
                .size(),
            1u);

  // Install, run, stop, run, restart, upgrade, uninstall and the second install make 8. The
  // repeated uninstall is a ninth request, and the lower bound leaves open whether it writes a
  // row.
  auto audits = Audits(name, 8);
  EXPECT_GE(audits.size(), 8u) << ::testing::PrintToString(audits);
}

// First a table of requests against a node without containers, then the container limit and the
// list with one installed container. The table has to come first, as its last case expects an
// empty list.
TEST_F(ContainerTest, RouteChecks) {
  const std::string node = std::to_string(node_);
  const std::string installs = "/api/v1/containers/nodes/" + node;
  ordered_json body = {{"image_name", image_}, {"image_tag", "1"}, {"name", "x1"}, {"registry_image", "u"}};
  ordered_json no_ref = body;
  // Each variant differs from the valid body in one field, so a refusal can be traced to that
  // field.
  no_ref.erase("registry_image");
  ordered_json reserved = body;
  reserved["name"] = "pelarix-sys";
  ordered_json unknown = body;
  unknown["image_tag"] = "9";
  struct Case {
    const char* what;
    std::string method, path;
    ordered_json body;
    // Zero means that the HTTP status is not compared.
    long status;
    std::string want;  // the whole answer, or its code
  } cases[] = {
      {"install without registry_image", "POST", installs, no_ref, 400, "1000001"},
      {"install of a system container's name, even on no node", "POST", "/api/v1/containers/nodes/999999", reserved, 0,
       "1000015"},
      {"install on a node id that is no number", "POST", "/api/v1/containers/nodes/abc", body, 400, "1000001"},
      {"install on a node that does not exist", "POST", "/api/v1/containers/nodes/999999", body, 500, "1000000"},
      {"install of a version not in the catalogue", "POST", installs, unknown, 500, "1000000"},
      {"uninstall of a container that does not exist", "DELETE", "/api/v1/containers/none/nodes/" + node, nullptr, 200,
       kOk},
      {"uninstall on a node that does not exist", "DELETE", "/api/v1/containers/none/nodes/999999", nullptr, 200, kOk},
      {"run of a container that does not exist", "POST", "/api/v1/containers/none/nodes/" + node + "/run", nullptr, 500,
       "1000000"},
      {"Docker id of a container that does not exist", "GET", "/api/v1/containers/none/nodes/" + node + "/container_id",
       nullptr, 200, R"({"contain_id":""})"},
      {"information by a text that is no UUID", "GET", "/api/v1/containers/thrift/not-a-uuid", nullptr, 500, "1000000"},
      {"the list of a node that does not exist", "GET", "/api/v1/containers/nodes/999999", nullptr, 500, "1000000"},
      {"the list of a node without containers", "GET", installs, nullptr, 200, R"({"containers":null,"total":0})"},
  };
  // The final case also shows that the refused installs before it left nothing in this node's
  // list.
  for (const auto& c : cases) {
    auto r = srv_->Call(c.method, c.path, c.body);
    if (c.status) EXPECT_EQ(r.status, c.status) << c.what << ": " << r.text;
    // A text starting with a brace is the whole answer. Otherwise the number under "code" is
    // compared as text, and an answer without one gives "null" and fails.
    if (c.want.starts_with("{"))
      EXPECT_EQ(r.text, c.want) << c.what;
    else
      EXPECT_EQ(r.body["code"].dump(), c.want) << c.what << ": " << r.text;
  }

  // A container limit of one admits one installation.
  ASSERT_EQ(srv_->Call("PUT", "/api/v1/nodes/" + node + "/maxcontainers", {{"max_container", 1}}).status, 200);
  const std::string name = Unique("one");
  Install(name);
  // The first container is installed but stopped, and it still counts towards the limit.
  auto second = srv_->Call(
      "POST", installs, {{"image_name", image_}, {"image_tag", "1"}, {"name", Unique("two")}, {"registry_image", "u"}});
  EXPECT_EQ(second.text, R"({"code":100029,"msg":"超出节点最大容器数"})");
  // The list shows what the agent knows: a row stored as running whose
  // container the engine does not have reads "stopped"; without metrics
  // the disk size is the root volume's.
  // (Some other container runs on the engine, so that its list is not empty.)
  const std::string other = Unique("other");
  created_.push_back(other);
  bool ran = false;
  // Started directly on the engine, so it has no row and must not show up in the total of 1 below.
  // The image is there from SetUp, and 600 s of sleep keep it alive through the checks.
  Docker({"run", "-d", "--name", other, "--network", "none", v1_ref_, "sleep", "600"}, &ran);
  ASSERT_TRUE(ran);
  srv_->Exec("UPDATE `cris` SET `status` = 'running' WHERE `name` = ?", {name});
  // The filter takes part of a name: "one12345678" is searched for as "one12".
  auto listed = srv_->Call("GET", installs + "?container_name=" + name.substr(0, 5));
  ASSERT_EQ(listed.status, 200) << listed.text;
  EXPECT_EQ(listed.body["total"], 1);
  EXPECT_EQ(listed.body["containers"][0]["status"], "stopped");
  EXPECT_EQ(listed.body["containers"][0]["disk_size"], 10);
  EXPECT_EQ(listed.body["containers"][0]["process_stats"], "stopped");
  EXPECT_EQ(srv_->Call("GET", installs + "?container_name=nomatch").body["total"], 0);
  auto terminal = srv_->Call("GET", Base(name) + "/terminal");
  // The Docker id is empty because this container has not been run; the address is built from the
  // node's own IP.
  EXPECT_EQ(terminal.text, R"({"container_id":"","tcp_address":"tcp://)" + ip_ + R"(:51753"})");
  auto uuid = srv_->Rows("SELECT `uuid`, `id` FROM `cris` WHERE `name` = ?", {name});
  ASSERT_EQ(uuid.size(), 1u);
  auto info = srv_->Call("GET", "/api/v1/containers/thrift/" + uuid[0][0].Text());
  EXPECT_EQ(info.body["name"], name);
  EXPECT_EQ(info.body["node_id"], node_);
}

// The digest is changed in the catalogue, not in the registry, which is enough to make the two
// disagree. The container is started while they still match, so there is something the refusal
// could damage.
TEST_F(ContainerTest, TheDigestDecidesWhetherAnImageRuns) {
  const std::string name = Unique("dig");
  Install(name);
  ASSERT_EQ(srv_->Call("POST", Base(name) + "/run").text, kOk) << srv_->Log();
  const std::string running = Row(name)[1];

  // The catalogue's digest no longer matches: the restart is refused before
  // anything is taken down, and the alert names the image.
  srv_->Exec("UPDATE `images` SET `artifact_digest` = 'sha256:0000' WHERE `name` = ? AND `version` = '1'", {image_});
  auto refused = srv_->Call("POST", Base(name) + "/restart");
  EXPECT_EQ(refused.body["code"], 100018) << refused.text;
  EXPECT_EQ(Inspect(name)["State"]["Running"], true);
  // The same id shows that the container was not replaced by one with the same name.
  EXPECT_EQ(Row(name)[1], running);
  EXPECT_THAT(Calls(), Not(HasSubstr("qumar_set_container_qumar_status(\"" + running + "\", 0)")))
      << "the running container keeps its policy";
  auto alerts = srv_->Rows("SELECT `message` FROM `alerts` WHERE `alert_object` = ?", {name});
  // Counted before the next refusal, so the single row belongs to the restart.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0][0].Text(), "镜像被篡改, 镜像名: " + image_ + ", 版本: 1");

  // An empty catalogue digest matches nothing.
  srv_->Exec("UPDATE `images` SET `artifact_digest` = '' WHERE `name` = ? AND `version` = '1'", {image_});
  // The container is still running here, and the digest is refused all the same.
  EXPECT_EQ(srv_->Call("POST", Base(name) + "/run").body["code"], 100018);
  EXPECT_EQ(Row(name)[1], running);
}

// A policy the node cannot take stops the container again, and the answer
// says what to do.
TEST_F(ContainerTest, APolicyTheNodeRefusesStopsTheContainer) {
  const std::string name = Unique("pol");
  Install(name);
  const std::string refuse = agent_->dir() + "/fail/qumar_set_container_qumar_status";
  struct Case {
    const char* what;
    // `make` sets up the obstacle and `mend` removes it, so the next case does not meet the
    // previous one's error.
    std::function<void()> make, mend;
    int code;
    const char* detail;
  } cases[] = {
      {"the security module refuses",
       [&] {
         std::filesystem::create_directories(agent_->dir() + "/fail");
         // The temporary stream is closed at the end of the statement, so the content is written
         // before the run is requested.
         std::ofstream(refuse) << "-5\n";
       },
       [&] { std::filesystem::remove(refuse); }, 1005002,
       "the node's security module refused SetCriSecMode or is not loaded on the node; the container was stopped"},
      {"a key file the image lacks",
       [&] {
         srv_->Exec(
             "INSERT INTO `container_files` (`created_at`, `updated_at`, `node_id`, `name`, `container_id`, "
             "`absolute_path`, `modify_protection`) VALUES (NOW(), NOW(), ?, ?, '', '/etc/no-such-key', 1)",
             {node_, name});
       },
       [&] { srv_->Exec("DELETE FROM `container_files` WHERE `name` = ?", {name}); }, 1005001,
       "key file /etc/no-such-key is not in the container: add it to the image or remove it from the container's "
       "key file list; the container was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    // The checks from here on are EXPECTs: a failed one must not skip mend() and spoil the next
    // case.
    auto r = srv_->Call("POST", Base(name) + "/run");
    EXPECT_EQ(r.body["code"], c.code) << r.text;
    EXPECT_EQ(r.body["details"], json::array({c.detail})) << r.text;
    EXPECT_TRUE(Inspect(name).is_null()) << "no container runs unguarded";
    EXPECT_EQ(Row(name)[0], "stopped");
    c.mend();
  }
  // With both obstacles gone the same container runs, so the refusals left nothing behind that
  // blocks it.
  EXPECT_EQ(srv_->Call("POST", Base(name) + "/run").text, kOk);
  EXPECT_EQ(Row(name)[0], "running");
}

// Version 3 points into the same registry, taken from v1_ref_ up to the first slash, but to a
// repository that is not there. The upgrade thus fails at the pull and not for want of a registry.
TEST_F(ContainerTest, AFailedUpgradeKeepsTheVersion) {
  const std::string name = Unique("upg");
  Install(name);
  ASSERT_EQ(srv_->Call("POST", Base(name) + "/run").text, kOk);
  auto before = Row(name);
  // A version the registry does not have: the pull fails.
  AddImage(image_, "3", v1_ref_.substr(0, v1_ref_.find('/')) + "/pelarix/missing:1", "sha256:1");
  auto r = srv_->Call("PUT", Base(name),
                      {{"image_name", image_}, {"image_tag", "3"}, {"container_name", name}, {"registry_image", "x"}});
  EXPECT_EQ(r.status, 500) << r.text;
  // Compares status, Docker id, tag and reference at once; the unchanged id means that the old
  // container was not taken down and started again.
  EXPECT_EQ(Row(name), before);
  EXPECT_EQ(Inspect(name)["State"]["Running"], true);
}

TEST_F(ContainerTest, AnInstallThatFailsLeavesNoRow) {
  const std::string name = Unique("half");
  // A security-mode row left under the name makes the install's own
  // companion row fail after the container row was inserted.
  srv_->Exec(
      "INSERT INTO `container_security_modes` (`created_at`, `updated_at`, `node_id`, `name`, `container_id`) "
      "VALUES (NOW(), NOW(), ?, ?, '')",
      {node_, name});
  // Sent directly because Install expects success. The name is not added to created_, since
  // nothing gets as far as the engine.
  auto r = srv_->Call("POST", "/api/v1/containers/nodes/" + std::to_string(node_),
                      {{"image_name", image_}, {"image_tag", "1"}, {"name", name}, {"registry_image", "u"}});
  EXPECT_NE(r.text, kOk);
  // The query has no deleted_at condition, so even a row merely marked as deleted would fail it.
  EXPECT_TRUE(srv_->Rows("SELECT `id` FROM `cris` WHERE `name` = ?", {name}).empty()) << "no row left installing";
  EXPECT_TRUE(srv_->Rows("SELECT `id` FROM `container_volumes` WHERE `container_name` = ?", {name}).empty());
}

// These routes are called with a signature instead of a login. The level is set first, as it
// decides whether the command line may touch the container: 1 is served, 3 is refused at the end.
TEST_F(ContainerTest, CommandLineRoutes) {
  const std::string name = Unique("cli");
  Install(name);
  srv_->Exec("UPDATE `cris` SET `level` = 1 WHERE `name` = ?", {name});
  const std::string good = Bcrypt(kCliCode, 4);
  // Bcrypt returns an empty text on failure, which would make the calls meant to succeed look like
  // refusals.
  ASSERT_EQ(good.size(), 60u);
  // Refusals come within a second, whatever cost a signature names; the
  // served calls take what the node's work takes.
  auto cli = [&](const std::string& op, const std::string& signature, const std::string& from, bool quick = true) {
    // Curl is used because the source address matters and can be set with --interface. It drops a
    // header that has no value, so the case with an empty signature sends no X-Signature at all.
    std::vector<std::string> argv = {
        "curl",
        "-sS",
        "--cacert",
        srv_->srv().cert().cert,
        "-X",
        "POST",
        "--interface",
        from,
        "-H",
        "X-Signature: " + signature,
        "https://127.0.0.1:" + std::to_string(srv_->srv().port()) + "/api/v1/containers/" + name + "/" + op};
    auto start = std::chrono::steady_clock::now();
    auto r = utils::RunCommand(argv, {.timeout = 60s});
    // Each step of cost doubles bcrypt's work, so cost 31 means 2^27, about 134 million, times the
    // work of cost 4. An answer within a second shows that the hash was not computed at the cost
    // the client named.
    if (quick) EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << op << " " << signature;
    // If curl itself fails, its message is returned, so it appears in the failed comparison.
    return r.Ok() ? r->out : r.Message();
  };
  // The served cases build on each other: run, restart, stop. They leave the container stopped for
  // the check after the loop.
  struct Case {
    const char* what;
    std::string op, signature, from, want;
  } cases[] = {
      {"no signature", "clirun", "", ip_, R"({"code":1000011,"msg":"鉴权失败，Cli密钥错误"})"},
      {"another text's hash", "clirun", Bcrypt("other", 4), ip_, R"({"code":1000011,"msg":"鉴权失败，Cli密钥错误"})"},
      {"a cost of 31", "clirun", Bcrypt(kCliCode, 31), ip_, R"({"code":1000011,"msg":"鉴权失败，Cli密钥错误"})"},
      {"not a node's address", "clirun", good, "127.0.0.1", R"({"code":1000000,"msg":"服务内部错误"})"},
      {"run", "clirun", good, ip_, kOk},
      {"restart", "clirestart", good, ip_, kOk},
      {"stop", "clistop", good, ip_, kOk},
  };
  // Calls expected to succeed are exempt from the one-second limit.
  for (const auto& c : cases) EXPECT_EQ(cli(c.op, c.signature, c.from, c.want != kOk), c.want) << c.what;
  EXPECT_EQ(Row(name)[0], "stopped");
  EXPECT_THAT(Calls(), HasSubstr("qumar_set_container_qumar_status"));

  srv_->Exec("UPDATE `cris` SET `level` = 3 WHERE `name` = ?", {name});
  // Signature and address are the ones accepted before, so the level alone causes this refusal.
  EXPECT_EQ(cli("clirun", good, ip_), R"({"code":1000012,"msg":"模板等级为3/4，禁止命令行操作"})");
  EXPECT_TRUE(Inspect(name).is_null());
}

// The server accepts the install although the agent is dead, since the node's work comes after the
// answer. The failure shows only in the row's status, and for that reason Install, which waits for
// "stopped", is not used.
TEST_F(ContainerTest, AnAgentGoneDuringTheInstall) {
  const std::string name = Unique("lost");
  agent_->Kill();
  auto r = srv_->Call("POST", "/api/v1/containers/nodes/" + std::to_string(node_),
                      {{"image_name", image_}, {"image_tag", "1"}, {"name", name}, {"registry_image", "unused"}});
  ASSERT_EQ(r.text, kOk);
  EXPECT_EQ(StatusAfter(name, "installing"), "install_failed");
  // The list counts the rows whatever the agent answers.
  auto list = srv_->Call("GET", "/api/v1/containers/nodes/" + std::to_string(node_));
  EXPECT_EQ(list.body["total"], 1) << list.text;
  EXPECT_EQ(list.body["containers"][0]["status"], "install_failed");
  // A second install of the name is refused; a name of the system's is
  // refused before the node is looked at.
  EXPECT_EQ(srv_->Call("POST", "/api/v1/containers/nodes/" + std::to_string(node_),
                       {{"image_name", image_}, {"image_tag", "1"}, {"name", name}, {"registry_image", "u"}})
                .body["code"],
            1000006);
}

}  // namespace

namespace {

// The newcomer's way: an image uploaded through the catalogue's pipeline
// into the Harbor stand-in, installed on a node whose agent pulls it from
// there with the registry's account.
class PipelineTest : public ::testing::Test {
 protected:
  // Differs from the other fixture in where images come from: the catalogue starts empty, the
  // server is given the registry and the key for checking uploads, and the agent gets the
  // registry's account.
  void SetUp() override {
    auto d = testsupport::ServiceEnv("dockerd");
    auto h = testsupport::ServiceEnv("harbor");
    ASSERT_TRUE(d && h) << "the dockerd and harbor test services are not running";
    engine_ = d->at("DOCKER_HOST");
    harbor_ = *h;
    // The keys must exist before the server starts, because the public one goes into its
    // configuration. The test signs its upload with the same pair.
    keys_ = testsupport::MakeSM2Keys(dir_);
    certs_ = testsupport::MakeTestCerts(certs_dir_.path().string());
    srv_ = std::make_unique<NodeServer>(
        certs_, testsupport::HarborServiceYAML((dir_.path() / "storage").string(), keys_.public_key));
    ASSERT_TRUE(srv_->Started()) << srv_->Log();
    std::string host = harbor_["HARBOR_URL"].substr(std::string("https://").size());
    ip_ = testsupport::FreeLoopbackAddress();
    agent_ = std::make_unique<RealAgent>(
        certs_, ip_, srv_->srv().port(),
        testsupport::AgentRegistryYAML(host, harbor_["HARBOR_USER"], harbor_["HARBOR_PASSWORD"]), engine_);
    ASSERT_TRUE(agent_->up()) << agent_->Log();
    auto made = srv_->Call("POST", "/api/v1/nodes", {{"name", Unique("node")}, {"ip", ip_}});
    ASSERT_EQ(made.status, 200) << made.text;
    node_ = made.body["id"];
  }
  void TearDown() override {
    // Removal is tried for each name and its result dropped, as the container is normally gone by
    // then.
    for (const auto& name : created_)
      (void)utils::RunCommand({"docker", "-H", engine_, "rm", "-f", name}, {.timeout = 60s});
  }

  // Declared before the server, so the storage directory inside it is deleted after the server has
  // ended.
  testsupport::TempDir dir_, certs_dir_;
  testsupport::TestCerts certs_;
  testsupport::SignKeys keys_;
  std::map<std::string, std::string> harbor_;
  std::string engine_, ip_;
  std::unique_ptr<NodeServer> srv_;
  std::unique_ptr<RealAgent> agent_;
  uint64_t node_ = 0;
  std::vector<std::string> created_;
};

TEST_F(PipelineTest, AnUploadedImageRunsWithItsPolicy) {
  const std::string image = Unique("bb"), name = Unique("web");
  created_.push_back(name);
  // With manual approval off, the upload alone makes the image installable; no step in this test
  // approves it.
  ASSERT_EQ(srv_->Call("PUT", "/api/v1/settings/manualApprove", {{"value", "false"}}, "securitor").status, 200);
  auto archive = testsupport::WriteImageArchive((dir_.path() / (image + ".tar")).string(),
                                                {testsupport::BusyboxLayer()}, {"busybox:latest"});
  std::string upload = testsupport::WriteSignedUpload(dir_, image, archive, keys_, false);
  // The upload goes through curl and not through Call, so the test signs its own token with the
  // server's key, valid for one hour.
  std::string token = *server::service::auth::Generate(testsupport::ServerUnderTest::kSigningKey, utils::SystemNow(),
                                                       "admin", 1, "admin", 1h);
  // The answer is a stream of "data:" lines that reports progress, and -N passes them on
  // unbuffered. The request stays open while the image is processed, hence the 120 s.
  auto sent = utils::RunCommand(
      {"curl", "-sS", "-N", "--cacert", srv_->srv().cert().cert, "-H", "Authorization: Bearer " + token, "-H",
       "X-Image-Metadata-Name: " + image, "-H", "X-Image-Metadata-Version: 1", "-H", "X-Image-Metadata-Desc: test",
       "-F", "file=@" + upload, "https://127.0.0.1:" + std::to_string(srv_->srv().port()) + "/api/v1/images"},
      {.timeout = 120s});
  // Without -f curl also succeeds on an HTTP error, so this proves the transfer only; the
  // "completed" event below proves the result.
  ASSERT_TRUE(sent.Ok());
  ASSERT_THAT(sent->out, HasSubstr(R"(data: {"status": "completed"})")) << sent->out << srv_->Log();

  const std::string base = "/api/v1/containers/" + name + "/nodes/" + std::to_string(node_);
  ASSERT_EQ(srv_->Call("POST", "/api/v1/containers/nodes/" + std::to_string(node_),
                       {{"image_name", image}, {"image_tag", "1"}, {"name", name}, {"registry_image", "-"}})
                .text,
            kOk);
  std::string status;
  // Waits up to 600 times 100 ms, about 60 s. A missing row gives an empty status, which ends the
  // loop at once and fails the check after it.
  for (int i = 0; i < 600; ++i) {
    auto rows = srv_->Rows("SELECT `status` FROM `cris` WHERE `name` = ?", {name});
    status = rows.empty() ? "" : rows[0][0].Text();
    if (status != "installing") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status, "stopped") << srv_->Log() << agent_->Log();
  ASSERT_EQ(srv_->Call("POST", base + "/run").text, kOk) << srv_->Log();
  // Read after the run, because the run assigns the Docker id.
  std::string id = srv_->Rows("SELECT `container_id` FROM `cris` WHERE `name` = ?", {name})[0][0].Text();
  std::ifstream calls(agent_->dir() + "/calls.log");
  std::stringstream log;
  log << calls.rdbuf();
  EXPECT_THAT(log.str(), HasSubstr("qumar_set_container_qumar_status(\"" + id + "\", 2) = 0"));
  EXPECT_EQ(srv_->Call("POST", base + "/stop").text, kOk);
  EXPECT_EQ(srv_->Call("DELETE", base).text, kOk);
  // Asks for any row of the name, including one marked as deleted.
  EXPECT_TRUE(srv_->Rows("SELECT `id` FROM `cris` WHERE `name` = ?", {name}).empty());
}

}  // namespace
