// The container sampler's arithmetic, its readers of command reports and
// cgroup files (on fixture trees: this host has cgroup version 1 only),
// process trees, and the checks made before any command runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "pkg/agent/exporter/container_handler.h"
#include "pkg/agent/exporter/lines.h"
#include "pkg/agent/exporter/path.h"
#include "pkg/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace agent::exporter {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr uint64_t kMebi = 1024 * 1024;
constexpr int64_t kOneSecond = 1'000'000'000;
// Nanoseconds, and a whole number of seconds, so that dividing by 1'000'000 for the stored
// millisecond time leaves no remainder.
constexpr int64_t kT0 = 1'700'000'000 * kOneSecond;

// Captures the exporter's own lines for one test.
class CapturedLines {
 public:
  // The callback holds this, so the object has to stay where it was built for as long as the hook
  // is set. Each line gets a newline, which lets a test match the end of a line as well as its
  // text.
  CapturedLines() {
    SetLinesForTest([this](const std::string& l) { lines_ += l + "\n"; });
  }
  // Takes the hook away before lines_ is destroyed; otherwise a later log line would be appended
  // to a dead string.
  ~CapturedLines() { SetLinesForTest(nullptr); }
  const std::string& Text() const { return lines_; }

 private:
  std::string lines_;
};

// The running totals an engine would report, not differences. The tests fill it by position, so
// moving a field silently changes what their numbers mean. The byte counts are plain bytes, cpu
// and system share one unit, and percpu is the number of per-CPU entries, with 0 for a report that
// has none.
struct Counters {
  uint64_t cpu, system;
  int percpu;
  uint64_t usage, limit;
  uint64_t sent, recv;
  uint64_t read, write, read_io, write_io;
};

// Builds a sample as if it had been collected at the time given. Network and disk counters get the
// same time, so one interval divides all the rates. The stage defaults to a complete reading;
// tests of partial ones pass the stage at which collection stopped.
ContainerReading Reading(const Counters& c, int64_t at, ContainerReading::Stage stage = ContainerReading::kComplete) {
  ContainerReading r;
  r.stage = stage;
  r.has_cpu_stats = true;
  auto* cpu = r.stats.mutable_cpustats();
  cpu->mutable_cpuusage()->set_totalusage(c.cpu);
  // With percpu at 0 the loop body never runs, so the division by it is never reached. The number
  // of entries added is what later tells the per-CPU case from the other.
  for (int i = 0; i < c.percpu; ++i) cpu->mutable_cpuusage()->add_percpuusage(c.cpu / c.percpu);
  cpu->set_systemusage(c.system);
  r.stats.mutable_memorystats()->set_usage(c.usage);
  r.stats.mutable_memorystats()->set_total(c.limit);
  r.net_sent = c.sent;
  r.net_recv = c.recv;
  r.net_at_ns = at;
  // Fixed sizes in KiB: 10485760 is 10 GiB, and the 2621440 used is 2.5 GiB, the figures the first
  // test expects back.
  r.disk_total_kb = 10 * 1024 * 1024;
  r.disk_used_kb = 5 * 1024 * 1024 / 2;
  r.io.set_read(c.read);
  r.io.set_write(c.write);
  r.io.set_read_io(c.read_io);
  r.io.set_write_io(c.write_io);
  r.io_at_ns = at;
  return r;
}

TEST(ApplyReadingTest, FirstSampleThenRatesThenCountersThatStartedAgain) {
  ::export_::ContainerStats rec;
  rec.set_name("web");
  const Counters first{1'000'000'000, 100'000'000'000, 4,         300 * kMebi, 512 * kMebi, 1000,
                       2000,          kMebi,           2 * kMebi, 10,          20};
  // The second argument is true for the first reading of a container and false for those that
  // follow, which are compared with the counters kept in rec.
  ASSERT_TRUE(ApplyReading(rec, true, Reading(first, kT0)).Ok());
  EXPECT_TRUE(std::isnan(rec.cpu())) << "nothing to compare a first reading with";
  EXPECT_EQ(rec.mem(), 300);
  EXPECT_EQ(rec.memtotal(), 512);
  // A fraction and not a percentage, rounded to one decimal: 300 / 512 is 0.586, which becomes
  // 0.6.
  EXPECT_EQ(rec.mempct(), 0.6);
  EXPECT_EQ(rec.disktotal(), 10);
  EXPECT_EQ(rec.diskused(), 2.5);
  // Unlike the CPU share, which is NaN on a first reading, the rates start at plain 0.
  for (double rate :
       {rec.networksent(), rec.networkrecv(), rec.diskread(), rec.diskwired(), rec.diskioread(), rec.diskiowrite()})
    EXPECT_EQ(rate, 0);
  // The raw counters are kept in the record itself, container total first and system total second.
  // The next call reads them from there, so the same rec has to be passed through the whole
  // series.
  ASSERT_EQ(rec.prevcpu_size(), 2);
  EXPECT_EQ(rec.prevcpu(0), first.cpu);
  EXPECT_EQ(rec.prevcpu(1), first.system);
  EXPECT_EQ(rec.prevnet().sent(), 1000u);
  // The sample time arrives in nanoseconds and is kept in milliseconds.
  EXPECT_EQ(rec.prevnet().time(), kT0 / 1'000'000);
  EXPECT_EQ(rec.prevdisk().read_io(), 10u);

  // Two seconds later: half a CPU of four, 4 MiB sent, 1 MiB received,
  // 2 MiB read and 4 MiB written in 20 and 40 operations.
  const Counters second{2'000'000'000, 108'000'000'000, 4,         300 * kMebi, 512 * kMebi, 1000 + 4 * kMebi,
                        2000 + kMebi,  3 * kMebi,       6 * kMebi, 30,          60};
  ASSERT_TRUE(ApplyReading(rec, false, Reading(second, kT0 + 2 * kOneSecond)).Ok());
  // The container used 1e9 of the 8e9 that the system counter advanced; times 4 CPUs and 100 that
  // is 50, so 100 stands for one full CPU.
  EXPECT_EQ(rec.cpu(), 50);
  // 4 MiB over 2 seconds. Byte rates are in MiB per second, so the interval has to be taken from
  // the sample times and not assumed to be one second.
  EXPECT_EQ(rec.networksent(), 2);
  EXPECT_EQ(rec.networkrecv(), 0.5);
  EXPECT_EQ(rec.diskread(), 1);
  EXPECT_EQ(rec.diskwired(), 2);
  // Operations are divided by time only, with no scaling to MiB: (30 - 10) / 2 is 10 and (60 - 20)
  // / 2 is 20.
  EXPECT_EQ(rec.diskioread(), 10);
  EXPECT_EQ(rec.diskiowrite(), 20);

  // The engine's counters started again (a container made anew under the
  // name, a reset): no rate, and certainly not one of 2^64 bytes.
  const Counters again{1000, 109'000'000'000, 4, 300 * kMebi, 512 * kMebi, 10, 10, 0, 0, 0, 0};
  // Here cpu falls from 2'000'000'000 to 1000 while system still rises. The counters are unsigned,
  // so a bare subtraction would wrap round to a huge value; each figure has to be compared before
  // it is subtracted.
  ASSERT_TRUE(ApplyReading(rec, false, Reading(again, kT0 + 3 * kOneSecond)).Ok());
  for (double figure : {rec.cpu(), rec.networksent(), rec.networkrecv(), rec.diskread(), rec.diskwired(),
                        rec.diskioread(), rec.diskiowrite()})
    EXPECT_EQ(figure, 0);

  // And the next reading measures from the lower counters.
  const Counters after{1000, 110'000'000'000, 4, 300 * kMebi, 512 * kMebi, 10 + kMebi, 10, 0, 0, 0, 0};
  ASSERT_TRUE(ApplyReading(rec, false, Reading(after, kT0 + 4 * kOneSecond)).Ok());
  // (10 + 1 MiB) - 10 over one second is 1. This holds only if the reading before, though it gave
  // no rate, still replaced the stored counters; with the old, higher ones kept, the rate would
  // stay at 0.
  EXPECT_EQ(rec.networksent(), 1);
}

TEST(ApplyReadingTest, CpuAndMemoryShares) {
  // The two deltas are what the counters advance between a first and a second reading. The last
  // four fields are the figures expected after the second one, with memory in MiB and mem_pct as a
  // fraction.
  struct Case {
    const char* name;
    // Decides the CPU formula. With 4 entries, 1e9 of 8e9 gives 1/8 * 4 * 100 = 50, and 8e9 of 8e9
    // would give 400 but is cut to 100. With 0 entries there is no factor for the CPUs: 2e9 of 8e9
    // is 25.
    int percpu;
    // The memory cases use a system delta of 1 with no CPU delta, so their CPU share is 0 and only
    // the memory figures are at stake.
    uint64_t cpu_delta, system_delta;
    uint64_t usage, limit;
    double cpu, mem, mem_total, mem_pct;
  } cases[] = {
      // Per-CPU values (cgroup v1): relative to one CPU, at most 100.
      {"per-CPU values", 4, 1'000'000'000, 8'000'000'000, 300 * kMebi, 512 * kMebi, 50, 300, 512, 0.6},
      {"per-CPU values capped", 4, 8'000'000'000, 8'000'000'000, 300 * kMebi, 512 * kMebi, 100, 300, 512, 0.6},
      // Without them (cgroup v2): relative to the whole host.
      {"no per-CPU values", 0, 2'000'000'000, 8'000'000'000, 300 * kMebi, 512 * kMebi, 25, 300, 512, 0.6},
      {"use above the limit counts as the limit", 0, 0, 1, 600 * kMebi, 512 * kMebi, 0, 512, 512, 1},
      {"46 per cent is 0.5", 0, 0, 1, 460 * kMebi, 1000 * kMebi, 0, 460, 1000, 0.5},
      {"no limit at all", 0, 0, 1, 10 * kMebi, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::export_::ContainerStats rec;
    // Usage and limit are the same in both readings, since memory is a level and needs no earlier
    // sample; network and disk counters stay at 0.
    Counters base{1'000'000'000, 100'000'000'000, c.percpu, c.usage, c.limit, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(ApplyReading(rec, true, Reading(base, kT0)).Ok());
    Counters next = base;
    next.cpu += c.cpu_delta;
    next.system += c.system_delta;
    ASSERT_TRUE(ApplyReading(rec, false, Reading(next, kT0 + kOneSecond)).Ok());
    EXPECT_EQ(rec.cpu(), c.cpu);
    EXPECT_EQ(rec.mem(), c.mem);
    EXPECT_EQ(rec.memtotal(), c.mem_total);
    // 460 of 1000 is 0.46 and rounds to 0.5, while 600 of 512 is first cut to 512 and gives
    // exactly 1.
    EXPECT_EQ(rec.mempct(), c.mem_pct);
    // With a limit of 0 the ratio would be a division by zero, so the share has to be settled as 0
    // before dividing.
    EXPECT_FALSE(std::isnan(rec.mempct()));
  }
}

TEST(ApplyReadingTest, FailedReadingsKeepWhatWasSet) {
  const Counters c{1'000'000'000, 100'000'000'000, 2, 300 * kMebi, 512 * kMebi, 1000, 2000, 0, 0, 0, 0};
  ::export_::ContainerStats rec;
  rec.set_name("web");
  ASSERT_TRUE(ApplyReading(rec, true, Reading(c, kT0)).Ok());
  // A second good reading leaves real memory figures and a network time of one second after kT0,
  // so both clearing and keeping can be seen in what follows.
  ASSERT_TRUE(ApplyReading(rec, false, Reading(c, kT0 + kOneSecond)).Ok());

  // A usage of zero: the sample's figures are 0 and the counters stay.
  auto prev = rec.prevnet();
  // The reading itself carries a network time of two seconds after kT0. If it were stored, the
  // next rate would be measured from a sample that was never finished.
  ASSERT_TRUE(ApplyReading(rec, false, Reading(c, kT0 + 2 * kOneSecond, ContainerReading::kZeroMemory)).Ok());
  EXPECT_EQ(rec.mem(), 0);
  EXPECT_EQ(rec.memtotal(), 512) << "only the sample's figures are cleared";
  EXPECT_EQ(rec.prevnet().time(), prev.time());

  // An image without "cat": the refresh fails with the figures at 0.
  ::export_::ContainerStats fresh;
  fresh.set_name("nocat");
  // The stage says how far collection got, and failure carries the reason. ApplyReading hands that
  // status back unchanged, so the caller sees the command's own error.
  ContainerReading failed = Reading(c, kT0, ContainerReading::kNetworkFailed);
  failed.failure = errcode::Status::Fail("exit status 126");
  auto st = ApplyReading(fresh, true, failed);
  EXPECT_EQ(st.Message(), "exit status 126");
  // This is a first reading too, yet the CPU figure is 0 and not NaN: a failed refresh clears the
  // figures instead of marking them as having nothing to compare with.
  EXPECT_EQ(fresh.cpu(), 0);
  EXPECT_EQ(fresh.mem(), 0);

  // Nothing but the stage is set, so the message has to come from the stage, with the container's
  // name taken from the record.
  ContainerReading no_memory;
  no_memory.stage = ContainerReading::kNoMemoryStats;
  EXPECT_EQ(ApplyReading(fresh, true, no_memory).Message(), "memory stats is nil for container nocat");
}

TEST(ContainerReportsTest, NetDevAndDf) {
  auto nics = ParseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n"
      "    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
      "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
      "  eth1: 5 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n"
      "  eth2: x 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
      "  eth3: 1 2 3\n");
  // Of the seven rows two remain: the two headings, the loopback interface, the row whose byte
  // count is no number and the row with too few columns are passed over, and none of them spoils
  // its neighbours.
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics["eth0"].RxBytes, 1000u);
  // Sent bytes are the ninth number after the colon, behind the eight receive columns; for eth0
  // that is 2000.
  EXPECT_EQ(nics["eth0"].TxBytes, 2000u);
  EXPECT_EQ(nics["eth1"].TxBytes, 7u);

  struct Case {
    const char* name;
    const char* df;
    // The sizes stay in the 1K blocks that df prints. In the busybox report a long device name
    // pushes its numbers onto a line of their own that also ends in "/"; the expected 10485760 and
    // 2621440 come from the complete overlay row.
    uint64_t total, used;
    // Null when parsing succeeds. A report without a row for "/" is such a case: it gives zeros
    // and no error.
    const char* error;
  } cases[] = {
      {"busybox df",
       "Filesystem           1K-blocks      Used Available Use% Mounted on\n"
       "/dev/mapper/a-very-long-device-name\n"
       "                         100        50        50  50% /\n"
       "overlay               10485760   2621440   7864320  25% /\n"
       "tmpfs                    65536         0     65536   0% /dev\n",
       10485760, 2621440, nullptr},
      {"no line for /", "Filesystem 1K-blocks Used Available Use% Mounted on\ntmpfs 1 1 0 100% /dev\n", 0, 0, nullptr},
      {"a size that is no number", "Filesystem 1K-blocks Used Available Use% Mounted on\noverlay 1.5G 1 0 1% /\n", 0, 0,
       "invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLines lines;
    // Both start at 1, so a 0 afterwards proves the parser wrote it. It has to write both outputs
    // even when it fails, as in the 1.5G case.
    uint64_t total = 1, used = 1;
    auto st = ParseDfRoot(c.df, total, used);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(used, c.used);
    if (c.error) {
      EXPECT_THAT(st.Message(), HasSubstr(c.error));
      EXPECT_THAT(lines.Text(),
                  HasSubstr("Error parsing diskTotal '1.5G': strconv.ParseUint: parsing \"1.5G\": invalid syntax"));
      // A per cent sign left in the line would be a format placeholder that was never filled in.
      EXPECT_THAT(lines.Text(), Not(HasSubstr("%")));
    } else {
      EXPECT_TRUE(st.Ok()) << st.Message();
    }
  }
}

// A command runner that answers from a table and records what it ran.
class FakeRunner {
 public:
  std::map<std::string, utils::CmdOutput> answers;  // by the command line joined with blanks
  std::vector<std::string> ran;

  // The function returned points back to this object, so the FakeRunner has to outlive every
  // handler given it. Answers are looked up at each call, and may therefore be added or removed
  // after the function was handed out.
  CommandRunner Runner() {
    // The flag for merging error output is ignored, as each answer is one fixed text.
    return [this](const std::vector<std::string>& argv, bool) {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      // Recorded before the lookup, so ran also holds the commands that have no answer.
      ran.push_back(line);
      auto it = answers.find(line);
      // A command missing from the table behaves like a program that is not installed: 127 is the
      // shell's status for "not found". Tests provoke failures simply by leaving answers out.
      if (it == answers.end()) return utils::CmdOutput{"exec: not found", errcode::Status::Fail("exit status 127")};
      return it->second;
    };
  }
};

// 64 hexadecimal digits, the length of a full container ID, as it appears in cgroup directory
// names.
constexpr const char* kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class BlockIoTest : public ::testing::Test {
 protected:
  // Builds a handler with no engine client, only a failed status in its place, so what it learns
  // comes from files below the temporary directory and from runner_. Files and answers have to be
  // in place before the call that reads them, not before the handler is built.
  ContainerHandler Handler() {
    ContainerOptions opts;
    opts.cgroup_root = dir_ / "cgroup";
    opts.docker_root = "/srv/docker";
    opts.run = runner_.Runner();
    return ContainerHandler(nullptr, errcode::Status::Fail("no engine"), std::chrono::seconds(2), {}, opts);
  }
  // The device is found in two steps: df names the device that holds the engine's storage
  // directory, then lsblk turns that name into the major:minor pair used in cgroup files. Without
  // these answers the first step already fails.
  void KnowDevice() {
    runner_.answers["df -h /srv/docker"] = {"Filesystem Size Used Avail Use% Mounted on\n/dev/vda 100G 1G 99G 1% /\n",
                                            {}};
    runner_.answers["lsblk -o MAJ:MIN -n /dev/vda"] = {" 254:0 \n", {}};
  }
  // Imitates docker inspect, which prints a JSON array even for one container. The argument has to
  // be valid JSON, as it is pasted in unquoted; a second call replaces the first answer.
  void Inspect(const std::string& host_config) {
    runner_.answers["docker inspect web"] = {"[{\"Id\": \"x\", \"HostConfig\": " + host_config + "}]", {}};
  }

  testsupport::TempDir dir_;
  FakeRunner runner_;
};

TEST_F(BlockIoTest, CgroupV2) {
  // The path is the one systemd gives a container's scope under cgroup version 2. Each line holds
  // one device with key=value pairs; the empty line and the one without any pair have to be
  // skipped without an error.
  dir_.Write(std::string("cgroup/system.slice/docker-") + kId + ".scope/io.stat",
             "254:0 rbytes=1048576 wbytes=2097152 rios=10 wios=20 dbytes=0 dios=0\n"
             "7:3 rbytes=4096 wbytes=0 rios=1 wios=0 dbytes=0 dios=0\n"
             "\n"
             "lonelyline\n");
  {
    // runner_ has no answers yet, so the storage device is unknown and all devices are added up:
    // 1048576 + 4096 bytes read in 10 + 1 operations.
    auto h = Handler();
    errcode::Status err;
    auto io = h.parseIOMetrics(kId, "web", h.getDeviceMajorMinor(), err);
    EXPECT_TRUE(err.Ok()) << err.Message();
    EXPECT_EQ(io.read(), 1048576u + 4096);
    EXPECT_EQ(io.write(), 2097152u);
    EXPECT_EQ(io.read_io(), 11u);
    EXPECT_EQ(io.write_io(), 20u);
  }
  KnowDevice();
  auto h = Handler();
  // lsblk pads its output with blanks and a newline. They have to be trimmed, or the pair would
  // never equal the first field of a line in io.stat.
  EXPECT_EQ(h.getDeviceMajorMinor(), "254:0");
  errcode::Status err;
  auto io = h.parseIOMetrics(kId, "web", h.getDeviceMajorMinor(), err);
  EXPECT_EQ(io.read(), 1048576u) << "only the engine's storage device counts";
  EXPECT_EQ(io.read_io(), 10u);
}

TEST_F(BlockIoTest, CgroupV1) {
  std::string dir = std::string("cgroup/blkio/docker/") + kId + "/";
  // Version 1 puts each direction on its own line. The Sync and Total lines repeat amounts already
  // listed, so adding them would count the same bytes twice.
  dir_.Write(dir + "blkio.throttle.io_service_bytes",
             "254:0 Read 1048576\n254:0 Write 2097152\n254:0 Sync 0\n254:0 Total 3145728\n"
             "7:3 Read 4096\n7:3 Write 8192\nTotal 3158016\n");
  // Operations are in a second file of the same layout, and both files are needed for a full set
  // of figures.
  dir_.Write(dir + "blkio.throttle.io_serviced", "254:0 Read 10\n254:0 Write 20\n7:3 Read 1\n7:3 Write 2\n");
  KnowDevice();
  struct Case {
    const char* name;
    // The inspected HostConfig decides which devices count, separately for reads and writes. A
    // list that is present, even an empty one, counts as a limit, while null or a missing key does
    // not.
    std::string host_config;
    // A limit in one direction widens both bytes and operations of that direction only. With the
    // write limit, writes are 2097152 + 8192 bytes in 20 + 2 operations, while reads stay at the
    // storage device's 1048576 and 10.
    uint64_t read, write, read_io, write_io;
  } cases[] = {
      {"no limits: the storage device only",
       R"({"BlkioDeviceReadBps": null, "BlkioDeviceWriteBps": null, "BlkioDeviceReadIOps": null})", 1048576, 2097152,
       10, 20},
      {"a read limit: reads of every device", R"({"BlkioDeviceReadBps": [], "BlkioDeviceWriteBps": null})",
       1048576 + 4096, 2097152, 11, 20},
      {"a write limit by operations: writes of every device", R"({"BlkioDeviceWriteIOps": [{"Path": "/dev/vda"}]})",
       1048576, 2097152 + 8192, 10, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inspect(c.host_config);
    auto h = Handler();
    errcode::Status err;
    auto io = h.parseIOMetrics(kId, "web", h.getDeviceMajorMinor(), err);
    EXPECT_TRUE(err.Ok()) << err.Message();
    EXPECT_EQ(io.read(), c.read);
    EXPECT_EQ(io.write(), c.write);
    EXPECT_EQ(io.read_io(), c.read_io);
    EXPECT_EQ(io.write_io(), c.write_io);
  }

  // The limits cannot be read: nothing is counted.
  runner_.answers.erase("docker inspect web");
  CapturedLines lines;
  auto h = Handler();
  errcode::Status err;
  auto io = h.parseIOMetrics(kId, "web", h.getDeviceMajorMinor(), err);
  EXPECT_EQ(io.read() + io.write() + io.read_io() + io.write_io(), 0u);
  EXPECT_EQ(err.Message(), "failed to parse any IO metrics for container web");
  EXPECT_THAT(lines.Text(), HasSubstr("Error getting Blkio device stats"));
}

TEST_F(BlockIoTest, NoCgroup) {
  auto h = Handler();
  errcode::Status err;
  auto io = h.parseIOMetrics(kId, "web", h.getDeviceMajorMinor(), err);
  // Neither the version 2 file nor the version 1 directory exists below the temporary root. This
  // has its own message, apart from the one for files that were found but gave no figures.
  EXPECT_EQ(err.Message(), "no valid cgroup path found for container web");
  EXPECT_EQ(io.read(), 0u);
}

// A command that fails in a container (an image without df or cat) is
// named with its error in the line, never with bare placeholders.
TEST_F(BlockIoTest, FailedCommandsNameTheCommandAndItsError) {
  auto h = Handler();
  CapturedLines lines;
  uint64_t total = 1, used = 1;
  EXPECT_FALSE(h.getContainerDiskTotal("web", total, used).Ok());
  EXPECT_FALSE(h.retrieveContainerNetworkData("web").Ok());
  errcode::Status err;
  // The files may be empty but have to exist: without them parseIOMetrics stops at the missing
  // cgroup path and never runs docker inspect, whose error line is expected below.
  for (const char* f : {"blkio.throttle.io_service_bytes", "blkio.throttle.io_serviced"})
    dir_.Write("cgroup/blkio/docker/" + std::string(kId) + "/" + f, "");
  h.parseIOMetrics(kId, "web", "", err);
  // The newline in the expected text pins the end of the line, so nothing may follow the exit
  // status.
  EXPECT_THAT(lines.Text(), HasSubstr("ERROR Error executing docker command 'docker exec web df': exit status 127\n"));
  EXPECT_THAT(lines.Text(),
              HasSubstr("ERROR Error executing docker command 'docker exec web cat /proc/net/dev': exit status 127\n"));
  EXPECT_THAT(lines.Text(),
              HasSubstr("ERROR Error executing docker inspect command 'docker inspect web': exit status 127\n"));
  EXPECT_THAT(lines.Text(), Not(HasSubstr("%")));
}

TEST(ContainerNamesTest, OnlyNamesTheEngineCouldHaveMade) {
  // A leading slash is accepted, the form in which the engine's API reports names. After it comes
  // a letter or digit, then letters, digits, dots, underscores or hyphens.
  for (const char* ok : {"web", "/web", "web.1_x-y", "Qbn-ipc-0"}) EXPECT_TRUE(CheckContainerName(ok).Ok()) << ok;
  // One letter alone is too short, and "_x" fails because the first character has to be a letter
  // or digit. That same rule is what keeps out words starting with a hyphen.
  for (const char* bad : {"", "a", "-rm", "--privileged", "-e=X", "a b", "a/b", "web;reboot", "_x"})
    EXPECT_FALSE(CheckContainerName(bad).Ok()) << bad;

  // A name that would be read as an option never reaches a command.
  FakeRunner runner;
  ContainerOptions opts;
  opts.run = runner.Runner();
  ContainerHandler h(nullptr, errcode::Status::Fail("no engine"), std::chrono::seconds(2), {}, opts);
  EXPECT_FALSE(h.retrieveContainerNetworkData("--privileged").Ok());
  // Left without values on purpose: only the returned status is looked at here.
  uint64_t total, used;
  EXPECT_FALSE(h.getContainerDiskTotal("-it", total, used).Ok());
  // ProcessTree has no status to return, so a refused name shows as an empty list.
  EXPECT_THAT(ProcessTree("--help", runner.Runner()), IsEmpty());
  // The runner records a command before answering it, so an empty list proves the names were
  // refused before any command line was run, not that a command ran and failed.
  EXPECT_THAT(runner.ran, IsEmpty());
}

TEST(ContainerEndpointTest, DockerHostFirst) {
  // Stands in for the process environment: DOCKER_HOST has the value given and any other name is
  // unset. The inner function keeps its own copy of the value.
  auto env = [](std::optional<std::string> host) {
    return [host](const std::string& name) { return name == "DOCKER_HOST" ? host : std::nullopt; };
  };
  EXPECT_EQ(getContainerEndpoint(env("unix:///tmp/e/docker.sock")), "unix:///tmp/e/docker.sock");
  std::string podman = fmt::format("/run/user/{}/podman/podman.sock", ::getuid());
  // The result depends on the machine running the test, so the expectation is worked out from the
  // sockets present. The per-user podman socket is chosen only if it exists and docker's does not;
  // with neither, docker's path is still the answer.
  std::string fallback = CheckPathExistence("/var/run/docker.sock") || !CheckPathExistence(podman)
                             ? "unix:///var/run/docker.sock"
                             : "unix://" + podman;
  EXPECT_EQ(getContainerEndpoint(env(std::nullopt)), fallback);
  EXPECT_EQ(getContainerEndpoint(env("")), fallback);
}

TEST(HostRunnerTest, EveryCommandHasATimeLimit) {
  // The limit is 200 ms and the command would take 30 seconds. The 10 seconds allowed below leave
  // room for a slow machine and are still well short of the command finishing by itself.
  auto run = HostRunner(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto r = run({"sleep", "30"}, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_THAT(r.err.Message(), HasSubstr("time limit"));

  // The second argument says whether error output is merged into out. With false the "err" line is
  // absent; with true it follows in the order written.
  auto out_only = run({"sh", "-c", "echo out; echo err >&2"}, false);
  EXPECT_EQ(out_only.out, "out\n");
  auto merged = run({"sh", "-c", "echo out; echo err >&2"}, true);
  EXPECT_EQ(merged.out, "out\nerr\n");
}

// Flattens a tree into "pid(ppid) command cpu mem read write [children]".
std::string Show(const ::export_::ProcessDetail& p) {
  std::string s = fmt::format("{}({}) {} {} {} {} {}", p.pid(), p.ppid(), p.common(), p.cpu(), p.mem(), p.disk_read(),
                              p.disk_write());
  // A leaf gets no brackets, so a tree and a flat list differ in the text. Each child ends in a
  // semicolon, the last one included, which is why the expected string closes with ";];]".
  if (p.children_size()) {
    s += " [";
    for (const auto& c : p.children()) s += Show(c) + ";";
    s += "]";
  }
  return s;
}

TEST(ProcessTreeTest, FromPsAndPidstat) {
  // pidstat prints this line and an empty one before its column headings, so a parser has to get
  // past all three to reach the first process.
  const std::string banner = "Linux 6.1.0 (host) \t01/02/24 \t_x86_64_\t(8 CPU)\n\n";
  // The parent column builds the tree: 8 hangs under 7 and 7 under 1. Commands keep their blanks.
  // The row for ps itself is left out of the result, although its parent is 0 as for a root.
  const std::string ps =
      "UID          PID    PPID  C STIME TTY          TIME CMD\n"
      "root           1       0  0 10:00 ?        00:00:00 /bin/sh /app.sh --flag\n"
      "root           7       1  0 10:00 ?        00:00:01 nginx: master process\n"
      "root           8       7  0 10:00 ?        00:00:00 nginx: worker process\n"
      "root          30       0  0 10:01 ?        00:00:00 ps -ef\n";
  // The %CPU column is used, rounded to one decimal: 1.35 becomes 1.4 and 13.44 becomes 13.4.
  // Process 31 is not in the ps report and adds no node.
  const std::string cpu = banner +
                          "10:01:02      UID       PID    %usr %system  %guest   %wait    %CPU   CPU  Command\n"
                          "10:01:02        0         1    0.00    0.00    0.00    0.00    0.00     3  sh\n"
                          "10:01:02        0         7    1.25    0.10    0.00    0.00    1.35     1  nginx\n"
                          "10:01:02        0         8   12.44    1.00    0.00    0.00   13.44     2  nginx\n"
                          "10:01:02        0        31    0.00    0.00    0.00    0.00    0.00     2  pidstat\n";
  // RSS is in KiB and is shown in MiB: 1024, 5120 and 20480 become 1, 5 and 20.
  const std::string mem = banner +
                          "10:01:02      UID       PID  minflt/s  majflt/s     VSZ     RSS   %MEM  Command\n"
                          "10:01:02        0         1      0.00      0.00    1700    1024   0.01  sh\n"
                          "10:01:02        0         7      0.10      0.00   10000    5120   0.05  nginx\n"
                          "10:01:02        0         8      0.10      0.00   10000   20480   0.25  nginx\n";
  // Rates in kB per second are divided by 1024, so 512 becomes 0.5 and 2048 becomes 2. Process 1
  // has no row and gets 0. The short row is logged and dropped while the others still count,
  // unlike a short row in the CPU report, which empties the whole result.
  const std::string disk = banner +
                           "10:01:02      UID       PID   kB_rd/s   kB_wr/s kB_ccwr/s iodelay  Command\n"
                           "10:01:02        0         7      0.00    512.00      0.00       0  nginx\n"
                           "10:01:02        0         8   2048.00      0.00      0.00       0  nginx\n"
                           "10:01:02        0         9   short\n";
  struct Case {
    const char* name;
    std::map<std::string, utils::CmdOutput> answers;
    // In text order, because the roots found are sorted before comparing. In the looping case only
    // the row with pid "x" remains, read as 0: process 5 is its own parent and 6 and 7 are each
    // other's, so none of them can be reached from a root.
    std::vector<std::string> want;  // each root shown
    // Null means the lines are not checked, not that none may appear.
    const char* line;               // an error line expected, if any
  } cases[] = {
      {"a tree",
       {{"docker exec web ps -ef", {ps, {}}},
        {"docker exec web pidstat -I", {cpu, {}}},
        {"docker exec web pidstat -r", {mem, {}}},
        {"docker exec web pidstat -d", {disk, {}}}},
       {"1(0) /bin/sh /app.sh --flag 0 1 0 0 [7(1) nginx: master process 1.4 5 0 0.5 [8(7) nginx: worker process "
        "13.4 20 2 0;];]"},
       "ERROR Failed to get process Disk info fields=\"10:01:02 0 9 short\""},
      {"ps without a parent column: flat",
       {{"docker exec web ps -ef",
         {"UID PID C STIME TTY TIME CMD\nroot 1 0 10:00 ? 00:00 sleep 100\n"
          "root 5 0 10:00 ? 00:00 top -b\n",
          {}}},
        {"docker exec web pidstat -I", {banner + "h\n", {}}},
        {"docker exec web pidstat -r", {banner + "h\n", {}}},
        {"docker exec web pidstat -d", {banner + "h\n", {}}}},
       {"1(0) sleep 100 0 0 0 0", "5(0) top -b 0 0 0 0"},
       nullptr},
      {"pidstat missing: nothing",
       {{"docker exec web ps -ef", {ps, {}}}},
       {},
       "ERROR Failed to get process CPU info err=\"exit status 127\""},
      {"a short CPU line spoils the report",
       {{"docker exec web ps -ef", {ps, {}}},
        {"docker exec web pidstat -I", {banner + "heading\n10:01:02 0 1 0.00\n", {}}}},
       {},
       "ERROR Failed to get process CPU info info=\"10:01:02 0 1 0.00\""},
      {"ps fails: nothing", {}, {}, "ERROR Failed to get process info"},
      {"parents that loop and unreadable pids end",
       {{"docker exec web ps -ef",
         {"UID PID PPID C STIME TTY TIME CMD\n"
          "root x 0 0 10:00 ? 00:00 odd\n"
          "root 5 5 0 10:00 ? 00:00 self\n"
          "root 6 7 0 10:00 ? 00:00 a\n"
          "root 7 6 0 10:00 ? 00:00 b\n",
          {}}},
        {"docker exec web pidstat -I", {banner + "h\n", {}}},
        {"docker exec web pidstat -r", {banner + "h\n", {}}},
        {"docker exec web pidstat -d", {banner + "h\n", {}}}},
       {"0(0) odd 0 0 0 0"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLines lines;
    FakeRunner runner;
    runner.answers = c.answers;
    std::vector<std::string> got;
    // A fresh runner and capture for each case keep answers and lines from leaking into the next
    // one.
    for (const auto& root : ProcessTree("web", runner.Runner())) got.push_back(Show(root));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    if (c.line) EXPECT_THAT(lines.Text(), HasSubstr(c.line));
  }
}

}  // namespace
}  // namespace agent::exporter
