// Metric samples as the server stores them (the `metrics` texts of tables
// system_stats and container_stats) and as the metric queries answer them.
// The texts are JSON objects with short keys; readers of any version of
// the server decode them, so the keys and the omission rules are fixed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errcode/status.h"

namespace http_common {

// A file system of container storage on a host: "path", "dt", "du" (GiB).
struct DockerVolume {
  std::string Path;
  double DiskTotal = 0;
  double DiskUsed = 0;
};

// One host sample. Sizes are GiB, rates MB/s, as the agent reports them.
struct VySysStats {
  double VyDiskTotal = 0;                      // "d"
  double VyDiskUsed = 0;                       // "du"
  double VyDiskPct = 0;                        // "dp"
  double VyDiskReadPs = 0;                     // "dr"
  double VyDiskWritePs = 0;                    // "dw"
  double VyDiskIoReadPs = 0;                   // "ior"
  double VyDiskIoWritePs = 0;                  // "iow"
  double VyMaxDiskReadPs = 0;                  // "drm", left out at 0
  double VyMaxDiskWritePs = 0;                 // "dwm", left out at 0
  double VyMem = 0;                            // "m"
  double VyMemUsed = 0;                        // "mu"
  double VyMemPct = 0;                         // "mp"
  double VyMemBuffCache = 0;                   // "mb"
  double VyMemZfsArc = 0;                      // "mz", left out at 0
  double VyCpu = 0;                            // "c", percent
  double VyCpuUsed = 0;                        // "cpuu", cores
  double VyCputotal = 0;                       // "ctotal", logical CPUs
  double VyMaxCpu = 0;                         // "cpum", left out at 0
  double VySwap = 0;                           // "s", left out at 0
  double VySwapUsed = 0;                       // "su", left out at 0
  std::vector<DockerVolume> VyDockerVolumes;   // "dv", left out when empty
  double NetworkSent = 0;                      // "ns"
  double NetworkRecv = 0;                      // "nr"
  double MaxNetworkSent = 0;                   // "nsm", left out at 0
  double MaxNetworkRecv = 0;                   // "nrm", left out at 0
  std::map<std::string, double> Temperatures;  // "t", left out when empty
  double Bandwidth = 0;                        // "b", left out at 0
  int64_t Created = 0;                         // "time", Unix seconds; only in query answers
};

// One container of a container sample.
struct ContainerStat {
  uint64_t ContainerID = 0;  // "id": the server's container row
  std::string UUID;          // "uuid"
  std::string IDSort;        // "id_sort": the short Docker id
  std::string Name;          // "n"
  double Cpu = 0;            // "c"
  double Mem = 0;            // "mu", MiB
  double MemTotal = 0;       // "mtot"
  double MemPct = 0;         // "mp"
  double VyNetworkSent = 0;  // "ns"
  double VyNetworkRecv = 0;  // "nr"
  double VyDiskUsed = 0;     // "du"
  double VyDiskTotal = 0;    // "dt"
  double VyDiskRead = 0;     // "dr"
  double VyDiskWired = 0;    // "dw"
  double VyDiskIoRead = 0;   // "ior"
  double VyDiskIoWrite = 0;  // "iow"
  int64_t VyCreated = 0;     // "time", Unix seconds, left out at 0; only in query answers
};

// The answer of both range queries.
struct QueryRange {
  int64_t Start = 0;
  int64_t End = 0;
  std::vector<VySysStats> SysStats;  // "stats", [] when empty
  // "container_stats": [] when empty, null when absent.
  std::optional<std::vector<ContainerStat>> ContainerStats = std::vector<ContainerStat>{};
};

// The disk use of a container's volumes: "volumes", null when absent.
struct DockerVolumes {
  std::optional<std::vector<DockerVolume>> Volumes;
};

inline constexpr bool kOmitZero = true;

// Every member of a sample, in key order: one list for writing, reading and
// describing alike. The visitor has Num, Int, Id, Str (key, member, and for
// Num and Int whether 0 is left out), Volumes and Temps (key, member).
template <class S, class V>
void VisitSysStats(S& s, V& v) {
  v.Num("d", s.VyDiskTotal);
  v.Num("du", s.VyDiskUsed);
  v.Num("dp", s.VyDiskPct);
  v.Num("dr", s.VyDiskReadPs);
  v.Num("dw", s.VyDiskWritePs);
  v.Num("ior", s.VyDiskIoReadPs);
  v.Num("iow", s.VyDiskIoWritePs);
  v.Num("drm", s.VyMaxDiskReadPs, kOmitZero);
  v.Num("dwm", s.VyMaxDiskWritePs, kOmitZero);
  v.Num("m", s.VyMem);
  v.Num("mu", s.VyMemUsed);
  v.Num("mp", s.VyMemPct);
  v.Num("mb", s.VyMemBuffCache);
  v.Num("mz", s.VyMemZfsArc, kOmitZero);
  v.Num("c", s.VyCpu);
  v.Num("cpuu", s.VyCpuUsed);
  v.Num("ctotal", s.VyCputotal);
  v.Num("cpum", s.VyMaxCpu, kOmitZero);
  v.Num("s", s.VySwap, kOmitZero);
  v.Num("su", s.VySwapUsed, kOmitZero);
  v.Volumes("dv", s.VyDockerVolumes);
  v.Num("ns", s.NetworkSent);
  v.Num("nr", s.NetworkRecv);
  v.Num("nsm", s.MaxNetworkSent, kOmitZero);
  v.Num("nrm", s.MaxNetworkRecv, kOmitZero);
  v.Temps("t", s.Temperatures);
  v.Num("b", s.Bandwidth, kOmitZero);
  v.Int("time", s.Created, kOmitZero);
}

template <class S, class V>
void VisitContainerStat(S& s, V& v) {
  v.Id("id", s.ContainerID);
  v.Str("uuid", s.UUID);
  v.Str("id_sort", s.IDSort);
  v.Str("n", s.Name);
  v.Num("c", s.Cpu);
  v.Num("mu", s.Mem);
  v.Num("mtot", s.MemTotal);
  v.Num("mp", s.MemPct);
  v.Num("ns", s.VyNetworkSent);
  v.Num("nr", s.VyNetworkRecv);
  v.Num("du", s.VyDiskUsed);
  v.Num("dt", s.VyDiskTotal);
  v.Num("dr", s.VyDiskRead);
  v.Num("dw", s.VyDiskWired);
  v.Num("ior", s.VyDiskIoRead);
  v.Num("iow", s.VyDiskIoWrite);
  v.Int("time", s.VyCreated, kOmitZero);
}

template <class S, class V>
void VisitDockerVolume(S& s, V& v) {
  v.Str("path", s.Path);
  v.Num("dt", s.DiskTotal);
  v.Num("du", s.DiskUsed);
}

nlohmann::ordered_json ToJSON(const DockerVolume& v);
nlohmann::ordered_json ToJSON(const VySysStats& s);
nlohmann::ordered_json ToJSON(const ContainerStat& s);
nlohmann::ordered_json ToJSON(const QueryRange& q);
nlohmann::ordered_json ToJSON(const DockerVolumes& v);

// The stored texts. A number that is not finite has no JSON form: the
// encoding fails (naming the key) rather than writing null, which would
// read back as 0.
errcode::Expected<std::string> MarshalSysStats(const VySysStats& s);
errcode::Expected<std::string> MarshalContainerStats(const std::vector<ContainerStat>& list);
// Keys are matched exactly first, then without regard to case; a missing
// key or null leaves the member at 0; a value of the wrong type fails.
errcode::Expected<VySysStats> UnmarshalSysStats(const std::string& text);
errcode::Expected<std::vector<ContainerStat>> UnmarshalContainerStats(const std::string& text);
// The entries of a stored container sample with this "id" and "n",
// appended to `out` in array order: the same entries and the same failure
// (then `out` is left as it was) as UnmarshalContainerStats followed by that
// filter, but the other entries are only checked, never built. A range
// query reads thousands of samples of dozens of containers for one of them.
errcode::Status UnmarshalContainerStatsOf(const std::string& text, uint64_t id, std::string_view name,
                                          std::vector<ContainerStat>& out);

}  // namespace http_common
