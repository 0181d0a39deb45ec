// The metrics exporter's two samples as the agent takes them: one host
// sample (target below 20 ms) and one collection of 20 running containers
// on a private engine. Run by bench/agent-metrics.sh, which starts the
// engine and the registry holding the busybox image.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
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

constexpr int kContainers = 20;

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
  // -v keeps the exporter's own lines and its process log on the terminal.
  bool verbose = argc > 1 && std::string(argv[1]) == "-v";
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
  for (int i = 0; i < kContainers; ++i) {
    names.push_back(fmt::format("pxbench-{}-{}", ::getpid(), i));
    if (!Docker({"run", "-d", "--network", "none", "--init", "--name", names.back(), image, "sh", "-c",
                 "/bin/busybox --install -s /bin 2>/dev/null; exec sleep 3600"}))
      return 1;
  }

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
  auto ms = Time(10, collect);
  Print(fmt::format("GetContainerMetrics, {} containers", seen).c_str(), ms,
        (*monitor)->DockerHandler()->DockerVersionValid() ? "(at most 5 at once)" : "(engine < 25: all at once)");

  std::vector<std::string> rm{"rm", "-f"};
  rm.insert(rm.end(), names.begin(), names.end());
  Docker(rm);
  logger::SetOutputForTest(std::cout);
  return 0;
}
