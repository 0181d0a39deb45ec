#include "tests/support/https.h"

#include <curl/curl.h>
#include <strings.h>

#include <mutex>
#include <stdexcept>

#include "pkg/utils/command.h"

namespace testsupport {

TestCert MakeTestCert(const TempDir& dir) {
  TestCert c{dir / "test.crt", dir / "test.key"};
  auto r = utils::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                              "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", c.key, "-out", c.cert},
                             {.timeout = std::chrono::seconds(30), .merge_stderr = true});
  // A command that could not be run has a message in r; one that ran and failed has its output,
  // with stderr merged in.
  if (!r.Ok() || !r->Success()) throw std::runtime_error("openssl req failed: " + (r.Ok() ? r->out : r.Message()));
  return c;
}

const std::vector<std::pair<std::string, std::string>>& CorsHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token, Upgrade"},
      {"Access-Control-Allow-Methods", "PUT, POST, GET, OPTIONS, DELETE"},
      {"Access-Control-Expose-Headers",
       "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type"},
      {"Access-Control-Allow-Credentials", "true"},
  };
  return headers;
}

std::string HttpsReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

bool HttpsReply::HasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

struct HttpsClient::Impl {
  CURL* curl = nullptr;
  std::string base;
  std::string ca;
  std::string local_ip;
};

namespace {
// Returning less than the size received would make libcurl abort the transfer, so the full count
// is reported.
size_t OnBody(char* p, size_t size, size_t n, void* user) {
  static_cast<HttpsReply*>(user)->body.append(p, size * n);
  return size * n;
}
size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  std::string line(p, size * n);
  auto* r = static_cast<HttpsReply*>(user);
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();  // a new status line (after 100 Continue or a redirect)
    return size * n;
  }
  // The blank line that ends the headers has no colon and is skipped. "Content-Type: text/html" is
  // stored as the pair "Content-Type" and "text/html", without the leading space or the line end.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    r->headers.emplace_back(line.substr(0, colon), v);
  }
  return size * n;
}
}  // namespace

HttpsClient::HttpsClient(int port, std::string ca_file, std::string local_ip) : impl_(std::make_unique<Impl>()) {
  static std::once_flag once;
  // Global set-up must happen once per process, before the handle is created, however many clients
  // a test makes.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->curl = curl_easy_init();
  impl_->base = "https://127.0.0.1:" + std::to_string(port);
  impl_->ca = std::move(ca_file);
  impl_->local_ip = std::move(local_ip);
}

HttpsClient::~HttpsClient() { curl_easy_cleanup(impl_->curl); }

HttpsReply HttpsClient::Do(const HttpsRequest& req) {
  HttpsReply r;
  CURL* c = impl_->curl;
  // Clears the options of the previous request but keeps its open connection, which is what lets
  // the next request reuse it.
  curl_easy_reset(c);
  std::string url = impl_->base + req.path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, impl_->ca.c_str());
  // Stops libcurl from resolving "/../" and "/./" itself, so the server receives such paths
  // unchanged.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // The "host!" prefix tells libcurl that this is an address or host name and not the name of a
  // network interface.
  std::string local = "host!" + impl_->local_ip;
  if (!impl_->local_ip.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, local.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  // A server that never answers "Expect: 100-continue" shows up as a time-out
  // instead of a one-second pause.
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 600000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  if (req.method == "HEAD") {
    // Setting HEAD as a mere custom verb would leave libcurl waiting for the body that
    // Content-Length announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.has_body || !req.body.empty()) {
    // libcurl keeps this pointer without copying, so req.body must stay unchanged until the
    // transfer ends. The option also implies POST, but the custom verb set above still goes on the
    // request line. The explicit size allows zero bytes within the body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : req.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(c);
  // The handle refers to the list during the transfer, so it can be freed only now.
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    // status stays 0 here, while headers and body keep whatever arrived before the failure.
    r.error = curl_easy_strerror(rc);
    return r;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // 0 means that the request went over a connection kept from an earlier one.
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &r.new_connections);
  return r;
}

HttpsReply HttpsClient::Get(const std::string& path, std::vector<std::string> headers) {
  HttpsRequest req;
  req.path = path;
  req.headers = std::move(headers);
  return Do(req);
}

}  // namespace testsupport
