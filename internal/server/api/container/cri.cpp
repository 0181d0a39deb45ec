/*
 * Serves the container life cycle over HTTP by translating each request into one call on a
 * container service built for that request. Handlers read the path, query and body through a Call,
 * stop at the first value that is missing or malformed, and map the service's status to an answer.
 * Two mappings cover most routes: one for operations that start a container and may report image,
 * network or security trouble, and a narrower one for the rest. The command-line routes share a
 * single function that checks a signature and passes on the caller's address instead of a node id.
 */
#include "internal/server/api/container/cri.h"

#include <algorithm>
#include <charconv>

#include "internal/server/api/handler.h"
#include "internal/server/service/auth/signature.h"
#include "internal/server/service/container/cri.h"
#include "pkg/errcode/errcode.h"
#include "pkg/logger/logger.h"
#include "pkg/response/response.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/image.h"
#include "pkg/utils/utils.h"

namespace server::api::container {

namespace svc = service::container;
using errcode::ErrorKind;
using errcode::Status;

namespace {

// Compares codes alone, so an error that has been given details still matches its constant. A
// status without a coded error matches nothing.
bool Is(const Status& st, const errcode::Error& e) {
  const errcode::Error* coded = st.Coded();
  return coded && coded->Code() == e.Code();
}

// A call the node shed under load: the node is busy, whatever the route.
bool FailBusy(Call& call, const Status& st) {
  // True means the answer has been sent and the caller must return. It runs before the other
  // mappings, since they would turn a shed call into a plain ServerError.
  if (!service::service_common::client::IsShed(st)) return false;
  logger::Warnf("node busy: %s", st.Message());
  call.Fail(api::NodeBusy(st));
  return true;
}

// The answers of the life-cycle routes: the few coded errors they name, a
// busy node, and ServerError for everything else.
void FailLifecycle(Call& call, const Status& st, std::initializer_list<const errcode::Error*> answered) {
  // With an empty list, as the list, stop and terminal routes pass, what is not a busy node ends
  // as ServerError, even if it carries a code.
  if (FailBusy(call, st)) return;
  // The status's own error is sent, not the constant it matched, so its details reach the client.
  for (const auto* e : answered)
    if (Is(st, *e)) return call.Fail(*st.Coded());
  logger::Errorf("internal server error: %s", st.Message());
  call.Fail(errcode::ServerError);
}

// Run, restart and upgrade: an image refused, networks that could not be
// made, and a security policy the node could not take (a file it names is
// missing, or the security module refused) are answered as such, with the
// cause in the details.
void FailStart(Call& call, const Status& st) {
  if (FailBusy(call, st)) return;
  // Here the constant is sent, so details carried by the status are left out, unlike in the loop
  // below.
  if (Is(st, errcode::InvalidImageError)) return call.Fail(errcode::InvalidImageError);
  for (const auto* e :
       {&errcode::ContainerNetworkCreateError, &errcode::InvalidPathError, &errcode::SecurityInterfaceError})
    if (Is(st, *e)) {
      // A network that could not be made is answered without a log line here; the other two are
      // logged first.
      if (*e != errcode::ContainerNetworkCreateError) logger::Errorf("internal server error: %s", st.Message());
      return call.Fail(*st.Coded());
    }
  logger::Errorf("internal server error: %s", st.Message());
  call.Fail(errcode::ServerError);
}

// The node id and container name that most routes carry in their path.
struct NodeAndName {
  uint64_t node_id = 0;
  std::string name;
};

std::optional<uint64_t> NodeID(Call& call) { return call.PathID("node_id", "Node ID"); }

// The node id is read before the name, so a path with both wrong is refused for its node id.
// Callers return at once on an empty result and send nothing themselves.
std::optional<NodeAndName> NodeAndNameOf(Call& call) {
  auto id = NodeID(call);
  if (!id) return std::nullopt;
  auto name = call.Path("name", "name");
  if (!name) return std::nullopt;
  return NodeAndName{*id, *name};
}

}  // namespace

// The database, the configuration and the clients are kept as references, so they must outlive
// this object. The hooks are shared, so this object keeps them alive itself.
CRI::CRI(const Deps& deps)
    : db_(*deps.db),
      cfg_(*deps.config),
      clients_(*deps.clients),
      background_(LongCalls(deps)),
      hooks_(deps.container_hooks) {}

// Defined here because the header merely declares the service class, and returning it by value
// needs the full type. The hooks are dereferenced, so they must be set before a request arrives.
svc::Cri CRI::Service() const { return svc::Cri(db_, cfg_, clients_, background_, *hooks_); }

void CRI::InstallContainer(web::Context& c) const {
  Call call(c, "internal server error: %s");
  svc::InstallContainerRequest req;
  if (!call.Bind(req)) return;
  const auto& reserved = cfg_.CriNameList;
  // An exact, case-sensitive match, made before the node id is read: a reserved name is refused
  // with InstallContainerForbidden even when the path's node id is bad.
  if (std::find(reserved.begin(), reserved.end(), req.Name) != reserved.end()) {
    logger::Errorf("bad request: 容器名称不能为%s", req.Name);
    return call.Fail(errcode::InstallContainerForbidden);
  }
  auto id = NodeID(call);
  if (!id) return;
  Status st = Service().InstallContainer(*id, req.ImageName, req.ImageTag, req.Name, req.Description);
  if (st.Ok()) return call.Reply(st);
  // A duplicate is told by its kind, not by a code, so it is picked out before FailLifecycle,
  // which would make it ServerError.
  if (st.Is(ErrorKind::kDuplicate)) {
    logger::Errorf("internal server error: %s", st.Message());
    return call.Fail(errcode::IsExistsError);
  }
  FailLifecycle(call, st, {&errcode::MaxContainerExceedError, &errcode::InvalidParams});
}

const QuerySpec& CRI::ListContainersQuery() {
  // Built from the model's schema on the first call and then reused. Initialisation of a local
  // static is thread-safe, and the reference stays valid for the life of the program.
  static const QuerySpec query_params = ListSpec(storage::db::models::Cri::Schema().def());
  return query_params;
}

const QuerySpec& CRI::GetContainerImageVersV3Query() {
  static const QuerySpec query_params = ListSpec(storage::db::models::Image::Schema().def());
  return query_params;
}

void CRI::ListContainers(web::Context& c) const {
  Call call(c, "internal server error: %s");
  auto id = NodeID(call);
  if (!id) return;
  // The page settings of the configuration and the columns known to the schema bound what a list
  // request may ask for.
  auto q = call.ListQuery(cfg_.Page, ListContainersQuery());
  if (!q) return;
  auto list = Service().ListContainers(*id, *q);
  if (!list) return FailLifecycle(call, list.Err(), {});
  call.Data(*list);
}

void CRI::UpdateContainer(web::Context& c) const {
  Call call(c, "internal server error: %s");
  svc::UpdateContainerRequest req;
  if (!call.Bind(req)) return;
  auto at = NodeAndNameOf(call);
  if (!at) return;
  // The client address goes along with the operations that start a container; stop and uninstall
  // do not pass it.
  Status st = Service().UpdateContainer(at->node_id, at->name, c.ClientIP(), req.ImageName, req.ImageTag);
  if (!st.Ok()) return FailStart(call, st);
  call.Reply(st);
}

void CRI::UninstallContainer(web::Context& c) const {
  Call call(c, "internal server error: %s");
  auto at = NodeAndNameOf(call);
  if (!at) return;
  // Success is also the answer to a repeated DELETE. A not-found that carries a code is not
  // covered by this and goes on to FailLifecycle.
  Status st = Service().UninstallContainer(at->node_id, at->name);
  // A container that is not there is uninstalled already.
  if (!st.Ok() && !st.Coded() && st.Is(ErrorKind::kNotFound)) return call.Reply(Status::OK());
  if (!st.Ok()) return FailLifecycle(call, st, {});
  call.Reply(st);
}

void CRI::RunContainer(web::Context& c) const {
  Call call(c, "internal server error: %s");
  auto at = NodeAndNameOf(call);
  if (!at) return;
  Status st = Service().RunContainer(at->node_id, at->name, c.ClientIP());
  if (!st.Ok()) return FailStart(call, st);
  call.Reply(st);
}

void CRI::StopContainer(web::Context& c) const {
  Call call(c, "internal server error: %s");
  auto at = NodeAndNameOf(call);
  if (!at) return;
  Status st = Service().StopContainer(at->node_id, at->name);
  if (!st.Ok()) return FailLifecycle(call, st, {});
  call.Reply(st);
}

void CRI::RestartContainer(web::Context& c) const {
  Call call(c, "internal server error: %s");
  auto at = NodeAndNameOf(call);
  if (!at) return;
  Status st = Service().RestartContainer(at->node_id, at->name, c.ClientIP());
  if (!st.Ok()) return FailStart(call, st);
  call.Reply(st);
}

void CRI::RemoteTerminal(web::Context& c) const {
  Call call(c, "internal server error: %s");
  auto at = NodeAndNameOf(call);
  if (!at) return;
  auto r = Service().RemoteTerminal(at->node_id, at->name);
  if (!r) return FailLifecycle(call, r.Err(), {});
  call.Data(*r);
}

void CRI::GetContainerImageVersV3(web::Context& c) const {
  Call call(c, "internal server error: %s");
  auto at = NodeAndNameOf(call);
  if (!at) return;
  // The paging and filter query is checked before the service is called, so a bad query costs no
  // lookup.
  auto q = call.ListQuery(cfg_.Page, GetContainerImageVersV3Query());
  if (!q) return;
  auto r = Service().GetContainerImageVersV3(at->node_id, at->name, *q);
  if (!r) return FailLifecycle(call, r.Err(), {});
  call.Data(*r);
}

// Answers with data even when the id is bad, the name is empty or the lookup fails: the response
// then keeps its default value and the reason goes to the debug log. That is why the path values
// are read directly and not through the Call helpers, which would end the request.
void CRI::GetContainerID(web::Context& c) const {
  logger::Infof("Starting GetContainerID API call");
  Call call(c, "internal server error: %s");
  svc::ContainerIDResponse out;
  std::string node_text = c.Param("node_id");
  uint64_t node_id = 0;
  // The whole text must be a number that fits. "12" gives 12; "12a" stops before the "a", so `end`
  // falls short and is refused; an empty, negative or too large value sets `ec`.
  auto [end, ec] = std::from_chars(node_text.data(), node_text.data() + node_text.size(), node_id);
  std::optional<uint64_t> id;
  if (ec == std::errc() && end == node_text.data() + node_text.size()) id = node_id;
  std::string name = c.Param("name");
  // Zero parses well but is refused as a node id.
  if (!id || *id == 0) {
    logger::Debugf("Invalid node ID: %s", c.Param("node_id"));
  } else if (name.empty()) {
    logger::Debugf("Container name is empty");
  } else {
    logger::Debugf("Request received - NodeID: %d, Container: %s", *id, name);
    auto r = Service().GetContainerID(*id, name);
    if (r) {
      logger::Infof("Successfully got container ID: %s for %s", *r, name);
      out.ContainID = *r;
    } else {
      logger::Debugf("Failed to get container ID: %s", r.Message());
    }
  }
  call.Data(out);
}

void CRI::GetCriInfo(web::Context& c) const {
  logger::Infof("Starting GetCriInfoByUUID API call");
  Call call(c, "internal server error: %s");
  std::string text = c.Param("uuid");
  if (text.empty()) {
    logger::Debugf("GetCriInfo Container UUID is empty");
    return call.Fail(errcode::InvalidParams.WithDetails("container UUID is required"));
  }
  // The text is handed over as it came; this handler checks no more than that it is not empty.
  auto r = Service().GetCriInfoByUUID(text);
  if (!r) {
    logger::Debugf("GetCriInfo Failed uuid: %s", text);
    return call.Fail(errcode::ServerError.WithDetails(r.Message()));
  }
  logger::Infof("GetCriInfo Successfully info: %s for %s", r->ContainerID, text);
  call.Data(*r);
}

namespace {

using CliOp = Status (svc::Cri::*)(const std::string&, const std::string&);

// The three command-line routes: the signature first (the login-token step
// has checked it already when it ran), then the name, then the node of the
// source address does the rest.
void Cli(web::Context& c, svc::Cri s, const std::string& code, CliOp op) {
  // The operation arrives as a member pointer, so the signature check and the error mapping stand
  // once for run, stop and restart.
  Call call(c, "命令行启动容器失败，err: %s");
  // The stored flag is looked at first, so a signature already checked is not verified again.
  // Without the flag, the header must pass against the configured access code before the name is
  // even read.
  if (!c.Get<bool>(service::auth::kSignatureChecked) &&
      !service::auth::VerifySignature(c.Header("X-Signature"), code)) {
    logger::Errorf("命令行启动容器，验证密钥失败");
    return call.Fail(errcode::UnauthorizedCliError);
  }
  auto name = call.Path("name", "name");
  if (!name) return;
  Status st = (s.*op)(*name, c.ClientIP());
  if (st.Ok()) return call.Reply(st);
  logger::Errorf("命令行启动容器失败，err: %s", st.Message());
  if (FailBusy(call, st)) return;
  // The constants are sent here, so the detail stays in the log line above. A container that is
  // missing and a level that forbids the command keep their codes; the rest becomes ServerError.
  for (const auto* e : {&errcode::ContainerNotFound, &errcode::CliLevelForbiddenError})
    if (Is(st, *e)) return call.Fail(*e);
  call.Fail(errcode::ServerError);
}

}  // namespace

// The three routes differ in the member pointer alone; a further command needs a service method
// with the same signature.
void CRI::CliRun(web::Context& c) const { Cli(c, Service(), cfg_.CliAccessCode, &svc::Cri::CliRun); }
void CRI::CliStop(web::Context& c) const { Cli(c, Service(), cfg_.CliAccessCode, &svc::Cri::CliStop); }
void CRI::CliRestart(web::Context& c) const { Cli(c, Service(), cfg_.CliAccessCode, &svc::Cri::CliRestart); }

}  // namespace server::api::container
