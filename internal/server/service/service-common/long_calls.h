// Agent calls that may last minutes (installs and their image pulls,
// backups, restores) run on a pool of their own, the long-call pool, so
// they never take a worker from the periodic jobs or the other work after
// a reply. The pool is bounded twice: kLongCallWorkers run at once, and at
// most kLongCallQueue more wait for a worker. A long operation that finds
// both full is refused at once (TooManyRequests, saying so), never queued
// without limit and never run on the request's own worker.
#pragma once

#include <cstddef>
#include <functional>

#include "pkg/errcode/status.h"
#include "pkg/utils/task_pool.h"

namespace server::service::service_common {

inline constexpr size_t kLongCallWorkers = 16;
inline constexpr size_t kLongCallQueue = 256;

// The refusal of a long operation when the pool and its queue are full.
errcode::Error LongCallsFull();

// Queues `task` on `pool`; LongCallsFull when it is full or stopping, or
// when there is no pool.
errcode::Status SubmitLongCall(utils::TaskPool* pool, std::function<void()> task);

}  // namespace server::service::service_common
