// Node-level calls: the node key files, which are checked and recorded by
// the server but not protected on this node, and the verification that
// stops every container the node may not run.
#include <algorithm>
#include <chrono>
#include <set>

#include "internal/agent/logic/alert.h"
#include "internal/agent/logic/node/logic.h"
#include "internal/agent/svc/service_context.h"
#include "pkg/agent/exporter/path.h"
#include "pkg/docker/docker.h"
#include "pkg/logger/logger.h"
#include "pkg/proto/rpcstatus/rpcstatus.h"
#include "pkg/utils/cmd_out.h"

namespace agent::logic::node {

namespace {

// The listing and the stops of one verification.
constexpr std::chrono::seconds kVerifyLimit{60};

grpc::Status Fail(const errcode::Status& st) { return proto::rpcstatus::FromStatus(st); }

// The checks both key-file calls share; `need_protection` adds the check
// that at least one protection is asked for.
grpc::Status CheckKeyFile(const rpcserver::CallLogger& log, const ::node::NodeKeyFileRequest& in, const char* call,
                          bool need_protection) {
  if (!in.has_file()) {
    log.Errorf("%s request or file info cannot be nil", call);
    return Fail(errcode::InvalidParams);
  }
  const auto& file = in.file();
  if (file.absolute_path().empty()) {
    log.Errorf("%s absolute_path cannot be empty", call);
    return Fail(errcode::InvalidParams);
  }
  if (need_protection && !file.delete_protection() && !file.modify_protection()) {
    log.Errorf("at least one of delete_protection or modify_protection must be true");
    return Fail(errcode::InvalidParams);
  }
  if (!agent::exporter::CheckPathExistence(file.absolute_path())) {
    log.Errorf("node path does not exist: %s", file.absolute_path());
    return Fail(errcode::InvalidPathError);
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status AddNodeKeyFileLogic::AddNodeKeyFile(const ::node::NodeKeyFileRequest& in, ::node::NodeBaseResponse*) {
  if (auto st = CheckKeyFile(logger_, in, "AddNodeKeyFile", true); !st.ok()) return st;
  // The server records the file as protected on this answer; say plainly
  // on the node that nothing guards it here.
  logger::Warnf(
      "AddNodeKeyFile: no protection applied to %s (delete protection %d, modify protection %d): "
      "node key files are only recorded",
      in.file().absolute_path(), in.file().delete_protection(), in.file().modify_protection());
  return grpc::Status::OK;
}

grpc::Status DeleteNodeKeyFileLogic::DeleteNodeKeyFile(const ::node::NodeKeyFileRequest& in,
                                                       ::node::NodeBaseResponse*) {
  return CheckKeyFile(logger_, in, "DeleteNodeKeyFile", false);
}

grpc::Status VerifyContainersLogic::VerifyContainers(const ::node::VerifyCrisRequest& in, ::node::NodeBaseResponse*) {
  auto ctx = dockerapi::Ctx::WithTimeout(kVerifyLimit);
  const auto& client = svc_ctx_->Docker;
  if (!client.Ok()) return Fail(client.Err());
  auto running = (*client)->ContainerList(ctx, false);
  if (!running.Ok()) return Fail(running.Err());

  std::set<std::string, std::less<>> allowed(in.valid_container_names().begin(), in.valid_container_names().end());
  allowed.insert(svc_ctx_->Config.CriList.begin(), svc_ctx_->Config.CriList.end());
  for (const auto& c : *running) {
    bool ok = std::any_of(c.Names.begin(), c.Names.end(), [&](std::string_view name) {
      if (name.starts_with('/')) name.remove_prefix(1);
      return allowed.count(name) > 0;
    });
    if (ok) continue;
    std::string name = c.Names.empty() ? std::string() : c.Names.front();
    if (name.starts_with('/')) name.erase(0, 1);
    if (auto st = (*client)->ContainerStop(ctx, c.Id, 0); !st.Ok()) {
      logger_.Errorf("stop container %s (%s) that the node may not run failed: %s", name, c.Id, st.Message());
      continue;
    }
    auto ip = utils::NodeAddress();
    if (!ip.Ok()) logger_.Errorf("%s", ip.Message());
    MessageQuery alert{ip.Ok() ? *ip : "", name, c.Id, kSafeAlertMessage};
    if (auto st = PostAlert(svc_ctx_->Config.Server, kSafeAlertPath, alert); !st.Ok())
      logger_.Errorf("%s", st.Message());
  }
  return grpc::Status::OK;
}

}  // namespace agent::logic::node
