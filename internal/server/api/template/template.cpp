/*
 * Turns HTTP requests about templates and their child lists into calls of the template service,
 * and the results into replies. Most handlers go through WithID, WithBody or WithChild, which
 * build a Call with the route's log format, parse the path ids, bind the body and run the
 * handler's lambda, stopping at the first step that fails. Results leave through call.Reply as the
 * service gives them, or through ReplyAs and its shorthands Created and Switch when they belong in
 * a named member. Some handlers also test the request or translate an error kind first.
 * ExportTemplate writes a raw document instead, named by ContentDisposition.
 */
#include "internal/server/api/template/template.h"

#include <type_traits>

#include "internal/server/api/handler.h"
#include "internal/server/service/template/template.h"
#include "pkg/http-common/template.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/template.h"
#include "pkg/web/escape.h"

namespace server::api::template_ {

namespace hc = http_common;
namespace svc = service::template_;
using errcode::ErrorKind;
using errcode::Expected;

// Gives the same name in two forms: a plain one built byte by byte, and the whole name escaped.
// Two Chinese characters of three bytes each, followed by .conf, become __.conf in the plain form.
// An empty name is no error and yields an empty quoted filename.
std::string ContentDisposition(std::string_view filename) {
  // Clients that read only filename get a plain ASCII name; escapes inside
  // the quoted-string are left out, since many clients do not undo them.
  std::string plain;
  for (size_t i = 0; i < filename.size(); ++i) {
    // The cast matters where char is signed: a byte such as 0xE6 would be negative there, miss the
    // test against 0x80 and be caught by the one below 0x20, so that one character of three bytes
    // would turn into three underscores.
    unsigned char ch = static_cast<unsigned char>(filename[i]);
    // The inner loop moves i past the bytes of the form 10xxxxxx, and the outer ++i then steps to
    // the next character. A sequence cut off at the end of the name still gives one underscore,
    // because i + 1 is checked before it is read.
    if (ch >= 0x80) {
      // One "_" per character: skip the continuation bytes.
      while (i + 1 < filename.size() && (static_cast<unsigned char>(filename[i + 1]) & 0xC0) == 0x80) ++i;
      plain += '_';
    } else if (ch < 0x20 || ch == 0x7F || ch == '"' || ch == '\\') {
      // A quote would end the quoted-string early, a backslash would begin an escape, and a CR or
      // LF would break the header line. These are single bytes, so the length stays the same: a"b
      // becomes a_b.
      plain += '_';
    } else {
      plain += static_cast<char>(ch);
    }
  }
  // The escaped form is made from the untouched filename, not from plain, so characters that
  // became underscores above are still there for clients that read filename*.
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + web::QueryEscape(filename);
}

namespace {

// The steps every template route shares: the template id of the path, then
// the child id and the body where the route has them.
template <class Fn>
void WithID(web::Context& c, const char* log, Fn fn) {
  // The Call lives in this frame, and fn runs before the frame ends. That is why the lambdas may
  // capture by reference; an fn that kept the Call for later work would be left with a dangling
  // reference.
  Call call(c, log);
  auto id = call.PathID("id", "ID");
  // Nothing is answered here for a bad id; that is left to PathID. The body is not bound and the
  // service is not reached.
  if (!id) return;
  fn(call, *id);
}

// Req stands first because the caller has to name it, while Fn is deduced from the lambda. The id
// is parsed before the body, so a request that is wrong in both stops at the id.
template <class Req, class Fn>
void WithBody(web::Context& c, const char* log, Fn fn) {
  WithID(c, log, [&](Call& call, uint64_t id) {
    Req req;
    // fn runs only after a successful Bind, so tests inside the lambdas, such as the one for an
    // empty path in CreateProcess, work on bound values.
    if (!call.Bind(req)) return;
    fn(call, id, req);
  });
}

// Req void: a route without a body.
template <class Req, class Fn>
void WithChild(web::Context& c, const char* log, const char* param, const char* label, Fn fn) {
  // The order is template id, child id, body. param must match the placeholder in the route's
  // path, while label is handed to PathID beside it.
  WithID(c, log, [&](Call& call, uint64_t id) {
    auto child = call.PathID(param, label);
    if (!child) return;
    // The choice has to fall at compile time: a variable of type void cannot be declared, and the
    // lambdas of the delete routes take three arguments instead of four. The branch not taken is
    // not instantiated, which lets both kinds of route share this helper.
    if constexpr (std::is_void_v<Req>) {
      fn(call, id, *child);
    } else {
      Req req;
      if (!call.Bind(req)) return;
      fn(call, id, *child, req);
    }
  });
}

// The service's value as the named member of a reply record.
template <class Resp, class T, class M>
void ReplyAs(Call& call, const Expected<T>& r, M Resp::*member) {
  // A failed result has to leave before *r is read below, since it holds no value. The pointer to
  // member picks the field to fill: ListEnv, for instance, passes GetEnvListResponse::Envs, so
  // another list reply needs a response type but no new helper.
  if (!r) return call.Fail(r.Err());
  Resp out;
  out.*member = *r;
  call.Data(out);
}

// A new id of 12 is answered as a CreateResponse whose ID is 12. Failures are handled in ReplyAs,
// so a handler may pass r on unchecked once it has dealt with the error kinds it answers
// differently.
void Created(Call& call, const Expected<uint64_t>& r) { ReplyAs(call, r, &hc::CreateResponse::ID); }
// A switch that is off is a normal answer, Enable false. Failure is told by the Expected, not by
// the bool inside it, so the two cannot be confused.
void Switch(Call& call, const Expected<bool>& r) { ReplyAs(call, r, &hc::TemplateSwitchResponse::Enable); }

// A volume that a route would make or change may not look like the root
// volume.
bool VolumeNameAllowed(Call& call, const hc::CreateOrUpdateVolumeRequest& req) {
  if (!svc::UsesRootVolumeName(req.VolumeName, req.Endpoint)) return true;
  logger::Errorf("container name and endpoint cannot be used");
  // The failure is answered here, so a caller that gets false must return at once, without a
  // second answer and without calling the service.
  call.Fail(errcode::InvalidParams.WithDetails("System volume name and endpoint cannot be used"));
  return false;
}

}  // namespace

// ---- the template itself -----------------------------------------------------------

const QuerySpec& Template::ListTemplatesQuery() {
  // Built on the first call and shared by later ones; C++ makes this first construction
  // thread-safe, and the returned reference stays valid while requests are served. No alert
  // conditions and no renamed filters are asked for.
  static const QuerySpec query_params = ListSpec(storage::db::models::Template::Schema().def());
  return query_params;
}

void Template::ListTemplates(web::Context& c) const {
  Call call(c, "list templates failed: %s");
  // The page settings come from the configuration, the permitted filters from the declaration
  // above. When no query comes back, the handler ends without an answer of its own and the
  // database is not asked.
  auto q = call.ListQuery(cfg_.Page, ListTemplatesQuery());
  if (!q) return;
  call.Reply(svc::Template(db_).ListTemplates(*q));
}

void Template::CreateTemplate(web::Context& c) const {
  Call call(c, "create template failed: %s");
  hc::CreateTemplateRequest req;
  if (!call.Bind(req)) return;
  auto r = svc::Template(db_).CreateTemplate(req);
  // Only a duplicate is translated, into the error that tells the client the name is taken. Any
  // other failure falls through to Created, which answers it with the service's own error.
  if (!r && r.Err().Is(ErrorKind::kDuplicate)) {
    logger::Errorf("template name already exists: %s", req.Name);
    return call.Fail(errcode::IsExistsError);
  }
  Created(call, r);
}

void Template::UpdateTemplate(web::Context& c) const {
  WithBody<hc::UpdateTemplateDescRequest>(c, "update template failed: %s", [&](Call& call, uint64_t id, auto& req) {
    call.Reply(svc::Template(db_).UpdateTemplate(id, req));
  });
}

void Template::DeleteTemplate(web::Context& c) const {
  WithID(c, "delete template failed: %s", [&](Call& call, uint64_t id) {
    errcode::Status st = svc::Template(db_).DeleteTemplate(id);
    // The service's message goes to the log, while the client gets the plain NotFound without it.
    // Success and the other failures share the Reply below, so the return here is needed to avoid
    // answering twice.
    if (st.Is(ErrorKind::kNotFound)) {
      logger::Errorf("template not found: %s", st.Message());
      return call.Fail(errcode::NotFound);
    }
    call.Reply(st);
  });
}

void Template::UpdateTemplateSoftStop(web::Context& c) const {
  WithBody<hc::UpdateTemplateSoftStopRequest>(c, "update template softstop failed: %s",
                                              [&](Call& call, uint64_t id, auto& req) {
                                                // The service receives the bare Timeout as it was
                                                // bound, not the request record.
                                                call.Reply(svc::Template(db_).UpdateTemplateSoftStop(id, req.Timeout));
                                              });
}

void Template::UpdateTemplateGraphicalLaunch(web::Context& c) const {
  // TemplateSwitchRequest is the body of the on/off routes from here down to
  // UpdateNetworkProcessWhiteListMode. They differ in the service method they call, so a change to
  // that record reaches all of them.
  WithBody<hc::TemplateSwitchRequest>(c, "update template graphical launch failed: %s",
                                      [&](Call& call, uint64_t id, auto& req) {
                                        call.Reply(svc::Template(db_).UpdateTemplateGraphicalLaunch(id, req.Enable));
                                      });
}

void Template::UpdateTemplateLevel(web::Context& c) const {
  WithBody<hc::UpdateTemplateLevelRequest>(
      c, "update template level failed: %s",
      [&](Call& call, uint64_t id, auto& req) { call.Reply(svc::Template(db_).UpdateTemplateLevel(id, req.Level)); });
}

void Template::UpdateTemplateQuota(web::Context& c) const {
  // The whole request is handed over, unlike the level above, so a field added to the record
  // reaches the service without a change here.
  WithBody<hc::UpdateTemplateQuotaRequest>(
      c, "update template quota failed: %s",
      [&](Call& call, uint64_t id, auto& req) { call.Reply(svc::Template(db_).UpdateTemplateQuota(id, req)); });
}

void Template::GetTemplateQuota(web::Context& c) const {
  // The result goes to Reply without a wrapper, so the service's own type decides the shape of the
  // answer. GetHa works the same way.
  WithID(c, "get template quota failed: %s",
         [&](Call& call, uint64_t id) { call.Reply(svc::Template(db_).GetTemplateQuota(id)); });
}

void Template::UpdateTemplateAccessControl(web::Context& c) const {
  WithBody<hc::TemplateSwitchRequest>(c, "update template access control failed: %s",
                                      [&](Call& call, uint64_t id, auto& req) {
                                        call.Reply(svc::Template(db_).UpdateTemplateAccessControl(id, req.Enable));
                                      });
}

void Template::UpdateIPC(web::Context& c) const {
  WithBody<hc::UpdateTemplateIPCRequest>(c, "update template ipc failed: %s", [&](Call& call, uint64_t id, auto& req) {
    call.Reply(svc::Template(db_).UpdateTemplateIPC(id, req));
  });
}

void Template::UpdateHa(web::Context& c) const {
  WithBody<hc::UpdateTemplateHaRequest>(c, "update ha failed: %s", [&](Call& call, uint64_t id, auto& req) {
    call.Reply(svc::Template(db_).UpdateHa(id, req));
  });
}

void Template::GetHa(web::Context& c) const {
  WithID(c, "get ha failed: %s", [&](Call& call, uint64_t id) { call.Reply(svc::Template(db_).GetTemplateHa(id)); });
}

void Template::UpdateDebug(web::Context& c) const {
  WithBody<hc::TemplateSwitchRequest>(c, "update debug failed: %s", [&](Call& call, uint64_t id, auto& req) {
    call.Reply(svc::Template(db_).UpdateDebug(id, req.Enable));
  });
}

void Template::GetDebug(web::Context& c) const {
  // The service returns a bare bool here, so Switch wraps it. The reply then carries Enable, the
  // same member that UpdateDebug reads from its request.
  WithID(c, "get debug failed: %s", [&](Call& call, uint64_t id) { Switch(call, svc::Template(db_).GetDebug(id)); });
}

void Template::UpdateProcessMode(web::Context& c) const {
  WithBody<hc::TemplateSwitchRequest>(c, "update process mode failed: %s", [&](Call& call, uint64_t id, auto& req) {
    call.Reply(svc::Template(db_).UpdateProcessMode(id, req.Enable));
  });
}

void Template::GetProcessMode(web::Context& c) const {
  WithID(c, "get process mode failed: %s",
         [&](Call& call, uint64_t id) { Switch(call, svc::Template(db_).GetProcessMode(id)); });
}

void Template::UpdateKeyFileMode(web::Context& c) const {
  WithBody<hc::TemplateSwitchRequest>(c, "update key file mode failed: %s", [&](Call& call, uint64_t id, auto& req) {
    call.Reply(svc::Template(db_).UpdateKeyFileMode(id, req.Enable));
  });
}

void Template::GetKeyFileMode(web::Context& c) const {
  WithID(c, "get key file mode failed: %s",
         [&](Call& call, uint64_t id) { Switch(call, svc::Template(db_).GetKeyFileMode(id)); });
}

void Template::UpdateNetworkProcessWhiteListMode(web::Context& c) const {
  WithBody<hc::TemplateSwitchRequest>(
      c, "update network process white list mode failed: %s", [&](Call& call, uint64_t id, auto& req) {
        call.Reply(svc::Template(db_).UpdateNetworkProcessWhiteListMode(id, req.Enable));
      });
}

void Template::GetNetworkProcessWhiteListMode(web::Context& c) const {
  WithID(c, "get network process white list mode failed: %s",
         [&](Call& call, uint64_t id) { Switch(call, svc::Template(db_).GetNetworkProcessWhiteListMode(id)); });
}

void Template::ListAllIpc(web::Context& c) const {
  // This list is not bound to one template, so there is no path id to parse and the Call is built
  // directly.
  Call call(c, "list all ipc failed: %s");
  ReplyAs(call, svc::Template(db_).ListAllIpc(), &hc::ListAllIpcResponse::All);
}

void Template::ExportTemplate(web::Context& c) const {
  WithID(c, "export template failed: %s", [&](Call& call, uint64_t id) {
    auto r = svc::Template(db_).ExportTemplate(id);
    // The failure is answered through the Call, but success bypasses it below: the client gets the
    // document itself as the body, not a reply record.
    if (!r) return call.Fail(r.Err());
    // The header must be set before the body is written, and the name is read before the document
    // is moved out of r. A template named web is offered for saving as web.conf.
    c.SetHeader("Content-Disposition", ContentDisposition(r->name + ".conf"));
    c.WriteBody(200, "text/conf", std::move(r->document));
  });
}

void Template::ImportTemplate(web::Context& c) const {
  Call call(c, "import template failed: %s");
  hc::ImportTemplateRequest req;
  if (!call.Bind(req)) return;
  auto r = svc::Template(db_).ImportTemplate(req);
  if (!r) {
    const errcode::Status& st = r.Err();
    // A taken name gets the same answer as in CreateTemplate, and the return keeps it from being
    // logged again by the line for coded errors.
    if (st.Is(ErrorKind::kDuplicate)) {
      logger::Errorf("template name already exists: ");
      return call.Fail(errcode::IsExistsError);
    }
    // A refused document is answered with its reason; it is logged too,
    // since nothing of it was stored.
    if (st.Coded()) logger::Errorf("import template failed: %s", st.Message());
  }
  Created(call, r);
}

// ---- the child lists ----------------------------------------------------------------

void Template::ListEnv(web::Context& c) const {
  WithID(c, "list env failed: %s", [&](Call& call, uint64_t id) {
    // The list is put into a member of a record instead of being the reply itself. The other child
    // lists below follow the same pattern, each with its own response type.
    ReplyAs(call, svc::Template(db_).ListEnv(id), &hc::GetEnvListResponse::Envs);
  });
}

void Template::CreateEnv(web::Context& c) const {
  WithBody<hc::CreateOrUpdateEnvRequest>(c, "create env failed: %s", [&](Call& call, uint64_t id, auto& req) {
    // The path id names the parent template; the id in the reply is that of the new child, which a
    // client needs for the update and delete routes.
    Created(call, svc::Template(db_).CreateEnv(id, req));
  });
}

void Template::UpdateEnv(web::Context& c) const {
  // Both ids are passed on, so the service can tell which template the child is meant to belong
  // to.
  WithChild<hc::CreateOrUpdateEnvRequest>(c, "update env failed: %s", "env_id", "EnvID",
                                          [&](Call& call, uint64_t id, uint64_t child, auto& req) {
                                            call.Reply(svc::Template(db_).UpdateEnv(id, child, req));
                                          });
}

void Template::DeleteEnv(web::Context& c) const {
  // With Req void no body is bound, so a delete request needs nothing beyond its two path ids.
  WithChild<void>(c, "delete env failed: %s", "env_id", "EnvID", [&](Call& call, uint64_t id, uint64_t child) {
    call.Reply(svc::Template(db_).DeleteEnv(id, child));
  });
}

void Template::ListShareDirectory(web::Context& c) const {
  WithID(c, "list share directory failed: %s", [&](Call& call, uint64_t id) {
    ReplyAs(call, svc::Template(db_).ListShareDirectory(id), &hc::GetShareDirectoryListResponse::ShareDirectories);
  });
}

void Template::CreateShareDirectory(web::Context& c) const {
  WithBody<hc::CreateOrUpdateShareDirectoryRequest>(
      c, "create share directory failed: %s",
      [&](Call& call, uint64_t id, auto& req) { Created(call, svc::Template(db_).CreateShareDirectory(id, req)); });
}

void Template::UpdateShareDirectory(web::Context& c) const {
  // The placeholder is spelled shared_directory_id, unlike the ShareDirectory used in the other
  // names here. Update and delete must both use this spelling to find the id in the path.
  WithChild<hc::CreateOrUpdateShareDirectoryRequest>(
      c, "update share directory failed: %s", "shared_directory_id", "ShareDirectoryID",
      [&](Call& call, uint64_t id, uint64_t child, auto& req) {
        call.Reply(svc::Template(db_).UpdateShareDirectory(id, child, req));
      });
}

void Template::DeleteShareDirectory(web::Context& c) const {
  WithChild<void>(
      c, "delete share directory failed: %s", "shared_directory_id", "ShareDirectoryID",
      [&](Call& call, uint64_t id, uint64_t child) { call.Reply(svc::Template(db_).DeleteShareDirectory(id, child)); });
}

void Template::ListNetwork(web::Context& c) const {
  WithID(c, "list network failed: %s", [&](Call& call, uint64_t id) {
    ReplyAs(call, svc::Template(db_).ListNetwork(id), &hc::GetNetworkListResponse::Networks);
  });
}

void Template::CreateNetwork(web::Context& c) const {
  WithBody<hc::CreateOrUpdateNetworkRequest>(c, "create network failed: %s", [&](Call& call, uint64_t id, auto& req) {
    // Kept in a variable because it is examined twice: here for the duplicate, then in Created for
    // success or any other failure.
    auto r = svc::Template(db_).CreateNetwork(id, req);
    // The name or the address is taken in this template.
    if (!r && r.Err().Is(ErrorKind::kDuplicate)) {
      logger::Errorf("network name already exists: %s", req.Name);
      return call.Fail(errcode::IsExistsError);
    }
    Created(call, r);
  });
}

void Template::UpdateNetwork(web::Context& c) const {
  WithChild<hc::CreateOrUpdateNetworkRequest>(c, "update network failed: %s", "network_id", "NetworkID",
                                              [&](Call& call, uint64_t id, uint64_t child, auto& req) {
                                                call.Reply(svc::Template(db_).UpdateNetwork(id, child, req));
                                              });
}

void Template::DeleteNetwork(web::Context& c) const {
  WithChild<void>(
      c, "delete network failed: %s", "network_id", "NetworkID",
      [&](Call& call, uint64_t id, uint64_t child) { call.Reply(svc::Template(db_).DeleteNetwork(id, child)); });
}

void Template::ListKeyFile(web::Context& c) const {
  WithID(c, "list key file failed: %s", [&](Call& call, uint64_t id) {
    ReplyAs(call, svc::Template(db_).ListKeyFiles(id), &hc::GetKeyFileListResponse::KeyFiles);
  });
}

void Template::CreateKeyFile(web::Context& c) const {
  WithBody<hc::CreateOrUpdateKeyFileRequest>(c, "create key file failed: %s", [&](Call& call, uint64_t id, auto& req) {
    // Both tests run before the service call, so a refused request creates nothing. The path comes
    // first: a request with neither path nor protection is answered for the path.
    if (req.AbsolutePath.empty()) return call.Fail(errcode::InvalidParams.WithDetails("字段不能为空"));
    // One protection is enough. Delete without modify passes, as does modify without delete; only
    // an entry with both off, which would protect nothing, is refused.
    if (!req.DeleteProtection && !req.ModifyProtection)
      return call.Fail(errcode::InvalidParams.WithDetails("保护权限不能为空"));
    Created(call, svc::Template(db_).CreateKeyFile(id, req));
  });
}

void Template::UpdateKeyFile(web::Context& c) const {
  WithChild<hc::CreateOrUpdateKeyFileRequest>(c, "update key file failed: %s", "key_file_id", "KeyFileID",
                                              [&](Call& call, uint64_t id, uint64_t child, auto& req) {
                                                call.Reply(svc::Template(db_).UpdateKeyFile(id, child, req));
                                              });
}

void Template::DeleteKeyFile(web::Context& c) const {
  WithChild<void>(
      c, "delete key file failed: %s", "key_file_id", "KeyFileID",
      [&](Call& call, uint64_t id, uint64_t child) { call.Reply(svc::Template(db_).DeleteKeyFile(id, child)); });
}

void Template::ListProcess(web::Context& c) const {
  WithID(c, "list process failed: %s", [&](Call& call, uint64_t id) {
    ReplyAs(call, svc::Template(db_).ListProcesses(id), &hc::GetProcessListResponse::Processes);
  });
}

void Template::CreateProcess(web::Context& c) const {
  WithBody<hc::CreateOrUpdateProcessRequest>(c, "create process failed: %s", [&](Call& call, uint64_t id, auto& req) {
    // An empty path is refused before the service is called. There is no second test as for key
    // files, since nothing else in the body is examined here.
    if (req.AbsolutePath.empty()) return call.Fail(errcode::InvalidParams.WithDetails("字段不能为空"));
    Created(call, svc::Template(db_).CreateProcess(id, req));
  });
}

void Template::UpdateProcess(web::Context& c) const {
  WithChild<hc::CreateOrUpdateProcessRequest>(c, "update process failed: %s", "process_id", "ProcessID",
                                              [&](Call& call, uint64_t id, uint64_t child, auto& req) {
                                                call.Reply(svc::Template(db_).UpdateProcess(id, child, req));
                                              });
}

void Template::DeleteProcess(web::Context& c) const {
  WithChild<void>(
      c, "delete process failed: %s", "process_id", "ProcessID",
      [&](Call& call, uint64_t id, uint64_t child) { call.Reply(svc::Template(db_).DeleteProcess(id, child)); });
}

void Template::ListNetworkWhiteList(web::Context& c) const {
  WithID(c, "list network white list failed: %s", [&](Call& call, uint64_t id) {
    ReplyAs(call, svc::Template(db_).ListNetworkWhiteList(id), &hc::GetNetworkWhiteListResponse::Whitelists);
  });
}

void Template::CreateNetworkWhiteList(web::Context& c) const {
  // The same record is the body of the update route below, so a field added for one is accepted by
  // the other too.
  WithBody<hc::ContainerNetworkWhiteList>(
      c, "create network white list failed: %s",
      [&](Call& call, uint64_t id, auto& req) { Created(call, svc::Template(db_).CreateNetworkWhiteList(id, req)); });
}

void Template::UpdateNetworkWhiteList(web::Context& c) const {
  WithChild<hc::ContainerNetworkWhiteList>(c, "update network white list failed: %s", "whitelist_id",
                                           "Network whitelist ID",
                                           [&](Call& call, uint64_t id, uint64_t child, auto& req) {
                                             call.Reply(svc::Template(db_).UpdateNetworkWhiteList(id, child, req));
                                           });
}

void Template::DeleteNetworkWhiteList(web::Context& c) const {
  // whitelist_id finds the value in the path; the longer text is merely the label handed to
  // PathID.
  WithChild<void>(c, "delete network white list failed: %s", "whitelist_id", "Network whitelist ID",
                  [&](Call& call, uint64_t id, uint64_t child) {
                    call.Reply(svc::Template(db_).DeleteNetworkWhiteList(id, child));
                  });
}

void Template::ListNetworkProcessWhiteList(web::Context& c) const {
  WithID(c, "list network process white list failed: %s", [&](Call& call, uint64_t id) {
    // The member is called Whitelists as in the network white list, but the response type is a
    // different one, so the two lists need their own calls of ReplyAs.
    ReplyAs(call, svc::Template(db_).ListNetworkProcessWhiteList(id),
            &hc::ListNetworkProcessWhiteListResponse::Whitelists);
  });
}

void Template::CreateNetworkProcessWhiteList(web::Context& c) const {
  WithBody<hc::ContainerOrUpdateNetworkProcessWhiteListRequest>(
      c, "create network process white list failed: %s", [&](Call& call, uint64_t id, auto& req) {
        Created(call, svc::Template(db_).CreateNetworkProcessWhiteList(id, req));
      });
}

void Template::UpdateNetworkProcessWhiteList(web::Context& c) const {
  // This child id has its own placeholder, apart from the whitelist_id of the network white list,
  // and the delete route below must name the same one.
  WithChild<hc::ContainerOrUpdateNetworkProcessWhiteListRequest>(
      c, "update network process white list failed: %s", "network_process_whitelist_id", "Network Process ID",
      [&](Call& call, uint64_t id, uint64_t child, auto& req) {
        call.Reply(svc::Template(db_).UpdateNetworkProcessWhiteList(id, child, req));
      });
}

void Template::DeleteNetworkProcessWhiteList(web::Context& c) const {
  WithChild<void>(c, "delete network process white list failed: %s", "network_process_whitelist_id",
                  "Network Process ID", [&](Call& call, uint64_t id, uint64_t child) {
                    call.Reply(svc::Template(db_).DeleteNetworkProcessWhiteList(id, child));
                  });
}

void Template::ListVolume(web::Context& c) const {
  WithID(c, "list volume failed: %s", [&](Call& call, uint64_t id) {
    ReplyAs(call, svc::Template(db_).ListVolumes(id), &hc::ListVolumeResponse::Volumes);
  });
}

void Template::CreateVolume(web::Context& c) const {
  WithBody<hc::CreateOrUpdateVolumeRequest>(c, "create volume failed: %s", [&](Call& call, uint64_t id, auto& req) {
    // The test needs the bound name and endpoint, so it sits inside the lambda: after the id and
    // body were accepted, before anything is created.
    if (!VolumeNameAllowed(call, req)) return;
    Created(call, svc::Template(db_).CreateVolume(id, req));
  });
}

void Template::UpdateVolume(web::Context& c) const {
  WithChild<hc::CreateOrUpdateVolumeRequest>(c, "update volume failed: %s", "volume_id", "volume ID",
                                             [&](Call& call, uint64_t id, uint64_t child, auto& req) {
                                               // Repeated for updates, since a volume created under
                                               // a permitted name could otherwise be changed to
                                               // look like the root volume.
                                               if (!VolumeNameAllowed(call, req)) return;
                                               call.Reply(svc::Template(db_).UpdateVolume(id, child, req));
                                             });
}

void Template::DeleteVolume(web::Context& c) const {
  // The volume is named by its ids alone, so there is no name or endpoint in the request for
  // VolumeNameAllowed to test.
  WithChild<void>(
      c, "delete volume failed: %s", "volume_id", "volume ID",
      [&](Call& call, uint64_t id, uint64_t child) { call.Reply(svc::Template(db_).DeleteVolume(id, child)); });
}

}  // namespace server::api::template_
