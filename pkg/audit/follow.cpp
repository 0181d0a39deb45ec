#include "pkg/audit/follow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/logger/logger.h"

namespace audit {

namespace {

constexpr size_t kReadBuffer = 4096;
// A line longer than this is handed out in pieces rather than held.
constexpr size_t kMaxLine = 1 << 20;
// The last bytes read, kept to notice a file truncated and refilled.
constexpr size_t kTail = 64;

std::string Errno() { return std::strerror(errno); }

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

errcode::Status LogFollower::Open(const std::string& path) {
  path_ = path;
  auto slash = path.rfind('/');
  dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);

  inotify_ = utils::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  stop_ = utils::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (inotify_.fd < 0 || stop_.fd < 0) return errcode::Status::Failf("Failed to create file watcher: {}", Errno());
  file_ = utils::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file_.fd < 0) return errcode::Status::Failf("Failed to open log file: open {}: {}", path, Errno());
  off_t end = ::lseek(file_.fd, 0, SEEK_END);
  if (end < 0) return errcode::Status::Failf("Failed to seek log file: {}", Errno());
  pos_ = end;
  struct stat st;
  if (::fstat(file_.fd, &st) == 0) {
    inode_ = st.st_ino;
    dev_ = st.st_dev;
  }
  file_watch_ = ::inotify_add_watch(inotify_.fd, path.c_str(), IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF);
  // The directory tells when a new file takes the name after a rotation.
  dir_watch_ = file_watch_ < 0 ? -1 : ::inotify_add_watch(inotify_.fd, dir_.c_str(), IN_CREATE | IN_MOVED_TO);
  if (file_watch_ < 0 || dir_watch_ < 0) return errcode::Status::Failf("Failed to add file to watcher: {}", Errno());
  return {};
}

void LogFollower::Stop() {
  if (stop_.fd < 0) return;
  uint64_t one = 1;
  (void)!::write(stop_.fd, &one, sizeof one);
}

void LogFollower::Run(const LineSink& sink) {
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + 256)];
  for (;;) {
    pollfd fds[2] = {{inotify_.fd, POLLIN, 0}, {stop_.fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logger::Errorf("Watcher error: %s", Errno());
      return;
    }
    if (fds[1].revents) return;
    ssize_t n = ::read(inotify_.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) logger::Errorf("Watcher error: %s", Errno());
      continue;
    }
    bool modified = false, moved = false, created = false;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->mask & IN_Q_OVERFLOW) {
        logger::Errorf("Watcher error: %s", "event queue overflow");
        modified = created = true;
      } else if (ev->wd == file_watch_) {
        if (ev->mask & IN_MODIFY) modified = true;
        if (ev->mask & (IN_MOVE_SELF | IN_DELETE_SELF)) moved = true;
      } else if (ev->wd == dir_watch_ && ev->len > 0 && name_ == ev->name) {
        created = true;
      }
      p += sizeof(inotify_event) + ev->len;
    }
    if (modified || moved || created) ReadNew(sink);
    if (created || moved) Reopen(sink);
  }
}

void LogFollower::ReadNew(const LineSink& sink) {
  if (file_.fd < 0) return;
  if (Truncated()) {
    // The lines written since start again at the file's beginning.
    logger::Infof("log file %s was truncated; reading it from its start", path_);
    Flush(sink);
    pos_ = 0;
    tail_.clear();
  }
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::pread(file_.fd, buf, sizeof buf, pos_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logger::Errorf("Watcher error: read %s: %s", path_, Errno());
      return;
    }
    if (n == 0) return;
    pos_ += n;
    tail_.append(buf, static_cast<size_t>(n));
    if (tail_.size() > kTail) tail_.erase(0, tail_.size() - kTail);
    Emit(std::string_view(buf, static_cast<size_t>(n)), sink);
  }
}

bool LogFollower::Truncated() {
  struct stat st;
  if (::fstat(file_.fd, &st) != 0) return false;
  if (st.st_size < pos_) return true;
  // Truncated and written again past the old end before we looked: the
  // bytes before our position are no longer the ones we read.
  if (tail_.empty()) return false;
  std::string now(tail_.size(), '\0');
  ssize_t n = ::pread(file_.fd, now.data(), now.size(), pos_ - static_cast<off_t>(tail_.size()));
  return n == static_cast<ssize_t>(now.size()) && now != tail_;
}

void LogFollower::Reopen(const LineSink& sink) {
  utils::Fd next(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (next.fd < 0) return;  // not there yet: the directory will tell
  struct stat st;
  if (::fstat(next.fd, &st) != 0 || (st.st_ino == inode_ && st.st_dev == dev_)) return;
  // Whatever reached the old file before it was renamed goes out first.
  ReadNew(sink);
  Flush(sink);
  if (file_watch_ >= 0) ::inotify_rm_watch(inotify_.fd, file_watch_);
  file_ = std::move(next);
  inode_ = st.st_ino;
  dev_ = st.st_dev;
  pos_ = 0;
  tail_.clear();
  file_watch_ = ::inotify_add_watch(inotify_.fd, path_.c_str(), IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF);
  if (file_watch_ < 0) logger::Errorf("Watcher error: watch %s: %s", path_, Errno());
  logger::Infof("log file %s was replaced; following the new one", path_);
  ReadNew(sink);
}

void LogFollower::Emit(std::string_view data, const LineSink& sink) {
  for (;;) {
    auto nl = data.find('\n');
    if (nl == std::string_view::npos) break;
    partial_.append(data.substr(0, nl));
    data.remove_prefix(nl + 1);
    if (auto line = Trim(partial_); !line.empty()) sink(line);
    partial_.clear();
  }
  partial_.append(data);
  if (partial_.size() > kMaxLine) Flush(sink);
}

void LogFollower::Flush(const LineSink& sink) {
  if (auto line = Trim(partial_); !line.empty()) sink(line);
  partial_.clear();
}

}  // namespace audit
