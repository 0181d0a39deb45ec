// Raster pictures for the slide captcha: 8-bit RGB or RGBA pixels in rows,
// and the three codecs the captcha needs (JPEG in and out, PNG out).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errcode/status.h"

namespace server::service::auth::captcha {

struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;             // 3 (RGB) or 4 (RGBA)
  std::vector<uint8_t> pixels;  // rows top to bottom, no padding

  Image() = default;
  Image(int w, int h, int ch) : width(w), height(h), channels(ch), pixels(size_t(w) * h * ch) {}
  uint8_t* At(int x, int y) { return &pixels[(size_t(y) * width + x) * channels]; }
  const uint8_t* At(int x, int y) const { return &pixels[(size_t(y) * width + x) * channels]; }
};

// Decodes a JPEG into RGB; a picture that is damaged anywhere fails rather
// than decoding partly.
errcode::Expected<Image> DecodeJPEG(std::string_view data);
// Encodes an RGB picture as a baseline JPEG of the given quality (1-100).
errcode::Expected<std::string> EncodeJPEG(const Image& rgb, int quality);
// Encodes an RGBA picture as a PNG with its alpha channel.
errcode::Expected<std::string> EncodePNG(const Image& rgba);

}  // namespace server::service::auth::captcha
