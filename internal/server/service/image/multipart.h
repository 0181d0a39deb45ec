// The first part of a multipart/form-data body, read as it arrives: the
// part's content is handed out in pieces, never held whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errcode/status.h"

namespace server::service::image {

// Fills `buf` with up to `n` further bytes of the body; 0 at its end.
using BodySource = std::function<errcode::Expected<size_t>(char* buf, size_t n)>;

// The boundary of a multipart/form-data content type; "request
// Content-Type isn't multipart/form-data" for any other type.
errcode::Expected<std::string> MultipartBoundary(std::string_view content_type);

class FirstPartReader {
 public:
  // `buffer_bytes` is the most the reader holds, and the largest piece it
  // hands out.
  FirstPartReader(BodySource source, std::string boundary, size_t buffer_bytes = 1 << 20);

  // Skips to the content of the first part, whatever its field name.
  // "multipart: NextPart: EOF" when the body has no part.
  errcode::Status Open();
  // The next piece of the part's content, valid until the next call; empty
  // at its end.
  errcode::Expected<std::string_view> Next();
  // Reads what follows the part, so the whole body has been taken.
  errcode::Status Drain();

 private:
  // Reads more of the body into buf_; false at its end.
  errcode::Expected<bool> Fill();

  BodySource source_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;  // unread bytes are buf_[begin_, end_)
  bool eof_ = false;
  bool part_done_ = false;
};

}  // namespace server::service::image
