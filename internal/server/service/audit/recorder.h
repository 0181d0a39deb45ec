// Recorders: what turns one audited request into audit records. A recorder
// reads the request side before the handler runs (in the request's thread,
// with the live request) and the reply side afterwards (in a background
// task, from a snapshot that owns everything it needs).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/server/service/audit/tags.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/audit.h"
#include "pkg/storage/db/db.h"
#include "pkg/web/bind.h"
#include "pkg/web/web.h"

namespace server::service::audit {

// A JSON request body larger than this is still read for the object it
// names, but its values are not listed in the records, and a reply larger
// than this is not copied: a record costs at most this much memory, whatever
// the request.
inline constexpr size_t kMaxCapturedBytes = 1 << 20;
// What a record's description says when the request's body was too large
// to list.
inline constexpr std::string_view kBodyNotRecorded = " [请求体超过1MiB，未记录]";

// The request body as the recorder gets it: the request's one parse of it
// (web::ParseBodyOnce), which the handler's binding reuses.
struct RequestBody {
  const nlohmann::json* json = nullptr;  // the parsed JSON body, valid during BuildAuditRequest; null when none
  const web::ParsedBody* parse =
      nullptr;             // the parse itself when a JSON body was read; its failure when it did not parse
  bool truncated = false;  // a JSON body over kMaxCapturedBytes: its values are not listed
};

struct AuditSnapshot;

// An object's row as an update's handler read it before its change.
struct RowBefore {
  uint64_t id = 0;
  FieldMap row;
};

// Left by the handler of an update whose tag row says HandlerKeepsRow, once
// it has read the object it changes: the audit step takes it instead of
// reading the row itself.
void KeepRowBefore(web::Context& c, RowBefore row);
template <class R>
void KeepRowBefore(web::Context& c, uint64_t id, const R& rec) {
  KeepRowBefore(c, RowBefore{id, ToFieldMap(rec)});
}
// What the handler left; nullopt when it left nothing.
std::optional<RowBefore> TakeRowBefore(web::Context& c);

class Interface {
 public:
  virtual ~Interface() = default;
  // The request side; the context is valid during the call only.
  virtual Status BuildAuditRequest(web::Context& c, const RequestBody& body) = 0;
  // The reply side, from the snapshot alone.
  virtual Status BuildAuditResponse(const AuditSnapshot& s) = 0;
  // The records built, in order.
  virtual std::vector<http_common::AuditLog> Complete() = 0;
  // Whether the reply side reads the reply's body when it has this status:
  // a copy of the reply is made only then.
  virtual bool ReadsReply(int status) const = 0;
};
using RecorderPtr = std::unique_ptr<Interface>;

// What the audit step hands to the background write once the handler has
// answered. Nothing in it refers to the live request.
struct AuditSnapshot {
  RecorderPtr recorder;
  std::string method;
  std::string signature;  // the "X-Signature" header; empty when absent
  std::string client_ip;
  int status = 0;
  std::string content_type;
  std::string body;                     // the JSON reply when the recorder reads it; empty otherwise
  std::optional<RowBefore> row_before;  // the changed object's row as the handler read it (KeepRowBefore)
};

// Makes a fresh recorder for one request of the tag.
using Factory = RecorderPtr (*)(storage::db::DB& db, const TagDetail& tag);

RecorderPtr NewAudit(storage::db::DB& db, const TagDetail& tag);         // the generic, table-driven recorder
RecorderPtr NewImageAudit(storage::db::DB& db, const TagDetail& tag);    // "createImage"
RecorderPtr NewBackupAudit(storage::db::DB& db, const TagDetail& tag);   // "restoreContainer"
RecorderPtr NewMonitorAudit(storage::db::DB& db, const TagDetail& tag);  // the three metric views

// The factory of a tag. Every tag of the table is bound once, when first
// asked, so that no request ever waits for a binding; nullptr for a text
// that is no tag.
Factory FactoryFor(Tag tag);

// ---- shared by the recorders ----

// What every recorder has: the database, the tag's row and its records.
class RecorderBase : public Interface {
 public:
  std::vector<http_common::AuditLog> Complete() override { return std::move(logs_); }

 protected:
  RecorderBase(storage::db::DB& db, const TagDetail& tag) : db_(db), tag_(tag) {}
  // A record with the row's four words.
  http_common::AuditLog NewLog() const;
  // The caller as the login token named it; empty and 0 without one.
  static void BuildAuthedUser(const web::Context& c, http_common::AuditLog& log);

  storage::db::DB& db_;
  const TagDetail& tag_;
  std::vector<http_common::AuditLog> logs_;
};

// "成功" for 200, else "失败".
const http_common::Result& ResultOf(int status);
// The reply's "msg" when the reply is a JSON object that has one as a text.
std::string ReplyMsg(const AuditSnapshot& s);
// An id of a path or URL query: a decimal text (a negative one is refused
// like any other text that is no id).
Expected<uint64_t> ParseIntParam(const std::string& value);
// True when the content type is JSON.
bool IsJSON(std::string_view content_type);

}  // namespace server::service::audit
