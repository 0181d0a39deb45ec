// Users, login, the slide captcha and the approval setting of a real server
// program over HTTPS, on a real MariaDB. The test reads and ages rows of the
// server's own schema where a reply cannot show what happened (the stored
// captcha answer, the counter, the refresh token's time).
#include <png.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "internal/server/service/auth/captcha/image.h"
#include "internal/server/service/auth/token.h"
#include "internal/server/service/user/user.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/engine.h"
#include "tests/support/server.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testsupport::HttpsClient;
using testsupport::ServerUnderTest;

// The raw text is kept beside the parsed body because many tests compare a reply byte for byte.
// ordered_json keeps members in the order they were sent, so the order of the keys can be checked
// too.
struct Reply {
  long status = 0;
  ordered_json body;  // null when the body is not JSON
  std::string text;
};

// What the user routes need of the server: HTTPS calls, captchas solved
// with the stored answer, and a look into the schema.
class UserApiTest : public ::testing::Test {
 protected:
  // One server and one schema serve the whole suite, so rows, counters and locks left by one test
  // are seen by the next. Tests therefore create users under names of their own and put the
  // built-in users back into a usable state. A failing ASSERT here leaves just this function, with
  // db_ possibly still null.
  static void SetUpTestSuite() {
    srv_ = new ServerUnderTest();
    ASSERT_TRUE(srv_->Started()) << srv_->process().Out() << srv_->process().Err();
    auto db = srv_->OpenSchema();
    ASSERT_TRUE(db.Ok()) << db.Message();
    db_ = new std::shared_ptr<storage::db::DB>(*db);
  }
  // Repeats the checks of the suite setup, whose failed assertions do not stop the tests by
  // themselves. A failure here skips the test body, which would otherwise dereference a null db_.
  void SetUp() override {
    ASSERT_TRUE(srv_->Started());
    ASSERT_NE(db_, nullptr);
  }
  // The database handle goes before the server that owns the schema. After a failed setup db_ may
  // be null, and deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    delete db_;
    delete srv_;  // drops the schema
  }

  // Takes the client as a parameter so that threads can each bring their own. The body goes out
  // exactly as given, which lets tests send broken JSON; an empty one means no body and no content
  // type. A transport error is recorded as a failure, but the call still returns a reply.
  static Reply Call(HttpsClient& client, const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& token = "") {
    testsupport::HttpsRequest req{.method = method, .path = path, .body = body, .has_body = !body.empty()};
    if (!body.empty()) req.headers.push_back("Content-Type: application/json");
    if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
    auto r = client.Do(req);
    EXPECT_EQ(r.error, "") << method << " " << path;
    Reply out{r.status, nullptr, r.body};
    // With exceptions switched off, a body that does not parse yields a discarded value, which
    // becomes null. Indexing a null body with a key then gives null and a plain failed comparison,
    // while value() throws on it, so callers that use value() need an object.
    out.body = ordered_json::parse(r.body, nullptr, false);
    if (out.body.is_discarded()) out.body = nullptr;
    return out;
  }
  // For the test's own thread: it uses the fixture's client and serialises the body. A null JSON
  // value, the default, sends no body at all. Threads started by the tests call the static
  // overload instead.
  Reply Call(const std::string& method, const std::string& path, const ordered_json& body = nullptr,
             const std::string& token = "") {
    return Call(client_, method, path, body.is_null() ? "" : body.dump(), token);
  }

  // A failed query is recorded as a failure and then looks like an empty result. Callers that
  // index [0][0] without a check depend on a row being there, as COUNT(*) guarantees for a query
  // that succeeds.
  static std::vector<std::vector<storage::db::Value>> Rows(const std::string& sql,
                                                           const std::vector<storage::db::Value>& args = {}) {
    auto r = (*db_)->Query(sql, args);
    EXPECT_TRUE(r.Ok()) << sql << ": " << r.Message();
    return r.Ok() ? r->rows : std::vector<std::vector<storage::db::Value>>{};
  }
  // Mostly used to move timestamps into the past, since a test cannot wait minutes or days. The
  // statements compute from the database's NOW(3), so the test's own clock plays no part.
  static void Exec(const std::string& sql, const std::vector<storage::db::Value>& args = {}) {
    auto r = (*db_)->Exec(sql, args);
    EXPECT_TRUE(r.Ok()) << sql << ": " << r.Message();
  }
  // Returns an empty string when the key has no row, which tests also use to tell that a captcha
  // was spent, evicted or purged.
  static std::string StoredAnswer(const std::string& key) {
    auto rows = Rows("SELECT `answer` FROM `captchas` WHERE `captcha_key` = ?", {key});
    return rows.empty() ? "" : rows[0][0].Text();
  }
  // Keeps "no row" apart from "zero failures": -1 means that no record exists for the name, 0 that
  // a record exists and was cleared by a successful login or an unlock.
  static int Counter(const std::string& name) {
    auto rows = Rows("SELECT `times` FROM `login_error_records` WHERE `user_name` = ?", {name});
    return rows.empty() ? -1 : int(rows[0][0].Int().ValueOr(-1));
  }

  // A fresh captcha: its key and the right answer.
  static std::pair<std::string, std::string> Solved(HttpsClient& client) {
    // The key comes from the reply, but the answer has to be read from the table, because the
    // server does not send it.
    auto r = Call(client, "GET", "/api/v1/users/captcha");
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 200);
    std::string key = r.body.value("key", "");
    return {key, StoredAnswer(key)};
  }
  // An attempt spends its captcha whether it passes or not, so each login fetches a new one. One
  // call is thus two requests plus a look into the database, and the fetch may evict older
  // captchas of the same address.
  static Reply Login(HttpsClient& client, const std::string& name, const std::string& password) {
    auto [key, answer] = Solved(client);
    return Call(client, "POST", "/api/v1/users/login",
                ordered_json{{"name", name}, {"password", password}, {"answer", answer}, {"captcha_key", key}}.dump());
  }
  Reply Login(const std::string& name, const std::string& password) { return Login(client_, name, password); }
  // Makes a real login each time, with its effects: the name's failure count is cleared and a new
  // refresh token is stored. If the login is refused, the failure is recorded and the result is an
  // empty string, provided the reply was a JSON object.
  std::string TokenOf(const std::string& name, const std::string& password) {
    auto r = Login(name, password);
    EXPECT_EQ(r.status, 200) << name << ": " << r.text;
    return r.body.value("token", "");
  }
  // CreateUser goes through this too, so a test that leaves the administrator locked or with
  // another password breaks the tests after it.
  std::string Admin() { return TokenOf("admin", ServerUnderTest::kAdminPassword); }
  // Creates a user through the API and returns its id.
  uint64_t CreateUser(const std::string& name, const std::string& password = "Secret-pass1") {
    auto r = Call("POST", "/api/v1/users", {{"name", name}, {"password", password}}, Admin());
    EXPECT_EQ(r.text, R"({"code":0,"msg":"成功"})") << name;
    // The reply carries no id, so it is looked up by name. 0 stands for a user that was not
    // created.
    auto rows = Rows("SELECT `id` FROM `users` WHERE `name` = ?", {name});
    return rows.empty() ? 0 : rows[0][0].Uint().ValueOr(0);
  }

  // Plain pointers, so that the suite hooks decide when the server starts and stops rather than
  // the construction and destruction of static objects.
  static ServerUnderTest* srv_;
  static std::shared_ptr<storage::db::DB>* db_;
  // Initialised when the fixture object of a test is built, which is after the suite setup, so the
  // port and certificate are known by then. Each test gets a client of its own.
  HttpsClient client_{srv_->port(), srv_->cert().cert};
};

ServerUnderTest* UserApiTest::srv_ = nullptr;
std::shared_ptr<storage::db::DB>* UserApiTest::db_ = nullptr;

std::string FromDataURI(const std::string& uri, const std::string& prefix) {
  EXPECT_EQ(uri.rfind(prefix, 0), 0u) << uri.substr(0, 40);
  // The min keeps substr from throwing when the text is shorter than the prefix; the check above
  // has then already recorded a failure.
  std::string b64 = uri.substr(std::min(prefix.size(), uri.size()));
  std::string out(b64.size(), '\0');
  // Base64 turns four characters into three bytes, so a buffer as long as the input is large
  // enough.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so one byte is dropped for each '='
  // among the last two characters. "TQ==" decodes to 3 bytes and keeps 1, "TWE=" decodes to 3 and
  // keeps 2. A decoding error, reported as a negative count, gives an empty result.
  out.resize(n > 0 ? size_t(n) - std::count(b64.end() - std::min<size_t>(2, b64.size()), b64.end(), '=') : 0);
  return out;
}

// Seconds since the epoch of an RFC 3339 text; -1 when it is not one.
int64_t ParseRFC3339(const std::string& text) {
  std::smatch m;
  // The whole text has to match, not just a part of it. A fraction of up to nine digits is
  // accepted but not used, so results are whole seconds and callers compare them with some
  // tolerance.
  if (!std::regex_match(text, m,
                        std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d{1,9})?(Z|([+-])(\d\d):(\d\d)))")))
    return -1;
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, hence the two subtractions.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC and ignores the time zone of the machine; the offset written in
  // the text is applied afterwards.
  int64_t t = timegm(&tm);
  // Local time minus offset gives UTC. For 10:00:00+08:00 this takes 8 * 3600 = 28800 seconds off
  // and gives 02:00 UTC. For an offset of -02:30 the product is -9000, so subtracting it adds two
  // and a half hours.
  if (m[8] != "Z") t -= (m[9] == "-" ? -1 : 1) * (std::stoi(m[10]) * 3600 + std::stoi(m[11]) * 60);
  return t;
}

// Cut down to whole seconds, so a time taken in the same instant with a fraction may differ by up
// to one second.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(utils::SystemNow().time_since_epoch()).count();
}

// Comparing the result with a list checks the order of the members as well as their names, because
// ordered_json iterates in the order of the text.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(UserApiTest, CaptchaRepliesPicturesAndStoresTheHolesPosition) {
  auto r = Call("GET", "/api/v1/users/captcha");  // no token needed
  ASSERT_EQ(r.status, 200) << r.text.substr(0, 300);
  EXPECT_EQ(Keys(r.body), (std::vector<std::string>{"key", "image_base64", "tile_base64", "tile_width", "tile_height",
                                                    "tile_x", "tile_y"}));
  std::string key = r.body["key"];
  EXPECT_EQ(key.size(), 64u);

  auto master =
      server::service::auth::captcha::DecodeJPEG(FromDataURI(r.body["image_base64"], "data:image/jpeg;base64,"));
  ASSERT_TRUE(master.Ok()) << master.Message();
  EXPECT_EQ(master->width, 300);
  EXPECT_EQ(master->height, 220);
  std::string tile = FromDataURI(r.body["tile_base64"], "data:image/png;base64,");
  // libpng's simplified interface wants a zeroed structure with the version filled in before the
  // first call. Beginning the read takes in the header, which is enough for the size and the
  // format.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, tile.data(), tile.size()));
  EXPECT_TRUE(img.format & PNG_FORMAT_FLAG_ALPHA);
  EXPECT_EQ(int(img.width), r.body["tile_width"].get<int>());
  EXPECT_EQ(int(img.height), r.body["tile_height"].get<int>());
  // The pixels are not read, so the state that the begun read allocated has to be freed here.
  png_image_free(&img);
  int w = r.body["tile_width"];
  EXPECT_TRUE(w >= 60 && w <= 70) << w;

  std::string answer = StoredAnswer(key);
  // The stored answer is the text "x,y", the position of the hole. Both start at -1, so that a
  // value that was not filled in cannot pass for a coordinate.
  int x = -1, y = -1;
  ASSERT_EQ(std::sscanf(answer.c_str(), "%d,%d", &x, &y), 2) << answer;
  EXPECT_EQ(y, r.body["tile_y"].get<int>());
  // The hole lies wholly to the right of where the tile starts: with tile_x 5 and a width of 60, x
  // has to be above 65. The vertical position is given away in tile_y, so x is the part left to
  // find.
  EXPECT_GT(x, r.body["tile_x"].get<int>() + w);
  EXPECT_EQ(r.text.find(answer), std::string::npos) << "the answer is never sent";

  // A second fetch from the same client yields another key and leaves the first captcha in place.
  auto again = Call("GET", "/api/v1/users/captcha");
  EXPECT_NE(again.body.value("key", ""), key);
  EXPECT_NE(StoredAnswer(again.body.value("key", "")), "");
  EXPECT_NE(StoredAnswer(key), "") << "both keys stay usable until used";
}

TEST_F(UserApiTest, CaptchaAllowsFourPixelsAndServesOneAttempt) {
  CreateUser("slider", "Slide-pass-1");
  // Name and password are right in all calls, so the reply depends on the captcha alone.
  auto login = [&](const std::string& key, const std::string& answer) {
    return Call("POST", "/api/v1/users/login",
                {{"name", "slider"}, {"password", "Slide-pass-1"}, {"answer", answer}, {"captcha_key", key}});
  };
  // Offsets from the stored position and the code expected for them. Four pixels sideways are
  // accepted, the limit included, and none up or down: for an answer of "126,40", "130,40" passes
  // while "131,40" and "126,41" are refused.
  struct Case {
    int dx, dy;
    long code;
  } cases[] = {{4, 0, 0}, {-4, 0, 0}, {5, 0, 100014}, {-5, 0, 100014}, {0, 1, 100014}, {0, -1, 100014}};
  for (const auto& c : cases) {
    // Each case needs its own captcha, since the attempt before has spent the last one.
    auto [key, answer] = Solved(client_);
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(answer.c_str(), "%d,%d", &x, &y), 2);
    auto r = login(key, std::to_string(x + c.dx) + "," + std::to_string(y + c.dy));
    // A successful login reply has no "code" member, so the default 0 stands for success here.
    EXPECT_EQ(r.body.value("code", 0), c.code) << c.dx << "," << c.dy << ": " << r.text;
    // Passed or failed, the key is gone.
    EXPECT_EQ(login(key, answer).text, R"({"code":100013,"msg":"验证码过期，请重新获取"})") << c.dx << "," << c.dy;
  }
  auto [key, answer] = Solved(client_);
  // A text with a single number is answered as a wrong captcha, not as malformed input, and still
  // with status 400.
  auto malformed = login(key, "126");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.text, R"({"code":100014,"msg":"验证码错误"})");
  // An empty key and an unknown one get the same code as an expired captcha.
  EXPECT_EQ(login("", "1,1").body.value("code", 0), 100013);
  EXPECT_EQ(login("nosuchkey", "1,1").body.value("code", 0), 100013);

  // A captcha older than five minutes has expired, and the next fetch purges it.
  auto [old_key, old_answer] = Solved(client_);
  // One second past the five minutes. The row still exists at this point, so the refusal below
  // comes from its age and not from its absence.
  Exec("UPDATE `captchas` SET `created_at` = NOW(3) - INTERVAL 301 SECOND WHERE `captcha_key` = ?", {old_key});
  EXPECT_EQ(login(old_key, old_answer).body.value("code", 0), 100013);
  auto [stale_key, stale_answer] = Solved(client_);
  Exec("UPDATE `captchas` SET `created_at` = NOW(3) - INTERVAL 10 MINUTE WHERE `captcha_key` = ?", {stale_key});
  // Fetched just for its side effect of purging expired rows; the new captcha itself is not used.
  Solved(client_);
  EXPECT_EQ(StoredAnswer(stale_key), "") << "purged";
  EXPECT_TRUE(Rows("SELECT 1 FROM `captchas` WHERE `created_at` < NOW(3) - INTERVAL 5 MINUTE").empty());
}

// Captchas come without a login, and each is a row until a login spends
// it or it expires: one address holds a limited number at a time. A fetch
// beyond them evicts the address's oldest instead of being refused, so the
// users behind one address all get captchas however fast one of them
// fetches.
TEST_F(UserApiTest, AnAddressHoldsALimitedNumberOfCaptchas) {
  // Separate loopback addresses, so that captchas fetched by the other tests through the default
  // address do not enter the counts.
  const std::string from = "127.0.9.1", neighbour = "127.0.9.2";
  CreateUser("crowd", "Crowd-pass-1");
  HttpsClient flood(srv_->port(), srv_->cert().cert, from);
  HttpsClient other(srv_->port(), srv_->cert().cert, neighbour);
  auto held = [](const std::string& ip) {
    return Rows("SELECT COUNT(*) FROM `captchas` WHERE `client_ip` = ?", {ip})[0][0].Int().ValueOr(-1);
  };
  auto stored_keys = [](const std::string& ip) {
    std::set<std::string> keys;
    for (const auto& row : Rows("SELECT `captcha_key` FROM `captchas` WHERE `client_ip` = ?", {ip}))
      keys.insert(row[0].Text());
    return keys;
  };
  auto login = [](HttpsClient& client, const std::pair<std::string, std::string>& captcha) {
    return Call(
        client, "POST", "/api/v1/users/login",
        ordered_json{
            {"name", "crowd"}, {"password", "Crowd-pass-1"}, {"answer", captcha.second}, {"captcha_key", captcha.first}}
            .dump());
  };
  // Read from a default-constructed configuration section. The checks below hold as long as the
  // server under test runs with that default, and as long as it stays below kFetches.
  const int limit = config::CaptchaSection{}.MaxPerAddress;
  // Fetched before the flood, so this is older than all the flood's rows. An eviction that ignored
  // the address would take it first.
  auto neighbours = Solved(other);

  constexpr int kFetches = 60;
  std::vector<std::pair<std::string, std::string>> fetched;  // key and answer, oldest first
  for (int i = 0; i < kFetches; ++i) {
    fetched.push_back(Solved(flood));
    ASSERT_NE(fetched.back().second, "") << i << ": answered and stored";
    // The count grows by one per fetch until the limit and then stands still. With a limit of 20,
    // the first fetch leaves 1 row, the twentieth 20 and the sixtieth still 20.
    ASSERT_EQ(held(from), std::min(i + 1, limit)) << i;
  }
  std::set<std::string> newest;
  // The last `limit` fetches are the ones that must have survived: with 60 fetches and a limit of
  // 20, indices 40 to 59.
  for (int i = kFetches - limit; i < kFetches; ++i) newest.insert(fetched[i].first);
  EXPECT_EQ(stored_keys(from), newest) << "the oldest went";
  EXPECT_EQ(stored_keys(neighbour), std::set<std::string>{neighbours.first}) << "another address keeps its own";

  // The newest logs in, the evicted oldest does not, even answered right.
  EXPECT_EQ(login(flood, fetched.front()).text, R"({"code":100013,"msg":"验证码过期，请重新获取"})");
  auto in = login(flood, fetched.back());
  EXPECT_EQ(in.status, 200) << in.text;
  EXPECT_NE(in.body.value("token", ""), "");
  EXPECT_EQ(login(other, neighbours).status, 200);

  // The login spent one, so the next fetch finds room and evicts nothing.
  EXPECT_EQ(held(from), limit - 1);
  auto after = Solved(flood);
  EXPECT_EQ(held(from), limit);
  // fetched[kFetches - limit] is the oldest row still held and would be the next to go. It
  // survives because the spent captcha had left a free place.
  EXPECT_EQ(StoredAnswer(fetched[kFetches - limit].first), fetched[kFetches - limit].second) << "the oldest held stays";
  // The expected set follows the two changes: the key used for the login is out, the key fetched
  // after it is in.
  newest.erase(fetched.back().first);
  newest.insert(after.first);
  EXPECT_EQ(stored_keys(from), newest);

  // The periodic job removes what expired, with or without a fetch.
  Solved(other);
  Exec("UPDATE `captchas` SET `created_at` = NOW(3) - INTERVAL 10 MINUTE WHERE `client_ip` = ?", {neighbour});
  // Calls the purge directly in the test process, on the same schema, instead of waiting for the
  // server to run it.
  ASSERT_TRUE(server::service::user::PurgeExpiredCaptchas(**db_).Ok());
  EXPECT_EQ(held(neighbour), 0);
  // The purge goes by age alone, so the fresh rows of the other address stay.
  EXPECT_EQ(held(from), limit);
}

// Parallel fetches from one address each evict the oldest and insert one:
// the eviction and the insert are one step, or each would make room for
// itself alone and all would insert. The address starts full, so that
// every fetch evicts, and a watcher counts its rows all along: a later
// fetch would trim an excess away again before the end.
TEST_F(UserApiTest, ParallelCaptchaFetchesKeepTheLimitOfTheirAddress) {
  // An address not used by the other tests, so that the count starts from zero.
  const std::string from = "127.0.9.3";
  const int limit = config::CaptchaSection{}.MaxPerAddress;
  HttpsClient first(srv_->port(), srv_->cert().cert, from);
  for (int i = 0; i < limit; ++i) Solved(first);
  constexpr int kFetches = 40;
  std::mutex mu;
  std::map<long, int> statuses;    // guarded by mu
  std::set<std::string> answered;  // guarded by mu
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kFetches; ++i)
    threads.emplace_back([&] {
      // Each thread has its own connection from the same source address. Sharing one client would
      // put the requests in a row instead of side by side.
      HttpsClient client(srv_->port(), srv_->cert().cert, from);
      client.Get("/api/v1/version");  // connected before the start
      ++ready;
      while (!go) std::this_thread::yield();
      auto r = Call(client, "GET", "/api/v1/users/captcha");
      // The lock is taken after the reply has arrived, so it guards the bookkeeping without
      // serialising the requests.
      std::lock_guard lock(mu);
      ++statuses[r.status];
      answered.insert(r.body.value("key", ""));
    });
  std::atomic<bool> done{false};
  // Needs no lock: the watcher alone writes it while it runs, and the test reads it after joining
  // the watcher.
  int64_t most = 0;
  std::thread watcher([&] {
    while (!done) {
      // Samples as fast as the database answers. It can overlook a very short excess, but it
      // cannot report one that did not exist.
      auto r = (*db_)->Query("SELECT COUNT(*) FROM `captchas` WHERE `client_ip` = ?", {from});
      if (r.Ok()) most = std::max(most, r->rows[0][0].Int().ValueOr(0));
    }
  });
  while (ready < kFetches) std::this_thread::sleep_for(1ms);
  // Released when all threads have connected, so that the fetches overlap as far as possible and
  // are not spread out by TLS handshakes.
  go = true;
  for (auto& t : threads) t.join();
  // The watcher is stopped after the last fetch has been answered, so it covers the whole race.
  done = true;
  watcher.join();
  // Equality, not just an upper bound: the address started full, so a smaller maximum would mean
  // that the watcher never got a count.
  EXPECT_EQ(most, limit) << "never more than the limit";
  EXPECT_EQ(statuses, (std::map<long, int>{{200, kFetches}})) << "nobody is refused";
  // The keys are collected in a set, so this also shows that no two fetches were answered with the
  // same key.
  EXPECT_EQ(answered.size(), size_t(kFetches));
  auto rows = Rows("SELECT `captcha_key` FROM `captchas` WHERE `client_ip` = ?", {from});
  EXPECT_EQ(rows.size(), size_t(limit));
  // The rows left are all from the race, since its 40 fetches are enough to push out those
  // inserted beforehand. This needs kFetches to be no smaller than the limit.
  for (const auto& row : rows) EXPECT_TRUE(answered.contains(row[0].Text())) << row[0].Text();
}

TEST_F(UserApiTest, LoginAnswersATokenWithTheUsersClaims) {
  auto before = Now();
  auto r = Login("admin", ServerUnderTest::kAdminPassword);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(Keys(r.body),
            (std::vector<std::string>{"id", "token", "role", "refresh_token", "expire_time", "passwd_timeout"}));
  EXPECT_EQ(r.body["id"], 1);
  EXPECT_EQ(r.body["role"], "admin");
  EXPECT_EQ(r.body["passwd_timeout"], false);
  // Checks the token in the test process with the signing key that the server uses, instead of
  // relying on what the server says about it.
  auto claims = server::service::auth::Parse(ServerUnderTest::kSigningKey, utils::SystemNow(),
                                             r.body["token"].get<std::string>());
  ASSERT_TRUE(claims.Ok()) << claims.Message();
  EXPECT_EQ(claims->Name, "admin");
  EXPECT_EQ(claims->Role, "admin");
  EXPECT_EQ(claims->ID, 1u);
  EXPECT_EQ(claims->Issuer, "zelqopelarix");
  ASSERT_TRUE(claims->ExpiresAt && claims->NotBefore);
  EXPECT_EQ(*claims->ExpiresAt - *claims->NotBefore, 2 * 3600) << "TokenTimeout is 2 hours";
  // The claims are whole seconds and the test's clock is read before and after the login, hence
  // one second of slack at both ends.
  EXPECT_TRUE(*claims->NotBefore >= before - 1 && *claims->NotBefore <= Now() + 1);
  int64_t expire = ParseRFC3339(r.body["expire_time"]);
  // The reply names a time ten seconds before the token's own expiry. One second of tolerance
  // covers the fraction that is lost in parsing.
  EXPECT_NEAR(double(expire), double(*claims->ExpiresAt - 10), 1.0) << r.body["expire_time"];

  std::string refresh = r.body["refresh_token"];
  // Two parts: 64 characters that are the salted digest of the user name, then 16 characters from
  // the letters a to z and the digits 1 to 9, without zero.
  ASSERT_EQ(refresh.size(), 80u);
  EXPECT_EQ(refresh.substr(0, 64), utils::Sha256Sum("admin", ServerUnderTest::kSalt));
  EXPECT_EQ(refresh.substr(64).find_first_not_of("abcdefghijklmnopqrstuvwxyz123456789"), std::string::npos);
  EXPECT_TRUE(Rows("SELECT 1 FROM `tokens` WHERE `refreshtoken` = ?", {refresh}).empty()) << "stored as a digest";
  // What the table holds is the digest of the whole 80-character token, so the lookup has to hash
  // the token first.
  EXPECT_EQ(Rows("SELECT 1 FROM `tokens` WHERE `refreshtoken` = ?", {utils::Sha256Sum(refresh, "")}).size(), 1u);

  auto me = Call("GET", "/api/v1/users/1", nullptr, r.body["token"]);
  EXPECT_EQ(Keys(me.body),
            (std::vector<std::string>{"id", "name", "desc", "role", "created_time", "login_time", "status"}));
  // The login just made is the user's last one, so its time must be about now; five seconds allow
  // for a slow machine.
  EXPECT_NEAR(double(ParseRFC3339(me.body["login_time"])), double(Now()), 5.0) << me.text;

  // A password older than the configured 90 days is reported.
  Exec("UPDATE `users` SET `update_passwd_time` = NOW(3) - INTERVAL 91 DAY WHERE `id` = 1");
  EXPECT_EQ(Login("admin", ServerUnderTest::kAdminPassword).body.value("passwd_timeout", false), true);
  // Put back because the administrator is shared by all tests of the suite, and later logins would
  // report an outdated password.
  Exec("UPDATE `users` SET `update_passwd_time` = NOW(3) WHERE `id` = 1");
}

TEST_F(UserApiTest, FiveFailuresLockUntilTheAdministratorUnlocks) {
  const std::string kWrong = R"({"code":1000007,"msg":"用户名或密码错误，连续错误5次用户将会被锁定！"})";
  const std::string kTooMany = R"({"code":1000010,"msg":"失败次数过多，请联系管理员解锁"})";
  uint64_t id = CreateUser("lockme", "Lock-pass-1");
  EXPECT_EQ(Counter("lockme"), -1) << "no row before the first login";
  // The first four failures are answered as a wrong password. The fifth reaches the limit, so its
  // own reply already says that there were too many.
  for (int i = 1; i <= 4; ++i) {
    auto r = Login("lockme", "Wrong-pass-1");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.text, kWrong) << i;
  }
  EXPECT_EQ(Login("lockme", "Wrong-pass-1").text, kTooMany);
  EXPECT_EQ(Counter("lockme"), 5);
  std::string admin = Admin();
  EXPECT_EQ(Call("GET", "/api/v1/users/" + std::to_string(id), nullptr, admin).body["status"], 2);
  EXPECT_EQ(Login("LOCKME", "Lock-pass-1").text, kTooMany) << "the right password, in any letter case";
  // An attempt refused because of the lock does not count, so the counter stays at five however
  // often it is tried.
  EXPECT_EQ(Counter("lockme"), 5);

  auto unlock = Call("PUT", "/api/v1/users/status", {{"id", id}, {"status", 1}}, admin);
  EXPECT_EQ(unlock.text, R"({"code":0,"msg":"成功"})");
  // Unlocking also clears the counter. Otherwise the next login would still find five failures and
  // be refused.
  EXPECT_EQ(Counter("lockme"), 0);
  EXPECT_EQ(Login("lockme", "Lock-pass-1").status, 200);
  // Four more failures stay one below the limit, and the right password then sets the count back
  // to 0. Only failures in a row lock a user.
  for (int i = 0; i < 4; ++i) Login("lockme", "Wrong-pass-1");
  EXPECT_EQ(Counter("lockme"), 4);
  EXPECT_EQ(Login("lockme", "Lock-pass-1").status, 200);
  EXPECT_EQ(Counter("lockme"), 0) << "a success clears the count";

  // Locked by the administrator: refused before the password, no count.
  EXPECT_EQ(Call("PUT", "/api/v1/users/status", {{"id", id}, {"status", 2}}, admin).body["code"], 0);
  EXPECT_EQ(Login("lockme", "Lock-pass-1").text, R"({"code":100012,"msg":"禁止登录"})");
  // A right and a wrong password get the same code here, and the code differs from the one for too
  // many failures.
  EXPECT_EQ(Login("lockme", "Wrong-pass-1").body["code"], 100012);
  EXPECT_EQ(Counter("lockme"), 0);

  // A user who never tried to log in can be locked as well.
  uint64_t fresh = CreateUser("neverin");
  // There is no counter row for this user yet, so the status change must work without one.
  EXPECT_EQ(Call("PUT", "/api/v1/users/status", {{"id", fresh}, {"status", 2}}, admin).text,
            R"({"code":0,"msg":"成功"})");
  EXPECT_EQ(Login("neverin", "Secret-pass1").body["code"], 100012);
  EXPECT_EQ(Call("PUT", "/api/v1/users/status", {{"id", 99999}, {"status", 1}}, admin).body["code"], 1000002);

  // An unknown name counts too, and stays refused once a user takes it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Login("ghost", "Wrong-pass-1").text, kWrong);
  EXPECT_EQ(Login("ghost", "Wrong-pass-1").text, kTooMany);
  uint64_t ghost = CreateUser("ghost");
  // Creating the user does not clear the count its name had gathered. Setting the status to 1
  // does, although the user was never locked itself.
  EXPECT_EQ(Login("ghost", "Secret-pass1").text, kTooMany);
  EXPECT_EQ(Call("PUT", "/api/v1/users/status", {{"id", ghost}, {"status", 1}}, admin).body["code"], 0);
  EXPECT_EQ(Login("ghost", "Secret-pass1").status, 200);
}

TEST_F(UserApiTest, ParallelWrongGuessesNeverCountPastTheLimit) {
  CreateUser("racer");
  constexpr int kGuesses = 12;
  std::vector<std::pair<std::string, std::string>> captchas;
  // Fetched beforehand, so that the threads race in the login alone. They all come from one
  // address, so kGuesses must not exceed the number of captchas an address may hold, or the first
  // ones would be evicted before use.
  for (int i = 0; i < kGuesses; ++i) captchas.push_back(Solved(client_));
  std::vector<std::thread> threads;
  std::mutex mu;
  std::map<long, int> codes;
  std::string odd;  // replies other than the expected ones, to show on failure
  std::atomic<bool> go{false};
  for (int i = 0; i < kGuesses; ++i)
    threads.emplace_back([&, i] {
      HttpsClient client(srv_->port(), srv_->cert().cert);
      // Built before the start signal, which leaves nothing but the request itself to do after it.
      std::string body = ordered_json{{"name", "racer"},
                                      {"password", "Wrong-pass-1"},
                                      {"answer", captchas[i].second},
                                      {"captcha_key", captchas[i].first}}
                             .dump();
      client.Get("/api/v1/version");  // connected before the start
      while (!go) std::this_thread::yield();
      auto r = Call(client, "POST", "/api/v1/users/login", body);
      std::lock_guard lock(mu);
      // -1 marks a reply that is not a JSON object or has no code, such as an accepted login. It
      // lands in `odd` along with the other unexpected codes.
      long code = r.body.is_object() ? r.body.value("code", -1L) : -1L;
      ++codes[code];
      if (code != 1000007 && code != 1000010 && code != 100012) odd += r.text + "\n";
    });
  go = true;
  for (auto& t : threads) t.join();
  // Exactly five guesses were counted: four wrong ones, and the fifth that
  // locked. The rest found the limit reached, or the user locked already.
  std::string seen;
  for (auto& [code, n] : codes) seen += std::to_string(code) + "×" + std::to_string(n) + " ";
  seen += odd;
  EXPECT_EQ(codes[1000007], 4) << seen;
  EXPECT_GE(codes[1000010], 1) << seen;
  // Of the 12 guesses four are told "wrong", so the other eight must have got one of the two
  // refusals. At least one of them is the fifth failure, which does the locking.
  EXPECT_EQ(codes[1000010] + codes[100012], kGuesses - 4) << seen;
  EXPECT_EQ(Counter("racer"), 5);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM `login_error_records` WHERE `user_name` = 'racer'")[0][0].Int().ValueOr(0), 1)
      << "the first failures arrived together and share one counter";
  EXPECT_EQ(Rows("SELECT `status` FROM `users` WHERE `name` = 'racer'")[0][0].Int().ValueOr(0), 2);
  // Shows the server's log lines about this user or a login when something failed, since a race is
  // hard to repeat. "ogin" matches both "Login" and "login".
  if (HasFailure()) {
    // What the server said about the failed logins.
    std::istringstream log(srv_->process().Out() + srv_->process().Err());
    for (std::string line; std::getline(log, line);)
      if (line.find("racer") != std::string::npos || line.find("ogin") != std::string::npos) std::cerr << line << "\n";
  }
}

TEST_F(UserApiTest, NameAndPasswordRulesWithTheirDetails) {
  std::string admin = Admin();
  const std::string kSyntax = "invalid password syntax";
  // Builds the detail text of a failed field rule: the field name appears twice, then the name of
  // the rule that failed.
  auto tag = [](const char* field, const char* t) {
    return std::string("Key: '") + field + "' Error:Field validation for '" + field + "' failed on the '" + t + "' tag";
  };
  // A user that is created and deleted again, for the last case of the table: the name of a
  // deleted user stays taken.
  CreateUser("gone");
  ASSERT_EQ(Call("DELETE", "/api/v1/users",
                 {{"ids", {Rows("SELECT `id` FROM `users` WHERE `name`='gone'")[0][0].Uint().ValueOr(0)}}}, admin)
                .body["code"],
            0);
  // The order of the rows matters. The refused "dora" rows come before the one that creates her,
  // since afterwards her name would be taken. "Xdora-1234" contains the user name and is refused,
  // while "XDORA-1234" passes, so that comparison heeds letter case; the one for names already
  // taken does not, as "ADMIN" shows.
  struct Case {
    std::string name, password;
    long code;
    std::string detail;  // "" for none
  } cases[] = {
      {"carl", "Carl-pass-1", 0, ""},
      {"1carl", "Secret-pass1", 1000001, tag("name", "nameValidate")},
      {"ca", "Secret-pass1", 1000001, tag("name", "nameValidate")},
      {std::string(37, 'c'), "Secret-pass1", 1000001, tag("name", "nameValidate")},
      {"c_arl", "Secret-pass1", 1000001, tag("name", "nameValidate")},
      {"", "Secret-pass1", 1000001, tag("name", "required")},
      {"dora", "Sh-1", 1000001, tag("password", "min")},
      {"dora", std::string(33, 'a') + "B1", 1000001, tag("password", "max")},
      {"dora", "abcdefgh12", 1000001, kSyntax},
      {"dora", "Abcd-eeee1", 1000001, kSyntax},
      {"dora", "Abc.defg1", 1000001, kSyntax},
      {"dora", "Xdora-1234", 1000001, kSyntax},
      {"dora", "XDORA-1234", 0, ""},
      {"admin", "Secret-pass1", 1000006, ""},
      {"ADMIN", "Secret-pass1", 1000006, ""},
      {"gone", "Secret-pass1", 1000006, ""},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/v1/users", {{"name", c.name}, {"password", c.password}}, admin);
    EXPECT_EQ(r.body.value("code", -1L), c.code) << c.name << " " << c.password << ": " << r.text;
    // A reply without details gives null, which is also what the comparison below expects when the
    // case names no detail.
    ordered_json details = r.body.is_object() && r.body.contains("details") ? r.body["details"] : ordered_json();
    EXPECT_EQ(details, c.detail.empty() ? ordered_json() : ordered_json::array({c.detail}))
        << c.name << " " << c.password;
  }

  // The own password change applies the rule before the old password.
  uint64_t carl = Rows("SELECT `id` FROM `users` WHERE `name`='carl'")[0][0].Uint().ValueOr(0);
  std::string token = TokenOf("carl", "Carl-pass-1");
  // `as` is the token of the caller, kept apart from the id whose password is to change, so that
  // one user can try to change another's.
  auto change = [&](uint64_t id, const std::string& old_pw, const std::string& new_pw, const std::string& as) {
    return Call("PUT", "/api/v1/users/passwd", {{"id", id}, {"old_passwd", old_pw}, {"new_passwd", new_pw}}, as);
  };
  EXPECT_EQ(change(carl, "Wrong-pass-1", "abcdefgh12", token).text,
            R"({"code":1000001,"details":["invalid password syntax"],"msg":"入参错误"})");
  // The same wrong old password as above, now with an acceptable new one, gets as far as the check
  // of the old password.
  EXPECT_EQ(change(carl, "Wrong-pass-1", "Carl-pass-2", token).text, R"({"code":100016,"msg":"原密码错误"})");
  // The old password given is the right one for id 1, so the refusal comes from the id not being
  // the caller's own.
  EXPECT_EQ(change(1, ServerUnderTest::kAdminPassword, "Carl-pass-2", token).body["code"], 1000009);
  EXPECT_EQ(change(carl, "Carl-pass-1", "Carl-pass-2", admin).status, 403) << "not even an administrator";
  EXPECT_EQ(change(carl, "Carl-pass-1", "Carl-pass-2", token).body["code"], 0);
  EXPECT_EQ(Login("carl", "Carl-pass-2").status, 200);
  // The administrator's change skips the old password, not the rule.
  EXPECT_EQ(Call("PUT", "/api/v1/users/passwdbyadmin", {{"id", carl}, {"new_passwd", "weak"}}, admin).text,
            R"({"code":1000001,"details":["invalid password syntax"],"msg":"入参错误"})");
  EXPECT_EQ(Login("carl", "Carl-pass-2").status, 200) << "the refused change changed nothing";
  EXPECT_EQ(
      Call("PUT", "/api/v1/users/passwdbyadmin", {{"id", carl}, {"new_passwd", "Carl-pass-3"}}, admin).body["code"], 0);
  EXPECT_EQ(Login("carl", "Carl-pass-3").status, 200);
  EXPECT_EQ(
      Call("PUT", "/api/v1/users/passwdbyadmin", {{"id", 99999}, {"new_passwd", "Any-pass-12"}}, admin).body["code"],
      1000002);
}

TEST_F(UserApiTest, RefreshAndLogout) {
  CreateUser("ref1");
  CreateUser("ref2");
  auto one = Login("ref1", "Secret-pass1");
  auto two = Login("ref2", "Secret-pass1");
  ASSERT_EQ(one.status, 200);
  ASSERT_EQ(two.status, 200);
  std::string token = one.body["token"], refresh = one.body["refresh_token"];
  uint64_t id = one.body["id"], id2 = two.body["id"];
  // The calls carry ref1's login token throughout; the user id and the refresh token in the body
  // are what varies.
  auto refresh_call = [&](uint64_t uid, const std::string& rt) {
    return Call("PUT", "/api/v1/users/token", {{"user_id", uid}, {"refresh_token", rt}}, token);
  };

  // Ages all refresh tokens by a day, which is well within the seven days allowed. Without this
  // the renewal checked below could not be told from the time of the login.
  Exec("UPDATE `tokens` SET `updated_at` = NOW(3) - INTERVAL 1 DAY");
  auto r = refresh_call(id, refresh);
  ASSERT_EQ(r.status, 200) << r.text;
  // No new refresh token is handed out; the one from the login stays in use.
  EXPECT_EQ(Keys(r.body), (std::vector<std::string>{"token", "expire_time"}));
  EXPECT_TRUE(
      server::service::auth::Parse(ServerUnderTest::kSigningKey, utils::SystemNow(), r.body["token"].get<std::string>())
          .Ok());
  // Two hours of token lifetime less the ten seconds by which the reported time runs ahead,
  // compared with a few seconds of tolerance.
  EXPECT_NEAR(double(ParseRFC3339(r.body["expire_time"])), double(Now() + 2 * 3600 - 10), 5.0);
  EXPECT_TRUE(
      Rows("SELECT 1 FROM `tokens` WHERE `user_id` = ? AND `updated_at` < NOW(3) - INTERVAL 1 HOUR", {id}).empty())
      << "a refresh renews the token's time";

  // Another user's refresh token is refused and stays its owner's.
  std::string other = two.body["refresh_token"];
  EXPECT_EQ(refresh_call(id, other).text, R"({"code":1000004,"msg":"鉴权失败，token超时"})");
  // Succeeds with the right user id, which shows that the refusal before did not remove the token.
  EXPECT_EQ(refresh_call(id2, other).status, 200);
  EXPECT_EQ(refresh_call(99999, refresh).body["code"], 1000002);
  EXPECT_EQ(refresh_call(id, "x").body["code"], 1000004);

  // Unused for longer than RefreshTokenTimeout (7 days): refused and gone.
  Exec("UPDATE `tokens` SET `updated_at` = NOW(3) - INTERVAL 8 DAY WHERE `user_id` = ?", {id2});
  EXPECT_EQ(refresh_call(id2, other).body["code"], 1000004);
  EXPECT_TRUE(Rows("SELECT 1 FROM `tokens` WHERE `user_id` = ?", {id2}).empty());

  // Logout needs no login token, and an unknown token is no error.
  auto out = Call("DELETE", "/api/v1/users/logout", {{"id", id}, {"refresh_token", refresh}});
  EXPECT_EQ(out.text, R"({"code":0,"msg":"成功"})");
  // The login token still passes, but the refresh token ended with the logout.
  EXPECT_EQ(refresh_call(id, refresh).body["code"], 1000004);
  EXPECT_EQ(Call("DELETE", "/api/v1/users/logout", {{"id", id}, {"refresh_token", "nothing"}}).body["code"], 0);
  // A refresh token that is left out is an input error, unlike one that is merely unknown.
  EXPECT_EQ(Call("DELETE", "/api/v1/users/logout", {{"id", id}}).body["code"], 1000001);
}

TEST_F(UserApiTest, TokensOfLockedOrDeletedUsersAreRefused) {
  std::string admin = Admin();
  uint64_t id = CreateUser("tokenholder");
  std::string token = TokenOf("tokenholder", "Secret-pass1");
  std::string path = "/api/v1/users/" + std::to_string(id);
  const std::string kRefused = R"({"code":1000003,"msg":"鉴权失败，token错误"})";
  // Establishes that the token works, so that the refusals below can be put down to the change of
  // status.
  EXPECT_EQ(Call("GET", path, nullptr, token).status, 200);
  ASSERT_EQ(Call("PUT", "/api/v1/users/status", {{"id", id}, {"status", 2}}, admin).body["code"], 0);
  auto locked = Call("GET", path, nullptr, token);
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.text, kRefused);
  ASSERT_EQ(Call("PUT", "/api/v1/users/status", {{"id", id}, {"status", 1}}, admin).body["code"], 0);
  // The very same token works again once the user is unlocked: the lock does not use it up.
  EXPECT_EQ(Call("GET", path, nullptr, token).status, 200);

  // A list with a built-in user deletes nothing and says why.
  auto builtin = Call("DELETE", "/api/v1/users", {{"ids", {id, 2, 3, 2}}}, admin);
  EXPECT_EQ(builtin.status, 400);
  // Id 2 is in the list twice and is named once.
  EXPECT_EQ(builtin.text, R"({"code":1000001,"details":["built-in users cannot be deleted: 2, 3"],"msg":"入参错误"})");
  EXPECT_EQ(Call("GET", path, nullptr, token).status, 200) << "nothing was deleted";
  EXPECT_EQ(Call("DELETE", "/api/v1/users", {{"ids", ordered_json::array()}}, admin).text,
            R"({"code":1000001,"msg":"入参错误"})");
  // An id without a user does not fail the request, and the others in the list are still deleted.
  EXPECT_EQ(Call("DELETE", "/api/v1/users", {{"ids", {id, 99999}}}, admin).text, R"({"code":0,"msg":"成功"})");
  EXPECT_EQ(Call("GET", path, nullptr, token).text, kRefused);
  EXPECT_EQ(Call("GET", path, nullptr, admin).body["code"], 1000002);
}

// The login-token step answers from a cache of user statuses, which the
// server's own writes keep true. Clients hammer a route served on the I/O
// threads and one served by workers with the user's token while the user
// is locked by the administrator, locked by failed logins, or deleted:
// every request sent after the write's reply is refused.
TEST_F(UserApiTest, LocksAndDeletionsRefuseTheTokenOnTheNextRequestUnderLoad) {
  std::string admin = Admin();
  // Each write returns after the server has replied to it, which makes the moment of its return a
  // valid dividing line for the requests.
  struct Case {
    const char* name;
    std::function<void(uint64_t id)> write;
  } cases[] = {
      {"loadlocked",
       [&](uint64_t id) {
         EXPECT_EQ(Call("PUT", "/api/v1/users/status", {{"id", id}, {"status", 2}}, admin).body["code"], 0);
       }},
      {"loadguessed",
       [&](uint64_t) {
         for (int i = 0; i < 5; ++i) Login("loadguessed", "Wrong-pass-1");
       }},
      {"loaddeleted",
       [&](uint64_t id) {
         EXPECT_EQ(Call("DELETE", "/api/v1/users", {{"ids", {id}}}, admin).body["code"], 0);
       }},
  };
  for (const auto& c : cases) {
    uint64_t id = CreateUser(c.name);
    std::string token = TokenOf(c.name, "Secret-pass1");
    // The two routes named above: the version on an I/O thread, the user's record in a worker.
    const std::string paths[] = {"/api/v1/version", "/api/v1/users/" + std::to_string(id)};
    struct Sent {
      std::chrono::steady_clock::time_point at;
      long status;
    };
    std::atomic<bool> stop{false};
    // One list per client thread, created before the threads start, so each thread writes to its
    // own list without a lock. The lists are read after the join.
    std::vector<std::vector<Sent>> sent(4);
    std::vector<std::thread> clients;
    for (size_t t = 0; t < sent.size(); ++t)
      clients.emplace_back([&, t] {
        HttpsClient client(srv_->port(), srv_->cert().cert);
        for (size_t i = 0; !stop; ++i) {
          // Taken before the request is sent. A request stamped at or after the write's reply was
          // therefore certainly sent after it.
          auto at = std::chrono::steady_clock::now();
          // Each client alternates between the routes, and neighbouring clients begin with
          // different ones, so both are under load at any moment.
          sent[t].push_back({at, Call(client, "GET", paths[(t + i) % 2], "", token).status});
        }
      });
    // Gives the clients time to be accepted and the cache time to hold an answer that the write
    // then has to replace.
    std::this_thread::sleep_for(200ms);
    c.write(id);
    auto replied = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(200ms);
    stop = true;
    for (auto& t : clients) t.join();
    size_t before = 0, after = 0, accepted_after = 0;
    for (const auto& list : sent)
      for (const auto& r : list) {
        // Requests sent before the reply may overlap with the write and can go either way, so
        // nothing is demanded of them one by one; the accepted ones are just counted.
        if (r.at < replied) {
          before += r.status == 200;
        } else {
          ++after;
          accepted_after += r.status != 401;
        }
      }
    // Without these two checks the last one could pass for nothing, with a token that never worked
    // or with no requests after the write.
    EXPECT_GT(before, 0u) << c.name << ": the token worked before";
    EXPECT_GT(after, 0u) << c.name;
    EXPECT_EQ(accepted_after, 0u) << c.name << ": requests sent after the reply that were not refused";
  }
}

// A change made behind the server's back, by SQL, is seen once the cached
// answer's second has passed: the first request after that is refused.
TEST_F(UserApiTest, AStatusChangedBySqlIsSeenWithinTheCachesLifetime) {
  uint64_t id = CreateUser("sqllocked");
  std::string token = TokenOf("sqllocked", "Secret-pass1");
  // Puts the user's status into the cache, so that the change below meets an answer that is still
  // being served.
  ASSERT_EQ(Call("GET", "/api/v1/version", nullptr, token).status, 200);
  Exec("UPDATE `users` SET `status` = 2 WHERE `id` = ?", {id});
  auto changed = std::chrono::steady_clock::now();
  long status = 200;
  // Starts at the moment of the change, so that the difference checked below is zero if not a
  // single request is accepted after it.
  auto last_accepted = changed;
  // Ends with the first refusal, or after five seconds if the change is never noticed.
  for (auto at = changed; status == 200 && at < changed + 5s;) {
    at = std::chrono::steady_clock::now();
    status = Call("GET", "/api/v1/version", nullptr, token).status;
    if (status == 200) last_accepted = at;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 401);
  // An answer cached before the change can be used for one second at most. The time is taken
  // before sending, so a slow reply does not count against the limit.
  EXPECT_LT(last_accepted - changed, 1s) << "a request sent after the lifetime was accepted";
  Exec("UPDATE `users` SET `status` = 1 WHERE `id` = ?", {id});
}

TEST_F(UserApiTest, ListGetAndDescription) {
  std::string admin = Admin();
  uint64_t id = CreateUser("lister");
  EXPECT_EQ(Call("PUT", "/api/v1/users/desc", {{"id", id}, {"desc", "night shift"}}, admin).body["code"], 0);
  // 256 characters are too many for a description.
  EXPECT_EQ(Call("PUT", "/api/v1/users/desc", {{"id", id}, {"desc", std::string(256, 'd')}}, admin).body["code"],
            1000001);
  auto one = Call("GET", "/api/v1/users?name=lister", nullptr, admin);
  ASSERT_EQ(one.status, 200) << one.text;
  EXPECT_EQ(Keys(one.body), (std::vector<std::string>{"items", "page", "page_size", "total_rows"}));
  ASSERT_EQ(one.body["items"].size(), 1u);
  EXPECT_EQ(one.body["items"][0]["desc"], "night shift");
  EXPECT_EQ(one.body["items"][0]["role"], "user");
  EXPECT_EQ(one.body["items"][0]["status"], 1);
  EXPECT_EQ(one.body["total_rows"], 1);
  // The reply to an empty search also shows the defaults: page 1 with ten rows.
  EXPECT_EQ(Call("GET", "/api/v1/users?name=nobody", nullptr, admin).text,
            R"({"items":[],"page":1,"page_size":10,"total_rows":0})");
  auto page = Call("GET", "/api/v1/users?page=2&page_size=2&passwd=x", nullptr, admin);
  // The second page of two needs four users. The three built-in ones and "lister" are enough, so
  // the test does not depend on others having run before it.
  ASSERT_EQ(page.body["items"].size(), 2u) << "a secret column is no filter: " << page.text;
  // The list is sorted by id, highest first.
  EXPECT_GT(page.body["items"][0]["id"].get<uint64_t>(), page.body["items"][1]["id"].get<uint64_t>());
  EXPECT_GE(page.body["total_rows"].get<int>(), 4);
  // The auditor reads the list, a plain user does not.
  std::string auditor = TokenOf("auditor", ServerUnderTest::kAuditorPassword);
  EXPECT_EQ(Call("GET", "/api/v1/users", nullptr, auditor).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/users", nullptr, TokenOf("lister", "Secret-pass1")).status, 403);

  EXPECT_EQ(Call("GET", "/api/v1/users/abc", nullptr, admin).text,
            R"({"code":1000001,"details":["strconv.ParseUint: parsing \"abc\": invalid syntax"],"msg":"入参错误"})");
  EXPECT_EQ(Call("GET", "/api/v1/users/99999", nullptr, admin).text, R"({"code":1000002,"msg":"资源不存在"})");
}

TEST_F(UserApiTest, ManualApprovalWords) {
  std::string securitor = TokenOf("securitor", ServerUnderTest::kSecuritorPassword);
  // Reads the row itself, so that a value is checked in its stored form and not just as GET
  // presents it.
  auto stored = [] {
    auto rows = Rows("SELECT `value` FROM `settings` WHERE `name` = 'manualApprove'");
    return rows.empty() ? std::string() : rows[0][0].Text();
  };
  EXPECT_EQ(stored(), R"({"type":"bool","data":"true"})") << "seeded";
  const std::string kBadValue =
      R"({"code":1000001,"details":["value must be true, false, or one of the words 1, on, yes, true, enable, 0, no, off, false, disable"],"msg":"入参错误"})";
  const std::string kBadBody =
      R"({"code":1000001,"details":["the body must be a JSON object with the field value"],"msg":"入参错误"})";
  // The accepted rows alternate between true and false, starting from the seeded true, so each has
  // to change the stored value to pass. The refused rows follow a true and expect it to remain.
  struct Case {
    std::string body;
    long status;
    std::string reply;
    bool stored;  // the value afterwards
  } cases[] = {
      {R"({"value":"off"})", 200, R"({"code":0,"msg":"成功"})", false},
      {R"({"value":"TRUE"})", 200, R"({"code":0,"msg":"成功"})", true},
      {R"({"value":"no"})", 200, R"({"code":0,"msg":"成功"})", false},
      {R"({"value":"Enable"})", 200, R"({"code":0,"msg":"成功"})", true},
      {R"({"value":""})", 200, R"({"code":0,"msg":"成功"})", false},
      {R"({"value":"yes"})", 200, R"({"code":0,"msg":"成功"})", true},
      {R"({"value":"DISABLE"})", 200, R"({"code":0,"msg":"成功"})", false},
      {R"({"value":"1"})", 200, R"({"code":0,"msg":"成功"})", true},
      // A JSON boolean is taken as it is: GET answers with one.
      {R"({"value":false})", 200, R"({"code":0,"msg":"成功"})", false},
      {R"({"value":true})", 200, R"({"code":0,"msg":"成功"})", true},
      // A word outside both lists is refused, not taken for "off"; so is
      // any other value, and a body that is no object.
      {R"({"value":"2"})", 400, kBadValue, true},
      {R"({"value":" false"})", 400, kBadValue, true},
      {R"({"value":"ture"})", 400, kBadValue, true},
      {R"({"value":0})", 400, kBadValue, true},
      {R"({"value":null})", 400, kBadValue, true},
      {R"({})", 400, kBadValue, true},
      {R"(["off"])", 400, kBadBody, true},
      {R"(7)", 400, kBadBody, true},
      {R"({"value":"off")", 400, kBadBody, true},
      {"garbage", 400, kBadBody, true},
      {"", 400, kBadBody, true},
  };
  for (const auto& c : cases) {
    // Uses the overload that sends the text unchanged, since several bodies are not valid JSON.
    // The empty one goes out as a request without a body.
    auto r = Call(client_, "PUT", "/api/v1/settings/manualApprove", c.body, securitor);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.text;
    if (!c.reply.empty()) EXPECT_EQ(r.text, c.reply) << c.body;
    std::string want = c.stored ? "true" : "false";
    EXPECT_EQ(stored(), R"({"type":"bool","data":")" + want + "\"}") << c.body;
    EXPECT_EQ(Call("GET", "/api/v1/settings/manualApprove", nullptr, securitor).text, R"({"value":)" + want + "}")
        << c.body;
  }

  // Only "manualApprove" is served; the administrator has no access.
  EXPECT_EQ(Call("GET", "/api/v1/settings/systemApprove", nullptr, securitor).text,
            R"({"code":1000002,"details":["no such setting: systemApprove"],"msg":"资源不存在"})");
  EXPECT_EQ(Call(client_, "PUT", "/api/v1/settings/systemApprove", R"({"value":"off"})", securitor).status, 404);
  // The setting exists and keeps its value: the route refuses it by name and not because there is
  // no such row.
  EXPECT_EQ(Rows("SELECT `value` FROM `settings` WHERE `name` = 'systemApprove'")[0][0].Text(),
            R"({"type":"bool","data":"true"})");
  EXPECT_EQ(Call("GET", "/api/v1/settings/manualApprove", nullptr, Admin()).status, 403);

  Exec("DELETE FROM `settings` WHERE `name` = 'manualApprove'");
  EXPECT_EQ(Call("GET", "/api/v1/settings/manualApprove", nullptr, securitor).text,
            R"({"code":1000000,"details":["record not found"],"msg":"服务内部错误"})");
  // A log line has its fields separated by tabs: the level, one more field that may hold anything,
  // then the message.
  const std::regex kGetFailed("\tINFO\t[^\t]*\tget setting manualApprove failed, error: record not found\n");
  EXPECT_TRUE(std::regex_search(srv_->process().Out(), kGetFailed)) << "logged at info level";
  EXPECT_EQ(Call(client_, "PUT", "/api/v1/settings/manualApprove", R"({"value":"on"})", securitor).status, 200);
  EXPECT_EQ(stored(), R"({"type":"bool","data":"true"})") << "a PUT creates the row again";
}

TEST_F(UserApiTest, UsersReadOnlyTheirOwnRecordAndNobodyLocksTheAdministrator) {
  std::string admin = Admin();
  uint64_t vera = CreateUser("vera");
  std::string own = "/api/v1/users/" + std::to_string(vera);
  std::string token = TokenOf("vera", "Secret-pass1");
  EXPECT_EQ(Call("GET", "/api/v1/users/1", nullptr, token).body["code"], 1000009);
  EXPECT_EQ(Call("GET", own, nullptr, token).body["name"], "vera");
  EXPECT_EQ(Call("GET", own, nullptr, admin).body["name"], "vera");
  // The auditor may read the list of users but not the record of another user.
  EXPECT_EQ(Call("GET", "/api/v1/users/1", nullptr, TokenOf("auditor", ServerUnderTest::kAuditorPassword)).status, 403);

  // Status 0 fails as "required" and not as "oneof": the zero value counts as not given, so that
  // rule is the one to report.
  struct Case {
    ordered_json body;
    std::string detail;  // a part of the one detail
  } cases[] = {
      {{{"id", 1}, {"status", 2}}, "the built-in admin's status cannot be changed"},
      {{{"id", vera}, {"status", 3}}, "'status' failed on the 'oneof' tag"},
      {{{"id", vera}, {"status", 0}}, "'status' failed on the 'required' tag"},
  };
  for (const auto& c : cases) {
    auto r = Call("PUT", "/api/v1/users/status", c.body, admin);
    EXPECT_EQ(r.status, 400) << c.body.dump() << ": " << r.text;
    EXPECT_EQ(r.body["code"], 1000001) << c.body.dump();
    EXPECT_NE(r.body["details"].dump().find(c.detail), std::string::npos) << r.text;
  }
  EXPECT_EQ(Rows("SELECT `status` FROM `users` WHERE `id` IN (1, ?) ORDER BY `id`", {vera}).size(), 2u);
  // Both can still log in, so the refused changes had no effect.
  EXPECT_EQ(Login("admin", ServerUnderTest::kAdminPassword).status, 200);
  EXPECT_EQ(Login("vera", "Secret-pass1").status, 200);

  // Five wrong passwords lock the administrator too, but only for a while:
  // nobody else could unlock it.
  for (int i = 0; i < 5; ++i) Login("admin", "Wrong-pass-1");
  const std::string kTooMany = R"({"code":1000010,"msg":"失败次数过多，请联系管理员解锁"})";
  EXPECT_EQ(Login("admin", ServerUnderTest::kAdminPassword).text, kTooMany);
  // The lockout is measured from updated_at. 29 minutes are still too few and 31 are enough, which
  // puts the limit between the two.
  Exec("UPDATE `users` SET `updated_at` = NOW(3) - INTERVAL 29 MINUTE WHERE `id` = 1");
  EXPECT_EQ(Login("admin", ServerUnderTest::kAdminPassword).text, kTooMany);
  Exec("UPDATE `users` SET `updated_at` = NOW(3) - INTERVAL 31 MINUTE WHERE `id` = 1");
  EXPECT_EQ(Login("admin", ServerUnderTest::kAdminPassword).status, 200) << "the lockout has lifted itself";
  // The login after the lockout also clears the counter and sets the status back to 1, which the
  // tests that follow need for their own administrator logins.
  EXPECT_EQ(Counter("admin"), 0);
  EXPECT_EQ(Rows("SELECT `status` FROM `users` WHERE `id` = 1")[0][0].Int().ValueOr(0), 1);

  // Another user's lockout waits for an administrator, however old.
  for (int i = 0; i < 5; ++i) Login("vera", "Wrong-pass-1");
  Exec("UPDATE `users` SET `updated_at` = NOW(3) - INTERVAL 1 DAY WHERE `id` = ?", {vera});
  EXPECT_EQ(Login("vera", "Secret-pass1").text, kTooMany);
}

TEST_F(UserApiTest, BadInputIsRefusedNamingTheFieldItConcerns) {
  std::string admin = Admin();
  uint64_t id = CreateUser("emoji");
  // The schema's utf8 holds no character of four bytes.
  auto desc = Call("PUT", "/api/v1/users/desc", {{"id", id}, {"desc", "night \xF0\x9F\x98\x80 shift"}}, admin);
  EXPECT_EQ(desc.status, 400) << desc.text;
  EXPECT_EQ(desc.body["code"], 1000001);
  EXPECT_NE(desc.body["details"].dump().find("`desc`"), std::string::npos) << desc.text;
  // The refused text was not stored in part either: the description is as empty as it was at
  // creation.
  EXPECT_EQ(Call("GET", "/api/v1/users/" + std::to_string(id), nullptr, admin).body["desc"], "");

  // The first query holds bytes that are no UTF-8 at all. The second is a valid character of four
  // bytes, which the schema cannot store, so it gets a message of its own.
  struct Case {
    std::string query;
    long status;
    std::string detail;
  } cases[] = {
      {"name=%ff%c0%af", 400, "filter name is not valid UTF-8"},
      {"name=%F0%9F%98%80", 400, "filter name holds a character outside the Basic Multilingual Plane"},
      // Filters of other lists are no columns of the users.
      {"readed=true", 200, ""},
      {"container_name=x&start_at=2020-01-01", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", "/api/v1/users?" + c.query, nullptr, admin);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.text;
    if (!c.detail.empty()) EXPECT_EQ(r.body["details"], ordered_json::array({c.detail})) << c.query;
  }
}

TEST_F(UserApiTest, SecretsStayOutOfTheLog) {
  // A broken body whose text stops inside the password.
  auto r = Call(client_, "POST", "/api/v1/users/login", R"({"name":"admin","password":"Leaked-pass-9)");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.text.find("Leaked-pass-9"), std::string::npos) << r.text;
  // A new login, so that its two tokens are known here and can be searched for in the log.
  auto login = Login("admin", ServerUnderTest::kAdminPassword);
  // Read after the login, and covering all the server has written since it started, including what
  // earlier tests caused.
  std::string out = srv_->process().Out() + srv_->process().Err();
  // Makes sure that the broken body was logged at all; otherwise not finding the password would
  // prove nothing.
  EXPECT_NE(out.find("bad request: "), std::string::npos);
  for (std::string secret : {std::string("Leaked-pass-9"), std::string(ServerUnderTest::kAdminPassword),
                             login.body.value("refresh_token", std::string("-")),
                             login.body.value("token", std::string("-")), std::string("Secret-pass1")})
    EXPECT_EQ(out.find(secret), std::string::npos) << "in the log: " << secret;
}

}  // namespace
