// Follows a log file that another program appends to, the way `tail -F`
// does: lines appended after the start are handed out one by one, also
// when the file is truncated in place or renamed away and created anew
// (log rotation). The file is watched with inotify.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "pkg/errcode/status.h"
#include "pkg/utils/fd.h"

namespace audit {

class LogFollower {
 public:
  using LineSink = std::function<void(std::string_view line)>;

  LogFollower() = default;
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Opens the file at its end and starts watching it and its directory.
  // The failure names the step: "Failed to create file watcher: ...",
  // "Failed to open log file: ...", "Failed to seek log file: ...",
  // "Failed to add file to watcher: ...".
  errcode::Status Open(const std::string& path);

  // Hands out lines until Stop is called. Each complete line (without its
  // newline) goes to `sink`; text after the last newline waits for the
  // rest of its line. Returns on Stop only.
  void Run(const LineSink& sink);
  // Makes Run return; safe from any thread, before or during Run.
  void Stop();

 private:
  void ReadNew(const LineSink& sink);
  bool Truncated();
  // The file at the path is not the one we read: finish the old one and go
  // on with the new one from its start.
  void Reopen(const LineSink& sink);
  void Emit(std::string_view data, const LineSink& sink);
  void Flush(const LineSink& sink);

  std::string path_, dir_, name_;
  utils::Fd inotify_, stop_, file_;
  int file_watch_ = -1;
  int dir_watch_ = -1;
  off_t pos_ = 0;
  ino_t inode_ = 0;
  dev_t dev_ = 0;
  std::string partial_;  // text after the last newline
  std::string tail_;     // the last bytes read, ending at pos_
};

}  // namespace audit
