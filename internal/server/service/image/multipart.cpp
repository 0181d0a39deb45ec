#include "internal/server/service/image/multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "pkg/utils/utils.h"

namespace server::service::image {

namespace {

using errcode::Expected;
using errcode::Status;

// Part headers are a few lines; more than this is no form upload.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Expected<std::string> MultipartBoundary(std::string_view content_type) {
  const Status not_multipart = Status::Fail("request Content-Type isn't multipart/form-data");
  auto semi = content_type.find(';');
  if (!utils::EqualFold(Trim(content_type.substr(0, semi)), "multipart/form-data")) return not_multipart;
  std::string_view params = semi == std::string_view::npos ? "" : content_type.substr(semi + 1);
  while (!params.empty()) {
    auto next = params.find(';');
    std::string_view p = Trim(params.substr(0, next));
    params = next == std::string_view::npos ? "" : params.substr(next + 1);
    auto eq = p.find('=');
    if (eq == std::string_view::npos || !utils::EqualFold(Trim(p.substr(0, eq)), "boundary")) continue;
    std::string_view b = Trim(p.substr(eq + 1));
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    if (b.empty() || b.size() > 70) return Status::Fail("multipart: boundary is empty or too long");
    return std::string(b);
  }
  return Status::Fail("no multipart boundary param in Content-Type");
}

FirstPartReader::FirstPartReader(BodySource source, std::string boundary, size_t buffer_bytes)
    : source_(std::move(source)),
      delimiter_("\r\n--" + boundary),
      buf_(std::max<size_t>(buffer_bytes, kMaxHeaderBytes * 2)) {}

Expected<bool> FirstPartReader::Fill() {
  if (eof_) return false;
  if (begin_ > 0) {  // keep the unread bytes at the front
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) return true;  // full: the caller consumes first
  auto n = source_(buf_.data() + end_, buf_.size() - end_);
  if (!n.Ok()) return n.Err();
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

Status FirstPartReader::Open() {
  const Status no_part = Status::Fail("multipart: NextPart: EOF");
  // The first delimiter may open the body directly, without a line break
  // before it.
  std::string_view first(delimiter_.data() + 2, delimiter_.size() - 2);
  for (;;) {
    std::string_view have(buf_.data() + begin_, end_ - begin_);
    if (have.starts_with(first)) break;
    auto at = have.find(delimiter_);
    if (at != std::string_view::npos) {
      begin_ += at + 2;
      break;
    }
    // Preamble: drop what cannot start a delimiter.
    if (have.size() > delimiter_.size()) begin_ += have.size() - delimiter_.size();
    auto more = Fill();
    if (!more.Ok()) return more.Err();
    if (!*more) return no_part;
  }
  begin_ += first.size();
  // "--" after the delimiter closes the body: no part at all.
  for (;;) {
    std::string_view have(buf_.data() + begin_, end_ - begin_);
    if (have.size() >= 2) {
      if (have.starts_with("--")) return no_part;
      break;
    }
    auto more = Fill();
    if (!more.Ok()) return more.Err();
    if (!*more) return no_part;
  }
  // The part's header lines end with an empty line.
  for (;;) {
    std::string_view have(buf_.data() + begin_, end_ - begin_);
    auto at = have.find("\r\n\r\n");
    if (at != std::string_view::npos) {
      begin_ += at + 4;
      return {};
    }
    if (have.size() > kMaxHeaderBytes) return Status::Fail("multipart: message too large");
    auto more = Fill();
    if (!more.Ok()) return more.Err();
    if (!*more) return Status::Fail("multipart: NextPart: unexpected EOF");
  }
}

Expected<std::string_view> FirstPartReader::Next() {
  if (part_done_) return std::string_view();
  for (;;) {
    std::string_view have(buf_.data() + begin_, end_ - begin_);
    // A delimiter counts only when "--", a line break or blanks follow it;
    // the same text inside the content is content.
    size_t found = std::string_view::npos;
    bool undecided = false;
    for (size_t from = 0;;) {
      auto at = have.find(delimiter_, from);
      if (at == std::string_view::npos) break;
      if (have.size() < at + delimiter_.size() + 2) {
        found = at;
        undecided = true;
        break;
      }
      std::string_view after = have.substr(at + delimiter_.size(), 2);
      if (after == "--" || after == "\r\n" || after[0] == ' ' || after[0] == '\t') {
        found = at;
        break;
      }
      from = at + 1;
    }
    if (found != std::string_view::npos && found > 0) {
      begin_ += found;
      return have.substr(0, found);
    }
    if (found == 0 && !undecided) {
      part_done_ = true;
      begin_ += delimiter_.size();
      return std::string_view();
    }
    if (found == std::string_view::npos) {
      // Everything but a tail that may be the start of the delimiter is
      // content. Small pieces are collected into larger ones, unless the
      // body ends.
      size_t safe = have.size() >= delimiter_.size() ? have.size() - delimiter_.size() + 1 : 0;
      if (safe > 0 && (end_ == buf_.size() || safe * 4 >= buf_.size() || eof_)) {
        begin_ += safe;
        return have.substr(0, safe);
      }
    }
    auto more = Fill();
    if (!more.Ok()) return more.Err();
    if (!*more) return Status::Fail("multipart: NextPart: unexpected EOF");
  }
}

Status FirstPartReader::Drain() {
  begin_ = end_ = 0;
  for (;;) {
    auto more = Fill();
    if (!more.Ok()) return more.Err();
    if (!*more) return {};
    begin_ = end_ = 0;
  }
}

}  // namespace server::service::image
