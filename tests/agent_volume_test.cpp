// The agent's container volumes and backups through its gRPC interface:
// XFS image files on loop devices, mounted into busybox containers of a
// private Docker engine, and backups of such containers restored again.
// Every loop device and mount a test makes is released in its teardown,
// also when it fails: both are shared with the rest of this machine.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/proto/container_volume/container_volume.grpc.pb.h"
#include "pkg/proto/docker/docker.grpc.pb.h"
#include "pkg/utils/command.h"
#include "pkg/utils/utils.h"
#include "tests/support/agent_suite.h"
#include "tests/support/services.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_agent.h"

namespace {

namespace fs = std::filesystem;
namespace cv = container_volume;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::TestAgent;

// Delete, Resize, RemoveAll and Get put this value in their requests themselves; only Add lets the
// caller choose another. It is also the directory name below StorageDir that holds the volumes.
constexpr const char* kUuid = "0b4c6a62-5d0e-4f39-9d7e-6a1f2b3c4d5e";

// Returns what the command printed, stderr included, or the error text when it could not be run. A
// comparison with the empty string therefore also fails when the command prints a complaint.
// Callers that need the exit result pass ok.
std::string Cmd(std::vector<std::string> argv, bool* ok = nullptr) {
  auto r = utils::RunCommand(argv, {.timeout = 120s, .merge_stderr = true});
  // The result is looked into only after Ok(), since a failed run has no output or exit state to
  // read.
  bool good = r.Ok() && r->Success();
  if (ok) *ok = good;
  return r.Ok() ? r->out : r.Message();
}

// Every regular file below `root` with its SHA-256.
std::map<std::string, std::string> Checksums(const std::string& root) {
  // The keys are paths relative to root, so maps taken before and after a restore compare equal
  // only if names and contents both match. Empty directories leave no entry.
  std::map<std::string, std::string> sums;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so without the first test a link to /etc/passwd would be
    // hashed as if the tree held that file.
    if (e.is_symlink() || !e.is_regular_file()) continue;
    sums[fs::relative(e.path(), root).string()] = *utils::Sha256Hash(e.path().string());
  }
  return sums;
}

// A gzip tar archive with these (name, content) files, names unchecked:
// what a hostile backup could hold.
void WriteTgz(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  // libarchive wants the filter and the format chosen before the archive is opened, and each
  // entry's header written before its data.
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The tar header carries the size, so it must be set before the header is written; libarchive
    // accepts no more data than it announces.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the compressor; without it the file would be
  // broken in a way no test case asked for.
  archive_write_close(a);
  archive_write_free(a);
}

// Gives each test an agent process of its own that talks to the suite's Docker engine, with one
// stub per service. The helpers build a request, send it through TestAgent::Call and hand back the
// status, so a test can check refusals as easily as successes.
class AgentVolumeTest : public testsupport::AgentSuite {
 protected:
  void SetUp() override {
    UseServices("dockerd");
    // A fatal failure inside a called function returns only from that function, so SetUp has to
    // stop here itself or it would start an agent without its engine.
    if (HasFatalFailure()) return;
    agent_ = std::make_unique<TestAgent>(certs_, testsupport::TestAgentOptions{.docker_host = engine_});
    ASSERT_TRUE(agent_->up()) << agent_->Log();
    volumes_ = cv::ContainerVolume::NewStub(agent_->channel());
    docker_ = docker::Docker::NewStub(agent_->channel());
    docker::InstallRequest install;
    // RunBusybox names the same image later, so a test body starts only after Install has answered
    // OK for it.
    install.set_image(busybox_);
    auto st = TestAgent::Call(*docker_, &docker::Docker::Stub::Install, install);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  // Whatever a test leaves behind: its containers, then every mount below
  // the agent's host paths, then every loop device still bound to one of
  // its image files.
  void TearDown() override {
    // Containers go first because one that still has a volume mounted keeps its file system, and
    // with it the loop device, in use after the host's unmount. The result is dropped, as a test
    // may have stopped the container already.
    for (const auto& id : containers_) (void)Cmd({"docker", "-H", engine_, "rm", "-f", id});
    // The agent is null when SetUp returned early, and then there is no host root to clean.
    if (agent_) testsupport::ReleaseMountsBelow(agent_->HostRoot());
  }

  // The path as this process sees it, below the host root given to the agent. The agent reports
  // volumes under the same path, so tests compare device_path with MountDir directly.
  std::string StorageDir() { return agent_->HostRoot() + "/var/lib/docker/storage"; }
  // Each volume has a directory of its own, with the image file disk.img beside the directory
  // mount where its file system appears. Deleting one volume removes that directory; removing all
  // removes the UUID directory above it.
  std::string MountDir(const std::string& name) { return StorageDir() + "/" + kUuid + "/" + name + "/mount"; }
  std::string Image(const std::string& name) { return StorageDir() + "/" + kUuid + "/" + name + "/disk.img"; }

  // The UUID is a parameter here so that the bad-name cases can send an empty or climbing one. A
  // null out means that only the status matters.
  grpc::Status Add(const std::string& uuid, const std::string& name, int64_t mb,
                   cv::AddContainerVolumeResponse* out = nullptr) {
    cv::AddContainerVolumeRequest req;
    req.set_container_uuid(uuid);
    req.set_volume_name(name);
    req.set_size_mb(mb);
    return TestAgent::Call(*volumes_, &cv::ContainerVolume::Stub::AddContainerVolume, req, out);
  }
  // With an empty cid the request names no container, so a refusal for a container's use can be
  // tested apart from a failing unmount.
  grpc::Status Delete(const std::string& name, const std::string& cid = "",
                      cv::DeleteContainerVolumeResponse* out = nullptr) {
    cv::DeleteContainerVolumeRequest req;
    req.set_container_uuid(kUuid);
    req.set_container_id(cid);
    req.set_volume_name(name);
    return TestAgent::Call(*volumes_, &cv::ContainerVolume::Stub::DeleteContainerVolume, req, out);
  }
  grpc::Status Resize(const std::string& name, int64_t mb, const std::string& cid = "") {
    cv::ResizeContainerVolumeRequest req;
    req.set_container_uuid(kUuid);
    req.set_container_id(cid);
    req.set_volume_name(name);
    req.set_size_mb(mb);
    return TestAgent::Call(*volumes_, &cv::ContainerVolume::Stub::ResizeContainerVolume, req);
  }
  grpc::Status RemoveAll(const std::string& cid = "", cv::RemoveContainerAllVolumeResponse* out = nullptr) {
    cv::RemoveContainerAllVolumeRequest req;
    req.set_container_uuid(kUuid);
    req.set_container_id(cid);
    return TestAgent::Call(*volumes_, &cv::ContainerVolume::Stub::RemoveContainerAllVolume, req, out);
  }
  // A failed call is recorded but does not end the test; the caller then gets an empty volume,
  // whose fields fail the expectations that follow.
  cv::Volume Get(const std::string& name, const std::string& cid = "") {
    cv::GetContainerVolumeRequest req;
    req.set_container_uuid(kUuid);
    req.set_container_id(cid);
    req.set_volume_name(name);
    cv::GetContainerVolumeResponse out;
    auto st = TestAgent::Call(*volumes_, &cv::ContainerVolume::Stub::GetContainerVolume, req, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out.volume();
  }

  // A busybox container that runs its shell, with these bind mounts.
  std::string RunBusybox(const std::string& name, const std::vector<std::string>& volumes,
                         const std::vector<std::pair<std::string, std::string>>& shared = {}) {
    docker::RunContainerRequest req;
    req.set_name(name);
    req.set_image(busybox_);
    req.set_storage_options(1);  // GiB of the btrfs engine's storage
    for (const auto& v : volumes) req.add_volume(v);
    for (const auto& [source, target] : shared) {
      auto* d = req.add_shared_directory();
      d->set_source(source);
      d->set_target(target);
    }
    docker::RunContainerResponse out;
    auto st = TestAgent::Call(*docker_, &docker::Docker::Stub::RunContainer, req, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // The id is stored here and not by the tests, so TearDown removes the container even when a
    // later assertion ends the test.
    containers_.push_back(out.container_id());
    return out.container_id();
  }
  void StopContainer(const std::string& id) {
    docker::StopContainerRequest req;
    req.set_container_id(id);
    auto st = TestAgent::Call(*docker_, &docker::Docker::Stub::StopContainer, req);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  // Goes through the docker command line and not the agent, so what a container sees is checked
  // independently of the code under test. The shell is needed for the redirections, pipes and &&
  // in the scripts.
  std::string Exec(const std::string& id, const std::string& script) {
    bool ok = false;
    std::string out = Cmd({"docker", "-H", engine_, "exec", id, "sh", "-c", script}, &ok);
    EXPECT_TRUE(ok) << script << ": " << out;
    return out;
  }

  // Declared before the stubs, so it is destroyed after them, as members go in reverse order.
  std::unique_ptr<TestAgent> agent_;
  std::unique_ptr<cv::ContainerVolume::Stub> volumes_;
  std::unique_ptr<docker::Docker::Stub> docker_;
  std::vector<std::string> containers_;
};

// One volume goes through its whole life: created, used by a container, refused changes while in
// use, grown once free, used again by a second container, listed and deleted.
TEST_F(AgentVolumeTest, AVolumeIsMountedIntoAContainerGrowsAndIsDeleted) {
  cv::AddContainerVolumeResponse added;
  ASSERT_TRUE(Add(kUuid, "data", 1024, &added).ok());
  EXPECT_TRUE(added.success());
  EXPECT_EQ(added.device_path(), MountDir("data"));
  // 1024 MB of 1048576 bytes each make 1073741824, so the image file has its full length from the
  // start.
  EXPECT_EQ(fs::file_size(Image("data")), 1073741824u);
  // The different size matters: a second add must neither grow nor replace the existing volume.
  EXPECT_EQ(Add(kUuid, "data", 2048).error_message(), "create volume failed, data already exist");

  std::string id = RunBusybox("px-vol", {MountDir("data") + ":/data"});
  Exec(id, "echo kept > /data/f && mkdir -p /data/sub && echo deep > /data/sub/g");
  // The status depends on the container id in the request: with a running container that binds the
  // volume it is INUSED, and mount_point is the path inside that container.
  cv::Volume v = Get("data", id);
  EXPECT_EQ(v.status(), cv::INUSED);
  EXPECT_EQ(v.mount_point(), "/data");
  EXPECT_EQ(v.device_path(), MountDir("data"));
  EXPECT_EQ(v.size_mb(), 1024);

  // While the container runs and mounts it, the volume stays.
  EXPECT_EQ(Delete("data", id).error_message(), "delete volume failed, disk is in-used");
  EXPECT_EQ(Resize("data", 2048, id).error_message(), "resize volume failed, disk is in-used");
  EXPECT_EQ(RemoveAll(id).error_message(), "remove all volume failed, container is running");

  StopContainer(id);
  v = Get("data", id);
  EXPECT_EQ(v.status(), cv::AVALIABLE) << "a container that is gone binds nothing";
  EXPECT_EQ(v.device_path(), MountDir("data"));
  EXPECT_EQ(v.mount_point(), "");
  // No container id is sent, and the new size is 3072 MB. The file system is still mounted on the
  // host at this point.
  EXPECT_TRUE(Resize("data", 1024 * 3).ok());
  EXPECT_TRUE(Resize("data", 1024 * 3).ok()) << "the same size again is no work";
  // 2048 is a valid size in itself but below the 3072 reached above; XFS cannot be shrunk to fit a
  // smaller image.
  EXPECT_EQ(Resize("data", 2048).error_message(), "resize volume failed, new size less than old size");
  // 3 times 2^30 is 3221225472 bytes, the same as 3072 MB. The unsigned literal is needed because
  // the value does not fit a signed 32-bit int.
  EXPECT_EQ(fs::file_size(Image("data")), 3u << 30);

  id = RunBusybox("px-vol", {MountDir("data") + ":/data"});
  // Both files were written by the first container, so this shows that the data outlives the
  // container and the resize.
  EXPECT_EQ(Exec(id, "cat /data/f /data/sub/g"), "kept\ndeep\n");
  // The file system inside has grown with the image (XFS keeps a little).
  int64_t kb = std::stoll(Exec(id, "df -k /data | awk 'NR==2 {print $2}'"));
  // df counts in KiB, so the total must lie between 2969600 and 3145728. If only the image had
  // grown, the file system would still show at most 1048576.
  EXPECT_GT(kb, 2900 * 1024);
  EXPECT_LT(kb, 3 * 1024 * 1024);
  StopContainer(id);

  cv::ListContainerVolumeRequest list;
  list.set_container_uuid(kUuid);
  cv::ListContainerVolumeResponse listed;
  ASSERT_TRUE(TestAgent::Call(*volumes_, &cv::ContainerVolume::Stub::ListContainerVolume, list, &listed).ok());
  ASSERT_EQ(listed.volumes_size(), 1);
  EXPECT_EQ(listed.volumes(0).size_mb(), 3072);

  cv::DeleteContainerVolumeResponse deleted;
  ASSERT_TRUE(Delete("data", "", &deleted).ok());
  EXPECT_TRUE(deleted.success());
  EXPECT_EQ(deleted.message(), "delete volume successfully");
  EXPECT_FALSE(fs::exists(StorageDir() + "/" + kUuid + "/data"));
  // losetup -j lists the loop devices backed by the given file, so an empty answer means the
  // delete detached it as well as unmounting it.
  EXPECT_EQ(Cmd({"losetup", "-j", Image("data")}), "") << "no loop device left";
  ASSERT_TRUE(Delete("data", "", &deleted).ok());
  EXPECT_FALSE(deleted.success()) << "nothing left to delete: an empty reply";
}

// An unmount that fails (the mount is busy) keeps the volume whole: neither
// delete nor remove-all removes anything through the mount.
TEST_F(AgentVolumeTest, AFailedUnmountLosesNoData) {
  ASSERT_TRUE(Add(kUuid, "data", 1024).ok());
  // A second volume that nothing holds open, so that remove-all meets both a busy volume and a
  // free one.
  ASSERT_TRUE(Add(kUuid, "logs", 1024).ok());
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is opened below and the stream itself does not keep the mount busy.
  std::ofstream(MountDir("data") + "/precious") << "keep me";
  // An open descriptor on a file inside the mount is enough for the kernel to refuse the unmount
  // as busy.
  int busy = ::open((MountDir("data") + "/precious").c_str(), O_RDONLY);
  ASSERT_GE(busy, 0);

  auto st = Delete("data");
  EXPECT_THAT(st.error_message(), HasSubstr("delete volume failed, umount"));
  EXPECT_THAT(st.error_message(), HasSubstr("busy"));
  cv::RemoveContainerAllVolumeResponse removed;
  st = RemoveAll("", &removed);
  EXPECT_THAT(st.error_message(), HasSubstr("remove all volume failed, remove volume data failed"));
  // Reading through the mount directory proves two things at once: the volume is still mounted and
  // its files were not deleted.
  EXPECT_EQ(ReadFile(MountDir("data") + "/precious"), "keep me");
  EXPECT_TRUE(fs::exists(Image("data")));
  EXPECT_EQ(Get("data").status(), cv::AVALIABLE) << "still mounted";

  ::close(busy);
  // The same request succeeds once the descriptor is closed, so a failed remove-all leaves a state
  // from which it can be repeated.
  ASSERT_TRUE(RemoveAll("", &removed).ok());
  EXPECT_EQ(removed.message(), "remove all volume successfully");
  EXPECT_FALSE(fs::exists(StorageDir() + "/" + kUuid));
  EXPECT_EQ(Cmd({"losetup", "-j", Image("data")}), "");
  ASSERT_TRUE(RemoveAll("", &removed).ok());
  EXPECT_FALSE(removed.success()) << "no volume directory: an empty reply";
}

TEST_F(AgentVolumeTest, CheckMountsAVolumeTheNodeLost) {
  ASSERT_TRUE(Add(kUuid, "data", 1024).ok());
  std::ofstream(MountDir("data") + "/f") << "x";
  // Unmounting behind the agent's back leaves the image file in place, much as a node would find
  // it after a restart.
  ASSERT_EQ(Cmd({"umount", MountDir("data")}), "");
  // UNKNOWN stands for a volume that exists but is not mounted, while AVALIABLE is one that is
  // mounted and bound by no container.
  EXPECT_EQ(Get("data").status(), cv::UNKNOWN);
  EXPECT_EQ(Get("data").device_path(), "");

  cv::CheckContainerVolumeRequest req;
  req.set_container_uuid(kUuid);
  req.set_volume_name("data");
  cv::CheckContainerVolumeResponse out;
  ASSERT_TRUE(TestAgent::Call(*volumes_, &cv::ContainerVolume::Stub::CheckContainerVolume, req, &out).ok());
  EXPECT_TRUE(out.success());
  // The old file is back, so the check mounted the existing image and did not format a new one.
  EXPECT_EQ(ReadFile(MountDir("data") + "/f"), "x");
  ASSERT_TRUE(TestAgent::Call(*volumes_, &cv::ContainerVolume::Stub::CheckContainerVolume, req, &out).ok());
  EXPECT_TRUE(out.success()) << "already mounted";
  req.set_volume_name("missing");
  // The reply still holds success from the call before; clearing it makes sure the false below
  // belongs to this call.
  out.Clear();
  ASSERT_TRUE(TestAgent::Call(*volumes_, &cv::ContainerVolume::Stub::CheckContainerVolume, req, &out).ok());
  EXPECT_FALSE(out.success()) << "no volume directory: an empty reply";
}

// No request value may place a path outside its directory or reach the
// engine's API as a path.
TEST_F(AgentVolumeTest, BadNamesAreRefusedBeforeAnyWork) {
  // Each case changes one value of an otherwise valid request. The limits differ by call: 1024 is
  // the smallest size Add accepts, but Resize refuses it. No volume v exists, so these messages
  // must come from checking the request itself.
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    std::string want;
  } cases[] = {
      {"empty uuid", [&] { return Add("", "v", 1024); }, "container id cannot be empty"},
      {"empty name", [&] { return Add(kUuid, "", 1024); }, "volume name cannot be empty"},
      {"size 1023", [&] { return Add(kUuid, "v", 1023); }, "volume size invalid"},
      {"uuid climbs", [&] { return Add("..", "v", 1024); }, "container_uuid must be a single path element"},
      {"uuid with slash", [&] { return Add("a/../../x", "v", 1024); }, "container_uuid must be a single path element"},
      {"name climbs", [&] { return Add(kUuid, "..", 1024); }, "volume_name must be a single path element"},
      {"name with slash", [&] { return Add(kUuid, "../../../etc", 1024); },
       "volume_name must be a single path element"},
      {"name dot", [&] { return Delete("."); }, "delete volume failed, volume_name must be a single path element"},
      {"container id as a path", [&] { return Delete("v", "../../images/json"); },
       "delete volume failed, container_id must be 64 hexadecimal digits"},
      {"resize to 1024", [&] { return Resize("v", 1024); }, "resize volume failed, volume size invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    // All refusals share this code, so only the message tells whether the intended check answered.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_THAT(st.error_message(), HasSubstr(c.want));
  }
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(StorageDir()) || fs::is_empty(StorageDir() + "/" + kUuid, ec)) << "nothing was made";
}

// Adds backup and restore on top of the volume helpers, since a backup here needs a real mounted
// volume as its source.
class AgentBackupTest : public AgentVolumeTest {
 protected:
  // One request shape serves both directions. The volume's name becomes its archive's file name
  // under backup_volume, while a shared directory has no name and is stored as bind0 under
  // backup_bind. registry_name comes back as image_name in the metadata.
  docker::BackupOrRestoreContainerRequest Request(const std::string& name, const std::string& shared) {
    docker::BackupOrRestoreContainerRequest req;
    req.set_container_name("px-app");
    req.set_backup_path(backups_.path().string());
    req.set_backup_name(name);
    req.set_registry_name(busybox_);
    auto* v = req.add_volume();
    v->set_name("data");
    v->set_source(MountDir("data"));
    auto* system = req.add_volume();  // the container's own root: never archived
    system->set_name("-");
    system->set_source("/");
    auto* d = req.add_shared_directory();
    d->set_source(shared);
    d->set_target("/shared");
    return req;
  }
  grpc::Status Backup(const docker::BackupOrRestoreContainerRequest& req) {
    return TestAgent::Call(*docker_, &docker::Docker::Stub::BackupContainer, req);
  }
  // Takes a copy in order to drop the configuration and image, so a restore has to succeed from
  // the stored backup and the mount list alone.
  grpc::Status Restore(docker::BackupOrRestoreContainerRequest req) {
    req.clear_container_config();
    req.clear_image();
    return TestAgent::Call(*docker_, &docker::Docker::Stub::RestoreContainer, req);
  }
  // backups_ receives the backups and host_ holds the shared directories; both outlive TearDown,
  // as members are destroyed after it.
  TempDir backups_, host_;
};

TEST_F(AgentBackupTest, AContainerComesBackWithItsVolumeAndSharedDirectory) {
  const std::string shared = host_ / "shared";
  fs::create_directories(shared + "/nested/deeper");
  std::ofstream(shared + "/nested/deeper/conf.ini") << "[a]\nb=1\n";
  ASSERT_TRUE(Add(kUuid, "data", 1024).ok());
  std::string id = RunBusybox("px-app", {MountDir("data") + ":/data"}, {{shared, "/shared"}});
  // Covers the kinds of content that matter: random bytes that do not compress, nested
  // directories, a symbolic link, and a file the container writes into the shared directory.
  Exec(id,
       "dd if=/dev/urandom of=/data/blob bs=1k count=300 2>/dev/null && mkdir -p /data/d/e && "
       "echo hi > /data/d/e/f && ln -s /etc/passwd /data/link && echo s > /shared/from-inside");
  const auto volume_sums = Checksums(MountDir("data"));
  const auto shared_sums = Checksums(shared);
  // The two files are blob and d/e/f; the link is not counted because Checksums skips it.
  ASSERT_EQ(volume_sums.size(), 2u);
  StopContainer(id);

  auto req = Request("b1", shared);
  // The stored file must keep this text byte for byte, while GetBackupConf answers with a
  // normalised form. The special characters, the unknown key and the empty ipc each make a
  // difference between the two visible.
  req.set_container_config(R"({"container_name":"px-app","environments":[{"key":"TOKEN","value":"s3cret<&>"}],)"
                           R"("unknown_key":1,"ipc":"","level":3})");
  req.mutable_image()->set_name("busybox");
  ASSERT_TRUE(Backup(req).ok()) << agent_->Log();

  const std::string dir = backups_ / "b1";
  json meta = json::parse(ReadFile(dir + "/metadata.json"));
  EXPECT_EQ(meta["container_name"], "px-app");
  EXPECT_EQ(meta["image_name"], busybox_);
  EXPECT_EQ(meta["backup_time"].get<std::string>().size(), 19u);
  // The entry named "-" must be missing. The volume has no destination because the request sets
  // none, whereas the shared directory keeps its target.
  EXPECT_EQ(meta["mounts"], json::parse(R"([{"type":"volume","source":")" + MountDir("data") +
                                        R"(","name":"data","rw":false,"destination":""},)"
                                        R"({"type":"bind","source":")" +
                                        shared + R"(","name":"bind0","rw":true,"destination":"/shared"}])"));
  // Compared as text because parsing would hide the key order and the indentation.
  EXPECT_THAT(ReadFile(dir + "/metadata.json"), ::testing::StartsWith("{\n  \"container_name\": \"px-app\",\n"));
  // The split is at the last colon, since a registry host with a port has an earlier one that
  // belongs to the name.
  EXPECT_EQ(json::parse(ReadFile(dir + "/backup_image/image_info.json")),
            json::parse(R"({"name":")" + busybox_.substr(0, busybox_.rfind(':')) + R"(","version":"1","sign":""})"));
  EXPECT_THAT(Cmd({"tar", "-tf", dir + "/backup_image/busybox-volumes:1"}), HasSubstr("manifest.json"));
  EXPECT_EQ(ReadFile(dir + "/backup_conf/.conf"), req.container_config());
  // A backup holds environment values: only its owner may read it.
  for (const char* sub : {"", "/backup_conf", "/backup_volume", "/backup_bind", "/backup_image"})
    EXPECT_EQ(fs::status(dir + sub).permissions(), fs::perms(0700)) << sub;
  for (const char* file : {"/metadata.json", "/backup_conf/.conf", "/backup_volume/data", "/backup_bind/bind0",
                           "/backup_image/busybox-volumes:1", "/backup_image/image_info.json"})
    EXPECT_EQ(fs::status(dir + file).permissions(), fs::perms(0600)) << file;

  docker::ListBackupRequest list;
  list.set_backup_path(backups_.path().string());
  // This directory and the plain file after it are decoys: the listing must pass over both and
  // still succeed.
  fs::create_directories(backups_ / "no-metadata");
  std::ofstream(backups_ / "plain-file") << "x";
  docker::ListBackupResponse listed;
  ASSERT_TRUE(TestAgent::Call(*docker_, &docker::Docker::Stub::ListBackup, list, &listed).ok());
  ASSERT_EQ(listed.backup_containers_size(), 1);
  EXPECT_EQ(listed.backup_containers(0).backup_name(), "b1");
  EXPECT_EQ(listed.backup_containers(0).image_name(), busybox_);
  EXPECT_EQ(listed.backup_containers(0).backup_time(), meta["backup_time"]);

  docker::GetBackupConfRequest conf;
  conf.set_backup_path(backups_.path().string());
  conf.set_backup_name("b1");
  docker::GetBackupConfResponse got;
  ASSERT_TRUE(TestAgent::Call(*docker_, &docker::Docker::Stub::GetBackupConf, conf, &got).ok());
  EXPECT_THAT(got.container_config(), ::testing::StartsWith(R"({"container_name":"px-app","image_name":"",)"));
  EXPECT_THAT(got.container_config(), HasSubstr(R"("value":"s3cret\u003c\u0026\u003e")"));
  EXPECT_THAT(got.container_config(), Not(HasSubstr("unknown_key")));
  EXPECT_THAT(got.container_config(), Not(HasSubstr("\"ipc\"")));

  // The container's data is gone; the server makes its volume anew and
  // asks for the data back.
  cv::RemoveContainerAllVolumeResponse removed;
  ASSERT_TRUE(RemoveAll("", &removed).ok());
  fs::remove_all(shared);
  // The volume has to exist and be mounted before the restore. The shared directory is left
  // missing on purpose, so the matching sums below show that Restore creates it.
  ASSERT_TRUE(Add(kUuid, "data", 1024).ok());
  ASSERT_TRUE(Restore(req).ok()) << agent_->Log();
  EXPECT_EQ(Checksums(MountDir("data")), volume_sums);
  EXPECT_EQ(Checksums(shared), shared_sums);
  // symlink_status looks at the link itself and not its target. The checksums cannot show this, as
  // they leave links out.
  EXPECT_FALSE(fs::exists(fs::symlink_status(MountDir("data") + "/link"))) << "links are not restored";
  EXPECT_THAT(agent_->Log(), Not(HasSubstr("s3cret"))) << "the configuration's values are never logged";
}

// A backup over an existing name replaces it, but only once it is whole:
// a failed one leaves the earlier backup as it was, and two at once never
// mix their parts.
TEST_F(AgentBackupTest, ABackupReplacesTheEarlierOneOfItsNameOnlyWhenComplete) {
  const std::string shared = host_ / "shared";
  fs::create_directories(shared);
  std::ofstream(shared + "/a") << "first";
  // Shared directories only: plain directories show every case.
  auto with_shared = Request("b", shared);
  with_shared.clear_volume();
  // The level value marks which request a stored backup came from: 1 with the shared directory, 2
  // without it, 3 for the one that fails.
  with_shared.set_container_config(R"({"container_name":"px-app","level":1})");
  auto without_shared = with_shared;
  without_shared.clear_shared_directory();
  without_shared.set_container_config(R"({"container_name":"px-app","level":2})");
  const std::string dir = backups_ / "b";
  // Searching backwards from position 0 can match only at the start of the name, so this is a
  // plain prefix test.
  auto staging_left = [&] {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(backups_.path()))
      if (e.path().filename().string().rfind(".backup-in-progress~", 0) == 0) left.push_back(e.path());
    return left;
  };

  ASSERT_TRUE(Backup(with_shared).ok()) << agent_->Log();
  ASSERT_TRUE(fs::exists(dir + "/backup_bind/bind0"));

  // The second backup holds no shared directory: nothing of the first stays.
  ASSERT_TRUE(Backup(without_shared).ok()) << agent_->Log();
  EXPECT_EQ(ReadFile(dir + "/backup_conf/.conf"), without_shared.container_config());
  EXPECT_FALSE(fs::exists(dir + "/backup_bind"));
  // With nothing to archive, mounts is null and not an empty list, so readers of the metadata must
  // accept both forms.
  EXPECT_TRUE(json::parse(ReadFile(dir + "/metadata.json"))["mounts"].is_null());
  const std::string meta = ReadFile(dir + "/metadata.json");

  // A backup that fails half-way (its shared directory is gone) changes
  // nothing and leaves no staging directory.
  auto failing = with_shared;
  failing.mutable_shared_directory(0)->set_source(host_ / "gone");
  failing.set_container_config(R"({"container_name":"px-app","level":3})");
  EXPECT_FALSE(Backup(failing).ok());
  EXPECT_EQ(ReadFile(dir + "/metadata.json"), meta);
  EXPECT_EQ(ReadFile(dir + "/backup_conf/.conf"), without_shared.container_config());
  EXPECT_THAT(staging_left(), ::testing::IsEmpty());

  // A staging directory left by a killed agent is neither listed nor kept.
  const std::string dead = backups_ / ".backup-in-progress~dead01";
  // A copy of a complete backup, metadata included, so only its directory name can keep it out of
  // the listing.
  fs::copy(dir, dead, fs::copy_options::recursive);
  docker::ListBackupRequest list;
  list.set_backup_path(backups_.path().string());
  docker::ListBackupResponse listed;
  ASSERT_TRUE(TestAgent::Call(*docker_, &docker::Docker::Stub::ListBackup, list, &listed).ok());
  EXPECT_EQ(listed.backup_containers_size(), 1);
  // The next backup into the same path clears the leftover, even though it was staged by someone
  // else.
  ASSERT_TRUE(Backup(with_shared).ok()) << agent_->Log();
  EXPECT_FALSE(fs::exists(dead));

  // Two backups of one name at once: each lands whole, the later one last.
  for (int round = 0; round < 4; ++round) {
    grpc::Status a, b;
    std::thread ta([&] { a = Backup(with_shared); });
    std::thread tb([&] { b = Backup(without_shared); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a.ok()) << a.error_message();
    ASSERT_TRUE(b.ok()) << b.error_message();
    const std::string conf = ReadFile(dir + "/backup_conf/.conf");
    const bool first = conf == with_shared.container_config();
    EXPECT_TRUE(first || conf == without_shared.container_config()) << conf;
    // Configuration and archive must come from the same request: bind0 exists exactly when the
    // stored configuration is the one with the shared directory.
    EXPECT_EQ(fs::exists(dir + "/backup_bind/bind0"), first) << "parts of two backups mixed";
    EXPECT_THAT(staging_left(), ::testing::IsEmpty());
  }

  // A directory of that name that is not a backup is never replaced.
  const std::string other = backups_ / "notes";
  // It has no metadata.json, unlike a finished backup, and the refusal must leave its content
  // alone and add nothing to it.
  fs::create_directories(other);
  std::ofstream(other + "/todo.txt") << "keep me";
  auto over_other = with_shared;
  over_other.set_backup_name("notes");
  EXPECT_THAT(Backup(over_other).error_message(), HasSubstr("exists and is not a backup"));
  EXPECT_EQ(ReadFile(other + "/todo.txt"), "keep me");
  EXPECT_FALSE(fs::exists(other + "/metadata.json"));
}

TEST_F(AgentBackupTest, BrokenOrTamperedBackupsFailTheRestore) {
  const std::string shared = host_ / "shared";
  fs::create_directories(shared);
  std::ofstream(shared + "/a") << "a";
  ASSERT_TRUE(Add(kUuid, "data", 1024).ok());
  std::ofstream(MountDir("data") + "/v") << std::string(200000, 'v');
  auto req = Request("good", shared);
  ASSERT_TRUE(Backup(req).ok()) << agent_->Log();
  const std::string good = backups_ / "good";

  // Each case damages a fresh copy of one good backup in a single way, and want is the part of the
  // message that names the check expected to stop it.
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
    std::string want;
  } cases[] = {
      {"volume archive cut short",
       [](const std::string& dir) {
         auto p = dir + "/backup_volume/data";
         fs::resize_file(p, fs::file_size(p) / 2);
       },
       "failed to"},
      {"shared directory archive cut short",
       [](const std::string& dir) {
         auto p = dir + "/backup_bind/bind0";
         // Only the last ten bytes are cut, so almost everything can still be read; the restore
         // has to notice damage at the very end too.
         fs::resize_file(p, fs::file_size(p) - 10);
       },
       "failed to"},
      {"archive climbing out",
       [](const std::string& dir) {
         fs::remove(dir + "/backup_volume/data");
         // The harmless first entry makes sure each name is checked, not just the first. From the
         // mount directory, ../../escaped would land in the UUID directory, which is where the
         // loop below looks.
         WriteTgz(dir + "/backup_volume/data", {{"ok.txt", "fine"}, {"../../escaped", "pwned"}});
       },
       "lies outside"},
      {"archive with an absolute name",
       [](const std::string& dir) {
         fs::remove(dir + "/backup_bind/bind0");
         WriteTgz(dir + "/backup_bind/bind0", {{"/tmp/escaped", "pwned"}});
       },
       "has an absolute name"},
      {"metadata naming an archive elsewhere",
       [&](const std::string& dir) {
         json meta = json::parse(ReadFile(dir + "/metadata.json"));
         // Entry 1 is the shared directory. From backup_bind this name leads to a real, intact
         // archive of the good backup, so a restore that merely tried to open it would succeed.
         meta["mounts"][1]["name"] = "../../good/backup_volume/data";
         std::ofstream(dir + "/metadata.json") << meta.dump();
       },
       "archive name must be a single path element"},
      {"no metadata", [](const std::string& dir) { fs::remove(dir + "/metadata.json"); }, "error reading from file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c is a reference into the array, so the pointer difference is the case's index and the names
    // run from copy-0 to copy-5.
    const std::string name = std::string("copy-") + std::to_string(&c - cases);
    const std::string dir = backups_ / name;
    fs::copy(good, dir, fs::copy_options::recursive);
    c.spoil(dir);
    auto st = Restore(Request(name, shared));
    EXPECT_FALSE(st.ok());
    EXPECT_THAT(st.error_message(), HasSubstr(c.want));
    // Two levels above the volume's mount directory is the UUID directory, the target of the
    // climbing entry.
    EXPECT_FALSE(fs::exists(fs::path(MountDir("data")).parent_path().parent_path() / "escaped"));
    EXPECT_FALSE(fs::exists(fs::path(shared).parent_path().parent_path() / "escaped"));
  }
  // Names from the request are checked the same way.
  auto bad = Request("../good", shared);
  EXPECT_THAT(Restore(bad).error_message(), HasSubstr("backup_name must be a single path element"));
  // The request is rebuilt before each change, so just one value is wrong at a time and the
  // message can be tied to it.
  bad = Request("new", shared);
  bad.set_backup_path("relative/dir");
  EXPECT_THAT(Backup(bad).error_message(), HasSubstr("backup_path must be an absolute path"));
  bad = Request("new", shared);
  bad.mutable_volume(0)->set_name("../../x");
  EXPECT_THAT(Backup(bad).error_message(), HasSubstr("volume name must be a single path element"));
  // Both refused backups used this name, so its absence shows that the checks ran before anything
  // was put in place.
  EXPECT_FALSE(fs::exists(backups_ / "new"));
}

}  // namespace
