#include "pkg/logger/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/logger/logger.h"

namespace logger {

using errcode::Expected;
using errcode::Status;
using Time = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

namespace {

constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
// A rotation that failed (a full or read-only disk) is tried again after
// this, not before every line.
constexpr auto kRetryRotation = 1min;

// Which local day a time falls on.
int64_t DayOf(Time t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return int64_t{tm.tm_year} * 1000 + tm.tm_yday;
}

Time FromTimespec(const timespec& ts) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

timespec ToTimespec(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Whether `rest`, what follows "<file>-" in a name, is what a rotation
// names its files: the layout's time, ".<n>" when that name was taken,
// ".gz" once compressed. Anything else beside the file is an operator's.
bool RotatedName(const TimeLayout& layout, std::string_view rest) {
  if (rest.ends_with(".gz")) rest.remove_suffix(3);
  if (layout.Matches(rest)) return true;
  auto dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == rest.size()) return false;
  for (char c : rest.substr(dot + 1))
    if (c < '0' || c > '9') return false;
  return layout.Matches(rest.substr(0, dot));
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a full disk: nowhere to put the line
    data.remove_prefix(static_cast<size_t>(w));
  }
}

std::string DefaultLayout(RotationOptions::By by) {
  return by == RotationOptions::By::kDay ? "2006-01-02" : "2006-01-02T15-04-05.000";
}

}  // namespace

Expected<RotatingFilePtr> RotatingFile::Open(std::string path, RotationOptions opts) {
  int fd = ::open(path.c_str(), kOpenFlags, 0644);
  if (fd < 0) return Status::Failf("open log file {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Status failure = Status::Failf("open log file {}: {}", path, std::strerror(errno));
    ::close(fd);
    return failure;
  }
  // A file kept from before belongs to the day of its last line.
  Time last = st.st_size > 0 ? FromTimespec(st.st_mtim) : opts.now();
  return RotatingFilePtr(new RotatingFile(std::move(path), std::move(opts), fd, st.st_size, last));
}

RotatingFile::RotatingFile(std::string path, RotationOptions opts, int fd, int64_t size, Time last_write)
    : path_(std::move(path)),
      dir_([&] {
        auto slash = path_.rfind('/');
        return slash == std::string::npos ? std::string(".") : path_.substr(0, slash == 0 ? 1 : slash);
      }()),
      prefix_(path_.substr(path_.rfind('/') == std::string::npos ? 0 : path_.rfind('/') + 1) + "-"),
      opts_(std::move(opts)),
      name_layout_(opts_.name_layout.empty() ? DefaultLayout(opts_.by) : opts_.name_layout),
      fd_(fd),
      size_(size),
      last_write_(last_write) {
  cleaner_ = std::thread([this] { RunCleaner(); });
}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(clean_mu_);
    stop_ = true;
  }
  clean_cv_.notify_all();
  cleaner_.join();
  ::close(fd_);
}

void RotatingFile::Write(std::string_view lines) {
  std::lock_guard lock(mu_);
  // Read under the lock, so that lines reach the file in the order of
  // their times: a writer that read 23:59:59 before another wrote after
  // midnight would rotate the new day's file away.
  Time now = opts_.now();
  if (RotationDue(now, lines.size())) Rotate(now);
  WriteAll(fd_, lines);
  size_ += static_cast<int64_t>(lines.size());
  last_write_ = now;
}

bool RotatingFile::RotationDue(Time now, size_t bytes) const {
  if (size_ == 0 || now < retry_after_) return false;
  if (opts_.by == RotationOptions::By::kDay) return DayOf(now) != DayOf(last_write_);
  return opts_.max_bytes > 0 && size_ + static_cast<int64_t>(bytes) > opts_.max_bytes;
}

void RotatingFile::Rotate(Time now) {
  const std::string base = path_ + "-" + name_layout_.Format(opts_.by == RotationOptions::By::kDay ? last_write_ : now);
  std::string name = base;
  for (int k = 1; Exists(name) || Exists(name + ".gz"); ++k) name = base + "." + std::to_string(k);
  auto fail = [&](std::string_view step) {
    retry_after_ = now + kRetryRotation;
    Errorf("rotate log file %s: %s: %s", path_, step, std::strerror(errno));
  };
  // The rotated file's time is that of its last line, so that its age
  // counts from there; files rotated within the clock's resolution keep
  // their order all the same. It is set before the file shows under its
  // new name, where the cleaner may read it at once.
  Time stamp = std::max(last_write_, last_rotated_ + 1us);
  timespec times[2] = {{0, UTIME_OMIT}, ToTimespec(stamp)};
  (void)::futimens(fd_, times);
  // The open file keeps its lines through the rename; only once the new
  // file is open do writes move there.
  if (::rename(path_.c_str(), name.c_str()) != 0) return fail("rename");
  int fd = ::open(path_.c_str(), kOpenFlags, 0644);
  if (fd < 0) {
    int err = errno;
    (void)::rename(name.c_str(), path_.c_str());
    errno = err;
    return fail("open");
  }
  last_rotated_ = stamp;
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
  {
    std::lock_guard clean(clean_mu_);
    clean_wanted_ = true;
  }
  clean_cv_.notify_all();
}

bool RotatingFile::WaitForCleanerForTest(std::chrono::milliseconds limit) {
  std::unique_lock lock(clean_mu_);
  return clean_cv_.wait_for(lock, limit, [&] { return !clean_wanted_ && !cleaning_; });
}

void RotatingFile::RunCleaner() {
  std::unique_lock lock(clean_mu_);
  for (;;) {
    clean_cv_.wait(lock, [&] { return stop_ || clean_wanted_; });
    if (stop_) return;
    clean_wanted_ = false;
    cleaning_ = true;
    lock.unlock();
    CleanOnce();
    lock.lock();
    cleaning_ = false;
    clean_cv_.notify_all();
  }
}

void RotatingFile::CleanOnce() {
  struct Rotated {
    std::string path;
    Time time;
    bool compressed;
  };
  auto list = [&] {
    std::vector<Rotated> found;
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return found;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.starts_with(prefix_)) continue;
      std::string_view rest = name.substr(prefix_.size());
      const bool leftover = rest.ends_with(".gz.tmp");
      if (leftover) rest.remove_suffix(4);
      if (!RotatedName(name_layout_, rest)) continue;
      std::string path = dir_ + "/" + std::string(name);
      // Only this thread writes these: one left over was cut short.
      if (leftover) {
        (void)::unlink(path.c_str());
        continue;
      }
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      found.push_back({std::move(path), FromTimespec(st.st_mtim), name.ends_with(".gz")});
    }
    ::closedir(d);
    // Newest first.
    std::sort(found.begin(), found.end(),
              [](const Rotated& a, const Rotated& b) { return a.time != b.time ? a.time > b.time : a.path > b.path; });
    return found;
  };

  std::vector<Rotated> rotated = list();
  if (opts_.compress) {
    bool any = false;
    for (const auto& r : rotated) {
      if (r.compressed) continue;
      if (stop_) return;
      any = Compress(r.path) || any;
    }
    if (any) rotated = list();
  }
  // A hundred years at most: further back than the clock reaches.
  Time oldest = opts_.now() - std::chrono::hours(24) * std::min<int64_t>(opts_.keep_days, 36500);
  for (size_t i = 0; i < rotated.size(); ++i) {
    bool too_many = opts_.max_backups > 0 && i >= static_cast<size_t>(opts_.max_backups);
    bool too_old = opts_.keep_days > 0 && rotated[i].time < oldest;
    if (too_many || too_old) (void)::unlink(rotated[i].path.c_str());
  }
}

bool RotatingFile::Compress(const std::string& plain) {
  const std::string tmp = plain + ".gz.tmp";
  int in = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  gzFile out = ::fstat(in, &st) == 0 ? gzopen(tmp.c_str(), "wbe") : nullptr;
  bool ok = out != nullptr;
  std::vector<char> buf(64 * 1024);
  while (ok) {
    if (stop_) {
      ok = false;
      break;
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = gzwrite(out, buf.data(), static_cast<unsigned>(n)) == n;
  }
  ::close(in);
  if (out && gzclose(out) != Z_OK) ok = false;
  if (ok) {
    // The compressed file keeps the time of its last line.
    timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    (void)::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
    ok = ::rename(tmp.c_str(), (plain + ".gz").c_str()) == 0;
  }
  if (!ok) {
    (void)::unlink(tmp.c_str());
    return false;
  }
  (void)::unlink(plain.c_str());
  return true;
}

}  // namespace logger
