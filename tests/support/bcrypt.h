// Command-line signatures for tests: the bcrypt hash of a text at the
// lowest cost, so that hashing takes milliseconds.
#pragma once

#include <crypt.h>

#include <string>

namespace testsupport {

inline std::string Bcrypt(const std::string& text) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt)) return "";
  crypt_data data{};
  const char* out = crypt_rn(text.c_str(), salt, &data, sizeof data);
  return out ? out : "";
}

}  // namespace testsupport
