// Login tokens: their exact form, and every way Parse refuses one.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "internal/server/service/auth/token.h"

namespace server::service::auth {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kKey = "test-signing-key";
// The extra 250 ms show that times are cut to whole seconds: "nbf" must still come out as
// 1700000000.
const utils::TimePoint kNow = utils::TimePoint(1700000000s) + 250ms;

// A token with any header and claims, signed as `md` says (none: empty).
std::string Craft(const std::string& header, const std::string& claims, std::string_view key = kKey,
                  const EVP_MD* md = EVP_sha256()) {
  std::string signing = Base64URLEncode(header) + "." + Base64URLEncode(claims);
  std::string sig;
  // A null digest leaves the signature empty, so the token ends in a dot and still has three
  // segments.
  if (md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signing.data()),
         signing.size(), out, &n);
    sig.assign(reinterpret_cast<char*>(out), n);
  }
  return signing + "." + Base64URLEncode(sig);
}

const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";
// `extra` goes inside the object, before its closing brace, so it must start with a comma or be
// empty. With "" the claims carry no expiry.
std::string Claims(const std::string& extra) { return R"({"name":"ann","role":"admin","id":7)" + extra + "}"; }

TEST(TokenTest, GenerateWritesTheClaimsInOrderWithoutPadding) {
  auto token = Generate(kKey, kNow, "ann<&>", 7, "admin", 2h);
  ASSERT_TRUE(token.Ok()) << token.Message();
  EXPECT_EQ(token->find('='), std::string::npos);
  // With two dots in the token, the first and the last one enclose the claims.
  auto dot1 = token->find('.'), dot2 = token->rfind('.');
  EXPECT_EQ(Base64URLDecode(token->substr(0, dot1)), kHS256);
  EXPECT_EQ(Base64URLDecode(token->substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"name":"ann\u003c\u0026\u003e","role":"admin","id":7,"iss":"zelqopelarix","exp":1700007200,)"
            R"("nbf":1700000000})");
  // HMAC is deterministic, so the whole token must equal one signed separately by Craft from the
  // same text.
  EXPECT_EQ(*token, Craft(kHS256, R"({"name":"ann\u003c\u0026\u003e","role":"admin","id":7,"iss":"zelqopelarix",)"
                                  R"("exp":1700007200,"nbf":1700000000})"));

  // One hour into a life of two: the times hold, and the escaped name must decode to its plain
  // form.
  auto claims = Parse(kKey, kNow + 1h, *token);
  ASSERT_TRUE(claims.Ok()) << claims.Message();
  EXPECT_EQ(claims->Name, "ann<&>");
  EXPECT_EQ(claims->Role, "admin");
  EXPECT_EQ(claims->ID, 7u);
  EXPECT_EQ(claims->Issuer, issuer);
  EXPECT_EQ(claims->ExpiresAt, 1700007200);
  EXPECT_EQ(claims->NotBefore, 1700000000);
}

TEST(TokenTest, ParseRefusesBadTokensAndSaysExpiredOnlyForAGenuineExpiredOne) {
  const std::string kLater = R"(,"exp":1700003600)";
  const std::string good = Craft(kHS256, Claims(R"(,"exp":1700003600,"nbf":1700000000)"));
  std::string altered = good;
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  // The boundary: an expiry equal to the current second has already passed.
  const std::string expired = Craft(kHS256, Claims(R"(,"exp":1700000000)"));
  std::string expired_altered = expired;
  expired_altered.back() = expired_altered.back() == 'A' ? 'B' : 'A';

  // Offsets in the rows follow the encoded form. In "claims not base64", the 27 bytes of kHS256
  // encode to 36 characters and the dot has index 36, so index 40 is the fourth character of the
  // claims.
  struct Case {
    const char* name;
    std::string token;
    bool ok;
    bool expired;  // a failure of kind kTimedOut
  } cases[] = {
      {"good", good, true, false},
      {"HS384", Craft(R"({"alg":"HS384"})", Claims(kLater), kKey, EVP_sha384()), true, false},
      {"HS512", Craft(R"({"alg":"HS512"})", Claims(kLater), kKey, EVP_sha512()), true, false},
      {"without exp it is refused", Craft(kHS256, Claims("")), false, false},
      {"padded base64 is read too", good + "==", true, false},
      {"expired in the current second", expired, false, true},
      {"issued with a lifetime of 0", *Generate(kKey, kNow, "ann", 7, "admin", 0s), false, true},
      {"expired with an altered signature", expired_altered, false, false},
      {"not valid yet", Craft(kHS256, Claims(R"(,"nbf":1700000001)")), false, false},
      {"expired and not valid yet", Craft(kHS256, Claims(R"(,"exp":1,"nbf":1700000001)")), false, true},
      {"issued in the future", Craft(kHS256, Claims(R"(,"iat":1700000001)")), false, false},
      {"altered signature", altered, false, false},
      {"another key", Craft(kHS256, Claims(""), "other-key"), false, false},
      {"alg none", Craft(R"({"alg":"none","typ":"JWT"})", Claims(""), kKey, nullptr), false, false},
      {"alg none with a signature", Craft(R"({"alg":"none"})", Claims("")), false, false},
      {"alg RS256", Craft(R"({"alg":"RS256"})", Claims("")), false, false},
      {"alg missing", Craft(R"({"typ":"JWT"})", Claims("")), false, false},
      {"two segments", good.substr(0, good.rfind('.')), false, false},
      {"four segments", good + ".x", false, false},
      {"empty", "", false, false},
      {"claims not base64", Craft(kHS256, Claims("")).replace(40, 1, "*"), false, false},
      {"claims not JSON", Craft(kHS256, "not json"), false, false},
      {"id as text", Craft(kHS256, R"({"name":"ann","role":"admin","id":"7"})"), false, false},
      {"negative id", Craft(kHS256, R"({"name":"ann","role":"admin","id":-7})"), false, false},
      {"exp as text", Craft(kHS256, Claims(R"(,"exp":"soon")")), false, false},
  };
  // The cases share a thread and with it Parse's record of the last verified token. Their texts
  // all differ, so each one takes the full path rather than the shortcut.
  for (const auto& c : cases) {
    auto r = Parse(kKey, kNow, c.token);
    EXPECT_EQ(r.Ok(), c.ok) << c.name << ": " << r.Message();
    // Only a refusal has a kind to compare; `expired` is not read for the tokens that pass.
    if (!c.ok) EXPECT_EQ(r.Err().Is(errcode::ErrorKind::kTimedOut), c.expired) << c.name << ": " << r.Message();
  }
  // An unknown role is still a valid token: the role rules refuse it.
  auto odd = Parse(kKey, kNow, Craft(kHS256, R"({"name":"x","role":"root","id":1,"exp":1700003600})"));
  ASSERT_TRUE(odd.Ok()) << odd.Message();
  EXPECT_EQ(odd->Role, "root");
}

TEST(TokenTest, Base64URL) {
  // Lengths 0 to 4 cover each remainder modulo 3, and the bytes above 0x7f check that chars are
  // not sign-extended.
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd"})
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(s)), s);
  // The bits 11111011 11111111 split into 62, 63 and, filled up with zeros, 60: the characters
  // '-', '_' and '8'.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  // '+' and '/' belong to the standard alphabet, not to the URL one.
  EXPECT_FALSE(Base64URLDecode("a+b/").has_value());
  // Five characters are one group of four plus a single one, whose 6 bits cannot make a byte.
  EXPECT_FALSE(Base64URLDecode("abcde").has_value());
}

}  // namespace
}  // namespace server::service::auth
