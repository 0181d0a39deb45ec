// Base64 in the two alphabets the system meets: the standard one of
// configuration values and Basic credentials, and the URL-safe one of
// tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace utils {

enum class Base64Alphabet { kStd, kURL };

// `pad` adds "=" up to a multiple of four characters.
std::string Base64Encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::kStd, bool pad = true);

// Strict decoding: every character from the alphabet, and with `padded`
// exactly the padding a full encoding has; without it, trailing "=" are
// ignored.
// nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStd,
                                        bool padded = true);

}  // namespace utils
