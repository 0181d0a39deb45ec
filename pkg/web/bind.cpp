/*
 * Turns a request's body or query into JSON and applies the comma-separated rules that record
 * fields carry. The templates in bind.h use it at both ends: BindJSON gets its value from
 * ParseBodyOnce and BindQuery from QueryJSON, and after decoding the validator passes each ruled
 * field's measurements to CheckRules. The parsed body is kept in the request's Context for later
 * steps, while custom rules sit in one process-wide map that RegisterValidation writes and
 * CheckRules reads.
 */
#include "pkg/web/bind.h"

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "pkg/utils/utils.h"
#include "pkg/web/escape.h"
#include "pkg/web/web.h"

namespace web {

namespace {

std::shared_mutex rules_mu;
std::map<std::string, ValidationRule, std::less<>>& CustomRules() {  // guarded by rules_mu
  static std::map<std::string, ValidationRule, std::less<>> rules;
  return rules;
}

// The whole text must be a number: "3x", " 3" and "" all give nullopt.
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

errcode::Status ParseJSON(std::string_view text, nlohmann::json& out) { return utils::ParseJSON(text, out); }

namespace {
constexpr char kParsedBodyKey[] = "web.body.parsed";
}  // namespace

std::shared_ptr<const ParsedBody> ParseBodyOnce(Context& c) {
  if (const auto* kept = c.Get<std::shared_ptr<const ParsedBody>>(kParsedBodyKey)) return *kept;
  auto parsed = std::make_shared<ParsedBody>();
  if (auto body = c.Body(); !body) {
    parsed->err = body.Err();
  } else {
    parsed->read = true;
    parsed->size = body->size();
    auto j = std::make_shared<nlohmann::json>();
    parsed->err = utils::ParseJSON(*body, *j, &parsed->fault);
    if (parsed->err.Ok()) {
      parsed->value = std::move(j);
    } else if (parsed->fault.bad_utf8) {
      // Refused all the same; the audit trail records the request with
      // U+FFFD in place of what is not UTF-8.
      auto repaired = std::make_shared<nlohmann::json>();
      // Only the value is filled in; err keeps the first parse's failure, and BindJSON looks at
      // err first, so no handler binds the repaired text.
      if (utils::ParseJSON(utils::ToValidUTF8(*body), *repaired).Ok()) parsed->value = std::move(repaired);
    }
  }
  std::shared_ptr<const ParsedBody> out = std::move(parsed);
  // On an I/O thread a body still on its way cannot be read; the request
  // may go on to a worker, which reads it then.
  if (out->read || c.MayBlock()) c.Set(kParsedBodyKey, out);
  return out;
}

// For a=1&a=2&a=3 the key holds "1", then ["1","2"], then ["1","2","3"]. Values stay texts, which
// is why BindQuery decodes with `text` set.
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

// Counts the bytes that are not UTF-8 continuations (10xxxxxx): "é中" has 5 bytes and counts 2.
size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

// Rules run from left to right and the first failed one ends the field: an empty text under
// "required,min=8" reports only "required". Order matters for omitempty, which skips just the
// rules after it.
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
    // The list was split at commas before this, so a parameter cannot contain one.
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
        // A value without a word, such as a flag, a fraction or a list, matches nothing and fails.
        ok = m.word && *m.word == w;
      }
      if (!ok) return fail(name);
      continue;
    }
    // Names with the same meaning share a code: 0 at least, 1 at most, 2 equal, 3 above, 4 below.
    // For min=3 on "ab" the size is 2, and 2 >= 3 fails.
    static const std::map<std::string_view, int> kCompare = {{"min", 0}, {"gte", 0}, {"max", 1}, {"lte", 1},
                                                             {"len", 2}, {"eq", 2},  {"gt", 3},  {"lt", 4}};
    if (auto it = kCompare.find(name); it != kCompare.end()) {
      auto limit = Number(param);
      // A limit that is no number, or a value without a size such as a flag, fails the rule
      // instead of skipping it.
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
    // Copied under the shared lock and called after its release, so a slow rule does not hold up
    // registration and a rule may itself take the lock.
    ValidationRule custom;
    {
      std::shared_lock lock(rules_mu);
      auto it = CustomRules().find(name);
      if (it != CustomRules().end()) custom = it->second;
    }
    // An unknown name is reported, but the field's remaining rules still run.
    if (!custom) {
      out.push_back(fmt::format("Undefined validation function '{}' on field '{}'", name, key));
      continue;
    }
    if (!custom(m.value)) return fail(name);
  }
}

}  // namespace bind_detail

}  // namespace web
