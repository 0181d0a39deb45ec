// The image service on a private schema and the Harbor stand-in with a
// token-protected docker-registry: the upload pipeline's checks, each as an
// upload that must fail at its step and leave nothing behind but the
// archive manual approval keeps, and the approval flow's registry moves as
// Harbor sees them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "internal/server/service/image/image.h"
#include "pkg/registry/registry.h"
#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/models/setting.h"
#include "pkg/utils/utils.h"
#include "tests/support/image_archive.h"
#include "tests/support/services.h"
#include "tests/support/test_db.h"

namespace server::service::image {
namespace {

namespace fs = std::filesystem;
namespace hc = http_common;
using testsupport::TempDir;

// The request side of an upload in memory; the stream is collected.
class FakeExchange : public UploadExchange {
 public:
  // `boundary` must be the one `body` was built with, or the parts cannot be found. With
  // `declare_length` false, ContentLength() gives no value, as for a chunked request.
  FakeExchange(std::string body, std::string boundary, bool declare_length = true)
      : body_(std::move(body)), type_("multipart/form-data; boundary=" + boundary), declare_(declare_length) {}
  std::optional<uint64_t> ContentLength() const override {
    return declare_ ? std::optional<uint64_t>(body_.size()) : std::nullopt;
  }
  std::string Header(std::string_view name) const override { return name == "Content-Type" ? type_ : ""; }
  Expected<size_t> ReadBody(char* buf, size_t n) override {
    // Hands out at most 256 KiB a call, so a larger body takes several reads: 600 KiB asked for
    // with a 1 MiB buffer comes as 256, 256 and 88 KiB, then 0 for the end. `off_` never passes
    // the body's size, so the subtraction cannot wrap.
    size_t k = std::min({n, body_.size() - off_, size_t{256 * 1024}});
    std::memcpy(buf, body_.data() + off_, k);
    off_ += k;
    return k;
  }
  Status BeginStream(const std::vector<std::pair<std::string, std::string>>& headers) override {
    std::lock_guard lock(mu_);
    headers_ = headers;
    return {};
  }
  Status WriteStream(std::string_view text) override {
    std::lock_guard lock(mu_);
    stream_ += text;
    return {};
  }
  // Returns a copy made under the lock, so a write that is still under way cannot change what the
  // caller looks at.
  std::string Stream() {
    std::lock_guard lock(mu_);
    return stream_;
  }

 private:
  std::string body_, type_;
  bool declare_;
  size_t off_ = 0;
  // Guards `stream_` and `headers_`. `body_` and `off_` are not under it, so ReadBody() has to
  // stay with one thread at a time.
  std::mutex mu_;
  std::string stream_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// Names go to a Harbor that outlives the test, so the generator is seeded from the random device
// to make a clash with an earlier run unlikely. Uniqueness is not checked.
std::string Unique(const std::string& prefix) {
  static std::mt19937 rng(std::random_device{}());
  return prefix + std::to_string(rng() % 100000000);
}

// Each test gets its own directory, schema and keys, while Harbor is shared with other tests and
// runs. That is why image names come from Unique().
class ImageServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testsupport::ServiceEnv("harbor");
    ASSERT_TRUE(env) << "the harbor test service is not running";
    env_ = *env;
    // The keys come before the section, which names the public one as the key that uploads are
    // verified with.
    keys_ = testsupport::MakeSM2Keys(dir_);
    section_.ServerURL = env_["HARBOR_URL"];
    section_.ServerCACertPath = env_["HARBOR_CA"];
    section_.ServerAuth = env_["HARBOR_AUTH"];
    section_.StorageDir = dir_ / "storage";
    section_.VerifySignPublicKeyPath = keys_.public_key;
    section_.ProjectSecurity = "security";
    auto server = registry::NewRegistryServer(section_);
    ASSERT_TRUE(server.Ok()) << server.Message();
    // Kept as a shared pointer because every Image service made in a test is given the same server
    // data and the same Harbor client.
    server_ = std::make_shared<registry::RegistryServer>(*server);
    auto harbor = registry::NewClientSet(section_.ServerURL, false, section_.ServerCACertPath, server_->Username,
                                         server_->Password);
    ASSERT_TRUE(harbor.Ok()) << harbor.Message();
    harbor_ = *harbor;
    // Uploads under manual approval are pushed to this project, so it must exist before the first
    // of them. The name has to match `ProjectSecurity` above.
    ASSERT_TRUE(registry::InitSecureProject(*harbor_, "security", false).Ok());
    // Creates the directories that uploads write to. UploadLeftovers() also relies on this, since
    // iterating over a missing directory throws.
    ASSERT_TRUE(registry::InitMiddleStorage(server_->UploadDir, server_->DownloadDir).Ok());
    // The starting point of each test: no manual approval, signature checks on. Tests that need
    // something else set the switches again.
    SetSwitches(false, true);
    // The random text gives each test's image a layer of its own, so its digest does not match an
    // image left in Harbor by an earlier run.
    image_ = testsupport::WriteImageArchive(dir_ / "app.tar", {{{"hello.txt", "hello " + Unique("")}}}, {"app:1"});
  }

  void SetSwitches(bool manual, bool system) {
    ASSERT_TRUE(storage::db::models::Setting().Set(db_.db(), "manualApprove", manual).Ok());
    ASSERT_TRUE(storage::db::models::Setting().Set(db_.db(), "systemApprove", system).Ok());
  }

  struct Outcome {
    // Starts as a failure, so an outcome that was never filled in cannot pass for a successful
    // upload.
    Expected<bool> result = Status::Fail("not run");
    std::string events;
    storage::db::models::Image row;
  };

  // Runs one upload as version "1" and reads back its row by name, so `name` must belong to a
  // single row. The key path is always taken from `section_`: a test changes the trusted key
  // there, since a value set in `settings` is overwritten.
  Outcome Upload(const std::string& archive, const std::string& name, UploadSettings settings = {}) {
    settings.verify_key_path = section_.VerifySignPublicKeyPath;
    settings.check_pause = std::chrono::milliseconds(0);
    Image svc(db_.db(), server_, harbor_, settings);
    FakeExchange ex(testsupport::MultipartBody("b0undary", testsupport::ReadFile(archive)), "b0undary");
    Outcome o;
    o.result = svc.PostImage(ex, {name, "1", "an image"});
    o.events = ex.Stream();
    EXPECT_TRUE(
        storage::db::First(db_.db(), storage::db::Statement::Of<storage::db::models::Image>().Eq("name", name), o.row)
            .Ok());
    return o;
  }

  // What is in the upload directory: after failed uploads, at most the
  // archives their rows name.
  std::vector<std::string> UploadLeftovers() {
    // The directory gives its entries in no fixed order, so a comparison is reliable for an empty
    // list or a single path, as the tests use it.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(server_->UploadDir)) left.push_back(e.path().string());
    return left;
  }

  // `ref` may be a tag or a digest. The result is null when the call fails as well as when Harbor
  // answers anything but 200.
  nlohmann::json Artifact(const std::string& project, const std::string& repo, const std::string& ref) {
    auto r = harbor_->Call("GET", "/projects/" + project + "/repositories/" + repo + "/artifacts/" + ref);
    if (!r.Ok() || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body);
  }

  // Declared first and so destroyed last: the files outlive the members that were set up with
  // paths into this directory.
  TempDir dir_;
  testsupport::TestDB db_;
  std::map<std::string, std::string> env_;
  testsupport::SignKeys keys_;
  config::RegistrySection section_;
  std::shared_ptr<const registry::RegistryServer> server_;
  std::shared_ptr<const registry::ClientSet> harbor_;
  testsupport::ImageArchive image_;
};

// Each check of the pipeline refuses its upload at its step; the record
// says which, the stream ends "failed", and nothing remains in the upload
// directory but, under manual approval, an archive that arrived whole,
// which the row names for the approval list's download.
TEST_F(ImageServiceTest, EachCheckRefusesItsUpload) {
  using testsupport::UploadEntry;
  // A valid key pair that is not the configured one, so a signature made with it is well formed
  // and fails only because of who signed.
  auto other = testsupport::MakeSM2Keys(dir_, "other");
  std::string sig = dir_ / "app.sig", bad_sig = dir_ / "bad.sig", id_sig = dir_ / "id.sig";
  // Three signatures over the same archive: one that verifies, one by the other key, and one by
  // the right key but with a distinguishing ID, which the check must refuse too.
  testsupport::SignFile(keys_.private_key, image_.path, sig);
  testsupport::SignFile(other.private_key, image_.path, bad_sig);
  testsupport::SignFile(keys_.private_key, image_.path, id_sig, /*distid=*/true);
  UploadEntry image{.name = "app.tar", .from_file = image_.path};
  UploadEntry signature{.name = "imagesm2.sig", .from_file = sig};
  // Signed images whose manifest asks for more pushes than an upload may.
  auto signed_image = [&](const std::string& name, size_t layers, size_t tags) {
    // Each layer holds a file with random content, so the layers differ from one another. The
    // archive is signed with the trusted key, so the signature check passes and the refusal comes
    // from the manifest's counts.
    std::vector<testsupport::LayerFiles> files;
    for (size_t i = 0; i < layers; ++i) files.push_back({{"f" + std::to_string(i), Unique("layer")}});
    std::vector<std::string> repo_tags;
    for (size_t i = 0; i < tags; ++i) repo_tags.push_back("app:" + std::to_string(i));
    auto archive = testsupport::WriteImageArchive(dir_ / (name + ".tar"), files, repo_tags);
    testsupport::SignFile(keys_.private_key, archive.path, dir_ / (name + ".sig"));
    return std::vector<UploadEntry>{{.name = name + ".tar", .from_file = archive.path},
                                    {.name = "imagesm2.sig", .from_file = dir_ / (name + ".sig")}};
  };
  // Two real entries and 20 empty ones make 22, above the 16 its case allows, while adding next to
  // nothing to the size. The limit on entries is what has to stop it.
  std::vector<UploadEntry> many_files = {signature, image};
  for (int i = 0; i < 20; ++i) many_files.push_back({.name = "empty" + std::to_string(i), .content = ""});

  // A gzip bomb: a few kilobytes that unpack to more than four times the
  // size limit of the upload.
  std::string zeros(3 << 20, '\0');
  std::string noise(300000, ' ');  // gzip cannot shrink it
  uint32_t x = 7;
  // A fixed seed gives the same bytes on each run. The state is unsigned, so its overflow is well
  // defined, and the top eight bits are taken as the output.
  for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  struct Case {
    const char* name;
    std::vector<UploadEntry> entries;
    // 0 keeps the default limit. The bomb's case sets 1 MiB, which allows 4 * 1048576 = 4194304
    // unpacked bytes. Each 3 MiB file stays below that and both together, 6291456, do not, so the
    // count has to run over the whole archive.
    int64_t max_bytes;
    std::string reason;          // the record's Reason
    // Tells how far the upload came: "上传失败" when the body did not arrive whole, "校验失败" when the
    // archive or its signature was refused, "保存失败" when the image's own contents were.
    std::string approve_reason;  // stage
    // Lowers a single limit so that a small archive crosses it; the other settings stay as they
    // are.
    std::function<void(UploadSettings&)> tune = {};
    std::string stored_reason = {};  // the row's Reason, when the utf8 column cannot take `reason`
  } cases[] = {
      {"no signature", {image}, 0, "invalid image, sign file not found", "校验失败"},
      {"signed with another key",
       {image, {.name = "imagesm2.sig", .from_file = bad_sig}},
       0,
       "autocheck failed, Verified not OK",
       "校验失败"},
      {"the other key shipped beside it does not count",
       {image,
        {.name = "imagesm2.sig", .from_file = bad_sig},
        {.name = ".sm2pubkey.pem", .from_file = other.public_key}},
       0,
       "autocheck failed, Verified not OK",
       "校验失败"},
      {"signed with a distinguishing ID",
       {image, {.name = "imagesm2.sig", .from_file = id_sig}},
       0,
       "autocheck failed, Verified not OK",
       "校验失败"},
      {"no image archive", {signature}, 0, "invalid image, image .tar file not found", "校验失败"},
      {"two image archives",
       {signature, image, {.name = "more/other.tar", .from_file = image_.path}},
       0,
       "invalid image, image .tar file not found",
       "校验失败"},
      {"a link",
       {signature, image, {.name = "x", .kind = UploadEntry::kSymlink, .link = "/etc/passwd"}},
       0,
       "not support link file",
       "校验失败"},
      {"a hard link",
       {signature, image, {.name = "y", .kind = UploadEntry::kHardlink, .link = "app.tar"}},
       0,
       "not support link file",
       "校验失败"},
      {"a path out of the directory",
       {signature, image, {.name = "../escape", .content = "x"}},
       0,
       "dangrous operate, try to access other directory in file ../escape",
       "校验失败"},
      {"a path out of the directory whose name is not UTF-8",
       {signature, image, {.name = "../\xFF", .content = "x"}},
       0,
       "dangrous operate, try to access other directory in file ../\xFF",
       "校验失败",
       {},
       "dangrous operate, try to access other directory in file ../\uFFFD"},
      {"over the size limit",
       {signature, image, {.name = "pad", .content = noise}},
       200000,
       "http: request body too large: the limit is 200000 bytes",
       "上传失败"},
      {"a gzip bomb",
       {signature, image, {.name = "bomb1", .content = zeros}, {.name = "bomb2", .content = zeros}},
       1 << 20,
       "archive unpacks to more than 4194304 bytes",
       "校验失败"},
      {"more entries than an upload may hold", many_files, 0, "archive holds more than 16 entries", "校验失败",
       [](UploadSettings& s) { s.max_entries = 16; }},
      {"an image of more layers than an image may have", signed_image("layers", 3, 1), 0,
       "manifest.json gives an image 3 layers, more than the 2 an image may have", "保存失败",
       [](UploadSettings& s) { s.manifest.max_layers = 2; }},
      {"an image of more tags than an image may have", signed_image("tags", 1, 3), 0,
       "manifest.json gives an image 3 tags, more than the 2 an image may have", "保存失败",
       [](UploadSettings& s) { s.manifest.max_tags = 2; }},
      {"more images than an upload may hold", signed_image("images", 1, 1), 0,
       "manifest.json lists 1 images, more than the 0 an upload may hold", "保存失败",
       [](UploadSettings& s) { s.manifest.max_images = 0; }},
      {"an image archive of more entries than an upload may hold", signed_image("members", 8, 1), 0,
       "the image archive holds more than 12 entries", "保存失败", [](UploadSettings& s) { s.max_entries = 12; }},
  };
  // Each case runs under both approval modes, because the refusal must be the same and only what
  // stays on disk may differ.
  for (bool manual : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (manual ? ", manual approval" : ""));
      SetSwitches(manual, true);
      std::string archive = testsupport::WriteUploadArchive(dir_ / (Unique("case") + ".tgz"), c.entries);
      UploadSettings settings;
      if (c.max_bytes) settings.max_bytes = c.max_bytes;
      if (c.tune) c.tune(settings);
      std::string name = Unique("check");
      auto o = Upload(archive, name, settings);
      ASSERT_FALSE(o.result.Ok());
      EXPECT_EQ(o.result.Message(), c.reason);
      EXPECT_EQ(o.row.Status, hc::UploadFailed);
      EXPECT_EQ(o.row.ApproveStatus, hc::ApproveFailed);
      // The caller gets the message with its raw bytes, while the row holds it with the invalid
      // byte \xFF replaced by U+FFFD.
      EXPECT_EQ(o.row.Reason, c.stored_reason.empty() ? c.reason : c.stored_reason);
      EXPECT_EQ(o.row.ApproveReason, c.approve_reason);
      // The stream has to end with this event, as a client following it learns of the failure
      // there and not from the returned error.
      EXPECT_TRUE(o.events.ends_with("data: {\"status\": \"failed\"}\n\n")) << o.events;
      // Only the upload over the size limit breaks off while the body is still coming in; the
      // other cases fail on an archive that is complete.
      const bool arrived = std::string_view(c.approve_reason) != "上传失败";
      if (manual && arrived) {
        // The approval list hands out the archive as it arrived, and its
        // deletion takes the archive with the row.
        EXPECT_EQ(UploadLeftovers(), std::vector<std::string>{o.row.ArchivePath});
        Image svc(db_.db(), server_, harbor_, {});
        auto kept = svc.DownloadApproveImage(o.row.ID);
        ASSERT_TRUE(kept.Ok()) << kept.Message();
        // Compared byte for byte with what was sent, so the kept file must be the untouched upload
        // and not something repacked from its contents.
        EXPECT_EQ(testsupport::ReadFile(kept->path), testsupport::ReadFile(archive));
        ASSERT_TRUE(svc.DeleteApproveImage(o.row.ID).Ok());
        EXPECT_EQ(UploadLeftovers(), std::vector<std::string>{});
      } else {
        // Directory and row are checked together: no file without a row that names it, and no row
        // that names a file already gone.
        EXPECT_EQ(UploadLeftovers(), std::vector<std::string>{});
        EXPECT_EQ(o.row.ArchivePath, "");
      }
      EXPECT_TRUE(o.row.RegistryUrl.empty());
      EXPECT_TRUE(Artifact("library", name, "1").is_null()) << "nothing reaches the registry";
    }
}

// An image whose manifest gives no tag pushes nothing: the upload ends
// "failed" without an error, and leaves only its archive, named by the row.
TEST_F(ImageServiceTest, AnUntaggedImageKeepsOnlyItsArchive) {
  SetSwitches(true, true);
  auto untagged = testsupport::WriteImageArchive(dir_ / "untagged.tar", {{{"a.txt", Unique("a")}}}, {});
  auto up = Upload(testsupport::WriteSignedUpload(dir_, "untagged", untagged, keys_, false), Unique("untagged"));
  // The call succeeds although nothing was pushed, so the result alone does not tell; the failure
  // shows in the row's status and reason.
  ASSERT_TRUE(up.result.Ok()) << up.result.Message();
  EXPECT_EQ(up.row.Status, hc::UploadFailed);
  EXPECT_EQ(up.row.Reason, "push failed");
  EXPECT_EQ(UploadLeftovers(), std::vector<std::string>{up.row.ArchivePath});
  // Uploaded again, now without manual approval, the row's old archive goes.
  SetSwitches(false, true);
  // The same name and version lead to the same row, so this upload has to deal with the archive
  // the first one left there. The new one is not kept either, and the directory ends up empty.
  auto again = Upload(testsupport::WriteSignedUpload(dir_, "untagged", untagged, keys_, false), up.row.Name);
  ASSERT_TRUE(again.result.Ok()) << again.result.Message();
  EXPECT_EQ(again.row.ID, up.row.ID);
  EXPECT_EQ(again.row.ArchivePath, "");
  EXPECT_EQ(UploadLeftovers(), std::vector<std::string>{});
}

// An upload whose archive cannot be created fails its row at once, naming
// no archive, rather than leave it "pending" with no upload running.
TEST_F(ImageServiceTest, AnUploadThatCannotBeginFailsItsRow) {
  SetSwitches(true, true);
  // The row is made beforehand because the archive is named after its ID, which must be known to
  // block the path. Name and version have to match what Upload() sends, or the upload would get
  // another row and another path.
  storage::db::models::Image row;
  row.Name = Unique("blocked");
  row.Version = "1";
  ASSERT_TRUE(row.Create(db_.db()).Ok());
  // A directory where the archive would be written.
  const fs::path in_the_way = fs::path(server_->UploadDir) / (std::to_string(row.ID) + ".tar");
  // A file cannot be opened for writing where a directory of that name stands, so the upload fails
  // before it reads any of the body.
  fs::create_directory(in_the_way);
  auto up = Upload(testsupport::WriteSignedUpload(dir_, "app", image_, keys_, false), row.Name);
  ASSERT_FALSE(up.result.Ok());
  // The stream was never written to, unlike the refusals above that end with a "failed" event.
  EXPECT_EQ(up.events, "");
  EXPECT_EQ(up.row.ID, row.ID);
  EXPECT_EQ(up.row.Status, hc::UploadFailed);
  EXPECT_EQ(up.row.ApproveStatus, hc::ApproveFailed);
  EXPECT_EQ(up.row.ApproveReason, "上传失败");
  EXPECT_EQ(up.row.Reason, up.result.Message());
  EXPECT_EQ(up.row.ArchivePath, "");
  // The blocking directory is still there: the cleanup of a failed upload must not remove what it
  // did not create.
  EXPECT_EQ(UploadLeftovers(), std::vector<std::string>{in_the_way.string()});
}

// Without a configured key, signed uploads are refused even when they ship
// their own key; with signature checks off, the shipped key is enough.
TEST_F(ImageServiceTest, TrustedKeyOnly) {
  std::string upload = testsupport::WriteSignedUpload(dir_, "own-key", image_, keys_, /*with_key=*/true);
  // Takes effect because Upload() reads the path from `section_` at each call; `server_` was built
  // earlier and does not change.
  section_.VerifySignPublicKeyPath.clear();
  auto refused = Upload(upload, Unique("nokey"));
  EXPECT_EQ(refused.result.Message(), "invalid image, no trusted key is configured");
  EXPECT_EQ(refused.row.ApproveReason, "校验失败");

  // The same file is sent again with the trusted key still unset, so the switch alone makes the
  // difference between refusal and success.
  SetSwitches(false, false);
  std::string name = Unique("unchecked");
  auto pushed = Upload(upload, name);
  ASSERT_TRUE(pushed.result.Ok()) << pushed.result.Message();
  EXPECT_EQ(pushed.row.Status, hc::UploadCompleted);
  EXPECT_FALSE(Artifact("library", name, "1").is_null());

  // Even with signature checks off the archive has to contain a key file; without one the upload
  // is refused.
  auto no_key = Upload(testsupport::WriteSignedUpload(dir_, "no-key", image_, keys_, false), Unique("none"));
  EXPECT_EQ(no_key.result.Message(), "invalid image, key file not found");
}

// The approval flow moves the artifact between projects, keeps only the
// wanted tag, and removes the kept archive once the image is approved.
TEST_F(ImageServiceTest, ApprovalMovesTheArtifact) {
  SetSwitches(true, true);
  std::string name = Unique("appr");
  auto up = Upload(testsupport::WriteSignedUpload(dir_, "appr", image_, keys_, false), name);
  ASSERT_TRUE(up.result.Ok()) << up.result.Message();
  // Under manual approval the image is pushed to the security project first and reaches "library"
  // only when it is approved.
  EXPECT_EQ(up.row.ProjectName, "security");
  EXPECT_EQ(up.row.ApproveStatus, hc::ApprovePassing);
  EXPECT_EQ(up.row.ArchivePath, server_->UploadDir + "/" + std::to_string(up.row.ID) + ".tar");
  EXPECT_TRUE(fs::exists(up.row.ArchivePath)) << "kept for the approval";
  ASSERT_FALSE(Artifact("security", name, "1").is_null());
  EXPECT_EQ(Artifact("security", name, "1")["digest"], up.row.ArtifactDigest);
  EXPECT_EQ(up.row.RegistryUrl, server_->Host() + "/security/" + name + ":1");

  UploadSettings settings;
  settings.verify_key_path = keys_.public_key;
  Image svc(db_.db(), server_, harbor_, settings);
  auto catalogue = svc.GetImageDetail(up.row.ID);
  // Without a coded error the expression gives 0, so an unexpected success shows as a plain
  // mismatch instead of a null dereference.
  EXPECT_EQ(catalogue.Err().Coded() ? catalogue.Err().Coded()->Code() : 0, 1003001) << "not in the catalogue yet";
  // Approved under tag "2" although it was uploaded as "1", so the checks below can tell a new tag
  // from one that was merely carried over.
  auto approved = svc.AuditApproveImage(up.row.ID, name, "2", hc::ApprovePassed, "ok");
  ASSERT_TRUE(approved.Ok()) << approved.Message();
  auto item = svc.GetImageDetail(up.row.ID);
  ASSERT_TRUE(item.Ok());
  EXPECT_EQ(item->RegistryUrl, server_->Host() + "/library/" + name + ":2");
  // Looked up by digest, because a search for tag "1" would miss a copy that had only lost its
  // tag.
  EXPECT_TRUE(Artifact("security", name, up.row.ArtifactDigest).is_null()) << "the approval copy is gone";
  auto moved = Artifact("library", name, up.row.ArtifactDigest);
  ASSERT_FALSE(moved.is_null());
  // Exactly one tag: the "1" from the upload must not come along into the catalogue.
  ASSERT_EQ(moved["tags"].size(), 1u);
  EXPECT_EQ(moved["tags"][0]["name"], "2");
  EXPECT_FALSE(fs::exists(up.row.ArchivePath));
  // An approval works once. The image is no longer waiting for one, so repeating the call gives a
  // coded error and not a second move.
  EXPECT_EQ(svc.AuditApproveImage(up.row.ID, name, "2", hc::ApprovePassed, "again").Err().Coded()->Code(), 1000002);
}

}  // namespace
}  // namespace server::service::image
