/*
 * Draws slide captchas: it crops a random part of a background, cuts a puzzle piece out of it as a
 * transparent tile and darkens the same place in the picture. Both factories build a list of
 * backgrounds and pass it to Make, which checks the options once so that the draws in Generate
 * have valid ranges. DrawPiece turns a shape into coverage maps, and Generate blends the tile and
 * the hole from the same maps, so they fit each other. Generate changes no member, and its chance
 * comes from the function it is given.
 */
#include "internal/server/service/auth/captcha/slide.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace server::service::auth::captcha {

using errcode::Expected;
using errcode::Status;

const std::vector<ShapeSpec>& DefaultShapes() {
  static const std::vector<ShapeSpec> shapes = {
      {Side::kOut, Side::kOut, Side::kIn, Side::kFlat},
      {Side::kIn, Side::kOut, Side::kOut, Side::kFlat},
      {Side::kOut, Side::kIn, Side::kOut, Side::kIn},
      {Side::kFlat, Side::kOut, Side::kIn, Side::kOut},
  };
  return shapes;
}

namespace {

constexpr int kSupersample = 4;  // per axis, for smooth edges

// Whether a point lies on the piece: the body square, with each side's tab
// added or its notch cut out. A tab's circle sits a little beyond its side
// so that the piece narrows into a neck, as puzzle pieces do.
struct Outline {
  ShapeSpec shape;
  double size, radius, pad;

  // Tabs win over notches: a point in a tab returns at once, while a notch is only noted until all
  // sides are seen. At size 60 the radius is 7.2 and pad 12.36, so a top tab is centred at (30,
  // 10.2). The point (30, 4) is 6.2 away and inside, though it lies above the body. A top notch is
  // centred at (30, 14.52) and removes (30, 20), which is 5.48 away.
  bool Inside(double x, double y) const {
    bool in_body = x >= pad && x <= size - pad && y >= pad && y <= size - pad;
    double mid = size / 2, shift = 0.3 * radius;
    struct Tab {
      Side side;
      double cx, cy, nx, ny;  // centre on the side, outward direction
    } tabs[] = {
        {shape.top, mid, pad, 0, -1},
        {shape.right, size - pad, mid, 1, 0},
        {shape.bottom, mid, size - pad, 0, 1},
        {shape.left, pad, mid, -1, 0},
    };
    bool notched = false;
    for (const auto& t : tabs) {
      if (t.side == Side::kFlat) continue;
      double dir = t.side == Side::kOut ? shift : -shift;
      double dx = x - (t.cx + t.nx * dir), dy = y - (t.cy + t.ny * dir);
      if (dx * dx + dy * dy > radius * radius) continue;
      if (t.side == Side::kOut) return true;
      notched = true;
    }
    return in_body && !notched;
  }
};

// Pixels beyond the square count as empty, so erosion and blur need no special case at the
// borders.
float At(const std::vector<float>& a, int size, int x, int y) {
  if (x < 0 || y < 0 || x >= size || y >= size) return 0;
  return a[size_t(y) * size + x];
}

uint8_t ToByte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

PieceImage DrawPiece(const ShapeSpec& shape, int size) {
  PieceImage p;
  p.size = size;
  const size_t n = size_t(size) * size;
  p.mask.assign(n, 0);
  p.overlay.assign(n, 0);
  p.shadow.assign(n, 0);
  double radius = 0.12 * size;
  // A tab reaches 0.3 + 1 = 1.3 radii beyond its side, so this pad leaves 3 pixels between the
  // tab's tip and the edge of the square, where the shadow can show.
  Outline outline{shape, double(size), radius, 1.3 * radius + 3};
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      int hits = 0;
      for (int j = 0; j < kSupersample; ++j)
        for (int i = 0; i < kSupersample; ++i)
          hits += outline.Inside(x + (i + 0.5) / kSupersample, y + (j + 0.5) / kSupersample);
      // Coverage is the share of the 16 sample points that lie inside: 8 hits give 0.5.
      p.mask[size_t(y) * size + x] = float(hits) / (kSupersample * kSupersample);
    }
  // The outline is what erosion by one pixel takes away; the shadow is the
  // piece blurred and moved down and right, seen only outside the piece.
  constexpr int kBlur = 2, kShadowDx = 1, kShadowDy = 2;
  constexpr float kShadowStrength = 0.6f;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      float m = At(p.mask, size, x, y), eroded = m, blur = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) eroded = std::min(eroded, At(p.mask, size, x + dx, y + dy));
      for (int dy = -kBlur; dy <= kBlur; ++dy)
        for (int dx = -kBlur; dx <= kBlur; ++dx) blur += At(p.mask, size, x - kShadowDx + dx, y - kShadowDy + dy);
      blur /= float((2 * kBlur + 1) * (2 * kBlur + 1));
      size_t k = size_t(y) * size + x;
      p.overlay[k] = std::max(0.0f, m - eroded);
      // The factor 1 - m removes the shadow where the piece is solid and fades it in across the
      // smooth edge.
      p.shadow[k] = kShadowStrength * blur * (1 - m);
    }
  return p;
}

int SecureRandomInt(int lo, int hi) {
  if (hi <= lo) return lo;
  // Widened to 64 bits first, because the full int range holds 2^32 values and would overflow an
  // int.
  const uint64_t range = uint64_t(int64_t(hi) - lo) + 1;
  // Values at or above the largest multiple of range are drawn again. For [-2, 3] the range is 6
  // and 2^32 % 6 is 4, so the top four values are rejected; a draw of 7 then gives -2 + 7 % 6 =
  // -1.
  const uint64_t limit = (uint64_t(1) << 32) - ((uint64_t(1) << 32) % range);  // no modulo bias
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();  // no entropy: never guess
    if (v < limit) return static_cast<int>(lo + int64_t(v % range));
  }
}

Expected<SlideGenerator> SlideGenerator::New(std::vector<Image> backgrounds, const std::vector<ShapeSpec>& shapes,
                                             SlideOptions opts) {
  std::vector<Background> held;
  for (auto& img : backgrounds) held.push_back({img.width, img.height, img.channels, std::move(img), {}});
  return Make(std::move(held), shapes, opts);
}

Expected<SlideGenerator> SlideGenerator::NewFromJPEG(const std::vector<std::string_view>& jpegs,
                                                     const std::vector<ShapeSpec>& shapes, SlideOptions opts) {
  std::vector<Background> held;
  for (size_t i = 0; i < jpegs.size(); ++i) {
    // The decoded picture is dropped after each round; only its dimensions and the view of the
    // text are kept. Empty text fails here, so an empty jpeg field means that the picture itself
    // is held.
    auto img = DecodeJPEG(jpegs[i]);
    if (!img) return img.Err().Wrap(fmt::format("slide captcha: background {}", i + 1));
    held.push_back({img->width, img->height, img->channels, {}, jpegs[i]});
  }
  return Make(std::move(held), shapes, opts);
}

Expected<SlideGenerator> SlideGenerator::Make(std::vector<Background> backgrounds, const std::vector<ShapeSpec>& shapes,
                                              SlideOptions opts) {
  if (backgrounds.empty()) return Status::Fail("slide captcha: no background images");
  if (shapes.empty()) return Status::Fail("slide captcha: no piece shapes");
  for (size_t i = 0; i < backgrounds.size(); ++i) {
    const Background& bg = backgrounds[i];
    if (bg.channels != 3 || bg.width < opts.width || bg.height < opts.height)
      return Status::Failf("slide captcha: background {} is {}x{}, smaller than the {}x{} picture", i + 1, bg.width,
                           bg.height, opts.width, opts.height);
  }
  // Tested with the largest piece at its rightmost start, so every smaller draw also leaves a
  // range with lo <= hi. The defaults need 10 + 70 + 10 = 90 to be at most 300 - 70 - 5 = 225; a
  // width of 150 leaves only 75 and is refused.
  if (opts.min_tile <= 0 || opts.min_tile > opts.max_tile || opts.min_tile_x < 0 || opts.min_tile_x > opts.max_tile_x ||
      opts.max_tile_x + opts.max_tile + opts.gap > opts.width - opts.max_tile - opts.margin ||
      opts.margin > opts.height - opts.max_tile - opts.margin)
    return Status::Fail("slide captcha: the picture leaves no room for the piece");
  SlideGenerator g;
  g.opts_ = opts;
  g.backgrounds_ = std::move(backgrounds);
  g.shapes_ = shapes;
  return g;
}

Expected<SlideResult> SlideGenerator::Generate(const RandomInt& rnd) const {
  const int w = opts_.width, h = opts_.height;
  // The order of the draws is fixed: background, crop x, crop y, size, shape, tile x, hole x, hole
  // y. The tests script their numbers in this order, so moving a draw changes what each number
  // means.
  const Background& held = backgrounds_[size_t(rnd(0, int(backgrounds_.size()) - 1))];
  const int ox = rnd(0, held.width - w), oy = rnd(0, held.height - h);
  Image decoded;
  if (!held.jpeg.empty()) {
    auto img = DecodeJPEG(held.jpeg);
    if (!img) return img.Err();
    decoded = std::move(*img);
  }
  const Image& bg = held.jpeg.empty() ? held.picture : decoded;
  const int size = rnd(opts_.min_tile, opts_.max_tile);
  const PieceImage piece = DrawPiece(shapes_[size_t(rnd(0, int(shapes_.size()) - 1))], size);

  SlideResult r;
  Block& b = r.block;
  b.Width = b.Height = size;
  b.TileX = rnd(opts_.min_tile_x, opts_.max_tile_x);
  // Depends on the size and TileX already drawn: for 64 and 7 the hole starts between 81 and 231.
  b.X = rnd(b.TileX + size + opts_.gap, w - size - opts_.margin);
  b.Y = rnd(opts_.margin, h - size - opts_.margin);
  b.TileY = b.Y;
  if (b.X < 0 || b.Y < 0 || b.X + size > w || b.Y + size > h) return Status::Fail("slide captcha: piece outside");

  r.master = Image(w, h, 3);
  for (int y = 0; y < h; ++y) std::copy_n(bg.At(ox, oy + y), size_t(w) * 3, r.master.At(0, y));

  // The tile first, from the picture as it is; then the hole.
  constexpr double kOutline = 0.8, kHoleDark = 0.6, kHoleOutline = 0.5;
  r.tile = Image(size, size, 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      size_t k = size_t(y) * size + x;
      double m = piece.mask[k], o = piece.overlay[k], sh = piece.shadow[k];
      // PNG stores colour not multiplied by alpha, so the blend is divided by alpha below. With m
      // = 0.5 and sh = 0.2, alpha is 0.6 and the colour is lit * 0.833; pure shadow gives black.
      // Where alpha is 0 the division is skipped.
      double alpha = m + sh * (1 - m);  // the black shadow lies under the piece
      const uint8_t* src = r.master.At(b.X + x, b.Y + y);
      uint8_t* dst = r.tile.At(x, y);
      for (int c = 0; c < 3; ++c) {
        double lit = src[c] * (1 - o * kOutline) + 255 * o * kOutline;
        dst[c] = alpha > 0 ? ToByte(lit * m / alpha) : 0;
      }
      dst[3] = ToByte(alpha * 255);
    }
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      size_t k = size_t(y) * size + x;
      double m = piece.mask[k], o = piece.overlay[k];
      uint8_t* px = r.master.At(b.X + x, b.Y + y);
      for (int c = 0; c < 3; ++c) {
        // Darkening comes before the white outline, so the outline stays bright. A value of 200
        // with m = 1 and o = 0.5 becomes 80, then 80 * 0.75 + 63.75 = 123.75, stored as 124.
        double dark = px[c] * (1 - kHoleDark * m);
        px[c] = ToByte(dark * (1 - kHoleOutline * o) + 255 * kHoleOutline * o);
      }
    }
  return r;
}

}  // namespace server::service::auth::captcha
