// Readings of the kernel's host counters: what a host sample is made of.
// Everything is read from the proc and sys trees named in HostPaths, so
// that tests can hand in fixture trees; space usage comes from statvfs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errcode/status.h"

namespace agent::exporter {

struct HostPaths {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string udev = "/run/udev";  // device labels of file systems
  std::string net_dev;             // interface counters; empty: <proc>/net/dev
  std::string NetDev() const { return net_dev.empty() ? proc + "/net/dev" : net_dev; }
};

// A mounted file system of a type that lives on a block device.
struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
};

// The counters of one block device since boot.
struct IoCounter {
  std::string name;
  std::string label;  // the device-mapper name or the file system's label; may be empty
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  uint64_t read_count = 0;
  uint64_t write_count = 0;
};

struct NicCounter {
  std::string name;
  uint64_t bytes_sent = 0;
  uint64_t bytes_recv = 0;
};

// All CPUs' time, split into what counts as busy and the whole.
struct CpuTimes {
  double busy = 0;
  double total = 0;
};

// The kernel's memory counters, in bytes.
struct MemoryCounters {
  uint64_t total = 0, free = 0, buffers = 0, cached = 0, sreclaimable = 0, shmem = 0;
};

struct SpaceUsage {
  uint64_t total = 0;
  uint64_t used = 0;
  double used_percent = 0;
};

struct SensorReading {
  std::string key;
  double celsius = 0;
};

// Mounted file systems of the types the kernel lists without "nodev", in
// mount order.
errcode::Expected<std::vector<Partition>> ListPartitions(const HostPaths& paths);
// Every block device's counters, in the kernel's order.
errcode::Expected<std::vector<IoCounter>> DiskIoCounters(const HostPaths& paths);
// Every interface's byte counters, in the kernel's order.
errcode::Expected<std::vector<NicCounter>> NetIoCounters(const HostPaths& paths);
// Busy time is everything but idle and I/O wait; guest time is already
// inside user time, so the whole leaves it out.
errcode::Expected<CpuTimes> ReadCpuTimes(const HostPaths& paths);
// The share of busy time between two readings, in percent: 0 when busy time
// did not grow, 100 when the whole did not, else clamped to 0..100.
double BusyPercent(const CpuTimes& before, const CpuTimes& now);
errcode::Expected<int> LogicalCpuCount(const HostPaths& paths);
errcode::Expected<MemoryCounters> ReadMemory(const HostPaths& paths);
// statvfs of the path: used is what is not free, and the percentage is of
// what an ordinary user can reach (used + available), as df shows it.
errcode::Expected<SpaceUsage> DiskSpace(const std::string& path);
// The temperature sensors under a sys tree root: hwmon inputs (class/hwmon/
// hwmon*/temp*_input, else .../device/temp*_input) keyed by the directory's
// "name" and the input's lower-cased label, else the thermal zones keyed by
// type. Any unreadable sensor fails the whole reading.
errcode::Expected<std::vector<SensorReading>> SensorTemperatures(const std::string& sys_root);

}  // namespace agent::exporter
