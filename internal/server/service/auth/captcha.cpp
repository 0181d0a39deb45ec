/*
 * Makes slide captchas and checks the positions sent back for them. One process-wide generator is
 * built on first use from the built-in backgrounds; GetCaptcha draws from it, encodes both
 * pictures as data URIs and leaves the expected position as "x,y" text in Answer. Verify works
 * only on its two arguments, not on the receiver's Answer, so the caller has to keep that text and
 * pass it back in the same format.
 */
#include "internal/server/service/auth/captcha.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/server/service/auth/captcha/slide.h"
#include "pkg/utils/utils.h"

namespace server::service::auth {

using errcode::Expected;
using errcode::Status;

namespace {

constexpr int kBackgrounds = 5;
constexpr int kTolerance = 4;  // pixels either way in x

Expected<captcha::SlideGenerator> BuildGenerator() {
  // The pictures are built into the program: the generator keeps them as
  // they are and decodes one for each captcha.
  std::vector<std::string_view> backgrounds;
  for (int i = 1; i <= kBackgrounds; ++i) {
    std::string name = fmt::format("captcha/images/image-{}.jpg", i);
    auto data = BuiltinFile(name);
    if (!data) return Status::Failf("{}: no such built-in file", name);
    backgrounds.push_back(*data);
  }
  return captcha::SlideGenerator::NewFromJPEG(backgrounds, captcha::DefaultShapes());
}

// The one generator of the process, made on first use and read-only after.
const Expected<captcha::SlideGenerator>& Generator() {
  // A failed build is kept as well: later calls get the same error and do not try again.
  static const Expected<captcha::SlideGenerator> slideBasicCapt = BuildGenerator();
  return slideBasicCapt;
}

std::string DataURI(std::string_view mime, const std::string& data) {
  std::string out = fmt::format("data:{};base64,", mime);
  size_t prefix = out.size();
  // Base64 turns each started group of 3 bytes into 4 characters; the extra byte is for the NUL
  // that EVP_EncodeBlock appends. 4 bytes of data need 8 + 1, and the resize to n cuts the NUL off
  // again.
  out.resize(prefix + 4 * ((data.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + prefix),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(prefix + static_cast<size_t>(n));
  return out;
}

// A decimal integer with an optional sign and nothing else; 0 otherwise.
int64_t WholeNumber(std::string_view s) {
  // from_chars accepts a minus sign but no plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || s == "-") return 0;
  return v;
}

}  // namespace

Status InitCaptcha() { return Generator().Err(); }

Status SlideCaptcha::GetCaptcha() {
  const auto& gen = Generator();
  if (!gen) return gen.Err();
  auto made = gen->Generate();
  if (!made) return made.Err();
  if (made->block.Width <= 0) return Status::Fail("GetCaptcha error");
  auto jpeg = captcha::EncodeJPEG(made->master, 100);
  if (!jpeg) return jpeg.Err();
  auto png = captcha::EncodePNG(made->tile);
  if (!png) return png.Err();
  const captcha::Block& b = made->block;
  // The receiver is changed only from here on, so a failed drawing or encoding leaves its earlier
  // contents.
  Answer = fmt::format("{},{}", b.X, b.Y);
  Key = utils::RandStr(64);
  Data = SlideCaptchaData{};
  Data.ImageBase64 = DataURI("image/jpeg", *jpeg);
  Data.TileBase64 = DataURI("image/png", *png);
  Data.TileWidth = b.Width;
  Data.TileHeight = b.Height;
  Data.TileX = b.TileX;
  Data.TileY = b.TileY;
  return Status::OK();
}

Status SlideCaptcha::Verify(std::string_view stored, std::string_view given) const {
  auto comma = given.find(',');
  if (comma == std::string_view::npos || given.find(',', comma + 1) != std::string_view::npos)
    return Status::Fail("captcha not match");
  int64_t x = WholeNumber(given.substr(0, comma)), y = WholeNumber(given.substr(comma + 1));
  // No picture is that large; and x ± 4 must not overflow.
  constexpr int64_t kFar = int64_t(1) << 40;
  if (x > kFar || x < -kFar) return Status::Fail("captcha not match");
  // Compares texts, so `stored` is never parsed: given "117,40" tries "113,40" to "121,40" and
  // meets a stored "120,40". Rebuilding the text also evens out spellings such as "+117,040".
  for (int64_t cand = x - kTolerance; cand <= x + kTolerance; ++cand)
    if (fmt::format("{},{}", cand, y) == stored) return Status::OK();
  return Status::Fail("captcha not match");
}

}  // namespace server::service::auth
