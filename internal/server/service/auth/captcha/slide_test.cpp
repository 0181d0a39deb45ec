// The generator on plain grey backgrounds, where every pixel it changed is
// visible: the hole and the piece must cover the same place.
#include "internal/server/service/auth/captcha/slide.h"

#include <set>

#include <gtest/gtest.h>

namespace server::service::auth::captcha {
namespace {

Image Grey(int w, int h, uint8_t v = 128) {
  Image img(w, h, 3);
  std::fill(img.pixels.begin(), img.pixels.end(), v);
  return img;
}

TEST(SlideTest, RefusesWhatItCannotDrawFrom) {
  struct Case {
    const char* name;
    std::vector<Image> backgrounds;
    std::vector<ShapeSpec> shapes;
    SlideOptions opts;
    const char* want;
  } cases[] = {
      {"no backgrounds", {}, DefaultShapes(), {}, "no background images"},
      {"no shapes", {Grey(420, 420)}, {}, {}, "no piece shapes"},
      {"small background", {Grey(420, 420), Grey(299, 420)}, DefaultShapes(), {}, "background 2 is 299x420"},
      {"no room", {Grey(420, 420)}, DefaultShapes(), {.width = 150}, "no room for the piece"},
  };
  for (auto& c : cases) {
    auto g = SlideGenerator::New(c.backgrounds, c.shapes, c.opts);
    ASSERT_FALSE(g.Ok()) << c.name;
    EXPECT_NE(g.Message().find(c.want), std::string::npos) << c.name << ": " << g.Message();
  }
}

TEST(SlideTest, HoleAndPieceCoverTheSamePlace) {
  auto g = SlideGenerator::New({Grey(420, 420)}, DefaultShapes());
  ASSERT_TRUE(g.Ok()) << g.Message();
  for (size_t shape = 0; shape < DefaultShapes().size(); ++shape) {
    // Draws in order: background, crop x, crop y, size, shape, tile x, hole x, hole y.
    std::vector<int> draws = {0, 10, 20, 64, int(shape), 7, 150, 60};
    size_t next = 0;
    auto r = g->Generate([&](int lo, int hi) {
      int v = draws.at(next++);
      EXPECT_GE(v, lo);
      EXPECT_LE(v, hi);
      return v;
    });
    ASSERT_TRUE(r.Ok()) << r.Message();
    const Block& b = r->block;
    EXPECT_EQ((std::vector<int>{b.X, b.Y, b.Width, b.Height, b.TileX, b.TileY, b.Angle}),
              (std::vector<int>{150, 60, 64, 64, 7, 60, 0}));
    ASSERT_EQ(r->master.width, 300);
    ASSERT_EQ(r->master.height, 220);
    ASSERT_EQ(r->tile.width, 64);
    ASSERT_EQ(r->tile.height, 64);
    ASSERT_EQ(r->tile.channels, 4);

    // Away from the hole the picture is untouched.
    for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {149, 60}, {214, 123}, {299, 219}})
      EXPECT_EQ(r->master.At(x, y)[0], 128) << x << "," << y;
    // Inside the outline the piece is the picture itself, opaque, exactly
    // where the hole is darkened; the corners of the tile are clear.
    int opaque = 0, dark = 0, both = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        const uint8_t* t = r->tile.At(x, y);
        bool solid = t[3] == 255 && t[0] == 128;
        bool hole = r->master.At(150 + x, 60 + y)[0] == 51;  // 128 darkened by 60 %
        opaque += solid;
        dark += hole;
        both += solid && hole;
      }
    EXPECT_GT(opaque, 600) << "shape " << shape;
    EXPECT_EQ(opaque, dark) << "shape " << shape;
    EXPECT_EQ(both, opaque) << "shape " << shape;
    EXPECT_EQ(r->tile.At(0, 0)[3], 0);
    EXPECT_EQ(r->tile.At(63, 0)[3], 0);
  }
}

// Kept as JPEG, a background is decoded for each captcha: the pictures are
// those of a generator that holds it decoded, and a damaged one is refused
// when the generator is made.
TEST(SlideTest, JPEGBackgroundsDrawWhatDecodedOnesDraw) {
  Image bg(420, 420, 3);
  for (size_t i = 0; i < bg.pixels.size(); ++i) bg.pixels[i] = uint8_t(i * 7 % 251);
  auto jpeg = EncodeJPEG(bg, 90);
  ASSERT_TRUE(jpeg.Ok()) << jpeg.Message();
  auto decoded = DecodeJPEG(*jpeg);
  ASSERT_TRUE(decoded.Ok()) << decoded.Message();
  auto held = SlideGenerator::New({*decoded}, DefaultShapes());
  auto kept = SlideGenerator::NewFromJPEG({*jpeg}, DefaultShapes());
  ASSERT_TRUE(held.Ok() && kept.Ok()) << held.Message() << kept.Message();
  for (int round = 0; round < 3; ++round) {
    std::vector<int> draws = {0, 10 * round, 20, 60 + 5 * round, round, 7, 150, 60};
    auto from = [&draws](size_t& next) { return [&draws, &next](int, int) { return draws.at(next++); }; };
    size_t a = 0, b = 0;
    auto want = held->Generate(from(a));
    auto got = kept->Generate(from(b));
    ASSERT_TRUE(want.Ok() && got.Ok()) << want.Message() << got.Message();
    EXPECT_EQ(got->master.pixels, want->master.pixels) << "round " << round;
    EXPECT_EQ(got->tile.pixels, want->tile.pixels) << "round " << round;
  }

  std::string damaged = jpeg->substr(0, jpeg->size() / 2);
  auto refused = SlideGenerator::NewFromJPEG({*jpeg, damaged}, DefaultShapes());
  ASSERT_FALSE(refused.Ok());
  EXPECT_NE(refused.Message().find("background 2"), std::string::npos) << refused.Message();
}

TEST(SlideTest, RandomPlacesStayInsideThePicture) {
  auto g = SlideGenerator::New({Grey(420, 420), Grey(300, 220, 90)}, DefaultShapes());
  ASSERT_TRUE(g.Ok()) << g.Message();
  std::set<int> sizes;
  for (int i = 0; i < 300; ++i) {
    auto r = g->Generate();
    ASSERT_TRUE(r.Ok()) << r.Message();
    const Block& b = r->block;
    sizes.insert(b.Width);
    EXPECT_EQ(b.Width, b.Height);
    EXPECT_TRUE(b.Width >= 60 && b.Width <= 70) << b.Width;
    EXPECT_TRUE(b.TileX >= 5 && b.TileX <= 10) << b.TileX;
    EXPECT_GE(b.X, b.TileX + b.Width + 10);
    EXPECT_LE(b.X + b.Width, 300 - 5);
    EXPECT_GE(b.Y, 5);
    EXPECT_LE(b.Y + b.Height, 220 - 5);
    EXPECT_EQ(b.TileY, b.Y);
  }
  EXPECT_GT(sizes.size(), 5u) << "sizes vary";

  std::set<int> seen;
  for (int i = 0; i < 400; ++i) {
    int v = SecureRandomInt(-2, 3);
    ASSERT_TRUE(v >= -2 && v <= 3) << v;
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(SecureRandomInt(4, 4), 4);
}

}  // namespace
}  // namespace server::service::auth::captcha
