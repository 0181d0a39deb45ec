// Reading one container's entries out of stored container samples: the
// direct reader must answer exactly as the general decoder followed by a
// filter does, for the texts the server writes and for any other text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "pkg/http-common/metrics.h"

namespace http_common {
namespace {

// The hand-written texts below spell these two values out as "id":5 and "n":"b". If either
// constant changes alone, those texts match nothing and the readers would merely agree on empty
// lists.
constexpr uint64_t kId = 5;
constexpr const char* kName = "b";

// Both must match: id 4 named "b" and id 5 named "x" are each dropped.
bool Wanted(const ContainerStat& e) { return e.ContainerID == kId && e.Name == kName; }

// ContainerStat has no equality operator, so entries are compared as dumped text, one line per
// entry; count and order therefore matter too. nlohmann prints negative zero as -0.0, so the sign
// of a zero also counts, which == on doubles would miss.
std::string Texts(const std::vector<ContainerStat>& list) {
  std::string out;
  for (const auto& e : list) out += ToJSON(e).dump() + "\n";
  return out;
}

// Both readers on one text: the same failure or the same entries, and a
// failure leaves what `out` held before.
void ExpectSameAnswer(const std::string& text) {
  // The callers loop over many texts; the trace attaches the current one to every failure reported
  // in this scope.
  SCOPED_TRACE("text: " + text);
  std::vector<ContainerStat> want;
  // The general decoder is the reference. When it fails, `want` stays empty and only the failures
  // are compared.
  auto list = UnmarshalContainerStats(text);
  if (list)
    for (const auto& e : *list)
      if (Wanted(e)) want.push_back(e);

  // A marker entry placed ahead of the results. It shows that the reader appends rather than
  // replaces, and that a failure leaves earlier entries alone.
  ContainerStat before;
  before.Name = "kept from before";
  std::vector<ContainerStat> got{before};
  errcode::Status st = UnmarshalContainerStatsOf(text, kId, kName, got);
  // A failed ASSERT returns from this helper only, so the calling loop goes on. Past this line
  // both readers have either succeeded or failed, which lets `list` alone choose the branch below.
  ASSERT_EQ(st.Ok(), list.Ok()) << st.Message() << " / " << list.Message();
  ASSERT_EQ(Texts({got.front()}), Texts({before}));
  // With the marker gone, `got` holds just what the reader appended and compares directly with
  // `want`.
  got.erase(got.begin());
  if (!list) {
    // The message has to match as well, not just the fact of failing.
    EXPECT_EQ(st.Message(), list.Message());
    EXPECT_TRUE(got.empty());
    return;
  }
  EXPECT_EQ(Texts(got), Texts(want));
}

// A sample as the server stores it: a few containers, the wanted one twice.
std::string Stored() {
  std::vector<ContainerStat> list;
  // The pairs become (4,b), (5,b), (6,c), (5,b): one entry shares only the name with the wanted
  // one, one shares nothing, and two match. The matches are identical, each with Cpu 2.5 * 5 =
  // 12.5.
  for (uint64_t id : {4, 5, 6, 5}) {
    ContainerStat e;
    e.ContainerID = id;
    e.UUID = "6f1c2a9e-4b7d-4e8a-9c3f-2d5b8a1e7c1" + std::to_string(id);
    e.IDSort = "a1b2c3d4e5f6";
    e.Name = id == 6 ? "c" : kName;
    e.Cpu = 2.5 * static_cast<double>(id);
    e.Mem = 180.4;
    e.MemTotal = 2048;
    e.MemPct = 0.1;
    e.VyDiskIoWrite = 9;
    list.push_back(e);
  }
  // Every number set above is finite, so the encoding has a value to dereference.
  return *MarshalContainerStats(list);
}

TEST(ContainerSampleFilterTest, TheServersOwnTextsAndTheirNeighbours) {
  const std::string stored = Stored();
  // The two texts with an embedded NUL pass their length, 19, because a plain literal would end at
  // the NUL. The literal after \x7F is split since "b" would be taken as another hex digit. 308
  // nines are just under 1e308 and fit a double; 309 nines are near 1e309 and do not.
  const std::vector<std::string> texts = {
      stored,
      "[]",
      " [ ] ",
      "null",
      "",
      "{}",
      "[null]",
      "[{}]",
      "[1]",
      "[{\"id\":5,\"n\":\"b\"}]",
      "[{\"id\":5,\"n\":\"b\"}] x",
      "[{\"id\":5,\"n\":\"b\"},]",
      "[{\"id\":5,\"n\":\"b\",}]",
      "[{\"id\":5,\"n\":\"b\"}",
      "\xEF\xBB\xBF[{\"id\":5,\"n\":\"b\"}]",
      " \t\r\n[ {\n \"id\" : 5 ,\t\"n\" : \"b\" , \"c\" : 1.5 } ]\n",
      // Keys: another case, repeated, unknown, null values.
      "[{\"ID\":5,\"N\":\"b\"}]",
      "[{\"id\":5,\"N\":\"b\"}]",
      "[{\"id\":5,\"n\":\"b\",\"Uuid\":\"x\",\"extra\":\"y\"}]",
      "[{\"id\":5,\"n\":\"b\",\"N\":\"x\"}]",
      "[{\"id\":5,\"n\":\"x\",\"n\":\"b\"}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":1,\"c\":2}]",
      "[{\"id\":5,\"n\":\"b\",\"other\":[1,{\"a\":null}]}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":null,\"uuid\":null}]",
      "[{\"id\":null,\"n\":\"b\"}]",
      // Types.
      "[{\"id\":\"5\",\"n\":\"b\"}]",
      "[{\"id\":5,\"n\":2}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":\"1\"}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":true}]",
      "[{\"id\":5.0,\"n\":\"b\"}]",
      "[{\"id\":-5,\"n\":\"b\"}]",
      "[{\"id\":-0,\"n\":\"b\"}]",
      "[{\"id\":5e0,\"n\":\"b\"}]",
      "[{\"id\":4,\"n\":\"b\",\"c\":\"x\"}]",
      "[{\"id\":4,\"n\":\"a\"},{\"id\":5,\"n\":\"b\",\"time\":1.5}]",
      "[{\"id\":5,\"n\":\"b\",\"time\":-7}]",
      "[{\"id\":5,\"n\":\"b\",\"time\":18446744073709551615}]",
      "[{\"id\":5,\"n\":\"b\",\"time\":18446744073709551616}]",
      "[{\"id\":18446744073709551615,\"n\":\"b\"}]",
      "[{\"id\":18446744073709551616,\"n\":\"b\"}]",
      // Texts: escapes, UTF-8, control characters.
      "[{\"id\":5,\"n\":\"\\u0062\"}]",
      "[{\"id\":5,\"n\":\"b\",\"uuid\":\"a\\\"b\\\\c\\/\\n\"}]",
      "[{\"id\":5,\"n\":\"b\",\"uuid\":\"\\ud83d\\ude00\"}]",
      "[{\"id\":5,\"n\":\"b\",\"uuid\":\"\\ud83d\"}]",
      "[{\"id\":5,\"n\":\"b\",\"uuid\":\"\\x\"}]",
      "[{\"id\":5,\"n\":\"b\",\"uuid\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF\"}]",
      "[{\"id\":5,\"n\":\"b\",\"uuid\":\"\xC0\xAF\"}]",
      "[{\"id\":5,\"n\":\"b\",\"uuid\":\"\xED\xA0\x80\"}]",
      "[{\"id\":5,\"n\":\"b\",\"uuid\":\"\xF4\x90\x80\x80\"}]",
      "[{\"id\":5,\"n\":\"b\",\"uuid\":\"\xE0\x80\xAF\"}]",
      "[{\"id\":5,\"n\":\"b\",\"uuid\":\"\xC3\"}]",
      "[{\"id\":5,\"n\":\"b\",\"uuid\":\"\x80\"}]",
      "[{\"id\":5,\"n\":\"b\",\"uuid\":\"a\tb\"}]",
      "[{\"id\":5,\"n\":\"b\",\"uuid\":\"a\x7F"
      "b\"}]",
      std::string("[{\"id\":5,\"n\":\"b\"}]\0", 19),
      std::string("[{\"id\":5,\"n\":\"b\0\"}]", 19),
      // Numbers.
      "[{\"id\":5,\"n\":\"b\",\"c\":-0,\"mu\":-0.0,\"mp\":0e5,\"ns\":-0E-0}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":01}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":1.}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":.5}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":+1}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":1e}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":1e+}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":-}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":NaN}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":1e400,\"mu\":-1e400}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":1e-400,\"mu\":4.9e-324,\"mp\":2.2250738585072011e-308}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":9007199254740993,\"mu\":18446744073709551615,\"mp\":18446744073709551616}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":-9223372036854775808,\"mu\":-9223372036854775809}]",
      "[{\"id\":5,\"n\":\"b\",\"c\":0.1,\"mu\":1.7976931348623157e308,\"mp\":123456789012345678901234567890e-10}]",
      // Another container's numbers: too large for a double fails the text.
      "[{\"id\":4,\"n\":\"b\",\"c\":1e400}]",
      "[{\"id\":4,\"n\":\"b\",\"c\":-1.7976931348623159e308}]",
      "[{\"id\":4,\"n\":\"b\",\"c\":1.7976931348623157e308,\"mu\":1e-400,\"ior\":1e-5}]",
      "[{\"id\":4,\"n\":\"b\",\"c\":" + std::string(308, '9') + "}]",
      "[{\"id\":4,\"n\":\"b\",\"c\":" + std::string(309, '9') + "}]",
      "[{\"id\":4,\"n\":\"b\",\"c\":-" + std::string(309, '9') + ".5}]",
      "[{\"id\":4,\"n\":\"b\",\"c\":0." + std::string(400, '9') + "}]",
      "[{\"id\":5,\"n\":\"b\",\"dt\":1,\"dr\":2,\"dw\":3,\"du\":4,\"ior\":5,\"iow\":6,\"nr\":7,\"ns\":8,\"mtot\":9}]",
  };
  for (const auto& t : texts) ExpectSameAnswer(t);
}

// Random numbers in the forms writers produce: shortest, 17 digits,
// exponents, integers near the limits of the integer types.
TEST(ContainerSampleFilterTest, NumbersReadAsTheGeneralDecoderReadsThem) {
  // The fixed seed makes the engine yield the same sequence on every run.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1, 1);
  // The low end reaches subnormal numbers and zero. At the high end |x| is at most about 1e308, so
  // x stays finite and its JSON dump is a number, not null.
  std::uniform_int_distribution<int> exponent(-320, 308);
  for (int i = 0; i < 3000; ++i) {
    const double x = unit(rng) * std::pow(10.0, exponent(rng));
    char fixed[64], sci[64];
    std::snprintf(fixed, sizeof fixed, "%.17g", x);
    // Thirteen significant digits usually round to a neighbouring double, and this form adds a
    // capital E and a signed exponent.
    std::snprintf(sci, sizeof sci, "%.12E", x);
    // Printed unsigned and signed; when the top bit is set the signed form is negative. The shift
    // cycles through 0 to 63, giving integers of every size down to 0 or 1, and stays below the 64
    // bits at which shifting is undefined.
    const uint64_t big = rng();
    const std::string numbers[] = {
        nlohmann::json(x).dump(),       fixed, sci, std::to_string(big), std::to_string(static_cast<int64_t>(big)),
        std::to_string(big >> (i % 64))};
    for (const auto& n : numbers) {
      // One number text is read both as a double, for "c", and as an integer, for "time".
      ExpectSameAnswer("[{\"id\":5,\"n\":\"b\",\"c\":" + n + ",\"time\":" + n + "}]");
      // Here the name comes before the id, so the reader meets "n" without knowing yet whether the
      // entry is wanted.
      ExpectSameAnswer("[{\"n\":\"b\",\"id\":" + n + "}]");
    }
  }
}

// The server's own text with random damage: whatever the damage, both
// readers agree.
TEST(ContainerSampleFilterTest, DamagedTextsAreAnsweredAsTheGeneralDecoderAnswersThem) {
  const std::string stored = Stored();
  // Mostly JSON tokens, so a damaged text often stays close to valid. The lone bytes \x80 and \xC3
  // break UTF-8 while \xC3\xA9 is a whole character. The NUL needs the count constructor, as the
  // literal "\0" would give an empty string.
  const std::string pieces[] = {
      "\"",      "\\",   "-",           "0",        "1",      "9",     ".",    "e",
      "E",       "+",    ",",           ":",        "{",      "}",     "[",    "]",
      " ",       "n",    "N",           "u",        "l",      "\x80",  "\xC3", "\xC3\xA9",
      "\\u0041", "null", "\"n\":\"b\"", "\"id\":5", "\"c\":", "1e999", "\t",   std::string(1, '\0')};
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string t = stored;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      // The position may equal the size, which allows edits at the very end; the +1 also keeps the
      // modulus above zero if earlier edits emptied the text.
      const size_t at = rng() % (t.size() + 1);
      const auto& piece = pieces[rng() % std::size(pieces)];
      switch (rng() % 3) {
        case 0:
          t.insert(at, piece);
          break;
        case 1:
          // Overwrites in place, growing the text only at its end: with 10 characters, position 8
          // and a piece of 4, two are replaced and the length becomes 12.
          t.replace(at, std::min<size_t>(piece.size(), t.size() - at), piece);
          break;
        default:
          // Removes one to eight characters, fewer near the end; at the end position it removes
          // none.
          t.erase(at, 1 + rng() % 8);
          break;
      }
    }
    ExpectSameAnswer(t);
    // Failures inside the helper do not stop this loop, so without the check one disagreement
    // could be reported thousands of times.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace http_common
