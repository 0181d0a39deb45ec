// The slide captcha from the built-in backgrounds: what the browser gets,
// the stored answer, and the check of a given answer.
#include "internal/server/service/auth/captcha.h"

#include <png.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/server/service/auth/captcha/image.h"

namespace server::service::auth {
namespace {

// The stored answer is 126,47. The x values 122 and 130 are the last accepted on either side, 121
// and 131 the first refused, and a y of 48 already fails. The other rows fix the text format:
// exactly two parts, a leading plus accepted, a leading space or a decimal point refused.
TEST(CaptchaTest, VerifyAllowsFourPixelsInXAndNoneInY) {
  struct Case {
    const char* given;
    bool ok;
  } cases[] = {
      {"126,47", true},  {"122,47", true},  {"130,47", true},    {"121,47", false},   {"131,47", false},
      {"126,48", false}, {"126", false},    {"126,47,1", false}, {"", false},         {",", false},
      {"+126,47", true}, {"126,+47", true}, {" 126,47", false},  {"126.0,47", false},
  };
  SlideCaptcha c;
  for (const auto& tc : cases) {
    errcode::Status st = c.Verify("126,47", tc.given);
    EXPECT_EQ(st.Ok(), tc.ok) << tc.given;
    // Every refusal must carry the same message, whether the place or the format was wrong.
    if (!tc.ok) {
      EXPECT_EQ(st.Message(), "captcha not match") << tc.given;
    }
  }
  // A part that is not a whole number counts as 0.
  EXPECT_TRUE(c.Verify("0,47", "x,47").Ok());
  // Here y counts as 0 and matches, while x differs by 2, within the tolerance. In the next check
  // a number too large to hold also counts as 0.
  EXPECT_TRUE(c.Verify("3,0", "1,y").Ok());
  EXPECT_TRUE(c.Verify("0,0", "99999999999999999999999,-").Ok());
  // Both texts are equal, yet a refusal is expected: x is the largest signed 64-bit value, so
  // adding the tolerance of 4 to it would overflow.
  EXPECT_FALSE(c.Verify("9223372036854775807,1", "9223372036854775807,1").Ok()) << "no overflow near the limits";
}

std::string FromDataURI(const std::string& uri, const std::string& prefix) {
  EXPECT_EQ(uri.rfind(prefix, 0), 0u) << uri.substr(0, 40);
  std::string b64 = uri.substr(prefix.size());
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  EXPECT_GT(n, 0);
  // EVP_DecodeBlock counts the zero bytes that stand for padding, so one byte is taken off per
  // equals sign: "QQ==" decodes to 3 bytes, of which 1 is real.
  out.resize(size_t(n) - std::count(b64.end() - 2, b64.end(), '='));
  return out;
}

// Packs two checks into one pair: a picture without alpha gets a negative width, so a 64 pixel
// tile lacking transparency yields -64 and fails the comparison with TileWidth. Unreadable data
// gives {0, 0}.
std::pair<int, int> PngSize(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return {0, 0};
  bool alpha = img.format & PNG_FORMAT_FLAG_ALPHA;
  // Only the header was read, so the read state that libpng still holds has to be released here.
  png_image_free(&img);
  return {int(img.width) * (alpha ? 1 : -1), int(img.height)};
}

TEST(CaptchaTest, GeneratesPicturesOfTheRightSizesAndARandomKey) {
  ASSERT_TRUE(InitCaptcha().Ok()) << InitCaptcha().Message();
  SlideCaptcha a, b;
  ASSERT_TRUE(a.GetCaptcha().Ok());
  ASSERT_TRUE(b.GetCaptcha().Ok());
  EXPECT_NE(a.Key, b.Key);
  for (const SlideCaptcha* c : {&a, &b}) {
    EXPECT_EQ(c->Key.size(), 64u);
    EXPECT_EQ(c->Key.find_first_not_of("abcdefghijklmnopqrstuvwxyz123456789"), std::string::npos);
    EXPECT_EQ(c->Data.Key, "");
    auto master = captcha::DecodeJPEG(FromDataURI(c->Data.ImageBase64, "data:image/jpeg;base64,"));
    ASSERT_TRUE(master.Ok()) << master.Message();
    EXPECT_EQ(master->width, 300);
    EXPECT_EQ(master->height, 220);
    EXPECT_EQ(PngSize(FromDataURI(c->Data.TileBase64, "data:image/png;base64,")),
              std::make_pair(c->Data.TileWidth, c->Data.TileHeight));
    EXPECT_EQ(c->Data.TileWidth, c->Data.TileHeight);
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(c->Answer.c_str(), "%d,%d", &x, &y), 2) << c->Answer;
    // Rebuilding the text catches what sscanf lets through, such as trailing characters or leading
    // zeros.
    EXPECT_EQ(c->Answer, std::to_string(x) + "," + std::to_string(y));
    EXPECT_EQ(c->Data.TileY, y);
    EXPECT_GT(x, c->Data.TileX + c->Data.TileWidth);
    // The given x is the start plus the distance dragged: from TileX 7 to a hole at 150 the drag
    // is 143, and 7 + 143 is 150 again.
    EXPECT_TRUE(
        c->Verify(c->Answer, std::to_string(c->Data.TileX + (x - c->Data.TileX)) + "," + std::to_string(c->Data.TileY))
            .Ok());
  }
}

TEST(CaptchaTest, GeneratesFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // The workers only count successes, and the total is checked after the joins: 8 threads with 10
  // captchas each make 80.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        SlideCaptcha c;
        if (c.GetCaptcha().Ok() && c.Data.TileWidth >= 60) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST(CaptchaTest, EveryBuiltinBackgroundIsABaselineJpegOf420Square) {
  for (int i = 1; i <= 5; ++i) {
    auto data = BuiltinFile("captcha/images/image-" + std::to_string(i) + ".jpg");
    ASSERT_TRUE(data.has_value()) << i;
    auto img = captcha::DecodeJPEG(*data);
    ASSERT_TRUE(img.Ok()) << img.Message();
    EXPECT_EQ(img->width, 420);
    EXPECT_EQ(img->height, 420);
    // Start of frame 0 (baseline), not 2 (progressive).
    EXPECT_NE(data->find("\xff\xc0"), std::string_view::npos) << i;
    // Inside compressed scan data an FF byte is followed by 00 or a restart marker, so picture
    // content cannot pass for this marker.
    EXPECT_EQ(data->find("\xff\xc2"), std::string_view::npos) << i;
  }
  EXPECT_FALSE(BuiltinFile("captcha/images/image-6.jpg").has_value());
  EXPECT_FALSE(captcha::DecodeJPEG(BuiltinFile("captcha/images/image-1.jpg")->substr(0, 2000)).Ok())
      << "a cut-off picture fails instead of decoding partly";
}

}  // namespace
}  // namespace server::service::auth
