/*
 * Turns HTTP requests for making, listing and restoring container backups into calls on the backup
 * service, and its failures into coded answers. The handlers share one shape: a Call wraps the
 * context, path, query and body values are read first, and the first failure ends the request with
 * its answer. BackupContainer does its work inside the request. RestoreContainer checks the
 * backup, creates the container's entity and hands the long part to the background pool, so its OK
 * means queued, and the outcome shows later in the container's status.
 */
#include "internal/server/api/backup/backup.h"

#include "internal/server/service/service-common/long_calls.h"

#include <algorithm>

#include "internal/server/api/handler.h"
#include "internal/server/service/backup/backup.h"
#include "pkg/logger/logger.h"

namespace server::api::backup {

namespace svc = service::backup;

namespace {

// A coded failure answered as it is, any other as `fallback` with its text.
errcode::Error Coded(const errcode::Status& st, const errcode::Error& fallback) {
  // A code chosen by the service, such as NodeNotFound, survives; a failure without one takes the
  // fallback's code and keeps its own text as the detail.
  if (const errcode::Error* e = st.Coded()) return *e;
  return fallback.WithDetails(st.Message());
}

}  // namespace

// The location is checked before the service is built, then come the container, the name, the
// configuration and the backup. The name check has to precede the backup, so that a name already
// taken is refused before anything is started.
void Backup::BackupContainer(web::Context& c) const {
  Call call(c, "BackupContainer error: %s");
  http_common::BackupOrRestoreContainerRequest req;
  if (!call.Bind(req)) return;
  auto node_id = call.PathID("node_id", "Node ID");
  if (!node_id) return;
  auto name = call.Path("name", "name");
  if (!name) return;
  if (errcode::Status st = svc::CheckBackupLocation(req.BackupPath, req.BackupName); !st.Ok()) return call.Fail(st);
  svc::Service s(db_, clients_, background_);

  // A backup passes true and may get ContainerNotFound back; RestoreContainer passes false and may
  // get IsExistsError.
  if (errcode::Status st = s.CheckContainer(*node_id, *name, true); !st.Ok()) {
    logger::Errorf("check container error: %s", errcode::DetailOf(st));
    const errcode::Error* e = st.Coded();
    if (e && (*e == errcode::ContainerNotFound || *e == errcode::NodeNotFound))
      return call.Fail(e->WithDetails(st.Message()));
    if (e && *e == errcode::InvalidParams) return call.Fail(*e);  // the refusal, its cause as the detail
    // Other failures are folded into InvalidParams, with the text of the coded error or the plain
    // message as the detail.
    return call.Fail(errcode::InvalidParams.WithDetails(e ? e->Text() : st.Message()));
  }
  auto free = s.ValidateBackupName(*node_id, req.BackupPath, req.BackupName);
  if (!free) {
    // The name could not be checked: the node is missing or cannot be
    // asked, which says nothing about the name.
    logger::Errorf("validate backupname error: %s", free.Message());
    return call.Fail(Coded(free.Err(), errcode::GrpcInvokeError));
  }
  // The result holds two answers: no value means the question failed, false means the name is
  // taken. Testing `free` alone would let a taken name through.
  if (!*free) return call.Fail(errcode::InvalidParams.WithDetails("backup name already exist"));
  auto conf = s.CollectBackupContainerConf(*node_id, *name, req.ContainerOptions);
  if (!conf) return call.Fail(errcode::ServerError.WithDetails(conf.Message()));
  if (errcode::Status st = s.BackupContainer(*node_id, *name, *conf, req); !st.Ok()) {
    logger::Errorf("backup container error: %s", errcode::DetailOf(st));
    // The container moved on since the check: refused as the check refuses.
    if (const errcode::Error* e = st.Coded(); e && *e == errcode::InvalidParams) return call.Fail(*e);
    // The cause stays in the log; the client gets the bare code.
    return call.Fail(errcode::ServerError);
  }
  call.Reply(errcode::Status::OK());
}

const QuerySpec& Backup::ContainerBackupListQuery() {
  static const QuerySpec query_params{{{"backup_path", ParamType::kString, true, "节点上存放备份的目录，绝对路径"}}};
  return query_params;
}

void Backup::ContainerBackupList(web::Context& c) const {
  Call call(c, "internal server error: %s");
  auto node_id = call.PathID("id", "Node ID");
  if (!node_id) return;
  std::string path = call.Query(ContainerBackupListQuery(), "backup_path");
  if (path.empty()) {
    logger::Errorf("bad request: query参数缺少Backup Path");
    return call.Fail(errcode::InvalidParams);
  }
  if (!svc::ValidBackupPath(path))
    return call.Fail(errcode::InvalidParams.WithDetails("backup_path must be an absolute, normalised path"));
  auto list = svc::Service(db_, clients_, background_).ListBackups(*node_id, path);
  if (!list) {
    logger::Errorf("internal server error: %s", list.Message());
    return call.Fail(errcode::ServerError);
  }
  call.Data(http_common::ListBackupContainerResponse{std::move(*list)});
}

void Backup::RestoreContainer(web::Context& c) const {
  Call call(c, "internal server error: %s");
  http_common::BackupOrRestoreContainerRequest req;
  if (!call.Bind(req)) return;
  auto node_id = call.PathID("id", "Node ID");
  if (!node_id) return;
  auto backup_name = call.Path("backup_name", "backup name");
  if (!backup_name) return;
  // One backup is read: its configuration and its data.
  if (req.BackupName != *backup_name)
    return call.Fail(errcode::InvalidParams.WithDetails("backup_name of the body and of the path differ"));
  if (errcode::Status st = svc::CheckBackupLocation(req.BackupPath, req.BackupName); !st.Ok()) return call.Fail(st);
  svc::Service s(db_, clients_, background_);

  auto conf = s.GetConfFromBackup(*node_id, req.BackupPath, *backup_name);
  // Tested before the general branch below, which would otherwise report a missing node as an
  // unreadable backup file.
  if (!conf && conf.Err().Coded() && *conf.Err().Coded() == errcode::NodeNotFound)
    return call.Fail(errcode::InvalidParams.WithDetails(fmt::format("node {} does not exist", *node_id)));
  if (!conf)
    return call.Fail(errcode::InvalidParams.WithDetails(
        fmt::format("failed to read container conf from backup file : {}", conf.Message())));
  // The name comes from the backup, not from the request, so it has to be compared with the
  // reserved names here. It is a copy, because `conf` is moved away further down.
  const std::string name = conf->Name;
  if (name.empty()) return call.Fail(errcode::InvalidParams.WithDetails("container name should not be empty"));
  const auto& system = cfg_.CriNameList;
  if (std::find(system.begin(), system.end(), name) != system.end()) {
    logger::Errorf("bad request: 容器名称不能为%s", name);
    return call.Fail(errcode::InstallContainerForbidden);
  }
  // What the restore would write is checked before anything is made.
  if (errcode::Status st = svc::CheckBackupConf(*conf, req.ContainerOptions); !st.Ok()) return call.Fail(st);
  if (errcode::Status st = s.CheckContainer(*node_id, name, false); !st.Ok()) {
    const errcode::Error* e = st.Coded();
    if (e && *e == errcode::MaxContainerExceedError) return call.Fail(errcode::MaxContainerExceedError);
    if (e && *e == errcode::IsExistsError) return call.Fail(*e);
    return call.Fail(
        Coded(st, errcode::ServerError).WithDetails(fmt::format("check container failed {}", st.Message())));
  }
  // From here on an entity exists for the container, so a later failure must also settle its
  // status.
  auto cri = s.RestoreCRIEntity(*node_id, name, *conf);
  if (!cri) return call.Fail(errcode::ServerError.WithDetails(cri.Message()));

  // Taken now because the task can run after this handler has returned, when the request context
  // must not be touched.
  std::string client_ip = c.ClientIP();
  // The task owns copies of what it uses. `conf` is moved into it and must not be read afterwards.
  auto task = [s, cri = *cri, conf = std::move(*conf), req, client_ip, run = run_]() {
    svc::RestoreTask(s, cri, conf, req, client_ip, run);
  };
  // If the task is not queued, no one else would move the container out of Restoring, so it is
  // marked RestoreFailed here. The client gets the queue's error whether or not that change
  // succeeds.
  if (errcode::Status queued = service::service_common::SubmitLongCall(background_, std::move(task)); !queued.Ok()) {
    (void)svc::MoveStatus(db_, cri->ID, {http_common::CRIStatusRestoring}, http_common::CRIStatusRestoreFailed);
    return call.Fail(queued);
  }
  call.Reply(errcode::Status::OK());
}

}  // namespace server::api::backup
