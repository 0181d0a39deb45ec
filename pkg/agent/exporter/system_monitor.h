// The host sampler: CPU, memory, disk space and I/O, network and sensor
// temperatures of the node, read on request. It keeps the disks and
// interfaces it tracks with their counters between samples, so that the
// disk and network rates of a sample cover the time since the previous
// sample (the first one: since the agent started).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/agent/exporter/container_handler.h"
#include "pkg/agent/exporter/env.h"
#include "pkg/agent/exporter/host.h"
#include "pkg/agent/exporter/units.h"
#include "pkg/proto/exporter/export.pb.h"

namespace agent::exporter {

struct MonitorOptions {
  HostPaths paths;
  std::string extra_filesystems = "/extra-filesystems";
  Getenv getenv = ReadConfiguration;
  Clock now = WallClockNs;
  std::function<errcode::Expected<SpaceUsage>(const std::string& path)> space = DiskSpace;
};

class SystemMonitor {
 public:
  // Reads the settings (MEM_CALC, SYS_SENSORS, SENSORS, FILESYSTEM,
  // EXTRA_FILESYSTEMS, NICS), finds the disks and interfaces and takes the
  // first counters. No container sampler yet (NewSystemMonitor adds it).
  SystemMonitor(std::vector<std::string> excluded_containers, MonitorOptions opts = {});
  ~SystemMonitor();

  // One host sample. Never fails: what cannot be read stays 0.
  ::export_::SysStats GatherSystemStats(const std::string& sessionID);

  // The process tree of a container; empty when its commands fail.
  std::vector<::export_::ProcessDetail> GetProcessInfo(const std::string& name) const;

  const std::vector<std::string>& ExcludedContainers() const { return ExcludedContainers_; }
  ContainerHandler* DockerHandler() const { return DockerHandler_.get(); }
  void SetDockerHandler(std::unique_ptr<ContainerHandler> handler) { DockerHandler_ = std::move(handler); }

  // What the sampler tracks, for tests.
  std::map<std::string, ::export_::FsStats> StorageStatsForTest();
  std::set<std::string> NetworkPortsForTest();

 private:
  void SetupStorageMonitoring();
  void AddDisk(const std::string& device, const std::string& mountpoint, bool root, const std::vector<IoCounter>& ios);
  // The device with the most bytes read (some) that is not tracked yet.
  const IoCounter* BusiestUntracked(const std::vector<IoCounter>& ios) const;
  // Takes the counters of tracked disks that have none yet, or of every
  // tracked disk when `all`.
  void initializeDiskIoStats(const std::vector<IoCounter>& ios, bool all);
  // Chooses the interfaces to count. `reset` forgets every interface's
  // counters and starts the measurement afresh.
  void SetupNetworkMonitoring(bool reset);
  void GatherSystemMetrics(::export_::SysStats& stats);
  errcode::Status UpdateTemperatureReadings(::export_::SysStats& stats);

  MonitorOptions opts_;
  // Fixed at construction.
  std::string MemoryComputation_;
  std::optional<std::string> filesystem_, extraFilesystems_, nics_;
  std::string sensorsCtx_;
  std::optional<std::set<std::string>> sensorsFilter_;
  std::vector<std::string> ExcludedContainers_;
  std::unique_ptr<ContainerHandler> DockerHandler_;

  std::mutex mu_;  // held for a whole sample; guards everything below
  std::vector<std::string> DeviceNames_;
  std::map<std::string, ::export_::FsStats> StorageStats_;
  std::set<std::string> freshDisks_;  // counters first taken in the running sample
  std::set<std::string> NetworkPorts_;
  ::export_::NetIoStats NetworkMetrics_;
  std::map<std::string, NicCounter> nicCounters_;  // each counted interface at the last reading
  std::set<std::string> freshNics_;                // first counted in the running sample
  std::optional<CpuTimes> lastCpu_;
};

// The host sampler with its container sampler. Fails only for a
// DOCKER_TIMEOUT that does not parse.
errcode::Expected<std::unique_ptr<SystemMonitor>> NewSystemMonitor(std::vector<std::string> excluded_containers,
                                                                   MonitorOptions opts = {},
                                                                   ContainerOptions container_opts = {});

}  // namespace agent::exporter
