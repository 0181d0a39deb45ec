#include "internal/server/service/user/token_check.h"

namespace server::service::user {

errcode::Status SharedUserCheck::Check(uint64_t id) {
  std::unique_lock lock(mu_);
  auto& slot = flights_[id];
  if (!slot) slot = std::make_shared<Flight>();
  std::shared_ptr<Flight> f = slot;
  ++f->waiting;
  // A read under way may have begun before this call: only the next one
  // counts.
  const uint64_t need = f->started + 1;
  while (f->done < need) {
    if (f->running) {
      f->done_cv.wait(lock);
      continue;
    }
    f->running = true;
    const uint64_t mine = ++f->started;
    lock.unlock();
    errcode::Status r;
    try {
      r = read_(id);
    } catch (...) {
      r = errcode::ServerError;
    }
    lock.lock();
    f->result = std::move(r);
    f->done = mine;
    f->running = false;
    f->done_cv.notify_all();
  }
  errcode::Status out = f->result;
  if (--f->waiting == 0) flights_.erase(id);
  return out;
}

}  // namespace server::service::user
