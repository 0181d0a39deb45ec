// The slide-captcha generator: a master picture cut from one of a few
// backgrounds with a puzzle-piece hole in it, and the piece itself as a
// transparent tile, which the user drags horizontally into the hole.
//
// It is built once and only read afterwards; every Generate call works on
// its own pictures, so any number of threads may generate at once.
//
// The backgrounds were drawn once by cmd/captcha-backgrounds and are
// committed as JPEG files under images/; cmake/Embed.cmake builds them into
// the program. The generator keeps the JPEG texts and decodes one per
// captcha, since the decoded pictures would be held for good.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/server/service/auth/captcha/image.h"
#include "pkg/errcode/status.h"

namespace server::service::auth::captcha {

// Which way a side of a piece bulges: a tab out, a notch in, or straight.
enum class Side : uint8_t { kFlat, kOut, kIn };

// One puzzle-piece outline: its four sides, top, right, bottom, left.
struct ShapeSpec {
  Side top, right, bottom, left;
};
// The generator's own outlines.
const std::vector<ShapeSpec>& DefaultShapes();

// A piece drawn at one size: per pixel of its square, how much belongs to
// the piece (mask), to its outline (overlay) and to the shadow it casts
// outside itself, each 0..1.
struct PieceImage {
  int size = 0;
  std::vector<float> mask, overlay, shadow;
};
PieceImage DrawPiece(const ShapeSpec& shape, int size);

// The generator's settings.
struct SlideOptions {
  int width = 300, height = 220;        // master picture
  int min_tile = 60, max_tile = 70;     // piece square, pixels on a side
  int min_tile_x = 5, max_tile_x = 10;  // where the piece is first shown
  int gap = 10;                         // least room between that place and the hole
  int margin = 5;                       // least room between the hole and the edges
};

// Where the hole is and how the piece is shown.
struct Block {
  int X = 0, Y = 0;  // the hole's top left corner in the master picture
  int Width = 0, Height = 0;
  int Angle = 0;             // no rotation
  int TileX = 0, TileY = 0;  // where the piece is first drawn (TileY == Y)
};

struct SlideResult {
  Image master;  // RGB, width x height of the options
  Image tile;    // RGBA, Width x Height of the block
  Block block;
};

// A uniform draw from [lo, hi]; the generator's one source of chance.
using RandomInt = std::function<int(int lo, int hi)>;
// Draws from the cryptographic random source: the hole's place is the
// captcha's answer and must not be predictable.
int SecureRandomInt(int lo, int hi);

class SlideGenerator {
 public:
  // Fails when there is no background or shape, or a background is smaller
  // than the master picture, or the options leave no room for a hole.
  static errcode::Expected<SlideGenerator> New(std::vector<Image> backgrounds, const std::vector<ShapeSpec>& shapes,
                                               SlideOptions opts = {});
  // The same over JPEG texts that outlive the generator: each is decoded
  // here, to refuse a damaged or small one, and again for every captcha
  // drawn from it, so that the decoded pictures (half a megabyte each) do
  // not stay in memory between captchas.
  static errcode::Expected<SlideGenerator> NewFromJPEG(const std::vector<std::string_view>& jpegs,
                                                       const std::vector<ShapeSpec>& shapes, SlideOptions opts = {});

  errcode::Expected<SlideResult> Generate(const RandomInt& rnd = SecureRandomInt) const;

  const SlideOptions& options() const { return opts_; }

 private:
  SlideGenerator() = default;

  // A background held decoded, or as its JPEG text (then `picture` is empty).
  struct Background {
    int width = 0, height = 0, channels = 0;
    Image picture;
    std::string_view jpeg;
  };
  static errcode::Expected<SlideGenerator> Make(std::vector<Background> backgrounds,
                                                const std::vector<ShapeSpec>& shapes, SlideOptions opts);

  SlideOptions opts_;
  std::vector<Background> backgrounds_;
  // A piece is drawn for each captcha: that costs less than encoding the
  // pictures, while every shape drawn ahead at every size would stay in
  // memory for good (over 2 MB).
  std::vector<ShapeSpec> shapes_;
};

}  // namespace server::service::auth::captcha
