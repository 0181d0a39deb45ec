// Outbound HTTP through libcurl: one small client for the Docker Engine API
// over its unix socket, and for the registry, Harbor and agent-to-server
// POSTs. Each request gets its own curl handle, so a Client may be shared
// by any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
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
};

struct Options {
  // Talk over this unix socket instead of TCP; the URL's host is then only
  // sent as the Host header.
  std::string unix_socket;
  TlsOptions tls;
};

using TimePoint = std::chrono::steady_clock::time_point;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A streamed body instead of `body`: fills the buffer and returns how many
  // bytes it wrote, 0 at the end, or a negative number to abort.
  std::function<long(char* buf, size_t size)> body_source;
  TimePoint deadline = TimePoint::max();
  // Polled about once a second and on every chunk; true aborts the request.
  std::function<bool()> cancelled;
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

  // Runs the request and collects the body.
  Result Do(const Request& req) const;
  // Runs the request; the body of a response below 400 goes to `sink`, the
  // body of an error response is collected as usual.
  Result Do(const Request& req, const BodySink& sink) const;

  const Options& options() const { return opts_; }

 private:
  Options opts_;
};

// Percent-encodes a query or path component.
std::string Escape(std::string_view text);

}  // namespace httpclient
