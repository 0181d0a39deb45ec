// 128-bit identifiers in the canonical 36-character form, lower case with
// hyphens. New ones are random (version 4) from libuuid.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errcode/status.h"

namespace uuid {

class UUID {
 public:
  UUID() = default;  // all zero
  explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random version-4 identifier.
  static UUID New();
  // The canonical form, either case; anything else is refused.
  static errcode::Expected<UUID> Parse(std::string_view text);

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
  std::string String() const;
  bool IsZero() const;
  // The version nibble (4 for New()).
  int Version() const { return bytes_[6] >> 4; }
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  bool operator==(const UUID&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace uuid
