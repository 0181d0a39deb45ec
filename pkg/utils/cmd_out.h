// The agent's small command helpers and the command line that finds the
// node's own address. Only the agent uses these.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/errcode/status.h"

namespace utils {

// A command's output together with its failure, if any: callers may want
// the output of a command that failed.
struct CmdOutput {
  std::string out;
  errcode::Status err;
};

// Runs the program with the arguments (no shell) and returns standard
// output and standard error together. Failing to start it, or a non-zero
// exit status, is an error; the output is kept.
CmdOutput CmdOutBytes(const std::string& program, const std::vector<std::string>& args);
// The same within a time limit (0: none): a program still running when it
// passes is killed with its process group, and that is an error.
CmdOutput CmdOutBytes(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout);

// CmdOutBytes with white space removed from both ends on success; on failure
// the output is left as it was.
CmdOutput CmdOutTrim(const std::string& program, const std::vector<std::string>& args);

// Runs "sh -c <line>" through CmdOutTrim. A trimmed output that holds a
// blank fails with "output: <output> invalid", since every caller expects a
// single word. Only for fixed command lines of our own.
errcode::Expected<std::string> getByShell(const std::string& line);

// The line that prints the node's address: the first address, without its
// prefix length, of the interface of the first default route (of every
// interface when there is no default route). The metrics replies, alerts
// and security events all carry this one value.
extern const char* const kNodeAddressCommand;

// getByShell(kNodeAddressCommand).
errcode::Expected<std::string> NodeAddress();

}  // namespace utils
