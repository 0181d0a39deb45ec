/*
 * Wraps RunCommand in thin layers: CmdOutBytes merges both streams, CmdOutTrim strips a successful
 * result, and getByShell turns that into a single value or a failure. NodeAddress is getByShell on
 * one fixed line.
 */
#include "pkg/utils/cmd_out.h"

#include "pkg/utils/command.h"

namespace utils {

using errcode::Expected;
using errcode::Status;

namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  // Empty or all-blank text stops here, so npos never reaches substr.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

const char* const kNodeAddressCommand =
    "ip addr show $(ip route | awk '/^default/ {print $5; exit}') | awk '/inet/ {print $2; exit}' | cut -d/ -f1";

CmdOutput CmdOutBytes(const std::string& program, const std::vector<std::string>& args) {
  return CmdOutBytes(program, args, std::chrono::milliseconds(0));
}

CmdOutput CmdOutBytes(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv, {.timeout = timeout, .merge_stderr = true});
  if (!r.Ok()) return {"", r.Err()};
  // Output survives only when the program ran; one that could not be started has none.
  if (!r->Success()) return {r->out, Status::Fail(r->ExitText())};
  return {r->out, {}};
}

CmdOutput CmdOutTrim(const std::string& program, const std::vector<std::string>& args) {
  auto r = CmdOutBytes(program, args);
  if (r.err.Ok()) r.out = Trim(r.out);
  return r;
}

Expected<std::string> getByShell(const std::string& line) {
  auto r = CmdOutTrim("sh", {"-c", line});
  if (!r.err.Ok()) return r.err;
  // Merged standard error is checked too, so a warning with blanks fails even at exit status 0.
  // Empty output passes.
  if (r.out.find(' ') != std::string::npos) return Status::Failf("output: {} invalid", r.out);
  return r.out;
}

Expected<std::string> NodeAddress() { return getByShell(kNodeAddressCommand); }

}  // namespace utils
