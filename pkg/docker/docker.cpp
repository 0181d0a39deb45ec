/*
 * Sends requests to the Docker engine over HTTP and turns its JSON answers into the records
 * callers use. New turns the host setting into a base URL plus socket or TLS options. Call and Raw
 * both put the version from ApiVersion into the path, so the first request may cost an extra ping;
 * after that the stored version, guarded by a mutex, is shared. Call turns transport failures and
 * statuses from 400 up into a Status, while Raw passes statuses through. Streamed answers go chunk
 * by chunk into a sink, and pull, load and events cut them into messages with MessageReader.
 */
#include "pkg/docker/docker.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "pkg/httpclient/httpclient.h"
#include "pkg/utils/json_parse.h"

namespace dockerapi {

using json = nlohmann::json;

namespace {

// "1.41" < "1.9" must not hold: compare the numbers.
bool VersionLess(const std::string& a, const std::string& b) {
  // Turns "1.41" into {1, 41} and "1.9" into {1, 9}; vector comparison then goes number by number,
  // so 9 < 41 makes 1.9 the lower version. A part that is not a number counts as 0, and when one
  // list is a prefix of the other the shorter is the lower.
  auto parts = [](const std::string& v) {
    std::vector<int> out;
    size_t at = 0;
    // The <= lets an empty string still yield one part, giving {0}, and a trailing dot yield a
    // final 0.
    while (at <= v.size()) {
      size_t dot = v.find('.', at);
      if (dot == std::string::npos) dot = v.size();
      int n = 0;
      std::from_chars(v.data() + at, v.data() + dot, n);
      out.push_back(n);
      at = dot + 1;
    }
    return out;
  };
  return parts(a) < parts(b);
}

// Reads a string member without throwing: a missing key, a null or another type gives "". find on
// a value that is not an object returns end(), so callers may pass list elements unchecked.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A null or absent list becomes an empty vector, and elements that are not strings are skipped.
std::vector<std::string> Strings(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Like Strings but for objects: a null or absent member gives an empty map, and entries whose
// value is not a string are dropped.
std::map<std::string, std::string> StringMap(const json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// Zero when the key is absent or not a number, so the result alone cannot tell an absent value
// from a real 0.
template <class T>
T Num(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<T>() : T{};
}

// An answer without a GraphDriver object gives a record with an empty name and no data, not an
// error.
GraphDriver DriverOf(const json& j) {
  GraphDriver d;
  auto it = j.find("GraphDriver");
  if (it == j.end() || !it->is_object()) return d;
  d.Name = Str(*it, "Name");
  d.Data = StringMap(*it, "Data");
  return d;
}

// Builds the set form the engine expects, each value being a key set to true: {"label": ["a",
// "b"]} becomes {"label":{"a":true,"b":true}}. Duplicate values collapse into one key.
std::string FiltersJson(const Filters& filters) {
  json f = json::object();
  for (const auto& [name, values] : filters) {
    json set = json::object();
    for (const auto& v : values) set[v] = true;
    f[name] = set;
  }
  return f.dump();
}

// Each inner list of two string-keyed pairs becomes a JSON object, {"Path": ..., "Rate": ...},
// because nlohmann reads a list of such pairs as an object.
json Throttles(const std::vector<ThrottleDevice>& devices) {
  json out = json::array();
  for (const auto& d : devices) out.push_back({{"Path", d.Path}, {"Rate", d.Rate}});
  return out;
}

// Container fields go at the top level and host fields under HostConfig. Most fields are left out
// when empty or zero so that the engine's own defaults apply; the attach flags, Tty and Image are
// sent whatever their value.
json CreateBody(const ContainerSettings& s) {
  json c = json::object();
  if (!s.Hostname.empty()) c["Hostname"] = s.Hostname;
  c["AttachStdout"] = s.AttachStdout;
  c["AttachStderr"] = s.AttachStderr;
  c["Tty"] = s.Tty;
  c["Image"] = s.Image;
  if (!s.Env.empty()) c["Env"] = s.Env;
  if (!s.Cmd.empty()) c["Cmd"] = s.Cmd;
  if (!s.Labels.empty()) c["Labels"] = s.Labels;

  json h = json::object();
  if (!s.StorageOpt.empty()) h["StorageOpt"] = s.StorageOpt;
  // The retry count travels only together with a policy name; RestartMaxRetry on its own is not
  // sent.
  if (!s.RestartPolicy.empty())
    h["RestartPolicy"] = {{"Name", s.RestartPolicy}, {"MaximumRetryCount", s.RestartMaxRetry}};
  if (!s.Mounts.empty()) {
    // The type is fixed to "bind" because Mount describes only host paths.
    json mounts = json::array();
    for (const auto& m : s.Mounts)
      mounts.push_back({{"Type", "bind"}, {"Source", m.Source}, {"Target", m.Target}, {"ReadOnly", m.ReadOnly}});
    h["Mounts"] = mounts;
  }
  if (!s.IpcMode.empty()) h["IpcMode"] = s.IpcMode;
  if (!s.NetworkMode.empty()) h["NetworkMode"] = s.NetworkMode;
  if (!s.PidMode.empty()) h["PidMode"] = s.PidMode;
  if (s.Privileged) h["Privileged"] = true;
  if (s.Init) h["Init"] = true;
  if (s.CpuShares) h["CpuShares"] = s.CpuShares;
  if (s.BlkioWeight) h["BlkioWeight"] = s.BlkioWeight;
  if (s.NanoCpus) h["NanoCpus"] = s.NanoCpus;
  if (s.Memory) h["Memory"] = s.Memory;
  if (s.MemoryReservation) h["MemoryReservation"] = s.MemoryReservation;
  if (!s.BlkioDeviceReadBps.empty()) h["BlkioDeviceReadBps"] = Throttles(s.BlkioDeviceReadBps);
  if (!s.BlkioDeviceWriteBps.empty()) h["BlkioDeviceWriteBps"] = Throttles(s.BlkioDeviceWriteBps);
  if (!s.BlkioDeviceReadIOps.empty()) h["BlkioDeviceReadIOps"] = Throttles(s.BlkioDeviceReadIOps);
  if (!s.BlkioDeviceWriteIOps.empty()) h["BlkioDeviceWriteIOps"] = Throttles(s.BlkioDeviceWriteIOps);
  c["HostConfig"] = h;
  return c;
}

// Splits a stream of JSON messages (one per line, or simply one after the
// other) as chunks arrive.
class MessageReader {
 public:
  // Calls fn for each complete message; stops at fn's false.
  bool Feed(std::string_view chunk, const std::function<bool(const json&, std::string_view)>& fn) {
    // A message may be cut anywhere between chunks, so bytes are gathered here first. With the
    // chunks {"a":1}\n{"b" and :2}\n the first call delivers one message and keeps {"b"; the
    // second completes the other.
    buf_.append(chunk);
    size_t start = 0;
    while (true) {
      size_t nl = buf_.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(buf_.data() + start, nl - start);
      // Moves past the newline before any continue, so a skipped line is not read again. The
      // consumed part is erased once at the end instead of shifting the buffer for each line.
      start = nl + 1;
      if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
      json msg = utils::ParseJSONOrDiscarded(line);
      // A line that does not parse is dropped and reading goes on with the next one.
      if (msg.is_discarded()) continue;
      if (!fn(msg, line)) {
        // The message that stopped the reading counts as consumed. The erase must come after fn
        // returns, because line points into buf_.
        buf_.erase(0, start);
        return false;
      }
    }
    buf_.erase(0, start);
    return true;
  }

 private:
  // Holds the unfinished last line between calls; text without a closing newline waits here and is
  // not delivered.
  std::string buf_;
};

// A sink that hands each chunk to `progress` and keeps the first error
// message of the stream in `error`: the engine reports failures that come
// after its 200 answer inside the stream.
Sink WatchForErrors(const Sink& progress, std::shared_ptr<MessageReader> reader, std::string& error) {
  // The reader is held by shared pointer because std::function copies its target, and all copies
  // must share one buffer. error is held by reference, so the caller's string must outlive the
  // sink.
  return [progress, reader, &error](std::string_view chunk) {
    // The caller gets the chunk before it is searched, so an error message also shows up in its
    // progress output. A progress that returns false ends the transfer; an empty one is skipped.
    if (progress && !progress(chunk)) return false;
    reader->Feed(chunk, [&](const json& msg, std::string_view) {
      if (!msg.is_object() || !msg.contains("error")) return true;
      error = Str(msg, "error");
      // Tries {"error":"text"} first, then {"error":{"message":"text"}}, and falls back to the raw
      // JSON, so {"error":5} gives "5". The fallback is never empty, which matters because callers
      // take an empty string to mean success.
      if (error.empty() && msg["error"].is_object()) error = Str(msg["error"], "message");
      if (error.empty()) error = msg["error"].dump();
      return false;
    });
    // An error message does not cut the transfer short; callers look at error once the request has
    // finished.
    return true;
  };
}

}  // namespace

std::string GraphDriver::Get(const std::string& key) const {
  auto it = Data.find(key);
  return it == Data.end() ? std::string() : it->second;
}

// Json() parses the body anew at each call, so callers keep the result in a variable. A body that
// is not JSON gives a discarded value, which fails the is_object and is_array tests made on it.
struct Client::Reply {
  long status = 0;
  std::string body;
  json Json() const { return utils::ParseJSONOrDiscarded(body); }
};

Expected<ClientOptions> Client::OptionsFromEnv(const std::function<const char*(const char*)>& getenv) {
  ClientOptions o;
  // Unset and empty variables are treated alike, so an empty DOCKER_HOST keeps the default socket.
  auto get = [&](const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
  };
  if (auto host = get("DOCKER_HOST"); !host.empty()) o.host = host;
  o.api_version = get("DOCKER_API_VERSION");
  o.cert_path = get("DOCKER_CERT_PATH");
  // Any value that is not empty turns verification on, "0" included.
  o.tls_verify = !get("DOCKER_TLS_VERIFY").empty();
  return o;
}

Expected<std::shared_ptr<Client>> Client::New(const ClientOptions& opts) {
  httpclient::Options http;
  std::string base;
  const std::string& host = opts.host;
  auto scheme_end = host.find("://");
  if (scheme_end == std::string::npos) return Status::Failf("unable to parse docker host `{}`", host);
  std::string scheme = host.substr(0, scheme_end);
  std::string rest = host.substr(scheme_end + 3);
  bool tls = opts.tls_verify || !opts.cert_path.empty();
  if (scheme == "unix") {
    if (rest.empty() || rest[0] != '/') return Status::Failf("unable to parse docker host `{}`", host);
    http.unix_socket = rest;
    // The connection goes to the socket; the host name is there only because a URL needs one.
    base = "http://localhost";
  } else if (scheme == "tcp" || scheme == "http" || scheme == "https") {
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty()) return Status::Failf("unable to parse docker host `{}`", host);
    base = (scheme == "https" || tls ? "https://" : "http://") + rest;
  } else {
    return Status::Failf("protocol not available: {}", scheme);
  }
  if (tls) {
    if (!opts.cert_path.empty()) {
      http.tls.ca_file = opts.cert_path + "/ca.pem";
      http.tls.cert_file = opts.cert_path + "/cert.pem";
      http.tls.key_file = opts.cert_path + "/key.pem";
    }
    http.tls.verify = opts.tls_verify;
  }
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Client>(new Client(opts, base, std::make_unique<httpclient::Client>(std::move(http))));
}

Client::Client(ClientOptions opts, std::string base_url, std::unique_ptr<httpclient::Client> http)
    : opts_(std::move(opts)), base_url_(std::move(base_url)), http_(std::move(http)) {
  // A fixed version fills version_ up front, so ApiVersion returns it without asking the engine.
  if (!opts_.api_version.empty()) version_ = opts_.api_version;
}

// Defined here because the header only forward-declares httpclient::Client, and destroying the
// unique_ptr needs the complete type.
Client::~Client() = default;

std::string Client::ApiVersion(const Ctx& ctx) {
  // The lock is held during the ping, so concurrent first callers wait and then share one answer
  // instead of each asking.
  std::lock_guard<std::mutex> lock(version_mu_);
  if (!version_.empty()) return version_;
  httpclient::Request req;
  req.url = base_url_ + "/_ping";
  // The ping gets at most 30 seconds even when the caller set no deadline, and less when the
  // caller's deadline is nearer.
  req.deadline = std::min(ctx.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  req.cancelled = ctx.cancelled;
  auto r = http_->Do(req);
  // Nothing is stored on this path: this request goes out with our newest version, and the next
  // one pings again.
  if (!r.response.Ok()) return kMaxApiVersion;  // negotiated with the next request
  std::string server = r.response->Header("api-version");
  if (server.empty()) server = "1.24";  // engines too old to say
  // Takes the lower of the two: a server at 1.24 gives 1.24, one at 1.43 gives 1.41. Once stored,
  // it stays for the client's life.
  version_ = VersionLess(server, kMaxApiVersion) ? server : kMaxApiVersion;
  return version_;
}

// Maps the HTTP client's failure kind to the texts the docker command shows. kind is passed as an
// int because the header does not know the httpclient::Failure enum; what, the method and path,
// appears only in the general case.
Status Client::Failure(const std::string& what, const Status& transport, int kind) const {
  if (kind == static_cast<int>(httpclient::Failure::kConnect))
    return Status::Failf(errcode::ErrorKind::kUnavailable,
                         "Cannot connect to the Docker daemon at {}. Is the docker daemon running?", opts_.host);
  if (kind == static_cast<int>(httpclient::Failure::kTimeout))
    return Status::Fail(errcode::ErrorKind::kTimedOut, "context deadline exceeded");
  if (kind == static_cast<int>(httpclient::Failure::kCancelled)) return Status::Fail("context canceled");
  return Status::Failf("error during connect: {}: {}", what, transport.Message());
}

Expected<Client::Reply> Client::Call(const Ctx& ctx, const std::string& method, const std::string& path,
                                     std::string body, std::vector<std::pair<std::string, std::string>> headers,
                                     const Sink* sink, const Source* source) {
  httpclient::Request req;
  req.method = method;
  // ApiVersion may send its ping here, under the same deadline and cancellation test as the
  // request itself.
  req.url = base_url_ + "/v" + ApiVersion(ctx) + path;
  req.body = std::move(body);
  req.headers = std::move(headers);
  // Only a body passed as a string is labelled JSON. Uploads through source leave body empty and
  // bring their own content type.
  if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  if (source) req.body_source = *source;
  req.deadline = ctx.deadline;
  req.cancelled = ctx.cancelled;
  auto r = sink ? http_->Do(req, *sink) : http_->Do(req);
  if (!r.response.Ok()) return Failure(method + " " + path, r.response.Err(), static_cast<int>(r.failure));
  Reply reply{r.response->status, std::move(r.response->body)};
  // Statuses below 400 pass as success, including the 304 the engine gives when a container is
  // already started or stopped.
  if (reply.status >= 400) {
    json err = reply.Json();
    std::string message = err.is_object() ? Str(err, "message") : std::string();
    // Without a "message" member the raw body is shown, and for an empty body something like
    // "status 500".
    if (message.empty()) message = reply.body.empty() ? fmt::format("status {}", reply.status) : reply.body;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    // IsNotFound relies on 404 becoming kNotFound here.
    errcode::ErrorKind ek = reply.status == 404                          ? errcode::ErrorKind::kNotFound
                            : reply.status == 401 || reply.status == 403 ? errcode::ErrorKind::kRefused
                                                                         : errcode::ErrorKind::kOther;
    return Status::Failf(ek, "Error response from daemon: {}", message);
  }
  return reply;
}

Expected<Client::RawReply> Client::Raw(const Ctx& ctx, const std::string& method, const std::string& path,
                                       std::vector<std::pair<std::string, std::string>> headers) {
  httpclient::Request req;
  req.method = method;
  req.url = base_url_ + "/v" + ApiVersion(ctx) + path;
  req.headers = std::move(headers);
  req.deadline = ctx.deadline;
  req.cancelled = ctx.cancelled;
  // There is no status check after this, unlike in Call: a 404 comes back as a normal reply with
  // its body.
  auto r = http_->Do(req);
  if (!r.response.Ok()) return Failure(method + " " + path, r.response.Err(), static_cast<int>(r.failure));
  return RawReply{r.response->status, std::move(r.response->body)};
}

Status Client::ImagePull(const Ctx& ctx, const std::string& ref, const std::string& auth, const Sink& progress) {
  // The engine takes the name and the tag (or digest) apart.
  std::string name = ref, tag;
  // The "@" is looked for first because a digest holds a colon itself: "app@sha256:ab" must split
  // into "app" and "sha256:ab". Otherwise the last colon starts a tag only if no "/" follows it,
  // so "localhost:5000/app" keeps its port and "localhost:5000/app:1.2" gives the tag "1.2".
  if (auto at = ref.find('@'); at != std::string::npos) {
    name = ref.substr(0, at);
    tag = ref.substr(at + 1);
  } else if (auto colon = ref.rfind(':'); colon != std::string::npos && ref.find('/', colon) == std::string::npos) {
    name = ref.substr(0, colon);
    tag = ref.substr(colon + 1);
  }
  // With no tag at all the engine would pull every tag of the repository.
  if (tag.empty()) tag = "latest";
  std::vector<std::pair<std::string, std::string>> headers;
  if (!auth.empty()) headers.emplace_back("X-Registry-Auth", auth);

  std::string stream_error;
  Sink sink = WatchForErrors(progress, std::make_shared<MessageReader>(), stream_error);
  auto r = Call(ctx, "POST", "/images/create?fromImage=" + httpclient::Escape(name) + "&tag=" + httpclient::Escape(tag),
                {}, std::move(headers), &sink);
  if (!r.Ok()) return r.Err();
  // The engine has already answered 200 by the time a pull fails, so a successful Call is not
  // enough; the error found in the stream decides.
  if (!stream_error.empty()) return Status::Fail(stream_error);
  return Status::OK();
}

Expected<std::vector<ImageSummary>> Client::ImageList(const Ctx& ctx, const Filters& filters) {
  std::string path = "/images/json";
  if (!filters.empty()) path += "?filters=" + httpclient::Escape(FiltersJson(filters));
  auto r = Call(ctx, "GET", path);
  if (!r.Ok()) return r.Err();
  json list = r->Json();
  // An unreadable answer must fail here, or it would look like an empty list.
  if (!list.is_array()) return Status::Fail("Error response from daemon: unreadable image list");
  std::vector<ImageSummary> out;
  // The values are matched to ImageSummary by position. RepoTags and RepoDigests have the same
  // type, so reordering the struct would swap them without a compile error.
  for (const auto& j : list) out.push_back({Str(j, "Id"), Strings(j, "RepoTags"), Strings(j, "RepoDigests")});
  return out;
}

Expected<ImageInspect> Client::ImageInspectWithId(const Ctx& ctx, const std::string& id) {
  auto r = Call(ctx, "GET", "/images/" + httpclient::Escape(id) + "/json");
  if (!r.Ok()) return r.Err();
  json j = r->Json();
  if (!j.is_object()) return Status::Fail("Error response from daemon: unreadable image record");
  return ImageInspect{Str(j, "Id"), Strings(j, "RepoTags"), Strings(j, "RepoDigests"), DriverOf(j)};
}

// The engine's parameter is the inverse of ours: prune_children true sends noprune=0.
Status Client::ImageRemove(const Ctx& ctx, const std::string& id, bool force, bool prune_children) {
  auto r = Call(ctx, "DELETE",
                "/images/" + httpclient::Escape(id) + "?force=" + (force ? "1" : "0") +
                    "&noprune=" + (prune_children ? "0" : "1"));
  return r.Err();
}

Status Client::ImageSave(const Ctx& ctx, const std::vector<std::string>& names, const Sink& out) {
  std::string path = "/images/get";
  // The parameter is repeated for each image: {"a", "b"} gives "?names=a&names=b".
  for (size_t i = 0; i < names.size(); ++i) path += (i ? "&names=" : "?names=") + httpclient::Escape(names[i]);
  return Call(ctx, "GET", path, {}, {}, &out).Err();
}

Status Client::ImageLoad(const Ctx& ctx, const Source& archive, const Sink& progress) {
  std::string stream_error;
  Sink sink = WatchForErrors(progress, std::make_shared<MessageReader>(), stream_error);
  // The archive is streamed from the source, so the body stays empty and the tar content type is
  // given here. quiet=0 keeps the progress output coming, and the sink searches it for errors as
  // in ImagePull.
  auto r = Call(ctx, "POST", "/images/load?quiet=0", {}, {{"Content-Type", "application/x-tar"}}, &sink, &archive);
  if (!r.Ok()) return r.Err();
  return stream_error.empty() ? Status::OK() : Status::Fail(stream_error);
}

Expected<std::vector<ContainerSummary>> Client::ContainerList(const Ctx& ctx, bool all, const Filters& filters) {
  // With all=0 the engine lists running containers only.
  std::string path = std::string("/containers/json?all=") + (all ? "1" : "0");
  if (!filters.empty()) path += "&filters=" + httpclient::Escape(FiltersJson(filters));
  auto r = Call(ctx, "GET", path);
  if (!r.Ok()) return r.Err();
  json list = r->Json();
  if (!list.is_array()) return Status::Fail("Error response from daemon: unreadable container list");
  std::vector<ContainerSummary> out;
  // Filled by position as well: Image, State and Status are all strings, so their order must
  // follow ContainerSummary.
  for (const auto& j : list)
    out.push_back({Str(j, "Id"), Strings(j, "Names"), Str(j, "Image"), Str(j, "State"), Str(j, "Status"),
                   StringMap(j, "Labels")});
  return out;
}

Expected<CreateResponse> Client::ContainerCreate(const Ctx& ctx, const std::string& name,
                                                 const ContainerSettings& settings) {
  std::string path = "/containers/create";
  // Without a name the engine makes one up.
  if (!name.empty()) path += "?name=" + httpclient::Escape(name);
  auto r = Call(ctx, "POST", path, CreateBody(settings).dump());
  if (!r.Ok()) return r.Err();
  json j = r->Json();
  return CreateResponse{Str(j, "Id"), Strings(j, "Warnings")};
}

Expected<ContainerInspect> Client::ContainerInspectWithId(const Ctx& ctx, const std::string& id) {
  auto r = Call(ctx, "GET", "/containers/" + httpclient::Escape(id) + "/json");
  if (!r.Ok()) return r.Err();
  json j = r->Json();
  if (!j.is_object()) return Status::Fail("Error response from daemon: unreadable container record");
  ContainerInspect c;
  c.Id = Str(j, "Id");
  c.Name = Str(j, "Name");
  c.Image = Str(j, "Image");
  // A section that is missing or not an object leaves the record's defaults, such as Running false
  // and Pid 0.
  if (auto s = j.find("State"); s != j.end() && s->is_object()) {
    c.State.Status = Str(*s, "Status");
    c.State.Running = s->value("Running", false);
    c.State.Pid = Num<int>(*s, "Pid");
    c.State.ExitCode = Num<int>(*s, "ExitCode");
  }
  if (auto cfg = j.find("Config"); cfg != j.end() && cfg->is_object()) {
    c.Labels = StringMap(*cfg, "Labels");
    c.Env = Strings(*cfg, "Env");
  }
  if (auto m = j.find("Mounts"); m != j.end() && m->is_array()) {
    for (const auto& e : *m)
      if (e.is_object()) c.Mounts.push_back({Str(e, "Type"), Str(e, "Source"), Str(e, "Destination")});
  }
  c.Driver = DriverOf(j);
  return c;
}

Status Client::ContainerStart(const Ctx& ctx, const std::string& id) {
  return Call(ctx, "POST", "/containers/" + httpclient::Escape(id) + "/start").Err();
}

Status Client::ContainerStop(const Ctx& ctx, const std::string& id, int timeout_seconds) {
  std::string path = "/containers/" + httpclient::Escape(id) + "/stop";
  // Zero is sent as "?t=0", which asks for no grace period; only a negative value leaves the
  // parameter out.
  if (timeout_seconds >= 0) path += "?t=" + std::to_string(timeout_seconds);
  return Call(ctx, "POST", path).Err();
}

Status Client::ContainerRemove(const Ctx& ctx, const std::string& id, bool force) {
  return Call(ctx, "DELETE", "/containers/" + httpclient::Escape(id) + "?force=" + (force ? "1" : "0")).Err();
}

Status Client::ContainerExport(const Ctx& ctx, const std::string& id, const Sink& out) {
  return Call(ctx, "GET", "/containers/" + httpclient::Escape(id) + "/export", {}, {}, &out).Err();
}

Status Client::Events(const Ctx& ctx, const Filters& filters, const std::function<bool(const Event&)>& on_event) {
  std::string path = "/events";
  if (!filters.empty()) path += "?filters=" + httpclient::Escape(FiltersJson(filters));
  // One reader serves the whole stream, so an event split over two chunks is joined. It can live
  // on the stack because Call returns only after the transfer ends.
  MessageReader reader;
  Sink sink = [&](std::string_view chunk) {
    return reader.Feed(chunk, [&](const json& j, std::string_view line) {
      // Returning true skips a message that is not an object and keeps the stream going.
      if (!j.is_object()) return true;
      Event e;
      e.Status = Str(j, "status");
      e.ID = Str(j, "id");
      e.From = Str(j, "from");
      e.Type = Str(j, "Type");
      e.Action = Str(j, "Action");
      e.Scope = Str(j, "scope");
      if (auto a = j.find("Actor"); a != j.end() && a->is_object()) {
        e.ActorID = Str(*a, "ID");
        e.Attributes = StringMap(*a, "Attributes");
      }
      e.Time = Num<int64_t>(j, "time");
      e.TimeNano = Num<int64_t>(j, "timeNano");
      // Copied because line points into the reader's buffer, which is erased after the callback.
      e.Raw = std::string(line);
      // A false travels back through Feed and the sink, and so ends the request.
      return on_event(e);
    });
  };
  return Call(ctx, "GET", path, {}, {}, &sink).Err();
}

Expected<std::shared_ptr<Client>> NewDockerClient() {
  auto opts = Client::OptionsFromEnv();
  if (!opts.Ok()) return opts.Err();
  return Client::New(*opts);
}

bool IsNotFound(const Status& err) { return err.Is(errcode::ErrorKind::kNotFound); }

std::string RegistryHost(std::string_view ref) {
  auto slash = ref.find('/');
  // Without a slash a colon can only start a tag: "app:5000" is an image on docker.io, while
  // "localhost:5000/app" names the host "localhost:5000".
  if (slash == std::string_view::npos) return "docker.io";
  std::string_view first = ref.substr(0, slash);
  if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos || first == "localhost")
    return std::string(first);
  return "docker.io";
}

std::string EncodeAuth(const std::string& username, const std::string& password) {
  json j = json::object();
  if (!username.empty()) j["username"] = username;
  if (!password.empty()) j["password"] = password;
  std::string text = j.dump();
  // Base64 turns every 3 bytes, or a part of them, into 4 characters; the extra byte takes the NUL
  // that EVP_EncodeBlock appends. With no credentials the text is "{}", 2 bytes, so the buffer is
  // 4 * (4 / 3) + 1 = 5.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The returned length leaves out the NUL, so this cuts it off: "{}" ends up as the 4 characters
  // "e30=".
  out.resize(static_cast<size_t>(n));
  // EVP_EncodeBlock writes the standard alphabet, so its two special characters are swapped in
  // place; the "=" padding stays.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace dockerapi
