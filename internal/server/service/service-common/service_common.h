// The shared database holder that every service type of the server embeds.
#pragma once

#include <atomic>

#include "pkg/errcode/status.h"
#include "pkg/storage/db/engine.h"

namespace server::service::service_common {

struct Common {
  storage::db::DBEngine* DBEngine = nullptr;
};

// The one holder; null until Init has run. Tasks that start before it
// (the audit registrar) poll it, so it is published atomically.
extern std::atomic<Common*> ServiceCommon;

// Opens and prepares the database (NewDBEngine), publishes ServiceCommon and
// starts the audit retention task on a thread of its own, which is stopped
// and joined when the process ends. Later calls do nothing.
errcode::Status Init();

// The pool of the shared holder; nullptr before Init has run.
storage::db::DB* SharedDB();

// Stops the retention task and waits for it.
void Shutdown();

}  // namespace server::service::service_common
