// Container volumes through the server's web API and the container life
// cycle's settling pass, carried out by a real agent program on loop-file
// XFS volumes, with a busybox container of a private Docker engine
// mounting them. Every mount and loop device the agent makes is released
// in the teardown, also when a test fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/server/service/service-common/clients.h"
#include "internal/server/service/volume/volume.h"
#include "pkg/errcode/errcode.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/utils/command.h"
#include "tests/support/docker_cli.h"
#include "tests/support/fake_agent.h"
#include "tests/support/node_env.h"
#include "tests/support/services.h"
#include "tests/support/test_agent.h"

namespace {

namespace fs = std::filesystem;
namespace models = storage::db::models;
namespace volume = server::service::volume;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::NodeServer;
using testsupport::RealAgent;

// Fixture for one server, one agent and one Docker engine. API calls go through srv_, while the
// settling pass is called directly in the test process with the test's own client set, so a test
// decides exactly when the pass runs and can inspect the database rows, the files and the mounts
// before and after it.
class VolumeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testsupport::ServiceEnv("dockerd");
    auto r = testsupport::ServiceEnv("registry");
    // The engine and registry addresses are read from these optionals next. A failed ASSERT
    // returns from SetUp, the test body is skipped, and TearDown still runs.
    ASSERT_TRUE(d && r) << "the dockerd and registry test services are not running";
    engine_ = d->at("DOCKER_HOST");
    image_ = r->at("REGISTRY_ADDR") + "/pelarix/busybox-volumes:1";
    certs_ = testsupport::MakeTestCerts(certs_dir_.path().string());
    srv_ = std::make_unique<NodeServer>(certs_);
    ASSERT_TRUE(srv_->Started()) << srv_->Log();
    // The same address ties three things together: the agent listens there, the node row names it,
    // and the client set is keyed by it for Set().
    ip_ = testsupport::FreeLoopbackAddress();
    agent_ = std::make_unique<RealAgent>(certs_, ip_, srv_->srv().port(), "", engine_);
    ASSERT_TRUE(agent_->up()) << agent_->Log();
    auto made = srv_->Call("POST", "/api/v1/nodes", {{"name", "vol-node"}, {"ip", ip_}});
    ASSERT_EQ(made.status, 200) << made.text;
    node_ = made.body["id"];

    // This section serves only the client set used for direct calls to the volume functions; the
    // server was started with the certificates on its own.
    section_.ClientCertFile = certs_.client_crt;
    section_.ClientCertKeyFile = certs_.client_key;
    section_.AgentServerName = "pelarix-agent";
    section_.AgentCAFile = certs_.ca;
    clients_ = std::make_unique<server::service::service_common::Clients>(section_);
    ASSERT_TRUE(clients_->AddClientFactory(ip_).Ok());
  }
  void TearDown() override {
    // Containers go first, because a container that still binds a volume's mount directory would
    // keep the mount and its loop device busy. A container the test already removed merely makes
    // this command fail, and the result is ignored.
    for (const auto& id : containers_) Docker({"rm", "-f", id});
    // TearDown also runs after a failed SetUp, when the agent may not have been created yet.
    if (agent_) testsupport::ReleaseMountsBelow(agent_->HostRoot());
  }

  // The output carries stderr as well, so a failed command returns its error text, and it is
  // trimmed so that a printed container ID can be compared directly.
  std::string Docker(std::vector<std::string> args, bool* ok = nullptr) {
    return testsupport::DockerCli(engine_, std::move(args), ok, {.merge_stderr = true, .trim = true});
  }

  // A container row as an install leaves it, with its root volume.
  models::Cri Container(const std::string& name) {
    models::Cri cri;
    cri.NodeID = node_;
    cri.Name = name;
    cri.Status = "stopped";
    // EXPECT is used because gtest's ASSERT macros can't be used in a function that returns a
    // value. Later helpers rely on the ID and UUID held by the returned object.
    EXPECT_TRUE(cri.Create(srv_->db()).Ok());
    EXPECT_TRUE(volume::CreateRootVolume(srv_->db(), cri).Ok());
    return cri;
  }
  // Plays the part of the container life cycle by writing the state straight into the table. Row
  // and object are changed together, since API requests can only see the row while the settling
  // pass is handed the object.
  void SetStatus(models::Cri& cri, const std::string& status, const std::string& docker_id = "") {
    cri.Status = status;
    srv_->Exec("UPDATE `cris` SET `status` = ?, `container_id` = ? WHERE `id` = ?", {status, docker_id, cri.ID});
    cri.ContainerID = docker_id;
  }
  std::string Base(const std::string& name) {
    return "/api/v1/containers/" + name + "/nodes/" + std::to_string(node_) + "/volumes";
  }
  // The live row of the volume: status, size, old size, host path.
  std::vector<std::string> Row(const std::string& container, const std::string& name) {
    // Soft-deleted rows are filtered out, so an empty result means that no live volume has this
    // name, even if one had it earlier.
    auto rows = srv_->Rows(
        "SELECT `status`, `size`, `old_size`, `host_path` FROM `container_volumes` WHERE `container_name` = ? AND "
        "`name` = ? AND `deleted_at` IS NULL",
        {container, name});
    if (rows.empty()) return {};
    return {rows[0][0].Text(), rows[0][1].Text(), rows[0][2].Text(), rows[0][3].Text()};
  }
  uint64_t VolumeID(const std::string& container, const std::string& name) {
    auto rows = srv_->Rows(
        "SELECT `id` FROM `container_volumes` WHERE `container_name` = ? AND `name` = ? AND `deleted_at` IS NULL",
        {container, name});
    // Zero stands for "no such volume"; the API rejects it as an ID, so a failed lookup can't
    // touch another volume.
    return rows.empty() ? 0 : rows[0][0].Uint().ValueOr(0);
  }
  // Each volume has its own directory below the container's UUID, holding the image file disk.img
  // and the directory mount where the image is mounted.
  std::string Dir(const models::Cri& cri, const std::string& name) {
    return agent_->HostRoot() + "/var/lib/docker/storage/" + cri.UUID.String() + "/" + name;
  }
  static bool Mounted(const std::string& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    // The fields of mountinfo are separated by spaces. Searching with a space on both sides keeps
    // a path ending in /mount from matching a longer one such as /mount2.
    while (std::getline(in, line))
      if (line.find(" " + dir + " ") != std::string::npos) return true;
    return false;
  }
  static int64_t FileSize(const std::string& path) {
    struct stat st {};
    // This is the apparent length, not the blocks in use, so a sparse image counts in full. The -1
    // for a missing file can't equal any size expected here.
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
  // Valid only after SetUp has added the factory for this address, because the result is
  // dereferenced unchecked.
  const server::service::service_common::ClientFactory& Set() { return *clients_->GetClientFactory(ip_); }

  testsupport::TempDir certs_dir_;
  testsupport::TestCerts certs_;
  std::string engine_, image_, ip_;
  // Members are destroyed in reverse order, so the clients go before the agent, the agent before
  // the server, and the certificate directory last.
  std::unique_ptr<NodeServer> srv_;
  std::unique_ptr<RealAgent> agent_;
  uint64_t node_ = 0;
  config::ServerSection section_;
  std::unique_ptr<server::service::service_common::Clients> clients_;
  std::vector<std::string> containers_;
};

TEST_F(VolumeServerTest, RequestsThatNeverReachTheNode) {
  // The container must exist, along with its root volume, so that the cases below are refused for
  // the fault they name and not for a missing container.
  Container("app");
  const std::string base = Base("app");
  const std::string nodes = "/api/v1/containers/app/nodes/";
  // Each case breaks one rule; a null body marks a request that needs none. The detail is the only
  // entry expected in the answer's list.
  struct Case {
    const char* what;
    std::string method, path;
    ordered_json body;
    std::string detail;
  } cases[] = {
      {"node id zero",
       "POST",
       nodes + "0/volumes",
       {{"volume_name", "d"}, {"size", 1}, {"endpoint", "/d"}},
       "invalid node ID"},
      {"node id text", "GET", nodes + "x/volumes", nullptr, "invalid node ID"},
      {"volume id 0", "DELETE", base + "/0", nullptr, "volume ID is invalid"},
      {"volume id -1", "DELETE", base + "/-1", nullptr, "volume ID is invalid"},
      {"volume id text", "PUT", base + "/abc", {{"size", 2}}, "volume ID is invalid"},
      {"no size", "POST", base, {{"volume_name", "d"}, {"endpoint", "/d"}}, "volume size and endpoint are required"},
      {"no endpoint", "POST", base, {{"volume_name", "d"}, {"size", 1}}, "volume size and endpoint are required"},
      {"root endpoint",
       "POST",
       base,
       {{"volume_name", "d"}, {"size", 1}, {"endpoint", "/"}},
       "System volume name and endpoint cannot be used"},
      {"root name",
       "POST",
       base,
       {{"volume_name", "-"}, {"size", 1}, {"endpoint", "/d"}},
       "System volume name and endpoint cannot be used"},
      {"climbing name", "POST", base, {{"volume_name", ".."}, {"size", 1}, {"endpoint", "/d"}}, "invalid volume name"},
      {"path name",
       "POST",
       base,
       {{"volume_name", "a/../../b"}, {"size", 1}, {"endpoint", "/d"}},
       "invalid volume name"},
      {"relative endpoint", "POST", base, {{"volume_name", "d"}, {"size", 1}, {"endpoint", "d"}}, "invalid endpoint"},
      {"climbing endpoint",
       "POST",
       base,
       {{"volume_name", "d"}, {"size", 1}, {"endpoint", "/d/../.."}},
       "invalid endpoint"},
      {"negative size",
       "POST",
       base,
       {{"volume_name", "d"}, {"size", -3}, {"endpoint", "/d"}},
       "volume size must be at least 1"},
  };
  for (const auto& c : cases) {
    auto got = srv_->Call(c.method, c.path, c.body);
    EXPECT_EQ(got.status, 400) << c.what << ": " << got.text;
    EXPECT_EQ(got.body["code"], 1000001) << c.what;
    EXPECT_EQ(got.body["details"], json::array({c.detail})) << c.what << ": " << got.text;
  }
  // The query has no filter on deleted_at, so it would also find a row that was created and then
  // soft-deleted. Only the root volume, named "-", may exist.
  EXPECT_EQ(srv_->Rows("SELECT `id` FROM `container_volumes` WHERE `name` <> '-'").size(), 0u);

  // Missing objects answer NotFound with what is missing.
  auto none = srv_->Call("GET", "/api/v1/containers/none/nodes/" + std::to_string(node_) + "/volumes");
  EXPECT_EQ(none.body["details"], json::array({"container none not found"})) << none.text;
  auto gone = srv_->Call("GET", "/api/v1/containers/app/nodes/999999/volumes");
  EXPECT_EQ(gone.body["details"], json::array({"node 999999 not found"})) << gone.text;
}

TEST_F(VolumeServerTest, AddGrowAndRemoveOnTheNode) {
  models::Cri cri = Container("app");
  const std::string base = Base("app");
  auto made = srv_->Call("POST", base, {{"volume_name", "data"}, {"desc", "a"}, {"size", 1}, {"endpoint", "/data"}});
  // The whole text is compared, so the order of the keys counts as well as the values.
  ASSERT_EQ(made.text, R"({"code":200,"msg":"Container volume create successfully","create_container_volume":true})")
      << srv_->Log();
  auto row = Row("app", "data");
  ASSERT_EQ(row.size(), 4u);
  EXPECT_EQ(row[0], "available");
  // The stored host path is the mounted directory, not the volume's own directory; it is what the
  // container binds below.
  EXPECT_EQ(row[3], Dir(cri, "data") + "/mount");
  // Sizes in the API are in GiB: 1 becomes 1073741824 bytes. The 64-bit type matters for the later
  // 3 GiB, which doesn't fit in a 32-bit int.
  EXPECT_EQ(FileSize(Dir(cri, "data") + "/disk.img"), int64_t{1} << 30);
  EXPECT_TRUE(Mounted(Dir(cri, "data") + "/mount"));

  // Each entry reuses one value of the existing volume and changes the other, so the name and the
  // endpoint are shown to be unique separately, each with its own error code.
  struct Taken {
    ordered_json body;
    const errcode::Error& code;
  } taken[] = {
      {{{"volume_name", "data"}, {"size", 1}, {"endpoint", "/other"}}, errcode::VolumeExistsError},
      {{{"volume_name", "other"}, {"size", 1}, {"endpoint", "/data"}}, errcode::VolumeEndpointExistsError},
  };
  for (const auto& t : taken) {
    auto got = srv_->Call("POST", base, t.body);
    EXPECT_EQ(got.body["code"], t.code.Code()) << got.text;
  }

  // A listing shows both volumes, the root one first.
  auto list = srv_->Call("GET", base);
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body["volumes"].size(), 2u) << list.text;
  EXPECT_EQ(list.body["volumes"][0]["name"], "-");
  EXPECT_EQ(list.body["volumes"][1]["status"], "available");
  const uint64_t id = VolumeID("app", "data");
  const std::string one = base + "/" + std::to_string(id);
  EXPECT_EQ(srv_->Call("GET", one).body["endpoint"], "/data");
  auto root = srv_->Call("PUT", base + "/" + std::to_string(VolumeID("app", "-")), {{"size", 20}});
  EXPECT_EQ(root.body["details"], json::array({"cannot update system volume"})) << root.text;
  // The volume stands at size 1, so 0 is not a growth; this refusal comes from the comparison with
  // the stored size.
  EXPECT_EQ(srv_->Call("PUT", one, {{"size", 0}}).body["details"], json::array({"newSize must large than oldSize"}));

  // The running container mounts the volume; grows wait for the next run,
  // and the first size stays the one to return to.
  Docker({"pull", image_});
  bool ok = false;
  // The image was pulled beforehand because stderr is merged into the output: progress text from a
  // pull would end up in the ID. The file written here shows later whether the data survives the
  // grow.
  std::string docker_id = Docker({"run", "-d", "--network", "none", "-v", Dir(cri, "data") + "/mount:/data", image_,
                                  "sh", "-c", "echo kept > /data/file; sleep 600"},
                                 &ok);
  ASSERT_TRUE(ok) << docker_id;
  // Registered right after the start succeeded, so that a later failed assertion still leaves it
  // to TearDown.
  containers_.push_back(docker_id);
  SetStatus(cri, "running", docker_id);
  EXPECT_EQ(srv_->Call("PUT", one, {{"size", 2}, {"desc", "b"}}).status, 200);
  EXPECT_EQ(srv_->Call("PUT", one, {{"size", 3}}).status, 200);
  // Two grows were accepted, 1 to 2 and 2 to 3. The row holds the last target, 3, and the size the
  // node still has, 1, not the 2 in between.
  EXPECT_EQ(Row("app", "data")[0], "resizing");
  EXPECT_EQ(Row("app", "data")[1], "3");
  EXPECT_EQ(Row("app", "data")[2], "1");
  EXPECT_EQ(FileSize(Dir(cri, "data") + "/disk.img"), int64_t{1} << 30) << "nothing changes on the node yet";

  // Before the next run the pass grows it on the node.
  Docker({"stop", "-t", "0", docker_id});
  SetStatus(cri, "stopped", docker_id);
  auto mounts = volume::ApplyContainerVolume(srv_->db(), Set(), cri);
  ASSERT_TRUE(mounts.Ok()) << mounts.Message();
  // The container has two volume rows, but the root volume is not among the returned mounts.
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ((*mounts)[0].Size, 3);
  EXPECT_EQ(Row("app", "data")[0], "inuse");
  EXPECT_EQ(FileSize(Dir(cri, "data") + "/disk.img"), int64_t{3} << 30);
  // Docker prints the name it was given when the start succeeds, so equality means success; an
  // error text would differ.
  EXPECT_EQ(Docker({"start", docker_id}), docker_id);
  SetStatus(cri, "running", docker_id);
  // Reading the old content through the restarted container shows that the filesystem was grown in
  // place and not made anew.
  EXPECT_EQ(Docker({"exec", docker_id, "cat", "/data/file"}), "kept");

  // A removal while it runs waits too; a grow may not cancel it.
  EXPECT_EQ(srv_->Call("DELETE", one).status, 200);
  EXPECT_EQ(Row("app", "data")[0], "deleting");
  auto grow = srv_->Call("PUT", one, {{"size", 4}});
  EXPECT_EQ(grow.body["code"], errcode::VolumeOperationError.Code()) << grow.text;
  // The refused grow must leave the pending removal untouched, otherwise the next pass would keep
  // the volume.
  EXPECT_EQ(Row("app", "data")[0], "deleting");
  Docker({"rm", "-f", docker_id});
  // The container is gone from the engine, so its ID is cleared in the row too.
  SetStatus(cri, "stopped", "");
  mounts = volume::ApplyContainerVolume(srv_->db(), Set(), cri);
  ASSERT_TRUE(mounts.Ok()) << mounts.Message();
  EXPECT_TRUE(mounts->empty());
  EXPECT_TRUE(Row("app", "data").empty());
  EXPECT_FALSE(fs::exists(Dir(cri, "data"))) << "the node removed the volume";
  EXPECT_FALSE(Mounted(Dir(cri, "data") + "/mount"));

  // The name is free again.
  EXPECT_EQ(srv_->Call("POST", base, {{"volume_name", "data"}, {"size", 1}, {"endpoint", "/data"}}).status, 200);

  // The operation log lists what the audit trail recorded after each of
  // the ten changes above (rows of one second come in no fixed order).
  std::vector<std::string> lines;
  // Entries may appear after the answer to the request, so the log is polled up to 200 times with
  // 50 ms pauses, about 10 seconds, and the loop ends early once ten lines are there.
  for (int i = 0; i < 200 && lines.size() < 10; ++i) {
    auto logs = srv_->Call("GET", "/api/v1/containers/app/nodes/" + std::to_string(node_) + "/volumeLogs");
    lines = logs.body["auditLogs"].get<std::vector<std::string>>();
    if (lines.size() < 10) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(lines.size(), 10u);
  auto count = [&](const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  };
  // Two, because the volume was created at the start and again after its removal.
  EXPECT_EQ(count(": 新增容器存储data[Size: 1G; Endpoint: /data], 成功。"), 2);
  EXPECT_EQ(count(": 删除容器存储data, 成功。"), 1);
  // The first grow sent a size and a description but no endpoint, so an entry that names the
  // endpoint would be listing an unchanged field.
  EXPECT_EQ(count("修改容器存储data[Desc: a->b; Size: 1G->2G; Endpoint: /data"), 0) << "only changed fields";
  // The five refusals are the taken name, the taken endpoint, the root volume's resize, the size
  // of 0 and the grow during removal.
  EXPECT_EQ(count(", 失败(详情: "), 5);
}

TEST_F(VolumeServerTest, NodeRefusalsAndMissingVolumes) {
  models::Cri cri = Container("app");
  const std::string base = Base("app");
  // The node cannot make the container's directory: the refusal is
  // answered with the node's text, and the name stays free.
  fs::create_directories(agent_->HostRoot() + "/var/lib/docker/storage");
  // A plain file sits where the container's directory belongs, so no directory can be made below
  // it. The temporary stream is closed at the end of the statement, before the request is sent.
  std::ofstream(agent_->HostRoot() + "/var/lib/docker/storage/" + cri.UUID.String()) << "in the way";
  auto refused = srv_->Call("POST", base, {{"volume_name", "data"}, {"size", 1}, {"endpoint", "/data"}});
  EXPECT_EQ(refused.body["code"], errcode::VolumeOperationError.Code()) << refused.text;
  ASSERT_EQ(refused.body["details"].size(), 1u) << refused.text;
  // The operator should see the node's own message, without the prefix that gRPC puts around a
  // status.
  EXPECT_THAT(refused.body["details"][0].get<std::string>(), ::testing::Not(::testing::HasSubstr("rpc error")));
  EXPECT_TRUE(Row("app", "data").empty());
  // With the obstacle gone, the creations below can use the same path.
  fs::remove(agent_->HostRoot() + "/var/lib/docker/storage/" + cri.UUID.String());

  // Two volumes; the first one's files disappear from the node. The pass
  // marks it "error", leaves it out of the run, and still settles the rest.
  for (const char* name : {"gone", "kept"})
    ASSERT_EQ(
        srv_->Call("POST", base, {{"volume_name", name}, {"size", 1}, {"endpoint", std::string("/") + name}}).status,
        200);
  // The mount has to be released first: a directory that is still a mount point can't be removed,
  // and remove_all would fail on it.
  testsupport::ReleaseMountsBelow(Dir(cri, "gone"));
  fs::remove_all(Dir(cri, "gone"));
  auto mounts = volume::ApplyContainerVolume(srv_->db(), Set(), cri);
  ASSERT_TRUE(mounts.Ok()) << mounts.Message();
  // The lost volume doesn't fail the pass as a whole; it is only missing from the mounts returned
  // for the run.
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ((*mounts)[0].Name, "kept");
  EXPECT_EQ(Row("app", "gone")[0], "error");
  EXPECT_EQ(Row("app", "kept")[0], "inuse");
  // A volume in "error" can be removed by the operator.
  EXPECT_EQ(srv_->Call("DELETE", base + "/" + std::to_string(VolumeID("app", "gone"))).status, 200);

  // Uninstall removes every volume on the node, then the rows.
  ASSERT_TRUE(volume::RemoveContainerVolumes(srv_->db(), cri, Set()).Ok());
  EXPECT_FALSE(fs::exists(Dir(cri, "kept")));
  // This query doesn't exclude the name "-", so the root volume's row must be gone as well.
  EXPECT_TRUE(srv_->Rows("SELECT `id` FROM `container_volumes` WHERE `container_name` = 'app' AND `deleted_at` IS "
                         "NULL")
                  .empty());
}

}  // namespace
