/*
 * Turns the ids and query keys of an audited request into database rows, ids and display names.
 * Callers reach the DbOp objects through the references at the end and hand in the request facts,
 * the keys and the database. A lookup by query generally pulls typed keys out of the JSON with
 * Text and Decimal, sets them on a model record, lets the model fill that record, and converts it
 * with ToFieldMap. The GetReal methods answer for sub-objects and succeed with nothing by default,
 * so a resource overrides only what it has. Failures travel back inside Expected, and the shared
 * objects keep no request state.
 */
#include "internal/server/service/audit/resolver.h"

#include <cctype>

#include <fmt/format.h>

#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/image.h"
#include "pkg/storage/db/models/ipc.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/setting.h"
#include "pkg/storage/db/models/template.h"
#include "pkg/storage/db/models/user.h"

namespace server::service::audit {

namespace m = storage::db::models;
using storage::db::DB;

// Builds the field name word by word, cutting the column at each underscore: "node_id" gives
// "Node" and then "ID", so "NodeID", and "absolute_path" gives "AbsolutePath". An empty column
// gives an empty name, and doubled or trailing underscores add nothing.
std::string FieldName(std::string_view column) {
  // Words are compared whole and in lower case, so "ip" becomes "IP" but "ipc" needs its own
  // entry. A word that is not listed, such as "mac", only gets a capital first letter: "Mac".
  static const std::vector<std::string_view> kInitialisms = {"id", "ip", "cidr", "uuid", "cpu", "url", "ipc", "json"};
  std::string out;
  while (!column.empty()) {
    auto cut = column.find('_');
    std::string_view word = column.substr(0, cut);
    // Without a further underscore the rest becomes empty, which ends the loop. The npos test has
    // to come first, because npos + 1 wraps to 0 and would yield the same word for ever.
    column = cut == std::string_view::npos ? std::string_view() : column.substr(cut + 1);
    if (std::find(kInitialisms.begin(), kInitialisms.end(), word) != kInitialisms.end()) {
      // toupper takes an int that must be representable as unsigned char, so a plain char, which
      // may be negative, is cast first.
      for (char ch : word) out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      continue;
    }
    for (size_t i = 0; i < word.size(); ++i)
      out += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(word[i]))) : word[i];
  }
  return out;
}

// Visits the alternative the value holds and maps it to JSON. The lambda names its return type
// because the branches yield different types, which a visitor may not do. The kind matters for
// integers only, where it separates flags from numbers.
nlohmann::json ToJSONValue(const storage::db::Value& v, storage::db::Kind kind) {
  return std::visit(
      [kind](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return nullptr;
        else if constexpr (std::is_same_v<T, storage::db::Time>)
          return storage::db::LocalText(x);
        else if constexpr (std::is_same_v<T, int64_t>) {
          // A flag arrives as an int64_t, so the value alone cannot tell 1 from true. With kBool,
          // 0 becomes false and any other number true; with another kind the number stays as it
          // is.
          if (kind == storage::db::Kind::kBool) return x != 0;
          return x;
        } else
          return x;
      },
      v.rep());
}

// ---- sub-objects of resources without them ----

Expected<Row> DbOp::GetRealAllFiledByID(const RequestFacts&, uint64_t, DB&) const { return Row(); }
// These defaults succeed without touching the database. An empty row, id 0 or an empty text means
// that the resource has no sub-object, while an error would be taken for a failed lookup.
Expected<Row> DbOp::GetRealAllFiledByQuery(const RequestFacts&, const QueryMap&, DB&) const { return Row(); }
Expected<uint64_t> DbOp::GetRealIDByQuery(const RequestFacts&, const QueryMap&, DB&) const { return uint64_t{0}; }
Expected<std::string> DbOp::GetRealNameByID(const RequestFacts&, uint64_t, DB&) const { return std::string(); }
// nullopt differs from an empty text: it says that no name can be taken from the row. UserDbOp
// overrides this.
std::optional<std::string> DbOp::NameOfRow(const FieldMap&) const { return std::nullopt; }

namespace {

// ---- query keys ----

const nlohmann::json* Member(const QueryMap& q, std::string_view key) {
  // The keys may be any JSON value, and one that is not an object counts as having no keys. The
  // pointer returned refers into q, so it is valid only while q lives unchanged. A key holding
  // JSON null is still found, which callers must tell apart from a missing one.
  if (!q.is_object()) return nullptr;
  auto it = q.find(key);
  return it == q.end() ? nullptr : &*it;
}

// Missing and wrongly typed keys fail with different messages, and JSON null counts as wrongly
// typed. An empty text is accepted, so callers look it up like any other.
Expected<std::string> Text(const QueryMap& q, std::string_view key) {
  const nlohmann::json* v = Member(q, key);
  if (!v) return Status::Failf("query key {} is missing", key);
  if (!v->is_string()) return Status::Failf("query key {} is {}, not a text", key, v->type_name());
  return v->get<std::string>();
}

// A decimal text, as path parameters give ids, or a JSON number, as bodies
// do: both name the same object.
Expected<uint64_t> Decimal(const QueryMap& q, std::string_view key) {
  const nlohmann::json* v = Member(q, key);
  if (!v) return Status::Failf("query key {} is missing", key);
  // This test precedes the signed one because is_number_integer is true for unsigned numbers too,
  // and reading a value above INT64_MAX as int64_t would turn it negative.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    // A negative number does not return here. It leaves the whole chain of branches and reaches
    // the "not an id" failure at the end.
    if (v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    // The range is checked before the cast, since converting a double outside the uint64_t range
    // is undefined; 18446744073709551616.0 is 2^64, the first value that does not fit. Casting
    // there and back then refuses fractions: 3.0 gives 3, while 3.5 comes back as 3.0 and differs.
    // NaN fails the first comparison.
    if (d >= 0 && d < 18446744073709551616.0 && d == static_cast<double>(static_cast<uint64_t>(d)))
      return static_cast<uint64_t>(d);
  } else if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    uint64_t n = 0;
    // UINT64_MAX has 20 digits, so a longer text is refused without being read, even when it only
    // has leading zeros. An empty text must be refused here, as the loop would otherwise leave it
    // as 0.
    bool ok = !s.empty() && s.size() <= 20;
    for (char ch : s) {
      if (!ok) break;
      // Signs and spaces are no digits, so "-1" and " 7" are refused. The next test asks whether n
      // * 10 + digit still fits before computing it: with n at 1844674407370955161, a 5 is
      // accepted and gives UINT64_MAX, while for a 6 the limit drops to 1844674407370955160 and
      // the text is refused.
      if (ch < '0' || ch > '9')
        ok = false;
      else if (n > (UINT64_MAX - static_cast<uint64_t>(ch - '0')) / 10)
        ok = false;
      else
        n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (ok) return n;
    // Empty, overlong, non-digit and overflowing texts all end in this one message, which quotes
    // the text as it was given.
    return Status::Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", s);
  } else {
    return Status::Failf("query key {} is {}, not a number", key, v->type_name());
  }
  return Status::Failf("query key {} is {}, not an id", key, v->dump());
}

// Loads the R whose "id" column equals id. The Status of a failed read is returned unchanged, so a
// caller can still test its kind, as ContainerNetworkDbOp does for kNotFound.
template <class R>
Expected<R> ByID(DB& db, uint64_t id) {
  R rec{};
  if (Status st = storage::db::First(db, storage::db::Statement::Of<R>().Eq("id", id), rec); !st.Ok()) return st;
  return rec;
}

// Carries a failure over from one Expected type to the other and converts the record only when
// there is one. This lets the row methods wrap a lookup in a single expression.
template <class R>
Expected<Row> RowOf(const Expected<R>& rec) {
  if (!rec) return rec.Err();
  return Row(ToFieldMap(*rec));
}

// ---- objects ----

class UserDbOp final : public DbOp {
 public:
  // The record serves as both key and result: its ID is set first, and the model call then fills
  // the same object. The lookups here use the WithDeleted calls, so a user who has been deleted
  // can still be named in a record.
  Expected<Row> GetAllFiledByID(const RequestFacts&, uint64_t id, DB& db) const override {
    m::User u;
    u.ID = id;
    if (Status st = u.GetByIdWithDeleted(db); !st.Ok()) return st;
    return Row(ToFieldMap(u));
  }
  Expected<Row> GetAllFiledByQuery(const RequestFacts&, const QueryMap& q, DB& db) const override {
    auto name = Text(q, "name");
    if (!name) return name.Err();
    m::User u;
    u.Name = *name;
    if (Status st = u.GetByUserNameWithDeleted(db); !st.Ok()) return st;
    return Row(ToFieldMap(u));
  }
  // The model's Expected is returned as it is, so its failure reaches the caller without being
  // wrapped. A missing "name" fails before the database is asked.
  Expected<uint64_t> GetIDByQuery(const RequestFacts&, const QueryMap& q, DB& db) const override {
    auto name = Text(q, "name");
    if (!name) return name.Err();
    m::User u;
    u.Name = *name;
    return u.GetIDByNameWithDeleted(db);
  }
  Expected<std::string> GetNameByID(const RequestFacts&, uint64_t id, DB& db) const override {
    m::User u;
    u.ID = id;
    return u.GetNameByIDWithDeleted(db);
  }
  // Takes the name from a row that was already read, which saves a second query. The field is
  // matched in its converted form, "Name", not the column's "name". A row without it, or with a
  // value that is no text, gives nullopt rather than an error.
  std::optional<std::string> NameOfRow(const FieldMap& row) const override {
    for (const auto& [field, value] : row)
      if (field == "Name" && value.is_string()) return value.get<std::string>();
    return std::nullopt;
  }
};

class SettingsDbOp final : public DbOp {
 public:
  Expected<Row> GetAllFiledByID(const RequestFacts&, uint64_t id, DB& db) const override {
    m::Setting s;
    if (Status st = s.GetByID(db, id); !st.Ok()) return st;
    return Row(ToFieldMap(s));
  }
  Expected<Row> GetAllFiledByQuery(const RequestFacts&, const QueryMap& q, DB& db) const override {
    auto s = ByName(q, db);
    if (!s) return s.Err();
    return Row(ToFieldMap(*s));
  }
  Expected<uint64_t> GetIDByQuery(const RequestFacts&, const QueryMap& q, DB& db) const override {
    auto s = ByName(q, db);
    if (!s) return s.Err();
    return s->ID;
  }
  Expected<std::string> GetNameByID(const RequestFacts&, uint64_t id, DB& db) const override {
    m::Setting s;
    if (Status st = s.GetByID(db, id); !st.Ok()) return st;
    return s.Name;
  }

 private:
  // Shared by the row and the id lookup, so both resolve a name the same way and fail alike. The
  // id is therefore taken from the fully loaded setting.
  static Expected<m::Setting> ByName(const QueryMap& q, DB& db) {
    auto name = Text(q, "name");
    if (!name) return name.Err();
    m::Setting s;
    if (Status st = s.GetByName(db, *name); !st.Ok()) return st;
    return s;
  }
};

// Images and approvals are the same table: approved images, and those still
// in the approval workflow. Rows by id include deleted ones; an id without
// a row is named ":".
class ImageRows : public DbOp {
 public:
  // The flag is fixed at construction and picks the model calls in both private lookups. The
  // public methods are the same for images and approvals.
  explicit ImageRows(bool approved) : approved_(approved) {}
  Expected<Row> GetAllFiledByID(const RequestFacts&, uint64_t id, DB& db) const override {
    auto img = ById(id, db);
    if (!img) return img.Err();
    return Row(ToFieldMap(*img));
  }
  Expected<Row> GetAllFiledByQuery(const RequestFacts&, const QueryMap& q, DB& db) const override {
    auto img = ByNameAndVersion(q, db);
    if (!img) return img.Err();
    return Row(ToFieldMap(*img));
  }
  Expected<uint64_t> GetIDByQuery(const RequestFacts&, const QueryMap& q, DB& db) const override {
    auto img = ByNameAndVersion(q, db);
    if (!img) return img.Err();
    return img->ID;
  }
  Expected<std::string> GetNameByID(const RequestFacts&, uint64_t id, DB& db) const override {
    auto img = ById(id, db);
    if (!img) return img.Err();
    // Name and version are joined by a colon, so "web" in version "1.2" is named "web:1.2". The
    // two parts are also the keys of ByNameAndVersion.
    return img->Name + ":" + img->Version;
  }

 private:
  Expected<m::Image> ById(uint64_t id, DB& db) const {
    m::Image img;
    img.ID = id;
    // Both calls include deleted rows but look at different sides of the approval workflow, so an
    // id has to be asked of the object that matches its state.
    Status st = approved_ ? img.GetByIDWithDeleted(db) : img.GetApproveByIDWithDeleted(db);
    if (!st.Ok()) return st;
    return img;
  }
  Expected<m::Image> ByNameAndVersion(const QueryMap& q, DB& db) const {
    // Both keys are required. The name is checked first, so when both are missing the failure
    // speaks of "name".
    auto name = Text(q, "name");
    if (!name) return name.Err();
    auto version = Text(q, "version");
    if (!version) return version.Err();
    m::Image img;
    img.Name = *name;
    img.Version = *version;
    // An approval that does not exist is id 0 and an empty row; an image
    // that does not exist is a failure.
    Status st = approved_ ? img.GetImageByNameAndVersion(db) : img.GetApproveImageByNameAndVersion(db);
    if (!st.Ok()) return st;
    return img;
  }
  bool approved_;
};

class NodeObjects : public DbOp {
 public:
  Expected<Row> GetAllFiledByID(const RequestFacts&, uint64_t id, DB& db) const override { return RowOf(Load(id, db)); }
  Expected<Row> GetAllFiledByQuery(const RequestFacts&, const QueryMap& q, DB& db) const override {
    auto n = ByName(q, db);
    if (!n) return n.Err();
    // n has two layers: the Expected says whether the lookup failed, the optional inside it
    // whether there was a node to look for. Both must be tested before the node is read with **n.
    // No node gives an empty row and no error.
    if (!*n) return Row();
    return Row(ToFieldMap(**n));
  }
  Expected<uint64_t> GetIDByQuery(const RequestFacts&, const QueryMap& q, DB& db) const override {
    auto n = ByName(q, db);
    if (!n) return n.Err();
    // Id 0 reports that the query named no node, matching the empty row of GetAllFiledByQuery.
    return *n ? (*n)->ID : uint64_t{0};
  }
  Expected<std::string> GetNameByID(const RequestFacts&, uint64_t id, DB& db) const override {
    auto n = Load(id, db);
    if (!n) return n.Err();
    return n->Name;
  }

 private:
  static Expected<m::Node> Load(uint64_t id, DB& db) {
    m::Node n;
    n.ID = id;
    if (Status st = n.Get(db); !st.Ok()) return st;
    return n;
  }
  // Without "name" there is no node to look for, which is no failure.
  static Expected<std::optional<m::Node>> ByName(const QueryMap& q, DB& db) {
    // An explicit JSON null is treated like a missing key, so it has to be caught before Text,
    // which would refuse it. Any other value that is no text, such as a number, is still a
    // failure.
    const nlohmann::json* v = Member(q, "name");
    if (!v || v->is_null()) return std::optional<m::Node>();
    auto name = Text(q, "name");
    if (!name) return name.Err();
    m::Node n;
    n.Name = *name;
    if (Status st = n.GetNodeByName(db); !st.Ok()) return st;
    return std::optional<m::Node>(std::move(n));
  }
};

// The two query methods go through the virtual ByQuery, so a derived class can change how a
// container is found without repeating how its row and id are built. Lookups by id do not depend
// on the request.
class ContainerObjects : public DbOp {
 public:
  Expected<Row> GetAllFiledByID(const RequestFacts&, uint64_t id, DB& db) const override {
    return RowOf(ByID<m::Cri>(db, id));
  }
  Expected<Row> GetAllFiledByQuery(const RequestFacts& r, const QueryMap& q, DB& db) const override {
    return RowOf(ByQuery(r, q, db));
  }
  Expected<uint64_t> GetIDByQuery(const RequestFacts& r, const QueryMap& q, DB& db) const override {
    auto c = ByQuery(r, q, db);
    if (!c) return c.Err();
    return c->ID;
  }
  Expected<std::string> GetNameByID(const RequestFacts&, uint64_t id, DB& db) const override {
    auto c = ByID<m::Cri>(db, id);
    if (!c) return c.Err();
    return c->Name;
  }

 protected:
  // The container by "name" and "node_id".
  virtual Expected<m::Cri> ByQuery(const RequestFacts&, const QueryMap& q, DB& db) const {
    auto name = Text(q, "name");
    if (!name) return name.Err();
    // Decimal is used because the node id may come from a path as "7" or from a body as 7, and
    // both must lead to the same node.
    auto node = Decimal(q, "node_id");
    if (!node) return node.Err();
    m::Cri c;
    c.Name = *name;
    c.NodeID = *node;
    if (Status st = c.GetByNodeIDAndName(db); !st.Ok()) return st;
    return c;
  }
};

// The command-line routes name the container only: its node is the one
// registered under the caller's address.
class ContainerCliDbOp final : public ContainerObjects {
 protected:
  // Works in two steps: the caller's address gives the node, and the node's ID with the name gives
  // the container. A "node_id" among the keys is ignored. When no node can be read for the
  // address, that failure is returned and no container is looked up.
  Expected<m::Cri> ByQuery(const RequestFacts& r, const QueryMap& q, DB& db) const override {
    auto name = Text(q, "name");
    if (!name) return name.Err();
    m::Node n;
    n.IP = r.client_ip;
    if (Status st = n.GetNodeByIP(db); !st.Ok()) return st;
    m::Cri c;
    c.Name = *name;
    c.NodeID = n.ID;
    if (Status st = c.GetByNodeIDAndName(db); !st.Ok()) return st;
    return c;
  }
};

// Templates are resolved by id only. Query lookups succeed with an empty row and id 0 whatever the
// keys say, so a caller must not take that 0 for a template's id.
class TemplateObjects : public DbOp {
 public:
  Expected<Row> GetAllFiledByID(const RequestFacts&, uint64_t id, DB& db) const override {
    return RowOf(ByID<m::Template>(db, id));
  }
  Expected<Row> GetAllFiledByQuery(const RequestFacts&, const QueryMap&, DB&) const override { return Row(); }
  Expected<uint64_t> GetIDByQuery(const RequestFacts&, const QueryMap&, DB&) const override { return uint64_t{0}; }
  Expected<std::string> GetNameByID(const RequestFacts&, uint64_t id, DB& db) const override {
    auto t = ByID<m::Template>(db, id);
    if (!t) return t.Err();
    return t->Name;
  }
};

// ---- sub-objects ----

// A resource whose sub-object is a row of R, named from that row. The row
// is read first; a failed read fails the name too.
template <class Base, class R>
class WithSub final : public Base {
 public:
  using NameOf = std::string (*)(const R&);
  // The name comes from a plain function pointer, so only lambdas without captures can be passed.
  // It is called after a successful read and can rely on a loaded record.
  explicit WithSub(NameOf name) : name_(name) {}
  Expected<Row> GetRealAllFiledByID(const RequestFacts&, uint64_t id, DB& db) const override {
    // The id here is that of the sub-object in R's table, not that of the Base resource. Lookups
    // of the sub-object by query are not overridden and keep the empty defaults of DbOp.
    return RowOf(ByID<R>(db, id));
  }
  Expected<std::string> GetRealNameByID(const RequestFacts&, uint64_t id, DB& db) const override {
    auto rec = ByID<R>(db, id);
    if (!rec) return rec.Err();
    return name_(*rec);
  }

 private:
  NameOf name_;
};

// A node's IPC baselines, also found by the node's ":id" and their name.
class NodeIpcDbOp final : public NodeObjects {
 public:
  Expected<Row> GetRealAllFiledByID(const RequestFacts&, uint64_t id, DB& db) const override {
    // Id 0 means that no baseline was identified, so it gives an empty row instead of a failed
    // read.
    if (id == 0) return Row();
    return RowOf(ByID<m::Ipc>(db, id));
  }
  Expected<std::string> GetRealNameByID(const RequestFacts&, uint64_t id, DB& db) const override {
    auto ipc = ByID<m::Ipc>(db, id);
    if (!ipc) return ipc.Err();
    return ipc->Name;
  }
  Expected<uint64_t> GetRealIDByQuery(const RequestFacts&, const QueryMap& q, DB& db) const override {
    auto ipc = Query(q);
    if (!ipc) return ipc.Err();
    return ipc->GetIDByNameAndNodeID(db);
  }
  Expected<Row> GetRealAllFiledByQuery(const RequestFacts&, const QueryMap& q, DB& db) const override {
    auto ipc = Query(q);
    if (!ipc) return ipc.Err();
    // The record returned by Query carries just the node and the name; this call fills in the
    // rest, so the conversion must come after it.
    if (Status st = ipc->GetByNameAndNodeID(db); !st.Ok()) return st;
    return Row(ToFieldMap(*ipc));
  }

 private:
  static Expected<m::Ipc> Query(const QueryMap& q) {
    // In these keys "id" is the node's id and "name" the baseline's name. The baseline's own id is
    // what GetRealIDByQuery finds from the two.
    auto node = Decimal(q, "id");
    if (!node) return node.Err();
    auto name = Text(q, "name");
    if (!name) return name.Err();
    m::Ipc ipc;
    // The model keeps the node id as text. Going through a number first gives it one spelling, so
    // "007" and 7 both search for "7".
    ipc.NodeID = std::to_string(*node);
    ipc.Name = *name;
    return ipc;
  }
};

// A container's network interfaces: a summary of the row, and a
// placeholder for one that is gone, so that its deletion is still named.
class ContainerNetworkDbOp final : public ContainerObjects {
 public:
  Expected<Row> GetRealAllFiledByID(const RequestFacts&, uint64_t id, DB& db) const override {
    auto n = ByID<m::ContainerNetwork>(db, id);
    if (!n) {
      // Only kNotFound is turned into the placeholder row. Other failures, such as a database
      // error, are passed on, since they do not show that the interface is gone.
      if (!n.Err().Is(errcode::ErrorKind::kNotFound)) return n.Err();
      return Row(FieldMap{{"ID", id}, {"Error", "record not found (may be deleted)"}});
    }
    return Row(FieldMap{{"ID", n->ID},
                        {"Container", n->ContainerName},
                        {"NetworkName", n->Name},
                        {"IP", n->IP},
                        {"MAC", n->Mac},
                        {"Status", n->Status}});
  }
  Expected<std::string> GetRealNameByID(const RequestFacts&, uint64_t id, DB& db) const override {
    auto n = ByID<m::ContainerNetwork>(db, id);
    if (!n) {
      // The id is all that is left to name the interface by: for id 12 the text is "Deleted
      // Container Network (ID: 12)". It is returned as a success, in step with the placeholder row
      // above.
      if (n.Err().Is(errcode::ErrorKind::kNotFound)) return fmt::format("Deleted Container Network (ID: {})", id);
      return Status::Failf("failed to get container network: {}", n.Message());
    }
    return fmt::format("容器: {}, 网络: {} (IP: {})", n->ContainerName, n->Name, n->IP);
  }
};

// A node's network whitelist rules name no sub-object.
class NodeNetworkWhiteListDbOp final : public NodeObjects {};

// One constant object per resource serves all requests. The members they have here, a flag or a
// name function, are set at construction, and what belongs to a request is passed in as an
// argument.
const UserDbOp kUser;
const SettingsDbOp kSettings;
// The same class twice: true selects the calls for approved images, false those for images still
// in approval.
const ImageRows kImage(true);
const ImageRows kApprove(false);
const NodeObjects kNode;
const WithSub<NodeObjects, m::NodeFile> kNodeFile([](const m::NodeFile& f) { return f.AbsolutePath; });
const NodeNetworkWhiteListDbOp kNodeNetworkWhiteList;
const WithSub<NodeObjects, m::NodeNetworkProcessWhitelistItem> kNodeProcWhiteList(
    [](const m::NodeNetworkProcessWhitelistItem& i) { return i.ProcessPath; });
const NodeIpcDbOp kNodeIpc;
const ContainerObjects kContainer;
const ContainerCliDbOp kContainerCli;
// A container's variable is named by its key alone, whereas the template counterpart below puts
// the value into the name as well.
const WithSub<ContainerObjects, m::CriEnvironment> kContainerEnv([](const m::CriEnvironment& e) { return e.Key; });
const WithSub<ContainerObjects, m::ContainerFile> kContainerFile([](const m::ContainerFile& f) {
  return f.AbsolutePath;
});
const WithSub<ContainerObjects, m::ContainerProc> kContainerProc([](const m::ContainerProc& p) {
  return p.AbsolutePath;
});
const WithSub<ContainerObjects, m::ContainerSecurityMode> kContainerSecMode([](const m::ContainerSecurityMode& s) {
  return s.Name;
});
const WithSub<ContainerObjects, m::CriSharedDirectory> kContainerShariDir([](const m::CriSharedDirectory& d) {
  return d.Source;
});
const WithSub<ContainerObjects, m::ContainerVolume> kContainerVolume([](const m::ContainerVolume& v) {
  return v.Name;
});
const ContainerNetworkDbOp kContainerNetwork;
const WithSub<ContainerObjects, m::ContainerNetworkWhitelist> kContainerNetworkWhiteList(
    [](const m::ContainerNetworkWhitelist& w) {
      return fmt::format("cidr: {}, port: {}, protocol: {}", w.CIDR, w.Port, w.Protocol);
    });
const WithSub<ContainerObjects, m::ContainerNetworkProcessWhitelistItem> kContainerNetworkProcWhiteList(
    [](const m::ContainerNetworkProcessWhitelistItem& i) { return i.ProcessPath; });
const TemplateObjects kTemplate;
// A template's sub-objects are named by labelled fields instead of one column: key "TZ" with value
// "UTC" gives "key: TZ, val: UTC".
const WithSub<TemplateObjects, m::TemplateEnvironment> kTemplateEnv([](const m::TemplateEnvironment& e) {
  return fmt::format("key: {}, val: {}", e.Key, e.Value);
});
const WithSub<TemplateObjects, m::TemplateFile> kTemplateFile([](const m::TemplateFile& f) {
  return fmt::format("absolute_path: {}, delete_protection: {},  modify_protection: {}", f.AbsolutePath,
                     f.DeleteProtection, f.ModifyProtection);
});
const WithSub<TemplateObjects, m::TemplateNetwork> kTemplateNetwork([](const m::TemplateNetwork& n) {
  // The placeholders are filled by position, so the arguments must stay in the order of the
  // labels; swapping two would put values under the wrong label.
  return fmt::format("name: {}, ip: {}, netmask: {}, gateway: {}, mac: {}, platform_network: {}", n.Name, n.IP,
                     n.Netmask, n.Gateway, n.Mac, n.PlatformNetwork);
});
const WithSub<TemplateObjects, m::TemplateNetworkProcessWhitelist> kTemplateNetworkProcessWhiteList(
    [](const m::TemplateNetworkProcessWhitelist& w) { return fmt::format("process_path: {}", w.ProcessPath); });
const WithSub<TemplateObjects, m::TemplateNetworkWhitelist> kTemplateNetworkWhiteList(
    [](const m::TemplateNetworkWhitelist& w) {
      return fmt::format("cidr: {}, port: {}, protocol: {}", w.CIDR, w.Port, w.Protocol);
    });
const WithSub<TemplateObjects, m::TemplateSharedDirectory> kTemplateShareDir([](const m::TemplateSharedDirectory& d) {
  return fmt::format("source: {}, target: {}, readonly: {}", d.Source, d.Target, d.Readonly);
});
const WithSub<TemplateObjects, m::TemplateVolume> kTemplateVolume([](const m::TemplateVolume& v) {
  return fmt::format("name: {}, desc: {},  size: {},  endpoint: {}", v.Name, v.Desc, v.Size, v.Endpoint);
});
const WithSub<TemplateObjects, m::TemplateProc> kTemplateWhiteProc([](const m::TemplateProc& p) {
  return fmt::format("absolute_path: {}", p.AbsolutePath);
});

}  // namespace

// These references are the way in from outside: the concrete classes stay private to the unnamed
// namespace, and users see only DbOp. They bind to objects with static storage, so a pointer or
// reference to one may be kept, for example in a table, while the program runs.
const DbOp& userDbOp = kUser;
const DbOp& settingsDbOp = kSettings;
const DbOp& imageDbOp = kImage;
const DbOp& approveDbOp = kApprove;
const DbOp& nodeDbOp = kNode;
const DbOp& nodeFileDbOp = kNodeFile;
const DbOp& nodeNetworkWhiteListDbOp = kNodeNetworkWhiteList;
const DbOp& nodeProcWhiteListDbOp = kNodeProcWhiteList;
const DbOp& nodeIpcDbOp = kNodeIpc;
const DbOp& containerDbOp = kContainer;
const DbOp& containerCliDbOp = kContainerCli;
const DbOp& containerEnvDbOp = kContainerEnv;
const DbOp& containerFileDbOp = kContainerFile;
const DbOp& containerProcDbOp = kContainerProc;
const DbOp& containerSecModeDbOp = kContainerSecMode;
const DbOp& containerShariDirDbOp = kContainerShariDir;
const DbOp& containerVolumeDbOp = kContainerVolume;
const DbOp& containerNetworkDbOp = kContainerNetwork;
const DbOp& containerNetworkWhiteListDbOp = kContainerNetworkWhiteList;
const DbOp& containerNetworkProcWhiteListDbOp = kContainerNetworkProcWhiteList;
const DbOp& templateDbOp = kTemplate;
const DbOp& templateEnvDbOp = kTemplateEnv;
const DbOp& templateFileDbOp = kTemplateFile;
const DbOp& templateNetworkDbOp = kTemplateNetwork;
const DbOp& templateNetworkProcessWhiteListDbOp = kTemplateNetworkProcessWhiteList;
const DbOp& templateNetworkWhiteListDbOp = kTemplateNetworkWhiteList;
const DbOp& templateShareDirDbOp = kTemplateShareDir;
const DbOp& templateVolumeDbOp = kTemplateVolume;
const DbOp& templateWhiteProcDbOp = kTemplateWhiteProc;

}  // namespace server::service::audit
