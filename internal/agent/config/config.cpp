/*
 * Turns a YAML, JSON or TOML file into the agent's Config. Load has ReadDocument choose a parser
 * by extension and bring JSON and TOML into a YAML tree, from which the shared decoder fills a
 * record. Syntax errors, missing keys and rejected server settings come back as a failed Status,
 * and the caller's record changes only once all of these checks have passed.
 */
#include "internal/agent/config/config.h"

#include <cpptoml.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/utils/json_parse.h"

namespace agent::config {

using errcode::Expected;
using errcode::Status;

namespace {

// JSON and TOML documents become YAML trees so one decoder serves all three.
YAML::Node FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      YAML::Node n(YAML::NodeType::Map);
      for (const auto& [k, v] : j.items()) n[k] = FromJSON(v);
      return n;
    }
    case nlohmann::json::value_t::array: {
      YAML::Node n(YAML::NodeType::Sequence);
      for (const auto& v : j) n.push_back(FromJSON(v));
      return n;
    }
    case nlohmann::json::value_t::null:
      return YAML::Node(YAML::NodeType::Null);
    case nlohmann::json::value_t::string:
      // Taken unquoted; the dump used below for numbers and booleans would put quotation marks
      // into the value.
      return YAML::Node(j.get<std::string>());
    default:
      return YAML::Node(j.dump());
  }
}

YAML::Node FromTOML(const std::shared_ptr<cpptoml::base>& b) {
  if (b->is_table()) {
    YAML::Node n(YAML::NodeType::Map);
    for (const auto& [k, v] : *b->as_table()) n[k] = FromTOML(v);
    return n;
  }
  if (b->is_array()) {
    YAML::Node n(YAML::NodeType::Sequence);
    for (const auto& v : b->as_array()->get()) n.push_back(FromTOML(v));
    return n;
  }
  // cpptoml keeps [[name]] tables in a type of their own, which is_array does not match.
  if (b->is_table_array()) {
    YAML::Node n(YAML::NodeType::Sequence);
    for (const auto& t : b->as_table_array()->get()) n.push_back(FromTOML(t));
    return n;
  }
  if (auto s = b->as<std::string>()) return YAML::Node(s->get());
  // Integers are tried before doubles because cpptoml also hands out an integer as a double, and a
  // large one would lose digits that way.
  if (auto i = b->as<int64_t>()) return YAML::Node(std::to_string(i->get()));
  if (auto d = b->as<double>()) return YAML::Node(fmt::format("{}", d->get()));
  if (auto t = b->as<bool>()) return YAML::Node(t->get() ? "true" : "false");
  std::ostringstream other;  // dates and times, as written
  cpptoml::toml_writer writer(other);
  b->accept(writer);
  return YAML::Node(other.str());
}

std::string Extension(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/etc/agent.d/config" has no extension,
  // while "/etc/Agent.YAML" gives ".yaml".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

Expected<YAML::Node> ReadDocument(const std::string& path) {
  std::string ext = Extension(path);
  if (ext != ".yaml" && ext != ".yml" && ext != ".json" && ext != ".toml")
    return Status::Failf("unrecognized file type: {}", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Failf("open {}: {}", path, std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  // The TOML and YAML parsers report bad syntax by throwing; the catch turns that into a Status,
  // so callers have one kind of failure to handle.
  try {
    if (ext == ".json") {
      // Through the one JSON entry point: its depth limit also keeps
      // FromJSON, which recurses once per level, within the stack.
      nlohmann::json j;
      if (auto st = utils::ParseJSON(text.str(), j); !st.Ok()) return st;
      return FromJSON(j);
    }
    if (ext == ".toml") {
      std::istringstream src(text.str());
      return FromTOML(cpptoml::parser(src).parse());
    }
    return YAML::Load(text.str());
  } catch (const std::exception& e) {
    return Status::Fail(e.what());
  }
}

}  // namespace

Status Load(const std::string& path, Config& out) {
  auto doc = ReadDocument(path);
  if (!doc.Ok()) return doc.Err();
  if (doc->IsNull()) *doc = YAML::Node(YAML::NodeType::Map);  // an empty file lacks every key
  // Decoding goes into a local record, so a failure further down leaves `out` as it was.
  Config c;
  std::vector<std::string> missing;
  if (auto st = ::config::DecodeDocument(*doc, c, &missing); !st.Ok()) return st;
  // Missing keys are gathered first so that one message names them all: field "a" is not set, or
  // fields "a", "b" are not set.
  if (!missing.empty()) {
    std::string keys;
    for (const auto& m : missing) keys += (keys.empty() ? "" : ", ") + ("\"" + m + "\"");
    return Status::Failf("{} {} not set", missing.size() == 1 ? "field " + keys : "fields " + keys,
                         missing.size() == 1 ? "is" : "are");
  }
  if (auto st = c.RpcServerConf.Validate(); !st.Ok()) return st;
  out = std::move(c);
  return {};
}

}  // namespace agent::config
