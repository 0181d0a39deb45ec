// Inside pkg/web only: the read side of one HTTP connection, its buffer and
// the parsers of its requests. It has no lock: it belongs to whichever
// thread holds the request (session.h). Reads complete on the connection's
// I/O thread; a worker reads through Await, which runs the read there too,
// and starts the next head's read itself after writing a small reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/web/beast_io.h"
#include "pkg/web/deadline.h"

namespace web::detail {

// Beast keeps each header field's name and value in at most 64 KiB and
// throws from inside the read when a client sends a larger one, which would
// end the I/O thread. Such a field is refused like an over-long header.
class RequestParser final : public http::request_parser<http::buffer_body> {
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override;
};

// Where a read head goes. The read keeps the receiver alive, and its
// handler allocates nothing: a worker starts the read that the I/O thread
// completes, and memory taken on one thread and freed on the other makes
// the allocator's per-thread caches contend.
class HeadReceiver {
 public:
  virtual void OnHead(beast::error_code ec) = 0;

 protected:
  ~HeadReceiver() = default;
};

class RequestReader {
 public:
  using Done = std::function<void(beast::error_code, std::size_t)>;

  // `idle` bounds every body read (armed on `deadlines`).
  RequestReader(TlsStream& stream, DeadlineKeeper& deadlines, DeadlineKeeper::Duration idle)
      : stream_(stream), deadlines_(deadlines), idle_(idle) {}

  // A fresh parser for the next request. Two alternate: when a worker starts
  // the next read, the previous parser's memory (filled on the I/O thread)
  // is freed later by the I/O thread (FreePrevious), which keeps the
  // allocator's per-thread caches from contending.
  RequestParser& Next(size_t header_limit);
  RequestParser& Current() { return *parsers_[current_]; }
  void FreePrevious() { parsers_[current_ ^ 1].reset(); }

  // Reads the head of the current request into Current().
  void ReadHead(std::shared_ptr<HeadReceiver> to);
  // Reads up to `n` bytes of the current body into `buf`, within the idle
  // deadline; done(ec, got). Sets `body_done` once the body has ended.
  void ReadBody(char* buf, size_t n, std::atomic<bool>& body_done, Done done);

 private:
  TlsStream& stream_;  // the session's; unused once moved to a WebSocket
  DeadlineKeeper& deadlines_;
  const DeadlineKeeper::Duration idle_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parsers_[2];
  int current_ = 0;
};

}  // namespace web::detail
