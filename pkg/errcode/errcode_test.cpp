/*
 * Checks the error table against the program's own source text, then the behaviour of Error,
 * Status and Expected. The table check takes the names from errcode.h and the words from the
 * source directories, and compares both with the live table and a list of exceptions. It therefore
 * needs the source tree at run time, under SourceDir. The remaining tests work on values in
 * memory, apart from the duplicate-code test, which ends a child process.
 */
#include "pkg/errcode/errcode.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/errcode/status.h"
#include "tests/support/services.h"

namespace errcode {
namespace {

// The names of the table as this package declares them.
std::vector<std::string> DeclaredNames() {
  // A file that cannot be opened gives no names, which the comparison with TableSize then reports.
  std::ifstream in(testsupport::SourceDir() + "/pkg/errcode/errcode.h");
  std::vector<std::string> names;
  // Matches only a declaration that starts in the first column and fits on one line; one written
  // otherwise is missed and the counts no longer agree.
  const std::regex decl(R"(^extern const Error (\w+);)");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, decl)) names.push_back(m[1]);
  return names;
}

// The words of the programs' own sources (tests left out).
std::set<std::string> WordsOfTheSources() {
  std::set<std::string> words;
  // The cast matters because the sources hold UTF-8 text: a negative char passed to isalnum is
  // undefined behaviour.
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (const char* dir : {"cmd", "internal", "pkg"})
    for (const auto& f : std::filesystem::recursive_directory_iterator(testsupport::SourceDir() + "/" + dir)) {
      const std::string path = f.path().string();
      // The errcode package is left out because it names every entry itself, which would make each
      // one look used.
      if (!f.is_regular_file() || path.find("/pkg/errcode/") != std::string::npos || path.ends_with("_test.cpp") ||
          !(path.ends_with(".cpp") || path.ends_with(".h")))
        continue;
      std::ifstream in(path);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (size_t i = 0; i < text.size();) {
        if (!is_word(text[i])) {
          ++i;
          continue;
        }
        // Takes the longest run of word characters, so names match only as a whole:
        // InvalidImageError does not count as a use of ImageError. Words in comments and string
        // literals are collected as well.
        size_t j = i;
        while (j < text.size() && is_word(text[j])) ++j;
        words.insert(text.substr(i, j - i));
        i = j;
      }
    }
  return words;
}

// Every code of the table is answered by some path of the programs: a code
// that nothing answers any more is a path that lost its answer (or a code to
// take out). The codes below are part of the table that clients know, but
// no path of this system answers them.
TEST(ErrcodeTest, EveryCodeIsAnsweredBySomePath) {
  // Checked in both directions: a listed name that turns up in the sources fails the test just as
  // an unlisted one that does not.
  const std::set<std::string> unanswered = {"ConcatenateError",
                                            "CliSystemForbiddenError",
                                            "InsufficientResources",
                                            "ErrorDownloadDataset",
                                            "ZoneAlreadyExist",
                                            "ImageInvalidFile",
                                            "ImageInvalidFileName",
                                            "ImageTimeout",
                                            "ImageError",
                                            "ImageCancel",
                                            "SettingNotFound",
                                            "VolumeResizeError",
                                            "ContainerNetworkConfigInitError",
                                            "IpAndPlatformNetworkRequiredError"};
  const auto names = DeclaredNames();
  // Every value the table builds is declared, under a name of its own.
  EXPECT_EQ(names.size(), TableSize());
  // A name declared twice would raise the count and could hide a missing declaration; the set
  // drops repeats, so the sizes then differ.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  const auto words = WordsOfTheSources();
  for (const auto& name : names) {
    if (name == "Success") continue;
    // Compares two booleans, "used" and "not listed". ImageError, listed and unused, gives false
    // == false and passes; once it is used, true == false fails. The set makes count either 0 or
    // 1.
    EXPECT_EQ(words.count(name) == 1, unanswered.count(name) == 0)
        << name << (unanswered.count(name) ? " is answered now: take it off the list" : " is answered by no path");
  }
}

// Includes two entries with the same message, ForbiddenError and UnauthorizedTokenError, which
// only their codes tell apart.
TEST(ErrcodeTest, SampleOfNamesCodesAndMessages) {
  struct Case {
    const Error& err;
    int code;
    const char* msg;
  } cases[] = {
      {Success, 0, "成功"},
      {ForbiddenError, 1000009, "鉴权失败，token错误"},
      {UnauthorizedTokenError, 1000003, "鉴权失败，token错误"},
      {LoginError, 1000007, "用户名或密码错误，连续错误5次用户将会被锁定！"},
      {InsufficientResources, 100011, "资源不足"},
      {MaxContainerExceedError, 100029, "超出节点最大容器数"},
      {InvalidPathError, 1005001, "绝对路径不存在"},
      {SecurityInterfaceError, 1005002, "安全接口返回错误"},
      {NotSupportedProtolError, 1007047, "不支持的协议,目前仅支持tcp、udp和icmp"},
      {ContainerNetworkConfigAlreadyExisted, 1007050, "容器已配置相同名称的网卡，请直接编辑网卡配置"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Code(), c.code);
    EXPECT_EQ(c.err.Msg(), c.msg);
    EXPECT_TRUE(c.err.Details().empty());
  }
}

TEST(ErrcodeTest, TextFormLeavesOutDetails) {
  EXPECT_EQ(InvalidParams.WithDetails("bad").Text(), "错误码: 1000001. 错误信息: 入参错误");
}

TEST(ErrcodeTest, WithDetailsMakesIndependentErrors) {
  Error a = ServerError.WithDetails("x");
  Error b = ServerError.WithDetails("y", "z");
  EXPECT_EQ(a.Details(), std::vector<std::string>{"x"});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(b.Details(), (std::vector<std::string>{"y", "z"}));
  EXPECT_TRUE(ServerError.Details().empty());
  // Details of the receiver are not carried over.
  EXPECT_EQ(a.WithDetails("w").Details(), std::vector<std::string>{"w"});
}

// Uses the constructor and not NewError, so code 1 is not added to the table and TableSize stays
// the same.
TEST(ErrcodeTest, Msgf) { EXPECT_EQ(Error(1, "节点%d: %s").Msgf(3, "x"), "节点3: x"); }

// InvalidParams already holds 1000001. The statement runs in a child process, so the exit does not
// end the test run; both the exit code 2 and the text on stderr must match.
TEST(ErrcodeDeathTest, DuplicateCodeEndsTheProcess) {
  EXPECT_EXIT(NewError(1000001, "again"), ::testing::ExitedWithCode(2), "错误码1000001已存在");
}

TEST(StatusTest, CarriesTextAndCode) {
  Status ok;
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Message(), "");

  Status coded = NotFound;
  EXPECT_FALSE(coded.Ok());
  EXPECT_EQ(coded.Message(), "错误码: 1000002. 错误信息: 资源不存在");
  ASSERT_NE(coded.Coded(), nullptr);
  EXPECT_EQ(coded.Coded()->Code(), 1000002);

  // Wrap puts its text in front of the message but keeps the code, so callers can still tell the
  // cause after context was added.
  Status wrapped = coded.Wrap("load node");
  EXPECT_EQ(wrapped.Message(), "load node: 错误码: 1000002. 错误信息: 资源不存在");
  EXPECT_EQ(wrapped.Coded()->Code(), 1000002);

  // Failf takes fmt-style braces, unlike Msgf with its printf format. A status made from text
  // alone has no coded error, so Coded() must be checked for null before use.
  Status plain = Status::Failf("record {} not found", 7);
  EXPECT_EQ(plain.Coded(), nullptr);
  EXPECT_TRUE(plain.Contains("not found"));
}

TEST(StatusTest, Expected) {
  Expected<int> v = 3;
  ASSERT_TRUE(v.Ok());
  EXPECT_EQ(*v, 3);
  Expected<int> f = Status::Fail("boom");
  EXPECT_FALSE(f.Ok());
  EXPECT_EQ(f.Message(), "boom");
  EXPECT_EQ(f.ValueOr(9), 9);
  // A success status cannot stand for a missing value.
  Expected<int> bad = Status::OK();
  EXPECT_FALSE(bad.Ok());
}

}  // namespace
}  // namespace errcode
