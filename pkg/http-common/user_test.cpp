// The user-name and password rules, and the reply records' text form.
#include "pkg/http-common/user.h"

#include <gtest/gtest.h>

#include "pkg/utils/json.h"
#include "pkg/utils/localzone.h"
#include "pkg/web/bind.h"

namespace http_common {
namespace {

TEST(UserRulesTest, NameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"abc", true},   {"Admin2", true}, {std::string(36, 'a'), true},
      {"ab", false},   {"1abc", false},  {std::string(37, 'a'), false},
      {"a_bc", false}, {"ab c", false},  {"abé", false},
      {"", false},     {"a-b-c", false}, {"Z99", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isNameValid(c.name), c.ok) << c.name;
}

TEST(UserRulesTest, PasswordRuleInItsOrder) {
  struct Case {
    const char* user;
    const char* password;
    int min, max;
    bool ok;
  } cases[] = {
      {"bob", "Secret-pass1", 8, 32, true}, {"bob", "abcdefg12", 8, 32, false},  // two classes: lower and digits
      {"bob", "abcdefgH12", 8, 32, true},                                        // three
      {"bob", "abcd-efgh", 8, 32, false},                                        // two: lower and other
      {"bob", "ab_cd_EF12", 8, 32, true},    // "_" is no class, the others make three
      {"bob", "ab_cd_efgh1", 8, 32, false},  // "_" does not count as other
      {"bob", "abc déF1", 8, 32, true},      // non-ASCII counts as other
      {"bob", "Aa1-", 8, 32, false},         // too short
      {"bob", "Aa1-Aa1-", 8, 32, true},      // exactly the minimum
      {"bob", "Aa1-Aa1-Aa1", 8, 10, false},  // above the maximum
      {"bob", "Aa1-Aa1-", 0, 0, false},      // no lengths configured refuses all
      {"bob", "Aa1-Aa1.x", 8, 32, false},    // a forbidden character
      {"bob", "Aa1/bcdefg", 8, 32, false},  {"bob", "Aa1{bcdefg", 8, 32, false},
      {"bob", "Aa1bbbbcde", 8, 32, false},  // four equal in a row
      {"bob", "Aa1bbbcbde", 8, 32, true},   // three are fine
      {"bob", "Xbob-1234", 8, 32, false},   // contains the name
      {"bob", "XBOB-1234", 8, 32, true},    // in other letter case it passes
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsPasswdValid(c.user, c.password, c.min, c.max), c.ok) << c.user << " " << c.password;
}

TEST(UserRulesTest, NameRuleIsABindingRule) {
  RegisterCustomValidator();
  struct Case {
    const char* body;
    const char* failure;  // "" when it binds
  } cases[] = {
      {R"({"name":"alice","password":"Secret-pass1"})", ""},
      {R"({"name":"1alice","password":"Secret-pass1"})",
       "Key: 'name' Error:Field validation for 'name' failed on the 'nameValidate' tag"},
      {R"({"name":"alice","password":"short"})",
       "Key: 'password' Error:Field validation for 'password' failed on the 'min' tag"},
      {R"({"password":"Secret-pass1"})", "Key: 'name' Error:Field validation for 'name' failed on the 'required' tag"},
  };
  for (const auto& c : cases) {
    CreateUserRequest req;
    auto st = web::DecodeJSON(nlohmann::json::parse(c.body), req);
    EXPECT_EQ(st.Message(), c.failure) << c.body;
  }
}

TEST(UserRecordsTest, RepliesKeepTheirKeyOrderAndWriteTimesAsText) {
  setenv("TZ", "UTC0", 1);
  utils::LocalZone::ReloadForTest();
  LoginResponse login{7, "tok", "admin", "ref", utils::TimePoint{} + std::chrono::milliseconds(1500), true};
  EXPECT_EQ(utils::DumpJSON(ToJSON(login)), R"({"id":7,"token":"tok","role":"admin","refresh_token":"ref",)"
                                            R"("expire_time":"1970-01-01T00:00:01.5Z","passwd_timeout":true})");
  GetUserListResponse empty;
  empty.pager = {2, 10, 0};
  EXPECT_EQ(utils::DumpJSON(ToJSON(empty)), R"({"items":[],"page":2,"page_size":10,"total_rows":0})");
  GetUserListResponse one;
  one.Items.push_back({3, "auditor", "d", "auditor", utils::TimePoint{}, utils::TimePoint{}, 1});
  one.pager = {1, 10, 1};
  EXPECT_EQ(utils::DumpJSON(ToJSON(one)),
            R"({"items":[{"id":3,"name":"auditor","desc":"d","role":"auditor","created_time":"1970-01-01T00:00:00Z",)"
            R"("login_time":"1970-01-01T00:00:00Z","status":1}],"page":1,"page_size":10,"total_rows":1})");
  unsetenv("TZ");
  utils::LocalZone::ReloadForTest();
}

}  // namespace
}  // namespace http_common
