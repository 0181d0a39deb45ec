// The slide captcha of the login form: a picture with a puzzle-piece hole
// and the piece, which the user drags into the hole. The right position is
// kept on the server under a random key; the login accepts a position at
// most 4 pixels off horizontally and exact vertically.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/errcode/status.h"

namespace server::service::auth {

// What the browser receives, apart from the key.
struct SlideCaptchaData {
  std::string Key;          // "key": left empty; the key travels in SlideCaptcha
  std::string ImageBase64;  // "image_base64": data URI of the master picture, JPEG of quality 100
  std::string TileBase64;   // "tile_base64": data URI of the piece, PNG with alpha
  int TileWidth = 0;        // "tile_width"
  int TileHeight = 0;       // "tile_height"
  int TileX = 0;            // "tile_x": where the piece is first drawn
  int TileY = 0;            // "tile_y": equals the hole's y
};

struct SlideCaptcha {
  SlideCaptchaData Data;
  std::string Key;     // 64 characters of RandStr
  std::string Answer;  // the hole's position, "x,y"

  // Generates a new captcha into the receiver.
  errcode::Status GetCaptcha();
  // OK when `given` ("x,y") is within 4 pixels of `stored` in x and equal
  // in y; otherwise "captcha not match". A part that is not a whole number
  // counts as 0.
  errcode::Status Verify(std::string_view stored, std::string_view given) const;
};

// Prepares the generator from the five built-in backgrounds. The first call
// decodes them; later calls return its outcome. Start-up calls it before
// anything else, because a server that cannot draw captchas cannot log
// anybody in.
errcode::Status InitCaptcha();

// The built-in file of that name ("captcha/images/image-1.jpg"); nullopt
// when there is none. Defined by the embedded-files source of the build.
std::optional<std::string_view> BuiltinFile(std::string_view name);

}  // namespace server::service::auth
