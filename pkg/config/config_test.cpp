/*
 * Checks the configuration loader from YAML text to filled record, then the duration parser and
 * formatter it depends on. The fixture puts each document in a real file, so that Load and Init
 * also go through the path handling. Load fills a record local to the test, while Init replaces
 * the process-wide Config, which stays set after the test. The integer tests skip files and run
 * DecodeDocument on a small record of their own.
 */
#include "pkg/config/config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The directory name carries the process id, so test programs running at the same time do not
// overwrite each other's files. It is created before each test and removed with its contents
// afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("config_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns a path with its directory, ready for Load or Init. The stream is a temporary that
  // closes at the end of its statement, so the text is on disk before the path is handed out.
  // Writing the same name again replaces the earlier document, which the table tests rely on.
  std::string Write(const std::string& body, const std::string& name = "config.yaml") {
    std::ofstream(dir_ / name) << body;
    return (dir_ / name).string();
  }

  fs::path dir_;
};

// Just enough for Init to succeed: it refuses an empty signing key or salt and leaves other fields
// unchecked.
constexpr char kSecrets[] = "Token: {SigningKey: k}\nPassword: {Salt: s}\n";

// Spells keys in lower, upper and mixed case at several depths, including inside list entries and
// nested sections. An unknown key must not make the load fail.
TEST_F(ConfigTest, KeysMatchWithoutRegardToCase) {
  auto path = Write(R"(
token: {signingkey: k}
server:
  PORT: "18099"
  runmode: debug
db:
  maxopenconn: 20
  connmaxlifetime: 1h
  HOST: 127.0.0.1:3306
LOG: {level: 1}
nodes:
  - ip: 10.0.0.1
    NAME: n1
password:
  salt: s
  initialpasswords: {Admin: a1, securitor: s1}
registry:
  image: {maxsizegb: 2}
crinamelist: [sys1, sys2]
devmode: true
unknownkey: ignored
)");
  ServerConfig c;
  ASSERT_TRUE(Load(path, c).Ok());
  EXPECT_EQ(c.Server.Port, "18099");
  EXPECT_EQ(c.Server.RunMode, "debug");
  EXPECT_EQ(c.DB.MaxOpenConn, 20);
  EXPECT_EQ(c.DB.ConnMaxLifetime, 1h);
  EXPECT_EQ(c.DB.Host, "127.0.0.1:3306");
  EXPECT_EQ(c.Log.Level, 1);
  ASSERT_EQ(c.Nodes.size(), 1u);
  EXPECT_EQ(c.Nodes[0].IP, "10.0.0.1");
  EXPECT_EQ(c.Nodes[0].Name, "n1");
  // The document says "Admin"; names in this map are stored in lower case, so lookups must use
  // "admin".
  EXPECT_EQ(c.Password.InitialPasswords.at("admin"), "a1");
  EXPECT_EQ(c.Registry.Image.MaxSizeGB, 2);
  EXPECT_EQ(c.CriNameList, (std::vector<std::string>{"sys1", "sys2"}));
  EXPECT_TRUE(c.DevMode);
  // Absent keys keep their zero values: the loader supplies no defaults.
  EXPECT_EQ(c.Page.DefaultPageSize, 0);
  EXPECT_EQ(c.Registry.ProjectPublic, "");
}

// A whole number is read as a count of nanoseconds, quoted or not, and other text goes through the
// duration grammar. So "2" gives 2ns, while "1h30m" gives 90 minutes.
TEST_F(ConfigTest, Durations) {
  struct Case {
    const char* yaml;
    Duration want;
  } cases[] = {
      {"30s", 30s},
      {"1h30m", 90min},
      {"1500ms", 1500ms},
      {"2", Duration(2)},  // a plain integer is nanoseconds
      {"\"1000\"", Duration(1000)},
      {"-1.5s", -1500ms},
  };
  for (const auto& c : cases) {
    ServerConfig cfg;
    ASSERT_TRUE(Load(Write(std::string("db: {ConnMaxLifetime: ") + c.yaml + "}\n"), cfg).Ok()) << c.yaml;
    EXPECT_EQ(cfg.DB.ConnMaxLifetime, c.want) << c.yaml;
  }
  // TokenTimeout holds a plain number: 2 stays 2 (hours are applied by the reader).
  ServerConfig cfg;
  ASSERT_TRUE(Load(Write("token: {tokentimeout: 2}\n"), cfg).Ok());
  EXPECT_EQ(cfg.Token.TokenTimeout.count(), 2);
}

// Each document has one mistake. The error must name the field by its declared path, not as the
// file spells it: "log: {level: 300}" is reported as Log.Level, since 300 does not fit an int8_t.
// The syntax error arises before decoding, so its message has no field path.
TEST_F(ConfigTest, LoadFailures) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // substring of the error
  } cases[] = {
      {"level as a word", "log: {level: info}\n", "Log.Level"},
      {"text for an integer", "page: {maxpagesize: ten}\n", "Page.MaxPageSize"},
      {"level out of range", "log: {level: 300}\n", "Log.Level"},
      {"bad duration", "db: {connmaxlifetime: 5 parsecs}\n", "DB.ConnMaxLifetime"},
      {"list expected", "crinamelist: abc\n", "CriNameList"},
      {"yaml syntax", "server: [unclosed\n", "While parsing config"},
  };
  for (const auto& c : cases) {
    ServerConfig cfg;
    auto st = Load(Write(c.yaml), cfg);
    ASSERT_FALSE(st.Ok()) << c.name;
    EXPECT_NE(st.Message().find(c.want), std::string::npos) << c.name << ": " << st.Message();
  }
}

TEST_F(ConfigTest, PathRules) {
  Write(kSecrets, "bare.yaml");
  // A bare file name is looked for in the current directory.
  auto cwd = fs::current_path();
  // The current directory belongs to the whole process, so it is put back before the checks and
  // before TearDown removes this directory.
  fs::current_path(dir_);
  auto st = Init("bare.yaml");
  auto missing = Init("other.yaml");
  fs::current_path(cwd);
  EXPECT_TRUE(st.Ok()) << st.Message();
  EXPECT_EQ(missing.Message(), "Config File \"other.yaml\" Not Found in \"[./]\"");

  EXPECT_FALSE(Init((dir_ / "missing.yaml").string()).Ok());
  // Any extension is read as YAML.
  EXPECT_TRUE(Init(Write(kSecrets, "server.conf")).Ok());
  // Init assigns Config only when everything has passed, so the failed calls above left it alone.
  EXPECT_EQ(Config.Token.SigningKey, "k");
}

// All these documents load correctly; it is Init that refuses them. A missing key and an explicit
// empty text both leave the field empty and end in the same error.
TEST_F(ConfigTest, EmptySecretsAreRefused) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"Password: {Salt: s}\n", "Token.SigningKey"},
      {"Token: {SigningKey: k}\n", "Password.Salt"},
      {"Token: {SigningKey: \"\"}\nPassword: {Salt: s}\n", "Token.SigningKey"},
  };
  for (const auto& c : cases) {
    auto st = Init(Write(c.yaml));
    ASSERT_FALSE(st.Ok()) << c.yaml;
    EXPECT_NE(st.Message().find(c.want), std::string::npos) << st.Message();
  }
}

// Supplies unsigned fields, which ServerConfig does not have, and an 8-bit field of each
// signedness.
struct IntegersRecord {
  uint64_t Big = 0;
  uint8_t Small = 0;
  int8_t Signed = 0;
  template <class V>
  void Visit(V& v) {
    v("Big", Big);
    v("Small", Small);
    v("Signed", Signed);
  }
};

// Tries values on both sides of a limit: 255 fits Small and 256 does not, 127 fits Signed and 128
// does not. A negative number for an unsigned field must be an error, not wrap round to a large
// value.
TEST(DecodeDocumentTest, IntegerFieldsTakeEveryValueOfTheirType) {
  using Record = IntegersRecord;
  struct {
    const char* yaml;
    bool ok;
  } cases[] = {
      {"Big: 9223372036854775807\nSmall: 255\nSigned: -128", true},
      {"Big: 0\nSmall: 0\nSigned: 127", true},
      {"Big: -1", false},
      {"Small: 256", false},
      {"Small: -1", false},
      {"Signed: 128", false},
  };
  for (const auto& c : cases) {
    Record r;
    EXPECT_EQ(DecodeDocument(YAML::Load(c.yaml), r).Ok(), c.ok) << c.yaml;
  }
  // Success alone would not reveal a value damaged by narrowing, so the first case is decoded
  // again and its numbers compared.
  Record r;
  ASSERT_TRUE(DecodeDocument(YAML::Load(cases[0].yaml), r).Ok());
  EXPECT_EQ(r.Big, 9223372036854775807u);
  EXPECT_EQ(r.Small, 255);
  EXPECT_EQ(r.Signed, -128);
}

// "1" is refused here although a duration field in a file accepts it, because the field's decoder
// handles whole numbers before it calls this parser. Only zero may go without a unit.
TEST(ParseDurationTest, Grammar) {
  EXPECT_EQ(*ParseDuration("0"), Duration(0));
  EXPECT_EQ(*ParseDuration("1h2m3s4ms5us6ns"), 1h + 2min + 3s + 4ms + 5us + 6ns);
  EXPECT_EQ(*ParseDuration(".5s"), 500ms);
  for (const char* bad : {"", "s", "1", "1x", "--1s", "1..2s"}) EXPECT_FALSE(ParseDuration(bad).Ok()) << bad;
}

// Each pair is checked in both directions, so a change to the units or spelling on one side must
// be matched on the other.
TEST(FormatDurationTest, TextFormThatParsesBack) {
  struct {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration(0), "0s"},        {1500ms, "1.5s"}, {5500ms, "5.5s"},   {500ms, "500ms"},
      {1500us, "1.5ms"},          {999ns, "999ns"}, {2us, "2µs"},       {1h, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"}, {90s, "1m30s"},   {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    EXPECT_EQ(*ParseDuration(c.text), c.d) << c.text;
  }
}

}  // namespace
}  // namespace config
