// The first part of a form upload, read in pieces as the body arrives in
// blocks of any size.
#include "internal/server/service/image/multipart.h"

#include <gtest/gtest.h>

#include <cstring>

namespace server::service::image {
namespace {

// Runs Open, Next until an empty piece, then Drain, and leaves the first failure in `st`. On a
// failed Next it returns the content gathered so far.
std::string ReadFirstPart(const std::string& body, const std::string& boundary, size_t block, errcode::Status* st) {
  size_t off = 0;
  BodySource source = [&](char* buf, size_t n) -> errcode::Expected<size_t> {
    // At the end of the body the third term is 0, which is how a BodySource signals that nothing
    // is left.
    size_t k = std::min({n, block, body.size() - off});
    std::memcpy(buf, body.data() + off, k);
    off += k;
    return k;
  };
  // The constructor raises 4096 to its minimum of twice the header limit, 128 KiB, so the buffer
  // is larger than the bodies tested here.
  FirstPartReader r(source, boundary, 4096);
  *st = r.Open();
  if (!st->Ok()) return "";
  std::string out;
  for (;;) {
    auto piece = r.Next();
    if (!piece.Ok()) {
      *st = piece.Err();
      return out;
    }
    if (piece->empty()) break;
    out.append(*piece);
  }
  *st = r.Drain();
  return out;
}

TEST(Multipart, FirstPart) {
  std::string content(20000, 'x');
  // Varying every seventh byte makes lost, repeated or shifted pieces show in the comparison.
  for (size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>('a' + i % 26);
  // Here "-b" follows the delimiter text, which is neither "--", a line break nor a blank.
  content += "\r\n--Xboundary-but-not-quite\r\n";  // looks like a delimiter, is not one
  const std::string b = "Xboundary";
  // The preamble makes Open search for the delimiter, and the second part must reach Drain without
  // appearing in the result.
  std::string body = "preamble\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.tgz\"\r\n" +
                     "Content-Type: application/gzip\r\n\r\n" + content + "\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nsecond\r\n--" + b + "--\r\n";
  // One-byte blocks split every delimiter, so Next must wait for the two bytes after it; 100000
  // delivers the body in a single call.
  for (size_t block : {1u, 3u, 17u, 1000u, 100000u}) {
    errcode::Status st;
    EXPECT_TRUE(ReadFirstPart(body, b, block, &st) == content) << block;  // too long to print
    EXPECT_TRUE(st.Ok()) << st.Message();
  }
  errcode::Status st;
  EXPECT_EQ(ReadFirstPart("--" + b + "\r\n\r\n\r\n--" + b + "--", b, 5, &st), "");  // an empty part
  EXPECT_TRUE(st.Ok());

  struct Bad {
    std::string body, error;
  } bad[] = {
      {"--" + b + "--\r\n", "multipart: NextPart: EOF"},
      {"no delimiter at all", "multipart: NextPart: EOF"},
      {"--" + b + "\r\nContent-Disposition: form-data\r\n\r\ncut off", "multipart: NextPart: unexpected EOF"},
  };
  for (const auto& c : bad) {
    // Only the error matters here. Open overwrites `st`, so nothing carries over from the previous
    // case.
    ReadFirstPart(c.body, b, 7, &st);
    EXPECT_EQ(st.Message(), c.error) << c.body;
  }
}

TEST(Multipart, Boundary) {
  EXPECT_EQ(*MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
  // The type matches in any case, the charset parameter is skipped, and the quotes go while the
  // space inside them stays.
  EXPECT_EQ(*MultipartBoundary("Multipart/Form-Data;charset=utf-8; boundary=\"a b\""), "a b");
  EXPECT_EQ(MultipartBoundary("application/gzip").Message(), "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(MultipartBoundary("").Message(), "request Content-Type isn't multipart/form-data");
  EXPECT_FALSE(MultipartBoundary("multipart/form-data").Ok());
}

}  // namespace
}  // namespace server::service::image
