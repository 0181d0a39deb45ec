#include "pkg/web/bind.h"

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "pkg/web/escape.h"
#include "pkg/web/web.h"

namespace web {

namespace {

std::shared_mutex rules_mu;
std::map<std::string, ValidationRule, std::less<>>& CustomRules() {  // guarded by rules_mu
  static std::map<std::string, ValidationRule, std::less<>> rules;
  return rules;
}

std::optional<double> Number(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void RegisterValidation(std::string name, ValidationRule rule) {
  std::unique_lock lock(rules_mu);
  CustomRules()[std::move(name)] = std::move(rule);
}

namespace {

// Counted before parsing, so a small body of brackets never reaches the
// recursive parts of the JSON library.
bool TooDeep(std::string_view text) {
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
      if (++depth > kMaxJSONDepth) return true;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

errcode::Status ParseJSON(std::string_view text, nlohmann::json& out) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return errcode::Status::Fail("EOF");
  if (TooDeep(text)) return errcode::Status::Fail("exceeded max depth");
  try {
    out = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": the bracket is noise.
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    return errcode::Status::Fail(std::string(what));
  }
  return {};
}

errcode::Expected<nlohmann::json> BodyJSON(Context& c) {
  auto body = c.Body();
  if (!body) return body.Err();
  nlohmann::json j;
  if (auto st = ParseJSON(*body, j); !st.Ok()) return st;
  return j;
}

nlohmann::json QueryJSON(const Context& c) {
  nlohmann::json j = nlohmann::json::object();
  for (auto& [k, v] : c.QueryPairs()) {
    auto it = j.find(k);
    if (it == j.end()) {
      j[k] = v;
    } else if (it->is_array()) {
      it->push_back(v);
    } else {
      *it = nlohmann::json::array({*it, v});
    }
  }
  return j;
}

namespace bind_detail {

errcode::Status TypeError(const Json& j, std::string_view path, std::string_view want) {
  if (path.empty())
    return errcode::Status::Failf("json: cannot unmarshal {} into a value of type {}", j.type_name(), want);
  return errcode::Status::Failf("json: cannot unmarshal {} into field {} of type {}", j.type_name(), path, want);
}

bool KeyMatches(std::string_view have, std::string_view want) { return EqualFold(have, want); }

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

void CheckRules(std::string_view path, std::string_view key, std::string_view rules, const Measured& m,
                std::vector<std::string>& out) {
  auto fail = [&](std::string_view tag) {
    out.push_back(fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", path, key, tag));
  };
  while (!rules.empty()) {
    auto comma = rules.find(',');
    std::string_view rule = rules.substr(0, comma);
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    if (rule.empty()) continue;
    auto eq = rule.find('=');
    std::string_view name = rule.substr(0, eq);
    std::string_view param = eq == std::string_view::npos ? std::string_view() : rule.substr(eq + 1);

    if (name == "omitempty") {
      if (m.zero) return;
      continue;
    }
    if (name == "required") {
      if (m.zero) return fail(name);  // the other rules would only repeat it
      continue;
    }
    if (name == "oneof") {
      bool ok = false;
      std::string_view words = param;
      while (!words.empty() && !ok) {
        auto sp = words.find(' ');
        std::string_view w = words.substr(0, sp);
        words = sp == std::string_view::npos ? std::string_view() : words.substr(sp + 1);
        ok = m.word && *m.word == w;
      }
      if (!ok) return fail(name);
      continue;
    }
    static const std::map<std::string_view, int> kCompare = {{"min", 0}, {"gte", 0}, {"max", 1}, {"lte", 1},
                                                             {"len", 2}, {"eq", 2},  {"gt", 3},  {"lt", 4}};
    if (auto it = kCompare.find(name); it != kCompare.end()) {
      auto limit = Number(param);
      if (!limit || !m.has_size) return fail(name);
      double v = m.size;
      bool ok = it->second == 0   ? v >= *limit
                : it->second == 1 ? v <= *limit
                : it->second == 2 ? v == *limit
                : it->second == 3 ? v > *limit
                                  : v < *limit;
      if (!ok) return fail(name);
      continue;
    }
    ValidationRule custom;
    {
      std::shared_lock lock(rules_mu);
      auto it = CustomRules().find(name);
      if (it != CustomRules().end()) custom = it->second;
    }
    if (!custom) {
      out.push_back(fmt::format("Undefined validation function '{}' on field '{}'", name, key));
      continue;
    }
    if (!custom(m.value)) return fail(name);
  }
}

}  // namespace bind_detail

}  // namespace web
