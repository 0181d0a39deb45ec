// The host sampler on this machine's own kernel: one sample of the real
// host, and network rates across two samples with known traffic between
// two network namespaces the test makes (never the host's own network).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "pkg/agent/exporter/lines.h"
#include "pkg/agent/exporter/system_monitor.h"
#include "pkg/utils/command.h"

namespace {

using namespace agent::exporter;

constexpr int64_t kSecond = 1'000'000'000;

TEST(HostMetricsTest, OneSampleOfThisHost) {
  SetLinesForTest([](const std::string&) {});
  SystemMonitor monitor({});
  auto s = monitor.GatherSystemStats("");
  SetLinesForTest(nullptr);
  EXPECT_EQ(s.cputotal(), static_cast<double>(std::thread::hardware_concurrency()));
  EXPECT_GT(s.mem(), 0);
  EXPECT_GT(s.memused(), 0);
  EXPECT_GT(s.mempct(), 0);
  EXPECT_LT(s.mempct(), 100);
  EXPECT_GT(s.disktotal(), 0) << "the root file system is found and measured";
  EXPECT_GE(s.cpu(), 0);
  EXPECT_LE(s.cpu(), 100);
}

// Runs `fn` on a thread that has entered the namespace; sockets it makes
// stay in that namespace.
template <class Fn>
auto InNamespace(const std::string& ns, Fn fn) {
  return std::async(std::launch::async,
                    [ns, fn] {
                      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + ns);
                      ::close(fd);
                      return fn();
                    })
      .get();
}

// A thread parked inside a namespace, so that the kernel shows that
// namespace's interface counters under its task directory.
class ParkedThread {
 public:
  explicit ParkedThread(const std::string& ns) {
    std::promise<pid_t> tid;
    thread_ = std::thread([this, ns, &tid] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      bool in = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      tid.set_value(in ? static_cast<pid_t>(::syscall(SYS_gettid)) : -1);
      stop_.get_future().wait();
    });
    tid_ = tid.get_future().get();
  }
  ~ParkedThread() {
    stop_.set_value();
    thread_.join();
  }
  std::string NetDev() const { return fmt::format("/proc/{}/task/{}/net/dev", ::getpid(), tid_); }
  bool ok() const { return tid_ > 0; }

 private:
  std::promise<void> stop_;
  std::thread thread_;
  pid_t tid_ = -1;
};

bool Run(std::vector<std::string> argv) {
  auto r = utils::RunChecked(argv, {.timeout = std::chrono::seconds(30)});
  if (!r.Ok()) ADD_FAILURE() << fmt::format("{}: {}", fmt::join(argv, " "), r.Message());
  return r.Ok();
}

// Two namespaces joined by a veth pair named like the node's Open vSwitch
// ports, so that the sampler counts them without NICS. Large frames and
// fixed neighbours keep the traffic to the datagrams the test sends.
class VethPair {
 public:
  VethPair() : a_(fmt::format("pxm{}a", ::getpid())), b_(fmt::format("pxm{}b", ::getpid())) {
    for (const auto& ns : {a_, b_}) {
      Run({"ip", "netns", "add", ns});
      Run({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
           "net.ipv6.conf.default.disable_ipv6=1"});
    }
    Link();
  }
  ~VethPair() {
    for (const auto& ns : {a_, b_}) (void)utils::RunCommand({"ip", "netns", "del", ns});
  }
  // (Re)creates the pair; its counters start at 0.
  void Link() {
    Run({"ip",    "-n",    a_,     "link", "add",  "ovs-pxa", "address", "02:00:00:00:00:01", "mtu",
         "65000", "type",  "veth", "peer", "name", "ovs-pxb", "address", "02:00:00:00:00:02", "mtu",
         "65000", "netns", b_});
    Run({"ip", "-n", a_, "addr", "add", "10.213.0.1/24", "dev", "ovs-pxa"});
    Run({"ip", "-n", b_, "addr", "add", "10.213.0.2/24", "dev", "ovs-pxb"});
    Run({"ip", "-n", a_, "link", "set", "ovs-pxa", "up"});
    Run({"ip", "-n", b_, "link", "set", "ovs-pxb", "up"});
    Run({"ip", "-n", a_, "neigh", "replace", "10.213.0.2", "lladdr", "02:00:00:00:00:02", "dev", "ovs-pxa", "nud",
         "permanent"});
    Run({"ip", "-n", b_, "neigh", "replace", "10.213.0.1", "lladdr", "02:00:00:00:00:01", "dev", "ovs-pxb", "nud",
         "permanent"});
  }
  void Unlink() { Run({"ip", "-n", a_, "link", "del", "ovs-pxa"}); }

  // Sends `count` datagrams of the largest unfragmented size from one side
  // to a socket bound on the other; returns the bytes on the wire.
  uint64_t Send(bool from_a, int count) {
    constexpr size_t kPayload = 65000 - 20 - 8;  // within the MTU with IP and UDP headers
    const char* to = from_a ? "10.213.0.2" : "10.213.0.1";
    // A bound receiver, so the datagrams draw no "port unreachable" back;
    // it never reads, and what overflows its buffer is dropped silently.
    int rx = InNamespace(from_a ? b_ : a_, [to] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(7000);
      ::inet_pton(AF_INET, to, &addr.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      return fd;
    });
    int tx = InNamespace(from_a ? a_ : b_, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(7000);
    ::inet_pton(AF_INET, to, &dst.sin_addr);
    std::string payload(kPayload, 'x');
    int sent = 0;
    for (int i = 0; i < count; ++i)
      if (::sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
          static_cast<ssize_t>(payload.size()))
        ++sent;
    ::close(tx);
    ::close(rx);
    EXPECT_EQ(sent, count);
    return static_cast<uint64_t>(count) * (kPayload + 8 + 20 + 14);  // with UDP, IP and Ethernet headers
  }

  const std::string& a() const { return a_; }

 private:
  std::string a_, b_;
};

double MBps(uint64_t bytes, double seconds) { return std::round(bytes / seconds / 1024 / 1024 * 10) / 10; }

TEST(HostMetricsTest, NetworkRatesBetweenTwoSamples) {
  VethPair veth;
  ParkedThread in_a(veth.a());
  ASSERT_TRUE(in_a.ok());

  int64_t now = 1'700'000'000 * kSecond;
  MonitorOptions opts;
  opts.paths.net_dev = in_a.NetDev();
  opts.getenv = [](const std::string&) { return std::nullopt; };
  opts.now = [&now] { return now; };
  SetLinesForTest([](const std::string&) {});
  SystemMonitor monitor({}, opts);
  EXPECT_THAT(monitor.NetworkPortsForTest(), ::testing::ElementsAre("ovs-pxa"));

  // Known traffic both ways, then a sample two seconds of the sampler's
  // clock after the first counters.
  uint64_t out = veth.Send(true, 96);
  uint64_t in = veth.Send(false, 32);
  now += 2 * kSecond;
  auto s = monitor.GatherSystemStats("");
  EXPECT_EQ(s.networksent(), MBps(out, 2));
  EXPECT_EQ(s.networkrecv(), MBps(in, 2));
  EXPECT_GT(s.networksent(), 1) << "measured over the interval between samples, not inside one";
  EXPECT_EQ(s.bandwidth(), std::round((s.networksent() + s.networkrecv()) * 10) / 10);

  // The pair is made anew under the same names: its counters start again
  // below the stored ones, which gives a rate of 0, never a huge one.
  veth.Unlink();
  veth.Link();
  (void)veth.Send(true, 16);
  now += kSecond;
  s = monitor.GatherSystemStats("");
  EXPECT_EQ(s.networksent(), 0);
  EXPECT_EQ(s.networkrecv(), 0);

  // And from there on it is measured again.
  out = veth.Send(true, 32);
  now += kSecond;
  s = monitor.GatherSystemStats("");
  EXPECT_EQ(s.networksent(), MBps(out, 1));
  SetLinesForTest(nullptr);
}

}  // namespace
