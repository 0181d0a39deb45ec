/*
 * Samples the host's processor, memory, disks, network interfaces and temperatures. The
 * constructor reads the settings from the environment, picks the disks and interfaces to follow
 * and stores their first counters. Each GatherSystemStats call then looks for new disks and
 * interfaces, measures rates against the stored counters and replaces them with the current ones.
 * These records are shared between calls and guarded by mu_, which the public entry points take
 * and the setup and gathering helpers expect to be held already. Process listings go their own way
 * through ProcessTree and use none of this state.
 */
#include "pkg/agent/exporter/system_monitor.h"

#include <algorithm>
#include <filesystem>

#include "pkg/agent/exporter/lines.h"
#include "pkg/logger/logger.h"

namespace agent::exporter {

using errcode::Expected;
using errcode::Status;

namespace {

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
// Searching backwards from position 0 tests the start of the text only, without scanning the rest.
bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }
bool EndsWith(const std::string& s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The last element of a path: "sda1" of "/dev/sda1", "b" of "a/b/", "/" of
// "/", "." of "".
std::string LastElement(std::string path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A device matches a text by its name, or by a label that is not empty.
const IoCounter* FindMatch(const std::vector<IoCounter>& ios, const std::string& text) {
  for (const auto& io : ios)
    if (io.name == text || (!io.label.empty() && io.label == text)) return &io;
  return nullptr;
}

const IoCounter* FindName(const std::vector<IoCounter>& ios, const std::string& name) {
  for (const auto& io : ios)
    if (io.name == name) return &io;
  return nullptr;
}

// The device is compared by its ending, so "sda1" finds "/dev/sda1", but the mount point must be
// equal. An empty text fits the first partition, since any device ends with it. The result points
// into parts and lives no longer than that list.
const Partition* FindPartition(const std::vector<Partition>& parts, const std::string& text) {
  for (const auto& p : parts)
    if (EndsWith(p.device, text) || p.mountpoint == text) return &p;
  return nullptr;
}

}  // namespace

SystemMonitor::SystemMonitor(std::vector<std::string> excluded_containers, MonitorOptions opts)
    : opts_(std::move(opts)), ExcludedContainers_(std::move(excluded_containers)) {
  const Getenv& env = opts_.getenv;
  MemoryComputation_ = env("MEM_CALC").value_or("");
  sensorsCtx_ = opts_.paths.sys;
  if (auto sys = env("SYS_SENSORS")) {
    InfoLine("SYS_SENSORS", {{"path", *sys}});
    // An empty SYS_SENSORS is logged but leaves the default directory in place.
    if (!sys->empty()) sensorsCtx_ = *sys;
  }
  // The filter has three states: unset keeps all sensors, set without a single name turns
  // temperature collection off, and otherwise only the named keys are reported.
  if (auto sensors = env("SENSORS")) {
    std::set<std::string> names;
    for (auto& name : SplitList(*sensors))
      if (!name.empty()) names.insert(name);
    sensorsFilter_ = std::move(names);
  }
  filesystem_ = env("FILESYSTEM");
  extraFilesystems_ = env("EXTRA_FILESYSTEMS");
  nics_ = env("NICS");

  // The setup methods change guarded state without locking, so the constructor takes the lock for
  // them as a sample does.
  std::lock_guard<std::mutex> lock(mu_);
  SetupStorageMonitoring();
  SetupNetworkMonitoring(true);
  // The busy share of the first sample is measured from here.
  if (auto t = ReadCpuTimes(opts_.paths); t.Ok()) lastCpu_ = *t;
}

SystemMonitor::~SystemMonitor() = default;

std::map<std::string, ::export_::FsStats> SystemMonitor::StorageStatsForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  return StorageStats_;
}

std::set<std::string> SystemMonitor::NetworkPortsForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  return NetworkPorts_;
}

// Runs at construction and again in each sample. A failed read is logged and leaves its list
// empty, so the steps below still run with what is known. The root disk is sought in order: the
// FILESYSTEM setting, then the mount table, then the disk counters.
void SystemMonitor::SetupStorageMonitoring() {
  std::vector<Partition> parts;
  if (auto p = ListPartitions(opts_.paths); p.Ok()) {
    parts = std::move(*p);
  } else {
    ErrorLine("Error getting disk storagePartitions", {{"err", p.Message()}});
  }
  std::vector<IoCounter> ios;
  if (auto c = DiskIoCounters(opts_.paths); c.Ok()) {
    ios = std::move(*c);
  } else {
    ErrorLine("Error getting diskstats", {{"err", c.Message()}});
  }

  bool root_known = false;
  // A match here settles the root disk, and the mount table is no longer asked for it. Without a
  // match the error is logged and the search goes on below.
  if (filesystem_ && !filesystem_->empty()) {
    if (const Partition* p = FindPartition(parts, *filesystem_)) {
      AddDisk(p->device, p->mountpoint, true, ios);
      root_known = true;
    } else {
      ErrorLine("Partition details not found", {{"primaryFilesystem", *filesystem_}});
    }
  }
  if (extraFilesystems_) {
    for (const auto& item : SplitList(*extraFilesystems_)) {
      if (const Partition* p = FindPartition(parts, item)) {
        AddDisk(p->device, p->mountpoint, false, ios);
      } else if (auto u = opts_.space(item); !u.Ok()) {
        // An item that is no known partition is still accepted if its space can be read as a path:
        // "/mnt/data" is then kept under "data".
        ErrorLine("Invalid primaryFilesystem", {{"name", item}, {"err", u.Message()}});
      } else {
        AddDisk(LastElement(item), item, false, ios);
      }
    }
  }
  for (const auto& p : parts) {
    // Inside a container "/" is often an overlay with no device of its own, while /etc/hosts is
    // mounted from a host disk and so reveals that disk.
    if (!root_known && (p.mountpoint == "/" || (p.mountpoint == "/etc/hosts" && StartsWith(p.device, "/dev")))) {
      if (const IoCounter* io = FindMatch(ios, LastElement(p.device))) {
        // The counter's name is passed on, not the partition's device, because a device found by
        // its label has its counters under another name.
        AddDisk(io->name, p.mountpoint, true, ios);
        root_known = true;
      }
    }
    if (Contains(p.mountpoint, "docker/storage/")) AddDisk(p.device, p.mountpoint, false, ios);
    if (StartsWith(p.mountpoint, opts_.extra_filesystems)) AddDisk(p.device, p.mountpoint, false, ios);
  }
  std::error_code ec;
  // With the error code given, a directory that cannot be opened yields no entries instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(opts_.extra_filesystems, ec)) {
    std::error_code dir_ec;
    if (!entry.is_directory(dir_ec)) continue;
    std::string name = entry.path().filename().string();
    std::string path = opts_.extra_filesystems + "/" + name;
    // A volume mounted here was already added by the partition loop under its device name.
    // Comparing mount points keeps it from getting a second record under the folder's name.
    bool tracked = std::any_of(StorageStats_.begin(), StorageStats_.end(),
                               [&](const auto& kv) { return kv.second.mountpoint() == path; });
    if (!tracked) AddDisk(name, path, false, ios);
  }
  if (!root_known) {
    // The key "/" stays when no device fits. Such a record has no disk counters, so it reports
    // space but no rates.
    std::string key = "/";
    const IoCounter* m = filesystem_ && !filesystem_->empty() ? FindMatch(ios, LastElement(*filesystem_)) : nullptr;
    if (m) {
      key = m->name;
    } else if (const IoCounter* busiest = BusiestUntracked(ios)) {
      key = busiest->name;
    }
    InfoLine("Root disk", {{"mountpoint", "/"}, {"io", key}});
    auto it = StorageStats_.find(key);
    // The same root found again keeps its counters, or its rates could
    // never span two samples.
    if (it == StorageStats_.end() || !it->second.root() || it->second.mountpoint() != "/") {
      ::export_::FsStats rec;
      rec.set_root(true);
      rec.set_mountpoint("/");
      StorageStats_[key] = rec;
    }
  }
  // Comes last, so that all records added above get their starting counters from the same reading.
  initializeDiskIoStats(ios, false);
}

// Picks the disk with the most bytes read that has no record yet. Disks that were never read don't
// count, a tie goes to the first, and null means none is left.
const IoCounter* SystemMonitor::BusiestUntracked(const std::vector<IoCounter>& ios) const {
  const IoCounter* busiest = nullptr;
  for (const auto& io : ios)
    if (io.read_bytes > 0 && !StorageStats_.count(io.name) && (!busiest || io.read_bytes > busiest->read_bytes))
      busiest = &io;
  return busiest;
}

// Files a disk under the name its counters use, since rates are later looked up by that key.
// Adding a known disk again is harmless: its record and counters stay, which lets setup run before
// each sample.
void SystemMonitor::AddDisk(const std::string& device, const std::string& mountpoint, bool root,
                            const std::vector<IoCounter>& ios) {
  std::string key = LastElement(device);
  if (auto it = StorageStats_.find(key); it != StorageStats_.end()) {
    // A docker storage mount point gives way to the one found later; only the path changes, so the
    // counters carry on.
    if (Contains(it->second.mountpoint(), "docker") && Contains(it->second.mountpoint(), "storage"))
      it->second.set_mountpoint(mountpoint);
    return;
  }
  if (root) {
    InfoLine("Detected isRoot device", {{"name", key}});
    // Without counters under its own name, the root disk borrows those of the device named by
    // FILESYSTEM, or else of the busiest disk not yet followed.
    if (!FindName(ios, key)) {
      const IoCounter* m = filesystem_ ? FindMatch(ios, *filesystem_) : nullptr;
      std::string fallback = "/";
      if (m) {
        fallback = m->name;
      } else {
        if (const IoCounter* busiest = BusiestUntracked(ios)) fallback = busiest->name;
        InfoLine("Using I/O fallback", {{"device", device}, {"mountLocation", mountpoint}, {"fallback", fallback}});
      }
      key = fallback;
    }
  } else if (!FindName(ios, key)) {
    // The last part of the mount point may name the device: a folder ending in "/sdb1" takes the
    // counters of sdb1. If that fails too, the key stays and the disk reports space only.
    if (std::string last = LastElement(mountpoint); FindName(ios, last)) key = last;
  }
  // The key may have changed above, so it is looked up again. An equal record is kept; a different
  // one is replaced and starts without counters.
  auto it = StorageStats_.find(key);
  if (it != StorageStats_.end() && it->second.root() == root && it->second.mountpoint() == mountpoint) return;
  ::export_::FsStats rec;
  rec.set_root(root);
  rec.set_mountpoint(mountpoint);
  StorageStats_[key] = rec;
}

// Stores the current counters as the base for the next rates. With all false only records whose
// time is still 0 are filled and marked as fresh; with all true each record that has counters
// starts over.
void SystemMonitor::initializeDiskIoStats(const std::vector<IoCounter>& ios, bool all) {
  int64_t now = opts_.now();
  for (auto& [key, rec] : StorageStats_) {
    const IoCounter* io = FindName(ios, key);
    if (!io) {
      ErrorLine("Device not found in diskstats", {{"name", key}});
      continue;
    }
    // A disk with counters keeps them: its next rates are measured from them.
    if (!all && rec.time() != 0) continue;
    rec.set_time(ToMillis(now));
    rec.set_totalread(io->read_bytes);
    rec.set_totalwrite(io->write_bytes);
    rec.set_totalreadcount(io->read_count);
    rec.set_totalwritecount(io->write_count);
    if (!all) freshDisks_.insert(key);
    if (std::find(DeviceNames_.begin(), DeviceNames_.end(), key) == DeviceNames_.end()) DeviceNames_.push_back(key);
  }
}

// Chooses the interfaces anew: those listed in NICS if it is set, even to nothing, or else those
// whose names start with "ovs-". A reset also drops the stored counters and totals and takes new
// ones; without it known interfaces keep theirs.
void SystemMonitor::SetupNetworkMonitoring(bool reset) {
  NetworkPorts_.clear();
  if (reset) {
    NetworkMetrics_.set_bytessent(0);
    NetworkMetrics_.set_bytesrecv(0);
    nicCounters_.clear();
  }
  std::set<std::string> selected;
  if (nics_)
    for (auto& name : SplitList(*nics_)) selected.insert(name);
  auto counters = NetIoCounters(opts_.paths);
  if (!counters.Ok()) return;
  if (reset) NetworkMetrics_.set_time(ToMillis(opts_.now()));
  for (const auto& c : *counters) {
    bool chosen = nics_ ? selected.count(c.name) > 0 : StartsWith(c.name, "ovs-");
    if (!chosen) continue;
    InfoLine("Detected network interface", {{"name", c.name}, KV("sent", c.bytes_sent), KV("recv", c.bytes_recv)});
    NetworkPorts_.insert(c.name);
    if (reset) {
      NetworkMetrics_.set_bytessent(NetworkMetrics_.bytessent() + c.bytes_sent);
      NetworkMetrics_.set_bytesrecv(NetworkMetrics_.bytesrecv() + c.bytes_recv);
    }
    // emplace leaves an existing entry alone, so a known interface keeps the counters of the last
    // sample. Only one that is really new is inserted and marked as fresh.
    if (nicCounters_.emplace(c.name, c).second && !reset) freshNics_.insert(c.name);
  }
  // Interfaces that are gone lose their counters, so one that comes back later counts as new and
  // is not measured against old numbers.
  for (auto it = nicCounters_.begin(); it != nicCounters_.end();)
    it = NetworkPorts_.count(it->first) ? std::next(it) : nicCounters_.erase(it);
}

::export_::SysStats SystemMonitor::GatherSystemStats(const std::string&) {
  std::lock_guard<std::mutex> lock(mu_);
  ::export_::SysStats stats;
  GatherSystemMetrics(stats);
  return stats;
}

// Needs mu_ held. Each part handles its own failure: the error is logged or the part is skipped,
// and the other values are still filled in.
void SystemMonitor::GatherSystemMetrics(::export_::SysStats& stats) {
  // Volumes mounted and interfaces made since the last sample join here;
  // what was tracked before keeps the counters of the last sample.
  freshDisks_.clear();
  freshNics_.clear();
  SetupStorageMonitoring();
  SetupNetworkMonitoring(false);

  if (auto n = LogicalCpuCount(opts_.paths); n.Ok()) {
    stats.set_cputotal(*n);
  } else {
    ErrorLine("Get CPU count error", {{"err", n.Message()}});
  }
  if (auto t = ReadCpuTimes(opts_.paths); t.Ok()) {
    // The busy share covers the time since the last successful reading. If this one fails, the old
    // times stay and the next sample spans the longer period.
    if (lastCpu_) stats.set_cpu(Round(BusyPercent(*lastCpu_, *t)));
    lastCpu_ = *t;
  } else {
    logger::Errorf("Error getting cpu percent err%s", t.Message());
  }
  // The share turned into a number of processors: 25 percent of 8 gives 2.
  stats.set_cpuused(Round(stats.cpu() / 100 * stats.cputotal()));

  if (auto m = ReadMemory(opts_.paths); m.Ok() && m->total > 0) {
    // The sums are done in doubles, where a difference below zero stays negative instead of
    // wrapping round.
    double total = static_cast<double>(m->total), free = static_cast<double>(m->free);
    double buffers = static_cast<double>(m->buffers);
    double cached = static_cast<double>(m->cached) + static_cast<double>(m->sreclaimable);
    double used, buff_cache;
    // With total 16, free 4, buffers 1, cached 5 and shmem 1, "htop" gives 5 for buffers and cache
    // and 7 used, as shared memory counts as used. The other way gives 6 and 6.
    if (MemoryComputation_ == "htop") {
      buff_cache = cached + buffers - static_cast<double>(m->shmem);
      used = total - free - buff_cache;
    } else {
      used = total - free - buffers - cached;
      buff_cache = total - free - used;
    }
    stats.set_mem(Round(total / kGiB));
    stats.set_memused(Round(used / kGiB));
    stats.set_membuffcache(Round(buff_cache / kGiB));
    stats.set_mempct(Round(used / total * 100));
  }

  for (auto& [key, rec] : StorageStats_) {
    const std::string& mp = rec.mountpoint();
    auto u = opts_.space(mp);
    if (!u.Ok()) {
      ErrorLine("docker", {{"err", mp}});
      continue;
    }
    double total = static_cast<double>(u->total) / kGiB, used = static_cast<double>(u->used) / kGiB;
    // Docker storage is listed as a volume of its own, in addition to the update of its record.
    if (Contains(mp, "storage") && Contains(mp, "docker")) {
      auto* v = stats.add_dockervolumes();
      v->set_path(mp);
      v->set_disk_total(Round(total));
      v->set_disk_used(Round(used));
    }
    rec.set_diskused(Round(used));
    if (rec.root()) {
      stats.set_disktotal(Round(total));
      stats.set_diskused(Round(used));
      stats.set_diskpct(Round(Finite(u->used_percent)));
    }
  }

  if (auto ios = DiskIoCounters(opts_.paths); ios.Ok()) {
    int64_t now = opts_.now();
    for (const auto& io : *ios) {
      // Once some disk has had counters, only names noted then are measured; the look-up below
      // also drops names without a record.
      if (!DeviceNames_.empty() && std::find(DeviceNames_.begin(), DeviceNames_.end(), io.name) == DeviceNames_.end())
        continue;
      auto it = StorageStats_.find(io.name);
      if (it == StorageStats_.end()) continue;
      // Counters first taken in this sample have nothing to measure against.
      if (freshDisks_.count(io.name)) continue;
      auto& rec = it->second;
      double t = SecondsSince(rec.time(), now);
      double read = RateMBps(Growth(io.read_bytes, rec.totalread()), t);
      double write = RateMBps(Growth(io.write_bytes, rec.totalwrite()), t);
      double read_ops = RatePerSecond(Growth(io.read_count, rec.totalreadcount()), t);
      double write_ops = RatePerSecond(Growth(io.write_count, rec.totalwritecount()), t);
      if (read < 0 || read > 50000 || write < 0 || write > 50000) {
        logger::Warnf("disk %s rates out of range (read %.1f MB/s, write %.1f MB/s), counters taken afresh", io.name,
                      read, write);
        // A rate out of range makes all stored counters doubtful, so all are replaced. The loop
        // must then stop: the remaining disks would be compared with the very reading they were
        // just given. They report no new rates in this sample.
        initializeDiskIoStats(*ios, true);
        break;
      }
      // Time and counters are replaced together, because the next rate divides the growth of one
      // by the span of the other.
      rec.set_time(ToMillis(now));
      rec.set_diskreadps(read);
      rec.set_diskwriteps(write);
      rec.set_totalread(io.read_bytes);
      rec.set_totalwrite(io.write_bytes);
      rec.set_totalreadcount(io.read_count);
      rec.set_totalwritecount(io.write_count);
      if (rec.root()) {
        stats.set_diskreadps(read);
        stats.set_diskwriteps(write);
        stats.set_diskreadio(read_ops);
        stats.set_diskwriteio(write_ops);
      }
    }
  }

  if (auto counters = NetIoCounters(opts_.paths); counters.Ok()) {
    int64_t now = opts_.now();
    double t = SecondsSince(NetworkMetrics_.time(), now);
    // Totals and growth are summed apart. A new interface adds its bytes to the totals but not to
    // the growth, or all it ever carried would look like traffic of this one interval.
    uint64_t sent = 0, recv = 0, grown_sent = 0, grown_recv = 0;
    std::vector<const NicCounter*> counted;
    for (const auto& c : *counters) {
      if (!NetworkPorts_.count(c.name)) continue;
      counted.push_back(&c);
      logger::Infof("network interface %s sent %d recv %d", c.name, c.bytes_sent, c.bytes_recv);
      sent += c.bytes_sent;
      recv += c.bytes_recv;
      auto it = nicCounters_.find(c.name);
      if (it == nicCounters_.end() || freshNics_.count(c.name)) continue;
      grown_sent += Growth(c.bytes_sent, it->second.bytes_sent);
      grown_recv += Growth(c.bytes_recv, it->second.bytes_recv);
    }
    logger::Infof("network counters sent %d recv %d, at the previous sample sent %d recv %d", sent, recv,
                  NetworkMetrics_.bytessent(), NetworkMetrics_.bytesrecv());
    // No time may have passed since the last sample, hence the test before each division.
    logger::Infof("network bytes per second sent %.0f recv %.0f over %.3f s", t > 0 ? grown_sent / t : 0.0,
                  t > 0 ? grown_recv / t : 0.0, t);
    double sent_rate = RateMBps(grown_sent, t), recv_rate = RateMBps(grown_recv, t);
    if (sent_rate > 10000 || recv_rate > 10000) {
      logger::Warnf("network rates out of range (sent %.1f MB/s, recv %.1f MB/s), interfaces chosen afresh", sent_rate,
                    recv_rate);
      for (const NicCounter* c : counted) InfoLine(c->name, {KV("recv", c->bytes_recv), KV("sent", c->bytes_sent)});
      // The reset takes new starting counters, and the network rates of this sample stay unset.
      SetupNetworkMonitoring(true);
    } else {
      stats.set_networksent(sent_rate);
      stats.set_networkrecv(recv_rate);
      NetworkMetrics_.set_time(ToMillis(now));
      NetworkMetrics_.set_bytessent(sent);
      NetworkMetrics_.set_bytesrecv(recv);
      // Done only after the growth is summed. Fresh interfaces are stored here as well, so their
      // counters belong to the time set above.
      for (const NicCounter* c : counted) nicCounters_[c->name] = *c;
    }
  }

  if (auto st = UpdateTemperatureReadings(stats); !st.Ok())
    logger::Errorf("Error getting temperatures err%s", st.Message());
  // Must follow the network part, whose two rates it adds up; after a reset both are unset and the
  // sum is 0.
  stats.set_bandwidth(Round(stats.networksent() + stats.networkrecv()));
}

Status SystemMonitor::UpdateTemperatureReadings(::export_::SysStats& stats) {
  if (sensorsFilter_ && sensorsFilter_->empty()) {
    logger::Debugf("Skipping temperature collection");
    return Status::OK();
  }
  auto sensors = SensorTemperatures(sensorsCtx_);
  if (!sensors.Ok()) {
    logger::Errorf("Error getting temperatures err%s", sensors.Message());
    return sensors.Err();
  }
  // Without sensors the map is left as it is; it is cleared only when there are readings to put
  // in.
  if (sensors->empty()) return Status::OK();
  auto* temps = stats.mutable_temperatures();
  temps->clear();
  for (size_t i = 0; i < sensors->size(); ++i) {
    const auto& s = (*sensors)[i];
    // Written as a negated range so that a NaN reading, which fails both comparisons, is skipped
    // too.
    if (!(s.celsius > 0 && s.celsius < 200)) continue;
    std::string key = s.key;
    // Repeated keys get their position as a suffix: two readings "core" at 0 and 1 become "core"
    // and "core_1". The filter is asked about the final key.
    if (temps->count(key)) key += "_" + std::to_string(i);
    if (!sensorsFilter_ || sensorsFilter_->count(key)) (*temps)[key] = Round(s.celsius);
  }
  return Status::OK();
}

// Takes no lock because it reads no member, so slow commands in a container don't hold up a
// sample.
std::vector<::export_::ProcessDetail> SystemMonitor::GetProcessInfo(const std::string& name) const {
  return ProcessTree(name, HostRunner(kCommandTimeout));
}

Expected<std::unique_ptr<SystemMonitor>> NewSystemMonitor(std::vector<std::string> excluded_containers,
                                                          MonitorOptions opts, ContainerOptions container_opts) {
  // Copied before opts is moved into the monitor, since the container handler needs it afterwards.
  Getenv getenv = opts.getenv;
  auto monitor = std::make_unique<SystemMonitor>(std::move(excluded_containers), std::move(opts));
  auto handler = CreateContainerHandler(*monitor, getenv, std::move(container_opts));
  // On failure the error is returned and the finished monitor is destroyed with its pointer, so
  // the caller never gets one without a handler.
  if (!handler.Ok()) return handler.Err();
  monitor->SetDockerHandler(std::move(*handler));
  return monitor;
}

}  // namespace agent::exporter
