#include "pkg/config/config.h"

#include <sys/stat.h>

namespace config {

ServerConfig Config;

using errcode::Status;

namespace {

// Reads a YAML file after the path rules shared by both programs' loaders.
errcode::Expected<YAML::Node> ReadYAML(const std::string& path) {
  auto slash = path.rfind('/');
  // A name without a directory is looked for where the program runs.
  std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st;
  if (dir.empty() || name.empty() || ::stat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Status::Fail(fmt::format("Config File \"{}\" Not Found in \"[{}]\"", name, dir));
  try {
    return YAML::LoadFile(dir + name);
  } catch (const YAML::Exception& e) {
    return Status::Fail(fmt::format("While parsing config: {}", e.what()));
  }
}

}  // namespace

Status Load(const std::string& path, ServerConfig& out) {
  auto doc = ReadYAML(path);
  if (!doc.Ok()) return doc.Err();
  ServerConfig c;
  if (doc->IsNull()) {  // an empty file decodes to the zero record
    out = std::move(c);
    return {};
  }
  if (auto st = DecodeDocument(*doc, c); !st.Ok()) return st.Wrap("decode config");
  out = std::move(c);
  return {};
}

Status Init(const std::string& path) {
  ServerConfig c;
  if (auto st = Load(path, c); !st.Ok()) return st;
  if (c.Token.SigningKey.empty())
    return Status::Fail("config: Token.SigningKey is empty; set a secret key for signing login tokens");
  if (c.Password.Salt.empty())
    return Status::Fail("config: Password.Salt is empty; set a secret salt for password digests");
  Config = std::move(c);
  return {};
}

}  // namespace config
