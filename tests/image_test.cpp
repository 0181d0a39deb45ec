// The image catalogue end to end: the server program over HTTPS with the
// Harbor stand-in and its token-protected docker-registry. Uploads go out
// with curl as an operator sends them; approval, renaming, rejection and
// deletion go through the routes; a download loads into a test Docker
// engine and its image runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/server/service/auth/token.h"
#include "pkg/registry/registry.h"
#include "pkg/utils/command.h"
#include "tests/support/harbor.h"
#include "tests/support/image_archive.h"
#include "tests/support/server.h"
#include "tests/support/services.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::ServerUnderTest;
using testsupport::TempDir;

// Mints the token in the test itself, with the key the server under test runs on, so a test can
// act in any role without logging in. The role is passed on both sides of the id. The result is a
// whole header line that fits curl's -H as well as the client's header list.
std::string Bearer(const std::string& role, uint64_t id) {
  return "Authorization: Bearer " +
         *server::service::auth::Generate(ServerUnderTest::kSigningKey, utils::SystemNow(), role, id, role, 1h);
}

// Appends a random number below 100,000,000. The registry is a service that exists outside the
// test, so a fixed name could meet what an earlier run left there. Only digits are added, so a
// lower-case prefix stays a lower-case image name, which the route checks insist on.
std::string Unique(const std::string& prefix) { return prefix + std::to_string(std::random_device{}() % 100000000); }

// gtest builds this fixture anew for each test, so each has its own directory, keys, server and
// tables, while the registry is shared. Tests act through curl or the client, then check the
// outcome in the database (Row), in the registry (Artifact) and on disk.
class ImageTest : public ::testing::Test {
 protected:
  // The order matters: the server's configuration needs the registry's environment and the public
  // key, and the client needs the port and certificate of a started server. A failed ASSERT here
  // keeps gtest from running the test body.
  void SetUp() override {
    auto env = testsupport::ServiceEnv("harbor");
    ASSERT_TRUE(env) << "the harbor test service is not running";
    harbor_env_ = *env;
    // Upload later signs with this same pair, so the server must be configured with its public
    // half before it starts.
    keys_ = testsupport::MakeSM2Keys(dir_);
    srv_ = std::make_unique<ServerUnderTest>("0", testsupport::HarborServiceYAML(dir_ / "storage", keys_.public_key) +
                                                      "Page: {DefaultPageSize: 10, MaxPageSize: 100}\n");
    ASSERT_TRUE(srv_->Started()) << srv_->process().Out() << srv_->process().Err();
    client_ = std::make_unique<testsupport::HttpsClient>(srv_->port(), srv_->cert().cert);
    // A second way to the registry that bypasses the server. Artifact uses it, so what the tests
    // learn about projects and tags does not rest on the server's own replies.
    auto harbor = registry::NewClientSet(harbor_env_["HARBOR_URL"], false, harbor_env_["HARBOR_CA"],
                                         harbor_env_["HARBOR_USER"], harbor_env_["HARBOR_PASSWORD"]);
    ASSERT_TRUE(harbor.Ok());
    harbor_ = *harbor;
  }

  // Changes the setting over the route as the security administrator. The value is the string
  // "true" or "false", not a JSON boolean. An ASSERT in a helper leaves only the helper: the
  // failure is recorded, but the calling test carries on.
  void Approval(bool manual) {
    auto r = client_->Do({.method = "PUT",
                          .path = "/api/v1/settings/manualApprove",
                          .headers = {admin_sec_, "Content-Type: application/json"},
                          .body = manual ? R"({"value":"true"})" : R"({"value":"false"})"});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // curl's upload as an operator types it; the reply is the event stream.
  std::string CurlUpload(const std::string& archive, const std::string& name, const std::string& version,
                         std::vector<std::string> extra = {}, const std::string& desc = "test image") {
    // -sS hides the progress meter but keeps error messages, which the check below prints; -N
    // passes the event stream on unbuffered. There is no --fail, so a refusal by the server still
    // exits with 0 and its JSON body comes back as output. The tests of refused uploads depend on
    // that.
    std::vector<std::string> argv = {"curl",
                                     "-sS",
                                     "-N",
                                     "--cacert",
                                     srv_->cert().cert,
                                     "-H",
                                     Bearer("admin", 1),
                                     "-H",
                                     "X-Image-Metadata-Name: " + name,
                                     "-H",
                                     "X-Image-Metadata-Version: " + version,
                                     "-H",
                                     "X-Image-Metadata-Desc: " + desc,
                                     "-F",
                                     "file=@" + archive};
    // Further options go before the URL, for example --limit-rate with 800K to stretch the
    // transfer.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(srv_->port()) + "/api/v1/images");
    auto r = utils::RunCommand(argv, {.timeout = 120s});
    EXPECT_TRUE(r.Ok() && r->Success()) << (r.Ok() ? r->err : r.Message());
    // After a nonzero exit the caller still gets what curl printed, with the failure already
    // recorded; the text is empty if the command could not be run.
    return r.Ok() ? r->out : "";
  }

  // The HTTP status is not checked, so callers can also read the error code out of a refusal. The
  // last argument of parse turns off exceptions: a body that is not JSON becomes a discarded
  // value.
  Json Get(const std::string& path, const std::string& auth) {
    auto r = client_->Get(path, {auth});
    EXPECT_EQ(r.error, "");
    return Json::parse(r.body, nullptr, false);
  }

  // A null body means that none is sent, as for the DELETE calls; an empty object would go out as
  // "{}". The content type header is set either way.
  testsupport::HttpsReply Send(const std::string& method, const std::string& path, const std::string& auth,
                               const Json& body = nullptr) {
    return client_->Do({.method = method,
                        .path = path,
                        .headers = {auth, "Content-Type: application/json"},
                        .body = body.is_null() ? "" : body.dump(),
                        .has_body = !body.is_null()});
  }

  // The one image row with this name.
  Json Row(const std::string& name) {
    // Reads the table directly instead of asking the routes. The name is bound as a value, but the
    // schema is an identifier, which cannot be bound, so it is quoted into the text. Rows marked
    // as deleted do not count.
    auto rows = srv_->db().admin().Query(
        "SELECT id, status, approve_status, approve_reason, project_name, archive_path, "
        "registry_url, reason FROM " +
            storage::db::Quote(srv_->db().schema()) + ".images WHERE name = ? AND deleted_at IS NULL",
        {name});
    // A failed query and a missing row both give JSON null, so callers test is_null before they
    // use the fields.
    if (!rows.Ok() || rows->rows.empty()) return nullptr;
    const auto& r = rows->rows[0];
    Json j;
    // These keys must stay in the order of the SELECT list, since the loop pairs them by position:
    // index 3 is approve_reason in both. Only index 0, the id, becomes a number; the other columns
    // are kept as text.
    const char* keys[] = {"id",           "status",       "approve_status", "approve_reason",
                          "project_name", "archive_path", "registry_url",   "reason"};
    for (size_t i = 0; i < 8; ++i) j[keys[i]] = i == 0 ? Json(r[i].Int().ValueOr(0)) : Json(r[i].Text());
    return j;
  }

  Json Artifact(const std::string& project, const std::string& repo, const std::string& ref) {
    // Gives null for a failed call and for each status but 200, so the tests can ask for presence
    // and absence with the same is_null check.
    auto r = harbor_->Call("GET", "/projects/" + project + "/repositories/" + repo + "/artifacts/" + ref);
    if (!r.Ok() || r->status != 200) return nullptr;
    return Json::parse(r->body);
  }

  std::string Upload(const std::string& name, const std::string& content = "") {
    // The second layer holds a single file, etc/motd, with content followed by the name; the
    // download test prints it from a running container to prove that this very image came back.
    // The archive's own tag is busybox:latest throughout, so a name seen in the registry must come
    // from the upload's headers.
    auto image = testsupport::WriteImageArchive(
        dir_ / (name + ".tar"), {testsupport::BusyboxLayer(), {{"etc/motd", content + name}}}, {"busybox:latest"});
    return testsupport::WriteSignedUpload(dir_, name, image, keys_, false);
  }

  // Declared first and so destroyed last: the server, which keeps its storage below this
  // directory, is gone before the directory object is.
  TempDir dir_;
  std::map<std::string, std::string> harbor_env_;
  testsupport::SignKeys keys_;
  std::unique_ptr<ServerUnderTest> srv_;
  std::unique_ptr<testsupport::HttpsClient> client_;
  std::shared_ptr<const registry::ClientSet> harbor_;
  const std::string admin_sec_ = Bearer("securitor", 2);
};

// The events of an upload, in order, each exactly one of the stream's forms.
std::vector<std::string> Statuses(const std::string& stream) {
  // Events end with a blank line. The closing "data: complete" is accepted but not returned, so a
  // stream of an "uploading" event, a "completed" event and "data: complete" gives {"uploading",
  // "completed"}.
  std::vector<std::string> out;
  // The delimiter "re" is needed because the pattern itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early. regex_match has to cover the
  // whole event, so the spaces after the colons count too.
  static const std::regex status(R"re(data: \{"status": "([a-zA-Z]+)"\})re");
  // Exactly two decimals are required: "12.50" matches, "12.5" does not and is reported as a
  // foreign event.
  static const std::regex progress(R"re(data: \{"status": "transmitting", "progress": "(\d+\.\d\d)"\})re");
  std::string rest = stream;
  // Starts below zero so that a first progress of 0.00 passes. Equal values in a row pass as well;
  // only a drop fails.
  double last_progress = -1;
  for (size_t at; (at = rest.find("\n\n")) != std::string::npos; rest = rest.substr(at + 2)) {
    std::string event = rest.substr(0, at);
    std::smatch m;
    if (std::regex_match(event, m, status)) {
      out.push_back(m[1]);
    } else if (std::regex_match(event, m, progress)) {
      double p = std::stod(m[1]);
      EXPECT_GE(p, last_progress) << "progress goes backwards";
      last_progress = p;
      out.push_back("transmitting");
    } else if (event != "data: complete") {
      ADD_FAILURE() << "not an event of the stream: " << event;
    }
  }
  // What remains after the last blank line must be nothing, or the stream broke off inside an
  // event.
  EXPECT_EQ(rest, "") << "a part of an event";
  // One status after the other, as the pipeline moves on.
  const std::vector<std::string> order = {"transmitting", "autoChecking", "uploading", "completed", "failed"};
  for (size_t i = 1; i < out.size(); ++i) {
    // Compares positions in the order list: "uploading" (2) followed by "autoChecking" (1) fails,
    // while repeated "transmitting" events (0 and 0) pass. Steps may be left out, since only going
    // backwards is an error.
    auto a = std::find(order.begin(), order.end(), out[i - 1]), b = std::find(order.begin(), order.end(), out[i]);
    EXPECT_LE(a, b) << out[i - 1] << " before " << out[i];
  }
  return out;
}

// One image is followed through its whole life under the same id, so each step relies on the state
// the one before left behind: version 1 waits in "security", moves to "library" on approval,
// becomes version 2 there and is deleted last.
TEST_F(ImageTest, UploadApproveDownloadRenameRejectDelete) {
  Approval(true);
  const std::string name = Unique("busy");
  std::string archive = Upload(name);
  // A slow upload shows its progress while the archive arrives.
  auto events = Statuses(CurlUpload(archive, name, "1", {"--limit-rate", "800K"}));
  // Has to be an ASSERT, because front and back of an empty vector are undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "transmitting");
  EXPECT_EQ(events.back(), "completed");

  Json row = Row(name);
  ASSERT_FALSE(row.is_null());
  // Two separate states: status says that the upload's pipeline is through, approve_status that
  // the decision is still open. Until then the image sits in the "security" project and its
  // archive stays on disk.
  EXPECT_EQ(row["status"], "completed");
  EXPECT_EQ(row["approve_status"], "approving");
  EXPECT_EQ(row["project_name"], "security");
  EXPECT_TRUE(fs::exists(row["archive_path"].get<std::string>()));
  std::string id = std::to_string(row["id"].get<int64_t>());
  ASSERT_FALSE(Artifact("security", name, "1").is_null());

  // Waiting: in the approval list, not in the catalogue.
  Json list = Get("/api/v1/approves?name=" + name, admin_sec_);
  ASSERT_EQ(list["total"], 1) << list;
  EXPECT_EQ(list["approves"][0]["status"], "approving");
  // The same code comes back at the end of the test for the deleted image, so to the catalogue a
  // waiting image looks just like an absent one.
  EXPECT_EQ(Get("/api/v1/images/" + id, admin_sec_)["code"], 1003001);
  auto kept = client_->Get("/api/v1/approves/" + id + "/download", {admin_sec_});
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.Header("Content-Disposition"), "attachment; filename=\"" + name + "-1.tar\"");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole archives.
  EXPECT_TRUE(kept.body == testsupport::ReadFile(archive)) << "the archive exactly as uploaded";

  // The admin may not decide; the security administrator approves.
  Json decision = {{"name", name}, {"version", "1"}, {"status", "finished"}, {"reason", "checked"}};
  // The refused attempt must leave the image undecided, as the same decision is sent again on the
  // next line and has to succeed.
  EXPECT_EQ(Send("PUT", "/api/v1/approves/" + id + "/audit", Bearer("admin", 1), decision).status, 403);
  auto approved = Send("PUT", "/api/v1/approves/" + id + "/audit", admin_sec_, decision);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(Json::parse(approved.body)["status"], "finished");
  Json item = Get("/api/v1/images/" + id, admin_sec_);
  std::string host = harbor_env_["HARBOR_URL"].substr(8);
  EXPECT_EQ(item["registry_url"], host + "/library/" + name + ":1");
  EXPECT_TRUE(Artifact("security", name, "1").is_null());
  EXPECT_FALSE(Artifact("library", name, "1").is_null());
  // row was read before the approval and so still holds the old path. Approval moves the image
  // between projects, removes the kept archive and takes the entry off the approval list.
  EXPECT_FALSE(fs::exists(row["archive_path"].get<std::string>()));
  EXPECT_EQ(Get("/api/v1/approves/" + id, admin_sec_)["code"], 1000002);

  // The download loads into Docker and its image runs.
  auto engine = testsupport::ServiceEnv("dockerd");
  ASSERT_TRUE(engine) << "the dockerd test service is not running";
  auto download = client_->Get("/api/v1/images/" + id + "/download", {admin_sec_});
  ASSERT_EQ(download.status, 200) << download.body.substr(0, 300);
  EXPECT_EQ(download.Header("Content-Disposition"), "attachment; filename=\"" + name + "-1.tar\"");
  // Only the content must be gone: is_empty would throw if the directory itself did not exist.
  EXPECT_TRUE(fs::is_empty(dir_ / "storage/downloads")) << "the archive goes once it is sent";
  std::string saved = dir_.Write("download.tar", download.body);
  std::string docker_host = (*engine)["DOCKER_HOST_OVERLAY"];
  auto load =
      utils::RunCommand({"docker", "-H", docker_host, "load", "-i", saved}, {.timeout = 120s, .merge_stderr = true});
  ASSERT_TRUE(load.Ok() && load->Success()) << (load.Ok() ? load->out : load.Message());
  std::string ref = host + "/library/" + name + ":1";
  // Docker reports the reference it loaded. It must be the registry path with its tag, not the
  // busybox:latest that the uploaded archive carried.
  EXPECT_NE(load->out.find(ref), std::string::npos) << load->out;
  auto run = utils::RunCommand(
      {"docker", "-H", docker_host, "run", "--rm", "--network", "none", ref, "/bin/sh", "-c", "cat /etc/motd"},
      {.timeout = 120s, .merge_stderr = true});
  EXPECT_TRUE(run.Ok() && run->Success()) << (run.Ok() ? run->out : run.Message());
  // The file was written without a newline, so the output equals the name exactly. With stderr
  // merged in, a warning from Docker would also fail this comparison.
  EXPECT_EQ(run.Ok() ? run->out : "", name);
  (void)utils::RunCommand({"docker", "-H", docker_host, "rmi", "-f", ref}, {.timeout = 60s});

  // Renamed in the catalogue: the registry follows, the old tag goes.
  auto renamed = Send("PUT", "/api/v1/images/" + id, Bearer("admin", 1),
                      {{"name", name}, {"version", "2"}, {"description", "renamed"}});
  // The id stays while version 1 becomes 2. The checks below ask the registry for both tags,
  // because the new one has to appear and the old one has to go.
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Json::parse(renamed.body)["registry_url"], host + "/library/" + name + ":2");
  EXPECT_FALSE(Artifact("library", name, "2").is_null());
  EXPECT_TRUE(Artifact("library", name, "1").is_null());

  // A second upload is rejected by the security administrator: it stays in
  // the approval list, decided.
  const std::string other = Unique("rej");
  // Manual approval is still on from the start of the test, so this image waits in "security" too.
  EXPECT_EQ(Statuses(CurlUpload(Upload(other), other, "1")).back(), "completed");
  std::string other_id = std::to_string(Row(other)["id"].get<int64_t>());
  auto rejected = Send("PUT", "/api/v1/approves/" + other_id + "/audit", admin_sec_,
                       {{"name", other}, {"version", "1"}, {"status", "failed"}, {"reason", "not signed by us"}});
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  // A rejection uses the same audit route with the status "failed". Unlike an approval it keeps
  // the entry and the artifact, which only the DELETE below removes.
  EXPECT_EQ(Row(other)["approve_status"], "failed");
  EXPECT_EQ(Row(other)["approve_reason"], "not signed by us");
  EXPECT_FALSE(Artifact("security", other, "1").is_null()) << "a rejection moves nothing";
  auto gone = Send("DELETE", "/api/v1/approves/" + other_id, admin_sec_);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "{}");
  EXPECT_TRUE(Artifact("security", other, "1").is_null());

  // Deleted from the catalogue.
  auto deleted = Send("DELETE", "/api/v1/images/" + id, Bearer("admin", 1));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{}");
  // Asks for version 2, since the rename has already removed version 1.
  EXPECT_TRUE(Artifact("library", name, "2").is_null());
  EXPECT_EQ(Get("/api/v1/images/" + id, admin_sec_)["code"], 1003001);
}

// Without manual approval an upload goes straight into the catalogue.
TEST_F(ImageTest, StraightIntoTheCatalogue) {
  Approval(false);
  const std::string name = Unique("direct");
  EXPECT_EQ(Statuses(CurlUpload(Upload(name), name, "1.0")).back(), "completed");
  Json row = Row(name);
  // The counterpart of the manual case: the decision counts as made at once, the image is in
  // "library" without a stop in "security", and no archive is kept for an approver to download.
  EXPECT_EQ(row["approve_status"], "finished");
  EXPECT_EQ(row["project_name"], "library");
  EXPECT_EQ(row["archive_path"], "") << "nothing is kept";
  EXPECT_TRUE(fs::is_empty(dir_ / "storage/pusher"));
  Json list = Get("/api/v1/images?name=" + name, admin_sec_);
  // Guards the element access below, which needs a first entry.
  ASSERT_EQ(list["total"], 1);
  EXPECT_EQ(list["images"][0]["registry_url"], harbor_env_["HARBOR_URL"].substr(8) + "/library/" + name + ":1.0");
  // Compares the digest the server lists with the one the registry itself reports for the tag.
  EXPECT_EQ(list["images"][0]["artifact_digest"], Artifact("library", name, "1.0")["digest"]);
  // The same name and version again is refused before anything is read.
  auto again = CurlUpload(Upload(name + "x"), name, "1.0");
  // The second archive has other content, so the refusal rests on the name and version alone. The
  // reply is a plain JSON error instead of an event stream, which is why it can be parsed whole.
  EXPECT_EQ(Json::parse(again)["code"], 1003009) << again;
}

// The routes' own checks, answered before the service is asked.
TEST_F(ImageTest, RouteChecks) {
  // One byte is enough, as the headers decide these cases and not the file.
  std::string archive = dir_.Write("tiny.tgz", "x");
  struct Case {
    const char* name;
    std::string image_name, version;
    int code;
  } cases[] = {
      {"no version", "app", "", 1003005},
      {"a path as name", "../app", "1", 1003005},
      {"upper case", "App", "1", 1003005},
      {"a slash in the version", "app", "1/2", 1003005},
  };
  for (const auto& c : cases) {
    std::string out = CurlUpload(archive, c.image_name, c.version);
    EXPECT_EQ(Json::parse(out, nullptr, false)["code"], c.code) << c.name << ": " << out;
  }
  // The wording is that of Go's strconv package, and the test pins it as part of the reply.
  EXPECT_EQ(Get("/api/v1/images/abc", admin_sec_)["details"][0], "strconv.ParseInt: parsing \"abc\": invalid syntax");
  Json empty = Get("/api/v1/images?name=none-" + Unique(""), admin_sec_);
  // With no match the list is an empty array, not null, and the total is still present.
  EXPECT_EQ(empty, Json::parse(R"({"images":[],"total":0})"));
  auto bad_decision = Send("PUT", "/api/v1/approves/1/audit", admin_sec_, {{"status", "finished"}});
  EXPECT_EQ(Json::parse(bad_decision.body)["details"][0], "image name and version cannot be empty");
  auto dotdot =
      Send("PUT", "/api/v1/approves/1/audit", admin_sec_, {{"name", ".."}, {"version", "1"}, {"status", "finished"}});
  EXPECT_EQ(Json::parse(dotdot.body)["code"], 1000001);
}

// Metadata that the image's row cannot hold is refused before the upload
// begins, even with an archive that would push: no row is made, nothing
// reaches the registry or the upload directory. The audit trail keeps each
// request, with U+FFFD in place of what its row could not hold.
TEST_F(ImageTest, MetadataNoRowCanHoldIsRefusedBeforeTheUpload) {
  // With manual approval on, a push would land in "security", which is the project searched
  // further down.
  Approval(true);
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string name = Unique("meta");
  std::string archive = Upload(name);
  std::string long_desc;
  // 257 characters of three bytes each make 771 bytes. The limit of 256 counts characters, so this
  // is just one too many.
  for (int i = 0; i < 257; ++i) long_desc += "描";
  // detail is the expected message and object the expected name in the audit row. The overlong
  // slash C0 AF is two invalid bytes, and each becomes its own U+FFFD. F0 9F 98 80 is valid UTF-8
  // for U+1F600, which lies above U+FFFF and so outside the Basic Multilingual Plane.
  struct Case {
    const char* what;
    std::string name, desc, detail, object;
  } cases[] = {
      {"a name of an overlong slash", "atkutf\xC0\xAF", "d", "header X-Image-Metadata-Name is not valid UTF-8",
       "atkutf" + fffd + fffd + ":1"},
      {"a description that is not UTF-8", name, "desc\xFF\xFE", "header X-Image-Metadata-Desc is not valid UTF-8",
       name + ":1"},
      {"a description beyond the plane", name, "\xF0\x9F\x98\x80",
       "header X-Image-Metadata-Desc holds a character outside the Basic Multilingual Plane", name + ":1"},
      {"a description longer than its column", name, long_desc,
       "header X-Image-Metadata-Desc is longer than 256 characters", name + ":1"},
  };
  // Ordered by id, so the last row belongs to the latest request. The filter keeps only the event
  // "上传镜像", uploading an image.
  const std::string audits = "SELECT object_name, result, result_detail FROM " +
                             storage::db::Quote(srv_->db().schema()) +
                             ".audits WHERE event_desc = '上传镜像' ORDER BY id";
  size_t recorded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json reply = Json::parse(CurlUpload(archive, c.name, "1", {}, c.desc), nullptr, false);
    // The inner braces make details an array of one string. The parentheses around the value are
    // needed because the preprocessor would split the macro's arguments at commas inside braces.
    EXPECT_EQ(reply, (Json{{"code", 1000001}, {"details", {c.detail}}, {"msg", "入参错误"}}));
    // The audit rows are written after the reply.
    ++recorded;
    auto until = std::chrono::steady_clock::now() + 20s;
    // Only a starting value; the loop's condition replaces it with a real query result before
    // anything reads it.
    errcode::Expected<storage::db::Rows> rows = errcode::Status::Fail("not read");
    while ((rows = srv_->db().admin().Query(audits, {})).Ok() && rows->rows.size() < recorded &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(rows.Ok()) << rows.Message();
    // Equality, not a minimum: each refused request leaves exactly one row, so after the third
    // case there are three.
    ASSERT_EQ(rows->rows.size(), recorded) << "the request's audit row";
    const auto& row = rows->rows.back();
    EXPECT_EQ(row[0].Text(), c.object);
    EXPECT_EQ(row[1].Text(), "失败");
  }
  auto images =
      srv_->db().admin().Query("SELECT COUNT(*) FROM " + storage::db::Quote(srv_->db().schema()) + ".images", {});
  ASSERT_TRUE(images.Ok());
  // Counts the whole table, deleted rows included. The default of -1 keeps an unreadable count
  // from passing as zero.
  EXPECT_EQ(images->rows[0][0].Int().ValueOr(-1), 0) << "no row is made";
  EXPECT_TRUE(Artifact("security", name, "1").is_null()) << "nothing reaches the registry";
  EXPECT_TRUE(fs::is_empty(dir_ / "storage/pusher"));
  // The same archive with metadata its row can hold goes through.
  EXPECT_EQ(Statuses(CurlUpload(archive, name, "1", {}, "描述")).back(), "completed");
  EXPECT_EQ(Row(name)["status"], "completed");
}

}  // namespace
