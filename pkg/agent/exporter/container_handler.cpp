/*
 * Samples CPU, memory, network, disk and block I/O of the running containers and keeps one record
 * per container between collections. CollectContainerMetrics lists the containers and spreads them
 * over threads with RunTasks; for each one refreshContainerMetrics has TakeReading gather the raw
 * counters and ApplyReading turn them into rates against the record's previous counters. The
 * records and the times of their readings are shared between threads under statsMutex_, which is
 * taken only after the slow requests and commands are done. A container that fails is retried once
 * in the same collection, and records of containers no longer listed are dropped at the end.
 * Counters are read from the host's proc and cgroup files where possible, otherwise by commands
 * passed to the runner that HostRunner builds.
 */
#include "pkg/agent/exporter/container_handler.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/agent/exporter/lines.h"
#include "pkg/agent/exporter/path.h"
#include "pkg/agent/exporter/system_monitor.h"
#include "pkg/agent/exporter/text.h"
#include "pkg/docker/docker.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/logger/logger.h"
#include "pkg/proto/plainjson/plainjson.h"
#include "pkg/utils/command.h"
#include "pkg/utils/json_parse.h"

namespace agent::exporter {

using text::Fields;
using text::Lines;
using text::ParseU64;
using text::Trim;

using errcode::Expected;
using errcode::Status;
using json = nlohmann::json;

namespace {

// Containers whose names start with this are left out of the sampling by refreshContainerMetrics.
constexpr const char* kIpcPrefix = "qbn-ipc-";
// The engine's logs show who asks; our requests say they are a client.
const std::pair<std::string, std::string> kUserAgent{"User-Agent", "Docker-Client/"};

// The lambda takes unsigned char because tolower is undefined for negative values, which plain
// char can hold for bytes outside ASCII.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Go's form of a parse failure, which the error lines carry.
std::string SyntaxError(const std::string& text) {
  return fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
}

// A timeout of zero or less means a request without a deadline, not one that expires at once.
dockerapi::Ctx RequestCtx(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return dockerapi::Ctx::Background();
  return dockerapi::Ctx::WithTimeout(timeout);
}

// "major.minor.patch" with optional parts, a leading "v", and pre-release
// or build suffixes; the major number, or -1 when the text is no version.
long long MajorVersion(const std::string& version) {
  // "v25.0.1-rc.1" gives 25 and "25" gives 25, while "25.x" does not match and gives -1.
  static const std::regex re(R"(^v?(\d+)(\.\d+)?(\.\d+)?([-+][0-9A-Za-z.+-]*)?$)");
  std::smatch m;
  if (!std::regex_match(version, m, re)) return -1;
  // The pattern puts no limit on the number of digits, so stoll can still throw on a number too
  // large for long long; that counts as no version too.
  try {
    return std::stoll(m[1].str());
  } catch (...) {
    return -1;
  }
}

}  // namespace

namespace {

// The engine a runner asks in place of the docker program, made when it is
// first needed.
class RunnerEngine {
 public:
  explicit RunnerEngine(std::shared_ptr<dockerapi::Client> engine) : engine_(std::move(engine)) {}

  // Null when no client can be made; the docker program then runs.
  std::shared_ptr<dockerapi::Client> Get() {
    // Runners may be called from several threads at once; call_once lets one of them make the
    // client while the others wait. A failed attempt also counts as done, so engine_ then stays
    // null and no later call tries again.
    std::call_once(made_, [this] {
      if (engine_) return;
      if (auto own = dockerapi::NewDockerClient(); own.Ok()) engine_ = *own;
    });
    return engine_;
  }

 private:
  std::once_flag made_;
  std::shared_ptr<dockerapi::Client> engine_;  // set once, under made_
};

// "docker inspect <name>" as the docker program answers it for a container:
// the JSON list holding it, or exit status 1 with the engine's complaint.
utils::CmdOutput InspectThroughEngine(dockerapi::Client& engine, const std::string& name,
                                      std::chrono::milliseconds timeout) {
  // The name becomes one element of the request path, so it is escaped to keep a "/" or "?" in it
  // from changing the path.
  auto reply = engine.Raw(RequestCtx(timeout), "GET", "/containers/" + httpclient::Escape(name) + "/json");
  if (!reply.Ok()) return {reply.Message() + "\n", Status::Fail("exit status 1")};
  // The engine answers with a bare object while the docker program prints a list, so the body is
  // wrapped: {"Id":"ab"} becomes [{"Id":"ab"}]. Callers rely on this and read element 0.
  if (reply->status == 200) return {"[" + reply->body + "]\n", {}};
  if (reply->status == 404) return {"[]\nError: No such object: " + name + "\n", Status::Fail("exit status 1")};
  json j = utils::ParseJSONOrDiscarded(reply->body);
  // When the body is no JSON object with a text "message", the whole body serves as the complaint.
  std::string message = j.is_object() && j.contains("message") && j["message"].is_string()
                            ? j["message"].get<std::string>()
                            : reply->body;
  return {"Error response from daemon: " + Trim(message) + "\n", Status::Fail("exit status 1")};
}

}  // namespace

// Builds the function that runs the sampler's commands. The engine holder sits behind a shared
// pointer, so copies of the returned function share one lazily made client, and it lives as long
// as any of them.
CommandRunner HostRunner(std::chrono::milliseconds timeout, std::shared_ptr<dockerapi::Client> engine) {
  auto via = std::make_shared<RunnerEngine>(std::move(engine));
  return [timeout, via](const std::vector<std::string>& argv, bool merged) -> utils::CmdOutput {
    if (argv.empty()) return {"", Status::Fail("no command")};
    // Only the exact form "docker inspect <name>" is answered by the engine. Other docker
    // commands, such as "docker exec", and an inspect with more arguments still start the program.
    if (argv.size() == 3 && argv[0] == "docker" && argv[1] == "inspect")
      if (auto engine = via->Get()) return InspectThroughEngine(*engine, argv[2], timeout);
    if (merged) return utils::CmdOutBytes(argv[0], {argv.begin() + 1, argv.end()}, timeout);
    // On this path a failure gives an empty text beside the error, so callers have to look at err
    // before they use out.
    auto r = utils::RunChecked(argv, {.timeout = timeout});
    if (!r.Ok()) return {"", r.Err()};
    return {r->out, {}};
  };
}

// Accepts an optional leading "/", then a letter or digit, then at least one more character, so
// "web" and "/web" pass and "a" does not. Because a name cannot begin with "-", docker cannot take
// it for an option when it stands as an argument.
Status CheckContainerName(const std::string& name) {
  static const std::regex re("^/?[a-zA-Z0-9][a-zA-Z0-9_.-]+$");
  if (std::regex_match(name, re)) return Status::OK();
  return Status::Failf("Invalid container name ({}), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed", name);
}

// ---------------------------------------------------------------------------
// Parsers.

std::map<std::string, NetworkData> ParseNetDev(const std::string& output) {
  std::map<std::string, NetworkData> out;
  auto lines = Lines(output);
  // Counting starts at 1 to pass over the first heading line of /proc/net/dev.
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = Fields(lines[i]);
    if (f.size() <= 16) continue;  // also the second heading line
    std::string name = f[0];
    // The interface name is printed with a colon behind it, so "eth0:" is stored as "eth0".
    if (!name.empty() && name.back() == ':') name.pop_back();
    // Loopback traffic never leaves the container and would inflate the sums made over the
    // interfaces.
    if (name == "lo") continue;
    NetworkData d;
    // Fields 1 and 9 are the bytes received and sent. If either cannot be parsed the whole
    // interface is left out, so no entry holds only one direction.
    if (!ParseU64(f[1], d.RxBytes) || !ParseU64(f[9], d.TxBytes)) continue;
    out[name] = d;
  }
  return out;
}

// Finds the line mounted at "/" in df's table and takes its size and used columns: "overlay 102400
// 51200 51200 50% /" gives 102400 and 51200. Without such a line the result is OK with both values
// at zero, so callers cannot tell a missing root from an empty one.
Status ParseDfRoot(const std::string& output, uint64_t& total_kb, uint64_t& used_kb) {
  total_kb = used_kb = 0;
  auto lines = Lines(output);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = Fields(lines[i]);
    if (f.size() < 6 || f[5] != "/") continue;
    if (!ParseU64(f[1], total_kb)) {
      std::string err = SyntaxError(f[1]);
      ErrorLine(fmt::format("Error parsing diskTotal '{}': {}", f[1], err));
      total_kb = 0;
      return Status::Fail(err);
    }
    if (!ParseU64(f[2], used_kb)) {
      std::string err = SyntaxError(f[2]);
      ErrorLine(fmt::format("Error parsing diskUsed '{}': {}", f[2], err));
      // The total was already parsed by now, so both are cleared to leave no half-filled pair
      // behind a failure.
      total_kb = used_kb = 0;
      return Status::Fail(err);
    }
    return Status::OK();
  }
  return Status::OK();
}

namespace {

// Reads a whole file; `open_error` and `read_error` are the failure texts
// with the path and the reason to fill in.
Expected<std::string> ReadCgroupFile(const std::string& path, std::string_view open_error,
                                     std::string_view read_error) {
  // Also used for files under proc. The open text has places for the path and the reason, the read
  // text for the reason alone.
  std::ifstream in(path);
  if (!in) return Status::Fail(fmt::format(fmt::runtime(open_error), path, std::strerror(errno)));
  // The content is streamed to its end instead of being sized first, because proc and cgroup files
  // usually report a size of zero. An empty file gives an empty text, not a failure.
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Status::Fail(fmt::format(fmt::runtime(read_error), "input/output error"));
  return ss.str();
}

}  // namespace

// Adds up the counters of a cgroup v2 io.stat file, whose lines look like "8:0 rbytes=4096
// wbytes=8192 rios=1 wios=2"; this one gives bytes {4096, 8192} and ops {1, 2}. Both pairs are
// cleared first, so they are zero when the file cannot be read.
Status ParseIoStatFile(const std::string& path, const std::string& device, IoPair& bytes, IoPair& ops) {
  bytes = ops = {};
  auto text = ReadCgroupFile(path, "无法打开文件 {}: {}", "读取文件时发生错误: {}");
  if (!text.Ok()) return text.Err();
  for (const auto& raw : Lines(*text)) {
    std::string line = Trim(raw);
    if (line.empty()) continue;
    auto blank = line.find_first_of(" \t");
    if (blank == std::string::npos) continue;
    // An empty device means no filter, and the lines of all devices are summed.
    if (!device.empty() && line.substr(0, blank) != device) continue;
    for (const auto& pair : Fields(std::string_view(line).substr(blank + 1))) {
      auto eq = pair.find('=');
      if (eq == std::string::npos) continue;
      uint64_t v;
      // A value that is not a number drops its own pair only; the rest of the line still counts.
      if (!ParseU64(std::string_view(pair).substr(eq + 1), v)) continue;
      std::string key = pair.substr(0, eq);
      if (key == "rbytes") bytes.first += v;
      if (key == "wbytes") bytes.second += v;
      if (key == "rios") ops.first += v;
      if (key == "wios") ops.second += v;
    }
  }
  return Status::OK();
}

// ---------------------------------------------------------------------------
// Applying a reading to a container's record.

Status ApplyReading(::export_::ContainerStats& rec, bool fresh, const ContainerReading& r) {
  // Clearing the rates first means a reading that stops early exports zeros instead of the last
  // collection's rates. Memory total, memory percentage and the disk sizes are not cleared and
  // keep their last values in that case.
  rec.set_cpu(0);
  rec.set_mem(0);
  rec.set_networksent(0);
  rec.set_networkrecv(0);
  rec.set_diskread(0);
  rec.set_diskwired(0);
  rec.set_diskioread(0);
  rec.set_diskiowrite(0);
  switch (r.stage) {
    case ContainerReading::kDecodeFailed:
      return r.failure;
    case ContainerReading::kNoMemoryStats:
      return Status::Failf("memory stats is nil for container {}", rec.name());
    case ContainerReading::kZeroMemory:
      // Zero memory is no failure, so the caller neither drops the record nor retries; the
      // previous counters stay, and the next full reading measures from them.
      return Status::OK();
    default:
      break;
  }

  // CPU: the container's share of the host's CPU time since the previous
  // reading, scaled to one CPU when the engine lists per-CPU values.
  double share = 0;
  if (!r.has_cpu_stats) {
    share = 0;
  } else {
    // Both counters are cumulative, so a single reading says nothing and two are needed to form a
    // share.
    uint64_t total = r.stats.cpustats().cpuusage().totalusage();
    uint64_t system = r.stats.cpustats().systemusage();
    if (fresh || rec.prevcpu_size() < 2) {
      share = std::numeric_limits<double>::quiet_NaN();  // 0 / 0: nothing to compare with yet
    } else if (total < rec.prevcpu(0) || system < rec.prevcpu(1)) {
      share = 0;  // the counters started again
    } else {
      // The branch above has ruled out falling counters, so these unsigned subtractions cannot
      // wrap around.
      double cpu_delta = static_cast<double>(total - rec.prevcpu(0));
      double system_delta = static_cast<double>(system - rec.prevcpu(1));
      int n = r.stats.cpustats().cpuusage().percpuusage_size();
      // With a container delta of 50, a system delta of 1000 and 4 listed CPUs this is 50 / 1000 *
      // 4 * 100 = 20. When no per-CPU values are listed the factor is 1 and the result is 5.
      share = cpu_delta / system_delta * (n > 0 ? n : 1) * 100;
      // A container busy on several CPUs goes beyond 100: a delta of 500 in the same example gives
      // 200, which is stored as 100.
      if (share > 100) {
        logger::Debugf("container %s cpu share %.1f capped at 100", rec.name(), share);
        share = 100;
      }
    }
    // The list holds the container's total at index 0 and the system's at index 1, the order read
    // above. It is replaced only after the share was formed, and even when the network or disk
    // step fails below.
    rec.clear_prevcpu();
    rec.add_prevcpu(total);
    rec.add_prevcpu(system);
  }

  // From here the steps follow the order of the stages: each failure returns after the earlier
  // counters were stored but before the rates are written at the end, so those stay zero.
  if (r.stage == ContainerReading::kNetworkFailed) return r.failure;
  double sent_rate = 0, recv_rate = 0;
  // The record can exist without network counters when its earlier readings stopped before this
  // step.
  if (!fresh && rec.has_prevnet()) {
    double t = SecondsSince(rec.prevnet().time(), r.net_at_ns);
    // Without elapsed time there is nothing to divide by, and a clock set back would give a
    // negative rate; both leave the rates at zero.
    if (t > 0) {
      sent_rate = static_cast<double>(Growth(r.net_sent, rec.prevnet().sent())) / t;
      recv_rate = static_cast<double>(Growth(r.net_recv, rec.prevnet().recv())) / t;
    }
  }
  // The previous values are overwritten only now that the rates have been taken from them. The
  // time is kept in milliseconds while the reading carries nanoseconds, hence the conversion.
  rec.mutable_prevnet()->set_sent(r.net_sent);
  rec.mutable_prevnet()->set_recv(r.net_recv);
  rec.mutable_prevnet()->set_time(ToMillis(r.net_at_ns));

  if (r.stage == ContainerReading::kDiskFailed) return r.failure;
  // These sizes arrive in KiB, not bytes, so the same divisor gives a unit 1024 times larger than
  // it does for the memory values below.
  rec.set_disktotal(Round(static_cast<double>(r.disk_total_kb) / kMiB));
  rec.set_diskused(Round(static_cast<double>(r.disk_used_kb) / kMiB));

  double read = 0, write = 0, read_ops = 0, write_ops = 0;
  if (!fresh && rec.has_prevdisk()) {
    // prev refers into the record itself, so it must be used before the new counters are assigned
    // over it.
    const auto& prev = rec.prevdisk();
    double t = SecondsSince(prev.time(), r.io_at_ns);
    if (t > 0) {
      read = static_cast<double>(Growth(r.io.read(), prev.read())) / t / kMiB;
      write = static_cast<double>(Growth(r.io.write(), prev.write())) / t / kMiB;
      read_ops = static_cast<double>(Growth(r.io.read_io(), prev.read_io())) / t;
      write_ops = static_cast<double>(Growth(r.io.write_io(), prev.write_io())) / t;
    }
  }
  *rec.mutable_prevdisk() = r.io;
  // The assignment above replaced the whole message, its time included, so the time has to be set
  // after it.
  rec.mutable_prevdisk()->set_time(ToMillis(r.io_at_ns));

  const auto& mem = r.stats.memorystats();
  double limit = static_cast<double>(mem.total());
  // Usage is held to the limit, so the memory share cannot exceed one.
  double used = static_cast<double>(std::min(mem.usage(), mem.total()));
  rec.set_diskioread(Round(read_ops));
  rec.set_diskiowrite(Round(write_ops));
  rec.set_diskread(Round(read));
  rec.set_diskwired(Round(write));
  rec.set_cpu(Round(share));
  rec.set_memtotal(Round(limit / kMiB));
  rec.set_mem(Round(used / kMiB));
  // The value is a fraction and not scaled to 100: 512 used of 2048 is 0.25 before rounding. A
  // limit of zero makes it 0 / 0, which is why it passes through Finite.
  rec.set_mempct(Round(Finite(used / limit)));
  rec.set_networksent(Round(sent_rate / kMiB));
  rec.set_networkrecv(Round(recv_rate / kMiB));
  return Status::OK();
}

// ---------------------------------------------------------------------------
// The sampler.

struct ContainerHandler::Blkio {
  // Each flag says only that the inspect answer holds a non-null entry for that limit; the limit's
  // value is not kept.
  bool read_bps = false, write_bps = false, read_iops = false, write_iops = false;
};

// Construction sends a request to the engine through checkEngineVersion, which needs engine_ and
// requestTimeout_ set before it. A null engine is allowed: CollectContainerMetrics then returns
// engine_failure_ on every call.
ContainerHandler::ContainerHandler(std::shared_ptr<dockerapi::Client> engine, Status engine_failure,
                                   std::chrono::nanoseconds request_timeout, std::vector<std::string> excluded,
                                   ContainerOptions opts)
    : engine_(std::move(engine)),
      engine_failure_(std::move(engine_failure)),
      requestTimeout_(request_timeout),
      excludedContainers_(std::move(excluded)),
      opts_(std::move(opts)) {
  checkEngineVersion();
}

ContainerHandler::~ContainerHandler() = default;

// Sets dockerVersionValid_, which decides how many threads RunTasks may use. When the engine
// cannot be asked or gives no usable answer, the flag is left as it was.
void ContainerHandler::checkEngineVersion() {
  if (!engine_) return;
  if (engine_->Host().find("podman") != std::string::npos) {
    dockerVersionValid_ = true;
    return;
  }
  auto r = engine_->Raw(RequestCtx(requestTimeout_), "GET", "/version", {kUserAgent});
  if (!r.Ok()) return;
  json j = utils::ParseJSONOrDiscarded(r->body);
  if (!j.is_object() || !j.contains("Version") || !j["Version"].is_string()) return;
  std::string version = j["Version"].get<std::string>();
  // Version 25.0.0 passes and 24.0.9 does not. A text that is no version gives -1 and is reported
  // as outdated as well.
  if (MajorVersion(version) > 24) {
    dockerVersionValid_ = true;
    return;
  }
  InfoLine(fmt::format("Docker {} is outdated. Upgrade if possible.", version));
}

// Calls fn once for each index below count and returns when all calls are done. fn runs on several
// threads at once and must not throw, since an exception leaving a thread ends the process;
// guardedRefresh exists for that reason.
void ContainerHandler::RunTasks(size_t count, const std::function<void(size_t)>& fn) const {
  if (count == 0) return;
  // With a valid version 12 containers share 5 workers and 3 containers get 3; otherwise each
  // container has a worker of its own. The check for zero above keeps workers at 1 or more, so
  // workers - 1 below cannot wrap.
  size_t workers = dockerVersionValid_ ? std::min<size_t>(count, 5) : count;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment hands every index to exactly one worker, and a slow container holds up
    // only the worker that has it.
    for (size_t i = next++; i < count; i = next++) fn(i);
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  // The calling thread is one of the workers, which is why one thread fewer is started.
  work();
  for (auto& t : threads) t.join();
}

// Removes the record and its reading time together, so a later reading starts as fresh. It takes
// statsMutex_ itself; a caller already holding it would deadlock.
void ContainerHandler::deleteContainerStatsSync(const std::string& short_id) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  containerMetrics_.erase(short_id);
  readingTimes_.erase(short_id);
}

// Fails as a whole only when the container list cannot be fetched or decoded. Trouble with a
// single container is logged and does not affect the others.
Expected<std::vector<::export_::ContainerStats>> ContainerHandler::CollectContainerMetrics() {
  if (!engine_) return engine_failure_;
  auto reply =
      engine_->Raw(RequestCtx(requestTimeout_), "GET",
                   "/containers/json?filters=" + httpclient::Escape(R"({"status":["running"]})"), {kUserAgent});
  if (!reply.Ok()) return reply.Err();
  json list = utils::ParseJSONOrDiscarded(reply->body);
  // The status is looked at after parsing so that the engine's own message can go into the
  // failure.
  if (reply->status >= 400) {
    std::string message = list.is_object() && list.contains("message") && list["message"].is_string()
                              ? list["message"].get<std::string>()
                              : reply->body;
    return Status::Failf("Error response from daemon: {}", Trim(message));
  }
  if (!list.is_array()) return Status::Fail("cannot decode the container list: not a JSON list");
  std::vector<::export_::ApiInfo> containers;
  for (const auto& item : list) {
    ::export_::ApiInfo info;
    if (auto st = proto::plainjson::FromJSON(item, &info); !st.Ok()) return st.Wrap("cannot decode the container list");
    // The first 12 characters of the id are the key of both the records and the reading times.
    info.set_idshort(info.id().substr(0, 12));
    containers.push_back(std::move(info));
  }

  // The ids of this listing decide at the end which records are returned and which are dropped.
  std::set<std::string> valid;
  for (const auto& c : containers) {
    valid.insert(c.idshort());
    // A container up for seconds only started or restarted since the last
    // collection: its old counters belong to another run.
    if (c.status().find("second") != std::string::npos) deleteContainerStatsSync(c.idshort());
  }

  // Every container's block I/O is filtered by the engine's storage
  // device; it is looked up once for the collection, while the engine
  // gathers the containers' statistics.
  const Device device = std::async(std::launch::async, [this] { return getDeviceMajorMinor(); }).share();
  // Each task writes only the slot of its own index, so the vector needs no lock.
  std::vector<Status> results(containers.size());
  RunTasks(containers.size(), [&](size_t i) {
    results[i] = guardedRefresh(containers[i], device);
    // Dropping the record makes the retry begin without previous counters, so it measures no rates
    // against a half-updated state.
    if (!results[i].Ok()) deleteContainerStatsSync(containers[i].idshort());
  });
  std::vector<size_t> retry;
  for (size_t i = 0; i < results.size(); ++i)
    if (!results[i].Ok()) retry.push_back(i);
  if (!retry.empty()) {
    logger::Debugf("Retrying failed containers count=%d", static_cast<int>(retry.size()));
    // Here k is a position in retry, and retry[k] the container's. A second failure is only
    // logged: if that attempt made a record, it stays and is returned with the rates at zero.
    RunTasks(retry.size(), [&](size_t k) {
      if (auto st = guardedRefresh(containers[retry[k]], device); !st.Ok())
        ErrorLine("Error getting container finalStats", {{"err", st.Message()}});
    });
  }

  std::vector<::export_::ContainerStats> out;
  // The workers have been joined, but another collection may run beside this one, so the copies
  // are made under the lock.
  std::lock_guard<std::mutex> lock(statsMutex_);
  for (auto it = containerMetrics_.begin(); it != containerMetrics_.end();) {
    if (valid.count(it->first)) {
      out.push_back(it->second);
      ++it;
    } else {
      // The time goes first because its key is read through the iterator, which the erase on the
      // next line invalidates.
      readingTimes_.erase(it->first);
      it = containerMetrics_.erase(it);
    }
  }
  return out;
}

Status ContainerHandler::guardedRefresh(const ::export_::ApiInfo& info, const Device& device) {
  // A task runs on a thread of its own, beyond the call's recovery step:
  // whatever a container's answers make go wrong fails that container only.
  try {
    return refreshContainerMetrics(info, device);
  } catch (const std::exception& e) {
    return Status::Fail(e.what());
  }
}

// Takes one container from its list entry to an updated record. Skipped containers return OK
// without a record, so they are neither retried nor part of the result.
Status ContainerHandler::refreshContainerMetrics(const ::export_::ApiInfo& info, const Device& device) {
  // The engine lists names with a leading "/", so a name shorter than two characters has nothing
  // left once it is removed.
  if (info.names_size() == 0 || info.names(0).size() < 2) {
    ErrorLine("Container without a name is skipped", {{"container", info.idshort()}});
    return Status::OK();
  }
  const std::string name = info.names(0).substr(1);
  if (std::find(excludedContainers_.begin(), excludedContainers_.end(), name) != excludedContainers_.end()) {
    InfoLine(fmt::format("fetch excluded {} metric is skipped,", name));
    return Status::OK();
  }
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (name.rfind(kIpcPrefix, 0) == 0) {
    InfoLine(fmt::format("fetch excluded {} metric is skipped", name));
    return Status::OK();
  }
  if (auto st = CheckContainerName(name); !st.Ok()) return st;
  const std::string& short_id = info.idshort();

  auto reply =
      engine_->Raw(RequestCtx(requestTimeout_), "GET",
                   "/containers/" + httpclient::Escape(short_id) + "/metrics?stream=0&one-shot=1", {kUserAgent});
  // Engines differ in the path they serve, so a failed call or a 404 leads to the second one.
  // Other statuses keep the first reply.
  if (!reply.Ok() || reply->status == 404) {
    logger::Debugf("Old endpoint failed, trying new endpoint container=%s err=%s status=%d", name, reply.Message(),
                   reply.Ok() ? static_cast<int>(reply->status) : 0);
    reply =
        engine_->Raw(RequestCtx(requestTimeout_), "GET",
                     "/containers/" + httpclient::Escape(short_id) + "/stats?stream=false&one-shot=true", {kUserAgent});
    if (!reply.Ok()) {
      ErrorLine("Both endpoints failed", {{"container", name}, {"err", reply.Message()}});
      return reply.Err();
    }
  }
  // An engine can put this text in a body that has passed the checks above, and such a body holds
  // no statistics.
  if (Lower(reply->body).find("page not found") != std::string::npos) {
    ErrorLine("API endpoint returned page not found", {{"container", name}});
    return Status::Failf("API endpoint returned page not found for container {}", name);
  }

  // The full id is passed because the cgroup paths contain it, not the short one. No lock is held
  // here, as this starts commands and waits for them.
  ContainerReading reading = TakeReading(name, info.id(), reply->body, device);
  // A reading that stopped before its network step has no time of its own and is dated now.
  int64_t taken = reading.net_at_ns ? reading.net_at_ns : opts_.now();

  // Held to the end, so that comparing the reading times and applying the reading are one step for
  // other threads.
  std::lock_guard<std::mutex> lock(statsMutex_);
  // The record is made even for a reading that failed; fresh tells ApplyReading that there are no
  // previous counters.
  auto [it, fresh] = containerMetrics_.try_emplace(short_id);
  if (fresh) it->second.set_name(name);
  auto seen = readingTimes_.find(short_id);
  // A reading older than the one the record holds (a slower collection that
  // ran beside a later one) would measure backwards; the record keeps the
  // newer state.
  if (!fresh && seen != readingTimes_.end() && seen->second >= taken) return Status::OK();
  it->second.set_idsort(short_id);
  if (reading.stage == ContainerReading::kNoMemoryStats)
    ErrorLine("Container metrics memory stats is nil", {{"container", name}});
  Status st = ApplyReading(it->second, fresh, reading);
  // The time is noted for failed readings too, since ApplyReading may have stored part of their
  // counters.
  readingTimes_[short_id] = taken;
  return st;
}

// Gathers one container's counters and notes in stage how far it came; fields of later steps are
// left unfilled when it stops early. It touches no record, so it can run for many containers at
// the same time.
ContainerReading ContainerHandler::TakeReading(const std::string& name, const std::string& id, const std::string& body,
                                               const Device& device) const {
  ContainerReading r;
  if (auto st = proto::plainjson::Unmarshal(body, &r.stats); !st.Ok()) {
    // At most 200 bytes of the response go into the log.
    ErrorLine("Failed to decode Docker API response",
              {{"container", name}, {"err", st.Message()}, {"response", body.substr(0, 200)}});
    r.failure = st;
    return r;
  }
  if (!r.stats.has_memorystats()) {
    r.stage = ContainerReading::kNoMemoryStats;
    return r;
  }
  // Stops before any inspect or other command is run for the container.
  if (r.stats.memorystats().usage() == 0) {
    ErrorLine("Container metrics memory usage is zero", {{"container", name}});
    r.stage = ContainerReading::kZeroMemory;
    return r;
  }
  r.has_cpu_stats = r.stats.has_cpustats();

  // One inspect gives the container's main process, through which its
  // network counters and root file system are read from the host, and its
  // block-I/O limits. Where the host cannot read them, the commands run in
  // the container, at once, so that a container costs the slowest of them
  // rather than their sum. They are used in the order the sample takes them.
  const std::vector<std::string> inspect_argv{"docker", "inspect", name};
  const utils::CmdOutput inspect = opts_.run(inspect_argv, true);
  // A failed inspect leaves a null value here, for which hostPid gives 0 and blkioFromInspect
  // reports the failure.
  const json inspected = inspect.err.Ok() ? utils::ParseJSONOrDiscarded(inspect.out) : json();
  const int pid = hostPid(id, inspected);
  // The tasks refer to locals of this method. That holds because all three results are collected
  // before it returns, and a future from std::async waits for its task even when an exception
  // leaves early.
  auto net_task = std::async(std::launch::async, [&] {
    auto read = pid > 0 ? hostNetworkData(pid) : Status::Fail("no main process");
    if (!read.Ok()) read = retrieveContainerNetworkData(name);
    // The time is taken right behind the network read, not after the slowest task, so that the
    // interval used for the rates fits the counters.
    return std::make_pair(std::move(read), opts_.now());
  });
  auto disk_task = std::async(std::launch::async, [&] {
    uint64_t total = 0, used = 0;
    Status st = pid > 0 ? hostDiskTotal(pid, total, used) : Status::Fail("no main process");
    if (!st.Ok()) st = getContainerDiskTotal(name, total, used);
    return std::make_tuple(st, total, used);
  });
  auto io_task = std::async(std::launch::async, [&] {
    Status err;
    // Reuses the inspect made above, and is called only when parseIOMetrics finds cgroup v1 files.
    auto limits = [&] { return blkioFromInspect(name, inspect_argv, inspect, inspected); };
    // Waits until the device lookup shared by the whole collection has finished.
    auto io = parseIOMetrics(id, name, device.get(), limits, err);
    return std::make_tuple(io, err, opts_.now());
  });
  auto [net, net_at] = net_task.get();
  auto [disk_st, disk_total, disk_used] = disk_task.get();
  auto [io, io_err, io_at] = io_task.get();

  r.net_at_ns = net_at;
  // The network result is judged before the disk's, so when both failed only the network failure
  // is reported.
  if (!net.Ok()) {
    ErrorLine("Error getting network usage", {{"err", net.Message()}});
    r.stage = ContainerReading::kNetworkFailed;
    r.failure = net.Err();
    return r;
  }
  for (const auto& [nic, d] : *net) {
    r.net_sent += d.TxBytes;
    r.net_recv += d.RxBytes;
  }

  if (!disk_st.Ok()) {
    ErrorLine("Error getting disk total", {{"err", disk_st.Message()}});
    r.stage = ContainerReading::kDiskFailed;
    r.failure = disk_st;
    return r;
  }
  r.disk_total_kb = disk_total;
  r.disk_used_kb = disk_used;

  r.io = io;
  r.io_at_ns = io_at;
  // Unlike the two failures above, this one is only logged and the reading still counts as
  // complete.
  if (!io_err.Ok()) logger::Errorf("get disk io err :%s", io_err.Message());
  r.stage = ContainerReading::kComplete;
  return r;
}

// The fallback for hostNetworkData: prints the same table from inside the container, so it depends
// on the image having "cat".
Expected<std::map<std::string, NetworkData>> ContainerHandler::retrieveContainerNetworkData(
    const std::string& name) const {
  if (auto st = CheckContainerName(name); !st.Ok()) return st;
  std::vector<std::string> argv{"docker", "exec", name, "cat", "/proc/net/dev"};
  auto r = opts_.run(argv, true);
  if (!r.err.Ok()) {
    ErrorLine(fmt::format("Error executing docker command '{}': {}", fmt::join(argv, " "), r.err.Message()));
    return r.err;
  }
  return ParseNetDev(r.out);
}

// The fallback for hostDiskTotal. It runs df without options, whose default unit of 1 KiB is the
// unit of the two results.
Status ContainerHandler::getContainerDiskTotal(const std::string& name, uint64_t& total_kb, uint64_t& used_kb) const {
  total_kb = used_kb = 0;
  if (auto st = CheckContainerName(name); !st.Ok()) return st;
  std::vector<std::string> argv{"docker", "exec", name, "df"};
  auto r = opts_.run(argv, true);
  if (!r.err.Ok()) {
    ErrorLine(fmt::format("Error executing docker command '{}': {}", fmt::join(argv, " "), r.err.Message()));
    return r.err;
  }
  return ParseDfRoot(r.out, total_kb, used_kb);
}

// Finds the "major:minor" number of the device that holds the engine's storage. Any failing step
// gives an empty text, which then means every device for cgroup v2, but no device for cgroup v1
// unless the container has limits of its own.
std::string ContainerHandler::getDeviceMajorMinor() const {
  auto df = opts_.run({"df", "-h", opts_.docker_root}, false);
  if (!df.err.Ok()) return "";  // 执行df命令失败
  auto lines = Lines(df.out);
  if (lines.size() < 2) return "";  // df命令输出为空
  auto f = Fields(lines[1]);
  if (f.empty()) return "";  // df命令输出格式错误
  std::string device = f[0];
  const std::string mapper = "/dev/mapper/";
  if (device.rfind(mapper, 0) == 0) {
    std::string rest = device.substr(mapper.size());
    // Device-mapper nodes are flat names, so "/dev/mapper/vg/root" becomes "/dev/mapper/vg-root".
    std::replace(rest.begin(), rest.end(), '/', '-');
    device = mapper + rest;
  }
  auto lsblk = opts_.run({"lsblk", "-o", "MAJ:MIN", "-n", device}, false);
  if (!lsblk.err.Ok()) return "";  // 执行lsblk命令失败
  static const std::regex re(R"((\d+):(\d+))");
  std::smatch m;
  std::string text = Trim(lsblk.out);
  // The search takes the first pair of numbers, which matters when lsblk also lists devices below
  // the one asked for.
  if (!std::regex_search(text, m, re)) return "";  // 无法解析设备号
  return m[1].str() + ":" + m[2].str();
}

// Runs an inspect of its own, for callers of parseIOMetrics that have no inspect answer at hand.
Expected<ContainerHandler::Blkio> ContainerHandler::GetBlkioDeviceStats(const std::string& name) const {
  if (auto st = CheckContainerName(name); !st.Ok()) {
    ErrorLine("Error getting Blkio device stats", {{"err", st.Message()}});
    return st;
  }
  std::vector<std::string> argv{"docker", "inspect", name};
  auto r = opts_.run(argv, true);
  return blkioFromInspect(name, argv, r, r.err.Ok() ? utils::ParseJSONOrDiscarded(r.out) : json());
}

Expected<ContainerHandler::Blkio> ContainerHandler::blkioFromInspect(const std::string& name,
                                                                     const std::vector<std::string>& argv,
                                                                     const utils::CmdOutput& r,
                                                                     const json& list) const {
  // Logs the failure and hands the same status back, so each early return below stays one
  // statement.
  auto fail = [](Status st) {
    ErrorLine("Error getting Blkio device stats", {{"err", st.Message()}});
    return st;
  };
  // This comes before the list is looked at, because the list is null whenever the command failed.
  if (!r.err.Ok()) {
    ErrorLine(fmt::format("Error executing docker inspect command '{}': {}", fmt::join(argv, " "), r.err.Message()));
    return fail(r.err);
  }
  if (!list.is_array()) {
    ErrorLine("Error unmarshaling docker inspect output");
    return fail(Status::Fail("docker inspect output is not a JSON list"));
  }
  if (list.empty()) return fail(Status::Failf("no inspect results for container {}", name));
  const json& first = list[0];
  if (!first.is_object() || !first.contains("HostConfig") || !first["HostConfig"].is_object())
    return fail(Status::Fail("unable to get HostConfig from inspect results"));
  const json& hc = first["HostConfig"];
  // A key that is present but null counts as no limit.
  auto present = [&](const char* key) { return hc.contains(key) && !hc[key].is_null(); };
  return Blkio{present("BlkioDeviceReadBps"), present("BlkioDeviceWriteBps"), present("BlkioDeviceReadIOps"),
               present("BlkioDeviceWriteIOps")};
}

// Returns 0 whenever the process cannot be used from the host, and TakeReading then runs its
// commands in the container instead.
int ContainerHandler::hostPid(const std::string& id, const json& list) const {
  // An empty id has to be refused here, because the search for it in the cgroup text below would
  // succeed in any text.
  if (id.empty() || !list.is_array() || list.empty() || !list[0].is_object()) return 0;
  const json& first = list[0];
  if (!first.contains("State") || !first["State"].is_object()) return 0;
  const json& state = first["State"];
  if (!state.contains("Pid") || !state["Pid"].is_number_integer()) return 0;
  int64_t pid = state["Pid"].get<int64_t>();
  // The range is checked in 64 bits, before the number is narrowed to int.
  if (pid <= 0 || pid > std::numeric_limits<int>::max()) return 0;
  // Seen from another process namespace the number may name another
  // process; the container's own carries its id in its cgroup paths.
  auto cgroups = ReadCgroupFile(fmt::format("{}/{}/cgroup", opts_.proc_root, pid), "{}: {}", "{}");
  if (!cgroups.Ok() || cgroups->find(id) == std::string::npos) return 0;
  return static_cast<int>(pid);
}

// The net directory of a process shows the network namespace it lives in, so this gives the
// container's interfaces, not the host's.
Expected<std::map<std::string, NetworkData>> ContainerHandler::hostNetworkData(int pid) const {
  auto text = ReadCgroupFile(fmt::format("{}/{}/net/dev", opts_.proc_root, pid), "{}: {}", "{}");
  if (!text.Ok()) return text.Err();
  return ParseNetDev(*text);
}

Status ContainerHandler::hostDiskTotal(int pid, uint64_t& total_kb, uint64_t& used_kb) const {
  total_kb = used_kb = 0;
  struct statvfs fs {};
  std::string root = fmt::format("{}/{}/root", opts_.proc_root, pid);
  // The path leads into the container's root file system as its main process sees it. It fails
  // when that process has ended or may not be inspected, and the caller then falls back to df.
  if (::statvfs(root.c_str(), &fs) != 0) return Status::Failf("{}: {}", root, std::strerror(errno));
  // df's 1-KiB blocks, rounded up as df rounds them.
  uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  // Adding 1023 rounds up: 3 blocks of 512 bytes are 1536 bytes, and (1536 + 1023) / 1024 gives 2.
  auto kib = [unit](uint64_t blocks) { return (blocks * unit + 1023) / 1024; };
  total_kb = kib(fs.f_blocks);
  // Free blocks are held to the total so that the unsigned subtraction cannot wrap.
  used_kb = kib(fs.f_blocks - std::min<uint64_t>(fs.f_bfree, fs.f_blocks));
  return Status::OK();
}

// Sums one cgroup v1 throttle file into reads (first) and writes (second). The flag bytes only
// chooses the failure texts; both kinds of file have the same layout.
Status ContainerHandler::parseV1File(const std::string& path, const Blkio& limits, const std::string& device,
                                     bool bytes, IoPair& out) const {
  out = {};
  auto text = bytes ? ReadCgroupFile(path, "无法打开字节数文件 {}: {}", "读取字节数文件时发生错误: {}")
                    : ReadCgroupFile(path, "无法打开操作次数文件 {}: {}", "读取操作次数文件时发生错误: {}");
  if (!text.Ok()) return text.Err();
  // With a limit of the container's own on a direction, every device it
  // touched counts; otherwise only the engine's storage device does.
  bool all_reads = limits.read_bps || limits.read_iops;
  bool all_writes = limits.write_bps || limits.write_iops;
  // Matches lines such as "8:0 Read 4096"; Sync, Async and Total lines do not match, so nothing is
  // counted twice.
  static const std::regex re(R"(^(\d+:\d+)\s+(Read|Write)\s+(\d+)$)");
  for (const auto& raw : Lines(*text)) {
    std::string line = Trim(raw);
    std::smatch m;
    if (!std::regex_match(line, m, re)) continue;
    uint64_t v = 0;
    if (!ParseU64(m[3].str(), v)) v = 0;
    bool same_device = m[1].str() == device;
    // With a read limit only and device 8:0, reads of 100 on 8:0 and 50 on 8:16 give 150, while
    // writes of 10 and 5 on the same devices give 10.
    if (m[2].str() == "Read" && (all_reads || same_device)) out.first += v;
    if (m[2].str() == "Write" && (all_writes || same_device)) out.second += v;
  }
  return Status::OK();
}

::export_::PrevDiskStats ContainerHandler::parseIOMetrics(const std::string& id, const std::string& name,
                                                          const std::string& device, Status& err) const {
  // The limits are passed as a function so that no inspect runs unless they are needed.
  return parseIOMetrics(
      id, name, device, [&] { return GetBlkioDeviceStats(name); }, err);
}

::export_::PrevDiskStats ContainerHandler::parseIOMetrics(const std::string& id, const std::string& name,
                                                          const std::string& device,
                                                          const std::function<Expected<Blkio>()>& read_limits,
                                                          Status& err) const {
  ::export_::PrevDiskStats out;
  err = Status::OK();
  std::string v1 = opts_.cgroup_root + "/blkio/" + opts_.cgroup_v1_parent + "/" + id;
  std::string v1_bytes = v1 + "/blkio.throttle.io_service_bytes";
  std::string v1_ops = v1 + "/blkio.throttle.io_serviced";
  std::string v2 = opts_.cgroup_root + "/" + opts_.cgroup_v2_parent + "/docker-" + id + ".scope/io.stat";

  IoPair bytes, ops;
  Status bytes_err, ops_err;
  // Both v1 files must exist; with only one of them the v2 path is tried.
  if (CheckPathExistence(v1_bytes) && CheckPathExistence(v1_ops)) {
    logger::Debugf("Using old cgroup path for IO metrics");
    // The container's own limits decide which devices count, for both files.
    if (auto limits = read_limits(); !limits.Ok()) {
      // Without the limits it is unknown which devices count, so neither file is read and both
      // halves fail.
      bytes_err = ops_err = limits.Err();
    } else {
      bytes_err = parseV1File(v1_bytes, *limits, device, true, bytes);
      ops_err = parseV1File(v1_ops, *limits, device, false, ops);
    }
  } else if (CheckPathExistence(v2)) {
    logger::Debugf("Using new cgroup path for IO metrics");
    // One file holds both bytes and operations, so a single status covers the two halves.
    bytes_err = ops_err = ParseIoStatFile(v2, device, bytes, ops);
  } else {
    logger::Errorf("No valid cgroup path found for container %s", name);
    err = Status::Failf("no valid cgroup path found for container {}", name);
    return out;
  }
  // The halves fail apart: unreadable bytes are zeroed here while the operation counts are kept,
  // and the reverse below.
  if (!bytes_err.Ok()) {
    logger::Errorf("Error parsing bytes metrics: %s", bytes_err.Message());
    bytes = {};
  }
  if (!ops_err.Ok()) {
    logger::Errorf("Error parsing count metrics: %s", ops_err.Message());
    ops = {};
  }
  out.set_read(bytes.first);
  out.set_write(bytes.second);
  out.set_read_io(ops.first);
  out.set_write_io(ops.second);
  // Four zeros also set err, even for a container that has done no I/O yet; out is returned all
  // the same.
  if (bytes.first == 0 && bytes.second == 0 && ops.first == 0 && ops.second == 0)
    err = Status::Failf("failed to parse any IO metrics for container {}", name);
  return out;
}

// A non-empty DOCKER_HOST wins. Otherwise the first existing socket is taken, Docker's before the
// user's Podman one, and Docker's path is the answer when neither exists.
std::string getContainerEndpoint(const Getenv& getenv) {
  if (auto host = getenv("DOCKER_HOST"); host && !host->empty()) return *host;
  const std::string candidates[] = {"/var/run/docker.sock", fmt::format("/run/user/{}/podman/podman.sock", ::getuid())};
  for (const auto& path : candidates)
    if (CheckPathExistence(path)) return "unix://" + path;
  return "unix://" + candidates[0];
}

// Fails only for a DOCKER_TIMEOUT that cannot be parsed. An engine client that cannot be made
// still gives a handler, which reports that failure at each collection.
Expected<std::unique_ptr<ContainerHandler>> CreateContainerHandler(const SystemMonitor& monitor, const Getenv& getenv,
                                                                   ContainerOptions opts) {
  std::chrono::nanoseconds timeout = std::chrono::milliseconds(2100);
  if (auto value = getenv("DOCKER_TIMEOUT")) {
    auto parsed = ParseDuration(*value);
    if (!parsed.Ok()) {
      ErrorLine(parsed.Message());
      return parsed.Err();
    }
    timeout = *parsed;
    InfoLine("DOCKER_TIMEOUT", {{"timeoutDuration", *value}});
  }
  // An engine given in the options is used as it is, and no endpoint is looked up.
  std::shared_ptr<dockerapi::Client> engine = opts.engine;
  Status failure;
  if (!engine) {
    // The process's client when it talks to the same engine, so that the
    // agent keeps one client per engine.
    std::string endpoint = getContainerEndpoint(getenv);
    if (opts.process_engine && opts.process_engine->Host() == endpoint) {
      engine = opts.process_engine;
    } else if (auto own = dockerapi::Client::New({.host = endpoint}); own.Ok()) {
      engine = *own;
    } else {
      // The engine stays null here; the constructor accepts that together with the reason.
      failure = own.Err();
    }
  }
  return std::make_unique<ContainerHandler>(std::move(engine), std::move(failure), timeout,
                                            monitor.ExcludedContainers(), std::move(opts));
}

}  // namespace agent::exporter
