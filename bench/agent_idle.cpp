// The agent at rest: its resident memory and CPU use while idle, with the
// security-event forwarder connected to a stand-in server and the
// high-availability watcher following a Docker engine's events. Run by
// bench/agent-idle.sh, which provides the engine (DOCKER_HOST).
//
//   agent_idle [seconds, default 60]
//
// Targets: RSS below 20 MB, CPU below 1 %.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/server_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_agent.h"

namespace {

// utime + stime of the process, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return utime + stime;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "RssAnon", "RssFile").
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

struct Sample {
  long long ticks0 = 0;
  long peak = 0;
};

void Report(const char* what, pid_t pid, const Sample& s, double elapsed, long hz) {
  const double cpu = 100.0 * static_cast<double>(CpuTicks(pid) - s.ticks0) / static_cast<double>(hz) / elapsed;
  std::printf("  %-34s RSS %5.1f MB (peak %5.1f; private %4.1f, shared files %4.1f)   CPU %.3f %%\n", what,
              StatusKb(pid, "VmRSS") / 1024.0, s.peak / 1024.0, StatusKb(pid, "RssAnon") / 1024.0,
              StatusKb(pid, "RssFile") / 1024.0, cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const char* docker = std::getenv("DOCKER_HOST");
  if (!docker || !*docker) {
    std::fprintf(stderr, "agent_idle: DOCKER_HOST must name an engine (bench/agent-idle.sh starts one)\n");
    return 2;
  }
  testsupport::TempDir certs_dir;
  auto certs = testsupport::MakeTestCerts(certs_dir.path().string());
  testsupport::ServerPeer peer;
  // The agent as it runs on a node, and beside it one whose forwarder finds
  // no log and whose watcher finds no engine: what both cost shows as the
  // difference.
  testsupport::TestAgent agent(certs, {.docker_host = docker,
                                       .server_port = std::to_string(peer.port()),
                                       .env = {"SSL_CERT_FILE=" + peer.ca_file()},
                                       .files = {{"host/var/log/qumar_container.log", ""}}});
  testsupport::TestAgent bare(certs, {});
  if (!agent.up() || !bare.up() ||
      !peer.WaitUntil([](auto& p) { return p.Connections() == 1; }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "agent_idle: an agent did not start or the forwarder did not connect\n%s\n",
                 agent.Log().c_str());
    return 1;
  }
  // Let start-up settle before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long hz = ::sysconf(_SC_CLK_TCK);
  Sample a{CpuTicks(agent.pid()), StatusKb(agent.pid(), "VmRSS")};
  Sample b{CpuTicks(bare.pid()), StatusKb(bare.pid(), "VmRSS")};
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    a.peak = std::max(a.peak, StatusKb(agent.pid(), "VmRSS"));
    b.peak = std::max(b.peak, StatusKb(bare.pid(), "VmRSS"));
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = 100.0 * static_cast<double>(CpuTicks(agent.pid()) - a.ticks0) / static_cast<double>(hz) / elapsed;
  const bool watching = agent.Log().find("get container event failed") == std::string::npos;
  std::printf("agent idle for %.0f s; forwarder connected, watcher %s\n", elapsed,
              watching ? "following the engine's events" : "NOT following the engine's events");
  Report("with forwarder and watcher at work", agent.pid(), a, elapsed, hz);
  Report("with neither log nor engine", bare.pid(), b, elapsed, hz);
  std::printf("  targets: RSS < 20 MB %s, CPU < 1 %% %s\n", a.peak < 20 * 1024 ? "met" : "MISSED",
              cpu < 1.0 ? "met" : "MISSED");
  return watching && a.peak < 20 * 1024 && cpu < 1.0 ? 0 : 1;
}
