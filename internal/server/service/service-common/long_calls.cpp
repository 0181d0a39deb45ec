/*
 * Offers a task to the pool without blocking and maps each refusal, a null pool included, to one
 * logged TooManyRequests error, so the caller can pass the returned status straight on as its
 * reply.
 */
#include "internal/server/service/service-common/long_calls.h"

#include "pkg/logger/logger.h"

namespace server::service::service_common {

errcode::Error LongCallsFull() {
  return errcode::TooManyRequests.WithDetails(
      "too many long operations (installs, backups, restores) under way on the server, try again later");
}

errcode::Status SubmitLongCall(utils::TaskPool* pool, std::function<void()> task) {
  if (pool && pool->TrySubmit(std::move(task))) return {};
  logger::Errorf("long operation refused: the long-call pool is full (%d waiting)", pool ? pool->Queued() : 0);
  return LongCallsFull();
}

}  // namespace server::service::service_common
