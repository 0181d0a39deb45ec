// Random inputs, within a bounded time, for the readers of outside text: the
// JSON entry point, the list query (the URL query as the web layer splits it,
// then paging, filters and the statement they make) and the template import
// document. Every input is a seed mutated a few times; the run is the same
// for the same seed. PELARIX_FUZZ_SEED picks another seed and
// PELARIX_FUZZ_SECONDS a longer run (the default keeps CI short); a failure
// prints the seed and the input that broke.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/server/service/template/template.h"
#include "pkg/http-common/template.h"
#include "pkg/query/query.h"
#include "pkg/storage/db/models/user.h"
#include "pkg/utils/json_parse.h"
#include "pkg/web/testing.h"
#include "pkg/web/web.h"

namespace {

using Clock = std::chrono::steady_clock;

uint64_t SeedFromEnv() {
  const char* s = std::getenv("PELARIX_FUZZ_SEED");
  return s ? std::strtoull(s, nullptr, 10) : 20261217;
}
double SecondsFromEnv() {
  const char* s = std::getenv("PELARIX_FUZZ_SECONDS");
  return s ? std::strtod(s, nullptr) : 2.0;
}

// Byte-level mutations that reach the parsers' corners: flipped and random
// bytes, runs of brackets and quotes, cut, repeated and spliced ranges.
class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  std::string Mutate(const std::vector<std::string>& seeds) {
    std::string s = seeds[Below(seeds.size())];
    int rounds = 1 + static_cast<int>(Below(6));
    for (int i = 0; i < rounds; ++i) MutateOnce(s, seeds);
    if (s.size() > kMaxInput) s.resize(kMaxInput);
    return s;
  }

 private:
  static constexpr size_t kMaxInput = 64 * 1024;

  size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void MutateOnce(std::string& s, const std::vector<std::string>& seeds) {
    static const std::string kTokens[] = {
        "{",      "}",    "[",         "]",    "\"",   ":",        ",", "\\", "\\u",
        "null",   "true", "-0.0e+999", "1e99", "\xff", "\xc3\x28", "%", "%2", "%00",
        "&",      "=",    "+",         "..",   "\n",   "/",        "0", "-1", "99999999999999999999",
        "\"a\":", "[]",   "{}"};
    size_t at = Below(s.size() + 1);
    switch (Below(8)) {
      case 0:  // flip a byte
        if (!s.empty()) s[Below(s.size())] ^= static_cast<char>(1 << Below(8));
        break;
      case 1:  // a random byte
        s.insert(at, 1, static_cast<char>(Below(256)));
        break;
      case 2:  // a token
        s.insert(at, kTokens[Below(std::size(kTokens))]);
        break;
      case 3: {  // a run of openings, deep enough to pass the limit now and then
        std::string open = Below(2) ? "[" : "{\"k\":";
        size_t n = Below(4) == 0 ? utils::kMaxJSONDepth + Below(64) : Below(40);
        std::string run;
        for (size_t i = 0; i < n; ++i) run += open;
        s.insert(at, run);
        break;
      }
      case 4:  // cut a range
        if (!s.empty()) s.erase(at, Below(s.size() - std::min(at, s.size()) + 1));
        break;
      case 5:  // repeat a range
        if (!s.empty()) {
          size_t from = Below(s.size());
          std::string part = s.substr(from, Below(64));
          s.insert(at, part);
        }
        break;
      case 6: {  // splice another seed
        const std::string& other = seeds[Below(seeds.size())];
        if (!other.empty()) s.insert(at, other.substr(Below(other.size())));
        break;
      }
      default:  // cut the end
        s.resize(at);
    }
  }

  std::mt19937_64 rng_;
};

// Runs `check` on mutated inputs until the time is up; stops at the first
// failure, naming the input.
void Fuzz(const char* what, const std::vector<std::string>& seeds,
          const std::function<void(const std::string&)>& check) {
  const uint64_t seed = SeedFromEnv();
  Mutator m(seed);
  auto until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SecondsFromEnv()));
  size_t runs = 0;
  for (const auto& s : seeds) check(s);
  while (Clock::now() < until && !::testing::Test::HasFailure()) {
    std::string input = m.Mutate(seeds);
    check(input);
    ++runs;
    if (::testing::Test::HasFailure())
      ADD_FAILURE() << what << ": seed " << seed << ", input "
                    << nlohmann::json(input).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
  if (!::testing::Test::HasFailure()) EXPECT_GT(runs, 100u) << what;
}

TEST(InputFuzzTest, TheJSONEntryPoint) {
  std::vector<std::string> seeds = {
      R"({"id":1,"ids":[1,2,3],"name":"a\u00e9\"b","desc":null,"pad":{"x":[true,false,-1.5e3]}})",
      R"([{"a":{"b":{"c":[[[]]]}}}])",
      "\"\\ud83d\\ude00 text\"",
      "  12345678901234567890  ",
      "{}",
  };
  Fuzz("json", seeds, [](const std::string& text) {
    nlohmann::json j;
    utils::JSONFault fault;
    errcode::Status st = utils::ParseJSON(text, j, &fault);
    bool too_deep = utils::FindTooDeep(text) != std::string_view::npos;
    EXPECT_EQ(fault.too_deep, too_deep && !st.Ok());
    if (too_deep) EXPECT_FALSE(st.Ok());
    EXPECT_EQ(utils::ParseJSONOrDiscarded(text).is_discarded(), !st.Ok());
    if (!st.Ok()) {
      EXPECT_LE(fault.byte, text.size() + 1);  // one past the end: the text ended early
      return;
    }
    // What parsed writes and reads back as the same value.
    std::string again = j.dump();
    nlohmann::json back;
    ASSERT_TRUE(utils::ParseJSON(again, back).Ok()) << again;
    EXPECT_EQ(back, j);
  });
}

TEST(InputFuzzTest, TheListQuery) {
  const config::PageSection page{10, 100};
  auto e = web::New();
  e->Handle("GET", "/list", {[&page](web::Context& c) {
              auto q = query::GetQuery(c.QueryPairs(), page);
              EXPECT_GE(q.pager->Page, 1);
              EXPECT_GE(q.pager->PageSize, 1);
              EXPECT_LE(q.pager->PageSize, 100);
              auto s = storage::db::Statement::Of<storage::db::models::User>();
              query::SetDBCondition(s, q);
              std::vector<storage::db::Value> args;
              std::string sql = s.SelectSQL({"id"}, args);
              // Values are bound, never written into the text.
              for (const auto& [k, v] : q.query)
                if (v.find("qqq") != std::string::npos) EXPECT_EQ(sql.find(v), std::string::npos) << sql;
              c.String(200, sql);
            }});
  std::vector<std::string> seeds = {
      "page=2&page_size=20&name=web&status=1",
      "page=-1&page_size=99999999999999999999&start_at=2024-01-01&end_at=2024-02-01&desc=1",
      "container_name=%25x%25&readed=true&polling=true&name=a+b&name=c",
      "role=admin&passwd=x&id=1&created_at=0&name=qqq%27%20OR%201%3D1",
  };
  Fuzz("list query", seeds, [&e](const std::string& query) {
    auto r = web::ServeForTest(*e, {.method = "GET", .target = "/list?" + query});
    EXPECT_TRUE(r.status == 200 || r.status == 400) << r.status;
  });
}

TEST(InputFuzzTest, TheTemplateDocument) {
  http_common::FullTemplate d;
  d.Name = "seed";
  d.Level = 3;
  d.Envs.emplace_back();
  d.Networks.emplace_back();
  d.Volumes.emplace_back();
  d.NetworkWhitelist.emplace_back();
  d.NetworkProcesses.emplace_back();
  std::vector<std::string> seeds = {
      http_common::ToJSON(d).dump(),
      R"({"name":"t","level":2,"cpus":1,"memory_limit":64,"envs":[{"key":"A","value":"b"}],)"
      R"("volumes":[{"name":"data","size":1,"endpoint":"/data"}]})",
      R"({"name":"t","description":"\\u4e2d\\u6587","plain_description":false})",
  };
  Fuzz("template document", seeds, [](const std::string& text) {
    auto doc = server::service::template_::ReadImportDocument(text);
    if (doc) EXPECT_FALSE(doc->doc.Name.empty());
  });
}

}  // namespace
