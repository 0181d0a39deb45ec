/*
 * Carries one HTTP request through a chain of handlers and gathers the reply. The constructor
 * splits the target into decoded path segments and a raw query; the query is parsed at its first
 * lookup, and the body is either collected in memory or read piece by piece from the exchange.
 * Handlers run from Next, which advances a shared index that Abort moves beyond the end of the
 * chain. A reply is either held in reply_, as a body or a file path, or goes straight to the
 * exchange as a stream or WebSocket, and the flags in reply_ keep these ways from mixing.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "pkg/utils/json.h"
#include "pkg/web/escape.h"
#include "pkg/web/testing.h"
#include "pkg/web/web.h"

namespace web {

namespace {
// Larger than any chain, so the loop in Next stops. Half the maximum leaves room for the
// increments that Next still makes after an abort, which neither overflow nor bring the index back
// below the mark.
constexpr int64_t kAborted = INT64_MAX / 2;
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
}  // namespace

// A bad target does not throw: ParseTarget leaves its reason in target_error_.
Context::Context(const Engine& engine, Request request, Exchange& exchange, bool may_block)
    : engine_(engine), req_(std::move(request)), exchange_(exchange), may_block_(may_block) {
  reply_.headers.reserve(8);
  ParseTarget();
}

// A clean absolute path only: a "." or ".." segment or an encoded "/" could
// make the path that access rules see differ from the route that runs.
void Context::ParseTarget() {
  std::string_view t = req_.target;
  if (t.empty() || t[0] != '/') {
    target_error_ = "request target is not an absolute path";
    return;
  }
  // "/a?" has a query that is empty, while "/a" has none; has_query_ keeps the two apart.
  auto q = t.find('?');
  raw_path_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) {
    has_query_ = true;
    raw_query_ = std::string(t.substr(q + 1));
  }
  std::string_view rest = std::string_view(raw_path_).substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string seg;
    // The path is split before it is decoded, so a "/" found in a decoded segment can only have
    // come from an escape.
    if (!Unescape(rest.substr(0, slash), false, seg)) {
      target_error_ = "invalid escape in path";
      return;
    }
    if (seg.find('/') != std::string::npos) {
      target_error_ = "encoded \"/\" in path";
      return;
    }
    // Tested on the decoded text, so "%2e%2e" is refused just like "..".
    if (seg == "." || seg == "..") {
      target_error_ = "dot segment in path";
      return;
    }
    // "/a/b%20c" becomes the path "/a/b c" with segments "a" and "b c". A trailing slash adds an
    // empty last segment, and "/" alone gives one empty segment.
    path_ += '/';
    path_ += seg;
    segments_.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

namespace {
// One per thread, so an observer hears only of reads made on the thread that set it.
thread_local ReadObserver* read_observer = nullptr;
}  // namespace

// Returns the previous observer so that the caller can put it back; null turns observing off.
ReadObserver* SetReadObserver(ReadObserver* observer) { return std::exchange(read_observer, observer); }

// An unknown name gives the same empty text as an empty value.
std::string Context::Param(std::string_view name) const {
  if (read_observer) read_observer->PathParam(name);
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

void Context::ParseQuery() const {
  if (query_) return;
  // Filled in before the loop, so that an empty query also counts as parsed and later lookups
  // return at once.
  query_.emplace();
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Like Go's ParseQuery: empty pairs and pairs with ";" are skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    // A pair with a broken escape is dropped and the others are kept. "a=1&&b;c=2&d" gives a with
    // "1" and d with an empty value.
    if (!Unescape(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, value)) continue;
    query_->emplace(std::move(key), std::move(value));
  }
}

// Gives nullopt for an absent key and an empty string for "key=" or a bare "key"; Query makes no
// such difference.
std::optional<std::string> Context::GetQuery(std::string_view key) const {
  if (read_observer) read_observer->QueryKey(key);
  ParseQuery();
  auto it = query_->find(key);
  if (it == query_->end()) return std::nullopt;
  return it->second;
}

std::string Context::Query(std::string_view key) const { return GetQuery(key).value_or(""); }

std::vector<std::string> Context::QueryArray(std::string_view key) const {
  if (read_observer) read_observer->QueryKey(key);
  ParseQuery();
  std::vector<std::string> out;
  auto [b, e] = query_->equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

std::vector<std::pair<std::string, std::string>> Context::QueryPairs() const {
  // No single key is asked for here, so the observer is told that all were read.
  if (read_observer) read_observer->AllQueryKeys();
  ParseQuery();
  return {query_->begin(), query_->end()};
}

namespace {
// Header names match without regard to case, and the first match wins. The pointer leads into the
// list and holds only until the list changes.
const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return &v;
  return nullptr;
}
}  // namespace

std::string Context::Header(std::string_view name) const {
  const std::string* v = FindHeader(req_.headers, name);
  return v ? *v : std::string();
}

// ---- body ----

Expected<size_t> Context::ReadRaw(char* buf, size_t n) {
  // The first read failure is kept and returned by every later read, without asking the exchange
  // again.
  if (body_err_) return *body_err_;
  auto r = exchange_.ReadBody(buf, n);
  if (!r) body_err_ = r.Err();
  return r;
}

// Collects the whole body once and answers later calls from memory. After ReadBody has taken data
// from the exchange the whole can no longer be had, so the call fails.
Expected<std::string> Context::Body() {
  if (body_) return *body_;
  if (body_err_) return *body_err_;
  if (body_streamed_) return errcode::Status::Fail("request body already streamed");
  const uint64_t limit = engine_.MaxBodyBytes();
  auto too_large = errcode::Status::Fail("http: request body too large");
  // A declared length over the limit is refused before anything is read, and before the reserve
  // below could allocate that much. A body without a declared length is caught in the loop.
  if (req_.content_length && *req_.content_length > limit) {
    body_err_ = too_large;
    return too_large;
  }
  std::string data;
  if (req_.content_length) data.reserve(*req_.content_length);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = ReadRaw(buf.data(), buf.size());
    if (!n) return n.Err();
    if (*n == 0) break;
    // Tested before the append, so data never outgrows the limit. With a limit of 100 and 90 bytes
    // held, 10 more are accepted and 11 are refused.
    if (data.size() + *n > limit) {
      body_err_ = too_large;
      return too_large;
    }
    data.append(buf.data(), *n);
  }
  body_ = std::move(data);
  return *body_;
}

Expected<size_t> Context::ReadBody(char* buf, size_t n) {
  if (body_) {  // already held in memory: hand it out from there
    // A held body of 10 bytes read with n = 4 gives 4, 4, 2 and then 0, the mark of its end. Only
    // the offset moves, so Body still returns the whole.
    size_t k = std::min(n, body_->size() - body_offset_);
    std::memcpy(buf, body_->data() + body_offset_, k);
    body_offset_ += k;
    return k;
  }
  body_streamed_ = true;
  return ReadRaw(buf, n);
}

// Replaces what is at path and returns the number of bytes written. A max_bytes of 0 sets no limit
// here. After a failure the file stays with what it had received.
Expected<uint64_t> Context::SaveBody(const std::string& path, uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errcode::Status::Failf("open {}: {}", path, std::strerror(errno));
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  errcode::Status failure;
  for (;;) {
    auto n = ReadBody(buf.data(), buf.size());
    if (!n) {
      failure = n.Err();
      break;
    }
    if (*n == 0) break;
    total += *n;
    // Tested before the write, so no part of the chunk that crosses the limit reaches the file.
    if (max_bytes > 0 && total > max_bytes) {
      failure = errcode::Status::Fail("http: request body too large");
      break;
    }
    // write may take fewer bytes than offered, so the rest is offered again from off; an
    // interrupted call is repeated.
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = errcode::Status::Failf("write {}: {}", path, std::strerror(errno));
        break;
      }
      off += static_cast<size_t>(w);
    }
    // The break after a failed write leaves only the inner loop; this one ends the reading.
    if (!failure.Ok()) break;
  }
  // The descriptor is closed on success and failure alike. An error from close counts, since a
  // delayed write error can show up there, but it does not replace an earlier one.
  if (::close(fd) != 0 && failure.Ok()) failure = errcode::Status::Failf("close {}: {}", path, std::strerror(errno));
  if (!failure.Ok()) return failure;
  return total;
}

// ---- reply ----

void Context::WriteBody(int status, std::string_view content_type, std::string body) {
  // Once a stream or an upgrade has begun, the text is dropped. A second plain write only adds to
  // the body: String(200, "a") and then String(500, "b") reply 200 with "ab".
  if (reply_.streamed || reply_.upgraded) return;
  if (reply_.written) {  // like a second write on an HTTP response: the head stays
    reply_.body += body;
    return;
  }
  reply_.status = status;
  if (!content_type.empty()) SetHeader("Content-Type", std::string(content_type));
  reply_.body = std::move(body);
  reply_.written = true;
}

void Context::SetStatus(int status) {
  if (!Written()) reply_.status = status;
}

void Context::SetHeader(std::string_view name, std::string value) {
  // Removes every header of that name, in any case, so one value remains; AddHeader keeps earlier
  // ones, as repeated headers need.
  std::erase_if(reply_.headers, [&](const auto& h) { return EqualFold(h.first, name); });
  reply_.headers.emplace_back(std::string(name), std::move(value));
}

void Context::AddHeader(std::string_view name, std::string value) {
  reply_.headers.emplace_back(std::string(name), std::move(value));
}

std::string Context::ReplyHeader(std::string_view name) const {
  const std::string* v = FindHeader(reply_.headers, name);
  return v ? *v : std::string();
}

void Context::String(int status, std::string body) { WriteBody(status, kPlain, std::move(body)); }

// This overload writes keys in the order of their insertion, the other one in sorted order.
void Context::JSON(int status, const nlohmann::ordered_json& value) {
  WriteBody(status, response::kJSONContentType, utils::DumpJSON(value));
}

void Context::JSON(int status, const nlohmann::json& value) {
  WriteBody(status, response::kJSONContentType, utils::DumpJSON(value));
}

void Context::File(std::string path) {
  if (Written()) return;
  // An unreadable file becomes a 404 here, while the reply can still be changed. Otherwise only
  // the path is stored, and a Content-Type set earlier is kept.
  if (::access(path.c_str(), R_OK) != 0) {
    String(404, "404 page not found");
    return;
  }
  if (ReplyHeader("Content-Type").empty()) SetHeader("Content-Type", "application/octet-stream");
  reply_.status = 200;
  reply_.file = std::move(path);
  reply_.written = true;
}

void Context::FileAttachment(std::string path, std::string_view filename) {
  // Taken as unsigned char so that bytes from 0x80 up fall outside the range instead of turning
  // negative. Printable ASCII goes in quotes, with a"b written as a\"b; other names take the
  // filename*=UTF-8'' form.
  bool ascii = std::all_of(filename.begin(), filename.end(), [](unsigned char ch) { return ch >= 0x20 && ch < 0x7f; });
  if (ascii) {
    std::string quoted;
    for (char ch : filename) {
      if (ch == '"' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    SetHeader("Content-Disposition", "attachment; filename=\"" + quoted + "\"");
  } else {
    SetHeader("Content-Disposition", "attachment; filename*=UTF-8''" + QueryEscape(filename));
  }
  File(std::move(path));
}

// Takes over the file at path: it is removed at once unless the reply accepts it.
void Context::TemporaryFileAttachment(std::string path, std::string_view filename) {
  if (Written()) {
    ::unlink(path.c_str());
    return;
  }
  FileAttachment(path, filename);
  // File stores the path only when it accepts the file, so equality tells success from a 404 or an
  // earlier reply.
  if (reply_.file == path) {
    reply_.remove_file = true;
  } else {
    ::unlink(path.c_str());  // not sendable: it goes now
  }
}

void Context::AbortWithStatus(int status) {
  // The status has to be set before the reply is marked as written, because SetStatus does nothing
  // afterwards.
  SetStatus(status);
  if (!Written()) reply_.written = true;
  Abort();
}

// Replaces a held reply with an empty 500 and stops the chain. A stream or upgrade has already
// begun on the exchange and is left alone.
void Context::RecoverReply() {
  Abort();
  if (reply_.streamed || reply_.upgraded) return;
  std::erase_if(reply_.headers, [](const auto& h) { return EqualFold(h.first, "Content-Type"); });
  reply_.status = 500;
  reply_.body.clear();
  // Must come before the path is cleared, or the temporary file could no longer be found.
  if (reply_.remove_file) ::unlink(reply_.file.c_str());
  reply_.remove_file = false;
  reply_.file.clear();
  reply_.written = true;
}

// ---- streaming ----

errcode::Status Context::BeginStream(int status, std::optional<uint64_t> length) {
  // A repeated start succeeds and changes nothing; its status and length are ignored.
  if (reply_.streamed) return {};
  if (reply_.written || reply_.upgraded) return errcode::Status::Fail("reply already written");
  // The flags change only after the exchange has started the stream, so after a failure an
  // ordinary reply is still possible.
  if (auto st = exchange_.StartStream(status, reply_.headers, length); !st.Ok()) return st;
  reply_.status = status;
  reply_.streamed = true;
  return {};
}

errcode::Status Context::WriteStream(std::string_view data) {
  // A first write without BeginStream starts the stream with the status set so far; empty data
  // does no more than that.
  if (!reply_.streamed) {
    if (auto st = BeginStream(reply_.status); !st.Ok()) return st;
  }
  if (data.empty()) return {};
  return exchange_.WriteStream(data);
}

errcode::Status Context::SSEvent(std::string_view event, std::string_view data) {
  if (!reply_.streamed) {
    SetHeader("Content-Type", "text/event-stream");
    SetHeader("Cache-Control", "no-cache");
    if (auto st = BeginStream(200); !st.Ok()) return st;
  }
  std::string text;
  // Event "msg" with data "a\nb" is sent as "event:msg\ndata:a\ndata:b\n\n". Empty data still
  // gives one data line, and the blank line ends the event.
  if (!event.empty()) text.append("event:").append(event).append("\n");
  // Every line of the data is a data line of its own.
  for (;;) {
    auto nl = data.find('\n');
    text.append("data:").append(data.substr(0, nl)).append("\n");
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  text.append("\n");
  return exchange_.WriteStream(text);
}

Expected<WebSocketPtr> Context::UpgradeWebSocket() {
  if (Written()) return errcode::Status::Fail("websocket: reply already written");
  auto ws = exchange_.Upgrade();
  if (!ws) {
    // The failure has already been answered with a 400, so a caller need not write a reply of its
    // own.
    String(400, ws.Message());
    return ws.Err();
  }
  reply_.status = 101;
  reply_.upgraded = true;
  return ws;
}

// ---- values and chain ----

void Context::Set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }

std::string Context::GetString(std::string_view key) const {
  const std::string* v = Get<std::string>(key);
  return v ? *v : std::string();
}

// A handler may call Next to run the rest of the chain within its own call. In a chain of A and B,
// A's call runs B and leaves the index at 2, so the outer loop ends when A returns and B does not
// run twice.
void Context::Next() {
  ++index_;
  while (chain_ && index_ < static_cast<int64_t>(chain_->size())) {
    (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

// The running handler goes on to its end; only handlers not yet started are skipped.
void Context::Abort() { index_ = kAborted; }

// Stops the chain on this thread and leaves a mark that ResumeOnWorker asks for.
void Context::Defer() {
  deferred_ = true;
  Abort();
}

bool Context::ResumeOnWorker() {
  // Only a deferred context without a chain can resume. The index goes back to -1 because Next
  // increments it before the first call, and the parameters are emptied for the new run.
  if (!deferred_ || chain_) return false;
  deferred_ = false;
  may_block_ = true;
  index_ = -1;
  params_.clear();
  return true;
}

bool Context::IsAborted() const { return index_ >= kAborted; }

}  // namespace web
