// The three writers of every JSON reply of the web API. Handlers end with
// exactly one of them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/errcode/errcode.h"

namespace response {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Where a reply goes. The web layer's request context implements it; tests
// use a recorder.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void WriteBody(int status, std::string_view content_type, std::string body) = 0;
};

// Status of the code; {"code","msg"}. Details are never written.
void HttpResponse(Writer& c, const errcode::Error& err);
// Status of the code; {"code","details","msg"}, "details" only when there are some.
void HttpErrorResponse(Writer& c, const errcode::Error& err);
// Status 200; the value itself. The empty text is written as {}.
void HttpResponseWithData(Writer& c, const nlohmann::ordered_json& data);
void HttpResponseWithData(Writer& c, const nlohmann::json& data);

// The envelope bodies, for callers that need the text itself.
std::string EnvelopeBody(const errcode::Error& err, bool with_details);

}  // namespace response
