// The user check of every request that carries a login token, with reads
// shared between requests of the same user.
//
// Every answer comes from a read that started after its request asked, so a
// lock or a deletion is seen by every request that comes after it, exactly as
// if each request read for itself; but requests of one user that ask while a
// read is under way wait for the next read and share it. A browser's burst
// of requests, or a client hammering one route, thus costs a couple of reads
// instead of one each.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "pkg/errcode/status.h"

namespace server::service::user {

class SharedUserCheck {
 public:
  // `read` checks one user id (CheckTokenUser on the pool, in the server).
  explicit SharedUserCheck(std::function<errcode::Status(uint64_t id)> read) : read_(std::move(read)) {}

  errcode::Status Check(uint64_t id);

 private:
  struct Flight {
    std::condition_variable done_cv;
    uint64_t started = 0;  // reads begun for this id
    uint64_t done = 0;     // the last read that finished
    bool running = false;
    int waiting = 0;       // callers holding the entry
    errcode::Status result;
  };

  const std::function<errcode::Status(uint64_t)> read_;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Flight>> flights_;  // guarded by mu_; only ids being asked about
};

}  // namespace server::service::user
