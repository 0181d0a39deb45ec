// What the web API is built from. Start-up makes one Deps, owns everything
// it points to until the HTTPS server has stopped, and builds the router
// from it; each handler group keeps only what it uses. Tests build their
// own, so nothing below the router reads a process-wide variable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/server/api/params.h"
#include "pkg/config/config.h"
#include "pkg/errcode/status.h"
#include "pkg/utils/task_pool.h"
#include "pkg/utils/utils.h"
#include "pkg/web/web.h"

namespace storage::db {
class DB;
}  // namespace storage::db

namespace server::service::service_common {
class Clients;
}  // namespace server::service::service_common
namespace server::service::container {
struct Hooks;
}  // namespace server::service::container
namespace registry {
struct RegistryServer;
class ClientSet;
}  // namespace registry

namespace server::api {

// The check a login token's user gets after the token's signature and
// times passed (that the user still exists and is not locked). A failure
// refuses the request: with its coded error when it carries one, otherwise
// with UnauthorizedTokenError.
using UserCheck = std::function<errcode::Status(uint64_t user_id)>;
// The user check's answer when it is known without waiting (a cached
// status); nullopt when only UserCheck can tell. On an I/O thread the
// login-token step asks this, and hands the request to a worker on nullopt.
using UserPeek = std::function<std::optional<errcode::Status>(uint64_t user_id)>;
// Told of a user whose check may answer otherwise now (deleted, locked,
// unlocked), after the change committed and before the reply; 0 when the id
// is not known.
using UserChanged = std::function<void(uint64_t user_id)>;

// Which recorder writes the audit rows of a route.
enum class Recorder : uint8_t { kGeneric, kImage, kBackup, kMonitor };

// What a route's audit step needs from the route table: its tag (the tag's
// variable name, such as "TagCreateNode"; empty: the route is not audited)
// and the recorder of the tag.
struct AuditSpec {
  std::string_view tag;
  Recorder recorder = Recorder::kGeneric;

  AuditSpec() = default;
  AuditSpec(const char* t) : tag(t) {}  // a generic recorder's tag
  AuditSpec(std::string_view t, Recorder r) : tag(t), recorder(r) {}
  bool Audited() const { return !tag.empty(); }
};

// Makes the audit step of one audited route; it runs directly before the
// route's handler.
using AuditStepFactory = std::function<web::Handler(const AuditSpec&)>;

// Runs a stopped container on its node as the run route does (the
// container life cycle), on behalf of the client at `client_ip`: the last
// step of a restore.
using RunContainerFn =
    std::function<errcode::Status(uint64_t node_id, const std::string& name, const std::string& client_ip)>;

struct Deps;
// The pool of the agent calls that may last minutes.
utils::TaskPool* LongCalls(const Deps& deps);

struct Deps {
  storage::db::DB* db = nullptr;                 // the shared connection pool
  const config::ServerConfig* config = nullptr;  // read-only after start
  utils::Clock clock = utils::SystemNow;         // token times
  utils::TaskPool* background = nullptr;         // work that runs after the reply
  // Agent calls that may last minutes (installs, backups, restores); null:
  // the background pool. See service_common/long_calls.h.
  utils::TaskPool* long_calls = nullptr;
  UserCheck user_check;                                 // the login-token step refuses to build without it
  UserPeek user_peek;                                   // empty: tokens are checked on workers only
  UserChanged user_changed;                             // empty: nobody needs to know
  AuditStepFactory audit;                               // empty: no route is audited
  service::service_common::Clients* clients = nullptr;  // the agent connection cache
  // The image registry: its v2 API and Harbor's management API.
  std::shared_ptr<const registry::RegistryServer> registry;
  std::shared_ptr<const registry::ClientSet> harbor;
  // The network and volume steps around a container's runs; empty: none.
  std::shared_ptr<const service::container::Hooks> container_hooks;
  RunContainerFn run_container;  // empty: a restored container stays stopped
};

inline utils::TaskPool* LongCalls(const Deps& deps) { return deps.long_calls ? deps.long_calls : deps.background; }

}  // namespace server::api
