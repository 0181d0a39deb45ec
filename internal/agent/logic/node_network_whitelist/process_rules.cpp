// Network-process whitelists: which executables may use the network while
// the security module's network control is on, for the node and for each
// container, and the switches themselves. The security module holds the
// lists; the server keeps its own record and tells invalid paths by the
// text of proto::rpcstatus::kPathDoesNotExist.
#include <google/protobuf/text_format.h>

#include "internal/agent/logic/node_network_whitelist/logic.h"
#include "internal/agent/qumar/network_control.h"
#include "internal/agent/svc/service_context.h"
#include "pkg/proto/rpcstatus/rpcstatus.h"
#include "pkg/utils/utils.h"

namespace agent::logic::node_network_whitelist {

using errcode::Status;

namespace {

// Carries out the whitelist calls through the qumar functions: a handler checks the request's
// fields where it has any to check, calls the module, logs the outcome and fills the reply. The
// handlers keep no list of their own and reach the module through svc_ctx_->Qumar. Failures leave
// by one of three helpers: Invalid for bad arguments, Internal for a module failure under a fixed
// code, Unknown for a status translated by proto::rpcstatus. The two update calls are a removal
// followed by an add, so their order and their rollback matter.
grpc::Status Invalid(const std::string& text) { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text); }
// Only the message text survives here; the kind of the errcode failure is dropped, so a caller
// sees INTERNAL whatever the cause was.
grpc::Status Internal(const Status& failure) { return grpc::Status(grpc::StatusCode::INTERNAL, failure.Message()); }
grpc::Status Unknown(const Status& failure) { return proto::rpcstatus::FromStatus(failure); }

// The first steps of adding or removing a container rule: both values
// given, and the container's network control on.
grpc::Status CheckContainerRule(const qumar::Module& qumar, const std::string& id, const std::string& path,
                                const rpcserver::CallLogger& log) {
  // The empty checks come first so that the module is never asked about a container without an id.
  // They answer through Unknown, not through Invalid as the node calls do.
  if (id.empty()) return Unknown(Status::Fail("container_id cannot be empty"));
  if (path.empty()) return Unknown(Status::Fail("process_path cannot be empty"));
  auto status = qumar::GetContainerNetworkControlStatus(qumar, id);
  if (!status.err.Ok()) {
    // The module's own text goes to the log only; the caller gets the fixed sentence below.
    log.Errorf("Failed to get container network control status for %s: %s", id, status.err.Message());
    return Unknown(Status::Fail("failed to check container network control status"));
  }
  // Only 1 counts as on. A status of 0 or 3, for example, is refused with this same message, and
  // the rule is not touched.
  if (status.status != 1) return Unknown(Status::Fail("container network control is not enabled"));
  return grpc::Status::OK;
}

}  // namespace

grpc::Status AddNodeNetworkProcessRuleLogic::AddNodeNetworkProcessRule(
    const ::node_network_whitelist::AddNodeNetworkProcessRuleRequest& in,
    ::node_network_whitelist::AddNodeNetworkProcessRuleResponse* out) {
  if (in.process_path().empty()) return Invalid("process path cannot be empty");
  // The node's control status is not looked up first, unlike in the container calls, so this code
  // sends the rule on whether the switch is on or off.
  if (auto st = qumar::AddNodeProcessToWhitelist(*svc_ctx_->Qumar, in.process_path()); !st.Ok()) {
    logger_.Errorf("Failed to add process to sec whitelist: %s, path: %s", st.Message(), in.process_path());
    return Internal(st);
  }
  logger_.Infof("Successfully added process to sec whitelist: %s", in.process_path());
  out->set_success(true);
  return grpc::Status::OK;
}

grpc::Status DeleteNodeNetworkProcessRuleLogic::DeleteNodeNetworkProcessRule(
    const ::node_network_whitelist::DeleteNodeNetworkProcessRuleRequest& in,
    ::node_network_whitelist::DeleteNodeNetworkProcessRuleResponse* out) {
  if (in.process_path().empty()) return Invalid("process path cannot be empty");
  // Every failure of the removal is returned as INTERNAL, with no exception for a path that is not
  // found; the container update below does make that exception.
  if (auto st = qumar::RemoveNodeProcessFromWhitelist(*svc_ctx_->Qumar, in.process_path()); !st.Ok()) {
    logger_.Errorf("Failed to remove process from whitelist: %s, path: %s", st.Message(), in.process_path());
    return Internal(st);
  }
  logger_.Infof("Successfully removed process from whitelist: %s", in.process_path());
  out->set_success(true);
  return grpc::Status::OK;
}

grpc::Status UpdateNodeNetworkProcessRuleLogic::UpdateNodeNetworkProcessRule(
    const ::node_network_whitelist::UpdateNodeNetworkProcessRuleRequest& in,
    ::node_network_whitelist::UpdateNodeNetworkProcessRuleResponse* out) {
  // Both paths are checked before the first change, because an empty new path found later would
  // leave the old one already removed.
  if (in.old_path().empty() || in.new_path().empty()) return Invalid("paths cannot be empty");
  // The old path goes first, and a failure here ends the call before the new path is added. With
  // /a as old and /b as new, /a is off the list for the time between the two module calls.
  if (auto st = qumar::RemoveNodeProcessFromWhitelist(*svc_ctx_->Qumar, in.old_path()); !st.Ok()) {
    logger_.Errorf("Failed to remove old process path: %s, path: %s", st.Message(), in.old_path());
    return Internal(st);
  }
  auto added = qumar::AddNodeProcessToWhitelist(*svc_ctx_->Qumar, in.new_path());
  if (added.Ok()) {
    logger_.Infof("Successfully updated process path from %s to %s", in.old_path(), in.new_path());
    out->set_success(true);
    return grpc::Status::OK;
  }
  logger_.Errorf("Failed to add new process path: %s, path: %s", added.Message(), in.new_path());
  // Puts the old path back after a failed add. If this fails as well, it is only logged: the
  // caller gets the add's error either way, so the answer does not tell whether the old path is
  // listed again.
  if (auto back = qumar::AddNodeProcessToWhitelist(*svc_ctx_->Qumar, in.old_path()); !back.Ok())
    logger_.Errorf("Failed to rollback old process path: %s", back.Message());
  return Internal(added);
}

grpc::Status EnableNodeNetworkProcessWhitelistLogic::EnableNodeNetworkProcessWhitelist(
    const ::node_network_whitelist::EnableNodeNetworkProcessWhitelistRequest& in,
    ::node_network_whitelist::EnableNodeNetworkProcessWhitelistResponse* out) {
  // Passes on the switch value alone; this handler adds or removes no path.
  if (auto st = qumar::SetNodeNetworkControlStatus(*svc_ctx_->Qumar, in.enabled()); !st.Ok()) {
    logger_.Errorf("Failed to set node network whitelist status: %s, enabled: %s", st.Message(),
                   in.enabled() ? "true" : "false");
    return Internal(st);
  }
  logger_.Infof("Successfully set node network whitelist status: %s", in.enabled() ? "true" : "false");
  out->set_success(true);
  return grpc::Status::OK;
}

grpc::Status GetNodeNetworkProcessWhitelistStatusLogic::GetNodeNetworkProcessWhitelistStatus(
    const ::node_network_whitelist::GetNodeNetworkProcessWhitelistStatusRequest& in,
    ::node_network_whitelist::GetNodeNetworkProcessWhitelistStatusResponse* out) {
  auto status = qumar::GetNodeNetworkControlStatus(*svc_ctx_->Qumar);
  if (!status.err.Ok()) return Unknown(status.err.Wrap("Failed to get node network whitelist status"));
  // Only 1 and 3 have texts of their own: on, and unavailable because the main security switch is
  // off. Any other number falls through to the text for switched off.
  const char* details = status.status == 1   ? "网络进程白名单已开启"
                        : status.status == 3 ? "安全总卡关未开启，网络进程白名单功能不可用"
                                             : "网络进程白名单已关闭";
  // The request is printed as text for the log entry only.
  std::string request;
  google::protobuf::TextFormat::PrintToString(in, &request);
  logger_.Infow(
      "Network whitelist status report",
      {{"status_code", status.status}, {"enabled", status.status == 1}, {"message", details}, {"request", request}});
  // A status of 3 gives enabled false, just as a plain off does, so a caller that must tell the
  // two apart has to read the status number.
  out->set_enabled(status.status == 1);
  out->set_status(status.status);
  out->set_status_details(details);
  return grpc::Status::OK;
}

grpc::Status AddContainerNetworkProcessRuleLogic::AddContainerNetworkProcessRule(
    const ::node_network_whitelist::AddContainerNetworkProcessRuleRequest& in,
    ::node_network_whitelist::AddContainerNetworkProcessRuleResponse* out) {
  // The helper returns a finished gRPC status, so its refusal is passed on unchanged and the
  // whitelist is not touched.
  if (auto st = CheckContainerRule(*svc_ctx_->Qumar, in.container_id(), in.process_path(), logger_); !st.ok())
    return st;
  if (auto st =
          qumar::AddContainerProcessToWhitelistWithHostPath(*svc_ctx_->Qumar, in.container_id(), in.process_path());
      !st.Ok()) {
    logger_.Errorf("Failed to add process %s to whitelist for container %s: %s", in.process_path(), in.container_id(),
                   st.Message());
    // The failure goes out without a prefix, so the module's text is not altered here; the server
    // recognises invalid paths by text.
    return Unknown(st);
  }
  out->set_success(true);
  return grpc::Status::OK;
}

grpc::Status DeleteContainerNetworkProcessRuleLogic::DeleteContainerNetworkProcessRule(
    const ::node_network_whitelist::DeleteContainerNetworkProcessRuleRequest& in,
    ::node_network_whitelist::DeleteContainerNetworkProcessRuleResponse* out) {
  if (auto st = CheckContainerRule(*svc_ctx_->Qumar, in.container_id(), in.process_path(), logger_); !st.ok())
    return st;
  if (auto st = qumar::RemoveContainerProcessFromWhitelistWithContainerPath(*svc_ctx_->Qumar, in.container_id(),
                                                                            in.process_path());
      !st.Ok()) {
    logger_.Errorf("Failed to remove process %s from whitelist for container %s: %s", in.process_path(),
                   in.container_id(), st.Message());
    // Unlike the add, this wraps the failure with a prefix before translating it.
    return Unknown(st.Wrap("failed to remove process from whitelist"));
  }
  out->set_success(true);
  return grpc::Status::OK;
}

grpc::Status UpdateContainerNetworkProcessRuleLogic::UpdateContainerNetworkProcessRule(
    const ::node_network_whitelist::UpdateContainerNetworkProcessRuleRequest& in,
    ::node_network_whitelist::UpdateContainerNetworkProcessRuleResponse* out) {
  const std::string& id = in.container_id();
  // Does not go through CheckContainerRule, so an update is not refused here when the container's
  // network control is off. Missing values answer INVALID_ARGUMENT.
  if (id.empty() || in.old_path().empty() || in.process_path().empty())
    return Invalid("container_id and paths cannot be empty");
  // The empty check above looks at the paths as sent; the module calls and logs from here on use
  // only the cleaned forms.
  std::string old_path = utils::CleanPath(in.old_path()), new_path = utils::CleanPath(in.process_path());

  // Remembers whether this call itself took the old path off the list, which decides if a failed
  // add may put it back.
  bool removed = false;
  if (auto st = qumar::RemoveContainerProcessFromWhitelistWithContainerPath(*svc_ctx_->Qumar, id, old_path); st.Ok()) {
    removed = true;
  } else if (st.Is(errcode::ErrorKind::kNotFound)) {
    // An old path that is already absent is no error: the call goes on as a plain add and can
    // still succeed.
    logger_.Infof("Old process path not found, skipping removal (container:%s path:%s): %s", id, old_path,
                  st.Message());
  } else {
    logger_.Errorf("Failed to remove old process path (container:%s path:%s): %s", id, old_path, st.Message());
    // Any other failure stops before the add, since the old path may still be listed and the new
    // one would then stand beside it.
    return Internal(st);
  }

  auto added = qumar::AddContainerProcessToWhitelistWithHostPath(*svc_ctx_->Qumar, id, new_path);
  if (added.Ok()) {
    logger_.Infof("Successfully updated process path (container:%s): %s -> %s", id, old_path, new_path);
    out->set_success(true);
    return grpc::Status::OK;
  }
  logger_.Errorf("Failed to add new process path (container:%s path:%s): %s", id, new_path, added.Message());
  // Without this test, a failed add after a skipped removal would list an old path that was not
  // there when the call began.
  if (removed) {
    if (auto back = qumar::AddContainerProcessToWhitelistWithHostPath(*svc_ctx_->Qumar, id, old_path); !back.Ok())
      logger_.Errorf("Failed to rollback old process path (container:%s path:%s): %s", id, old_path, back.Message());
    else
      logger_.Infof("Rolled back to old process path due to add failure (container:%s)", id);
  }
  // The add's error is returned even when the rollback worked, because the requested change did
  // not happen.
  return Internal(added);
}

grpc::Status EnableContainerNetworkProcessWhitelistLogic::EnableContainerNetworkProcessWhitelist(
    const ::node_network_whitelist::EnableContainerNetworkProcessWhitelistRequest& in,
    ::node_network_whitelist::EnableContainerNetworkProcessWhitelistResponse* out) {
  if (in.container_id().empty()) {
    logger_.Errorf("Empty container_id");
    return Unknown(Status::Fail("container_id cannot be empty"));
  }
  // Needs no earlier status check: this is the switch that the add and delete calls require to be
  // on.
  if (auto st = qumar::SetContainerNetworkControlStatus(*svc_ctx_->Qumar, in.container_id(), in.enabled()); !st.Ok()) {
    logger_.Errorf("Failed to set network control status (container:%s enabled:%s): %s", in.container_id(),
                   in.enabled() ? "true" : "false", st.Message());
    return Unknown(st.Wrap("failed to set network control status"));
  }
  logger_.Infof("Network process whitelist %s for container %s", in.enabled() ? "enabled" : "disabled",
                in.container_id());
  out->set_success(true);
  return grpc::Status::OK;
}

grpc::Status GetContainerNetworkProcessWhitelistStatusLogic::GetContainerNetworkProcessWhitelistStatus(
    const ::node_network_whitelist::GetContainerNetworkProcessWhitelistStatusRequest& in,
    ::node_network_whitelist::GetContainerNetworkProcessWhitelistStatusResponse* out) {
  if (in.container_id().empty()) {
    logger_.Errorf("Empty container_id");
    return Unknown(Status::Fail("container_id cannot be empty"));
  }
  auto status = qumar::GetContainerNetworkControlStatus(*svc_ctx_->Qumar, in.container_id());
  if (!status.err.Ok()) {
    logger_.Errorf("Failed to get network control status for container %s: %s", in.container_id(),
                   status.err.Message());
    return Unknown(status.err.Wrap("failed to get network control status"));
  }
  logger_.Debugf("Container %s whitelist status: %s", in.container_id(), status.status == 1 ? "true" : "false");
  // The reply gets only this flag, not the status number as in the node call, so any status other
  // than 1 looks the same to the caller.
  out->set_enabled(status.status == 1);
  return grpc::Status::OK;
}

}  // namespace agent::logic::node_network_whitelist
