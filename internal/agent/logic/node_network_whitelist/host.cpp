/*
 * Runs the host's network commands and turns what they print into checked values: port numbers,
 * table rows, links and flow counts. RunHost starts the commands through RunOnce, and the readers
 * built on it answer a failed Status when a command fails or its result cannot be used.
 * FindInterfaces and CheckPortOfContainer stand on OvsRows, whose column values OvsText, OvsMap
 * and OvsUuids decode. The state shared between calls is the table of bridge mutexes that
 * LockBridge fills on demand. CountFlows and the other readers take no lock themselves, so a
 * caller comparing two counts must hold the bridge across both.
 */
#include "internal/agent/logic/node_network_whitelist/host.h"

#include <cctype>
#include <map>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/agent/logic/node_network_whitelist/check.h"
#include "pkg/utils/command.h"
#include "pkg/utils/json_parse.h"
#include "pkg/utils/utils.h"

namespace agent::logic::node_network_whitelist {

using errcode::Expected;
using errcode::Status;
using utils::TrimSpace;

namespace {

// The longest pause before trying a refused ovs-ofctl again (100 ms,
// doubled, four tries in all).
constexpr std::chrono::milliseconds kMaxSwitchPause{400};

// Bridge name -> its lock. Entries stay for the life of the process: a
// node has a handful of bridges.
std::mutex bridge_locks_mu;
std::map<std::string, std::shared_ptr<std::mutex>> bridge_locks;  // guarded by bridge_locks_mu

// Folds the runner's outcomes into one HostOutput: a runner failure has no output and code -1, an
// unsuccessful command keeps its output and code, and success gives 0. CheckBridge depends on that
// code surviving a failure.
HostOutput RunOnce(const std::vector<std::string>& argv, const HostOptions& opts) {
  auto r = utils::RunCommand(argv, {.timeout = opts.limit, .merge_stderr = opts.with_stderr});
  if (!r.Ok()) return {"", r.Err(), -1};
  if (!r->Success()) return {r->out, Status::Fail(r->ExitText()), r->exit_code};
  return {r->out, Status::OK(), 0};
}

// ovs-ofctl reaches the switch through the bridge's management socket; a
// switch too busy to accept refuses the connection, and then the command
// has changed nothing, so it is safe to try again.
bool SwitchRefusedConnection(const std::vector<std::string>& argv, const HostOutput& r) {
  // The refusal is recognised by its text in the output. ovs-ofctl writes it to standard error, so
  // the retry depends on with_stderr, which is on by default.
  return !r.Ok() && !argv.empty() && argv[0] == "ovs-ofctl" &&
         r.out.find("failed to connect to socket") != std::string::npos;
}

}  // namespace

HostOutput RunHost(const std::vector<std::string>& argv, const HostOptions& opts) {
  HostOutput r = RunOnce(argv, opts);
  // The pauses are 100, 200 and 400 ms; the next would be 800, above the limit, so the last result
  // is returned after 700 ms of waiting. Any other failure leaves the loop at once, because a
  // command that may have changed something must not be repeated.
  for (auto pause = std::chrono::milliseconds(100); SwitchRefusedConnection(argv, r) && pause <= kMaxSwitchPause;
       pause *= 2) {
    std::this_thread::sleep_for(pause);
    r = RunOnce(argv, opts);
  }
  return r;
}

// Arguments are joined by single blanks without quoting, so an argument that holds blanks cannot
// be told apart and the line is not fit to be run by a shell.
std::string CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

std::unique_lock<std::mutex> LockBridge(const std::string& bridge) {
  std::shared_ptr<std::mutex> mu;
  {
    // This lock covers only the lookup and is released before the wait for the bridge. Held
    // longer, one busy bridge would stall calls for all the others. The bridge mutex is not
    // recursive: a thread that holds a bridge must not ask for it again.
    std::lock_guard<std::mutex> g(bridge_locks_mu);
    auto& slot = bridge_locks[bridge];
    if (!slot) slot = std::make_shared<std::mutex>();
    mu = slot;
  }
  // The map never drops an entry, so the mutex outlives this lock.
  return std::unique_lock<std::mutex>(*mu);
}

Status CheckBridge(const std::string& bridge) {
  // The name is checked first, so a refused name never becomes a command argument.
  if (auto st = CheckLinkName("bridge", bridge); !st.Ok()) return st;
  auto r = RunHost({"ovs-vsctl", "br-exists", bridge});
  if (!r.Ok()) {
    // br-exists answers 2 for a bridge it does not know; anything else is
    // Open vSwitch failing to answer.
    if (r.exit_code == 2) return Status::Failf("bridge \"{}\" does not exist", bridge);
    return Status::Failf("cannot check bridge \"{}\": {}, output: {}", bridge, r.err.Message(), TrimSpace(r.out));
  }
  return Status::OK();
}

Expected<int> OfPort(const std::string& port, bool name_port_in_failure) {
  auto r = RunHost({"ovs-vsctl", "get", "Interface", port, "ofport"});
  if (!r.Ok()) {
    if (name_port_in_failure)
      return Status::Failf("failed to get OF port: {}, portName: {} output: {}", r.err.Message(), port, r.out);
    return Status::Failf("failed to get OF port: {}, output: {}", r.err.Message(), r.out);
  }
  std::string text = TrimSpace(r.out);
  int n = 0;
  // At most nine digits keeps std::stoi within a 32-bit int. "12" gives 12; "-1" and "[]" fail the
  // digit test, and "0" passes it but is refused below.
  bool digits = !text.empty() && text.size() < 10;
  for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) n = std::stoi(text);
  // An interface Open vSwitch could not open has ofport -1 (or [] before
  // it tried): no flow may name it.
  if (!digits || n <= 0) return Status::Failf("invalid OF port number: \"{}\"", text);
  return n;
}

Expected<std::vector<nlohmann::json>> OvsRows(const std::string& table, const std::string& columns,
                                              const std::vector<std::string>& conditions) {
  std::vector<std::string> argv{"ovs-vsctl", "--format=json", "--columns=" + columns,
                                conditions.empty() ? "list" : "find", table};
  argv.insert(argv.end(), conditions.begin(), conditions.end());
  // Standard error stays out because the output is parsed as JSON, and one warning line in it
  // would spoil the document.
  auto r = RunHost(argv, {.with_stderr = false});
  if (!r.Ok())
    return Status::Failf("failed to read table {}: {}, output: {}", table, r.err.Message(), TrimSpace(r.out));
  auto doc = utils::ParseJSONOrDiscarded(r.out);
  // The object test must come first, since indexing another kind of value by key throws. A missing
  // "data" key reads as null and so fails the array test.
  if (!doc.is_object() || !doc["data"].is_array())
    return Status::Failf("failed to read table {}: output: {}", table, r.out);
  std::vector<nlohmann::json> rows;
  for (auto& row : doc["data"])
    if (row.is_array()) rows.push_back(std::move(row));
  return rows;
}

// Values are plain JSON for texts and numbers, and ["uuid", id],
// ["set", [values]] or ["map", [[key, value], ...]] otherwise.
std::string OvsText(const nlohmann::json& value) {
  // For example ["uuid", "ab"] gives "ab" and the number 7 gives "7". Every other shape, an empty
  // set included, gives "", so a caller cannot tell it from an empty text.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_array() && value.size() == 2 && value[0] == "uuid" && value[1].is_string())
    return value[1].get<std::string>();
  return "";
}

// For example ["map", [["container_id", "c1"]]] gives container_id -> c1. A value of another shape
// gives an empty map rather than a failure, and a repeated key keeps its last value.
std::map<std::string, std::string> OvsMap(const nlohmann::json& value) {
  std::map<std::string, std::string> out;
  if (value.is_array() && value.size() == 2 && value[0] == "map" && value[1].is_array())
    for (const auto& kv : value[1])
      if (kv.is_array() && kv.size() == 2) out[OvsText(kv[0])] = OvsText(kv[1]);
  return out;
}

std::vector<std::string> OvsUuids(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array() || value.size() != 2) return out;
  if (value[0] == "uuid") {
    out.push_back(OvsText(value));
  } else if ((value[0] == "set" || value[0] == "map") && value[1].is_array()) {
    for (const auto& item : value[1]) {
      // A map item is a key and value pair, and only its value is searched: ["0", ["uuid", "q"]]
      // passed whole would match no tag and lose q. Set items are passed whole, so ["set",
      // [["uuid", "a"], ["uuid", "b"]]] gives a, then b.
      auto inner = value[0] == "map" && item.is_array() && item.size() == 2 ? OvsUuids(item[1]) : OvsUuids(item);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

Expected<std::vector<OvsInterface>> FindInterfaces(const std::vector<std::string>& conditions) {
  // The column order fixes the indexes used below: row[0] is the name and row[1] the external ids.
  // Change them together.
  auto rows = OvsRows("Interface", "name,external_ids", conditions);
  if (!rows.Ok()) return rows.Err();
  std::vector<OvsInterface> found;
  for (const auto& row : *rows)
    if (row.size() >= 2) found.push_back({OvsText(row[0]), OvsMap(row[1])});
  return found;
}

Status CheckPortOfContainer(const std::string& port, const std::string& container, const std::string& iface) {
  auto found = FindInterfaces({"name=" + port});
  if (!found.Ok()) return found.Err();
  if (found->empty()) return Status::Failf("interface {} not found", port);
  const auto& ids = found->front().external_ids;
  auto owner = ids.find(kContainerIdKey);
  auto inside = ids.find(kContainerIfaceKey);
  // A port without a container id counts as foreign, which is what refuses an uplink. The inner
  // interface is compared only when the caller named one.
  if (owner == ids.end() || owner->second != container ||
      (!iface.empty() && (inside == ids.end() || inside->second != iface))) {
    if (iface.empty()) return Status::Failf("interface {} does not belong to container {}", port, container);
    return Status::Failf("interface {} does not belong to interface {} of container {}", port, iface, container);
  }
  return Status::OK();
}

Expected<std::vector<std::pair<int, std::string>>> ListLinks() {
  auto r = RunHost({"ip", "-o", "link", "show"}, {.with_stderr = false});
  if (!r.Ok()) return Status::Failf("ip link command failed: {}", r.err.Message());
  std::vector<std::pair<int, std::string>> links;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    // A last line without a newline is still read; `at` then moves past the end and stops the
    // loop.
    if (nl == std::string::npos) nl = r.out.size();
    std::string line = r.out.substr(at, nl - at);
    at = nl + 1;
    // "12: name@if11: <...>" or "3: name: <...>"
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    size_t end = line.find(": ", colon + 2);
    if (end == std::string::npos) continue;
    std::string name = line.substr(colon + 2, end - colon - 2);
    // For "12: veth1@if11: <...>" the first colon is at 2 and the second at 14, so the name is the
    // ten characters "veth1@if11", cut here to "veth1".
    if (auto atsign = name.find('@'); atsign != std::string::npos) name.resize(atsign);
    int index = 0;
    bool ok = colon > 0;
    for (size_t i = 0; i < colon; ++i) ok = ok && std::isdigit(static_cast<unsigned char>(line[i]));
    // A line whose index is not plain digits is skipped, not reported. The limit of nine digits
    // keeps std::stoi from overflowing.
    if (!ok || colon > 9) continue;
    index = std::stoi(line.substr(0, colon));
    links.emplace_back(index, name);
  }
  return links;
}

Expected<long> CountFlows(const std::string& bridge) {
  auto r = RunHost({"ovs-ofctl", "dump-aggregate", bridge, "table=0"});
  if (!r.Ok()) return Status::Failf("failed to count flows: {}, output: {}", r.err.Message(), TrimSpace(r.out));
  auto at = r.out.find("flow_count=");
  if (at == std::string::npos) return Status::Failf("failed to count flows: output: {}", TrimSpace(r.out));
  // Skips the 11 characters of "flow_count=". From "42" the loop builds 4, then 42, and stops at
  // the first character that is no digit.
  at += 11;
  long n = 0;
  bool any = false;
  for (; at < r.out.size() && std::isdigit(static_cast<unsigned char>(r.out[at])); ++at) {
    n = n * 10 + (r.out[at] - '0');
    any = true;
  }
  // Tells a real count of 0 from a missing number, which would otherwise read as an empty table.
  if (!any) return Status::Failf("failed to count flows: output: {}", TrimSpace(r.out));
  return n;
}

}  // namespace agent::logic::node_network_whitelist
