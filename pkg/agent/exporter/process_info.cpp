// The process tree of one container, from "ps -ef" and three "pidstat"
// reports run inside it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <charconv>
#include <map>
#include <set>

#include "pkg/agent/exporter/container_handler.h"
#include "pkg/agent/exporter/lines.h"
#include "pkg/agent/exporter/text.h"

namespace agent::exporter {

namespace {

// Our own sampling commands, which show up in their own reports.
constexpr std::string_view kOwnCommands = "pidstat,ps -ef";
// The command must be a piece of the list, not the list a piece of the command: "ps -ef" and
// "pidstat" match, "pidstat -r" does not.
bool Own(const std::string& command) { return kOwnCommands.find(command) != std::string_view::npos; }

std::vector<std::vector<std::string>> FieldLines(const std::string& output) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : text::Lines(output)) out.push_back(text::Fields(line));
  return out;
}

// Text that is not wholly a number in range gives 0, so "12a" and an overflowing value both do.
int64_t ToInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

double ToDouble(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Rejects trailing text, and also "nan" and "inf", which strtod accepts.
  return !s.empty() && end == s.c_str() + s.size() && std::isfinite(v) ? v : 0;
}

std::string Joined(const std::vector<std::string>& f) { return fmt::format("{}", fmt::join(f, " ")); }

// Appends to `node` the processes whose parent it is, each once, so that a
// report with a process of its own parent or a loop of parents cannot make
// the tree endless.
void Grow(::export_::ProcessDetail& node, const std::map<int64_t, std::vector<int64_t>>& children,
          const std::map<int64_t, ::export_::ProcessDetail>& procs, std::set<int64_t>& placed) {
  auto it = children.find(node.pid());
  if (it == children.end()) return;
  for (int64_t pid : it->second) {
    if (!placed.insert(pid).second) continue;
    auto* child = node.add_children();
    *child = procs.at(pid);
    Grow(*child, children, procs, placed);
  }
}

}  // namespace

std::vector<::export_::ProcessDetail> ProcessTree(const std::string& name, const CommandRunner& run) {
  // The name becomes an argument of docker exec, so it is checked before the first command runs; a
  // bad one gives an empty tree.
  if (!CheckContainerName(name).Ok()) return {};
  auto exec = [&](std::vector<std::string> command) {
    std::vector<std::string> argv{"docker", "exec", name};
    argv.insert(argv.end(), command.begin(), command.end());
    return run(argv, true);
  };

  auto ps = exec({"ps", "-ef"});
  if (!ps.err.Ok()) {
    ErrorLine("Failed to get process info", {{"err", ps.err.Message()}});
    return {};
  }
  bool with_ppid = ps.out.find("PPID") != std::string::npos;
  // The last required field is where the command starts. It may hold blanks, so it is joined from
  // f[7] to the end with a PPID column and from f[6] without one.
  size_t min_fields = with_ppid ? 8 : 7;
  std::map<int64_t, ::export_::ProcessDetail> procs;
  auto ps_lines = FieldLines(ps.out);
  for (size_t i = 1; i < ps_lines.size(); ++i) {
    const auto& f = ps_lines[i];
    if (f.size() < min_fields) continue;
    std::vector<std::string> words(f.begin() + static_cast<long>(min_fields) - 1, f.end());
    std::string command = Joined(words);
    if (Own(command)) continue;
    ::export_::ProcessDetail p;
    p.set_pid(ToInt(f[1]));
    // Without a PPID column each process gets parent 0, and the result is a flat list of roots.
    p.set_ppid(with_ppid ? ToInt(f[2]) : 0);
    p.set_common(command);
    procs[p.pid()] = p;
  }

  // The pidstat reports open with a banner, a blank line and a heading.
  struct Report {
    const char* option;
    const char* failure;
    size_t min_fields;
    bool short_line_fails;  // a short line spoils the whole report
    size_t command_field;
  };
  // Each report fills different fields of the processes that ps listed. A command that fails gives
  // up the whole tree, whichever report it was for.
  const Report reports[] = {
      {"-I", "Failed to get process CPU info", 10, true, 9},
      {"-r", "Failed to get process VyMem info", 9, true, 8},
      {"-d", "Failed to get process Disk info", 8, false, 7},
  };
  for (const auto& rep : reports) {
    auto out = exec({"pidstat", rep.option});
    if (!out.err.Ok()) {
      ErrorLine(rep.failure, {{"err", out.err.Message()}});
      return {};
    }
    auto lines = FieldLines(out.out);
    for (size_t i = 3; i < lines.size(); ++i) {
      const auto& f = lines[i];
      if (f.empty()) continue;
      if (f.size() < rep.min_fields) {
        ErrorLine(rep.failure, {{std::string(rep.option) == "-I" ? "info" : "fields", Joined(f)}});
        // A short line in the -I or -r report discards the tree as well, while one in the -d
        // report is logged and skipped.
        if (rep.short_line_fails) return {};
        continue;
      }
      if (Own(f[rep.command_field])) continue;
      // ps decides which processes exist: one that started after it ran is in a report but not in
      // procs, and is passed over.
      auto it = procs.find(ToInt(f[2]));
      if (it == procs.end()) continue;
      auto& p = it->second;
      if (std::string(rep.option) == "-I") {
        p.set_cpu(Round(ToDouble(f[7])));
      } else if (std::string(rep.option) == "-r") {
        // Kilobytes to megabytes: 2048 becomes 2.
        p.set_mem(Round(ToDouble(f[6]) / 1024));
      } else {
        p.set_disk_read(Round(ToDouble(f[3]) / 1024));
        p.set_disk_write(Round(ToDouble(f[4]) / 1024));
      }
    }
  }

  std::map<int64_t, std::vector<int64_t>> children;
  std::set<int64_t> placed;
  // Roots are marked as placed before the tree grows, and the others are filed under their parent.
  // A process whose parent was not listed goes to neither group and is left out of the result.
  for (const auto& [pid, p] : procs) {
    if (p.ppid() == 0) {
      placed.insert(pid);
    } else if (procs.count(p.ppid())) {
      children[p.ppid()].push_back(pid);
    }
  }
  std::vector<::export_::ProcessDetail> roots;
  for (const auto& [pid, p] : procs) {
    if (p.ppid() != 0) continue;
    roots.push_back(p);
    // Grow fills the copy inside the vector and is done before the next push_back, which may move
    // the elements and end the reference.
    Grow(roots.back(), children, procs, placed);
  }
  return roots;
}

}  // namespace agent::exporter
