/*
 * Checks the exact results of the string, hash, shell, time, path and JSON helpers, mostly by
 * walking tables of inputs and wanted outputs. EXPECT is used inside the tables so that one bad
 * row does not hide the others; ASSERT stands where the following lines need the outcome it
 * checks. The time zone test changes the process-wide TZ and puts it back, and the link test
 * builds a real tree on disk.
 */
#include "pkg/utils/utils.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "pkg/utils/json.h"
#include "pkg/utils/localzone.h"
#include "tests/support/temp_dir.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

// The whole text has to be a number: "12a" gives 0, not 12, and a leading blank is not skipped.
// One past INT64_MAX also gives 0 instead of being clamped, so a result of 0 does not tell "0"
// from a failure.
TEST(UtilsTest, MustInt) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {{"42", 42},
               {"-7", -7},
               {"+3", 3},
               {"12a", 0},
               {"", 0},
               {" 1", 0},
               {"1.5", 0},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", 0}};
  for (const auto& c : cases) EXPECT_EQ(StrTo{c.in}.MustInt(), c.want) << c.in;
}

// What the database's utf8 columns take, and the text a row gets in place
// of what they do not: one U+FFFD for each ill-formed sequence (its maximal
// subpart), and with bmp_only for each character beyond the BMP.
TEST(UtilsTest, UTF8CheckedAndMadeStorable) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    // Byte offset of the first ill-formed sequence, npos when there is none. The four-byte row has
    // npos and still a reason in `why`: it is valid UTF-8 that the columns do not take.
    size_t first_invalid;
    const char* why;  // UnstorableText; nullptr when storable
    // `repaired` keeps characters beyond the BMP, `storable` replaces them too; the four-byte row
    // is the one where the two differ.
    std::string repaired, storable;
  } cases[] = {
      {"plain", "abc", std::string::npos, nullptr, "abc", "abc"},
      {"two and three bytes", "é中", std::string::npos, nullptr, "é中", "é中"},
      {"four bytes", "a\xF0\x9F\x98\x80", std::string::npos, "holds a character outside the Basic Multilingual Plane",
       "a\xF0\x9F\x98\x80", "a" + fffd},
      {"overlong slash", "atk\xC0\xAF", 3, "is not valid UTF-8", "atk" + fffd + fffd, "atk" + fffd + fffd},
      // A lead byte whose next byte is out of its range is a subpart alone.
      {"overlong slash in three bytes", "\xE0\x80\xAF", 0, "is not valid UTF-8", fffd + fffd + fffd,
       fffd + fffd + fffd},
      {"overlong slash in four bytes", "\xF0\x80\x80\xAF", 0, "is not valid UTF-8", fffd + fffd + fffd + fffd,
       fffd + fffd + fffd + fffd},
      {"bytes that begin nothing", "desc\xFF\xFE", 4, "is not valid UTF-8", "desc" + fffd + fffd, "desc" + fffd + fffd},
      {"a cut sequence is one subpart", "\xE4\xB8", 0, "is not valid UTF-8", fffd, fffd},
      {"a cut sequence before a letter", "\xF0\x9F\x98z", 0, "is not valid UTF-8", fffd + "z", fffd + "z"},
      {"a surrogate", "x\xED\xA0\x80", 1, "is not valid UTF-8", "x" + fffd + fffd + fffd, "x" + fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, "is not valid UTF-8", fffd + fffd + fffd + fffd,
       fffd + fffd + fffd + fffd},
      {"a lone continuation",
       "a\x80"
       "b",
       1, "is not valid UTF-8", "a" + fffd + "b", "a" + fffd + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstInvalidUTF8(c.text), c.first_invalid);
    EXPECT_EQ(IsValidUTF8(c.text), c.first_invalid == std::string::npos);
    const char* why = UnstorableText(c.text);
    // Compared as std::string, since two const char* would be compared by address; null becomes ""
    // first because a std::string cannot be built from it.
    EXPECT_EQ(why ? std::string(why) : "", c.why ? std::string(c.why) : "");
    EXPECT_EQ(ToValidUTF8(c.text), c.repaired);
    EXPECT_EQ(ToValidUTF8(c.text, true), c.storable);
    // U+FFFD is itself inside the BMP, so text made storable has to pass the check that the
    // original may have failed.
    EXPECT_EQ(UnstorableText(ToValidUTF8(c.text, true)), nullptr);
  }
}

TEST(UtilsTest, Sha256SumAppendsSalt) {
  // The empty password's digest is the digest of the salt alone.
  EXPECT_EQ(Sha256Sum("", "pepper"), Sha256Sum("pepper", ""));
  // The well-known SHA-256 test vector for "abc": with an empty salt the result is the plain
  // digest in lower-case hex.
  EXPECT_EQ(Sha256Sum("abc", ""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Text and salt are joined without a separator, so "ab" + "pepper" and "abpepper" + "" hash the
  // same bytes.
  EXPECT_EQ(Sha256Sum("ab", "pepper"), Sha256Sum("abpepper", ""));
}

TEST(UtilsTest, CmdDataProcessing) {
  // Both streams end up in the one result, in the order they were written.
  auto ok = CmdDataProcessing("echo out; echo err >&2");
  ASSERT_TRUE(ok.Ok()) << ok.Message();
  EXPECT_EQ(*ok, "out\nerr\n");
  // Output of a failing command is dropped.
  auto bad = CmdDataProcessing("echo partial; exit 1");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Message(), "exit status 1");
}

TEST(UtilsTest, RandStr) {
  EXPECT_EQ(RandStr(0), "");
  // 35 characters: the letters and 1 to 9, without the digit 0.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz123456789";
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = RandStr(64);
    ASSERT_EQ(s.size(), 64u);
    EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos) << s;
    seen.insert(s);
  }
  // With 35^64 possible texts a chance duplicate is out of the question, so fewer than 50 means
  // the generator repeats itself.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(UtilsTest, TimeOut) {
  TimePoint now = SystemNow();
  // A fixed clock makes the boundary case testable: with the real one, time passing between the
  // calls would push "exactly 2h" over the limit.
  auto clock = [&] { return now; };
  EXPECT_FALSE(TimeOut(now - 1h, 2h, clock));
  EXPECT_TRUE(TimeOut(now - 3h, 2h, clock));
  EXPECT_FALSE(TimeOut(now - 2h, 2h, clock));  // equal is not yet timed out
}

TEST(UtilsTest, FormatRFC3339NanoInTheLocalZone) {
  // Copied, because the setenv calls below may invalidate the pointer getenv returns; `had` tells
  // an unset TZ from an empty one.
  std::string saved = getenv("TZ") ? getenv("TZ") : "";
  bool had = getenv("TZ") != nullptr;
  // Third row: 86400s is midnight on 2 January in UTC, and 5:30 earlier is 18:30 on the 1st; 250ms
  // is written as .25 without trailing zeros, and whole seconds get no fraction. The last row lies
  // before the epoch and must round down to second 59, leaving a positive .5.
  struct Case {
    const char* tz;  // POSIX form: the offset's sign is the other way round
    TimePoint t;
    const char* want;
  } cases[] = {
      {"UTC0", TimePoint{}, "1970-01-01T00:00:00Z"},
      {"XYZ-8", TimePoint{}, "1970-01-01T08:00:00+08:00"},
      {"XYZ+5:30", TimePoint{} + 86400s + 250ms, "1970-01-01T18:30:00.25-05:30"},
      {"UTC0", TimePoint{} + 1700000000s + 123456789ns, "2023-11-14T22:13:20.123456789Z"},
      {"UTC0", TimePoint{} - 500ms, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    utils::LocalZone::ReloadForTest();
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want) << c.tz;
  }
  if (had)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Reloaded once more after the restore, so that later tests in this process do not run in the
  // last row's zone.
  utils::LocalZone::ReloadForTest();
}

TEST(UtilsTest, CleanPathAndIsWithin) {
  struct Case {
    const char* in;
    // An empty path becomes ".", and ".." at "/" stays at "/", while a relative path keeps a
    // leading ".." because nothing precedes it to cancel.
    const char* want;
  } clean[] = {{"", "."}, {"/a/b/../c", "/a/c"}, {"/../x", "/x"}, {"a//b/./c/", "a/b/c"}, {"../a", "../a"}};
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;

  // The root counts as within itself. "/tmp/d-sibling" begins with the same characters as "/tmp/d"
  // but is another directory, so a plain prefix comparison would get it wrong.
  struct W {
    const char* root;
    const char* target;
    bool within;
  } within[] = {
      {"/tmp/d", "/tmp/d", true},          {"/tmp/d", "/tmp/d/x", true},    {"/tmp/d", "/tmp/d/../e", false},
      {"/tmp/d", "/tmp/d-sibling", false}, {"/tmp/d/", "/tmp/d/a/b", true}, {"/", "/etc", true},
  };
  for (const auto& w : within) EXPECT_EQ(IsWithin(w.root, w.target), w.within) << w.root << " " << w.target;
}

// A container's tree holds links of its own, absolute ones included: they
// must lead to the container's files, never to the host's.
TEST(UtilsTest, ResolveInRootKeepsLinksInsideTheRoot) {
  testsupport::TempDir t;
  const std::string host_file = t.Write("host/secret", "x");
  t.Write("root/bin/busybox", "");
  // Canonical because results are compared as text: if the temporary directory is itself reached
  // through a link, the resolved paths would differ from the wanted ones.
  const std::string root = std::filesystem::canonical(t / "root");
  const std::string busybox = root + "/bin/busybox";
  std::filesystem::create_symlink("/bin/busybox", root + "/bin/sh");           // absolute, as images ship it
  std::filesystem::create_symlink("busybox", root + "/bin/ls");                // relative
  std::filesystem::create_directory_symlink("/", root + "/hostroot");          // the container's own "/"
  // From /bin the first ".." reaches the container's root and the other three must stay there, so
  // bin/up/bin/busybox is still the container's busybox.
  std::filesystem::create_directory_symlink("../../../..", root + "/bin/up");  // climbs past the root
  struct Case {
    std::string path;
    std::string want;  // empty: fails; "missing": fails as not found
  } cases[] = {
      {root + "/bin/busybox", busybox},
      {root + "/bin/./busybox", busybox},
      {root + "/bin/sh", busybox},
      {root + "/bin/ls", busybox},
      {root + "/hostroot/bin/sh", busybox},
      {root + "/bin/up/bin/busybox", busybox},
      {root + "/hostroot" + host_file, "missing"},  // the container has no such file
      {root + "/bin/up" + host_file, "missing"},
      {root + "/missing", "missing"},
      {root + "/bin/busybox/x", "missing"},  // a file on the way, not a directory
      {host_file, ""},
      {root + "/../host/secret", ""},
  };
  for (const auto& c : cases) {
    auto got = ResolveInRoot(root, c.path);
    // A path that starts outside the root is refused with a kind other than not-found, so callers
    // can tell it from a file that is merely absent.
    if (c.want.empty()) {
      // *got is evaluated only when the assertion fails, which is when there is a value to print.
      ASSERT_FALSE(got.Ok()) << c.path << " -> " << *got;
      EXPECT_FALSE(got.Err().Is(errcode::ErrorKind::kNotFound)) << c.path << ": " << got.Message();
    } else if (c.want == "missing") {
      ASSERT_FALSE(got.Ok()) << c.path << " -> " << *got;
      EXPECT_TRUE(got.Err().Is(errcode::ErrorKind::kNotFound)) << c.path << ": " << got.Message();
    } else {
      ASSERT_TRUE(got.Ok()) << c.path << ": " << got.Message();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

TEST(UtilsTest, DumpJSONEscapesLikeOurPeers) {
  // The ordered type keeps insertion order, so "z" is written before "a"; nlohmann::json would
  // sort the keys.
  nlohmann::ordered_json j;
  j["z"] = "<a href='x'>&</a>";
  j["a"] = "line\u2028sep";
  j["bad"] = std::string("\xff\xfe ok");
  EXPECT_EQ(DumpJSON(j),
            "{\"z\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\",\"a\":\"line\\u2028sep\","
            "\"bad\":\"\xEF\xBF\xBD\xEF\xBF\xBD ok\"}");
}

TEST(UtilsTest, DumpJSONWritesNumbersInTheirShortestForm) {
  struct Case {
    nlohmann::ordered_json value;
    std::string want;
  };
  const Case cases[] = {
      {2048.0, "2048"},
      {100.0, "100"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-3.0, "-3"},
      {10.5, "10.5"},
      {0.05, "0.05"},
      {1.0e-7, "1e-07"},
      {1.0e21, "1e+21"},
      {123456789012345.0, "123456789012345"},
      {7, "7"},
      // Texts that look like numbers stay as they are.
      {"1.0", "\"1.0\""},
      {"a\".0", "\"a\\\".0\""},
      {nlohmann::ordered_json::array({1.0, 2.5, "3.0", 4.0}), "[1,2.5,\"3.0\",4]"},
      {nlohmann::ordered_json{{"memory_total", 2048.0}, {"x<", 1.0}}, "{\"memory_total\":2048,\"x\\u003c\":1}"},
  };
  for (const auto& c : cases) {
    // On failure dump() shows the library's own form, for instance 2048.0 where 2048 is wanted.
    EXPECT_EQ(DumpJSON(c.value), c.want) << c.value.dump();
    // What is written reads back as the same number.
    if (c.value.is_number()) {
      // 0.0 and -0.0 compare equal here, so the sign of a negative zero is covered by the text
      // comparison alone.
      EXPECT_EQ(nlohmann::json::parse(DumpJSON(c.value)).get<double>(), c.value.get<double>());
    }
  }
  // Indented text gets the same form.
  nlohmann::ordered_json doc{{"size", 10.0}, {"list", {1.0, 0.25}}};
  // PeerJSONText works on text already dumped, so the indentation has to survive while 10.0
  // shrinks to 10 and 0.25 stays.
  EXPECT_EQ(PeerJSONText(doc.dump(2)), "{\n  \"size\": 10,\n  \"list\": [\n    1,\n    0.25\n  ]\n}");
}

}  // namespace
}  // namespace utils
