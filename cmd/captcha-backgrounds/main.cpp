// Draws the five built-in backgrounds of the slide captcha: soft gradients
// with translucent shapes, from a fixed seed, so that running it again gives
// the same pictures. Its output is committed under
// internal/server/service/auth/captcha/images; the server embeds those files.
//
//   captcha_backgrounds <output directory>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "internal/server/service/auth/captcha/image.h"

namespace {

using server::service::auth::captcha::Image;

// Side of the square picture in pixels. Gradient writes every pixel up to this bound without a
// check of its own, so the image must be at least this large both ways.
constexpr int kSize = 420;
constexpr int kCount = 5;
constexpr uint32_t kSeed = 20240501;
constexpr int kQuality = 90;

struct Rgb {
  double r, g, b;
};

// Our own mapping from the engine's numbers, whose sequence the standard
// fixes; the library's distributions may differ between versions.
class Dice {
 public:
  explicit Dice(uint32_t seed) : engine_(seed) {}
  // Both ends count: Int(0, 3) takes the remainder by 4 and gives 0 to 3; Int(-40, 420) gives -40
  // plus 0 to 460.
  int Int(int lo, int hi) { return lo + int(engine_() % uint32_t(hi - lo + 1)); }
  // The divisor is 2^32, one more than the engine's largest number, so the fraction stays below 1.
  double Real(double lo, double hi) { return lo + (hi - lo) * (engine_() / 4294967296.0); }
  Rgb Color(int lo = 30, int hi = 230) { return {double(Int(lo, hi)), double(Int(lo, hi)), double(Int(lo, hi))}; }

 private:
  std::mt19937 engine_;
};

// Mixes a colour into one pixel and clips for the shapes, which may pass coordinates outside the
// picture. The result lies between the old and the new value: 100 under 200 at opacity 0.25 gives
// 125.
void Blend(Image& img, int x, int y, const Rgb& c, double a) {
  if (x < 0 || y < 0 || x >= img.width || y >= img.height || a <= 0) return;
  uint8_t* p = img.At(x, y);
  a = std::min(a, 1.0);
  p[0] = uint8_t(std::lround(p[0] * (1 - a) + c.r * a));
  p[1] = uint8_t(std::lround(p[1] * (1 - a) + c.g * a));
  p[2] = uint8_t(std::lround(p[2] * (1 - a) + c.b * a));
}

void Gradient(Image& img, Dice& d) {
  Rgb from = d.Color(), to = d.Color();
  double angle = d.Real(0, 2 * M_PI), cx = std::cos(angle), cy = std::sin(angle);
  // The corners project to at most half this span on either side of the centre, so t stays within
  // 0 to 1 at any angle and the channels need no clamp. At angle 0, x = 0 gives 0 and x = 210
  // gives 0.5.
  double span = kSize * (std::abs(cx) + std::abs(cy));
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      double t = ((x - kSize / 2.0) * cx + (y - kSize / 2.0) * cy) / span + 0.5;
      uint8_t* p = img.At(x, y);
      p[0] = uint8_t(std::lround(from.r + (to.r - from.r) * t));
      p[1] = uint8_t(std::lround(from.g + (to.g - from.g) * t));
      p[2] = uint8_t(std::lround(from.b + (to.b - from.b) * t));
    }
}

// A disc (or a ring when `ring` is above 0) with a soft one-pixel edge.
void Disc(Image& img, double cx, double cy, double r, double ring, const Rgb& c, double a) {
  for (int y = int(cy - r) - 1; y <= int(cy + r) + 1; ++y)
    for (int x = int(cx - r) - 1; x <= int(cx + r) + 1; ++x) {
      double dist = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      // Falls from 1 to 0 across the rim: with r = 10, a pixel centre at distance 9.5 is covered
      // fully, at 10 by half, at 10.5 not at all.
      double cover = std::clamp(r - dist + 0.5, 0.0, 1.0);
      // The hole's rim is the same ramp reversed, at r - ring.
      if (ring > 0) cover = std::min(cover, std::clamp(dist - (r - ring) + 0.5, 0.0, 1.0));
      Blend(img, x, y, c, a * cover);
    }
}

void Rect(Image& img, int x0, int y0, int w, int h, const Rgb& c, double a) {
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) Blend(img, x, y, c, a);
}

void Triangle(Image& img, double ax, double ay, double bx, double by, double cx, double cy, const Rgb& c, double a) {
  auto edge = [](double x0, double y0, double x1, double y1, double x, double y) {
    return (x1 - x0) * (y - y0) - (y1 - y0) * (x - x0);
  };
  int minx = int(std::min({ax, bx, cx})), maxx = int(std::max({ax, bx, cx}));
  int miny = int(std::min({ay, by, cy})), maxy = int(std::max({ay, by, cy}));
  for (int y = miny; y <= maxy; ++y)
    for (int x = minx; x <= maxx; ++x) {
      double px = x + 0.5, py = y + 0.5;
      double e0 = edge(ax, ay, bx, by, px, py), e1 = edge(bx, by, cx, cy, px, py), e2 = edge(cx, cy, ax, ay, px, py);
      // The sign of an edge value tells on which side of that edge the pixel centre lies. The
      // random corners may run either way round, so three values of either sign count as inside.
      if ((e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0)) Blend(img, x, y, c, a);
    }
}

// A diagonal band of stripes across the whole picture.
void Stripes(Image& img, Dice& d) {
  Rgb c = d.Color(180, 255);
  double angle = d.Real(0, M_PI), period = d.Real(18, 40), a = d.Real(0.08, 0.18);
  double cx = std::cos(angle), cy = std::sin(angle);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      // The cosine is negative for angles past a quarter turn. Without the absolute value,
      // negative remainders would all pass the test below. A period of 20 gives stripes 7 pixels
      // wide.
      double t = std::fmod(std::abs(x * cx + y * cy), period) / period;
      if (t < 0.35) Blend(img, x, y, c, a);
    }
}

Image Draw(int index) {
  // A fresh engine per picture makes it independent of those drawn before. Within a picture,
  // adding or removing a draw shifts the numbers of everything after it.
  Dice d(kSeed + uint32_t(index));
  Image img(kSize, kSize, 3);
  // Has to come first, since it overwrites every pixel.
  Gradient(img, d);
  Stripes(img, d);
  for (int i = 0, n = d.Int(28, 40); i < n; ++i) {
    Rgb c = d.Color();
    double a = d.Real(0.25, 0.7);
    switch (d.Int(0, 3)) {
      case 0:
        Disc(img, d.Int(0, kSize), d.Int(0, kSize), d.Int(10, 70), 0, c, a);
        break;
      case 1:
        Disc(img, d.Int(0, kSize), d.Int(0, kSize), d.Int(20, 80), d.Int(4, 12), c, a);
        break;
      case 2:
        Rect(img, d.Int(-40, kSize), d.Int(-40, kSize), d.Int(20, 140), d.Int(20, 140), c, a);
        break;
      default: {
        double x = d.Int(0, kSize), y = d.Int(0, kSize);
        Triangle(img, x, y, x + d.Int(-90, 90), y + d.Int(-90, 90), x + d.Int(-90, 90), y + d.Int(-90, 90), c, a);
      }
    }
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  for (int i = 1; i <= kCount; ++i) {
    auto jpeg = server::service::auth::captcha::EncodeJPEG(Draw(i), kQuality);
    if (!jpeg) {
      std::fprintf(stderr, "image %d: %s\n", i, jpeg.Message().c_str());
      return 1;
    }
    std::string path = std::string(argv[1]) + "/image-" + std::to_string(i) + ".jpg";
    std::ofstream out(path, std::ios::binary);
    out.write(jpeg->data(), std::streamsize(jpeg->size()));
    // Catches a failed open or write as well, and the flush brings out errors on data still
    // buffered.
    if (!out.flush()) {
      std::fprintf(stderr, "%s: write failed\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
