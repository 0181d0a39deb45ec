// How a run request becomes the engine's settings, which pulls carry
// credentials, and where paths under a container's root may lead.
#include "internal/agent/logic/docker/container_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/agent/logic/docker/engine.h"
#include "internal/agent/qumar/library.h"
#include "pkg/docker/docker.h"
#include "pkg/rpcserver/log.h"
#include "tests/support/services.h"
#include "tests/support/temp_dir.h"

namespace agent::logic::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::TempDir;

// Each list holds a different name, so a request with one of these names switches on the setting
// of that list alone. The default name "web" is in none of them.
config::Config Cfg() {
  config::Config c;
  c.Docker.Disk = "/dev/sdb";
  c.HostNetworkContainer = {"net-host"};
  c.InitEntrypointsContainer = {"init"};
  c.PrivilegedContainer = {"priv"};
  return c;
}

::docker::RunContainerRequest Req(const std::string& name = "web") {
  ::docker::RunContainerRequest r;
  r.set_name(name);
  r.set_image("reg.local/app:1");
  return r;
}

// One request sets many fields at once, and the checks then follow each field to its place in the
// settings. Fields left unset are checked too, because they must not turn up as limits or labels.
TEST(BuildContainerSettings, SettingsFromTheRequestAndTheLists) {
  auto r = Req();
  r.add_env("A=1");
  r.set_graphical_launch(true);
  r.set_ip("10.0.0.9");
  // Zero is set on purpose, to show that the size option is not dropped for it.
  r.set_storage_options(0);
  r.set_restart_policy_mode("always");
  // Of the six entries the first two survive. The other four each break one condition: source "/",
  // empty target, empty source and target "/".
  r.add_volume("/data/v1:/srv");
  r.add_volume("/data/v2:/a:b");
  r.add_volume("/:/root-of-host");
  r.add_volume("/data/v3:");
  r.add_volume(":/x");
  r.add_volume("/data/v4:/");
  auto* shared = r.add_shared_directory();
  shared->set_source("/share");
  shared->set_target("/mnt/share");
  shared->set_read_only(true);
  // No is_ipc_base is set here, so the name must come out behind "container:". The case with both
  // fields set is in the test on IPC.
  r.set_ipc("qbn-ipc-g1");
  r.set_cpus(2);
  // The limits use small, different numbers, so that a mixed-up field or unit would show in the
  // results.
  r.set_device_read_bps(3);
  r.set_device_write_iops(40);

  auto s = BuildContainerSettings(r, Cfg());
  ASSERT_TRUE(s.Ok()) << s.Message();
  EXPECT_EQ(s->Hostname, "web");
  EXPECT_TRUE(s->AttachStdout && s->AttachStderr && s->Tty);
  EXPECT_THAT(s->Env, ElementsAre("A=1", "DISPLAY=10.0.0.9:0.0"));
  // The whole map is compared, so a label of the ha_ group would fail the test when high
  // availability was not asked for.
  EXPECT_EQ(s->Labels, (std::map<std::string, std::string>{{"is_high_availability", "true"}}));
  EXPECT_EQ(s->StorageOpt.at("size"), "0G") << "a zero size still goes to the engine";
  EXPECT_EQ(s->RestartPolicy, "always");
  // The size is asserted before the elements are read, since an index past the end would be
  // undefined. Two volumes and one shared directory make three.
  ASSERT_EQ(s->Mounts.size(), 3u) << "entries with an empty part or a bare / are skipped";
  EXPECT_EQ(s->Mounts[0].Target, "/srv");
  EXPECT_EQ(s->Mounts[1].Target, "/a:b") << "the target is everything after the first colon";
  EXPECT_EQ(s->Mounts[2].Source, "/share") << "shared directories come after the volumes";
  EXPECT_TRUE(s->Mounts[2].ReadOnly);
  EXPECT_EQ(s->IpcMode, "container:qbn-ipc-g1");
  EXPECT_EQ(s->NetworkMode, "none");
  EXPECT_EQ(s->PidMode, "");
  EXPECT_FALSE(s->Privileged);
  EXPECT_EQ(s->NanoCpus, 2'000'000'000);
  ASSERT_EQ(s->BlkioDeviceReadBps.size(), 1u);
  EXPECT_EQ(s->BlkioDeviceReadBps[0].Path, "/dev/sdb");
  EXPECT_EQ(s->BlkioDeviceReadBps[0].Rate, 3u * 1024 * 1024);
  ASSERT_EQ(s->BlkioDeviceWriteIOps.size(), 1u);
  EXPECT_EQ(s->BlkioDeviceWriteIOps[0].Rate, 40u);
  // A limit that was not requested leaves its list empty rather than holding a rate of 0.
  EXPECT_TRUE(s->BlkioDeviceWriteBps.empty() && s->BlkioDeviceReadIOps.empty());

  // Runs one name from each list and checks the three settings every time, so a list that also
  // changed another's setting would be noticed.
  for (const char* name : {"net-host", "init", "priv"}) {
    auto x = BuildContainerSettings(Req(name), Cfg());
    ASSERT_TRUE(x.Ok());
    EXPECT_EQ(x->NetworkMode, std::string(name) == "net-host" ? "host" : "none") << name;
    EXPECT_EQ(x->PidMode, std::string(name) == "init" ? "host" : "") << name;
    EXPECT_EQ(x->Privileged, std::string(name) == "priv") << name;
  }
}

// Each row sets two priorities and two memory values and names the four results. The rows with one
// priority at 0 show that the pair is applied together or not at all, and 6 and 7 lie on the two
// sides of the memory threshold.
TEST(BuildContainerSettings, ResourcesFromPrioritiesAndQuotas) {
  struct Case {
    const char* name;
    int64_t cpu_priority, disk_priority, memory_limit, memory_reservation;
    int64_t want_shares;
    uint16_t want_weight;
    int64_t want_memory, want_reservation;
  } cases[] = {
      {"both priorities", 3, 2, 0, 0, 3072, 200, 0, 0},
      {"lowest and highest", 1, 5, 0, 0, 1024, 1000, 0, 0},
      {"cpu without disk sets neither", 3, 0, 0, 0, 0, 0, 0, 0},
      {"disk without cpu sets neither", 0, 4, 0, 0, 0, 0, 0, 0},
      {"memory 6 is not applied", 0, 0, 6, 6, 0, 0, 0, 0},
      {"memory 7 is 7 MiB", 0, 0, 7, 7, 0, 0, 7 << 20, 7 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Req();
    r.set_cpu_priority(c.cpu_priority);
    r.set_disk_priority(c.disk_priority);
    r.set_memory_limit(c.memory_limit);
    r.set_memory_reservation(c.memory_reservation);
    // A result of 0 means that the setting was left at its default, which is how the rows express
    // "not applied".
    auto s = BuildContainerSettings(r, Cfg());
    ASSERT_TRUE(s.Ok());
    EXPECT_EQ(s->CpuShares, c.want_shares);
    EXPECT_EQ(s->BlkioWeight, c.want_weight);
    EXPECT_EQ(s->Memory, c.want_memory);
    EXPECT_EQ(s->MemoryReservation, c.want_reservation);
  }
}

// Covers the choices where one field changes the meaning of another: ipc with is_ipc_base, and the
// alert type with the restart count.
TEST(BuildContainerSettings, IpcAndHighAvailability) {
  auto r = Req();
  r.set_ipc("base1");
  r.set_is_ipc_base(true);
  // Both IPC fields are set, and the base setting must win over "container:base1".
  EXPECT_EQ(BuildContainerSettings(r, Cfg())->IpcMode, "shareable");

  struct Case {
    const char* name;
    int64_t count, interval;
    const char* type;
    const char* want_type;  // nullptr: no label; "!": refused
  } cases[] = {
      {"every with a limit", 3, 10, "every", "every"},
      {"every without a limit becomes only", 0, 10, "every", "only"},
      {"only", 2, 10, "only", "only"},
      {"unknown type gets no label", 2, 10, "weekly", nullptr},
      {"no interval", 2, 0, "every", "!"},
      {"no type", 2, 10, "", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Req();
    h.set_ha_status(true);
    h.set_ha_restart_count(c.count);
    h.set_ha_restart_interval(c.interval);
    h.set_ha_alert_type(c.type);
    auto s = BuildContainerSettings(h, Cfg());
    // The null pointer is replaced by an empty string first, because a string_view must not be
    // built from null. A null want_type then falls through to the label checks below.
    if (std::string_view(c.want_type ? c.want_type : "") == "!") {
      ASSERT_FALSE(s.Ok());
      EXPECT_EQ(s.Message(), "Ha parameter is empty");
      continue;
    }
    ASSERT_TRUE(s.Ok());
    EXPECT_EQ(s->Labels.at("ha_status"), "true");
    // The count is written even when it is 0, as in the row where "every" becomes "only".
    EXPECT_EQ(s->Labels.at("ha_restart_count"), std::to_string(c.count));
    EXPECT_EQ(s->Labels.at("ha_restart_interval"), std::to_string(c.interval));
    if (c.want_type) {
      EXPECT_EQ(s->Labels.at("ha_alert_type"), c.want_type);
    } else {
      // The lookup uses count because at would throw for the label that is expected to be missing.
      EXPECT_EQ(s->Labels.count("ha_alert_type"), 0u);
    }
  }
}

// Each row changes one field of an otherwise good request, so a refusal can only come from that
// field. The values 6 and -1 lie just outside the accepted range on either side.
TEST(CheckRunRequest, RefusesWhatCannotBeRun) {
  struct Case {
    const char* name;
    std::function<void(::docker::RunContainerRequest&)> set;
    const char* want;  // empty: accepted
  } cases[] = {
      {"plain", [](auto&) {}, ""},
      {"volume without a colon", [](auto& r) { r.add_volume("/data"); }, "invalid volume entry \"/data\""},
      {"cpu priority 6", [](auto& r) { r.set_cpu_priority(6); }, "cpu_priority 6 is outside 1 to 5"},
      {"disk priority -1", [](auto& r) { r.set_disk_priority(-1); }, "disk_priority -1 is outside 1 to 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Req();
    c.set(r);
    auto st = CheckRunRequest(r);
    // An empty text stands for acceptance. The other rows look for part of the message, so the
    // wording around it may change without breaking them.
    if (*c.want == '\0') {
      EXPECT_TRUE(st.Ok()) << st.Message();
    } else {
      EXPECT_THAT(st.Message(), HasSubstr(c.want));
    }
  }
}

// Each row pairs a reference with a configured host and says whether the credentials may go along.
// The near misses matter most: a missing port, a longer port that starts with the same digits, and
// the configured host used as a path on another registry.
TEST(RegistryAuthFor, CredentialsOnlyForTheConfiguredRegistry) {
  config::RegistrySection reg{"harbor.example:8443", "alice", "s3cret"};
  std::string auth = dockerapi::EncodeAuth("alice", "s3cret");
  // The literal fixes the exact encoding. The rows below compare with a value from EncodeAuth
  // itself, so without this line a change in the encoding would pass unseen.
  EXPECT_EQ(auth, "eyJwYXNzd29yZCI6InMzY3JldCIsInVzZXJuYW1lIjoiYWxpY2UifQ==");
  struct Case {
    const char* ref;
    const char* host;
    bool sent;
  } cases[] = {
      {"harbor.example:8443/lib/app:1", "harbor.example:8443", true},
      {"harbor.example:8443/lib/app@sha256:00", "https://harbor.example:8443/", true},
      {"harbor.example:8443/lib/app:1", "harbor.example", false},
      {"evil.example/harbor.example:8443/app:1", "harbor.example:8443", false},
      {"harbor.example:84430/app:1", "harbor.example:8443", false},
      {"harbor.example:8443/app:1", "", false},
      {"app:1", "", false},
      {"library/app:1", "docker.io", true},
      {"localhost/app", "localhost", true},
  };
  // "library/app:1" names no registry and therefore belongs to docker.io, while "localhost" counts
  // as a host even without a dot or a port. An empty configured host matches nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + " with Host " + c.host);
    reg.Host = c.host;
    EXPECT_EQ(RegistryAuthFor(c.ref, reg), c.sent ? auth : "");
  }
  // An empty user name does not stop the credentials from being sent to a matching registry.
  reg = {"r.local", "", "pw"};
  EXPECT_EQ(RegistryAuthFor("r.local/a", reg), dockerapi::EncodeAuth("", "pw"));
  EXPECT_EQ(dockerapi::EncodeAuth("", "pw"), "eyJwYXNzd29yZCI6InB3In0=") << "empty members are left out";
}

// "/usr/../../merged2" cleans to "/m/merged2", which begins with the same text as the root but
// lies beside it, so a plain prefix comparison would wrongly accept it. "usr/bin" fails in the
// same way, as "/m/mergedusr/bin". The accepted row with ".." shows that the path comes back
// uncleaned.
TEST(PathUnderRoot, StaysInsideTheRootAfterCleaning) {
  struct Case {
    const char* root;
    const char* rest;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"/m/merged", "/usr/bin", "/m/merged/usr/bin"},
      {"/m/merged", "/usr/../bin", "/m/merged/usr/../bin"},
      {"/m/merged", "/../../etc", nullptr},
      {"/m/merged", "/usr/../../merged2", nullptr},
      {"/m/merged", "usr/bin", nullptr},
      {"", "/usr/bin", nullptr},
      {"relative", "/usr/bin", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.rest);
    auto got = PathUnderRoot(c.root, c.rest);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    } else {
      // The value is streamed only when the expectation fails, that is, when there is one, so the
      // empty result is not dereferenced.
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

// First a normal write over an existing file, then two trees whose links lead to a host directory,
// and last an empty root. The link cases must both return an error and leave the host directory as
// it was.
TEST(WriteProfileFile, WritesTheMergedDirectoryWithoutLineBreakAndNeverThroughALink) {
  TempDir dir;
  std::string root = dir / "merged";
  std::filesystem::create_directories(root + "/etc/profile.d");
  dir.Write("merged/etc/profile.d/dovr.sh", "old content that is longer than the new one\n");
  ASSERT_TRUE(WriteProfileFile(root).Ok());
  // The comparison is exact, so leftovers of the old content or a line break at the end would fail
  // it.
  EXPECT_EQ(ReadFile(root + kProfileFile), "export DOVR_MERGE_DIR=" + root);
  struct stat st {};
  ASSERT_EQ(::stat((root + kProfileFile).c_str(), &st), 0);

  // A container that links the file, or a directory on its way, at a file
  // of the host must not get the host's file overwritten.
  std::string host_file = dir.Write("host/passwd", "root:x:0:0\n");
  // In this tree the file itself is the link, which the open of the last element must refuse. In
  // the next one profile.d is the link, which the walk through the directories must refuse.
  std::string linked = dir / "linked";
  std::filesystem::create_directories(linked + "/etc/profile.d");
  std::filesystem::create_symlink(host_file, linked + kProfileFile);
  std::string linked_dir = dir / "linked-dir";
  std::filesystem::create_directories(linked_dir + "/etc");
  std::filesystem::create_symlink(dir / "host", linked_dir + "/etc/profile.d");
  for (const auto& r : {linked, linked_dir}) {
    SCOPED_TRACE(r);
    EXPECT_FALSE(WriteProfileFile(r).Ok());
  }
  EXPECT_EQ(ReadFile(host_file), "root:x:0:0\n");
  // Following the directory link would have created a new file beside passwd, which the unchanged
  // content of passwd alone would not reveal.
  EXPECT_FALSE(std::filesystem::exists(dir / "host/dovr.sh"));

  auto st_empty = WriteProfileFile("");
  EXPECT_FALSE(st_empty.Ok()) << "no merged directory must not mean the host's /etc";
}

// Runs the function against a real directory tree and reads back which paths reached the Qumar
// module. Later parts make the module fail and then leave out the root.
TEST(RemoveCommandMarks, MarksUnderTheRootOnlyAndFailuresAreLogged) {
  TempDir state;
  // The variable is set before any module is made. The calls are read back from this directory,
  // and the failure further down is set up in it as well.
  setenv("QUMAR_STANDIN_DIR", state.path().c_str(), 1);
  TempDir dir;
  std::filesystem::create_directories(dir / "merged/usr/bin");
  std::filesystem::create_directories(dir / "merged/bin");
  std::filesystem::create_directories(dir / "host/usr/sbin");
  // The root is made canonical because the expected calls are built from it. If the temporary
  // directory were itself reached through a link, the resolved paths could differ from it in
  // spelling.
  const std::string root = std::filesystem::canonical(dir / "merged");
  // The image's own links: absolute ones mean the container's tree.
  std::filesystem::create_directory_symlink("/usr/bin", root + "/sbin");
  // The link's absolute target is read as a path below the root, where no such directory exists.
  // That is why the entry through it is reported as missing, although the directory exists on the
  // host.
  std::filesystem::create_directory_symlink(dir / "host", root + "/hostlink");
  std::vector<std::string> lines;
  auto log = std::make_shared<rpcserver::Log>(rpcserver::LogConf{}, [&](std::string_view l) { lines.emplace_back(l); });
  rpcserver::CallLogger logger(log, "/docker.Docker/RunContainer");

  // Two of the six entries lead to a call: "/usr/bin" directly and "/sbin" through its link. The
  // empty one is passed over without a message, "/../../etc" is refused as outside the root, and
  // the other two do not resolve.
  RemoveCommandMarks(qumar::Module(), root, {"/usr/bin", "", "/../../etc", "/missing", "/sbin", "/hostlink/usr/sbin"},
                     logger);
  std::string calls = ReadFile(state / "calls.log");
  EXPECT_EQ(calls, "qumar_exec_remove_dir_xattr(\"" + root + "/usr/bin\") = 0\n" + "qumar_exec_remove_dir_xattr(\"" +
                       root + "/usr/bin\") = 0\n")
      << "/sbin is the container's link to its own /usr/bin";
  EXPECT_THAT(calls, ::testing::Not(HasSubstr("etc")));
  EXPECT_THAT(calls, ::testing::Not(HasSubstr("missing")));
  EXPECT_THAT(calls, ::testing::Not(HasSubstr(dir / "host"))) << "a link led the call out of the container";
  std::string all;
  // The lines are joined so that the checks depend neither on the order of the messages nor on how
  // many there are.
  for (const auto& l : lines) all += l;
  EXPECT_THAT(all, HasSubstr("/../../etc is not inside the container's root"));
  EXPECT_THAT(all, HasSubstr("/missing does not exist in the container's root"));
  EXPECT_THAT(all, HasSubstr("/hostlink/usr/sbin does not exist in the container's root"));

  // Makes the next call return -13. The code has to appear in the log, as the function itself
  // returns nothing.
  state.Write("fail/qumar_exec_remove_dir_xattr", "-13");
  RemoveCommandMarks(qumar::Module(), root, {"/usr/bin"}, logger);
  // The captured lines still hold the earlier messages, which does no harm: the text looked for
  // contains a failure code that the first run, with its results of 0, did not log.
  all.clear();
  for (const auto& l : lines) all += l;
  EXPECT_THAT(all,
              HasSubstr("qumar_exec_remove_dir_xattr failed (code -13) for container upper path " + root + "/usr/bin"));
  std::filesystem::remove_all(state / "fail");

  // The old log is deleted first, so that its absence afterwards proves that no call was made for
  // the empty root.
  std::filesystem::remove(state / "calls.log");
  RemoveCommandMarks(qumar::Module(), "", {"/usr/bin"}, logger);
  EXPECT_FALSE(std::filesystem::exists(state / "calls.log")) << "no root: no host path is touched";
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("QUMAR_STANDIN_DIR");
}

// The merged directory wins whether or not the container runs. Without one, the container must be
// running and have a process id above 0; each of these conditions is missing in one of the last
// two rows.
TEST(ContainerRoot, TheMergedDirectoryElseTheInitProcesssRootWhileItRuns) {
  struct Case {
    const char* name;
    std::string merged;
    bool running;
    int pid;
    std::string want;
  } cases[] = {
      {"merged directory", "/var/lib/docker/overlay2/x/merged", true, 42, "/var/lib/docker/overlay2/x/merged"},
      {"stopped, merged directory", "/m/merged", false, 0, "/m/merged"},
      {"no merged directory, running", "", true, 42, "/proc/42/root"},
      {"no merged directory, stopped", "", false, 0, ""},
      {"no merged directory, no process", "", true, 0, ""},
  };
  for (const auto& c : cases) {
    dockerapi::ContainerInspect info;
    // For an empty value the key is left out altogether, as with a driver that does not report a
    // merged directory.
    if (!c.merged.empty()) info.Driver.Data["MergedDir"] = c.merged;
    info.State.Running = c.running;
    info.State.Pid = c.pid;
    EXPECT_EQ(ContainerRoot(info), c.want) << c.name;
  }
}

// The sample configuration (the run command's too) gives each long call a
// deadline as long as its own work may take, so that a call that succeeds is
// never answered DEADLINE_EXCEEDED; the other calls keep Timeout.
TEST(SampleConfiguration, GivesTheLongCallsTheLimitsOfTheirWork) {
  config::Config cfg;
  auto st = config::Load(testsupport::SourceDir() + "/config/agent.yaml", cfg);
  ASSERT_TRUE(st.Ok()) << st.Message();
  // The expected values come from the same constants that the calls use for their own time limits.
  // Changing one of them without changing the sample file therefore fails this test.
  const rpcserver::Duration image = kImageWorkLimit, container = kContainerWorkLimit;
  struct Case {
    const char* method;
    rpcserver::Duration want;
  } cases[] = {
      {"/docker.Docker/Install", image},
      {"/docker.Docker/Uninstall", image},
      {"/docker.Docker/GetImageRepoDigest", image},
      {"/docker.Docker/RunContainer", container},
      {"/docker.Docker/StopContainer", container},
      {"/docker.Docker/ListContainer", container},
      // A backup's image save alone may take an hour; a restore unpacks as much.
      {"/docker.Docker/BackupContainer", std::chrono::hours(1)},
      {"/docker.Docker/RestoreContainer", std::chrono::hours(1)},
      // Volume calls format, mount and grow XFS file systems, a few host
      // commands of up to two minutes each.
      {"/container_volume.ContainerVolume/AddContainerVolume", std::chrono::minutes(10)},
      {"/container_volume.ContainerVolume/CheckContainerVolume", container},
      {"/container_volume.ContainerVolume/ResizeContainerVolume", std::chrono::minutes(10)},
      {"/container_volume.ContainerVolume/DeleteContainerVolume", container},
      {"/container_volume.ContainerVolume/RemoveContainerAllVolume", std::chrono::minutes(10)},
      {"/node.Node/Ping", std::chrono::milliseconds(cfg.RpcServerConf.Timeout)},
  };
  // The method name is printed on a mismatch because the rows share this one line. Ping is
  // compared with Timeout itself, so it checks the value used for a method without a longer limit.
  for (const auto& c : cases) EXPECT_EQ(cfg.RpcServerConf.TimeoutFor(c.method), c.want) << c.method;
}

}  // namespace
}  // namespace agent::logic::docker
