#include "pkg/utils/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/utils/fd.h"

extern char** environ;

namespace utils {

using errcode::Expected;
using errcode::Status;

std::string CommandResult::ExitText() const {
  if (timed_out) return "signal: killed (time limit reached)";
  if (term_signal != 0) {
    if (term_signal == SIGKILL) return "signal: killed";
    return fmt::format("signal: {}", ::strsignal(term_signal));
  }
  return fmt::format("exit status {}", exit_code);
}

namespace {

bool MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// A child that exits without reading all of its input must not end this
// process with SIGPIPE: the write fails with EPIPE instead, and the signal
// it raised on this thread is taken back before the mask is restored.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t put = ::write(fd, data, size);
  int saved = errno;
  if (put < 0 && saved == EPIPE) {
    timespec now{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return put;
}

}  // namespace

Expected<CommandResult> RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts) {
  if (argv.empty() || argv[0].empty()) return Status::Fail("exec: no command");

  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (!MakePipe(out_r, out_w) || (!opts.merge_stderr && !MakePipe(err_r, err_w)) ||
      (!opts.stdin_data.empty() && !MakePipe(in_r, in_w)))
    return Status::Failf("pipe: {}", std::strerror(errno));

  SpawnAttrs sa;
  if (opts.stdin_data.empty()) {
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&sa.actions, in_r.fd, 0);
  }
  posix_spawn_file_actions_adddup2(&sa.actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&sa.actions, opts.merge_stderr ? out_w.fd : err_w.fd, 2);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, opts.dir.c_str());

  // The child gets default signal handling and an empty mask: servers block
  // SIGINT/SIGTERM in their threads, and that must not leak into children.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setpgroup(&sa.attr, 0);  // own group, so a time-out kills its children too
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  std::vector<char*> envp;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  int rc = ::posix_spawnp(&pid, args[0], &sa.actions, &sa.attr, args.data(), opts.env ? envp.data() : environ);
  if (rc != 0) return Status::Failf("exec: \"{}\": {}", argv[0], std::strerror(rc));

  out_w.Close();
  err_w.Close();
  in_r.Close();

  CommandResult res;
  // Feed standard input first when it fits in the pipe; larger inputs are
  // written alongside the reads below.
  size_t in_off = 0;
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  auto deadline = opts.timeout.count() > 0 ? Clock::now() + opts.timeout : Clock::time_point::max();
  bool killed = false;
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_r.fd >= 0) fds[out_i = n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[err_i = n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[in_i = n++] = {in_w.fd, POLLOUT, 0};
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int r = ::poll(fds, n, wait_ms);
    if (r < 0 && errno != EINTR) break;
    // Whatever poll found: a child that never stops writing always has data
    // ready, and must still end at its limit.
    if (Clock::now() >= deadline) {
      if (!killed) {
        ::kill(-pid, SIGKILL);
        killed = true;
        res.timed_out = true;
        // Give the pipes a moment to drain, then stop waiting for grandchildren
        // that escaped the group and still hold them open.
        deadline = Clock::now() + std::chrono::milliseconds(500);
        continue;
      }
      break;
    }
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        fd.Close();
    };
    drain(out_i, out_r, res.out);
    drain(err_i, err_r, res.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = WriteWithoutSigpipe(in_w.fd, opts.stdin_data.data() + in_off, opts.stdin_data.size() - in_off);
      if (put > 0) in_off += static_cast<size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) in_w.Close();
      if (in_off >= opts.stdin_data.size()) in_w.Close();
    }
  }
  in_w.Close();

  // The program may outlive its pipes; the time limit still holds.
  int status = 0;
  const bool limited = deadline != Clock::time_point::max();
  for (;;) {
    pid_t w = ::waitpid(pid, &status, limited && !killed ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      return Status::Failf("wait: {}", std::strerror(errno));
    }
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
      res.timed_out = true;
    } else {
      ::usleep(5000);
    }
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.term_signal = WTERMSIG(status);
  }
  return res;
}

Expected<CommandResult> RunChecked(const std::vector<std::string>& argv, const CommandOptions& opts) {
  auto r = RunCommand(argv, opts);
  if (!r.Ok()) return r;
  if (!r->Success()) return Status::Fail(r->ExitText());
  return r;
}

}  // namespace utils
