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

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "pkg/errcode/status.h"

namespace server::service::user {

class SharedUserCheck {
 public:
  // `read` checks one user id (CheckTokenUser on the pool, in the server).
  explicit SharedUserCheck(std::function<errcode::Status(uint64_t id)> read) : read_(std::move(read)) {}

  errcode::Status Check(uint64_t id);

 private:
  // The reads of one user id. Waiting callers sleep on `done` and leave
  // without taking a lock, so a read that ends wakes a crowd that returns
  // at once instead of queueing on a mutex.
  struct Flight {
    std::atomic<uint64_t> started{0};  // reads begun; a read's number is the count after it began
    std::atomic<uint64_t> done{0};     // number of the newest read that finished
    std::atomic<bool> running{false};  // a read is under way
    struct Answer {
      uint64_t read = 0;
      errcode::Status status;
    };
    std::atomic<std::shared_ptr<const Answer>> answer;  // stored before `done` moves
  };

  Flight& FlightOf(uint64_t id);

  const std::function<errcode::Status(uint64_t)> read_;
  // One entry per user id that has asked; ids come from tokens whose
  // signature held, so the map stays as small as the user table.
  std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::unique_ptr<Flight>> flights_;  // guarded by mu_
};

}  // namespace server::service::user
