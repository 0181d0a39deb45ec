/*
 * Converts bytes to and from Base64 text in the standard or the URL alphabet. Both directions work
 * through 6-bit groups, and Value inverts the tables that Base64Encode reads. Malformed text gives
 * nullopt, never a partial result.
 */
#include "pkg/utils/base64.h"

#include <cstdint>

namespace utils {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Value(char ch, Base64Alphabet alphabet) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  const char* letters = alphabet == Base64Alphabet::kStd ? kStd : kURL;
  if (ch == letters[62]) return 62;
  if (ch == letters[63]) return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool pad) {
  const char* letters = alphabet == Base64Alphabet::kStd ? kStd : kURL;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += letters[(v >> s) & 63];
  }
  // One leftover byte becomes two letters and two become three: "M" gives TQ, or TQ== with
  // padding.
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += letters[(v >> 18) & 63];
    out += letters[(v >> 12) & 63];
    if (rest == 2) out += letters[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, bool padded) {
  if (padded && text.size() % 4 != 0) return std::nullopt;
  size_t pads = 0;
  // Padded text loses at most two '=', so a third one fails in Value; unpadded text may end in any
  // number.
  while (!text.empty() && text.back() == '=' && (!padded || pads < 2)) {
    text.remove_suffix(1);
    ++pads;
  }
  // One leftover letter carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = Value(ch, alphabet);
    if (v < 0) return std::nullopt;
    // Older bits may overflow out of acc, since at most 6 of them are still unwritten here.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace utils
