// The one shape of a web API handler: read the path and the body, call the
// service, answer. `Call` does the reading and the answering the same way
// for every area, so a handler states only what differs:
//
//   void Node::Get(web::Context& c) const {
//     api::Call call(c, "GetNodeDetail error: %s");
//     auto id = call.PathID("id");
//     if (!id) return;
//     call.Reply(service::node::Service(db_).Get(*id));
//   }
//
// The conventions it applies:
// - a path parameter that the database's utf8 columns cannot hold (not
//   UTF-8, or a character outside the Basic Multilingual Plane) answers
//   InvalidParams naming it before the handler runs (PathTextsStorable);
// - a missing path parameter answers InvalidParams without details, logged
//   as "bad request: path参数缺少" and the parameter's label when one is
//   given;
// - a body that does not bind, or a path number that does not parse,
//   answers InvalidParams with the failure's text as its detail, logged as
//   "bad request: %s" (a JSON syntax error is cut before the text it stopped
//   at, which may be a password);
// - a coded failure is answered as it is; a value the database cannot store
//   or compare (text it cannot hold, a number out of range) answers
//   InvalidParams with the database's text, which names the column; any
//   other failure is logged with the handler's line and answered
//   ServerError, except a call a busy node shed (client::IsShed), which answers
//   NodeBusy: the request was not judged, only not served;
// - success answers Success, or the data itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/server/api/params.h"
#include "pkg/config/config.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/json_record.h"
#include "pkg/http-common/queries.h"
#include "pkg/web/bind.h"
#include "pkg/web/web.h"

namespace server::api {

// The answer to a request whose agent call the node shed under CPU load
// even after the retries: TooManyRequests, saying the node is busy.
errcode::Error NodeBusy(const errcode::Status& shed);

class Call {
 public:
  // How a handler reports unexpected failures. The default logs them at
  // error level and answers ServerError without details; some areas give
  // the failure's text as the answer's detail and log at info level.
  struct Style {
    bool detail;
    bool info;
  };
  static constexpr Style kPlain{false, false};
  static constexpr Style kDetailed{true, true};

  // `log_format` is the handler's line for unexpected failures, with one
  // "%s" for the failure's text.
  Call(web::Context& c, const char* log_format, Style style = kPlain) : c_(c), log_format_(log_format), style_(style) {}

  web::Context& Ctx() const { return c_; }

  // Binds the JSON body into `req` with its validation rules; on failure
  // answers InvalidParams (with the failure's text unless `with_details` is
  // false) and returns false.
  template <class Req>
  bool Bind(Req& req, bool with_details = true) {
    errcode::Status st = web::BindJSON(c_, req);
    if (st.Ok()) return true;
    BadBody(st, with_details);
    return false;
  }

  // A path parameter that must be present; `label` names it in the log.
  std::optional<std::string> Path(std::string_view name, std::string_view label = {});
  // A path parameter that must be an unsigned decimal number.
  std::optional<uint64_t> PathID(std::string_view name, std::string_view label = {});

  // The list request of the URL query, which `query_params` declares: paging and
  // filters. A filter value that is not UTF-8, or that holds a character the
  // database's utf8 columns cannot hold, answers InvalidParams naming the
  // filter.
  std::optional<http_common::Queries> ListQuery(const config::PageSection& page, const QuerySpec& query_params);

  // A query parameter that `query_params` declares: its first value, or "" (nullopt)
  // when the URL has none.
  std::string Query(const QuerySpec& query_params, std::string_view name) const;
  std::optional<std::string> GetQuery(const QuerySpec& query_params, std::string_view name) const;

  // Answers the failure as the conventions say.
  void Fail(const errcode::Status& st);
  // Answers a coded error as it is.
  void Fail(const errcode::Error& e);

  // Success, or the failure.
  void Reply(const errcode::Status& st);
  // The data, or the failure. T is a record with ToJSON, or JSON itself.
  template <class T>
  void Reply(const errcode::Expected<T>& r) {
    if (!r) return Fail(r.Err());
    Data(*r);
  }
  template <class T>
  void Data(const T& value) {
    if constexpr (std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>)
      WriteData(value);
    else
      WriteData(ToJSON(value));  // found by argument-dependent lookup, with the records' own overloads
  }

 private:
  void BadBody(const errcode::Status& st, bool with_details);
  void WriteData(const nlohmann::ordered_json& value);
  void WriteData(const nlohmann::json& value);

  web::Context& c_;
  const char* log_format_;
  Style style_;
};

// Run before every handler (the router puts it in every route's chain),
// after the audit step, which records the refusal: a path parameter that no
// row can hold is answered InvalidParams, naming the parameter, before any
// work. False when it answered.
bool PathTextsStorable(web::Context& c);

// The text of a failed bind without the input it quotes.
std::string BindFailureText(const errcode::Status& st);

}  // namespace server::api
