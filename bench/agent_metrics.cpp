// The metrics exporter's two samples as the agent takes them: one host
// sample (target below 20 ms) and one collection of N running containers
// (20 unless given; target below 1 s for 20 and below 5 s for 100) on a
// private engine, both back to back and with a pause before each, as the
// server's pull finds the engine. Run by bench/agent-metrics.sh, which
// starts the engine and the registry holding the busybox image.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/exporter/lines.h"
#include "pkg/agent/exporter/system_monitor.h"
#include "pkg/docker/docker.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/command.h"
#include "tests/support/services.h"

namespace {

using namespace agent::exporter;
using Clock = std::chrono::steady_clock;

// Containers started at once while the bench sets up.
constexpr int kStarters = 4;

bool Docker(std::vector<std::string> args) {
  args.insert(args.begin(), "docker");
  auto r = utils::RunCommand(args, {.timeout = std::chrono::seconds(120)});
  if (!r.Ok() || !r->Success()) {
    std::fprintf(stderr, "%s: %s\n", fmt::format("{}", fmt::join(args, " ")).c_str(),
                 r.Ok() ? r->err.c_str() : r.Message().c_str());
    return false;
  }
  return true;
}

// Milliseconds of each run of fn.
template <class Fn>
std::vector<double> Time(int runs, Fn fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

void Print(const char* what, const std::vector<double>& ms, const char* target) {
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("%-40s runs %3zu  min %8.2f ms  median %8.2f ms  p95 %8.2f ms  max %8.2f ms  %s\n", what, ms.size(),
              ms.front(), at(0.5), at(0.95), ms.back(), target);
}

}  // namespace

int main(int argc, char** argv) {
  // [-v] [containers] [pause seconds]; -v keeps the exporter's own lines
  // and its process log on the terminal.
  std::vector<std::string> args(argv + 1, argv + argc);
  bool verbose = !args.empty() && args[0] == "-v";
  if (verbose) args.erase(args.begin());
  const int containers = args.size() > 0 ? std::atoi(args[0].c_str()) : 20;
  const double pause_s = args.size() > 1 ? std::atof(args[1].c_str()) : 2;
  if (containers <= 0 || pause_s < 0) {
    std::fprintf(stderr, "usage: agent_metrics_bench [-v] [containers] [pause seconds]\n");
    return 2;
  }
  auto engine = testsupport::ServiceEnv("dockerd");
  auto registry = testsupport::ServiceEnv("registry");
  if (!engine || !registry) {
    std::fprintf(stderr, "the dockerd and registry services are not running (see bench/agent-metrics.sh)\n");
    return 1;
  }
  ::setenv("DOCKER_HOST", (*engine)["DOCKER_HOST"].c_str(), 1);
  // The exporter's lines would drown the figures.
  std::ostringstream quiet;
  if (!verbose) {
    SetLinesForTest([](const std::string&) {});
    logger::SetOutputForTest(quiet);
  }

  std::string image = (*registry)["REGISTRY_ADDR"] + "/pelarix/busybox-metrics:1";
  if (!Docker({"pull", "-q", image})) return 1;
  std::vector<std::string> names;
  for (int i = 0; i < containers; ++i) names.push_back(fmt::format("pxbench-{}-{}", ::getpid(), i));
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < kStarters; ++t)
    starters.emplace_back([&] {
      for (int i = next++; i < containers; i = next++)
        if (!Docker({"run", "-d", "--network", "none", "--init", "--name", names[i], image, "sh", "-c",
                     "/bin/busybox --install -s /bin 2>/dev/null; exec sleep 3600"}))
          ++failed;
    });
  for (auto& t : starters) t.join();
  if (failed) return 1;

  SystemMonitor host({});
  (void)host.GatherSystemStats("");
  Print("host sample (GatherSystemStats)", Time(200, [&] { (void)host.GatherSystemStats(""); }), "target < 20 ms");

  std::string root = (*engine)["DOCKERD_ROOT"];
  ContainerOptions opts;
  opts.cgroup_v1_parent = "pelarix-" + root.substr(root.rfind('/') + 1) + "-btrfs";
  opts.docker_root = root + "/btrfs/data";
  auto monitor = NewSystemMonitor({}, {}, std::move(opts));
  if (!monitor.Ok()) {
    std::fprintf(stderr, "%s\n", monitor.Message().c_str());
    return 1;
  }
  size_t seen = 0;
  auto collect = [&] {
    auto all = (*monitor)->DockerHandler()->CollectContainerMetrics();
    seen = all.Ok() ? all->size() : 0;
  };
  collect();
  const char* limit =
      (*monitor)->DockerHandler()->DockerVersionValid() ? "(at most 5 at once)" : "(engine < 25: all at once)";
  auto ms = Time(10, collect);
  Print(fmt::format("GetContainerMetrics, {} containers", seen).c_str(), ms, limit);
  // The server pulls every Monitor.Interval seconds: the engine's own
  // statistics of the last collection have settled by then.
  std::vector<double> paused;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::duration<double>(pause_s));
    paused.push_back(Time(1, collect)[0]);
  }
  std::sort(paused.begin(), paused.end());
  Print(fmt::format("  after {:g} s of pause", pause_s).c_str(), paused, limit);
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);

  std::vector<std::string> rm{"rm", "-f"};
  rm.insert(rm.end(), names.begin(), names.end());
  Docker(rm);
  logger::SetOutputForTest(std::cout);
  return 0;
}
