/*
 * Turns the kernel's text tables into structs: a reader loads its table whole with Slurp, cuts it
 * into lines and fields, and picks columns by position or rows by key. A table that can't be
 * opened comes back as a failed Status, not as zeros; a malformed row is skipped or fails the
 * reading, depending on the table. No state is kept between calls, so a rate needs two readings,
 * which the caller keeps and compares, as BusyPercent does for the CPU. Space usage asks statvfs
 * instead, and the temperature reading walks glob matches.
 */
#include "pkg/agent/exporter/host.h"

#include <fmt/format.h>
#include <glob.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "pkg/agent/exporter/text.h"

namespace agent::exporter {

using text::Fields;
using text::Lines;
using text::ParseU64;
using text::Trim;

using errcode::Expected;
using errcode::Status;

namespace {

// Reads to the end of the stream rather than by file size, since proc files report a size of zero.
// An empty file is a success with "".
Expected<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Failf("open {}: no such file or not readable", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Status::Failf("read {}: input/output error", path);
  return ss.str();
}

// The mount table writes blanks and a few other bytes as octal escapes.
std::string Unescape(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs three octal digits after the backslash, all inside the string; the length
    // test comes first, so a trailing backslash is copied as it is.
    if (s[i] == '\\' && i + 4 <= s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a blank.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  // Zeroed so that globfree gets a valid struct even when glob fails. No match and an error both
  // end as an empty vector; matches come sorted as text, so hwmon10 precedes hwmon2.
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The device-mapper name, else the file system's label as udev recorded it.
std::string DeviceLabel(const HostPaths& paths, const std::string& name, const std::string& major,
                        const std::string& minor) {
  // A device outside device-mapper has no dm directory, so a failed read just moves on to udev.
  if (auto dm = Slurp(paths.sys + "/block/" + name + "/dm/name"); dm.Ok()) {
    std::string label = Trim(*dm);
    if (!label.empty()) return label;
  }
  if (auto data = Slurp(paths.udev + "/data/b" + major + ":" + minor); data.Ok()) {
    for (const auto& line : Lines(*data))
      if (line.rfind("E:ID_FS_LABEL=", 0) == 0) return line.substr(14);
  }
  return "";
}

}  // namespace

Expected<std::vector<Partition>> ListPartitions(const HostPaths& paths) {
  auto types = Slurp(paths.proc + "/filesystems");
  if (!types.Ok()) return types.Err();
  // zfs is added by hand because the kernel lists it as "nodev" although its pools sit on disks.
  std::set<std::string> physical{"zfs"};
  for (const auto& line : Lines(*types)) {
    auto f = Fields(line);
    if (f.size() == 1) physical.insert(f[0]);  // a "nodev" line has two fields
  }
  auto mounts = Slurp(paths.proc + "/self/mounts");
  if (!mounts.Ok()) return mounts.Err();
  std::vector<Partition> out;
  for (const auto& line : Lines(*mounts)) {
    auto f = Fields(line);
    if (f.size() < 3) continue;
    if (f[0] == "none" || !physical.count(f[2])) continue;
    out.push_back({Unescape(f[0]), Unescape(f[1]), f[2]});
  }
  return out;
}

Expected<std::vector<IoCounter>> DiskIoCounters(const HostPaths& paths) {
  auto text = Slurp(paths.proc + "/diskstats");
  if (!text.Ok()) return text.Err();
  std::vector<IoCounter> out;
  for (const auto& line : Lines(*text)) {
    auto f = Fields(line);
    // Columns from 0: 3 reads, 5 sectors read, 7 writes, 9 sectors written. A short line is
    // skipped, but a bad number in a full one fails the whole reading.
    if (f.size() < 14) continue;
    uint64_t reads, sectors_read, writes, sectors_written;
    if (!ParseU64(f[3], reads) || !ParseU64(f[5], sectors_read) || !ParseU64(f[7], writes) ||
        !ParseU64(f[9], sectors_written))
      return Status::Failf("{}/diskstats: unreadable line \"{}\"", paths.proc, line);
    IoCounter c;
    c.name = f[2];
    c.label = DeviceLabel(paths, c.name, f[0], f[1]);
    // The kernel counts in 512-byte sectors whatever the device's own size.
    c.read_bytes = sectors_read * 512;
    c.write_bytes = sectors_written * 512;
    c.read_count = reads;
    c.write_count = writes;
    out.push_back(std::move(c));
  }
  return out;
}

Expected<std::vector<NicCounter>> NetIoCounters(const HostPaths& paths) {
  auto text = Slurp(paths.NetDev());
  if (!text.Ok()) return text.Err();
  auto lines = Lines(*text);
  std::vector<NicCounter> out;
  for (size_t i = 2; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    // The first number may follow the colon without a blank, so the name is cut off before
    // splitting. Field 0 is then bytes received and field 8 bytes sent.
    auto f = Fields(std::string_view(lines[i]).substr(colon + 1));
    NicCounter c;
    c.name = Trim(std::string_view(lines[i]).substr(0, colon));
    if (f.size() < 9 || !ParseU64(f[0], c.bytes_recv) || !ParseU64(f[8], c.bytes_sent))
      return Status::Failf("{}: unreadable line \"{}\"", paths.NetDev(), lines[i]);
    out.push_back(std::move(c));
  }
  return out;
}

Expected<CpuTimes> ReadCpuTimes(const HostPaths& paths) {
  auto text = Slurp(paths.proc + "/stat");
  if (!text.Ok()) return text.Err();
  for (const auto& line : Lines(*text)) {
    auto f = Fields(line);
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal guest guest_nice
    double v[10] = {0};
    if (f.size() < 5) return Status::Failf("{}/stat: unreadable cpu line", paths.proc);
    for (size_t i = 1; i < f.size() && i <= 10; ++i) {
      uint64_t n;
      if (!ParseU64(f[i], n)) return Status::Failf("{}/stat: unreadable cpu line", paths.proc);
      v[i - 1] = static_cast<double>(n);
    }
    CpuTimes t;
    // The first eight columns make the total: user 1000, system 500, idle 8000 and iowait 500 give
    // 10000, of which 10000 - 8000 - 500 = 1500 are busy.
    for (int i = 0; i < 8; ++i) t.total += v[i];
    t.busy = t.total - v[3] - v[4];
    return t;
  }
  return Status::Failf("{}/stat: no cpu line", paths.proc);
}

double BusyPercent(const CpuTimes& before, const CpuTimes& now) {
  // Busy is checked first so that two equal readings give 0, not 100; the next check keeps the
  // divisor above zero. Busy 1500 to 1800 and total 10000 to 10400 give 300 / 400, so 75.
  if (now.busy <= before.busy) return 0;
  if (now.total <= before.total) return 100;
  return std::clamp((now.busy - before.busy) / (now.total - before.total) * 100, 0.0, 100.0);
}

Expected<int> LogicalCpuCount(const HostPaths& paths) {
  auto text = Slurp(paths.proc + "/stat");
  if (!text.Ok()) return text.Err();
  int n = 0;
  // Per-CPU rows have a digit right after "cpu"; the summary row has a blank there and is not
  // counted.
  for (const auto& line : Lines(*text))
    if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && std::isdigit(static_cast<unsigned char>(line[3]))) ++n;
  if (n == 0) return Status::Failf("{}/stat: no per-CPU lines", paths.proc);
  return n;
}

Expected<MemoryCounters> ReadMemory(const HostPaths& paths) {
  auto text = Slurp(paths.proc + "/meminfo");
  if (!text.Ok()) return text.Err();
  MemoryCounters m;
  bool have_total = false;
  for (const auto& line : Lines(*text)) {
    auto f = Fields(line);
    if (f.size() < 2) continue;
    uint64_t v;
    if (!ParseU64(f[1], v)) continue;
    if (f.size() >= 3 && f[2] == "kB") v *= 1024;
    const std::string& key = f[0];
    if (key == "MemTotal:") {
      m.total = v;
      have_total = true;
    } else if (key == "MemFree:") {
      m.free = v;
    } else if (key == "Buffers:") {
      m.buffers = v;
    } else if (key == "Cached:") {
      m.cached = v;
    } else if (key == "SReclaimable:") {
      m.sreclaimable = v;
    } else if (key == "Shmem:") {
      m.shmem = v;
    }
  }
  // MemTotal is the one required row; the other counters stay 0 when absent. A MemTotal of 0
  // passes, so a caller must guard before dividing by it.
  if (!have_total) return Status::Failf("{}/meminfo: no MemTotal", paths.proc);
  return m;
}

Expected<SpaceUsage> DiskSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Status::Failf("statvfs {}: {}", path, std::strerror(errno));
  SpaceUsage u;
  u.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  uint64_t avail = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  u.used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  // With 100 blocks, 30 free and 20 of those available, used is 70 and the percentage 70 / (70 +
  // 20), about 77.8. A file system without blocks gives 0 instead of a division by zero.
  u.used_percent = u.used + avail == 0 ? 0 : static_cast<double>(u.used) / static_cast<double>(u.used + avail) * 100;
  return u;
}

Expected<std::vector<SensorReading>> SensorTemperatures(const std::string& sys_root) {
  std::vector<SensorReading> out;
  auto inputs = Glob(sys_root + "/class/hwmon/hwmon*/temp*_input");
  if (inputs.empty()) inputs = Glob(sys_root + "/class/hwmon/hwmon*/device/temp*_input");
  if (!inputs.empty()) {
    for (const auto& file : inputs) {
      std::string dir = DirOf(file);
      std::string base = file.substr(dir.size() + 1);
      // "temp1_input" becomes "temp1", which leads to the optional "temp1_label".
      base = base.substr(0, base.find('_'));
      std::string label;
      if (auto raw = Slurp(dir + "/" + base + "_label"); raw.Ok()) {
        label = Trim(*raw);
        std::transform(label.begin(), label.end(), label.begin(),
                       [](unsigned char c) { return c == ' ' ? '_' : static_cast<char>(std::tolower(c)); });
      }
      auto name = Slurp(dir + "/name");
      if (!name.Ok()) return name.Err();
      std::string key = Trim(*name);
      // "coretemp" with the label "Package id 0" becomes "coretemp_package_id_0". Two inputs can
      // end up with the same key; both are kept.
      if (!label.empty()) key += "_" + label;
      auto raw = Slurp(file);
      if (!raw.Ok()) return raw.Err();
      std::string value = Trim(*raw);
      char* end = nullptr;
      double milli = std::strtod(value.c_str(), &end);
      // On empty text strtod stops where it started, which is also the end, so emptiness needs its
      // own test.
      if (value.empty() || end != value.c_str() + value.size())
        return Status::Failf("strconv.ParseFloat: parsing \"{}\": invalid syntax", value);
      out.push_back({key, milli / 1000.0});
    }
    return out;
  }
  for (const auto& zone : Glob(sys_root + "/class/thermal/thermal_zone*")) {
    auto type = Slurp(zone + "/type");
    if (!type.Ok()) return type.Err();
    auto temp = Slurp(zone + "/temp");
    if (!temp.Ok()) return temp.Err();
    std::string value = Trim(*temp);
    int64_t milli = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), milli);
    if (value.empty() || ec != std::errc() || p != value.data() + value.size())
      return Status::Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", value);
    out.push_back({Trim(*type), static_cast<double>(milli) / 1000.0});
  }
  return out;
}

}  // namespace agent::exporter
