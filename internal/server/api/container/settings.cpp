/*
 * Exposes a container's settings over HTTP: stored options, quota, environment, shared
 * directories, key files, allowed processes and the security mode. Small templates do the repeated
 * work of reading the container from the path, then a row id or a body where the route has one,
 * and pass the values to a lambda that makes one service call. What differs between groups is
 * mainly how failures are reported: ordinary settings go through the Call's own reply, while the
 * security routes use quieter helpers that decide which codes the client may see. The order of the
 * reads decides which error a request with several mistakes gets.
 */
#include "internal/server/api/container/settings.h"

#include <optional>
#include <string>

#include "internal/server/api/handler.h"
#include "internal/server/service/container/settings.h"
#include "pkg/http-common/container_settings.h"
#include "pkg/http-common/node.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/executor.h"

namespace server::api::container {

namespace hc = http_common;
using Service = service::container::Settings;

namespace {

// The log format given to each Call here; it needs its one %s for the error text.
constexpr const char* kInternal = "internal server error: %s";

// The container of the path.
struct Named {
  uint64_t node_id;
  std::string name;
};

// An empty result ends the request: the callers return without sending anything. The node id is
// read first, so it is the one reported when both values are bad.
std::optional<Named> PathContainer(Call& call) {
  auto node = call.PathID("node_id", "Node ID");
  if (!node) return std::nullopt;
  auto name = call.Path("name", "name");
  if (!name) return std::nullopt;
  return Named{*node, std::move(*name)};
}

// Reads the container, then the body.
template <class Req, class Fn>
void WithBody(web::Context& c, const char* log, Fn fn) {
  // The lambda runs before this function returns, so the handlers may capture their locals and
  // `this` by reference. It must send the answer itself, because nothing is sent after it.
  Call call(c, log);
  auto n = PathContainer(call);
  if (!n) return;
  Req req;
  if (!call.Bind(req)) return;
  fn(call, *n, req);
}

// For routes without a body, and for those that must read something else between the path and the
// body.
template <class Fn>
void WithContainer(web::Context& c, const char* log, Fn fn) {
  Call call(c, log);
  auto n = PathContainer(call);
  if (!n) return;
  fn(call, *n);
}

// A bind failure answered without a log line, as the security routes do.
template <class Req>
bool BindQuietly(Call& call, Req& req) {
  // Binds directly and not through Call::Bind, so the log line is left out while the client still
  // gets InvalidParams with the reason.
  errcode::Status st = web::BindJSON(call.Ctx(), req);
  if (st.Ok()) return true;
  call.Fail(errcode::InvalidParams.WithDetails(BindFailureText(st)));
  return false;
}

// The security routes pass a coded failure on as it is and answer any
// other ServerError, without a log line (the service logged what the node
// said).
void PassOn(Call& call, const errcode::Status& st) {
  // A failure without a code loses its text on the way to the client, so whoever needs the cause
  // has to log it before calling this, as EditAccessControl does.
  if (const errcode::Error* coded = st.Coded()) return call.Fail(*coded);
  call.Fail(errcode::ServerError);
}

void SecurityReply(Call& call, const errcode::Status& st) {
  if (!st.Ok()) return PassOn(call, st);
  call.Reply(st);
}

// The security-mode routes answer ServerError for every failure of the
// operation, except the refusals of a request that names another container
// or row than its path.
void ServerErrorUnlessRefused(Call& call, const errcode::Status& st) {
  // Narrower than PassOn: a coded NodeNotFound, for example, would pass through there but becomes
  // ServerError here.
  const errcode::Error* coded = st.Coded();
  if (coded && (*coded == errcode::InvalidParams || *coded == errcode::NotFound)) return call.Fail(*coded);
  call.Fail(errcode::ServerError);
}

// For the security reads: a value is sent as data, a failure goes through the narrower mapping.
template <class T>
void QuietReply(Call& call, const errcode::Expected<T>& r) {
  if (!r) return ServerErrorUnlessRefused(call, r.Err());
  call.Data(*r);
}

// The security bodies: the Docker id, the container and the path must be
// given; a key file needs at least one protection.
bool FieldsGiven(Call& call, const std::string& container_id, const std::string& name, const std::string& path) {
  // Tests for emptiness and nothing more; whether the path or the id makes sense is left to the
  // service. On false the refusal has already been sent.
  if (!container_id.empty() && !name.empty() && !path.empty()) return true;
  call.Fail(errcode::InvalidParams.WithDetails("字段不能为空"));
  return false;
}

bool KeyFileGiven(Call& call, const hc::ContainerKeyFile& f) {
  // FieldsGiven has answered when it returns false, so this returns at once; going on could send a
  // second answer.
  if (!FieldsGiven(call, f.ContainerID, f.Name, f.AbsolutePath)) return false;
  // One flag is enough: delete protection alone passes, as does modify protection alone, and a
  // file with neither is refused.
  if (f.DeleteProtection || f.ModifyProtection) return true;
  call.Fail(errcode::InvalidParams.WithDetails("保护权限不能为空"));
  return false;
}

// Has the same shape as KeyFileGiven, so that either can be given to SecurityChange as its check.
bool ProcGiven(Call& call, const hc::ContainerProc& p) {
  return FieldsGiven(call, p.ContainerID, p.Name, p.AbsolutePath);
}

// A create or update of a key file or process: the path, the row id when
// `row_param` is given, the body, its fields.
template <class Req, class Check, class Fn>
void SecurityChange(web::Context& c, const char* row_param, const char* row_label, Check check, Fn fn) {
  Call call(c, kInternal);
  auto n = PathContainer(call);
  if (!n) return;
  // Stays 0 when `row_param` is null, which is how the create routes call this; their lambdas
  // ignore the value.
  uint64_t row_id = 0;
  if (row_param) {
    auto id = call.PathID(row_param, row_label);
    if (!id) return;
    row_id = *id;
  }
  Req req;
  // The short circuit matters: the fields are checked only after a successful bind, and either
  // failure has sent its own answer.
  if (!BindQuietly(call, req) || !check(call, req)) return;
  fn(call, *n, row_id, req);
}

// A deletion of a key file or process.
template <class Fn>
void SecurityDelete(web::Context& c, const char* row_label, const char* row_param, Fn fn) {
  // The label comes before the parameter name here, the reverse of SecurityChange. Both are plain
  // strings, so swapping them would compile and then look up a path parameter that does not exist.
  Call call(c, kInternal);
  auto n = PathContainer(call);
  if (!n) return;
  auto id = call.PathID(row_param, row_label);
  if (!id) return;
  // The lambda returns the status instead of answering, and the reply is sent in this one place.
  SecurityReply(call, fn(*n, *id));
}

// Used for environment variables and shared directories. The failure status goes whole to the
// Call, while SecurityCreated narrows it through PassOn and answers with another response type.
void Created(Call& call, const errcode::Expected<uint64_t>& r) {
  if (!r) return call.Fail(r.Err());
  call.Data(hc::CreateResponse{*r});
}

void SecurityCreated(Call& call, const errcode::Expected<uint64_t>& r) {
  if (!r) return PassOn(call, r.Err());
  call.Data(hc::SecurityIDResponse{*r});
}

}  // namespace

// ---- stored settings ------------------------------------------------------------------

void CRISettings::UpdateContainerIPC(web::Context& c) const {
  // The pattern of the stored settings: a service built for the call, the node id and name from
  // the path, the new values from the body, and the returned status as the reply.
  WithBody<hc::UpdateContainerIPCRequest>(c, kInternal, [&](Call& call, const Named& n, auto& req) {
    call.Reply(Service(db_, clients_).UpdateContainerIPC(n.node_id, n.name, req.Enable, req.IPCName));
  });
}

void CRISettings::UpdateContainerSoftStop(web::Context& c) const {
  WithBody<hc::UpdateContainerSoftstopRequest>(c, kInternal, [&](Call& call, const Named& n, auto& req) {
    call.Reply(Service(db_, clients_).UpdateContainerSoftStop(n.node_id, n.name, req.Enable, req.Timeout));
  });
}

void CRISettings::UpdateContainerGraphicalLaunch(web::Context& c) const {
  WithBody<hc::UpdateContainerGraphicalLaunchRequest>(c, kInternal, [&](Call& call, const Named& n, auto& req) {
    call.Reply(Service(db_, clients_).UpdateContainerGraphicalLaunch(n.node_id, n.name, req.Enable));
  });
}

void CRISettings::UpdateContainerLevel(web::Context& c) const {
  WithBody<hc::UpdateContainerLevelRequest>(c, kInternal, [&](Call& call, const Named& n, auto& req) {
    call.Reply(Service(db_, clients_).UpdateContainerLevel(n.node_id, n.name, req.Level));
  });
}

void CRISettings::UpdateContainerDescription(web::Context& c) const {
  WithBody<hc::UpdateContainerDescriptionRequest>(c, kInternal, [&](Call& call, const Named& n, auto& req) {
    call.Reply(Service(db_, clients_).UpdateContainerDescription(n.node_id, n.name, req.Description));
  });
}

void CRISettings::EditQuota(web::Context& c) const {
  WithBody<hc::UpdateContainerQuotaRequest>(c, kInternal, [&](Call& call, const Named& n, auto& req) {
    // The request is passed whole, unlike in the handlers above, which pick single fields.
    call.Reply(Service(db_, clients_).EditQuota(n.node_id, n.name, req));
  });
}

void CRISettings::GetQuota(web::Context& c) const {
  WithContainer(c, kInternal, [&](Call& call, const Named& n) {
    auto q = Service(db_, clients_).GetQuota(n.node_id, n.name);
    // A missing record without a code is answered NotFound. One that already carries a code falls
    // through to Reply, so the service's choice stands.
    if (!q && storage::db::IsRecordNotFound(q.Err()) && !q.Err().Coded()) {
      logger::Errorf("not found: %s", q.Message());
      return call.Fail(errcode::NotFound);
    }
    call.Reply(q);
  });
}

void CRISettings::EditAccessControl(web::Context& c) const {
  WithBody<hc::EditAccessControlRequest>(c, kInternal, [&](Call& call, const Named& n, auto& req) {
    errcode::Status st = Service(db_, clients_).EditAccessControl(n.node_id, n.name, req.AccessControl);
    if (st.Ok()) return call.Reply(st);
    // Logged here because PassOn writes nothing and drops the text of a failure without a code.
    logger::Errorf("edit container access control failed: %s", st.Message());
    PassOn(call, st);
  });
}

// ---- environment and shared directories -------------------------------------------------

void CRISettings::CreateEnv(web::Context& c) const {
  WithBody<hc::CreateOrUpdateEnvRequest>(c, kInternal, [&](Call& call, const Named& n, auto& req) {
    // The service returns the new row's id, which Created wraps in the response.
    Created(call, Service(db_, clients_).CreateEnv(n.node_id, n.name, req));
  });
}

void CRISettings::EditEnv(web::Context& c) const {
  // This route reads its body before the row's id.
  WithBody<hc::UpdateEnvRequest>(c, kInternal, [&](Call& call, const Named& n, auto& req) {
    // With a bad body and a bad id together, the body is the one reported, since WithBody has
    // bound it already.
    auto id = call.PathID("env_id", "env_id");
    if (!id) return;
    call.Reply(Service(db_, clients_).EditEnv(n.node_id, *id, n.name, req));
  });
}

void CRISettings::DeleteEnv(web::Context& c) const {
  WithContainer(c, kInternal, [&](Call& call, const Named& n) {
    auto id = call.PathID("env_id", "env_id");
    if (!id) return;
    // The container's name goes along with the row id, so the service can tell which container the
    // row is meant to belong to.
    call.Reply(Service(db_, clients_).DeleteEnv(n.node_id, *id, n.name));
  });
}

void CRISettings::GetEnvList(web::Context& c) const {
  WithContainer(c, kInternal, [&](Call& call, const Named& n) {
    auto envs = Service(db_, clients_).GetEnvList(n.node_id, n.name);
    if (!envs) return call.Fail(envs.Err());
    // The list is moved into the response; `envs` holds nothing useful after this.
    call.Data(hc::GetEnvListResponse{std::move(*envs)});
  });
}

void CRISettings::CreateShareDirectory(web::Context& c) const {
  WithBody<hc::CreateOrUpdateShareDirectoryRequest>(c, kInternal, [&](Call& call, const Named& n, auto& req) {
    Created(call, Service(db_, clients_).CreateShareDirectory(n.node_id, n.name, req));
  });
}

void CRISettings::EditShareDirectory(web::Context& c) const {
  // WithContainer and not WithBody, because the directory's id is read before the body: with both
  // bad, the id is reported, the reverse of EditEnv.
  WithContainer(c, kInternal, [&](Call& call, const Named& n) {
    // The first argument is the parameter's name in the route, the second its label; the two
    // differ here, unlike for env_id.
    auto id = call.PathID("shared_directory_id", "dir_id");
    if (!id) return;
    hc::CreateOrUpdateShareDirectoryRequest req;
    if (!call.Bind(req)) return;
    call.Reply(Service(db_, clients_).EditShareDirectory(n.node_id, *id, n.name, req));
  });
}

void CRISettings::DeleteShareDirectory(web::Context& c) const {
  WithContainer(c, kInternal, [&](Call& call, const Named& n) {
    auto id = call.PathID("shared_directory_id", "dir_id");
    if (!id) return;
    call.Reply(Service(db_, clients_).DeleteShareDirectory(n.node_id, *id, n.name));
  });
}

void CRISettings::GetShareDirectoryList(web::Context& c) const {
  WithContainer(c, kInternal, [&](Call& call, const Named& n) {
    auto dirs = Service(db_, clients_).GetShareDirectoryList(n.node_id, n.name);
    if (!dirs) return call.Fail(dirs.Err());
    call.Data(hc::GetShareDirectoryListResponse{std::move(*dirs)});
  });
}

// ---- key files --------------------------------------------------------------------------

void CRISettings::CreateContainerKeyFile(web::Context& c) const {
  // The two null pointers mean that the path has no row id, so the lambda leaves its third
  // argument unnamed.
  SecurityChange<hc::ContainerKeyFile>(
      c, nullptr, nullptr, KeyFileGiven, [&](Call& call, const Named& n, uint64_t, const hc::ContainerKeyFile& f) {
        SecurityCreated(call, Service(db_, clients_).CreateContainerKeyFile(n.node_id, n.name, f));
      });
}

void CRISettings::UpdateContainerKeyFile(web::Context& c) const {
  SecurityChange<hc::ContainerKeyFile>(
      c, "file_id", "File ID", KeyFileGiven,
      [&](Call& call, const Named& n, uint64_t id, const hc::ContainerKeyFile& f) {
        // The id from the path is passed beside the body, which names a container too; the service
        // gets both and can refuse a mismatch.
        SecurityReply(call, Service(db_, clients_).UpdateContainerKeyFile(n.node_id, n.name, id, f));
      });
}

void CRISettings::DeleteContainerKeyFile(web::Context& c) const {
  SecurityDelete(c, "File ID", "file_id", [&](const Named& n, uint64_t id) {
    return Service(db_, clients_).DeleteContainerKeyFile(n.node_id, n.name, id);
  });
}

void CRISettings::GetContainerKeyFileList(web::Context& c) const {
  WithContainer(c, kInternal, [&](Call& call, const Named& n) {
    // A failed read shows the client InvalidParams or NotFound at most; other failures become
    // ServerError without a detail.
    QuietReply(call, Service(db_, clients_).ListContainerKeyFiles(n.node_id, n.name));
  });
}

// ---- process whitelist ------------------------------------------------------------------

void CRISettings::CreateContainerProc(web::Context& c) const {
  // Differs from the key file route in its check: a process needs the three fields but no
  // protection flag.
  SecurityChange<hc::ContainerProc>(
      c, nullptr, nullptr, ProcGiven, [&](Call& call, const Named& n, uint64_t, const hc::ContainerProc& p) {
        SecurityCreated(call, Service(db_, clients_).CreateContainerProc(n.node_id, n.name, p));
      });
}

void CRISettings::UpdateContainerProc(web::Context& c) const {
  SecurityChange<hc::ContainerProc>(
      c, "proc_id", "Proc ID", ProcGiven, [&](Call& call, const Named& n, uint64_t id, const hc::ContainerProc& p) {
        SecurityReply(call, Service(db_, clients_).UpdateContainerProc(n.node_id, n.name, id, p));
      });
}

void CRISettings::DeleteContainerProc(web::Context& c) const {
  SecurityDelete(c, "Proc ID", "proc_id", [&](const Named& n, uint64_t id) {
    // The status is returned to SecurityDelete, which keeps a coded failure as it is.
    return Service(db_, clients_).DeleteContainerProc(n.node_id, n.name, id);
  });
}

void CRISettings::GetContainerProcList(web::Context& c) const {
  WithContainer(c, kInternal, [&](Call& call, const Named& n) {
    QuietReply(call, Service(db_, clients_).ListContainerProcs(n.node_id, n.name));
  });
}

// ---- security mode ----------------------------------------------------------------------

void CRISettings::GetContainerSecurityMode(web::Context& c) const {
  WithContainer(c, kInternal, [&](Call& call, const Named& n) {
    QuietReply(call, Service(db_, clients_).GetContainerSecurityMode(n.node_id, n.name));
  });
}

void CRISettings::UpdateContainerSecurityMode(web::Context& c) const {
  // Written out instead of using SecurityChange, because no field check applies to this body.
  Call call(c, kInternal);
  auto n = PathContainer(call);
  if (!n) return;
  auto id = call.PathID("mode_id", "Mode ID");
  if (!id) return;
  hc::ContainerSecurityMode req;
  if (!BindQuietly(call, req)) return;
  errcode::Status st = Service(db_, clients_).UpdateContainerSecurityMode(n->node_id, n->name, *id, req);
  // Coded failures other than InvalidParams and NotFound are hidden behind ServerError here, while
  // the key file and process updates let them through.
  if (!st.Ok()) return ServerErrorUnlessRefused(call, st);
  call.Reply(st);
}

}  // namespace server::api::container
