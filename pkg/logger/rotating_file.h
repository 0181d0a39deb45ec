// A log file that is rotated by day or by size, and whose rotated files are
// gzipped and removed by count and by age.
//
// A rotated file takes the name "<file>-<time>": the day its lines were
// written (daily rotation) or the moment it was rotated (size rotation),
// with ".1", ".2", ... added when that name is taken, and ".gz" once it is
// compressed; other files whose names start with "<file>-" (an operator's
// copy) are left alone. Writers only ever rename and open files, under the
// file's lock; compressing and removing old files is the work of a thread
// of the file's own, so a rotation holds up no logging thread for long.
// Every line goes to exactly one file: a rotation that fails keeps writing
// to the file it has.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/errcode/status.h"
#include "pkg/logger/time_layout.h"

namespace logger {

struct RotationOptions {
  enum class By { kDay, kSize };
  By by = By::kDay;
  int64_t max_bytes = 0;    // kSize: a file is rotated before a write takes it past this; 0: never
  int64_t max_backups = 0;  // rotated files kept, the newest; 0: all
  // Rotated files whose last line is older than this many days go; 0: none.
  // Ages are looked at when the file opens and after each rotation, not
  // in between: a file that rotates seldom keeps old files that long.
  int64_t keep_days = 0;
  bool compress = false;  // gzip rotated files
  // The time in a rotated file's name, as a TimeLayout; empty: "2006-01-02"
  // by day, "2006-01-02T15-04-05.000" by size.
  std::string name_layout;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class RotatingFile;
using RotatingFilePtr = std::unique_ptr<RotatingFile>;

class RotatingFile {
 public:
  // Opens `path` for appending (its directory must exist) and starts the
  // cleaner, whose first pass compresses and removes what an earlier
  // process left behind.
  static errcode::Expected<RotatingFilePtr> Open(std::string path, RotationOptions opts);
  // Stops the cleaner at once; a compression it cut short is done again by
  // the next process's first pass.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends whole lines in one write, rotating first when that is due.
  void Write(std::string_view lines);

  // Waits until the cleaner has done all there is; false when `limit`
  // passed first.
  bool WaitForCleanerForTest(std::chrono::milliseconds limit);

 private:
  RotatingFile(std::string path, RotationOptions opts, int fd, int64_t size,
               std::chrono::system_clock::time_point last_write);
  bool RotationDue(std::chrono::system_clock::time_point now, size_t bytes) const;
  void Rotate(std::chrono::system_clock::time_point now);
  void RunCleaner();
  void CleanOnce();
  bool Compress(const std::string& plain);

  const std::string path_;
  const std::string dir_;
  const std::string prefix_;  // the file's name and "-": what rotated files start with
  const RotationOptions opts_;
  const TimeLayout name_layout_;

  std::mutex mu_;
  int fd_;                                                // guarded by mu_
  int64_t size_;                                          // guarded by mu_
  std::chrono::system_clock::time_point last_write_;      // guarded by mu_: the newest line's time (the file's day)
  std::chrono::system_clock::time_point last_rotated_{};  // guarded by mu_: the newest rotated file's time
  std::chrono::system_clock::time_point retry_after_{};   // guarded by mu_: after a failed rotation

  std::mutex clean_mu_;
  std::condition_variable clean_cv_;  // work, stop, or a pass done
  bool clean_wanted_ = true;          // guarded by clean_mu_: the first pass is due at start
  bool cleaning_ = false;             // guarded by clean_mu_
  std::atomic<bool> stop_{false};     // set under clean_mu_; a compression checks it between pieces
  std::thread cleaner_;
};

}  // namespace logger
