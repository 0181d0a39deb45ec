/*
 * Checks the reply writers against exact status, body and content type. Each table row holds a
 * call that writes one reply and the result it should give; the loop at the end runs the rows
 * against a Recorder.
 */
#include "pkg/response/response.h"

#include <gtest/gtest.h>

namespace response {
namespace {

// Keeps only the last reply: a second WriteBody overwrites the first.
struct Recorder : Writer {
  int status = 0;
  std::string type, body;
  void WriteBody(int s, std::string_view t, std::string b) override {
    status = s;
    type = t;
    body = std::move(b);
  }
};

TEST(ResponseTest, WritersByteForByte) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
    int status;
    std::string body;
  } cases[] = {
      {"success", [](Writer& w) { HttpResponse(w, errcode::Success); }, 200, R"({"code":0,"msg":"成功"})"},
      {"error without details", [](Writer& w) { HttpErrorResponse(w, errcode::InvalidParams); }, 400,
       R"({"code":1000001,"msg":"入参错误"})"},
      {"error with a detail", [](Writer& w) { HttpErrorResponse(w, errcode::ServerError.WithDetails("x")); }, 500,
       R"({"code":1000000,"details":["x"],"msg":"服务内部错误"})"},
      {"plain reply drops details", [](Writer& w) { HttpResponse(w, errcode::NotFound.WithDetails("gone")); }, 404,
       R"({"code":1000002,"msg":"资源不存在"})"},
      {"detail escaped as our clients expect",
       [](Writer& w) { HttpErrorResponse(w, errcode::InvalidParams.WithDetails("a<b & c>d")); }, 400,
       R"({"code":1000001,"details":["a\u003cb \u0026 c\u003ed"],"msg":"入参错误"})"},
      {"unknown code", [](Writer& w) { HttpErrorResponse(w, errcode::Error(7, "x")); }, 500, R"({"code":7,"msg":"x"})"},
      {"empty text is an empty object", [](Writer& w) { HttpResponseWithData(w, nlohmann::ordered_json("")); }, 200,
       "{}"},
      {"empty list", [](Writer& w) { HttpResponseWithData(w, nlohmann::ordered_json::array()); }, 200, "[]"},
      {"data in key order",
       [](Writer& w) {
         // The keys are set in non-alphabetical order on purpose of the check: sorted output would
         // put build before version and fail.
         nlohmann::ordered_json j;
         j["version"] = "1.0";
         j["build"] = 3;
         HttpResponseWithData(w, j);
       },
       200, R"({"version":"1.0","build":3})"},
  };
  for (const auto& c : cases) {
    // A fresh Recorder for each row, so a writer that writes nothing shows status 0 instead of the
    // previous row's reply.
    Recorder r;
    c.write(r);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
    // which row failed.
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // Spelled out instead of using kJSONContentType, so a change to that constant fails here.
    EXPECT_EQ(r.type, "application/json; charset=utf-8") << c.name;
  }
}

}  // namespace
}  // namespace response
