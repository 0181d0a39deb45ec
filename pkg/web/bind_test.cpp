// Request binding: decoding, rules and their failure texts.
#include <gtest/gtest.h>

#include <future>

#include "pkg/http-common/json_record.h"
#include "pkg/utils/json.h"
#include "pkg/utils/task_pool.h"
#include "pkg/web/bind.h"
#include "pkg/web/testing.h"
#include "pkg/web/web.h"

namespace web {
namespace {

// A nested record has rules of its own. A failure in it is keyed by the whole path while the field
// keeps its short name: without ip the text reads "Key: 'inner.ip'" and "Field validation for
// 'ip'".
struct Inner {
  std::string ip;
  template <class V>
  void Visit(V& v) {
    v("ip", ip, "required");
  }
};

// The order of the calls in Visit is also the order of the failure texts, which are joined by a
// newline: a record that breaks tags and inner.ip reports tags first.
struct Sample {
  std::string name;
  uint32_t id = 0;
  int level = 0;
  bool enabled = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::optional<int> month;
  Inner inner;
  nlohmann::json raw;

  template <class V>
  void Visit(V& v) {
    // Lengths count characters, not bytes: "名字ab" takes eight bytes but passes max=5, while "ab"
    // fails min=3.
    v("name", name, "required,min=3,max=5");
    v("id", id);
    // An absent level stays 0, which is none of 1, 2 or 3. omitempty lets that zero pass, so oneof
    // only judges a level that was given, such as 4.
    v("level", level, "omitempty,oneof=1 2 3");
    v("enabled", enabled);
    v("ratio", ratio, "lte=1");
    // For a list, required asks that the key is there: "tags":[] passes, a body without tags
    // fails.
    v("tags", tags, "required,max=2");
    // The optional keeps an absent month apart from a month of 0.
    v("month", month);
    // No rule stands here, yet the rules inside Inner still run.
    v("inner", inner);
    v("raw", raw);
  }
};

TEST(BindTest, DecodesKeysWithoutRegardToCaseAndIgnoresUnknownKeys) {
  Sample s;
  auto st = DecodeJSON(nlohmann::json::parse(R"({"NAME":"名字ab","Id":7,"level":2,"enabled":true,"ratio":0.5,
      "tags":[],"month":3,"inner":{"IP":"10.0.0.1"},"raw":{"k":[1]},"unknown":1})"),
                       s);
  ASSERT_TRUE(st.Ok()) << st.Message();
  EXPECT_EQ(s.name, "名字ab");  // four characters, within max=5
  EXPECT_EQ(s.id, 7u);
  EXPECT_EQ(s.level, 2);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.month, 3);
  EXPECT_EQ(s.inner.ip, "10.0.0.1");
  EXPECT_EQ(s.raw, nlohmann::json::parse(R"({"k":[1]})"));
}

TEST(BindTest, WrongKindsAndBrokenRulesFailWithTheirTexts) {
  // The members that meet every required rule, without braces, so that a case can append one more
  // member and be judged for that one alone.
  const std::string ok = R"("name":"abcd","tags":["a"],"inner":{"ip":"x"})";
  // Cases fall into two groups: values of a wrong kind or range, with texts beginning "json:", and
  // values that decode but break a rule, with texts beginning "Key:". 4294967296 is one more than
  // a uint32_t holds, so it is a number of the right kind that is out of range.
  struct Case {
    std::string body;
    std::string want;  // the whole failure text
  } cases[] = {
      {"{" + ok + R"(,"id":"7"})", R"(json: cannot unmarshal string into field id of type unsigned integer)"},
      {"{" + ok + R"(,"id":-1})", R"(json: cannot unmarshal number into field id of type unsigned integer)"},
      {"{" + ok + R"(,"level":1.5})", R"(json: cannot unmarshal number into field level of type integer)"},
      {"{" + ok + R"(,"id":4294967296})", R"(json: cannot unmarshal number into field id of type integer in range)"},
      {"{" + ok + R"(,"enabled":"true"})", R"(json: cannot unmarshal string into field enabled of type bool)"},
      {"[1]", "json: cannot unmarshal array into a value of type object"},
      {R"({"tags":["a"],"inner":{"ip":"x"}})",
       "Key: 'name' Error:Field validation for 'name' failed on the 'required' tag"},
      {R"({"name":"ab","tags":["a"],"inner":{"ip":"x"}})",
       "Key: 'name' Error:Field validation for 'name' failed on the 'min' tag"},
      {"{" + ok + R"(,"level":4})", "Key: 'level' Error:Field validation for 'level' failed on the 'oneof' tag"},
      {"{" + ok + R"(,"ratio":1.01})", "Key: 'ratio' Error:Field validation for 'ratio' failed on the 'lte' tag"},
      {R"({"name":"abcd","inner":{"ip":"x"}})",
       "Key: 'tags' Error:Field validation for 'tags' failed on the 'required' tag"},
      {R"({"name":"abcd","tags":["a","b","c"],"inner":{}})",
       "Key: 'tags' Error:Field validation for 'tags' failed on the 'max' tag\n"
       "Key: 'inner.ip' Error:Field validation for 'ip' failed on the 'required' tag"},
  };
  // Each case binds into a fresh Sample, so no value is left from the case before. The body [1]
  // has none of the required fields, yet its text names only the wrong kind: a decoding failure is
  // reported without rule failures beside it.
  for (const auto& c : cases) {
    Sample s;
    auto st = DecodeJSON(nlohmann::json::parse(c.body), s);
    EXPECT_EQ(st.Message(), c.want) << c.body;
  }
}

// A record of pkg/http-common binds as it is, with its flags beside the rules.
struct Flagged {
  uint64_t ID = 0;
  std::string Name;
  template <class V>
  void Visit(V& v) {
    // The two arguments act in opposite directions. kOmitEmpty leaves a zero id out when the
    // record is encoded, and "required" refuses a zero or absent id when it is bound.
    v("id", ID, http_common::kOmitEmpty, "required");
    v("name", Name);
  }
};

TEST(BindTest, RecordsWithJSONFlagsBindAndEncode) {
  Flagged f;
  EXPECT_EQ(DecodeJSON(nlohmann::json::parse(R"({"ID":5,"name":"x"})"), f).Message(), "");
  EXPECT_EQ(f.ID, 5u);
  EXPECT_EQ(http_common::ToJSON(Flagged{0, "y"}).dump(), R"({"name":"y"})");
  // The assignment clears f and yields f itself, so the 5 bound above cannot stand in for the
  // missing id.
  EXPECT_EQ(DecodeJSON(nlohmann::json::parse(R"({"name":"x"})"), f = {}).Message(),
            "Key: 'id' Error:Field validation for 'id' failed on the 'required' tag");
}

// Its rule lowercase3 is not a built-in one, so it has to be registered before a handler binds
// this record.
struct Named {
  std::string name;
  template <class V>
  void Visit(V& v) {
    v("name", name, "required,lowercase3");
  }
};

// Bound from a query, where each value arrives as text and the type of the field decides how it is
// read.
struct Paging {
  int page = 0;
  int page_size = 0;
  bool polling = false;
  std::vector<int> ids;
  template <class V>
  void Visit(V& v) {
    v("page", page, "gte=0");
    v("page_size", page_size);
    v("polling", polling);
    v("ids", ids);
  }
};

TEST(BindTest, CustomRulesBodiesAndQueries) {
  // A rule sees the field as a JSON value. The kind is tested first because get<std::string>()
  // throws on anything but a string, and the size before [0] is read. "abc" passes; "Abc" fails on
  // its first letter.
  RegisterValidation("lowercase3", [](const nlohmann::json& v) {
    return v.is_string() && v.get<std::string>().size() == 3 && islower(v.get<std::string>()[0]);
  });
  auto e = New();
  e->Handle("POST", "/n", {[](Context& c) {
              Named n;
              auto st = BindJSON(c, n);
              c.String(st.Ok() ? 200 : 400, st.Ok() ? n.name : st.Message());
            }});
  // The reply prints the fields in order. For page=2&page_size=&polling=true&ids=1&ids=2 it is "2
  // 0 true 2": an empty value leaves 0, and a repeated key fills the list with two elements.
  e->Handle("GET", "/q", {[](Context& c) {
              Paging p;
              auto st = BindQuery(c, p);
              c.String(
                  st.Ok() ? 200 : 400,
                  st.Ok() ? fmt::format("{} {} {} {}", p.page, p.page_size, p.polling, p.ids.size()) : st.Message());
            }});
  struct Case {
    std::string method, target, body, want;
  } cases[] = {
      {"POST", "/n", R"({"name":"abc"})", "abc"},
      {"POST", "/n", R"({"name":"Abc"})",
       "Key: 'name' Error:Field validation for 'name' failed on the 'lowercase3' tag"},
      {"POST", "/n", "", "EOF"},
      {"POST", "/n", "{",
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected "
       "end of input; expected string literal"},
      {"GET", "/q?page=2&page_size=&polling=true&ids=1&ids=2", "", "2 0 true 2"},
      {"GET", "/q?page=two", "", R"(json: cannot unmarshal string into field page of type integer)"},
  };
  // An empty body has the text "EOF", apart from the parser's message for a body that breaks off,
  // such as "{".
  for (const auto& c : cases) {
    auto r = ServeForTest(*e, {.method = c.method, .target = c.target, .body = c.body});
    EXPECT_EQ(r.body, c.want) << c.target << " " << c.body;
  }
}

// A body whose strings are not all UTF-8 is refused naming the field; the
// one parse of the body keeps it with U+FFFD in their place for the audit
// trail. A byte outside any string is a syntax error as before.
TEST(BindTest, TextsThatAreNotUTF8AreRefusedByTheirField) {
  auto e = New();
  e->Handle("POST", "/s", {[](Context& c) {
              Sample s;
              auto st = BindJSON(c, s);
              // Asked after BindJSON, this gives the parsed body even when binding was refused, so
              // one reply can show both results.
              auto parsed = ParseBodyOnce(c);
              c.String(st.Ok() ? 200 : 400, (st.Ok() ? "bound" : st.Message()) + " | " +
                                                (parsed->value ? parsed->value->dump() : std::string("no value")));
            }});
  struct Case {
    std::string body, want;
  } cases[] = {
      {"{\"name\":\"ab\xFF\"}", "json: field name is not valid UTF-8 | {\"name\":\"ab\xEF\xBF\xBD\"}"},
      {"{\"inner\":{\"ip\":\"\xC0\xAF\"}}",
       "json: field inner.ip is not valid UTF-8 | {\"inner\":{\"ip\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}}"},
      {"{\"tags\":[\"a,b\",\"x\xED\xA0\x80\"],\"name\":\"abc\"}",
       "json: field tags[1] is not valid UTF-8 | "
       "{\"name\":\"abc\",\"tags\":[\"a,b\",\"x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]}"},
      {"{\"名\\\"\":1,\"raw\":{\"k\":[1,{\"v\":\"\xFE\"}]}}",
       "json: field raw.k[1].v is not valid UTF-8 | {\"raw\":{\"k\":[1,{\"v\":\"\xEF\xBF\xBD\"}]},\"名\\\"\":1}"},
      {"{\"inner\":{\"\xFF\":1}}", "json: a key of inner is not valid UTF-8 | {\"inner\":{\"\xEF\xBF\xBD\":1}}"},
      {"{\"\xFF\":1}", "json: a key is not valid UTF-8 | {\"\xEF\xBF\xBD\":1}"},
      {"\"\xFF\"", "json: the text is not valid UTF-8 | \"\xEF\xBF\xBD\""},
      {"{\"name\":\"\\u00e9t\\u00e9\",\"tags\":[\"\\ud83d\\ude00\"],\"inner\":{\"ip\":\"1\"}}",
       "bound | {\"inner\":{\"ip\":\"1\"},\"name\":\"\xC3\xA9t\xC3\xA9\",\"tags\":[\"\xF0\x9F\x98\x80\"]}"},
  };
  for (const auto& c : cases) {
    auto r = ServeForTest(*e, {.method = "POST", .target = "/s", .body = c.body});
    EXPECT_EQ(r.body, c.want) << c.body;
  }
  // Outside a string the byte breaks the syntax: no field to name, no value.
  auto r = ServeForTest(*e, {.method = "POST", .target = "/s", .body = "{\"name\":\xFF}"});
  // The eight characters {"name": come first, so the bad byte is in column 9. Only the start is
  // compared, as the rest is the parser's own wording.
  EXPECT_TRUE(r.body.starts_with("parse error at line 1, column 9")) << r.body;
  EXPECT_TRUE(r.body.ends_with(" | no value")) << r.body;
}

// A JSON value is copied into the record, which recurses once per level: a
// body that nests too deep is refused before anything touches it, while
// brackets inside strings are only text.
struct Raw {
  nlohmann::json raw;
  template <class V>
  void Visit(V& v) {
    v("raw", raw);
  }
};

// Handlers copy, write and compare what they bind, each once per level of
// nesting: the deepest body allowed must fit a worker's stack in every
// build, the sanitizer build included.
TEST(BindTest, BodiesNestNoDeeperThanAWorkersStackHolds) {
  auto e = New();
  e->Handle("POST", "/raw", {[](Context& c) {
              Raw r;
              auto st = BindJSON(c, r);
              // Nothing may be copied or dumped unless the bind succeeded.
              if (!st.Ok()) return c.String(400, st.Message());
              nlohmann::json copy = r.raw;
              std::string text = utils::DumpJSON(copy);
              c.String(200, std::string(r.raw.type_name()) + (copy == r.raw ? " copied, " : " differs, ") +
                                std::to_string(text.size()));
            }});
  // nested(2) is "[[]]": depth levels in 2 * depth characters.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // With the object as one level, kMaxJSONDepth - 1 arrays are the most that pass, and they dump
  // to 2 * kMaxJSONDepth - 2 characters. The string case holds 300000 brackets, a quote and a
  // brace; dumped, the quote takes two characters and the enclosing quotes two more, which makes
  // 300005.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"raw":)" + nested(300000) + "}", "exceeded max depth"},
      {R"({"raw":)" + nested(kMaxJSONDepth) + "}", "exceeded max depth"},  // the object is one level
      {R"({"raw":)" + nested(kMaxJSONDepth - 1) + "}", "array copied, " + std::to_string(2 * kMaxJSONDepth - 2)},
      {R"({"raw":)" + nested(9999) + "}", "exceeded max depth"},
      {R"({"raw":")" + std::string(300000, '[') + R"(\"{"})", "string copied, 300005"},
  };
  utils::TaskPool workers("web", 1, 0);  // a worker's stack, as the server gives it
  for (const auto& c : cases) {
    std::promise<TestReply> reply;
    // The task refers to reply and c, so the loop must wait for its result before either goes
    // away. The assertion ends the test if the pool refuses the task, since the wait below would
    // then have nothing to wait for.
    ASSERT_TRUE(workers.TrySubmit(
        [&] { reply.set_value(ServeForTest(*e, {.method = "POST", .target = "/raw", .body = c.body})); }));
    // A body can be 600000 characters long, so a failure prints only its beginning and its size.
    EXPECT_EQ(reply.get_future().get().body, c.want) << c.body.substr(0, 40) << " (" << c.body.size() << ")";
  }
}

}  // namespace
}  // namespace web
