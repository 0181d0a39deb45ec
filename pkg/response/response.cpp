/*
 * Builds the JSON bodies of replies and hands them to a Writer. Error replies take their status
 * from the error and their body from EnvelopeBody; data replies go through WithData with status
 * 200.
 */
#include "pkg/response/response.h"

#include "pkg/utils/json.h"

namespace response {

std::string EnvelopeBody(const errcode::Error& err, bool with_details) {
  // Keys in the order clients have always seen: code, details, msg.
  nlohmann::ordered_json j;
  j["code"] = err.Code();
  // ordered_json keeps insertion order, so this line has to stay between the other two.
  if (with_details && !err.Details().empty()) j["details"] = err.Details();
  j["msg"] = err.Msg();
  return utils::DumpJSON(j);
}

void HttpResponse(Writer& c, const errcode::Error& err) {
  c.WriteBody(err.StatusCode(), kJSONContentType, EnvelopeBody(err, false));
}

void HttpErrorResponse(Writer& c, const errcode::Error& err) {
  c.WriteBody(err.StatusCode(), kJSONContentType, EnvelopeBody(err, true));
}

namespace {
// A template because json and ordered_json are distinct types; converting an ordered value to json
// would sort its keys.
template <class Json>
void WithData(Writer& c, const Json& data) {
  // The type test comes first, since get_ref throws on other types.
  if (data.is_string() && data.template get_ref<const std::string&>().empty()) {
    c.WriteBody(200, kJSONContentType, "{}");
    return;
  }
  c.WriteBody(200, kJSONContentType, utils::DumpJSON(data));
}
}  // namespace

void HttpResponseWithData(Writer& c, const nlohmann::ordered_json& data) { WithData(c, data); }
void HttpResponseWithData(Writer& c, const nlohmann::json& data) { WithData(c, data); }

}  // namespace response
