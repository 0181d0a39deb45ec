// Resolvers: one stateless value per kind of resource that turns the ids,
// names and query keys of a request into the object's id, its name and its
// stored row, and the same for the sub-object the request touches (a key
// file of a node, a variable of a container, a network of a template).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errcode/status.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/schema.h"

namespace server::service::audit {

using errcode::Expected;
using errcode::Status;

// One stored row as field name to value, in the record's column order: the
// state of an object before and after a change, compared and listed in the
// audit description. The base columns (id and times) are one entry named
// "Model"; secret columns are left out.
using FieldMap = std::vector<std::pair<std::string, nlohmann::json>>;
// A resolver's row: nullopt when there is none.
using Row = std::optional<FieldMap>;

// The Go-style name of a column: "absolute_path" is "AbsolutePath", "ip"
// is "IP".
std::string FieldName(std::string_view column);

// A stored value as the audit description prints it; a boolean column as a
// truth value, a time as its local text.
nlohmann::json ToJSONValue(const storage::db::Value& v, storage::db::Kind kind);

// The field map of a declared record.
template <class R>
FieldMap ToFieldMap(const R& rec) {
  FieldMap out;
  const auto& def = R::Schema().def();
  const auto& fields = R::Schema().fields().bindings();
  bool model = false;
  for (size_t i = 0; i < def.columns.size(); ++i) {
    const auto& col = def.columns[i];
    if (col.opts.secret) continue;
    if (col.role != storage::db::ColumnRole::kPlain) {
      if (!model) out.emplace_back("Model", nullptr);  // never described
      model = true;
      continue;
    }
    storage::db::Value v;
    if (!fields[i].get(rec, v).Ok()) continue;
    out.emplace_back(FieldName(col.name), ToJSONValue(v, col.type.kind));
  }
  return out;
}

// What a resolver may read of the recorded request.
struct RequestFacts {
  std::string client_ip;  // the connection's peer
};

// Request keys to values: texts from path parameters, JSON values from a
// body.
using QueryMap = nlohmann::json;

class DbOp {
 public:
  virtual ~DbOp() = default;
  virtual Expected<Row> GetAllFiledByID(const RequestFacts& r, uint64_t id, storage::db::DB& db) const = 0;
  virtual Expected<Row> GetAllFiledByQuery(const RequestFacts& r, const QueryMap& q, storage::db::DB& db) const = 0;
  virtual Expected<uint64_t> GetIDByQuery(const RequestFacts& r, const QueryMap& q, storage::db::DB& db) const = 0;
  virtual Expected<std::string> GetNameByID(const RequestFacts& r, uint64_t id, storage::db::DB& db) const = 0;
  // The object's name as GetNameByID gives it, taken from its row instead;
  // nullopt where the row does not hold it.
  virtual std::optional<std::string> NameOfRow(const FieldMap& row) const;
  // The sub-object; a resource without sub-objects answers nothing, 0 and
  // the empty name, and never fails.
  virtual Expected<Row> GetRealAllFiledByID(const RequestFacts& r, uint64_t id, storage::db::DB& db) const;
  virtual Expected<Row> GetRealAllFiledByQuery(const RequestFacts& r, const QueryMap& q, storage::db::DB& db) const;
  virtual Expected<uint64_t> GetRealIDByQuery(const RequestFacts& r, const QueryMap& q, storage::db::DB& db) const;
  virtual Expected<std::string> GetRealNameByID(const RequestFacts& r, uint64_t id, storage::db::DB& db) const;
};

// The resolvers, one value each; rows of the tag table point at them.
extern const DbOp& userDbOp;
extern const DbOp& settingsDbOp;
extern const DbOp& imageDbOp;
extern const DbOp& approveDbOp;
extern const DbOp& nodeDbOp;
extern const DbOp& nodeFileDbOp;
extern const DbOp& nodeNetworkWhiteListDbOp;
extern const DbOp& nodeProcWhiteListDbOp;
extern const DbOp& nodeIpcDbOp;
extern const DbOp& containerDbOp;
extern const DbOp& containerCliDbOp;
extern const DbOp& containerEnvDbOp;
extern const DbOp& containerFileDbOp;
extern const DbOp& containerProcDbOp;
extern const DbOp& containerSecModeDbOp;
extern const DbOp& containerShariDirDbOp;
extern const DbOp& containerVolumeDbOp;
extern const DbOp& containerNetworkDbOp;
extern const DbOp& containerNetworkWhiteListDbOp;
extern const DbOp& containerNetworkProcWhiteListDbOp;
extern const DbOp& templateDbOp;
extern const DbOp& templateEnvDbOp;
extern const DbOp& templateFileDbOp;
extern const DbOp& templateNetworkDbOp;
extern const DbOp& templateNetworkProcessWhiteListDbOp;
extern const DbOp& templateNetworkWhiteListDbOp;
extern const DbOp& templateShareDirDbOp;
extern const DbOp& templateVolumeDbOp;
extern const DbOp& templateWhiteProcDbOp;

}  // namespace server::service::audit
