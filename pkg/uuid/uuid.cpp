/*
 * Wraps libuuid's C calls around a 16-byte array: generating and parsing fill it in place, and
 * unparsing turns it back into text.
 */
#include "pkg/uuid/uuid.h"

#include <uuid/uuid.h>

namespace uuid {

UUID UUID::New() {
  UUID u;
  uuid_generate_random(u.bytes_.data());
  return u;
}

errcode::Expected<UUID> UUID::Parse(std::string_view text) {
  // uuid_parse reads a NUL-terminated text of exactly 36 characters.
  if (text.size() != 36) return errcode::Status::Failf("invalid UUID length: {}", text.size());
  std::string copy(text);
  UUID u;
  if (uuid_parse(copy.c_str(), u.bytes_.data()) != 0) return errcode::Status::Failf("invalid UUID format: {}", copy);
  return u;
}

std::string UUID::String() const {
  // 36 characters plus the NUL that uuid_unparse_lower writes, which the result leaves out.
  char out[37];
  uuid_unparse_lower(bytes_.data(), out);
  return std::string(out, 36);
}

bool UUID::IsZero() const {
  for (uint8_t b : bytes_)
    if (b != 0) return false;
  return true;
}

}  // namespace uuid
