// Our stand-in for the Harbor registry's management API, for tests and the
// run command, where no Harbor can run. It sits in front of a real
// docker-registry: /v2 is passed through (the client's Host header kept, so
// the registry's upload locations name the stand-in), and the calls the
// server makes of Harbor are served from a table of projects, artifacts and
// tags that manifest pushes feed. It also serves a token realm that signs
// registry tokens, so the docker-registry behind it can ask for them. Every
// call is logged, so tests can assert what was asked and in which order.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errcode/status.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/web/web.h"

namespace platform::harbor {

struct Options {
  std::string registry;  // the docker-registry behind: "http://127.0.0.1:5000"
  std::string username;  // the one account of the management API and the realm
  std::string password;  // secret
  // The key pair that signs registry tokens (RSA, PEM). Without one the
  // realm answers 404 and the registry behind must need no tokens.
  std::string token_key_file;
  std::string token_cert_file;
  std::string issuer = "harbor-token-issuer";
  std::string service = "harbor-registry";
  std::chrono::seconds token_lifetime{3600};
  // Where the tables are kept between runs; empty: in memory only.
  std::string state_file;
};

class Standin {
 public:
  static errcode::Expected<std::unique_ptr<Standin>> New(Options opts);
  ~Standin();

  // The engine serving the management API, the realm and the registry.
  web::EnginePtr Engine();

 private:
  struct Artifact {
    int64_t id = 0;
    std::string digest;
    std::vector<std::string> tags;  // in the order they were added
    std::string media_type;
    int64_t size = 0;
    int64_t push_time = 0;
  };
  struct Signer;

  explicit Standin(Options opts);

  // ---- management API ----
  void CreateProject(web::Context& c);
  void ListArtifacts(web::Context& c);
  void CopyArtifact(web::Context& c);
  void GetArtifact(web::Context& c);
  void DeleteArtifact(web::Context& c);
  void ListTags(web::Context& c);
  void CreateTag(web::Context& c);
  void DeleteTag(web::Context& c);
  void Calls(web::Context& c);
  void Token(web::Context& c);
  void Proxy(web::Context& c);

  // ---- registry behind ----
  // A call on the registry with a token of our own for `scopes`.
  httpclient::Result Backend(const std::string& method, const std::string& path, const std::vector<std::string>& scopes,
                             const std::string& body = "",
                             const std::vector<std::pair<std::string, std::string>>& headers = {}) const;
  errcode::Status PutManifest(const std::string& repo, const std::string& ref, const std::string& body,
                              const std::string& media_type) const;
  errcode::Expected<std::pair<std::string, std::string>> GetManifest(const std::string& repo,
                                                                     const std::string& digest) const;
  std::string SignToken(const std::string& subject, const nlohmann::json& access) const;

  // ---- tables, under mu_ ----
  bool Authorized(web::Context& c);
  void Log(web::Context& c, int status);
  Artifact* Find(const std::string& repo, const std::string& reference);
  void Record(const std::string& repo, const std::string& digest, const std::string& tag, const std::string& media_type,
              int64_t size);
  void Save();
  void Load();

  const Options opts_;
  httpclient::Client backend_;
  std::unique_ptr<Signer> signer_;

  std::mutex mu_;
  std::set<std::string> projects_;                      // guarded by mu_
  std::map<std::string, std::vector<Artifact>> repos_;  // guarded by mu_: "project/repository"
  int64_t next_id_ = 1;                                 // guarded by mu_
  std::deque<nlohmann::ordered_json> calls_;            // guarded by mu_
};

}  // namespace platform::harbor
