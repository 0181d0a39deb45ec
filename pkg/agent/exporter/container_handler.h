// The container side of the metrics exporter: one sample of every running
// container of the engine, from the engine's one-shot statistics, its
// inspect output, and the container's network counters and root file system
// read from the host through its main process (with "cat /proc/net/dev" and
// "df" run in the container where the host cannot read them), with rates
// taken against the counters the previous collection kept. A collection
// starts no process per container: on a busy node each docker exec cost
// about half a second.
//
// A collection reads first and keeps its records afterwards: the engine
// requests and the commands of every container run without any lock, each
// within its time limit, and only then is the container's record updated
// under statsMutex. So a container that hangs costs a collection at most
// its time limits and never holds up another collection or container.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "pkg/agent/exporter/env.h"
#include "pkg/agent/exporter/units.h"
#include "pkg/errcode/status.h"
#include "pkg/proto/exporter/export.pb.h"
#include "pkg/utils/cmd_out.h"

namespace dockerapi {
class Client;
}

namespace agent::exporter {

class SystemMonitor;

// Runs an argument vector and hands back its output and failure: standard
// output and standard error together when `merged`, else standard output
// only. Every command of the exporter goes through one of these.
using CommandRunner = std::function<utils::CmdOutput(const std::vector<std::string>& argv, bool merged)>;

// The runner of the host: the one command runner of the programs, each
// command killed when it outlives `timeout`. "docker inspect <name>" is
// answered with one request to the engine the docker command would ask
// (`engine`, else the one DOCKER_HOST names, else Docker's socket), in the
// command's own output form: a JSON list holding the container. Starting
// the docker program costs a fifth of a second of CPU on a busy node, per
// container and collection.
CommandRunner HostRunner(std::chrono::milliseconds timeout, std::shared_ptr<dockerapi::Client> engine = nullptr);

// The time limit of every command the exporter runs in a container or on
// the host (docker exec, docker inspect, df, lsblk, ps, pidstat).
inline constexpr std::chrono::seconds kCommandTimeout{10};

// Where a container's block-I/O counters live, and the engine's data root
// whose device they are filtered by. Tests point these at fixture trees
// and at the test engine's own cgroup parent.
struct ContainerOptions {
  std::string cgroup_root = "/sys/fs/cgroup";
  std::string cgroup_v1_parent = "docker";        // <root>/blkio/<parent>/<id>/
  std::string cgroup_v2_parent = "system.slice";  // <root>/<parent>/docker-<id>.scope/
  std::string docker_root = "/var/lib/docker";
  // The host's process file system: a container's network counters and
  // root file system are read through its main process here.
  std::string proc_root = "/proc";
  CommandRunner run = HostRunner(kCommandTimeout);
  Clock now = WallClockNs;
  // The engine client; null: `process_engine` when it talks to the
  // sampler's endpoint, else a client of the sampler's own.
  std::shared_ptr<dockerapi::Client> engine;
  // The process's one engine client, which the agent's service context
  // holds, so that the agent keeps one client per engine.
  std::shared_ptr<dockerapi::Client> process_engine;
};

// Docker's own rule for container names. A name the engine could not have
// made (one that starts with "-" and would be read as an option, say) is
// refused before any command sees it.
errcode::Status CheckContainerName(const std::string& name);

// What one refresh read of a container before its record is touched: the
// engine's statistics and the command results, each with the time it was
// taken. `stage` says how far the reading got.
struct ContainerReading {
  enum Stage { kDecodeFailed, kNoMemoryStats, kZeroMemory, kNetworkFailed, kDiskFailed, kComplete };
  Stage stage = kDecodeFailed;
  errcode::Status failure;  // the reason, for the failed stages
  ::export_::ApiStats stats;
  bool has_cpu_stats = false;
  uint64_t net_sent = 0, net_recv = 0;
  int64_t net_at_ns = 0;
  uint64_t disk_total_kb = 0, disk_used_kb = 0;
  ::export_::PrevDiskStats io;  // its time is set from io_at_ns
  int64_t io_at_ns = 0;
};

// Updates a container's kept record from a reading: the figures of this
// sample and the counters the next one measures against. `fresh` is true
// for a record made for this reading. A counter that went down (a reset, a
// container made anew under the same id) grows by nothing, so its rate is
// 0. Fails as the reading failed; the record then keeps what was set.
errcode::Status ApplyReading(::export_::ContainerStats& rec, bool fresh, const ContainerReading& reading);

// Parsers of the commands' reports, shared with the tests.
struct NetworkData {
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
};
// "cat /proc/net/dev" in a container: interface name → counters, "lo" left out.
std::map<std::string, NetworkData> ParseNetDev(const std::string& output);
// "df" in a container: the 1-KiB blocks of "/", (0, 0) without such a line.
errcode::Status ParseDfRoot(const std::string& output, uint64_t& total_kb, uint64_t& used_kb);
// Block-I/O counters of cgroup version 2 (io.stat) of one device or all.
struct IoPair {
  uint64_t first = 0, second = 0;
};
errcode::Status ParseIoStatFile(const std::string& path, const std::string& device, IoPair& bytes, IoPair& ops);

class ContainerHandler {
 public:
  ContainerHandler(std::shared_ptr<dockerapi::Client> engine, errcode::Status engine_failure,
                   std::chrono::nanoseconds request_timeout, std::vector<std::string> excluded, ContainerOptions opts);
  ~ContainerHandler();

  // One collection: every running container's record, in no fixed order.
  // Fails only when the engine's list of running containers cannot be had.
  errcode::Expected<std::vector<::export_::ContainerStats>> CollectContainerMetrics();

  bool DockerVersionValid() const { return dockerVersionValid_; }
  std::chrono::nanoseconds RequestTimeout() const { return requestTimeout_; }

  // The counters a container's network and block-I/O rates are taken from.
  errcode::Expected<std::map<std::string, NetworkData>> retrieveContainerNetworkData(const std::string& name) const;
  errcode::Status getContainerDiskTotal(const std::string& name, uint64_t& total_kb, uint64_t& used_kb) const;
  // The counters now, and an error when some could not be read (the rest
  // are then 0).
  // `device` is the engine's storage device (getDeviceMajorMinor), found
  // once per collection since every container shares it.
  ::export_::PrevDiskStats parseIOMetrics(const std::string& id, const std::string& name, const std::string& device,
                                          errcode::Status& err) const;
  // The device number ("major:minor") of the engine's data root; empty when
  // it cannot be found.
  std::string getDeviceMajorMinor() const;

 private:
  struct Blkio;
  errcode::Expected<Blkio> GetBlkioDeviceStats(const std::string& name) const;
  // The limits from a `docker inspect` of the container already run.
  errcode::Expected<Blkio> blkioFromInspect(const std::string& name, const std::vector<std::string>& argv,
                                            const utils::CmdOutput& out, const nlohmann::json& list) const;
  ::export_::PrevDiskStats parseIOMetrics(const std::string& id, const std::string& name, const std::string& device,
                                          const std::function<errcode::Expected<Blkio>()>& limits,
                                          errcode::Status& err) const;
  // The container's main process on this host from its inspect output; 0
  // when there is none, or when that process is not in the container's
  // cgroup (the agent in a process namespace of its own, say).
  int hostPid(const std::string& id, const nlohmann::json& list) const;
  // What "cat /proc/net/dev" and "df" in the container report, read from
  // the host through its main process: the same network namespace and the
  // same root file system, without starting a process in the container.
  errcode::Expected<std::map<std::string, NetworkData>> hostNetworkData(int pid) const;
  errcode::Status hostDiskTotal(int pid, uint64_t& total_kb, uint64_t& used_kb) const;
  errcode::Status parseV1File(const std::string& path, const Blkio& limits, const std::string& device, bool bytes,
                              IoPair& out) const;
  // The engine's storage device, looked up while the engine answers.
  using Device = std::shared_future<std::string>;
  errcode::Status refreshContainerMetrics(const ::export_::ApiInfo& info, const Device& device);
  errcode::Status guardedRefresh(const ::export_::ApiInfo& info, const Device& device);
  ContainerReading TakeReading(const std::string& name, const std::string& id, const std::string& body,
                               const Device& device) const;
  void deleteContainerStatsSync(const std::string& short_id);
  void checkEngineVersion();
  // Runs fn for every item, at most 5 at once when the engine is new enough
  // to take that, all at once otherwise; returns when all have ended.
  void RunTasks(size_t count, const std::function<void(size_t)>& fn) const;

  std::shared_ptr<dockerapi::Client> engine_;
  errcode::Status engine_failure_;
  std::chrono::nanoseconds requestTimeout_;
  std::vector<std::string> excludedContainers_;
  ContainerOptions opts_;
  bool dockerVersionValid_ = false;

  std::mutex statsMutex_;
  // short id → the container's record, kept between collections.
  std::map<std::string, ::export_::ContainerStats> containerMetrics_;  // guarded by statsMutex_
  // short id → when the reading last kept in the record was taken; a slower
  // collection's older reading never overwrites a newer one.
  std::map<std::string, int64_t> readingTimes_;  // guarded by statsMutex_
};

// The engine the sampler talks to: DOCKER_HOST when it is set, as for the
// docker command and the rest of the agent; otherwise the first of Docker's
// socket and the user's Podman socket that exists (Docker's when neither).
std::string getContainerEndpoint(const Getenv& getenv);

// Builds the container sampler at start: the engine client, the request
// time limit from DOCKER_TIMEOUT (2.1 s when unset; 0 or less: none) and
// the engine's version. Fails only for a DOCKER_TIMEOUT that does not parse.
errcode::Expected<std::unique_ptr<ContainerHandler>> CreateContainerHandler(const SystemMonitor& monitor,
                                                                            const Getenv& getenv,
                                                                            ContainerOptions opts = {});

// The process tree of one container from "ps -ef" and "pidstat" run in it:
// the processes whose parent is 0, each with its descendants. Any failing
// command or unreadable report gives an empty list.
std::vector<::export_::ProcessDetail> ProcessTree(const std::string& name, const CommandRunner& run);

}  // namespace agent::exporter
