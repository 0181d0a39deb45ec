// Reading requests: heads and body pieces, with Beast's parser.
#include "pkg/web/reader.h"

#include <stdexcept>

namespace web::detail {

// Feeds one connection's requests through a pair of alternating parsers: Next prepares a slot,
// ReadHead fills its head, and ReadBody then hands the body out in caller-sized pieces, all
// drawing on one shared buffer.
void RequestParser::on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                                  beast::error_code& ec) {
  try {
    get().insert(name, name_string, value);
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  }
}

RequestParser& RequestReader::Next(size_t header_limit) {
  // Flips between 0 and 1, so the first request uses slot 1; the parser just left stays intact
  // until FreePrevious or the next reuse of its slot.
  current_ ^= 1;
  auto& parser = parsers_[current_].emplace();
  parser.header_limit(static_cast<std::uint32_t>(header_limit));
  parser.body_limit(boost::none);  // the context applies its own limits
  return parser;
}

void RequestReader::ReadHead(std::shared_ptr<HeadReceiver> to) {
  http::async_read_header(stream_, buffer_, Current(),
                          [to = std::move(to)](beast::error_code ec, size_t) { to->OnHead(ec); });
}

void RequestReader::ReadBody(char* buf, size_t n, std::atomic<bool>& body_done, Done done) {
  auto& parser = Current();
  auto& body = parser.get().body();
  body.data = buf;
  body.size = n;
  body.more = true;
  deadlines_.Arm(idle_);
  http::async_read(stream_, buffer_, parser,
                   [this, n, &parser, &body_done, done = std::move(done)](beast::error_code ec, size_t) {
                     deadlines_.Disarm();
                     // A full `buf` ends the read with need_buffer, which is a normal piece here.
                     if (ec == http::error::need_buffer) ec = {};
                     // The parser lowers size as it fills: n = 4096 with 1000 left means 3096
                     // bytes arrived.
                     size_t got = n - parser.get().body().size;
                     if (!ec && parser.is_done()) body_done.store(true, std::memory_order_relaxed);
                     done(ec, got);
                   });
}

}  // namespace web::detail
