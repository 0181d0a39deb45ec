// The recorders of the five routes whose requests name their object
// elsewhere than the generic recorder looks: the image upload (headers and
// the catalogue), the restore from a backup (path and body) and the metric
// views (URL query).
#include <fmt/format.h>

#include "internal/server/service/audit/recorder.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/image.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/setting.h"

namespace server::service::audit {

namespace {

using nlohmann::json;
namespace m = storage::db::models;

// Each writes exactly one record.
class OneRecord : public RecorderBase {
 protected:
  OneRecord(storage::db::DB& db, const TagDetail& tag) : RecorderBase(db, tag) {}
  // Appends the record and returns a reference to it for further filling. A fixed Object in the
  // tag row takes precedence over the name passed in.
  http_common::AuditLog& Start(const web::Context& c, const std::string& name) {
    auto log = NewLog();
    log.ObjectName = tag_.Object.empty() ? name : tag_.Object;
    BuildAuthedUser(c, log);
    logs_.push_back(std::move(log));
    return logs_.back();
  }
  // Needs an earlier Start: the last record is taken without checking that there is one.
  http_common::AuditLog& Log() { return logs_.back(); }
};

// Whether uploaded images wait for approval; true when the setting cannot
// be read, so that an upload is never taken for approved by mistake.
bool ManualApprove(storage::db::DB& db) {
  auto v = m::Setting().Get(db, "manualApprove");
  if (!v) return true;
  // A value stored as another type, say the number 0, is not read as false: it counts as manual
  // approval.
  if (const bool* b = std::get_if<bool>(&*v)) return *b;
  return true;
}

// Takes name and version from the upload's headers, then judges the result after the reply by the
// image's stored state. Which lookup it uses depends on the approval setting as it stood before
// the handler ran.
class ImageAudit final : public OneRecord {
 public:
  ImageAudit(storage::db::DB& db, const TagDetail& tag) : OneRecord(db, tag) {}
  // The reply is wanted even for status 200, because its message becomes the detail when the
  // catalogue holds no such image.
  bool ReadsReply(int) const override { return true; }

  Status BuildAuditRequest(web::Context& c, const RequestBody&) override {
    name_ = c.Header("X-Image-Metadata-Name");
    version_ = c.Header("X-Image-Metadata-Version");
    // Read once and kept, so a change of the setting during a long upload does not switch the
    // lookup for this record.
    approve_enable_ = ManualApprove(db_);
    // Name "web" and version "1.2" give the object name "web:1.2".
    Start(c, name_ + ":" + version_);
    return {};
  }

  Status BuildAuditResponse(const AuditSnapshot& s) override {
    auto& log = Log();
    log.Result = ResultOf(s.status);
    if (s.status != 200) log.ResultDetail = ReplyMsg(s);
    m::Image img;
    img.Name = name_;
    img.Version = version_;
    // A name or version that the database cannot compare (the upload was
    // refused for it) names no image.
    auto none = [](const Status& st) {
      return st.Is(errcode::ErrorKind::kNotFound) || st.Is(errcode::ErrorKind::kInvalid);
    };
    if (approve_enable_) {
      if (Status st = img.GetApproveImageByNameAndVersion(db_); !st.Ok() && !none(st))
        return st.Wrap("audit.parseAuditResponse");
      log.ObjectID = img.ID;
      // Any state but a passed approval is recorded as failed with the image's Reason, even when
      // the upload itself was answered with 200.
      if (img.ApproveStatus != http_common::ApprovePassing) {
        log.Result = http_common::AuditResultFailed;
        log.ResultDetail = img.Reason;
      }
      return {};
    }
    if (Status st = img.GetImageByNameAndVersion(db_); !st.Ok()) {
      if (!none(st)) return st.Wrap("audit.parseAuditResponse");
      // The upload failed before its image reached the catalogue: still an
      // action to account for.
      log.Result = http_common::AuditResultFailed;
      log.ObjectID = 0;
      log.ResultDetail = ReplyMsg(s);
      return {};
    }
    log.ObjectID = img.ID;
    // The stored status overrides the reply: a 200 whose image is marked UploadFailed is recorded
    // as failed.
    if (img.Status == http_common::UploadFailed) {
      log.Result = http_common::AuditResultFailed;
      log.ResultDetail = img.Reason;
    }
    return {};
  }

 private:
  std::string name_, version_;
  bool approve_enable_ = false;
};

// Records a restore under the backup name of the path, with the body's values as detail. When the
// restore fails, the reply's message replaces that detail.
class BackupAudit final : public OneRecord {
 public:
  BackupAudit(storage::db::DB& db, const TagDetail& tag) : OneRecord(db, tag) {}
  bool ReadsReply(int status) const override { return status != 200; }

  Status BuildAuditRequest(web::Context& c, const RequestBody& body) override {
    // Started before the body is looked at, so an unusable body still leaves a record, only
    // without the detail.
    auto& log = Start(c, c.Param("backup_name"));
    // Gives req something lasting to refer to when there is no usable body. It is JSON null, so
    // the is_object test below turns it away.
    static const json kNone;
    const json& req = body.json && !body.truncated ? *body.json : kNone;
    // Treats an absent key and a JSON null alike: both give a null pointer.
    auto text = [&req](const char* key) -> const json* {
      auto it = req.find(key);
      return it == req.end() || it->is_null() ? nullptr : &*it;
    };
    bool decoded = req.is_object();
    // A backup_path of 5 makes the body count as undecoded, while a null or missing one passes and
    // prints as empty text.
    for (const char* key : {"backup_path", "backup_name"})
      if (decoded && text(key) && !text(key)->is_string()) decoded = false;
    if (!decoded) {
      logger::Warnf("backup autdi parsing JSON data: %s",
                    body.truncated ? "request body too large" : "not a JSON object of the restore request");
      return {};
    }
    auto value = [&](const char* key) { return text(key) ? text(key)->get<std::string>() : std::string(); };
    // Node id 3, path "/b" and name "n1" give "node_id:3 backup_path:/b backup_name:n1" followed
    // by two blanks.
    log.ResultDetail = fmt::format("node_id:{} backup_path:{} backup_name:{}  ", c.Param("id"), value("backup_path"),
                                   value("backup_name"));
    return {};
  }

  Status BuildAuditResponse(const AuditSnapshot& s) override {
    auto& log = Log();
    log.Result = ResultOf(s.status);
    if (s.status != 200) log.ResultDetail = ReplyMsg(s);
    return {};
  }
};

// Names the object by the container in the URL query or else by the node's IP, and takes the
// result from the status alone.
class MonitorAudit final : public OneRecord {
 public:
  MonitorAudit(storage::db::DB& db, const TagDetail& tag) : OneRecord(db, tag) {}
  bool ReadsReply(int) const override { return false; }

  Status BuildAuditRequest(web::Context& c, const RequestBody&) override {
    auto node_id = ParseIntParam(c.Query("node_id"));
    // Leaves before Start, so there is no record; GetAuditLogInfo passes the error on instead of a
    // recorder.
    if (!node_id) return node_id.Err();
    std::string name;
    // Id 0 skips the node lookup; the name then stays empty unless a container is given.
    if (*node_id != 0) {
      m::Node node;
      node.ID = *node_id;
      if (Status st = node.Get(db_); !st.Ok()) return st;
      name = node.IP;
    }
    // The container's name wins over the node's IP, but the node was looked up first, so a failing
    // node lookup ends the work even when a container is named.
    if (std::string container = c.Query("container_name"); !container.empty()) name = container;
    Start(c, name);
    return {};
  }

  Status BuildAuditResponse(const AuditSnapshot& s) override {
    Log().Result = ResultOf(s.status);
    return {};
  }
};

}  // namespace

RecorderPtr NewImageAudit(storage::db::DB& db, const TagDetail& tag) { return std::make_unique<ImageAudit>(db, tag); }
RecorderPtr NewBackupAudit(storage::db::DB& db, const TagDetail& tag) { return std::make_unique<BackupAudit>(db, tag); }
RecorderPtr NewMonitorAudit(storage::db::DB& db, const TagDetail& tag) {
  return std::make_unique<MonitorAudit>(db, tag);
}

}  // namespace server::service::audit
