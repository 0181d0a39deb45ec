#include "pkg/utils/json_parse.h"

#include <optional>
#include <string>
#include <vector>

#include "pkg/utils/utils.h"

namespace utils {

size_t FindTooDeep(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > max_depth) return i;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return std::string_view::npos;
}

namespace {

// The longest place a failure names; a longer one is cut at a character.
constexpr size_t kMaxPlaceBytes = 200;

// Where the byte at `offset` lies, for a text that parses up to there: in
// the string of a value (the path of its field), or of a key (`*in_key`,
// the path of its object); nullopt outside any string.
std::optional<std::string> StringPlace(std::string_view text, size_t offset, bool* in_key) {
  struct Level {
    bool object = false;
    bool want_key = true;  // an object's next string is a key
    std::string_view key;  // an object's last key
    size_t index = 0;      // an array's current element
  };
  std::vector<Level> levels;
  auto path = [&levels](size_t depth) {
    std::string p;
    for (size_t i = 0; i < depth; ++i) {
      const Level& l = levels[i];
      if (!l.object) {
        p += "[" + std::to_string(l.index) + "]";
        continue;
      }
      if (!p.empty()) p += '.';
      p += l.key;
    }
    if (p.size() > kMaxPlaceBytes) {
      size_t cut = kMaxPlaceBytes;
      while (cut > 0 && (static_cast<unsigned char>(p[cut]) & 0xC0) == 0x80) --cut;
      p = p.substr(0, cut) + "...";
    }
    return p;
  };
  for (size_t i = 0; i < text.size() && i <= offset; ++i) {
    switch (text[i]) {
      case '"': {
        size_t start = i + 1, end = start;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        bool key = !levels.empty() && levels.back().object && levels.back().want_key;
        if (offset >= start && offset < end) {
          *in_key = key;
          return path(key ? levels.size() - 1 : levels.size());
        }
        if (key) levels.back().key = text.substr(start, std::min(end, text.size()) - start);
        i = end;
        break;
      }
      case '{':
      case '[':
        levels.push_back({.object = text[i] == '{'});
        break;
      case '}':
      case ']':
        if (!levels.empty()) levels.pop_back();
        break;
      case ',':
        if (!levels.empty() && levels.back().object) levels.back().want_key = true;
        if (!levels.empty() && !levels.back().object) ++levels.back().index;
        break;
      case ':':
        if (!levels.empty()) levels.back().want_key = false;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// The failure of a string that is not UTF-8: it names the field, never the
// text, which cannot be shown.
errcode::Status BadUTF8(const JSONFault& f) {
  std::string what = f.in_key ? (f.place.empty() ? "a key" : "a key of " + f.place)
                              : (f.place.empty() ? "the text" : "field " + f.place);
  return errcode::Status::Fail(errcode::ErrorKind::kInvalid, "json: " + what + " is not valid UTF-8");
}

// "[json.exception.parse_error.101] parse error at ...": the bracket is noise.
std::string Plain(std::string_view what) {
  if (auto close = what.find("] "); what.starts_with("[") && close != std::string_view::npos)
    what.remove_prefix(close + 2);
  return std::string(what);
}

template <class Json>
errcode::Status Parse(std::string_view text, Json& out, JSONFault* fault) {
  auto fail = [fault](errcode::Status st, size_t byte, bool too_deep = false) {
    if (fault) *fault = {byte, too_deep};
    return st;
  };
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail(errcode::Status::Fail("EOF"), 0);
  // Counted before parsing, so a small body of brackets never reaches the
  // recursive parts of the JSON library.
  if (size_t at = FindTooDeep(text); at != std::string_view::npos)
    return fail(errcode::Status::Fail("exceeded max depth"), at, true);
  try {
    out = Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser stops at the first ill-formed UTF-8 sequence in a string;
    // it says so without naming the field, and nothing else of the text can
    // be shown.
    if (size_t bad = FirstInvalidUTF8(text); bad < e.byte) {
      JSONFault f{.byte = bad, .bad_utf8 = true};
      if (auto place = StringPlace(text, bad, &f.in_key)) {
        f.place = std::move(*place);
        if (fault) *fault = f;
        return BadUTF8(f);
      }
    }
    return fail(errcode::Status::Fail(Plain(e.what())), e.byte);
  } catch (const nlohmann::json::exception& e) {
    return fail(errcode::Status::Fail(Plain(e.what())), 0);
  }
  return {};
}

template <class Json>
Json OrDiscarded(std::string_view text) {
  Json out;
  if (!Parse(text, out, nullptr).Ok()) return Json(nlohmann::json::value_t::discarded);
  return out;
}

}  // namespace

errcode::Status ParseJSON(std::string_view text, nlohmann::json& out, JSONFault* fault) {
  return Parse(text, out, fault);
}
errcode::Status ParseJSON(std::string_view text, nlohmann::ordered_json& out, JSONFault* fault) {
  return Parse(text, out, fault);
}
nlohmann::json ParseJSONOrDiscarded(std::string_view text) { return OrDiscarded<nlohmann::json>(text); }
nlohmann::ordered_json ParseOrderedJSONOrDiscarded(std::string_view text) {
  return OrDiscarded<nlohmann::ordered_json>(text);
}

}  // namespace utils
