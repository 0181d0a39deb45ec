/*
 * Runs a program by fork and exec with its output in files, and polls for its end. Wait collects
 * the exit status once and keeps it in status_; Signal and the destructor look there first,
 * because the system may give a collected process id to another program.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

namespace testsupport {

Process::Process(const std::vector<std::string>& argv, std::string out_file, std::string err_file,
                 const std::string& cwd)
    : out_file_(std::move(out_file)), err_file_(std::move(err_file)) {
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which outlive the exec. The array is built before
  // the fork, so the child need not allocate memory.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The files are emptied before the program starts, so that nothing a
  // caller reads from them can be left over from an earlier run.
  int out = ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) throw std::runtime_error("cannot create the output files of " + argv[0]);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A child that fails here ends with 126, or 127 if the exec fails, and Wait reports it. _exit
    // keeps it from flushing the test's buffers a second time.
    if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // The test runner may block signals; the program starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
}

Process::~Process() {
  if (!status_) {
    Signal(SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

void Process::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    // Asked before the deadline is checked, so a timeout of zero still makes one check.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::string Process::Out() const { return ReadFile(out_file_); }
std::string Process::Err() const { return ReadFile(err_file_); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The output is read before the exit is checked, so text already written counts even if the
    // program has ended.
    if (Out().find(text) != std::string::npos) return true;
    if (Wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
