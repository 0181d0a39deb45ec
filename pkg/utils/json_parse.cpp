#include "pkg/utils/json_parse.h"

#include <string>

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
