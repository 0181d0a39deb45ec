/*
 * Turns the text of a URL query into typed arguments for the monitoring service and the service's
 * result into a reply. A handler reads its parameters through the same static query description
 * that the class publishes, so the names and the reading stay together. Parsing and the checks for
 * missing values come first, and a request refused there never reaches the service. The service
 * object is built anew for each request over the shared database and clients, so nothing is kept
 * between requests here.
 */
#include "internal/server/api/monitor/monitor.h"

#include <charconv>
#include <optional>

#include "internal/server/api/handler.h"
#include "internal/server/service/monitor/monitor.h"
#include "pkg/proto/plainjson/plainjson.h"

namespace server::api::monitor {

namespace svc = service::monitor;

namespace {

// A decimal integer with an optional sign, nothing around it; an empty or
// absent parameter does not parse.
std::optional<int64_t> ParseInt(const std::string& text) {
  std::string_view s = text;
  // `from_chars` takes a minus sign but no plus, so one leading plus is removed by hand: "+15" is
  // parsed as "15".
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // Without the last test "+-5" would lose its plus and parse as -5.
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: "12ab" parses as 12 without an error but stops before the end, while a
  // number beyond 64 bits reports a range error.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Every service failure has been logged by the service and answers
// ServerError without details.
template <class T>
void Answer(Call& call, const errcode::Expected<T>& r) {
  if (!r) return call.Fail(errcode::ServerError);
  call.Data(*r);
}

}  // namespace

namespace {

QueryParam NodeParam() { return {"node_id", ParamType::kInteger, true, "节点ID"}; }
QueryParam IntervalParam() {
  return {"interval_type", ParamType::kString, true,
          "采样粒度：30s、5m、10m 或 20m（原始采样及其 5、10、20 分钟均值）"};
}
QueryParam StartParam() { return {"start_time", ParamType::kInteger, true, "起始时间，Unix 时间戳（秒）"}; }
QueryParam EndParam() { return {"end_time", ParamType::kInteger, true, "结束时间，Unix 时间戳（秒）"}; }
QueryParam ContainerNameParam(bool required) { return {"container_name", ParamType::kString, required, "容器名称"}; }

}  // namespace

const QuerySpec& Monitor::QueryRangeBySystemQuery() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const QuerySpec query_params{{NodeParam(), IntervalParam(), StartParam(), EndParam()}};
  return query_params;
}

const QuerySpec& Monitor::QueryRangeByContainerQuery() {
  static const QuerySpec query_params{{NodeParam(),
                                       IntervalParam(),
                                       StartParam(),
                                       EndParam(),
                                       {"container_id", ParamType::kInteger, true, "容器ID（服务器记录的编号）"},
                                       ContainerNameParam(true)}};
  return query_params;
}

const QuerySpec& Monitor::QueryContainerProcessQuery() {
  static const QuerySpec query_params{{NodeParam(), ContainerNameParam(true)}};
  return query_params;
}

const QuerySpec& Monitor::GetContainerVolumesQuery() {
  // The name is optional here, unlike in the process query, and the handler passes an empty one
  // on.
  static const QuerySpec query_params{{NodeParam(), ContainerNameParam(false)}};
  return query_params;
}

void Monitor::QueryRangeBySystem(web::Context& c) const {
  Call call(c, "QueryRangeBySystem error: %s");
  const QuerySpec& q = QueryRangeBySystemQuery();
  auto node = ParseInt(call.Query(q, "node_id")), start = ParseInt(call.Query(q, "start_time")),
       end = ParseInt(call.Query(q, "end_time"));
  // Text that does not parse stops here, so the dereferences below have a value; "0" does parse
  // and is refused by the next check.
  if (!node || !start || !end) return call.Fail(errcode::InvalidParams);
  std::string type = call.Query(q, "interval_type");
  if (*node == 0 || *start == 0 || *end == 0 || type.empty()) return call.Fail(errcode::InvalidParams);
  Answer(call, svc::Monitor(db_, clients_).QueryRangeBySystem(static_cast<uint64_t>(*node), type, *start, *end));
}

void Monitor::QueryRangeByContainer(web::Context& c) const {
  Call call(c, "QueryRangeByContainer error: %s");
  const QuerySpec& q = QueryRangeByContainerQuery();
  auto id = ParseInt(call.Query(q, "container_id")), start = ParseInt(call.Query(q, "start_time")),
       end = ParseInt(call.Query(q, "end_time"));
  if (!id || !start || !end) return call.Fail(errcode::InvalidParams);
  // A node that does not parse becomes 0, so the check below refuses a bad, an absent and a zero
  // node alike.
  int64_t node = ParseInt(call.Query(q, "node_id")).value_or(0);
  std::string type = call.Query(q, "interval_type"), name = call.Query(q, "container_name");
  // A start or end of 0 is taken as it is.
  if (node == 0 || *id == 0 || type.empty() || name.empty()) return call.Fail(errcode::InvalidParams);
  Answer(call,
         svc::Monitor(db_, clients_)
             .QueryRangeByContainer(static_cast<uint64_t>(node), type, name, static_cast<uint64_t>(*id), *start, *end));
}

void Monitor::QueryContainerProcess(web::Context& c) const {
  Call call(c, "QueryContainerProcess error: %s");
  const QuerySpec& q = QueryContainerProcessQuery();
  int64_t node = ParseInt(call.Query(q, "node_id")).value_or(0);
  std::string name = call.Query(q, "container_name");
  if (node == 0 || name.empty()) return call.Fail(errcode::InvalidParams);
  auto r = svc::Monitor(db_, clients_).GetContainerProcess(static_cast<uint64_t>(node), name);
  if (!r) return call.Fail(errcode::ServerError);
  // The process result is converted to JSON explicitly, so this handler cannot end in `Answer`,
  // but it keeps the same rule of ServerError for any failure.
  call.Data(proto::plainjson::ToJSON(*r));
}

void Monitor::GetContainerVolumes(web::Context& c) const {
  Call call(c, "GetContainerVolumes error: %s");
  const QuerySpec& q = GetContainerVolumesQuery();
  auto node = ParseInt(call.Query(q, "node_id"));
  // Only a node that does not parse is refused; 0 goes on to the service.
  if (!node) return call.Fail(errcode::InvalidParams);
  Answer(
      call,
      svc::Monitor(db_, clients_).GetContainerVolumes(static_cast<uint64_t>(*node), call.Query(q, "container_name")));
}

}  // namespace server::api::monitor
