#include "internal/server/service/user/token_check.h"

#include <mutex>

namespace server::service::user {

SharedUserCheck::Flight& SharedUserCheck::FlightOf(uint64_t id) {
  {
    std::shared_lock lock(mu_);
    if (auto it = flights_.find(id); it != flights_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  auto& slot = flights_[id];
  if (!slot) slot = std::make_unique<Flight>();
  return *slot;
}

errcode::Status SharedUserCheck::Check(uint64_t id) {
  Flight& f = FlightOf(id);
  // A read under way may have begun before this call: only a later one
  // counts.
  const uint64_t need = f.started.load() + 1;
  for (;;) {
    uint64_t done = f.done.load();
    if (done >= need) return f.answer.load()->status;
    if (!f.running.exchange(true)) {
      // This caller reads. Numbering the read before it begins keeps the
      // promise above: a caller that saw the old count asked before it.
      const uint64_t mine = f.started.fetch_add(1) + 1;
      errcode::Status r;
      try {
        r = read_(id);
      } catch (...) {
        r = errcode::ServerError;
      }
      f.answer.store(std::make_shared<const Flight::Answer>(Flight::Answer{mine, r}));
      f.done.store(mine);
      f.running.store(false);
      f.done.notify_all();
      return r;
    }
    // Someone else reads; sleep until a read finishes. A finish between the
    // load above and this wait changes `done`, so the wait returns at once.
    // The reader may also have stopped without a read of ours (it began
    // before we asked), leaving `running` false: the next turn claims it.
    if (f.done.load() == done && f.running.load()) f.done.wait(done);
  }
}

}  // namespace server::service::user
