// HTTPS for tests: a libcurl client that keeps its connection between
// requests (so keep-alive can be observed), and throwaway certificates.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

struct TestCert {
  std::string cert;  // self-signed for localhost and 127.0.0.1; also the CA file
  std::string key;
};
// A fresh EC key pair in `dir`, made with the openssl command.
TestCert MakeTestCert(const TempDir& dir);

struct HttpsReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  std::string error;         // set when the request failed before a reply
  long new_connections = 0;  // connections opened for this request
  // The header's first value or "" (name without regard to case).
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct HttpsRequest {
  std::string method = "GET";
  std::string path = "/";            // sent as is
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool has_body = false;  // send `body` even when empty
  long timeout_ms = 20000;
};

// The CORS headers that every reply of the web API carries, in order.
const std::vector<std::pair<std::string, std::string>>& CorsHeaders();

class HttpsClient {
 public:
  // Talks to https://127.0.0.1:<port>, trusting `ca_file`, from
  // `local_ip` when one is given (an address of 127/8 stands for a host).
  HttpsClient(int port, std::string ca_file, std::string local_ip = "");
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  HttpsReply Do(const HttpsRequest& req);
  HttpsReply Get(const std::string& path, std::vector<std::string> headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
