// The worker's own writes on a connection: a streamed reply's head and
// pieces, the go-ahead for a body, a small reply written straight away.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "pkg/web/writer.h"

namespace web::detail {

// Runs one write for the worker on the I/O thread and waits for it, within
// the idle deadline.
template <class Start>
beast::error_code ReplyWriter::AwaitWrite(Start start) {
  auto [ec, n] = Await(
      ex_, idle_,
      [this, &start](auto done) {
        deadlines_.ArmWrite(idle_);
        start([this, done](beast::error_code ec, size_t n) {
          // Disarmed before `done`, which lets the worker go on, perhaps to a next write that arms
          // the deadline anew.
          deadlines_.DisarmWrite();
          done(ec, n);
        });
      },
      [this] { CutSocket(stream_); });
  return ec;
}

beast::error_code ReplyWriter::AwaitContinue() {
  return AwaitWrite(
      [this](auto done) { net::async_write(stream_, net::buffer(kContinueText.data(), kContinueText.size()), done); });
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
  // Go-ahead and head share one wait, so a single idle deadline covers both. The serializer refers
  // to `head` without owning it, so the write's handler holds both until it ends.
  return AwaitWrite([this, head, go_ahead](auto done) {
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    auto write_head = [this, sr, head, done] {
      http::async_write_header(stream_, *sr, [sr, head, done](beast::error_code ec, size_t n) { done(ec, n); });
    };
    if (!go_ahead) return write_head();
    net::async_write(stream_, net::buffer(kContinueText.data(), kContinueText.size()),
                     [write_head, done](beast::error_code ec, size_t n) {
                       // A go-ahead that failed ends the wait with its error, and the head is not
                       // tried.
                       if (ec) return done(ec, n);
                       write_head();
                     });
  });
}

// `data` is not copied, so the caller's bytes must stay put until this returns. Sent chunked, it
// must not be empty: a chunk of size 0 marks the end of a body.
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
  // SIOCOUTQ reports the bytes still in the socket's send queue. kNotNow comes before anything is
  // written and leaves `r` as it was, so the caller can still send it another way; after kFailed,
  // part of the text may already have gone out.
  if (!sock.is_open() || ::ioctl(sock.native_handle(), SIOCOUTQ, &queued) != 0 || queued != 0) return Inline::kNotNow;
  std::string text = InlineText(r, is_head);
  beast::error_code ec;
  net::write(stream_, net::buffer(text), ec);
  return ec ? Inline::kFailed : Inline::kWritten;
}

}  // namespace web::detail
