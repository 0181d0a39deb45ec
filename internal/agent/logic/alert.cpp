#include "internal/agent/logic/alert.h"

#include <cstdlib>

#include "pkg/http-common/json_record.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/utils/json.h"

namespace agent::logic {

errcode::Status PostAlert(const config::ServerSection& server, const char* path, const MessageQuery& body,
                          std::chrono::milliseconds limit) {
  httpclient::Options opts;
  // libcurl keeps to its own bundle; the host's choice of roots is this
  // variable, as OpenSSL reads it everywhere else.
  if (const char* roots = std::getenv("SSL_CERT_FILE"); roots && *roots) opts.tls.ca_file = roots;
  httpclient::Client client(opts);
  httpclient::Request req;
  req.method = "POST";
  req.url = "https://" + server.IP + ":" + server.Port + path;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = utils::DumpJSON(http_common::ToJSON(body));
  req.deadline = std::chrono::steady_clock::now() + limit;
  auto r = client.Do(req);
  if (!r.response.Ok()) return errcode::Status::Failf("request send err: {}", r.response.Message());
  if (r.response->status != 200) return errcode::Status::Failf("verify alert err code: {}", r.response->status);
  return {};
}

}  // namespace agent::logic
