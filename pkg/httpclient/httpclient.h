// Outbound HTTP through libcurl: one small client for the Docker Engine API
// over its unix socket, and for the registry, Harbor and agent-to-server
// POSTs. Each request gets its own curl handle, so a Client may be shared
// by any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errcode/status.h"

namespace httpclient {

struct TlsOptions {
  std::string ca_file;    // empty: the host's trusted roots
  std::string cert_file;  // client certificate (PEM), optional
  std::string key_file;
  bool verify = true;  // check the peer's certificate and name
  // Trust exactly the certificates of ca_file: the host's roots are not
  // added beside them.
  bool ca_file_only = false;
  bool min_tls12 = false;  // refuse TLS 1.0 and 1.1
};

struct Options {
  // Talk over this unix socket instead of TCP; the URL's host is then only
  // sent as the Host header.
  std::string unix_socket;
  TlsOptions tls;
  // Limit of one connection attempt, TLS handshake included; 0: curl's own.
  std::chrono::milliseconds connect_timeout{0};
  // A transfer that moves no byte for this long fails as timed out; 0: never.
  std::chrono::milliseconds stall_timeout{0};
  // TCP keep-alive probes on idle connections, at this interval; 0: none.
  std::chrono::seconds keepalive{0};
  // Requests of this client (and of its copies) share one pool of open
  // connections and TLS sessions, so a series of requests to one host pays
  // for one handshake.
  bool reuse_connections = false;
};

using TimePoint = std::chrono::steady_clock::time_point;

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A streamed body instead of `body`: fills the buffer and returns how many
  // bytes it wrote, 0 at the end, or a negative number to abort.
  std::function<long(char* buf, size_t size)> body_source;
  // The streamed body's length when it is known (sent as Content-Length);
  // otherwise it goes in chunks.
  std::optional<uint64_t> body_size;
  TimePoint deadline = TimePoint::max();
  // Polled about once a second and on every chunk; true aborts the request.
  std::function<bool()> cancelled;
  // Sees the final response's status and headers before any of its body;
  // false ends the transfer there, without an error.
  std::function<bool(const Response&)> on_headers;
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // unless streamed to a sink

  // The header's value; empty when absent. `name` in lower case.
  std::string Header(const std::string& name) const;
};

// Receives a successful response's body chunk by chunk; false stops the
// transfer, which then ends without an error.
using BodySink = std::function<bool(std::string_view chunk)>;

// Why a request failed before any response arrived.
enum class Failure { kNone, kConnect, kTimeout, kCancelled, kOther };

struct Result {
  errcode::Expected<Response> response;
  Failure failure = Failure::kNone;
};

class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&);
  Client& operator=(const Client&) = delete;

  // Runs the request and collects the body.
  Result Do(const Request& req) const;
  // Runs the request; the body of a response below 400 goes to `sink`, the
  // body of an error response is collected as usual.
  Result Do(const Request& req, const BodySink& sink) const;

  const Options& options() const { return opts_; }

 private:
  struct Pool;
  Options opts_;
  std::shared_ptr<Pool> pool_;  // null unless reuse_connections
};

// Percent-encodes a query or path component.
std::string Escape(std::string_view text);

// The status code with its standard reason phrase: "404 Not Found".
std::string StatusText(long status);

}  // namespace httpclient
