// The host sampler on fixture proc and sys trees with a hand-set clock:
// every figure of a sample, the disks and interfaces it tracks, sensors,
// and rates measured between two samples.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "pkg/agent/exporter/lines.h"
#include "pkg/agent/exporter/system_monitor.h"
#include "pkg/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace agent::exporter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr uint64_t kMiBytes = 1024 * 1024;
constexpr uint64_t kGiBytes = 1024 * kMiBytes;
// The fixture clock counts nanoseconds, so adding kSecond moves it by one second.
constexpr int64_t kSecond = 1'000'000'000;

// Sizes are bytes here and become 512-byte sectors in diskstats, rounded down: 200000 is written
// as 390 sectors. Steps of whole MiB still come out exact, as the remainder cancels between two
// samples.
struct Disk {
  std::string name;
  uint64_t reads, read_bytes, writes, write_bytes;
};
struct Nic {
  std::string name;
  uint64_t recv, sent;
};

// A host as the kernel shows it, under a private directory.
class FakeHost {
 public:
  // The line hook captures this, so the destructor has to take it off again before the host is
  // gone. The tests keep one FakeHost alive at a time, since the hooks are not tied to a monitor.
  FakeHost() {
    SetLinesForTest([this](const std::string& line) { lines_.push_back(line); });
    logger::SetOutputForTest(log_);
    Filesystems();
    // proc and tmpfs are "nodev" types, so of these four mounts just the root and the container
    // volume count as partitions.
    Mounts({"/dev/vda1 / ext4 rw 0 0", "/dev/loop3 /var/lib/docker/storage/c1 xfs rw 0 0", "proc /proc proc rw 0 0",
            "tmpfs /run tmpfs rw 0 0"});
    // vda is the whole disk and vda1 its partition. vda is not mounted but has the larger
    // counters, which the busiest-device case relies on.
    Disks({{"loop3", 10, 4096, 5, 1024}, {"vda", 2000, 200000, 1000, 100000}, {"vda1", 1000, 100000, 500, 50000}});
    // By default the monitor tracks the two ovs- interfaces; lo and eth0 are there to be left out.
    Nics({{"lo", 100, 100}, {"eth0", 5000, 6000}, {"ovs-br0", 1000, 2000}, {"ovs-p1", 0, 0}});
    // Total is 10000 ticks, of which 1500 are busy. The 100 guest ticks lie inside user and must
    // not be added.
    Cpu(1000, 500, 8000, 500, 100);
    // In GiB: 16 total, 4 free, 1 buffers, 3 cached, 1 reclaimable and 2 shared.
    Memory(16 * kGiBytes, 4 * kGiBytes, kGiBytes, 3 * kGiBytes, kGiBytes, 2 * kGiBytes);
    space["/"] = {100 * kGiBytes, 25 * kGiBytes, 25};
    space["/var/lib/docker/storage/c1"] = {10 * kGiBytes, 5 * kGiBytes / 2, 25};
  }
  ~FakeHost() {
    SetLinesForTest(nullptr);
    logger::SetOutputForTest(std::cout);
  }

  // With a tab in front of the type the line has one field, which is how the reader tells ext4 and
  // xfs from the "nodev" types.
  void Filesystems() { dir.Write("proc/filesystems", "nodev\tsysfs\nnodev\tproc\nnodev\ttmpfs\n\text4\n\txfs\n"); }
  void Mounts(const std::vector<std::string>& lines) { dir.Write("proc/self/mounts", Join(lines)); }
  void Disks(const std::vector<Disk>& disks) {
    std::vector<std::string> lines;
    int minor = 0;
    // The minor number is the position in the list, and the 18 columns pass the reader's minimum
    // of 14.
    for (const auto& d : disks)
      lines.push_back(fmt::format("{:4} {:7} {} {} 0 {} 10 {} 0 {} 20 0 30 40 0 0 0 0", 254, minor++, d.name, d.reads,
                                  d.read_bytes / 512, d.writes, d.write_bytes / 512));
    dir.Write("proc/diskstats", Join(lines));
  }
  void Nics(const std::vector<Nic>& nics) {
    std::vector<std::string> lines{
        "Inter-|   Receive                                                |  Transmit",
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed"};
    // The received bytes are followed by seven filler columns, so the sent bytes land in field 8,
    // where the reader looks. The two heading lines above are needed because the reader skips two
    // lines without looking at them.
    for (const auto& n : nics)
      lines.push_back(fmt::format("{:>6}: {} 1 0 0 0 0 0 0 {} 1 0 0 0 0 0 0", n.name, n.recv, n.sent));
    dir.Write("proc/net/dev", Join(lines));
  }
  // user, system, idle and iowait ticks, and guest ticks (inside user).
  void Cpu(uint64_t user, uint64_t system, uint64_t idle, uint64_t iowait, uint64_t guest) {
    // The per-CPU rows are constant: they are there to be counted, giving 2 CPUs. The figures
    // under test go into the summary row.
    dir.Write("proc/stat", fmt::format("cpu  {} 0 {} {} {} 0 0 0 {} 0\ncpu0 1 0 1 1 0 0 0 0 0 0\n"
                                       "cpu1 1 0 1 1 0 0 0 0 0 0\nintr 0\n",
                                       user, system, idle, iowait, guest));
  }
  void Memory(uint64_t total, uint64_t free, uint64_t buffers, uint64_t cached, uint64_t sreclaimable, uint64_t shmem) {
    // Arguments are bytes, written as kB. SReclaimable comes before Shmem in the arguments but
    // after it in the file. The "SwapCached:" row checks that "Cached:" is matched as a whole key.
    dir.Write("proc/meminfo",
              fmt::format("MemTotal: {} kB\nMemFree: {} kB\nMemAvailable: 1 kB\nBuffers: {} kB\nCached: {} kB\n"
                          "SwapCached: 0 kB\nShmem: {} kB\nSReclaimable: {} kB\n",
                          total / 1024, free / 1024, buffers / 1024, cached / 1024, shmem / 1024, sreclaimable / 1024));
  }

  // The lambdas hold this and look up env, now and space at the time of the call, so a test can
  // change them under a live monitor. The host must therefore outlive the monitor.
  MonitorOptions Options() {
    MonitorOptions o;
    o.paths.proc = dir / "proc";
    o.paths.sys = dir / "sys";
    o.paths.udev = dir / "udev";
    o.extra_filesystems = dir / "extra-filesystems";
    o.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      // A missing entry is "unset" while "" stays a value, a difference the NICS and SENSORS cases
      // depend on.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.now = [this] { return now; };
    // statvfs can't be pointed at a fixture tree, so sizes come from the map, and a path without
    // an entry fails as a missing one would.
    o.space = [this](const std::string& path) -> errcode::Expected<SpaceUsage> {
      auto it = space.find(path);
      if (it == space.end()) return errcode::Status::Failf("statvfs {}: no such file or directory", path);
      return it->second;
    };
    return o;
  }
  // Building the monitor already takes the baseline counters, so a test that wants rates sets its
  // "before" fixtures ahead of this call and its "after" ones behind it.
  std::unique_ptr<SystemMonitor> Monitor() {
    return std::make_unique<SystemMonitor>(std::vector<std::string>{}, Options());
  }

  // The part may sit anywhere in a line, so an expectation can give just the start of it.
  bool Logged(const std::string& part) const {
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string Lines() const { return Join(lines_); }
  std::string ProcessLog() const { return log_.str(); }

  testsupport::TempDir dir;
  std::map<std::string, std::string> env;
  std::map<std::string, SpaceUsage> space;
  int64_t now = 1'700'000'000 * kSecond;

 private:
  static std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::vector<std::string> lines_;
  std::ostringstream log_;
};

TEST(HostSampleTest, EveryFigureOfOneSample) {
  FakeHost host;
  auto monitor = host.Monitor();

  // Two seconds of work: 300 busy ticks of 400, 4 MiB read and 2 MiB
  // written on the root's device, 4 MiB sent and 1 MiB received over the
  // counted interfaces, and traffic on an interface that is not counted.
  host.now += 2 * kSecond;
  // Total goes from 10000 to 10400 and busy from 1500 to 1800: 300 / 400 is 75 percent, or 1.5 of
  // the 2 CPUs. The 50 extra guest ticks would shift the result if they were added.
  host.Cpu(1200, 600, 8080, 520, 150);
  // The root is vda1: 100 more reads and 50 more writes over two seconds give 50 and 25 per
  // second, and 4 MiB and 2 MiB give 2 and 1.
  host.Disks({{"loop3", 10, 4096, 5, 1024},
              {"vda", 2100, 200000 + 4 * kMiBytes, 1050, 100000 + 2 * kMiBytes},
              {"vda1", 1100, 100000 + 4 * kMiBytes, 550, 50000 + 2 * kMiBytes}});
  // ovs-br0 and ovs-p1 together sent 3 + 1 MiB and received 1 MiB, which over two seconds gives 2
  // and 0.5. The 100 MiB on eth0 would stand out if it were counted.
  host.Nics({{"lo", 100, 100},
             {"eth0", 5000 + 100 * kMiBytes, 6000 + 100 * kMiBytes},
             {"ovs-br0", 1000 + kMiBytes, 2000 + 3 * kMiBytes},
             {"ovs-p1", 0, kMiBytes}});
  auto s = monitor->GatherSystemStats("any session");

  EXPECT_EQ(s.cputotal(), 2);
  EXPECT_EQ(s.cpu(), 75);
  EXPECT_EQ(s.cpuused(), 1.5);
  EXPECT_EQ(s.mem(), 16);
  // Used is 16 - 4 free - 5 buffers and cache = 7 GiB; 7 / 16 is 43.75 percent, shown as 43.8.
  EXPECT_EQ(s.memused(), 7);
  EXPECT_EQ(s.mempct(), 43.8);
  EXPECT_EQ(s.membuffcache(), 5);
  EXPECT_EQ(s.disktotal(), 100);
  EXPECT_EQ(s.diskused(), 25);
  EXPECT_EQ(s.diskpct(), 25);
  ASSERT_EQ(s.dockervolumes_size(), 1);
  EXPECT_EQ(s.dockervolumes(0).path(), "/var/lib/docker/storage/c1");
  EXPECT_EQ(s.dockervolumes(0).disk_total(), 10);
  EXPECT_EQ(s.dockervolumes(0).disk_used(), 2.5);
  // Rates over the two seconds between the samples, not over the moment
  // inside one sample.
  EXPECT_EQ(s.diskreadps(), 2);
  EXPECT_EQ(s.diskwriteps(), 1);
  EXPECT_EQ(s.diskreadio(), 50);
  EXPECT_EQ(s.diskwriteio(), 25);
  EXPECT_EQ(s.networksent(), 2);
  EXPECT_EQ(s.networkrecv(), 0.5);
  EXPECT_EQ(s.bandwidth(), 2.5);
  EXPECT_TRUE(s.temperatures().empty());
  for (double unfilled : {s.cpumax(), s.maxdiskreadps(), s.maxdiskwriteps(), s.maxnetworkrecv(), s.memzfsarc()})
    EXPECT_EQ(unfilled, 0);

  // The next sample measures from this one: one second, 1 MiB read.
  host.now += kSecond;
  host.Disks({{"loop3", 10, 4096, 5, 1024},
              {"vda", 2100, 200000 + 4 * kMiBytes, 1050, 100000 + 2 * kMiBytes},
              {"vda1", 1110, 100000 + 5 * kMiBytes, 550, 50000 + 2 * kMiBytes}});
  // The session text differs from the first call's, yet the baseline is the previous sample: 10
  // reads in one second, not 110 in the three seconds since the monitor was built.
  s = monitor->GatherSystemStats("");
  EXPECT_EQ(s.diskreadps(), 1);
  EXPECT_EQ(s.diskwriteps(), 0);
  EXPECT_EQ(s.diskreadio(), 10);
  EXPECT_EQ(s.networksent(), 0) << "no traffic since the previous sample";
  EXPECT_EQ(s.cpu(), 0) << "no busy time since the previous sample";
}

TEST(HostSampleTest, CountersThatWentDownGiveNoRate) {
  FakeHost host;
  auto monitor = host.Monitor();
  // The volume's loop device was made anew: its counters start again below
  // the stored ones. The root's device keeps its true rate in the same
  // sample.
  host.now += 2 * kSecond;
  // loop3 falls from 4096 to 512 bytes read, while vda1 gains 4 MiB in two seconds and so must
  // show 2.
  host.Disks({{"loop3", 1, 512, 1, 512},
              {"vda", 2000, 200000, 1000, 100000},
              {"vda1", 1000, 100000 + 4 * kMiBytes, 500, 50000}});
  host.Nics({{"lo", 100, 100}, {"eth0", 5000, 6000}, {"ovs-br0", 1000, 2000 + 2 * kMiBytes}, {"ovs-p1", 0, 0}});
  auto s = monitor->GatherSystemStats("");
  EXPECT_EQ(s.diskreadps(), 2) << "a device re-created beside the root does not spoil the root's rate";
  EXPECT_EQ(s.networksent(), 1);

  // From the lower counters on, rates are measured again.
  host.now += kSecond;
  // loop3 gains 1 MiB over the 512 bytes of the previous sample, which became its baseline even
  // though it gave no rate then.
  host.Disks({{"loop3", 1, 512 + kMiBytes, 1, 512},
              {"vda", 2000, 200000, 1000, 100000},
              {"vda1", 1000, 100000 + 4 * kMiBytes, 500, 50000}});
  host.Nics({{"lo", 100, 100}, {"eth0", 5000, 6000}, {"ovs-br0", 1000, 2000 + 2 * kMiBytes}, {"ovs-p1", 0, kMiBytes}});
  s = monitor->GatherSystemStats("");
  EXPECT_EQ(s.networksent(), 1);
  // The sample carries the root's disk rates, so the volume's rate is taken from the monitor's own
  // record of the device.
  EXPECT_EQ(monitor->StorageStatsForTest().at("loop3").diskreadps(), 1);
}

TEST(HostSampleTest, InterfaceCountersThatWentDownGiveNoRate) {
  FakeHost host;
  host.Nics({{"ovs-a", 0, 5 * kMiBytes}, {"ovs-b", 0, 1000}});
  auto monitor = host.Monitor();
  host.now += kSecond;
  // ovs-a falls by about 5 MiB while ovs-b gains 3. Comparing the sums would show a drop of about
  // 2 MiB and hide ovs-b's rate, so the counters have to be compared per interface.
  host.Nics({{"ovs-a", 0, 100}, {"ovs-b", 0, 1000 + 3 * kMiBytes}});
  auto s = monitor->GatherSystemStats("");
  EXPECT_EQ(s.networksent(), 3) << "the re-created ovs-a adds nothing, ovs-b keeps its rate";
  // An unsigned difference below zero wraps to a huge number; the log must show no sign of such a
  // rate.
  EXPECT_THAT(host.ProcessLog(), Not(HasSubstr("out of range")));
}

TEST(HostSampleTest, InterfacesAndDisksThatAppearStartFromTheirFirstCounters) {
  FakeHost host;
  // Set before the monitor is built, so that ovs-new is not part of its baseline.
  host.Nics({{"ovs-br0", 0, 0}});
  auto monitor = host.Monitor();
  host.now += kSecond;
  // A port made between the samples with traffic already on it, and a new
  // volume with reads on its device.
  host.Nics({{"ovs-br0", 0, 0}, {"ovs-new", 0, 900 * kMiBytes}});
  host.Mounts({"/dev/vda1 / ext4 rw 0 0", "/dev/loop3 /var/lib/docker/storage/c1 xfs rw 0 0",
               "/dev/loop4 /var/lib/docker/storage/c2 xfs rw 0 0"});
  host.Disks({{"loop3", 10, 4096, 5, 1024},
              {"loop4", 10, 900 * kMiBytes, 5, 1024},
              {"vda", 2000, 200000, 1000, 100000},
              {"vda1", 1000, 100000, 500, 50000}});
  auto s = monitor->GatherSystemStats("");
  // Counting a newcomer from zero would give 900 here and for loop4; its first counters just
  // become the baseline.
  EXPECT_EQ(s.networksent(), 0);
  EXPECT_EQ(monitor->StorageStatsForTest().at("loop4").diskreadps(), 0);
  EXPECT_THAT(monitor->NetworkPortsForTest(), UnorderedElementsAre("ovs-br0", "ovs-new"));

  host.now += kSecond;
  host.Nics({{"ovs-br0", 0, 0}, {"ovs-new", 0, 901 * kMiBytes}});
  s = monitor->GatherSystemStats("");
  // 901 - 900 = 1 MiB in one second shows that the counters of the first sight were stored.
  EXPECT_EQ(s.networksent(), 1);
}

TEST(HostSampleTest, MemoryBothWays) {
  // The plain way gives 16 - 4 - 5 = 7 GiB used. Under htop the 2 GiB of shared memory leave the
  // cache, 5 - 2 = 3, so used is 16 - 4 - 3 = 9, and 9 / 16 = 56.25 percent is shown as 56.3. The
  // "HTOP" row shows that the setting is matched by case.
  struct Case {
    const char* mem_calc;  // nullptr: unset
    double used, pct, buff_cache;
  } cases[] = {
      // Used leaves out free, buffers and cache (Cached + SReclaimable).
      {nullptr, 7, 43.8, 5},
      // htop counts shared memory as used rather than as cache.
      {"htop", 9, 56.3, 3},
      {"HTOP", 7, 43.8, 5},
  };
  for (const auto& c : cases) {
    FakeHost host;
    if (c.mem_calc) host.env["MEM_CALC"] = c.mem_calc;
    auto s = host.Monitor()->GatherSystemStats("");
    SCOPED_TRACE(c.mem_calc ? c.mem_calc : "unset");
    EXPECT_EQ(s.mem(), 16);
    EXPECT_EQ(s.memused(), c.used);
    EXPECT_EQ(s.mempct(), c.pct);
    EXPECT_EQ(s.membuffcache(), c.buff_cache);
  }

  // A reading without a total is no reading: nothing divided by it.
  FakeHost host;
  // The MemTotal row is present with the value 0, so ReadMemory succeeds and it falls to the
  // sampler to avoid 0 / 0.
  host.Memory(0, 0, 0, 0, 0, 0);
  auto s = host.Monitor()->GatherSystemStats("");
  EXPECT_EQ(s.mempct(), 0);
  EXPECT_FALSE(std::isnan(s.mempct()));
}

TEST(HostSampleTest, FailedReadingsLeaveZeros) {
  FakeHost host;
  auto monitor = host.Monitor();
  // Removed after the monitor is built, so its baseline is good and it is the sample's own
  // readings that fail.
  std::filesystem::remove(host.dir / "proc/stat");
  std::filesystem::remove(host.dir / "proc/meminfo");
  std::filesystem::remove(host.dir / "proc/net/dev");
  // Without an entry the space lookup for "/" fails, while the volume keeps its own.
  host.space.erase("/");
  auto s = monitor->GatherSystemStats("");
  EXPECT_EQ(s.cputotal(), 0);
  EXPECT_EQ(s.cpu(), 0);
  EXPECT_EQ(s.mem(), 0);
  EXPECT_EQ(s.disktotal(), 0);
  EXPECT_EQ(s.networksent(), 0);
  EXPECT_EQ(s.dockervolumes_size(), 1) << "the other disks are still read";
  EXPECT_TRUE(host.Logged("ERROR Get CPU count error"));
  EXPECT_TRUE(host.Logged("ERROR docker err=/")) << host.Lines();
  EXPECT_THAT(host.ProcessLog(), HasSubstr("Error getting cpu percent err"));
}

// What a fresh sampler tracks under each setting.
TEST(HostSampleTest, DisksAndInterfacesTracked) {
  // What is expected of one tracked disk; the key is the device name, or the last part of the path
  // for an extra one without a device.
  struct Tracked {
    std::string key;
    bool root;
    std::string mountpoint;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> mounts;  // empty: the host's usual ones
    std::vector<Tracked> disks;
    std::vector<std::string> ports;
    std::vector<std::string> lines;
  };
  // /dev/root has no row in diskstats and the volume is not mounted here, so the fallback decides;
  // vda has the highest counters.
  const std::vector<std::string> no_root_device{"/dev/root / ext4 rw 0 0"};
  // Disks and ports are compared by position, so each case lists them in key order. "eth0,
  // ovs-br0" splits into "eth0" and " ovs-br0", and the item with the blank names no interface. An
  // empty NICS counts as set, so it tracks nothing rather than the default interfaces.
  Case cases[] = {
      {"defaults",
       {},
       {},
       {{"loop3", false, "/var/lib/docker/storage/c1"}, {"vda1", true, "/"}},
       {"ovs-br0", "ovs-p1"},
       {"INFO Detected isRoot device name=vda1", "INFO Detected network interface name=ovs-br0 sent=2000 recv=1000"}},
      {"FILESYSTEM names the root partition",
       {{"FILESYSTEM", "vda1"}},
       {},
       {{"loop3", false, "/var/lib/docker/storage/c1"}, {"vda1", true, "/"}},
       {"ovs-br0", "ovs-p1"},
       {}},
      {"FILESYSTEM matches nothing",
       {{"FILESYSTEM", "/dev/nvme9"}},
       {},
       {{"loop3", false, "/var/lib/docker/storage/c1"}, {"vda1", true, "/"}},
       {"ovs-br0", "ovs-p1"},
       {"ERROR Partition details not found primaryFilesystem=/dev/nvme9"}},
      {"extra file systems: a path and one that is no path",
       {{"EXTRA_FILESYSTEMS", "/data/x,/bad"}},
       {},
       {{"loop3", false, "/var/lib/docker/storage/c1"}, {"vda1", true, "/"}, {"x", false, "/data/x"}},
       {"ovs-br0", "ovs-p1"},
       {"ERROR Invalid primaryFilesystem name=/bad", "ERROR Device not found in diskstats name=x"}},
      {"an empty extra item matches the first partition",
       {{"EXTRA_FILESYSTEMS", "/var/lib/docker/storage/c1,"}},
       {},
       {{"loop3", false, "/var/lib/docker/storage/c1"}, {"vda1", false, "/"}},
       {"ovs-br0", "ovs-p1"},
       {}},
      {"no partition at / matches a device: the busiest device",
       {},
       no_root_device,
       {{"vda", true, "/"}},
       {"ovs-br0", "ovs-p1"},
       {"INFO Root disk mountpoint=/ io=vda"}},
      {"NICS empty", {{"NICS", ""}}, {}, {{"loop3", false, "/var/lib/docker/storage/c1"}, {"vda1", true, "/"}}, {}, {}},
      {"NICS taken exactly, blanks included",
       {{"NICS", "eth0, ovs-br0"}},
       {},
       {{"loop3", false, "/var/lib/docker/storage/c1"}, {"vda1", true, "/"}},
       {"eth0"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.env = c.env;
    // Gives the extra path a size; "/bad" has no entry, so a space lookup for it fails.
    host.space["/data/x"] = {kGiBytes, 0, 0};
    if (!c.mounts.empty()) host.Mounts(c.mounts);
    // Environment and mounts must be in place by now: what is tracked is decided while the monitor
    // is built, and no sample is taken here.
    auto monitor = host.Monitor();
    std::vector<Tracked> got;
    for (const auto& [key, rec] : monitor->StorageStatsForTest()) got.push_back({key, rec.root(), rec.mountpoint()});
    // Stops the test on a size mismatch, as the loop below indexes both lists.
    ASSERT_EQ(got.size(), c.disks.size()) << host.Lines();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, c.disks[i].key);
      EXPECT_EQ(got[i].root, c.disks[i].root) << got[i].key;
      EXPECT_EQ(got[i].mountpoint, c.disks[i].mountpoint) << got[i].key;
    }
    auto ports = monitor->NetworkPortsForTest();
    EXPECT_EQ(std::vector<std::string>(ports.begin(), ports.end()), c.ports);
    for (const auto& line : c.lines) EXPECT_TRUE(host.Logged(line)) << line << "\n" << host.Lines();
  }

  // Sub-directories of the extra-filesystems directory are tracked too.
  FakeHost host;
  // disk1 has no partition and no space entry, and is tracked under its directory name all the
  // same.
  std::filesystem::create_directories(host.dir.path() / "extra-filesystems/disk1");
  auto tracked = host.Monitor()->StorageStatsForTest();
  ASSERT_TRUE(tracked.count("disk1"));
  EXPECT_EQ(tracked["disk1"].mountpoint(), host.dir / "extra-filesystems/disk1");
}

TEST(HostSampleTest, Temperatures) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // below the sensors' sys root
    // Unset and "" differ: the first reports the sensors found, the second none.
    std::optional<std::string> sensors;
    std::map<std::string, double> want;
  };
  // Readings are millidegrees / 1000, rounded to one decimal: 47560 gives 47.6 and 52345 gives
  // 52.3. 199960 is 199.96, which passes the limit of 200 and becomes 200 afterwards, so the range
  // is tested before rounding. The second "acpitz" has index 1 and becomes "acpitz_1", which the
  // filter "acpitz" does not name. In the last case hwmon1 has no "name" file, which fails the
  // whole reading, hwmon0 included.
  Case cases[] = {
      {"names and labels",
       {{"class/hwmon/hwmon0/name", "coretemp\n"},
        {"class/hwmon/hwmon0/temp1_input", "45000\n"},
        {"class/hwmon/hwmon0/temp1_label", "Package id 0\n"},
        {"class/hwmon/hwmon0/temp2_input", "47560\n"},
        {"class/hwmon/hwmon0/temp2_label", "Core 0\n"},
        {"class/hwmon/hwmon1/name", "acpitz\n"},
        {"class/hwmon/hwmon1/temp1_input", "30000\n"}},
       std::nullopt,
       {{"coretemp_package_id_0", 45}, {"coretemp_core_0", 47.6}, {"acpitz", 30}}},
      {"a name met twice gets its position",
       {{"class/hwmon/hwmon0/name", "acpitz"},
        {"class/hwmon/hwmon0/temp1_input", "30000"},
        {"class/hwmon/hwmon1/name", "acpitz"},
        {"class/hwmon/hwmon1/temp1_input", "31000"}},
       std::nullopt,
       {{"acpitz", 30}, {"acpitz_1", 31}}},
      {"a filter of the plain name keeps the first only",
       {{"class/hwmon/hwmon0/name", "acpitz"},
        {"class/hwmon/hwmon0/temp1_input", "30000"},
        {"class/hwmon/hwmon1/name", "acpitz"},
        {"class/hwmon/hwmon1/temp1_input", "31000"}},
       "acpitz,,",
       {{"acpitz", 30}}},
      {"readings at 0 and 200 are skipped, 199.96 is 200",
       {{"class/hwmon/hwmon0/name", "x"},
        {"class/hwmon/hwmon0/temp1_input", "0"},
        {"class/hwmon/hwmon0/temp1_label", "a"},
        {"class/hwmon/hwmon0/temp2_input", "200000"},
        {"class/hwmon/hwmon0/temp2_label", "b"},
        {"class/hwmon/hwmon0/temp3_input", "199960"},
        {"class/hwmon/hwmon0/temp3_label", "c"}},
       std::nullopt,
       {{"x_c", 200}}},
      {"inputs below the device directory",
       {{"class/hwmon/hwmon0/device/name", "nvme"}, {"class/hwmon/hwmon0/device/temp1_input", "38000"}},
       std::nullopt,
       {{"nvme", 38}}},
      {"thermal zones when there are no inputs",
       {{"class/thermal/thermal_zone0/type", "cpu-thermal\n"}, {"class/thermal/thermal_zone0/temp", "52345\n"}},
       std::nullopt,
       {{"cpu-thermal", 52.3}}},
      {"SENSORS empty: none", {{"class/hwmon/hwmon0/name", "x"}, {"class/hwmon/hwmon0/temp1_input", "30000"}}, "", {}},
      {"SENSORS a lone comma: none",
       {{"class/hwmon/hwmon0/name", "x"}, {"class/hwmon/hwmon0/temp1_input", "30000"}},
       ",",
       {}},
      {"one unreadable sensor: none",
       {{"class/hwmon/hwmon0/name", "x"},
        {"class/hwmon/hwmon0/temp1_input", "30000"},
        {"class/hwmon/hwmon1/temp1_input", "31000"}},
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    // The files go under "sensors" rather than "sys", so a reading proves that SYS_SENSORS was
    // followed.
    for (const auto& [path, content] : c.files) host.dir.Write("sensors/" + path, content);
    host.env["SYS_SENSORS"] = host.dir / "sensors";
    if (c.sensors) host.env["SENSORS"] = *c.sensors;
    auto s = host.Monitor()->GatherSystemStats("");
    // Copied so that the maps compare as a whole: an unexpected extra sensor fails the case just
    // as a missing one does.
    std::map<std::string, double> got(s.temperatures().begin(), s.temperatures().end());
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(host.Logged("INFO SYS_SENSORS path=" + (host.dir / "sensors")));
  }

  FakeHost host;
  // An input without a "name" file fails the reading; here the point is that the failure reaches
  // the process log.
  host.dir.Write("sensors/class/hwmon/hwmon1/temp1_input", "31000");
  host.env["SYS_SENSORS"] = host.dir / "sensors";
  (void)host.Monitor()->GatherSystemStats("");
  EXPECT_THAT(host.ProcessLog(), HasSubstr("Error getting temperatures err"));
}

TEST(ExporterLinesTest, Form) {
  EXPECT_EQ(FormatLine("INFO", "Detected network interface", {{"name", "ovs-br0"}, KV("sent", 20)}),
            "INFO Detected network interface name=ovs-br0 sent=20");
  // A value with blanks or quotes is quoted and its inner quotes escaped, and an empty one is
  // written as "" so that it stays visible.
  EXPECT_EQ(FormatLine("ERROR", "Error getting network usage", {{"err", "exit status 1: \"x\""}, {"e", ""}}),
            R"(ERROR Error getting network usage err="exit status 1: \"x\"" e="")");
}

TEST(ParseDurationTest, GoForms) {
  using std::chrono::nanoseconds;
  // "-1.5h" is -5400 seconds, and the micro sign is given as its UTF-8 bytes. ".s" has a unit but
  // no digit. "99999999999h" is about 3.6e23 ns, past the int64_t limit of about 9.2e18, and must
  // fail rather than wrap. In the failing rows ns is not looked at.
  struct Case {
    const char* text;
    int64_t ns;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"5s", 5'000'000'000, nullptr},
      {"1m30s", 90'000'000'000, nullptr},
      {"2.1s", 2'100'000'000, nullptr},
      {"-1.5h", -5'400'000'000'000, nullptr},
      {"0", 0, nullptr},
      {"300ms", 300'000'000, nullptr},
      {"1\xC2\xB5s", 1000, nullptr},
      {".5us", 500, nullptr},
      {"", 0, "time: invalid duration \"\""},
      {"abc", 0, "time: invalid duration \"abc\""},
      {"1", 0, "time: missing unit in duration \"1\""},
      {"1d", 0, "time: unknown unit \"d\" in duration \"1d\""},
      {".s", 0, "time: invalid duration \".s\""},
      {"99999999999h", 0, "time: invalid duration \"99999999999h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    if (c.error) {
      EXPECT_FALSE(d.Ok()) << c.text;
      EXPECT_EQ(d.Message(), c.error);
    } else {
      // An assertion rather than an expectation, because the next line dereferences the result,
      // which a failed parse does not fill.
      ASSERT_TRUE(d.Ok()) << c.text << ": " << d.Message();
      EXPECT_EQ(d->count(), c.ns) << c.text;
    }
  }
}

}  // namespace
}  // namespace agent::exporter
