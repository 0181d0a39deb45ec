// Writing replies from the I/O thread: small ones as one text, files, the
// end of a chunked reply. The worker's own writes are in writer_worker.cpp,
// so that the two halves of Beast's writing build side by side.
#include "pkg/web/writer.h"

#include <unistd.h>

#include <charconv>

#include "pkg/logger/logger.h"
#include "pkg/web/escape.h"

namespace web::detail {

namespace {

// HTTP allows no body for these, so TextResponse and InlineText both drop the handler's text.
bool Bodiless(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The length a handler gave a reply to HEAD in its Content-Length header,
// else the length of the body it wrote.
uint64_t HeadLength(const Reply& r) {
  for (const auto& [k, v] : r.headers) {
    if (!EqualFold(k, "Content-Length")) continue;
    uint64_t n = 0;
    // The number must fill the whole value to count: "1200" gives 1200, while "12a" stops at the
    // "a" and an empty value fails, and both fall back to the size of the body.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size()) return n;
  }
  return r.body.size();
}

template <class Res>
void Fill(Res& res, unsigned status, const HeaderList& headers, bool keep) {
  res.version(11);
  res.result(status);
  // insert adds a field rather than replacing one, so a header given twice, such as Set-Cookie,
  // goes out twice.
  for (const auto& [k, v] : headers) {
    if (!SafeHeaderText(k) || !SafeHeaderText(v) || k.empty()) {
      logger::Warnf("web: reply header %s dropped: line break in name or value", Quote(k));
      continue;
    }
    res.insert(k, v);
  }
  // Comes after the handler's headers, so that `keep` decides the Connection header whatever they
  // put there.
  res.keep_alive(keep);
}

std::shared_ptr<http::response<http::string_body>> TextResponse(unsigned status, Reply& r, bool is_head, bool keep) {
  auto res = std::make_shared<http::response<http::string_body>>();
  Fill(*res, status, r.headers, keep);
  bool bodiless = Bodiless(status);
  if (!bodiless && !r.body.empty() && !res->count(http::field::content_type))
    res->set(http::field::content_type, "text/plain; charset=utf-8");
  // Beast's prepare_payload throws when a 204 or a 304 has a body, so the text stays behind in
  // `r`; for other replies it sets Content-Length from the body moved in.
  if (bodiless) {
    res->prepare_payload();
  } else if (is_head) {
    res->content_length(HeadLength(r));
  } else {
    res->body() = std::move(r.body);
    res->prepare_payload();
  }
  return res;
}

}  // namespace

bool SafeHeaderText(std::string_view s) {
  // The length 3 is given because the set holds a NUL, at which a plain C string would end.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

unsigned StatusOf(int status) { return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500; }

void ReplyWriter::SendReply(Reply r, bool is_head, bool keep, Done done) {
  // The response lives as long as its write.
  auto send = [this, keep, &done](auto res) {
    deadlines_.Arm(idle_);
    http::async_write(stream_, *res, [res, done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
  };
  unsigned status = StatusOf(r.status);
  if (!r.file.empty()) {
    http::file_body::value_type file;
    beast::error_code ec;
    file.open(r.file.c_str(), beast::file_mode::scan, ec);
    // Open, the file is sent whatever happens to its name.
    if (r.remove_file) ::unlink(r.file.c_str());
    if (!ec) {
      auto res = std::make_shared<http::response<http::file_body>>();
      Fill(*res, status, r.headers, keep);
      if (is_head) {
        res->content_length(file.size());
      } else {
        res->body() = std::move(file);
        res->prepare_payload();
      }
      // send moves `done` away and so may run once per reply: hence the return, before the text
      // path below.
      return send(std::move(res));
    }
    logger::Warnf("web: cannot send %s: %s", r.file, ec.message());
    status = 404;
    // Headers meant for the file, such as its type or length, would be wrong for the error text.
    // With them gone, a HEAD request gets the 18 bytes of this text as its length.
    r.headers.clear();
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = "404 page not found";
  }
  send(TextResponse(status, r, is_head, keep));
}

void ReplyWriter::SendChunkEnd(Done done) {
  deadlines_.Arm(idle_);
  net::async_write(stream_, http::make_chunk_last(),
                   [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
}

void ReplyWriter::SendText(std::string text, Done done) {
  // The write just refers to the bytes, so the handler holds the string until the write is over.
  auto owned = std::make_shared<std::string>(std::move(text));
  deadlines_.Arm(idle_);
  net::async_write(stream_, net::buffer(*owned),
                   [owned, done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
}

void ReplyWriter::SendContinue(Done done) {
  net::async_write(stream_, net::buffer(kContinueText.data(), kContinueText.size()),
                   [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
}

// No Connection header is written, which in HTTP/1.1 means that the connection stays open, so this
// text fits replies after which it is kept.
std::string ReplyWriter::InlineText(Reply& r, bool is_head) {
  unsigned status = StatusOf(r.status);
  bool bodiless = Bodiless(status);
  std::string text;
  text.reserve(256 + r.body.size());
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  text.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason.data(), reason.size());
  text.append("\r\n");
  bool has_type = false;
  // A handler's Content-Length is skipped, as the one written below would make it a second; for
  // HEAD, HeadLength still reads it.
  for (const auto& [k, v] : r.headers) {
    if (k.empty() || !SafeHeaderText(k) || !SafeHeaderText(v) || EqualFold(k, "Content-Length") ||
        EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection"))
      continue;
    has_type = has_type || EqualFold(k, "Content-Type");
    text.append(k).append(": ").append(v).append("\r\n");
  }
  if (!bodiless) {
    if (!has_type && !r.body.empty()) text.append("Content-Type: text/plain; charset=utf-8\r\n");
    text.append("Content-Length: ").append(std::to_string(is_head ? HeadLength(r) : r.body.size())).append("\r\n");
  }
  text.append("\r\n");
  if (!bodiless && !is_head) text.append(r.body);
  return text;
}

}  // namespace web::detail
