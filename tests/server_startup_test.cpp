// The server program's start-up from its command line and configuration file.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "pkg/http-common/container.h"
#include "pkg/http-common/image.h"
#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/migrate.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/image.h"
#include "pkg/storage/db/models/tables.h"
#include "pkg/utils/command.h"
#include "pkg/utils/utils.h"
#include "tests/support/harbor.h"
#include "tests/support/https.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string ServerBinary() { return testsupport::BinaryDir() + "/cmd/server/server"; }

constexpr char kMinimal[] = R"(
Server: {Port: "0"}
Token: {SigningKey: test-signing-key}
Password: {Salt: test-salt, InitialPasswords: {admin: Secret-admin-1, securitor: s, auditor: a}}
)";

TEST(ServerStartupTest, ConfigurationFailuresEndBeforeAnyLogLine) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string yaml;  // empty: no file at all
    std::string arg;   // the --config value; default: the file in dir
    std::string want_stderr;
  } cases[] = {
      {"missing file", "", dir / "none.yaml", "Not Found"},
      // A bare name is looked for in the current directory.
      {"bare name of a missing file", kMinimal, "other.yaml", "Config File \"other.yaml\" Not Found in \"[./]\""},
      {"level as a word", std::string(kMinimal) + "Log: {Level: info}\n", "", "Log.Level"},
      {"empty signing key", "Password: {Salt: s}\n", "", "Token.SigningKey"},
  };
  for (const auto& c : cases) {
    std::string path = c.yaml.empty() ? "" : dir.Write("config.yaml", c.yaml);
    std::string arg = c.arg.empty() ? path : c.arg;
    auto r =
        utils::RunCommand({ServerBinary(), "--config", arg}, {.timeout = std::chrono::seconds(20), .dir = dir.path()});
    ASSERT_TRUE(r.Ok()) << r.Message();
    EXPECT_NE(r->exit_code, 0) << c.name;
    EXPECT_EQ(r->out, "") << c.name;  // nothing logged
    EXPECT_NE(r->err.find(c.want_stderr), std::string::npos) << c.name << ": " << r->err;
  }
}

// The DB section naming a fresh schema on the test database.
std::string DBSection(const testsupport::TestDB& t) {
  const auto& c = t.section();
  return "DB: {User: " + c.User + ", Passwd: \"" + c.Passwd + "\", Host: \"" + c.Host + "\", DBName: " + c.DBName +
         ", Charset: utf8mb4, MaxIdleConn: 2, MaxOpenConn: 4}\n";
}

// The configuration with the listener's certificate made in `dir`.
std::string WithCertificate(std::string yaml, const TempDir& dir) {
  auto cert = testsupport::MakeTestCert(dir);
  const std::string plain = "Server: {Port: \"0\"}";
  yaml.replace(yaml.find(plain), plain.size(),
               "Server: {Port: \"0\", CertFile: " + cert.cert + ", CertKeyFile: " + cert.key + "}");
  return yaml;
}

// Starts the server and, once it serves, interrupts it; a start-up that
// fails ends on its own before that. The result is how the process ended.
utils::CommandResult ServeAndInterrupt(const std::vector<std::string>& argv, const TempDir& dir) {
  testsupport::Process server(argv, dir / "out", dir / "err", dir.path().string());
  if (server.WaitForOutput("HTTPS server listening", std::chrono::seconds(60))) server.Signal(SIGINT);
  utils::CommandResult r;
  r.exit_code = server.Wait(std::chrono::seconds(30)).value_or(-1);
  r.out = server.Out();
  r.err = server.Err();
  return r;
}

TEST(ServerStartupTest, DefaultConfigPathAndSecretsNeverLogged) {
  testsupport::TestDB t{testsupport::TestDB::Options{.open = false}};
  TempDir dir;
  testsupport::PrivateHarbor harbor;
  auto cert = testsupport::MakeTestCert(dir);
  // Every statement is logged in debug mode; bound values, such as the
  // built-in users' password digests, never are.
  dir.Write("config/config.yaml",
            "Server: {Port: \"0\", RunMode: debug, CertFile: " + cert.cert + ", CertKeyFile: " + cert.key +
                "}\nToken: {SigningKey: test-signing-key}\n"
                "Password: {Salt: test-salt, InitialPasswords: {admin: Secret-admin-1, securitor: s, auditor: a}}\n"
                "Log: {Level: -1}\nMonitor: {Interval: 60}\n" +
                DBSection(t) + harbor.RegistryYAML());
  auto r = ServeAndInterrupt({ServerBinary()}, dir);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> secrets = {"test-signing-key", "test-salt", "Secret-admin-1",
                                      utils::Sha256Sum("Secret-admin-1", "test-salt"), t.section().Passwd};
  for (const auto& secret : secrets) EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  EXPECT_NE(r.out.find("\tINFO\t"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("INSERT INTO `users`"), std::string::npos) << r.out;
}

TEST(ServerStartupTest, FirstStartPreparesTheDatabaseAndARestartChangesNothing) {
  testsupport::TestDB t{testsupport::TestDB::Options{.open = false}};
  TempDir dir;
  testsupport::PrivateHarbor harbor;
  std::string path = dir.Write(
      "config.yaml", WithCertificate(kMinimal, dir) + DBSection(t) + harbor.RegistryYAML() +
                         "Monitor: {Interval: 60}\nNodes: [{IP: 10.0.0.2, Name: node1, Description: first}]\n");
  auto count = [&](const std::string& table) {
    auto rows =
        t.admin().Query("SELECT count(*) FROM " + storage::db::Quote(t.schema()) + "." + storage::db::Quote(table), {});
    return rows.Ok() ? rows->rows[0][0].Int().ValueOr(-1) : -1;
  };
  for (int start = 1; start <= 2; ++start) {
    auto r = ServeAndInterrupt({ServerBinary(), "--config", path}, dir);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(count("users"), 3) << "start " << start;
    EXPECT_EQ(count("nodes"), 1) << "start " << start;
    EXPECT_EQ(count("settings"), 3) << "start " << start;
    auto tables =
        t.admin().Query("SELECT count(*) FROM information_schema.tables WHERE table_schema = ?", {t.schema()});
    ASSERT_TRUE(tables.Ok());
    EXPECT_EQ(tables->rows[0][0].Int().ValueOr(-1), 37) << "start " << start;
    if (start == 2) EXPECT_NE(r.err.find("Table settings record manualApprove exists, skip set"), std::string::npos);
  }

  // A built-in user without a password ends the start with a clear message.
  testsupport::TestDB fresh{testsupport::TestDB::Options{.open = false}};
  std::string broken = dir.Write(
      "broken.yaml",
      "Token: {SigningKey: k}\nPassword: {Salt: s, InitialPasswords: {admin: a, securitor: s}}\n" + DBSection(fresh));
  auto r = ServeAndInterrupt({ServerBinary(), "--config", broken}, dir);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("database seeding: Password.InitialPasswords has no password for the built-in user auditor"),
            std::string::npos)
      << r.out;
}

// An upload runs inside its request, so a server that stopped during one
// left its row at the step it had reached. The next start fails each such
// row as that step would have, and leaves finished rows alone, with the
// archives they name: one waiting for approval, and one of a failed upload
// whose row reaches the directory through a link.
TEST(ServerStartupTest, UploadsCutByAStopAreFailedAtStart) {
  namespace hc = http_common;
  testsupport::TestDB t{testsupport::TestDB::Options{.open = false}};
  ASSERT_TRUE(t.admin().Exec("CREATE DATABASE " + storage::db::Quote(t.schema()), {}).Ok());
  auto opts = storage::db::ConnOptionsFor(t.section(), t.schema());
  ASSERT_TRUE(opts.Ok());
  auto db = storage::db::DB::Open(*opts);
  ASSERT_TRUE(db.Ok()) << db.Message();
  ASSERT_TRUE(storage::db::Migrate(**db, storage::db::models::AllTables()).Ok());
  struct Case {
    hc::ImageStatus left;
    hc::ImageStatus status;
    hc::ApproveStatus approve_status;
    std::string approve_reason;
    uint64_t id = 0;
  } cases[] = {
      {hc::UploadPending, hc::UploadFailed, hc::ApproveFailed, "上传失败"},
      {hc::UploadTransmit, hc::UploadFailed, hc::ApproveFailed, "上传失败"},
      {hc::UploadAutoCheck, hc::UploadFailed, hc::ApproveFailed, "校验失败"},
      {hc::Uploading, hc::UploadFailed, hc::ApproveFailed, "保存失败"},
      {hc::UploadCompleted, hc::UploadCompleted, hc::ApprovePassing, ""},
      {hc::UploadFailed, hc::UploadFailed, hc::ApproveFailed, "校验失败"},
  };
  // Each upload left its archive in the upload directory, and the cut ones
  // their unpack directories as well; a file no row names lies beside them.
  TempDir dir;
  testsupport::PrivateHarbor harbor;
  const fs::path pusher = fs::path(harbor.StorageDir()) / "pusher";
  fs::create_directories(pusher);
  const fs::path link = dir / "pusher-link";
  fs::create_directory_symlink(pusher, link);
  auto ended = [](const Case& c) { return c.left == hc::UploadCompleted || c.left == hc::UploadFailed; };
  int n = 0;
  for (auto& c : cases) {
    storage::db::models::Image row;
    row.Name = "img" + std::to_string(++n);
    row.Version = "1";
    row.Status = c.left;
    row.ArchivePath = (c.left == hc::UploadFailed ? link : pusher) / (row.Name + ".tar");
    if (ended(c)) {
      row.ApproveStatus = c.approve_status;
      row.ApproveReason = c.approve_reason;
    }
    ASSERT_TRUE(row.Create(**db).Ok());
    c.id = row.ID;
    std::ofstream(row.ArchivePath) << "archive";
    if (!ended(c)) {
      fs::create_directories(pusher / std::to_string(1000 + n) / "sub");
      std::ofstream(pusher / std::to_string(1000 + n) / "sub" / "layer.tar") << "layer";
    }
  }
  std::ofstream(pusher / "77.tar") << "no row names it";

  std::string path = dir.Write("config.yaml", WithCertificate(kMinimal, dir) + DBSection(t) + harbor.RegistryYAML() +
                                                  "Monitor: {Interval: 60}\n");
  auto r = ServeAndInterrupt({ServerBinary(), "--config", path}, dir);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("image uploads left uploading by the last run are now failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("9 files of image uploads cut by the last stop removed from " + pusher.string()),
            std::string::npos)
      << r.out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    storage::db::models::Image after;
    ASSERT_TRUE(
        storage::db::First(**db, storage::db::Statement::Of<storage::db::models::Image>().ById(c.id), after).Ok());
    EXPECT_EQ(after.Status, c.status);
    EXPECT_EQ(after.ApproveStatus, c.approve_status);
    EXPECT_EQ(after.ApproveReason, c.approve_reason);
    if (!ended(c)) EXPECT_EQ(after.Reason, "upload interrupted: the server stopped");
    // Only the archives of ended uploads stay.
    const fs::path kept = (c.left == hc::UploadFailed ? link : pusher) / (after.Name + ".tar");
    EXPECT_EQ(after.ArchivePath, ended(c) ? kept.string() : "");
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(pusher)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"img5.tar", "img6.tar"}));
}

// A read-only server (a replica) reached with an account that read_only
// stops, as it stops a production account: the server skips every step
// that writes, runs with what the database holds and leaves its rows alone,
// the container whose backup a primary left under way included.
TEST(ServerStartupTest, AReadOnlyDatabaseIsServedAsItIs) {
  testsupport::TestDB t{testsupport::TestDB::Options{.service = "mariadb_ro", .open = false}};
  auto env = testsupport::ServiceEnv("mariadb_ro");
  ASSERT_TRUE(env && env->count("MYSQL_RO_USER")) << "the mariadb_ro service names no read-only account";
  // The schema as a writable primary left it.
  ASSERT_TRUE(t.admin().Exec("CREATE DATABASE " + storage::db::Quote(t.schema()), {}).Ok());
  auto opts = storage::db::ConnOptionsFor(t.section(), t.schema());
  ASSERT_TRUE(opts.Ok());
  auto primary = storage::db::DB::Open(*opts);
  ASSERT_TRUE(primary.Ok()) << primary.Message();
  ASSERT_TRUE(storage::db::Migrate(**primary, storage::db::models::AllTables()).Ok());
  storage::db::models::Cri cri;
  cri.NodeID = 1;
  cri.Name = "under-way";
  cri.Status = http_common::CRIStatusBackuping;
  ASSERT_TRUE(cri.Create(**primary).Ok());

  TempDir dir;
  testsupport::PrivateHarbor harbor;
  // An upload of the primary under way in the directory they share.
  const fs::path unpacking = fs::path(harbor.StorageDir()) / "pusher" / "1000" / "layer.tar";
  fs::create_directories(unpacking.parent_path());
  std::ofstream(unpacking) << "layer";
  std::string db = DBSection(t);
  auto replace = [&db](const std::string& from, const std::string& to) { db.replace(db.find(from), from.size(), to); };
  replace("User: " + t.section().User, "User: " + env->at("MYSQL_RO_USER"));
  replace(t.section().Passwd, env->at("MYSQL_RO_PASSWORD"));
  std::string path = dir.Write("config.yaml", WithCertificate(kMinimal, dir) + db + harbor.RegistryYAML() +
                                                  "Monitor: {Interval: 60}\nNodes: [{IP: 10.0.0.2, Name: node1}]\n");
  auto r = ServeAndInterrupt({ServerBinary(), "--config", path}, dir);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("HTTPS server listening"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("Database is in read-only mode, skipping database creation and further initialization steps"),
            std::string::npos)
      << r.err;
  storage::db::models::Cri after;
  ASSERT_TRUE(
      storage::db::First(**primary, storage::db::Statement::Of<storage::db::models::Cri>().ById(cri.ID), after).Ok());
  EXPECT_EQ(after.Status, http_common::CRIStatusBackuping);
  EXPECT_TRUE(fs::exists(unpacking));
  auto nodes = (*primary)->Query("SELECT count(*) FROM `nodes`", {});
  ASSERT_TRUE(nodes.Ok());
  EXPECT_EQ(nodes->rows[0][0].Int().ValueOr(-1), 0);
}

}  // namespace
