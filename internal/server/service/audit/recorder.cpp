#include "internal/server/service/audit/recorder.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/utils/json_parse.h"

namespace server::service::audit {

using nlohmann::json;

// ---- shared ----

http_common::AuditLog RecorderBase::NewLog() const {
  http_common::AuditLog log;
  log.EventType = tag_.EventType;
  log.EventDesc = tag_.EventDesc;
  log.OperationType = tag_.OperationType;
  log.ObjectType = tag_.ObjectType;
  return log;
}

void RecorderBase::BuildAuthedUser(const web::Context& c, http_common::AuditLog& log) {
  const web::Caller* caller = c.GetCaller();
  log.UserName = caller ? caller->name : "";
  log.UserID = caller ? caller->id : 0;
}

const http_common::Result& ResultOf(int status) {
  return status == 200 ? http_common::AuditResultSuccess : http_common::AuditResultFailed;
}

bool IsJSON(std::string_view content_type) { return content_type.starts_with("application/json"); }

std::string ReplyMsg(const AuditSnapshot& s) {
  if (!IsJSON(s.content_type)) return "";
  json reply = utils::ParseJSONOrDiscarded(s.body);
  if (!reply.is_object()) return "";
  auto it = reply.find("msg");
  return it != reply.end() && it->is_string() ? it->get<std::string>() : "";
}

namespace {
constexpr char kRowBeforeKey[] = "audit.row.before";
}  // namespace

void KeepRowBefore(web::Context& c, RowBefore row) { c.Set(kRowBeforeKey, std::move(row)); }

std::optional<RowBefore> TakeRowBefore(web::Context& c) {
  const RowBefore* row = c.Get<RowBefore>(kRowBeforeKey);
  if (!row) return std::nullopt;
  return *row;
}

Expected<uint64_t> ParseIntParam(const std::string& value) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec == std::errc::result_out_of_range)
    return Status::Failf("strconv.ParseInt: parsing \"{}\": value out of range", value);
  if (ec != std::errc() || end != value.data() + value.size() || n < 0)
    return Status::Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", value);
  return static_cast<uint64_t>(n);
}

namespace {

const std::string kUnknown = "UnKnow";
// The command-line client signs its requests instead of logging in.
const std::string kCliUser = "zelqocmd";
constexpr uint64_t kCliUserID = 999999999;

bool IsPutOrPatch(const std::string& m) { return m == "PUT" || m == "PATCH"; }

// No item names a password, its digest or its time.
bool NamesPassword(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return lower.find("passw") != std::string::npos;
}

// A JSON number as an id: whole numbers only count, anything else is 0.
uint64_t AsUint(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>() > 0 ? static_cast<uint64_t>(v.get<int64_t>()) : 0;
  if (v.is_number_float()) {
    double d = v.get<double>();
    return d > 0 && d < 18446744073709551616.0 ? static_cast<uint64_t>(d) : 0;
  }
  return 0;
}

// A value in its plain text form: texts as they are, numbers in their
// shortest decimal form (10, not 10.0), truth values as true and false.
std::string Plain(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float:
      return fmt::format("{}", v.get<double>());
    case json::value_t::null:
      return "<nil>";
    default:
      return v.dump();
  }
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += "; ";
    out += item;
  }
  return out;
}

std::string ListText(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + keys[i];
  return out + "]";
}

const json* Find(const json& obj, std::string_view key) {
  if (!obj.is_object() || key.empty()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json* FindField(const FieldMap& m, std::string_view name) {
  for (const auto& [k, v] : m)
    if (k == name) return &v;
  return nullptr;
}

// Every key of `need` is present in `got` with a value other than null.
bool HasAll(const std::vector<std::string>& need, const json& got) {
  for (const auto& k : need) {
    auto it = got.find(k);
    if (it == got.end() || it->is_null()) return false;
  }
  return true;
}

// A JSON text that did not decode. The failure names the offset only: the
// parser's own text quotes the input, which may hold a password.
Status DecodeFailure(const utils::JSONFault& fault) {
  if (fault.too_deep) return Status::Fail("binding.JSON.BindBody: exceeded max depth");
  return Status::Failf("binding.JSON.BindBody: invalid JSON at offset {}", fault.byte);
}

// Decodes a JSON text through the shared entry point.
Status Decode(std::string_view text, json& out) {
  utils::JSONFault fault;
  if (!utils::ParseJSON(text, out, &fault).Ok()) return DecodeFailure(fault);
  return {};
}

// The generic recorder, driven by the tag's row.
class Audit final : public RecorderBase {
 public:
  Audit(storage::db::DB& db, const TagDetail& tag) : RecorderBase(db, tag) {}

  bool ReadsReply(int status) const override { return tag_.Object.empty() || status != 200; }

  Status BuildAuditRequest(web::Context& c, const RequestBody& body) override {
    facts_.client_ip = c.ClientIP();
    method_ = c.Method();
    truncated_ = body.truncated;
    if (!tag_.Object.empty()) {
      auto log = NewLog();
      log.ObjectName = tag_.Object;
      BuildAuthedUser(c, log);
      logs_.push_back(std::move(log));
      return {};
    }
    if (body.parse && body.parse->size > 0) {
      if (Status st = ParseRequestBody(body); !st.Ok()) return st.Wrap("audit.parseRequestBody");
    }
    if (Status st = ParseUrl(c); !st.Ok()) return st.Wrap("audit.parsrUrl");

    size_t n = ids_.size() >= 2 ? ids_.size() : 1;
    row_from_handler_ = RowFromHandler();
    logs_.resize(n);
    old_objs_.resize(n);
    new_objs_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (row_from_handler_) {
        old_by_id_ = true;  // read after the handler instead: BuildAuditResponse
      } else if (method_ == "PUT" || method_ == "PATCH" || method_ == "DELETE") {
        auto old = OldObject(i);
        if (!old) return old.Err();
        old_objs_[i] = std::move(*old);
      }
      http_common::AuditLog log = NewLog();
      if (Status st = BuildUser(c, log); !st.Ok()) return st.Wrap("audit.BuildUserInfo");
      logs_[i] = std::move(log);
    }
    return {};
  }

  Status BuildAuditResponse(const AuditSnapshot& s) override {
    if (!tag_.Object.empty()) {
      for (auto& log : logs_) {
        log.Result = ResultOf(s.status);
        if (s.status != 200) log.ResultDetail = ReplyMsg(s);
      }
      return {};
    }
    if (IsJSON(s.content_type) && !s.body.empty()) {
      if (Status st = ParseRespBody(s.body); !st.Ok()) return st.Wrap("audit.parseRespBody");
    }
    RequestFacts facts{s.client_ip};
    if (row_from_handler_) {
      // The handler's row when it read the object; else it changed nothing
      // and the row as it is now is the row before.
      if (s.row_before && s.row_before->id == id_) {
        old_objs_[0] = s.row_before->row;
      } else {
        auto old = OldObject(0);
        if (!old) return old.Err();
        old_objs_[0] = std::move(*old);
      }
    }
    // The row after the change, where the handler's writes give it exactly.
    std::optional<FieldMap> after = AfterFromRequest(s.status);
    for (size_t i = 0; i < logs_.size(); ++i) {
      auto& log = logs_[i];
      log.Result = ResultOf(s.status);
      if (s.status != 200) log.ResultDetail = msg_;
      if (!ids_.empty()) {
        uint64_t id = ids_[i];
        name_ = NameByID(facts, id);
        log.ObjectName = name_;
        log.ObjectID = id;
        log.NodeID = tag_.ObjectType == http_common::ObjectTypeNode && node_id_ == 0 ? id : node_id_;
      } else {
        if (id_ == 0) {
          if (tag_.FieldToQueryID->empty() || !HasAll(*tag_.FieldToQueryID, query_id_)) return Finish(log);
          auto id = Resolve<uint64_t>(&DbOp::GetIDByQuery, facts, query_id_);
          if (id)
            id_ = *id;
          else
            logger::Warnf("DbOp.GetIDByQuery: %s", id.Message());
        } else if (name_.empty()) {
          auto named = after ? tag_.Resolver->NameOfRow(*after) : std::nullopt;
          name_ = named ? std::move(*named) : NameByID(facts, id_);
        }
        log.ObjectName = name_;
        log.ObjectID = id_;
        if (method_ == "GET") {
          if (real_id_ == 0 && !tag_.FieldToQueryRealID->empty()) {
            if (!HasAll(*tag_.FieldToQueryRealID, query_real_id_)) return Finish(log);
            auto id = Resolve<uint64_t>(&DbOp::GetRealIDByQuery, facts, query_real_id_);
            if (id)
              real_id_ = *id;
            else
              logger::Warnf("DbOp.GetRealIDByName: %s", id.Message());
          }
          if (real_name_.empty() && real_id_ != 0) {
            auto name = Resolve<std::string>(&DbOp::GetRealNameByID, facts, real_id_);
            if (name)
              real_name_ = *name;
            else {
              logger::Warnf("DbOp.GetRealNameByID: %s", name.Message());
              real_name_ = kUnknown;
            }
          }
        }
        log.NodeID = tag_.ObjectType == http_common::ObjectTypeNode && node_id_ == 0 ? id_ : node_id_;
      }
      // Signed command-line requests come from a node: the record carries
      // the node registered under the caller's address.
      if (!s.signature.empty()) {
        storage::db::models::Node node;
        node.IP = s.client_ip;
        if (node.GetNodeByIP(db_).Ok()) log.NodeID = node.ID;
      }
      if (IsPutOrPatch(method_) && after) {
        new_objs_[i] = std::move(*after);
      } else if (IsPutOrPatch(method_)) {
        auto row = real_id_ != 0 ? Resolve<Row>(&DbOp::GetRealAllFiledByID, facts, real_id_)
                                 : Resolve<Row>(&DbOp::GetAllFiledByID, facts, id_);
        if (!row) return row.Err().Wrap(real_id_ != 0 ? "DbOp.GetRealAllFiledByID" : "DbOp.GetAllFiledByID");
        new_objs_[i] = row->value_or(FieldMap{});
      }
      Describe(i, log);
    }
    return {};
  }

 private:
  // An update of one object by its id whose handler leaves its row before
  // the change: the recorder reads no row before the handler.
  bool RowFromHandler() const {
    return tag_.HandlerKeepsRow && IsPutOrPatch(method_) && ids_.empty() && real_id_ == 0 && real_name_.empty() &&
           id_ != 0;
  }

  // The object's row after a successful update whose writes the tag
  // declares: the row read before the handler with the request's values.
  // nullopt where the row must be read again: another reply, a request
  // that names the object otherwise, a written value that is no text.
  std::optional<FieldMap> AfterFromRequest(int status) const {
    if (status != 200 || tag_.Writes.empty() || written_.size() != tag_.Writes.size() || !old_by_id_ || !ids_.empty() ||
        real_id_ != 0 || old_objs_.size() != 1 || !tag_.Resolver)
      return std::nullopt;
    FieldMap row = old_objs_[0];
    size_t set = 0;
    for (auto& [name, value] : row)
      for (const auto& [field, fresh] : written_)
        if (name == field) {
          value = fresh;
          ++set;
        }
    if (set != written_.size()) return std::nullopt;  // a field the row does not have
    return row;
  }

  // The records end here, with what they hold so far.
  Status Finish(http_common::AuditLog& log) const {
    if (truncated_) log.EventDesc += kBodyNotRecorded;
    return {};
  }

  template <class T, class Arg>
  Expected<T> Resolve(Expected<T> (DbOp::*op)(const RequestFacts&, Arg, storage::db::DB&) const,
                      const RequestFacts& facts, const std::remove_cvref_t<Arg>& arg) const {
    if (!tag_.Resolver)
      return Status::Fail(errcode::ErrorKind::kNotFound, "no resolver for tag " + std::string(tag_.tag));
    Expected<T> found = (tag_.Resolver->*op)(facts, arg, db_);
    // A request's text that the database cannot compare (not UTF-8, a
    // character beyond the Basic Multilingual Plane) names no row, as a
    // text that matches none: the request is recorded as such a one is.
    if (!found && found.Err().Is(errcode::ErrorKind::kInvalid))
      return Status::Fail(errcode::ErrorKind::kNotFound, found.Message());
    return found;
  }

  std::string NameByID(const RequestFacts& facts, uint64_t id) const {
    auto name = Resolve<std::string>(&DbOp::GetNameByID, facts, id);
    if (name) return *name;
    logger::Warnf("DbOp.GetNameByID: %s", name.Message());
    return kUnknown;
  }

  Status ParseRequestBody(const RequestBody& body) {
    if (!body.json) return DecodeFailure(body.parse->fault);
    const json& req = *body.json;
    if (!req.is_object())
      return Status::Failf("binding.JSON.BindBody: json: cannot unmarshal {} into an object", req.type_name());
    for (const auto& k : *tag_.FieldToQueryID)
      if (const json* v = Find(req, k)) query_id_[k] = *v;
    for (const auto& k : *tag_.FieldToQueryRealID)
      if (const json* v = Find(req, k)) query_real_id_[k] = *v;
    auto text = [](const json& v, std::string_view key) -> Expected<std::string> {
      if (!v.is_string()) return Status::Failf("parseRequestBody error: {} is {}, not a text", key, v.type_name());
      return v.get<std::string>();
    };
    if (const json* v = Find(req, tag_.NameKey)) {
      auto s = text(*v, tag_.NameKey);
      if (!s) return s.Err();
      name_ = *s;
    }
    if (const json* v = Find(req, tag_.IDKey)) id_ = AsUint(*v);
    if (const json* v = Find(req, tag_.IDsKey)) {
      if (!v->is_array())
        return Status::Failf("parseRequestBody error: {} is {}, not a list", tag_.IDsKey, v->type_name());
      for (const auto& e : *v) ids_.push_back(AsUint(e));
    }
    if (const json* v = Find(req, tag_.NodeIDKey)) node_id_ = AsUint(*v);
    for (const auto& [key, field] : tag_.Writes) {
      const json* v = Find(req, key);
      // Only a text is stored as it is; any other value leaves the row to
      // be read again.
      if (!v || !v->is_string()) {
        written_.clear();
        break;
      }
      written_.emplace_back(field, *v);
    }
    if (const json* v = Find(req, tag_.RealIDKey)) real_id_ = AsUint(*v);
    if (const json* v = Find(req, tag_.RealNameKey)) {
      if (!(v->is_string() && v->get_ref<const std::string&>().empty())) {
        auto s = text(*v, tag_.RealNameKey);
        if (!s) return s.Err();
        real_name_ = *s;
      }
    }
    // The values of a body over the cap are not listed: the mark says so.
    if (!body.truncated)
      for (const auto& [key, label] : tag_.EventDescRequestExtraKey)
        if (const json* v = Find(req, key)) SetExtra(key, label, *v);
    return {};
  }

  Status ParseUrl(const web::Context& c) {
    auto param = [&c](std::string_view key) -> const std::string* {
      if (key.empty()) return nullptr;
      for (const auto& [k, v] : c.Params())
        if (k == key) return v.empty() ? nullptr : &v;
      return nullptr;
    };
    const std::pair<const std::string*, uint64_t*> ids[] = {
        {&tag_.IDKey, &id_}, {&tag_.NodeIDKey, &node_id_}, {&tag_.RealIDKey, &real_id_}};
    for (auto [key, field] : ids) {
      const std::string* v = param(*key);
      if (!v) continue;
      auto n = ParseIntParam(*v);
      if (!n) return n.Err().Wrap(fmt::format("ctx.Param('{}')", *key));
      if (*n != 0) *field = *n;
    }
    if (const std::string* v = param(tag_.NameKey)) name_ = *v;
    if (const std::string* v = param(tag_.RealNameKey)) real_name_ = *v;
    for (const auto& k : *tag_.FieldToQueryID)
      if (const std::string* v = param(k)) query_id_[k] = *v;
    for (const auto& k : *tag_.FieldToQueryRealID)
      if (const std::string* v = param(k)) query_real_id_[k] = *v;
    for (const auto& [key, label] : tag_.EventDescRequestExtraKey)
      if (const std::string* v = param(key)) SetExtra(key, label, *v);
    return {};
  }

  void SetExtra(const std::string& key, const std::string& label, const json& value) {
    if (NamesPassword(key) || NamesPassword(label)) return;
    for (auto& [l, v] : extra_)
      if (l == label) {
        v = value;
        return;
      }
    extra_.emplace_back(label, value);
  }

  // The object's state before the handler runs, for an update's or a
  // deletion's description.
  Expected<FieldMap> OldObject(size_t i) {
    // One look-up; its failure wrapped with the step's name.
    auto load = [this](auto op, const auto& arg, std::string_view step) -> Expected<FieldMap> {
      auto r = Resolve<Row>(op, facts_, arg);
      if (!r) return r.Err().Wrap(step);
      return r->value_or(FieldMap{});
    };
    if (!ids_.empty()) {
      bool real = !tag_.RealIDKey.empty() || method_ == "DELETE";
      return load(real ? &DbOp::GetRealAllFiledByID : &DbOp::GetAllFiledByID, ids_[i], "DbOp.GetAllByID");
    }
    if (real_id_ != 0) return load(&DbOp::GetRealAllFiledByID, real_id_, "DbOp.GetRealAllFiled");
    // An object deleted by its own id (DELETE /images/:id, /nodes/:id) is
    // loaded by that id and named now, while it still exists: its row has
    // no query keys that a deletion would carry. One already gone is
    // recorded without its old state.
    if (method_ == "DELETE" && tag_.RealIDKey.empty() && real_name_.empty() && id_ != 0) {
      auto old = load(&DbOp::GetAllFiledByID, id_, "DbOp.GetAllFiled");
      if (!old) return old.Err().Is(errcode::ErrorKind::kNotFound) ? Expected<FieldMap>(FieldMap{}) : old;
      if (name_.empty()) name_ = Resolve<std::string>(&DbOp::GetNameByID, facts_, id_).ValueOr("");
      return old;
    }
    if (!real_name_.empty() || method_ == "DELETE") {
      const auto& need = *tag_.FieldToQueryRealID;
      if (need.empty()) return FieldMap{};
      if (!HasAll(need, query_real_id_))
        return Status::Failf("realQueryValid error: need.FieldToQueryRealID: {}, get.FieldToQueryRealID: {}",
                             ListText(need), query_real_id_.dump())
            .Wrap("DbOp.GetRealAllFiled");
      return load(&DbOp::GetRealAllFiledByQuery, query_real_id_, "DbOp.GetRealAllFiled");
    }
    if (id_ != 0) {
      old_by_id_ = true;
      return load(&DbOp::GetAllFiledByID, id_, "DbOp.GetAllFiled");
    }
    const auto& need = *tag_.FieldToQueryID;
    if (need.empty() || !HasAll(need, query_id_))
      return Status::Failf("queryValid error: need.FieldToQueryID: {}, get.FieldToQueryID: {}", ListText(need),
                           query_id_.dump())
          .Wrap("DbOp.GetAllFiled");
    return load(&DbOp::GetAllFiledByQuery, query_id_, "DbOp.GetAllFiled");
  }

  Status BuildUser(const web::Context& c, http_common::AuditLog& log) const {
    const web::Caller* caller = c.GetCaller();
    if (caller && caller->id != 0) {
      BuildAuthedUser(c, log);
      return {};
    }
    if (!c.Header("X-Signature").empty()) {
      log.UserName = kCliUser;
      log.UserID = kCliUserID;
      return {};
    }
    if (!name_.empty()) {
      auto id = Resolve<uint64_t>(&DbOp::GetIDByQuery, facts_, query_id_);
      if (!id && !id.Err().Is(errcode::ErrorKind::kNotFound)) return id.Err();
      log.UserName = name_;
      log.UserID = id ? *id : 0;
      return {};
    }
    if (id_ != 0) {
      auto name = Resolve<std::string>(&DbOp::GetNameByID, facts_, id_);
      if (!name && !name.Err().Is(errcode::ErrorKind::kNotFound)) return name.Err();
      log.UserName = name ? *name : "";
      log.UserID = id_;
    }
    return {};
  }

  Status ParseRespBody(const std::string& body) {
    json reply;
    if (Status st = Decode(body, reply); !st.Ok()) return st;
    // A reply that is JSON but no object (a list, say) names nothing; the
    // request is recorded all the same.
    if (!reply.is_object()) return {};
    if (const json* v = Find(reply, tag_.IDKey); v && id_ == 0) id_ = AsUint(*v);
    if (const json* v = Find(reply, tag_.NameKey); v && name_.empty() && v->is_string()) name_ = v->get<std::string>();
    if (const json* v = Find(reply, "msg"); v && v->is_string()) msg_ = v->get<std::string>();
    return {};
  }

  void Describe(size_t i, http_common::AuditLog& log) const {
    const std::string& base = log.EventDesc;
    std::vector<std::string> items;
    if (IsPutOrPatch(method_)) {
      for (const auto& [name, old_value] : old_objs_[i]) {
        if (NamesPassword(name)) continue;
        const json* fresh = FindField(new_objs_[i], name);
        static const json kNull;
        const json& new_value = fresh ? *fresh : kNull;
        for (const auto& [field, label] : tag_.EventDescDBExtraKey)
          if (field == name && !NamesPassword(label)) items.push_back(fmt::format("{}: {}", label, Plain(new_value)));
        if (name != "Model" && new_value != old_value)
          items.push_back(fmt::format("{}: {} -> {}", name, Plain(old_value), Plain(new_value)));
      }
      log.EventDesc = fmt::format("{}: [{}]", base, Join(items));
    } else if (method_ == "DELETE") {
      for (const auto& [name, value] : old_objs_[i])
        if (name != "Model" && !NamesPassword(name)) items.push_back(fmt::format("{}: {}", name, Plain(value)));
      if (!items.empty()) log.EventDesc = fmt::format("{}: [{}]", base, Join(items));
    } else if (method_ == "GET") {
      if (!real_name_.empty()) log.EventDesc = fmt::format("{}: [{}]", base, real_name_);
    } else {
      for (const auto& [label, value] : extra_) items.push_back(fmt::format("{}: {}", label, Plain(value)));
      if (!items.empty()) log.EventDesc = fmt::format("{}: [{}]", base, Join(items));
    }
    if (truncated_) log.EventDesc += kBodyNotRecorded;
  }

  RequestFacts facts_;
  std::string method_;
  bool truncated_ = false;
  uint64_t id_ = 0;
  std::string name_;
  std::string real_name_;
  uint64_t real_id_ = 0;
  std::vector<uint64_t> ids_;
  uint64_t node_id_ = 0;
  std::string msg_;
  std::vector<FieldMap> old_objs_;
  std::vector<FieldMap> new_objs_;
  bool old_by_id_ = false;         // the row before the change was read by id_
  bool row_from_handler_ = false;  // the row before the change is the handler's (RowFromHandler)
  FieldMap written_;               // the declared writes' fields with the request's values; all or none
  std::vector<std::pair<std::string, json>> extra_;  // label to value
  json query_id_ = json::object();
  json query_real_id_ = json::object();
};

}  // namespace

RecorderPtr NewAudit(storage::db::DB& db, const TagDetail& tag) { return std::make_unique<Audit>(db, tag); }

Factory FactoryFor(Tag tag) {
  // Bound once for every tag of the table; the five whose requests name
  // their object elsewhere have recorders of their own.
  static const std::map<Tag, Factory> bound = [] {
    std::map<Tag, Factory> m = {
        {TagCreateImage, NewImageAudit},           {TagRestoreContainer, NewBackupAudit},
        {TagGetContainerMetrics, NewMonitorAudit}, {TagGetSystemMetrics, NewMonitorAudit},
        {TagGetContainerProcess, NewMonitorAudit},
    };
    for (const auto& [t, detail] : AllTags()) m.emplace(t, NewAudit);  // the first binding stays
    return m;
  }();
  auto it = bound.find(tag);
  return it == bound.end() ? nullptr : it->second;
}

}  // namespace server::service::audit
