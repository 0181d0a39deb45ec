// Writing replies: small ones as one text, files, streamed heads and pieces.
#include "pkg/web/writer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>

#include "pkg/logger/logger.h"
#include "pkg/web/escape.h"

namespace web::detail {

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool SafeHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

unsigned StatusOf(int status) { return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500; }

bool Bodiless(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The length a handler gave a reply to HEAD in its Content-Length header,
// else the length of the body it wrote.
uint64_t HeadLength(const Reply& r) {
  for (const auto& [k, v] : r.headers) {
    if (!EqualFold(k, "Content-Length")) continue;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size()) return n;
  }
  return r.body.size();
}

template <class Res>
void Fill(Res& res, unsigned status, const HeaderList& headers, bool keep) {
  res.version(11);
  res.result(status);
  for (const auto& [k, v] : headers) {
    if (!SafeHeaderText(k) || !SafeHeaderText(v) || k.empty()) {
      logger::Warnf("web: reply header %s dropped: line break in name or value", Quote(k));
      continue;
    }
    res.insert(k, v);
  }
  res.keep_alive(keep);
}

std::shared_ptr<http::response<http::string_body>> TextResponse(unsigned status, Reply& r, bool is_head, bool keep) {
  auto res = std::make_shared<http::response<http::string_body>>();
  Fill(*res, status, r.headers, keep);
  bool bodiless = Bodiless(status);
  if (!bodiless && !r.body.empty() && !res->count(http::field::content_type))
    res->set(http::field::content_type, "text/plain; charset=utf-8");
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
      return send(std::move(res));
    }
    logger::Warnf("web: cannot send %s: %s", r.file, ec.message());
    status = 404;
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
  auto owned = std::make_shared<std::string>(std::move(text));
  deadlines_.Arm(idle_);
  net::async_write(stream_, net::buffer(*owned),
                   [owned, done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
}

void ReplyWriter::SendContinue(Done done) {
  net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                   [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
}

// Runs one write for the worker on the I/O thread and waits for it, within
// the idle deadline.
template <class Start>
beast::error_code ReplyWriter::AwaitWrite(Start start) {
  auto [ec, n] = Await(ex_, [this, &start](auto done) {
    deadlines_.ArmWrite(idle_);
    start([this, done](beast::error_code ec, size_t n) {
      deadlines_.DisarmWrite();
      done(ec, n);
    });
  });
  return ec;
}

beast::error_code ReplyWriter::AwaitContinue() {
  return AwaitWrite(
      [this](auto done) { net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()), done); });
}

beast::error_code ReplyWriter::AwaitStreamHead(int status, const HeaderList& headers, bool keep,
                                               std::optional<uint64_t> length, bool go_ahead) {
  auto head = std::make_shared<http::response<http::empty_body>>();
  head->version(11);
  head->result(StatusOf(status));
  for (const auto& [k, v] : headers)
    if (SafeHeaderText(k) && SafeHeaderText(v)) head->insert(k, v);
  head->keep_alive(keep);
  if (length) {
    head->content_length(*length);
  } else {
    head->chunked(true);
  }
  return AwaitWrite([this, head, go_ahead](auto done) {
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    auto write_head = [this, sr, head, done] {
      http::async_write_header(stream_, *sr, [sr, head, done](beast::error_code ec, size_t n) { done(ec, n); });
    };
    if (!go_ahead) return write_head();
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [write_head, done](beast::error_code ec, size_t n) {
                       if (ec) return done(ec, n);
                       write_head();
                     });
  });
}

beast::error_code ReplyWriter::AwaitBodyPiece(std::string_view data, bool chunked) {
  if (chunked) {
    return AwaitWrite([this, data](auto done) {
      net::async_write(stream_, http::make_chunk(net::const_buffer(data.data(), data.size())), done);
    });
  }
  return AwaitWrite(
      [this, data](auto done) { net::async_write(stream_, net::buffer(data.data(), data.size()), done); });
}

ReplyWriter::Inline ReplyWriter::WriteInline(Reply& r, bool is_head) {
  auto& sock = beast::get_lowest_layer(stream_).socket();
  int queued = -1;
  if (!sock.is_open() || ::ioctl(sock.native_handle(), SIOCOUTQ, &queued) != 0 || queued != 0) return Inline::kNotNow;
  std::string text = InlineText(r, is_head);
  beast::error_code ec;
  net::write(stream_, net::buffer(text), ec);
  return ec ? Inline::kFailed : Inline::kWritten;
}

std::string ReplyWriter::InlineText(Reply& r, bool is_head) {
  unsigned status = StatusOf(r.status);
  bool bodiless = Bodiless(status);
  std::string text;
  text.reserve(256 + r.body.size());
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  text.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason.data(), reason.size());
  text.append("\r\n");
  bool has_type = false;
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
