/*
 * Turns a request's path and query, and a body that failed to bind, into either a value for the
 * handler or an error reply, and a service result into the final reply. The readers return nullopt
 * once they have answered, so the handler must then return without writing again. Service failures
 * meet in Fail(Status), which picks the answer by the kind of failure, while Fail(Error) sends a
 * ready answer and logs nothing. Call holds a reference to the request's context, so it must not
 * outlive it.
 */
#include "internal/server/api/handler.h"

#include <charconv>
#include <stdexcept>

#include "internal/server/service/service-common/client/call.h"
#include "pkg/logger/logger.h"
#include "pkg/query/query.h"
#include "pkg/response/response.h"
#include "pkg/utils/utils.h"

namespace server::api {

std::string BindFailureText(const errcode::Status& st) {
  // A JSON syntax error quotes the text it stopped at, which may be a
  // password: that part never reaches the log or the reply.
  std::string text = st.Message();
  if (auto at = text.find("; last read:"); at != std::string::npos) text.erase(at);
  return text;
}

void Call::BadBody(const errcode::Status& st, bool with_details) {
  // The log line carries the trimmed text in both cases; with_details decides only whether the
  // client sees it too.
  std::string text = BindFailureText(st);
  logger::Errorf("bad request: %s", text);
  response::HttpErrorResponse(c_, with_details ? errcode::InvalidParams.WithDetails(text) : errcode::InvalidParams);
}

std::optional<std::string> Call::Path(std::string_view name, std::string_view label) {
  std::string value = c_.Param(name);
  if (!value.empty()) return value;
  if (!label.empty()) logger::Errorf("bad request: path参数缺少%s", std::string(label));
  response::HttpErrorResponse(c_, errcode::InvalidParams);
  return std::nullopt;
}

std::optional<uint64_t> Call::PathID(std::string_view name, std::string_view label) {
  auto text = Path(name, label);
  // Path has already answered the missing parameter, so nothing more is written here.
  if (!text) return std::nullopt;
  uint64_t id = 0;
  // For an unsigned type from_chars takes digits only, with no sign or leading space, and stops at
  // the first other character. The end check is therefore needed: "12a" yields 12 without an error
  // but leaves end at the "a", so it is refused. 18446744073709551616, one past the largest
  // uint64_t, gives "value out of range".
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (ec == std::errc() && end == text->data() + text->size()) return id;
  std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  std::string detail = "strconv.ParseUint: parsing \"" + *text + "\": " + why;
  logger::Errorf("bad request: %s", detail);
  response::HttpErrorResponse(c_, errcode::InvalidParams.WithDetails(detail));
  return std::nullopt;
}

bool PathTextsStorable(web::Context& c) {
  for (const auto& [name, value] : c.Params()) {
    const char* why = utils::UnstorableText(value);
    if (!why) continue;
    std::string detail = "path parameter " + name + " " + why;
    logger::Errorf("bad request: %s", detail);
    response::HttpErrorResponse(c, errcode::InvalidParams.WithDetails(detail));
    return false;
  }
  return true;
}

errcode::Error NodeBusy(const errcode::Status& shed) {
  return errcode::TooManyRequests.WithDetails("node busy: its agent refused the call under CPU load, try again later",
                                              shed.Message());
}

void Call::Fail(const errcode::Error& e) { response::HttpErrorResponse(c_, e); }

std::string Call::Query(const QuerySpec& query_params, std::string_view name) const {
  return GetQuery(query_params, name).value_or("");
}

std::optional<std::string> Call::GetQuery(const QuerySpec& query_params, std::string_view name) const {
  return c_.GetQuery(query_params.Get(name).name);
}

std::optional<http_common::Queries> Call::ListQuery(const config::PageSection& page, const QuerySpec& query_params) {
  // A spec that is not a list is a mistake in the calling code, not in the request, hence an
  // exception instead of a reply.
  if (!query_params.list) throw std::logic_error("the query of a list is not declared as one");
  auto q = query::GetQuery(c_.QueryPairs(), page);
  for (const auto& [name, value] : q.query) {
    const char* why = utils::UnstorableText(value);
    if (!why) continue;
    std::string detail = "filter " + name + " " + why;
    logger::Errorf("bad request: %s", detail);
    response::HttpErrorResponse(c_, errcode::InvalidParams.WithDetails(detail));
    return std::nullopt;
  }
  return q;
}

void Call::Fail(const errcode::Status& st) {
  // The order of the checks decides the answer: a coded failure is sent before its kind is looked
  // at, and is not logged here.
  if (const errcode::Error* coded = st.Coded()) return response::HttpErrorResponse(c_, *coded);
  if (st.Is(errcode::ErrorKind::kInvalid)) {
    logger::Errorf("bad request: %s", st.Message());
    return response::HttpErrorResponse(c_, errcode::InvalidParams.WithDetails(st.Message()));
  }
  if (service::service_common::client::IsShed(st)) {
    logger::Warnf(log_format_, st.Message());
    return response::HttpErrorResponse(c_, NodeBusy(st));
  }
  if (style_.info)
    logger::Infof(log_format_, st.Message());
  else
    logger::Errorf(log_format_, st.Message());
  response::HttpErrorResponse(c_,
                              style_.detail ? errcode::ServerError.WithDetails(st.Message()) : errcode::ServerError);
}

void Call::Reply(const errcode::Status& st) {
  if (!st.Ok()) return Fail(st);
  response::HttpResponse(c_, errcode::Success);
}

// One overload for each JSON type avoids a conversion between them: ordered_json keeps its keys in
// insertion order, while plain json sorts them.
void Call::WriteData(const nlohmann::ordered_json& value) { response::HttpResponseWithData(c_, value); }
void Call::WriteData(const nlohmann::json& value) { response::HttpResponseWithData(c_, value); }

}  // namespace server::api
