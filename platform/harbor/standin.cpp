/*
 * Answers a part of Harbor's management API from tables of projects, artifacts and tags, and
 * passes /v2 traffic on to the registry behind. Engine routes requests to the handlers; the
 * management ones check the account and then work on the tables through Find and Record, while
 * Proxy streams registry replies and notes pushed and deleted manifests in the same tables. mu_
 * guards the tables; handlers let it go while they talk to the registry, and Record and Save
 * expect it held. With a key pair set, Token hands out signed tokens and Backend signs its own.
 */
#include "platform/harbor/standin.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "pkg/logger/logger.h"
#include "pkg/utils/base64.h"
#include "pkg/utils/json.h"
#include "pkg/utils/json_parse.h"
#include "pkg/web/escape.h"

namespace platform::harbor {

namespace {

using errcode::Expected;
using errcode::Status;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Sent when a manifest is fetched, so that the registry can return it in the form it was pushed
// in, be it a single image or a list, of Docker's or OCI's type.
constexpr std::string_view kAcceptManifests =
    "application/vnd.docker.distribution.manifest.v2+json, application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, application/vnd.oci.image.index.v1+json";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool IsDigest(std::string_view ref) { return ref.starts_with("sha256:"); }

// Harbor's refusals: {"errors":[{"code":..., "message":...}]}.
void Refuse(web::Context& c, int status, std::string_view code, std::string_view message) {
  OJson body = {{"errors", OJson::array({{{"code", code}, {"message", message}}})}};
  c.JSON(status, body);
}

// The repository path parameter: Harbor's clients escape a "/" inside it
// twice, so it arrives here still escaped once.
std::string RepoParam(web::Context& c) {
  std::string out;
  if (!web::Unescape(c.Param("repo"), false, out)) return c.Param("repo");
  return out;
}

// A text with n separators gives n + 1 parts, empty ones included: "a,,b" gives "a", "" and "b",
// and an empty text gives one empty part. The callers pass over the empty ones.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto at = text.find(sep);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// "application/x-www-form-urlencoded" pairs, keys repeated as they come.
std::multimap<std::string, std::string> ParseForm(std::string_view body) {
  std::multimap<std::string, std::string> out;
  for (const auto& pair : Split(body, '&')) {
    if (pair.empty()) continue;
    // Without a "=" the whole pair is the key and its value stays empty, since substr(0, npos)
    // takes everything. A pair with a broken escape is dropped, and the others still count.
    auto eq = pair.find('=');
    std::string k, v;
    if (!web::Unescape(std::string_view(pair).substr(0, eq), true, k)) continue;
    if (eq != std::string::npos && !web::Unescape(std::string_view(pair).substr(eq + 1), true, v)) continue;
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

// One scope "type:name:actions" as the token's access claim.
std::optional<Json> Access(std::string_view scope) {
  // The name runs from the first colon to the last, so it may hold a port:
  // "repository:host:5000/app:pull,push" gives the name "host:5000/app" and the actions pull and
  // push. With fewer than two colons there is no claim.
  auto first = scope.find(':');
  auto last = scope.rfind(':');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  Json actions = Json::array();
  for (const auto& a : Split(scope.substr(last + 1), ','))
    if (!a.empty()) actions.push_back(a);
  return Json{{"type", std::string(scope.substr(0, first))},
              {"name", std::string(scope.substr(first + 1, last - first - 1))},
              {"actions", actions}};
}

// Proxy leaves these out in both directions. Host and Content-Length are among them because Proxy
// sets them itself: Host by hand, the length through body_size, BeginStream or, for HEAD, a header
// of its own.
bool HopByHop(std::string_view name) {
  for (std::string_view h : {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer",
                             "transfer-encoding", "upgrade", "content-length", "host", "expect"})
    if (web::EqualFold(name, h)) return true;
  return false;
}

// What a /v2 path names: the repository and the kind of object below it.
struct V2Path {
  std::string repo;       // "project/repository"
  std::string kind;       // "manifests", "blobs", "tags" or ""
  std::string reference;  // the manifest's tag or digest
};

V2Path ParseV2(const std::string& path) {
  V2Path p;
  std::string_view rest = path;
  if (!rest.starts_with("/v2/")) return p;
  rest.remove_prefix(4);
  // The first kind found, in this order, splits the path: "/v2/lib/app/manifests/1.0" gives the
  // repository "lib/app", the kind "manifests" and the reference "1.0". "/v2/" itself names none,
  // and the empty repo tells Proxy to pass it on without a look at the tables.
  for (std::string_view kind : {"/manifests/", "/blobs/", "/tags/"}) {
    auto at = rest.find(kind);
    if (at == std::string_view::npos) continue;
    p.repo = std::string(rest.substr(0, at));
    p.kind = std::string(kind.substr(1, kind.size() - 2));
    p.reference = std::string(rest.substr(at + kind.size()));
    return p;
  }
  return p;
}

}  // namespace

// The key pair that signs registry tokens: RS256, with the certificate in
// the token's header, which the registry checks against its root bundle.
struct Standin::Signer {
  EVP_PKEY* key = nullptr;
  std::string x5c;  // base64 of the certificate's DER form

  ~Signer() { EVP_PKEY_free(key); }

  static Expected<std::unique_ptr<Signer>> Load(const std::string& key_file, const std::string& cert_file) {
    auto s = std::make_unique<Signer>();
    FILE* f = std::fopen(key_file.c_str(), "r");
    if (!f) return Status::Failf("open {}: cannot read", key_file);
    s->key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!s->key) return Status::Failf("{}: no private key", key_file);
    f = std::fopen(cert_file.c_str(), "r");
    if (!f) return Status::Failf("open {}: cannot read", cert_file);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) return Status::Failf("{}: no certificate", cert_file);
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is then ours to free with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    X509_free(cert);
    if (n <= 0) return Status::Failf("{}: cannot encode the certificate", cert_file);
    s->x5c = utils::Base64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
    return s;
  }

  std::string Sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The first EVP_DigestSign has no buffer and just reports the greatest length; the second
    // signs and sets `len` to the length used, hence the second resize. A failure gives an empty
    // text.
    size_t len = 0;
    std::string sig;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      sig.resize(len);
      if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
        sig.resize(len);
      } else {
        sig.clear();
      }
    }
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

Standin::Standin(Options opts)
    : opts_(std::move(opts)), backend_([] {
        httpclient::Options o;
        o.reuse_connections = true;
        o.connect_timeout = std::chrono::seconds(10);
        o.stall_timeout = std::chrono::seconds(120);
        return o;
      }()) {}

Standin::~Standin() = default;

Expected<std::unique_ptr<Standin>> Standin::New(Options opts) {
  std::unique_ptr<Standin> s(new Standin(std::move(opts)));
  // Without a key file signer_ stays null: Token then answers 404, and Backend sends no
  // Authorization header.
  if (!s->opts_.token_key_file.empty()) {
    auto signer = Signer::Load(s->opts_.token_key_file, s->opts_.token_cert_file);
    if (!signer.Ok()) return signer.Err();
    s->signer_ = std::move(*signer);
  }
  // Load takes mu_ itself, so it must come before the lock below, which Save needs held.
  s->Load();
  std::lock_guard lock(s->mu_);
  // Harbor comes with its public project.
  if (s->projects_.insert("library").second) s->Save();
  return s;
}

web::EnginePtr Standin::Engine() {
  auto e = web::Default();
  // Wraps a handler so that its call is logged with the status it answered. Log takes mu_, so it
  // runs once the handler has returned and let its own lock go. The wrapper keeps a bare `this`,
  // so the Standin must outlive the engine.
  auto h = [this](void (Standin::*fn)(web::Context&)) -> web::HandlersChain {
    return {[this, fn](web::Context& c) {
      (this->*fn)(c);
      Log(c, c.ReplyStatus());
    }};
  };
  const std::string artifacts = "/projects/:project/repositories/:repo/artifacts";
  auto api = e->NewGroup("/api/v2.0");
  api.Handle("POST", "/projects", h(&Standin::CreateProject));
  api.Handle("GET", artifacts, h(&Standin::ListArtifacts));
  api.Handle("POST", artifacts, h(&Standin::CopyArtifact));
  api.Handle("GET", artifacts + "/:ref", h(&Standin::GetArtifact));
  api.Handle("DELETE", artifacts + "/:ref", h(&Standin::DeleteArtifact));
  api.Handle("GET", artifacts + "/:ref/tags", h(&Standin::ListTags));
  api.Handle("POST", artifacts + "/:ref/tags", h(&Standin::CreateTag));
  api.Handle("DELETE", artifacts + "/:ref/tags/:tag", h(&Standin::DeleteTag));
  e->Handle("GET", "/service/token", h(&Standin::Token));
  e->Handle("POST", "/service/token", h(&Standin::Token));
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) e->Handle(m, "/v2/*path", h(&Standin::Proxy));
  // Not wrapped in `h`, so reading the log adds nothing to it.
  e->Handle("GET", "/_standin/calls", {[this](web::Context& c) { Calls(c); }});
  return e;
}

// ---- tables ----

bool Standin::Authorized(web::Context& c) {
  std::string want = "Basic " + utils::Base64Encode(opts_.username + ":" + opts_.password);
  if (c.Header("Authorization") == want) return true;
  Refuse(c, 401, "UNAUTHORIZED", "unauthorized");
  return false;
}

void Standin::Log(web::Context& c, int status) {
  std::lock_guard lock(mu_);
  OJson call = {{"method", c.Method()}, {"target", c.Target()}, {"status", status}};
  if (std::string range = c.Header("Content-Range"); !range.empty()) call["content_range"] = range;
  calls_.push_back(std::move(call));
  // Keeps the newest 200000 calls: one more pushes out the oldest.
  if (calls_.size() > 200000) calls_.pop_front();
}

// `reference` may be a digest or a tag. The caller holds mu_, and the pointer is good only while
// it does: a later push or delete may move the elements of the vector, so handlers copy out what
// they need before they unlock.
Standin::Artifact* Standin::Find(const std::string& repo, const std::string& reference) {
  auto it = repos_.find(repo);
  if (it == repos_.end()) return nullptr;
  for (auto& a : it->second) {
    if (a.digest == reference) return &a;
    if (std::find(a.tags.begin(), a.tags.end(), reference) != a.tags.end()) return &a;
  }
  return nullptr;
}

// Called with mu_ held. Say digest A has the tag "1.0" and "1.0" is pushed for digest B: A loses
// the tag but stays in the table untagged, and B gets it. A digest already known keeps its id,
// size and push time; a new one takes the next id. An empty tag records the artifact alone.
void Standin::Record(const std::string& repo, const std::string& digest, const std::string& tag,
                     const std::string& media_type, int64_t size) {
  auto& list = repos_[repo];
  // A tag names one artifact: pushing it again moves it.
  if (!tag.empty()) {
    for (auto& a : list) std::erase(a.tags, tag);
  }
  auto it = std::find_if(list.begin(), list.end(), [&](const Artifact& a) { return a.digest == digest; });
  if (it == list.end()) {
    list.push_back(Artifact{next_id_++, digest, {}, media_type, size, Now()});
    it = std::prev(list.end());
  }
  if (!tag.empty()) it->tags.push_back(tag);
  Save();
}

// Called with mu_ held, after a change to the tables, and writes the whole state anew. Without a
// state file the tables live in memory only.
void Standin::Save() {
  if (opts_.state_file.empty()) return;
  Json state;
  state["next_id"] = next_id_;
  state["projects"] = projects_;
  for (const auto& [repo, list] : repos_) {
    for (const auto& a : list)
      state["repositories"][repo].push_back({{"id", a.id},
                                             {"digest", a.digest},
                                             {"tags", a.tags},
                                             {"media_type", a.media_type},
                                             {"size", a.size},
                                             {"push_time", a.push_time}});
  }
  // Written beside the real file and renamed over it, so that the old state stays in place while
  // the new one is being written. The inner scope closes the file, and so flushes it, before the
  // rename.
  std::string tmp = opts_.state_file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << state.dump();
    if (!out) return;
  }
  std::rename(tmp.c_str(), opts_.state_file.c_str());
}

void Standin::Load() {
  // Without a file, or with one that holds no JSON object, the tables stay empty and the run
  // starts afresh.
  if (opts_.state_file.empty()) return;
  std::ifstream in(opts_.state_file);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  Json state = utils::ParseJSONOrDiscarded(text.str());
  if (!state.is_object()) return;
  std::lock_guard lock(mu_);
  next_id_ = state.value("next_id", int64_t{1});
  for (const auto& p : state.value("projects", Json::array())) projects_.insert(p.get<std::string>());
  // items() only refers to the object it walks: the copy must outlive the
  // loop, so it gets a name.
  const Json repos = state.value("repositories", Json::object());
  for (const auto& [repo, list] : repos.items()) {
    for (const auto& a : list)
      repos_[repo].push_back(Artifact{a.value("id", int64_t{0}), a.value("digest", ""),
                                      a.value("tags", std::vector<std::string>{}), a.value("media_type", ""),
                                      a.value("size", int64_t{0}), a.value("push_time", int64_t{0})});
  }
}

// ---- registry behind ----

std::string Standin::SignToken(const std::string& subject, const Json& access) const {
  if (!signer_) return "";
  unsigned char raw[12];
  RAND_bytes(raw, sizeof raw);
  int64_t now = Now();
  OJson header = {{"typ", "JWT"}, {"alg", "RS256"}, {"x5c", {signer_->x5c}}};
  // nbf lies 10 seconds back, so a registry whose clock runs a little late still takes a fresh
  // token.
  OJson claims = {{"iss", opts_.issuer},
                  {"sub", subject},
                  {"aud", opts_.service},
                  {"exp", now + opts_.token_lifetime.count()},
                  {"nbf", now - 10},
                  {"iat", now},
                  {"jti", utils::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw),
                                              utils::Base64Alphabet::kURL, false)},
                  {"access", access}};
  // Tokens use the URL form of base64 without padding. The signature covers the encoded header and
  // claims joined by a dot, so `signing` is both what is signed and what is sent.
  auto b64 = [](const std::string& s) { return utils::Base64Encode(s, utils::Base64Alphabet::kURL, false); };
  std::string signing = b64(header.dump()) + "." + b64(claims.dump());
  return signing + "." + b64(signer_->Sign(signing));
}

httpclient::Result Standin::Backend(const std::string& method, const std::string& path,
                                    const std::vector<std::string>& scopes, const std::string& body,
                                    const std::vector<std::pair<std::string, std::string>>& headers) const {
  httpclient::Request req;
  req.method = method;
  req.url = opts_.registry + path;
  req.headers = headers;
  req.body = body;
  req.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // Each name in `scopes` gets pull, push and delete, in a token made for this one call. Mounting
  // a blob needs two names: the target to write to and the source to read from.
  if (signer_) {
    Json access = Json::array();
    for (const auto& s : scopes)
      access.push_back({{"type", "repository"}, {"name", s}, {"actions", {"pull", "push", "delete"}}});
    req.headers.emplace_back("Authorization", "Bearer " + SignToken("harbor-core", access));
  }
  return backend_.Do(req);
}

// Gives the manifest's bytes and its media type. Both go unchanged into PutManifest: the digest is
// a hash of the bytes, so a change to them would make another artifact.
Expected<std::pair<std::string, std::string>> Standin::GetManifest(const std::string& repo,
                                                                   const std::string& digest) const {
  auto r =
      Backend("GET", "/v2/" + repo + "/manifests/" + digest, {repo}, "", {{"Accept", std::string(kAcceptManifests)}});
  if (!r.response.Ok()) return r.response.Err();
  if (r.response->status != 200)
    return Status::Failf("get manifest {}@{}: {}", repo, digest, httpclient::StatusText(r.response->status));
  return std::pair{r.response->body, r.response->Header("content-type")};
}

Status Standin::PutManifest(const std::string& repo, const std::string& ref, const std::string& body,
                            const std::string& media_type) const {
  auto r = Backend("PUT", "/v2/" + repo + "/manifests/" + ref, {repo}, body, {{"Content-Type", media_type}});
  if (!r.response.Ok()) return r.response.Err();
  if (r.response->status != 201)
    return Status::Failf("put manifest {}:{}: {} {}", repo, ref, httpclient::StatusText(r.response->status),
                         r.response->body);
  return {};
}

// ---- management API ----

void Standin::CreateProject(web::Context& c) {
  if (!Authorized(c)) return;
  auto body = c.Body();
  // A body that cannot be read becomes a null value and one that cannot be parsed is no object
  // either, so the one check below answers 400 for both.
  Json req = body.Ok() ? utils::ParseJSONOrDiscarded(*body) : Json();
  if (!req.is_object() || !req.contains("project_name") || !req["project_name"].is_string() ||
      req["project_name"].get<std::string>().empty())
    return Refuse(c, 400, "BAD_REQUEST", "project_name is required");
  std::string name = req["project_name"];
  std::lock_guard lock(mu_);
  if (!projects_.insert(name).second)
    return Refuse(c, 409, "CONFLICT", "The project named " + name + " already exists");
  Save();
  c.SetHeader("Location", "/api/v2.0/projects/" + name);
  c.String(201, "");
}

namespace {

OJson ArtifactJSON(const std::string& repo, int64_t id, const std::string& digest, const std::vector<std::string>& tags,
                   const std::string& media_type, int64_t size, int64_t pushed) {
  // The table holds no ids for tags, so they are derived from the artifact's: the third tag of
  // artifact 7 gets 7 * 1000 + 2 = 7002. Without tags the field is null rather than an empty list.
  OJson t = OJson::array();
  for (size_t i = 0; i < tags.size(); ++i)
    t.push_back({{"id", id * 1000 + static_cast<int64_t>(i)},
                 {"artifact_id", id},
                 {"name", tags[i]},
                 {"repository_name", repo}});
  return OJson{
      {"id", id},     {"digest", digest},    {"media_type", media_type}, {"manifest_media_type", media_type},
      {"size", size}, {"push_time", pushed}, {"repository_name", repo},  {"tags", tags.empty() ? OJson(nullptr) : t}};
}

// Harbor pages lists: "page" from 1, "page_size" 10 unless asked for
// another (at most 100); the whole count goes in "X-Total-Count".
template <class T>
std::vector<T> Page(web::Context& c, const std::vector<T>& all) {
  // Text that is no number, or one too large, throws and gives the fallback; 0 and negative
  // numbers count as 1.
  auto number = [&](const char* key, int64_t fallback) {
    try {
      auto v = c.GetQuery(key);
      return v ? std::max<int64_t>(1, std::stoll(*v)) : fallback;
    } catch (const std::exception&) {
      return fallback;
    }
  };
  int64_t page = number("page", 1), size = std::min<int64_t>(number("page_size", 10), 100);
  c.SetHeader("X-Total-Count", std::to_string(all.size()));
  std::vector<T> out;
  // With page 3 and size 10 the walk starts at index 20, so of 25 entries it gives the last 5;
  // page 4 starts at 30 and gives none.
  for (size_t i = static_cast<size_t>((page - 1) * size); i < all.size() && out.size() < static_cast<size_t>(size); ++i)
    out.push_back(all[i]);
  return out;
}

}  // namespace

void Standin::ListArtifacts(web::Context& c) {
  if (!Authorized(c)) return;
  std::string repo = c.Param("project") + "/" + RepoParam(c);
  std::lock_guard lock(mu_);
  // Works on a copy, so sorting leaves the table's order alone. count comes first because
  // repos_[repo] would enter an empty repository, and Proxy treats a repository in the table
  // differently from an unknown one.
  std::vector<Artifact> all = repos_.count(repo) ? repos_[repo] : std::vector<Artifact>{};
  std::sort(all.begin(), all.end(), [](const Artifact& a, const Artifact& b) { return a.id > b.id; });  // newest first
  OJson out = OJson::array();
  for (const auto& a : Page(c, all))
    out.push_back(ArtifactJSON(repo, a.id, a.digest, a.tags, a.media_type, a.size, a.push_time));
  c.JSON(200, out);
}

void Standin::GetArtifact(web::Context& c) {
  if (!Authorized(c)) return;
  std::string repo = c.Param("project") + "/" + RepoParam(c);
  std::lock_guard lock(mu_);
  Artifact* a = Find(repo, c.Param("ref"));
  if (!a) return Refuse(c, 404, "NOT_FOUND", "artifact " + repo + "@" + c.Param("ref") + " not found");
  c.JSON(200, ArtifactJSON(repo, a->id, a->digest, a->tags, a->media_type, a->size, a->push_time));
}

void Standin::ListTags(web::Context& c) {
  if (!Authorized(c)) return;
  std::string repo = c.Param("project") + "/" + RepoParam(c);
  std::lock_guard lock(mu_);
  Artifact* a = Find(repo, c.Param("ref"));
  if (!a) return Refuse(c, 404, "NOT_FOUND", "artifact " + repo + "@" + c.Param("ref") + " not found");
  OJson out = OJson::array();
  for (const auto& name : Page(c, a->tags))
    out.push_back({{"artifact_id", a->id}, {"name", name}, {"repository_name", repo}});
  c.JSON(200, out);
}

void Standin::DeleteTag(web::Context& c) {
  if (!Authorized(c)) return;
  std::string repo = c.Param("project") + "/" + RepoParam(c);
  std::lock_guard lock(mu_);
  Artifact* a = Find(repo, c.Param("ref"));
  std::string tag = c.Param("tag");
  // The artifact in the path must hold this very tag; a tag of another artifact gets the same 404
  // as an unknown one.
  if (!a || std::find(a->tags.begin(), a->tags.end(), tag) == a->tags.end())
    return Refuse(c, 404, "NOT_FOUND", "tag " + tag + " not found");
  // The registry keeps the tag's link; the proxy hides tags the table lacks.
  std::erase(a->tags, tag);
  Save();
  c.String(200, "");
}

void Standin::CreateTag(web::Context& c) {
  if (!Authorized(c)) return;
  std::string repo = c.Param("project") + "/" + RepoParam(c);
  auto body = c.Body();
  Json req = body.Ok() ? utils::ParseJSONOrDiscarded(*body) : Json();
  if (!req.is_object() || !req.contains("name") || !req["name"].is_string() || req["name"].get<std::string>().empty())
    return Refuse(c, 400, "BAD_REQUEST", "tag name is required");
  std::string tag = req["name"];
  // Just the digest leaves the locked block, as the pointer from Find is not good after it. The
  // lock is not held over the two registry calls, each of which may take up to five minutes.
  std::string digest, media_type;
  {
    std::lock_guard lock(mu_);
    Artifact* a = Find(repo, c.Param("ref"));
    if (!a) return Refuse(c, 404, "NOT_FOUND", "artifact " + repo + "@" + c.Param("ref") + " not found");
    // A tag in use is refused here, unlike in a push, which moves it.
    if (Find(repo, tag)) return Refuse(c, 409, "CONFLICT", "tag " + tag + " already exists");
    digest = a->digest;
  }
  auto manifest = GetManifest(repo, digest);
  if (!manifest.Ok()) return Refuse(c, 500, "UNKNOWN", manifest.Message());
  if (Status st = PutManifest(repo, tag, manifest->first, manifest->second); !st.Ok())
    return Refuse(c, 500, "UNKNOWN", st.Message());
  std::lock_guard lock(mu_);
  // The table may have changed during the registry calls; Record looks the digest up again and
  // enters it if it is gone.
  Record(repo, digest, tag, manifest->second, static_cast<int64_t>(manifest->first.size()));
  c.SetHeader("Location", c.RawPath() + "/" + tag);
  c.String(201, "");
}

void Standin::DeleteArtifact(web::Context& c) {
  if (!Authorized(c)) return;
  std::string repo = c.Param("project") + "/" + RepoParam(c);
  std::string digest;
  {
    std::lock_guard lock(mu_);
    Artifact* a = Find(repo, c.Param("ref"));
    if (!a) return Refuse(c, 404, "NOT_FOUND", "artifact " + repo + "@" + c.Param("ref") + " not found");
    // A tag in the path picks the artifact, but the delete goes by digest, so all its tags go with
    // it.
    digest = a->digest;
  }
  auto r = Backend("DELETE", "/v2/" + repo + "/manifests/" + digest, {repo});
  if (!r.response.Ok()) return Refuse(c, 500, "UNKNOWN", r.response.Message());
  // 404 counts as done: the registry no longer has the manifest, and the table follows.
  if (r.response->status != 202 && r.response->status != 404)
    return Refuse(c, 500, "UNKNOWN", "delete manifest: " + httpclient::StatusText(r.response->status));
  std::lock_guard lock(mu_);
  std::erase_if(repos_[repo], [&](const Artifact& a) { return a.digest == digest; });
  if (repos_[repo].empty()) repos_.erase(repo);
  Save();
  c.String(200, "");
}

void Standin::CopyArtifact(web::Context& c) {
  if (!Authorized(c)) return;
  std::string project = c.Param("project");
  std::string repo = project + "/" + RepoParam(c);
  // from = "project/repository@digest" or "project/repository:tag"
  std::string from = c.Query("from");
  // The "@" is looked for first, since a digest has a colon of its own. A colon marks a tag only
  // after the last slash: "lib/app:1.0" splits into "lib/app" and "1.0", whereas in
  // "host:5000/app" it belongs to the port and the text is refused.
  auto at = from.find('@');
  auto colon = from.rfind(':');
  std::string src, ref;
  if (at != std::string::npos) {
    src = from.substr(0, at);
    ref = from.substr(at + 1);
  } else if (colon != std::string::npos && colon > from.rfind('/')) {
    src = from.substr(0, colon);
    ref = from.substr(colon + 1);
  }
  if (src.empty() || ref.empty()) return Refuse(c, 400, "BAD_REQUEST", "invalid from: " + from);
  std::string digest;
  std::vector<std::string> tags;
  {
    std::lock_guard lock(mu_);
    if (!projects_.count(project)) return Refuse(c, 404, "NOT_FOUND", "project " + project + " not found");
    Artifact* a = Find(src, ref);
    if (!a) return Refuse(c, 404, "NOT_FOUND", "artifact " + from + " not found");
    digest = a->digest;
    tags = a->tags;
  }
  auto manifest = GetManifest(src, digest);
  if (!manifest.Ok()) return Refuse(c, 500, "UNKNOWN", manifest.Message());
  // The blobs are mounted from the source repository: the registry links
  // them without copying any data.
  Json m = utils::ParseJSONOrDiscarded(manifest->first);
  std::vector<std::string> blobs;
  // An image's manifest names one config and its layers, and a registry takes the manifest once
  // the target repository has them. So they are mounted before the first PutManifest.
  if (m.is_object() && m.contains("config") && m["config"].is_object())
    blobs.push_back(m["config"].value("digest", ""));
  if (m.is_object() && m.contains("layers") && m["layers"].is_array())
    for (const auto& l : m["layers"]) blobs.push_back(l.value("digest", ""));
  for (const auto& blob : blobs) {
    auto r = Backend("POST", "/v2/" + repo + "/blobs/uploads/?mount=" + blob + "&from=" + src, {repo, src});
    if (!r.response.Ok()) return Refuse(c, 500, "UNKNOWN", r.response.Message());
    // 201 means that the blob was linked. A registry that cannot mount it answers 202 and opens an
    // upload instead, which is refused here, as no data is at hand to send.
    if (r.response->status != 201)
      return Refuse(c, 500, "UNKNOWN", "mount " + blob + ": " + httpclient::StatusText(r.response->status));
  }
  // The digest goes first, so that an artifact without tags is copied too; then each tag is put
  // with the same bytes.
  for (const std::string& ref_name : [&] {
         std::vector<std::string> refs{digest};
         refs.insert(refs.end(), tags.begin(), tags.end());
         return refs;
       }()) {
    if (Status st = PutManifest(repo, ref_name, manifest->first, manifest->second); !st.Ok())
      return Refuse(c, 500, "UNKNOWN", st.Message());
  }
  std::lock_guard lock(mu_);
  Record(repo, digest, "", manifest->second, static_cast<int64_t>(manifest->first.size()));
  for (const auto& t : tags) Record(repo, digest, t, manifest->second, static_cast<int64_t>(manifest->first.size()));
  c.SetHeader("Location", c.RawPath() + "/" + digest);
  c.String(201, "");
}

void Standin::Calls(web::Context& c) {
  std::lock_guard lock(mu_);
  OJson out = OJson::array();
  for (const auto& call : calls_) out.push_back(call);
  c.JSON(200, out);
}

void Standin::Token(web::Context& c) {
  if (!signer_) return Refuse(c, 404, "NOT_FOUND", "no token service");
  std::string user, password;
  std::vector<std::string> scopes;
  if (c.Method() == "POST") {
    auto body = c.Body();
    auto form = ParseForm(body.Ok() ? *body : "");
    for (const char* k : {"Username", "username"})
      if (auto it = form.find(k); it != form.end()) user = it->second;
    for (const char* k : {"Password", "password"})
      if (auto it = form.find(k); it != form.end()) password = it->second;
    auto [b, e] = form.equal_range("scope");
    for (auto it = b; it != e; ++it) scopes.push_back(it->second);
  } else {
    std::string auth = c.Header("Authorization");
    if (auth.starts_with("Basic ")) {
      auto decoded = utils::Base64Decode(auth.substr(6));
      if (decoded && decoded->find(':') != std::string::npos) {
        user = decoded->substr(0, decoded->find(':'));
        password = decoded->substr(decoded->find(':') + 1);
      }
    }
    scopes = c.QueryArray("scope");
  }
  if (user != opts_.username || password != opts_.password) return Refuse(c, 401, "UNAUTHORIZED", "unauthorized");
  Json access = Json::array();
  // A scope may be repeated, and one may hold several split by spaces; those that Access cannot
  // read are left out. The account gets all the actions it asks for.
  for (const auto& scope : scopes)
    for (const auto& one : Split(scope, ' '))
      if (auto a = Access(one)) access.push_back(*a);
  std::string token = SignToken(user, access);
  c.JSON(200, OJson{{"token", token}, {"access_token", token}, {"expires_in", opts_.token_lifetime.count()}});
}

void Standin::Proxy(web::Context& c) {
  V2Path p = ParseV2(c.Path());
  const std::string& method = c.Method();
  // A path without a repository goes on unchecked. Otherwise the project must be in the table, for
  // a push as well. The lock ends with this block, before the transfer begins.
  if (!p.repo.empty()) {
    std::string project = p.repo.substr(0, p.repo.find('/'));
    std::lock_guard lock(mu_);
    if (!projects_.count(project)) return Refuse(c, 404, "NAME_UNKNOWN", "project " + project + " not found");
    // A tag the table no longer has is gone, as in Harbor, even though the
    // registry keeps its link.
    if (p.kind == "manifests" && (method == "GET" || method == "HEAD") && !IsDigest(p.reference) &&
        repos_.count(p.repo) && !Find(p.repo, p.reference))
      return Refuse(c, 404, "MANIFEST_UNKNOWN", "manifest unknown");
  }

  httpclient::Request req;
  req.method = method;
  req.url = opts_.registry + c.Target();
  for (const auto& [k, v] : c.RequestHeaders())
    if (!HopByHop(k)) req.headers.emplace_back(k, v);
  // The registry builds its upload locations from these, so they name us.
  req.headers.emplace_back("Host", c.Header("Host"));
  req.headers.emplace_back("X-Forwarded-Proto", "https");
  auto length = c.ContentLength();
  // A length above 0, or no length with a method other than GET and HEAD, means a body to pass on.
  // It is read from the client piece by piece as it is asked for, so a large blob is not gathered
  // in memory first.
  if ((length && *length > 0) || (!length && method != "GET" && method != "HEAD")) {
    req.body_size = length;
    req.body_source = [&c](char* buf, size_t n) -> long {
      auto got = c.ReadBody(buf, n);
      return got.Ok() ? static_cast<long>(*got) : -1;
    };
  }
  bool streaming = false;
  req.on_headers = [&](const httpclient::Response& r) {
    std::string declared = r.Header("content-length");
    // Chooses between the two ways to answer. A reply with a body to pass on as it is gets
    // streamed; HEAD, redirects and errors, empty replies and a good tag list are answered at the
    // end instead, the tag list because it may be rewritten.
    if (method == "HEAD" || r.status >= 300 || declared == "0" || (p.kind == "tags" && r.status == 200)) return true;
    for (const auto& [k, v] : r.headers)
      if (!HopByHop(k)) c.SetHeader(k, v);
    std::optional<uint64_t> len;
    if (!declared.empty()) len = std::stoull(declared);
    streaming = c.BeginStream(static_cast<int>(r.status), len).Ok();
    return streaming;
  };
  std::string kept;  // a body answered here rather than streamed
  auto result = backend_.Do(req, [&](std::string_view chunk) {
    if (!streaming) {
      kept.append(chunk);
      return true;
    }
    return c.WriteStream(chunk).Ok();
  });
  // Once streaming has begun the head is out, so a failure can no longer become a 502.
  if (streaming) return;
  if (!result.response.Ok()) return Refuse(c, 502, "UNKNOWN", result.response.Message());
  auto& r = *result.response;
  for (const auto& [k, v] : r.headers)
    if (!HopByHop(k) && k != "content-type") c.SetHeader(k, v);

  // The table learns of a push once the registry has taken it, under the digest that the registry
  // reports. A push by digest brings no tag, so Record gets an empty one.
  if (p.kind == "manifests" && method == "PUT" && r.status == 201) {
    std::lock_guard lock(mu_);
    Record(p.repo, r.Header("docker-content-digest"), IsDigest(p.reference) ? "" : p.reference,
           c.Header("Content-Type"), static_cast<int64_t>(length.value_or(0)));
  }
  if (p.kind == "manifests" && method == "DELETE" && r.status == 202) {
    std::lock_guard lock(mu_);
    if (repos_.count(p.repo)) {
      std::erase_if(repos_[p.repo], [&](const Artifact& a) { return a.digest == p.reference; });
      Save();
    }
  }
  std::string body = r.body.empty() ? std::move(kept) : std::move(r.body);
  if (p.kind == "tags" && r.status == 200) {
    std::lock_guard lock(mu_);
    // The tag list of a known repository comes from the table, so that tags deleted there are gone
    // here too, though the registry may still list them. A repository the table does not know
    // keeps the registry's own list.
    if (repos_.count(p.repo)) {
      std::vector<std::string> tags;
      for (const auto& a : repos_[p.repo]) tags.insert(tags.end(), a.tags.begin(), a.tags.end());
      std::sort(tags.begin(), tags.end());
      body = Json{{"name", p.repo}, {"tags", tags}}.dump();
    }
  }
  // HopByHop took the length out above, yet a HEAD reply has no body to count. Set as a header, it
  // gives HeadLength in the reply writer the object's real size in place of 0.
  if (method == "HEAD")
    c.SetHeader("Content-Length", r.Header("content-length").empty() ? "0" : r.Header("content-length"));
  c.WriteBody(static_cast<int>(r.status), r.Header("content-type"), std::move(body));
}

}  // namespace platform::harbor
