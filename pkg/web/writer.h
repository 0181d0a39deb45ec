// Inside pkg/web only: the write side of one HTTP connection. Replies that
// the I/O thread sends run on it asynchronously; the worker's own writes (a
// streamed reply, the go-ahead for a body, a small reply) are waited for on
// the worker, each within the idle deadline. It has no lock of its own: the
// request's writes take turns under InFlight::write_mu, and the worker's
// write of a small reply runs under the session's io_mu_, which also arms
// its deadline and may cut it (Session::SendInline).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/web/beast_io.h"
#include "pkg/web/deadline.h"
#include "pkg/web/web.h"

namespace web::detail {

// The go-ahead for a client that sent "Expect: 100-continue".
inline constexpr std::string_view kContinueText = "HTTP/1.1 100 Continue\r\n\r\n";
// True when a header name or value holds no line break or NUL.
bool SafeHeaderText(std::string_view s);
// A handler's status, or 500 when it is no three-digit number.
unsigned StatusOf(int status);

class ReplyWriter {
 public:
  using Done = std::function<void(beast::error_code)>;

  ReplyWriter(TlsStream& stream, DeadlineKeeper& deadlines, DeadlineKeeper::Duration idle)
      : stream_(stream), ex_(stream.get_executor()), deadlines_(deadlines), idle_(idle) {}

  // ---- on the I/O thread; each arms the connection's deadline ----

  // The reply a chain left, when it was not streamed: its file or its text.
  // `is_head`: the request was HEAD, so the reply has no body.
  void SendReply(Reply r, bool is_head, bool keep, Done done);
  // The last chunk of a chunked streamed reply.
  void SendChunkEnd(Done done);
  // A reply already in wire form.
  void SendText(std::string text, Done done);
  // The go-ahead for a client that sent "Expect: 100-continue"; arms nothing.
  void SendContinue(Done done);

  // ---- on a worker, waiting for the write on the I/O thread ----

  beast::error_code AwaitContinue();
  // A streamed reply's head, chunked or of exactly `length` bytes; the
  // go-ahead before it when `go_ahead`.
  beast::error_code AwaitStreamHead(int status, const HeaderList& headers, bool keep, std::optional<uint64_t> length,
                                    bool go_ahead);
  // One piece of a streamed body, as a chunk or as it is.
  beast::error_code AwaitBodyPiece(std::string_view data, bool chunked);

  // The worker's write of a small reply, straight on the socket: done only
  // when the socket has nothing queued, so that it seldom waits. It still
  // waits when the client has stopped reading and the reply is larger than
  // the room left in the buffers; a shutdown of the socket ends that wait.
  enum class Inline { kNotNow, kWritten, kFailed };
  Inline WriteInline(Reply& r, bool is_head);

  // The whole reply as one text: status line, headers, body. Cheaper than
  // the general serializer for the small replies most requests get.
  static std::string InlineText(Reply& r, bool is_head);

 private:
  template <class Start>
  beast::error_code AwaitWrite(Start start);

  TlsStream& stream_;              // the session's; unused once moved to a WebSocket
  const net::any_io_executor ex_;  // the connection's strand
  DeadlineKeeper& deadlines_;
  const DeadlineKeeper::Duration idle_;
};

}  // namespace web::detail
