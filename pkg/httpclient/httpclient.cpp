/*
 * Performs HTTP requests with libcurl's blocking easy interface and turns each outcome into a
 * response or a classified failure. Do sets up a fresh handle per request, points curl's callbacks
 * at a Transfer on its own stack and runs the transfer. Meanwhile the callbacks parse headers,
 * deliver or collect the body, feed an upload and poll for cancellation. A callback that stops on
 * the caller's wish sets a flag in the Transfer, by which Do tells that stop from a real write
 * error. Requests of a client and its copies can share a pool of connections.
 */
#include "pkg/httpclient/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace httpclient {

namespace {

// Runs curl's process-wide set-up once, however many threads create clients at the same time;
// later calls return at once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the curl handle and the header list of one request, so every early return in Do frees both.
// curl does not copy the list, so it has to live until the transfer is over.
struct Handle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Handle() {
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

// What the callbacks of one request work on. It holds plain pointers to the caller's request and
// sink and to Do's locals, so it is valid only while Do runs.
struct Transfer {
  const Request* req;
  const BodySink* sink;
  CURL* curl;
  Response* resp;
  bool sink_stopped = false;
  bool headers_stopped = false;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// curl calls this once per header line, status lines and the closing blank line included.
// Returning anything but the line's length makes curl fail with CURLE_WRITE_ERROR.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->resp->headers.clear();  // a new response (after 100 Continue or a redirect)
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {  // the end of a header block
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Interim 1xx blocks also end in a blank line; the limit of 200 keeps them from on_headers.
    // The status is stored here because Do fills it in only after the transfer, too late for the
    // callback.
    if (status >= 200 && t->req->on_headers) {
      t->resp->status = status;
      if (!t->req->on_headers(*t->resp)) {
        t->headers_stopped = true;
        return 0;
      }
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = Lower(std::string(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    // Names are stored in lower case for Response::Header. If a header is repeated, the last value
    // replaces the earlier ones.
    t->resp->headers[name] = std::string(value);
  }
  return size * n;
}

// Sends a chunk to the sink, or appends it to the response body when there is no sink or the
// status is 400 or above, so that an error text does not end up in the caller's output.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (t->sink && *t->sink && status < 400) {
    // Returning 0 without setting sink_stopped leaves this a write error, which Do then reports as
    // cancelled.
    if (t->req->cancelled && t->req->cancelled()) return 0;
    if (!(*t->sink)(std::string_view(data, len))) {
      t->sink_stopped = true;
      return 0;
    }
    return len;
  }
  t->resp->body.append(data, len);
  return len;
}

// Passes the caller's body_source on to curl: 0 ends the upload, and a negative count becomes
// curl's abort code instead of being cast to a huge size.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long got = t->req->body_source(buf, size * n);
  if (got < 0) return CURL_READFUNC_ABORT;
  return static_cast<size_t>(got);
}

// A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK; this also works
// while no data is moving.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->req->cancelled && t->req->cancelled() ? 1 : 0;
}

}  // namespace

// The shared connection cache and TLS sessions of a client and its copies.
// curl asks for a lock per kind of shared data.
struct Client::Pool {
  CURLSH* share = curl_share_init();
  // One mutex per kind of shared data, indexed by curl's own enum, so a lock on DNS entries does
  // not hold up one on TLS sessions.
  std::mutex mu[CURL_LOCK_DATA_LAST];

  Pool() {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Pool() { curl_share_cleanup(share); }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->mu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->mu[data].unlock(); }
};

std::string Response::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// GlobalInit has to come before the pool, whose constructor already calls into curl. The condition
// reads opts_ because opts has been moved from.
Client::Client(Options opts) : opts_(std::move(opts)) {
  GlobalInit();
  if (opts_.reuse_connections) pool_ = std::make_shared<Pool>();
}

// Copies the shared pointer, not the pool, so the pool lives until the last client holding it is
// gone.
Client::Client(const Client& o) = default;
Client::~Client() = default;

// The empty sink makes OnBody collect the whole body.
Result Client::Do(const Request& req) const { return Do(req, BodySink()); }

// Translates options and request into curl settings, blocks in curl_easy_perform and sorts the
// result. The handle is local and is cleaned up before Do returns, so it no longer uses the pool
// by then.
Result Client::Do(const Request& req, const BodySink& sink) const {
  Handle h;
  if (!h.curl) return {errcode::Status::Fail("curl: cannot create a handle"), Failure::kOther};
  Response resp;
  Transfer t{&req, &sink, h.curl, &resp};
  CURL* c = h.curl;

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!opts_.unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, opts_.unix_socket.c_str());
  if (!opts_.tls.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.tls.ca_file.c_str());
  // A null path drops the certificate directory that curl may have built in as a default.
  if (opts_.tls.ca_file_only) curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  if (opts_.tls.min_tls12) curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (opts_.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  if (opts_.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl takes whole seconds here and reads 0 as no limit, hence the minimum of 1: 500 ms
    // becomes 1 s, 2500 ms becomes 2 s.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(opts_.stall_timeout.count() / 1000)));
  }
  if (opts_.keepalive.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts_.keepalive.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts_.keepalive.count()));
  }
  if (pool_) curl_easy_setopt(c, CURLOPT_SHARE, pool_->share);
  if (!opts_.tls.cert_file.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, opts_.tls.cert_file.c_str());
  if (!opts_.tls.key_file.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, opts_.tls.key_file.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opts_.tls.verify ? 1L : 0L);
  // 2 is curl's value for requiring that the certificate matches the host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opts_.tls.verify ? 2L : 0L);

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells curl not to wait for a body; a mere change of the method name to HEAD would leave it
    // expecting one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body_source) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    if (req.body_size) curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*req.body_size));
    // CURLOPT_UPLOAD means PUT unless told otherwise.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    // curl keeps only the pointer, so req.body must stay unchanged until the transfer ends. The
    // explicit size lets the body contain zero bytes, and an empty POST or PUT is still sent with
    // a length of 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  for (const auto& [name, value] : req.headers) {
    // curl reads "Name;" as a header with an empty value, whereas "Name:" would remove the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    h.headers = curl_slist_append(h.headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip for uploads.
  h.headers = curl_slist_append(h.headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (req.cancelled) {
    // curl leaves the progress callback off by default, so without this OnProgress would not be
    // called.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  if (req.deadline != TimePoint::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so 0.4 ms counts as expired. Passing 0 on
    // to curl would mean no time limit at all.
    if (left.count() <= 0)
      return {errcode::Status::Fail(errcode::ErrorKind::kTimedOut, "context deadline exceeded"), Failure::kTimeout};
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  // A write error counts as success when on_headers or the sink asked for the stop; the response
  // then holds what had arrived so far.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (t.sink_stopped || t.headers_stopped)))
    return {std::move(resp), Failure::kNone};

  Failure kind = Failure::kOther;
  std::string text = curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      kind = Failure::kConnect;
      break;
    // The deadline, the connect timeout and the stall timeout all end up here and share one text.
    case CURLE_OPERATION_TIMEDOUT:
      kind = Failure::kTimeout;
      text = "context deadline exceeded";
      break;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      // The same codes also arise from a failing body_source, so the caller is asked again.
      // cancelled must therefore keep returning true once it has done so.
      if (req.cancelled && req.cancelled()) {
        kind = Failure::kCancelled;
        text = "context canceled";
      }
      break;
    default:
      break;
  }
  errcode::ErrorKind ek = kind == Failure::kConnect   ? errcode::ErrorKind::kUnavailable
                          : kind == Failure::kTimeout ? errcode::ErrorKind::kTimedOut
                                                      : errcode::ErrorKind::kOther;
  return {errcode::Status::Fail(ek, fmt::format("{} {}: {}", req.method, req.url, text)), kind};
}

// A status outside the table comes back as the bare number, for example "418".
std::string StatusText(long status) {
  static const std::map<long, std::string_view> kReasons = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kReasons.find(status);
  return it == kReasons.end() ? std::to_string(status) : fmt::format("{} {}", status, it->second);
}

// Keeps letters, digits and "-_.~" and writes each other byte as % and two hex digits: "a b/c"
// becomes "a%20b%2Fc". As "/" is escaped too, a path has to be passed segment by segment.
std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      // The high four bits come first: a blank is 0x20, giving "2" and then "0".
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

}  // namespace httpclient
