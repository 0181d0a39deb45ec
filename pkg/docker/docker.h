// A small typed client of the Docker Engine API. The generated protocol code
// owns the C++ namespace `docker`, so this package lives in `dockerapi`.
//
// The client is configured from the environment like the docker command:
// DOCKER_HOST ("unix:///var/run/docker.sock" when unset; "unix://",
// "tcp://" and "http(s)://" forms), DOCKER_API_VERSION (a fixed version,
// no negotiation), DOCKER_CERT_PATH (ca.pem, cert.pem and key.pem) and
// DOCKER_TLS_VERIFY (TLS with the peer checked). Without a fixed version
// the first request asks the engine for its version and uses the lower of
// that and ours.
//
// Failures carry the engine's text as the docker command shows it: "Error
// response from daemon: <message>" for an answer of the engine, "Cannot
// connect to the Docker daemon at <host>. Is the docker daemon running?"
// when nothing answers.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errcode/status.h"

namespace httpclient {
class Client;
}

namespace dockerapi {

using errcode::Expected;
using errcode::Status;

// The newest API version this client speaks.
inline constexpr const char* kMaxApiVersion = "1.41";

// Bounds one piece of work: a deadline and an optional cancellation test.
struct Ctx {
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint deadline = TimePoint::max();
  std::function<bool()> cancelled;

  static Ctx Background() { return {}; }
  static Ctx WithTimeout(std::chrono::steady_clock::duration d) {
    return Ctx{std::chrono::steady_clock::now() + d, {}};
  }
};

// Filter name to values, as the engine's "filters" query parameter takes them.
using Filters = std::map<std::string, std::vector<std::string>>;

struct ImageSummary {
  std::string Id;
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
};

struct GraphDriver {
  std::string Name;
  std::map<std::string, std::string> Data;  // "MergedDir", "UpperDir", "LowerDir", ...
  // The entry's value; empty when absent.
  std::string Get(const std::string& key) const;
};

struct ImageInspect {
  std::string Id;
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  GraphDriver Driver;
};

struct ContainerSummary {
  std::string Id;
  std::vector<std::string> Names;  // each with its leading "/"
  std::string Image;
  std::string State;  // "created", "running", "exited", ...
  std::string Status;
  std::map<std::string, std::string> Labels;
};

struct ContainerState {
  std::string Status;
  bool Running = false;
  int Pid = 0;
  int ExitCode = 0;
};

// One mount of a container as the engine reports it.
struct MountPoint {
  std::string Type;  // "bind", "volume", ...
  std::string Source;
  std::string Destination;
};

struct ContainerInspect {
  std::string Id;
  std::string Name;  // with its leading "/"
  std::string Image;
  ContainerState State;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> Env;
  std::vector<MountPoint> Mounts;
  GraphDriver Driver;
};

// A bind mount of a host path.
struct Mount {
  std::string Source;
  std::string Target;
  bool ReadOnly = false;
};

struct ThrottleDevice {
  std::string Path;
  uint64_t Rate = 0;
};

// What a new container is made of: the fields of the engine's container and
// host configuration that this system sets. Zero and empty values are not
// sent.
struct ContainerSettings {
  // Container configuration.
  std::string Hostname;
  bool AttachStdout = false;
  bool AttachStderr = false;
  bool Tty = false;
  std::string Image;
  std::vector<std::string> Env;
  std::vector<std::string> Cmd;
  std::map<std::string, std::string> Labels;
  // Host configuration.
  std::map<std::string, std::string> StorageOpt;
  std::string RestartPolicy;  // name; empty: none
  int RestartMaxRetry = 0;
  std::vector<Mount> Mounts;
  std::string IpcMode;
  std::string NetworkMode;
  std::string PidMode;
  bool Privileged = false;
  bool Init = false;
  // Resources.
  int64_t CpuShares = 0;
  uint16_t BlkioWeight = 0;
  int64_t NanoCpus = 0;
  int64_t Memory = 0;
  int64_t MemoryReservation = 0;
  std::vector<ThrottleDevice> BlkioDeviceReadBps;
  std::vector<ThrottleDevice> BlkioDeviceWriteBps;
  std::vector<ThrottleDevice> BlkioDeviceReadIOps;
  std::vector<ThrottleDevice> BlkioDeviceWriteIOps;
};

struct CreateResponse {
  std::string Id;
  std::vector<std::string> Warnings;
};

// One message of the engine's event stream.
struct Event {
  std::string Status, ID, From, Type, Action, Scope;
  std::string ActorID;
  std::map<std::string, std::string> Attributes;
  int64_t Time = 0;
  int64_t TimeNano = 0;
  std::string Raw;  // the message's JSON text as the engine sent it
};

// Receives streamed bytes (pull progress, exports, saves); false stops.
using Sink = std::function<bool(std::string_view chunk)>;
// Fills a buffer with upload bytes; returns the count, 0 at the end,
// negative to abort.
using Source = std::function<long(char* buf, size_t size)>;

struct ClientOptions {
  std::string host = "unix:///var/run/docker.sock";
  std::string api_version;  // empty: negotiate
  std::string cert_path;
  bool tls_verify = false;
};

class Client {
 public:
  // The options from the environment; `getenv` is a seam for tests.
  static Expected<ClientOptions> OptionsFromEnv(const std::function<const char*(const char*)>& getenv = ::getenv);
  static Expected<std::shared_ptr<Client>> New(const ClientOptions& opts);
  ~Client();

  const std::string& Host() const { return opts_.host; }
  // The version the requests use, negotiating first when needed.
  std::string ApiVersion(const Ctx& ctx);

  // Images.
  // Pulls `ref` and hands each progress chunk to `progress`. `auth` is the
  // X-Registry-Auth value, empty for none. An error message inside the
  // progress stream fails the pull with its text.
  Status ImagePull(const Ctx& ctx, const std::string& ref, const std::string& auth, const Sink& progress);
  // Local images, filtered as the engine's image list filters them
  // ("reference", "dangling", ...).
  Expected<std::vector<ImageSummary>> ImageList(const Ctx& ctx, const Filters& filters = {});
  Expected<ImageInspect> ImageInspectWithId(const Ctx& ctx, const std::string& id);
  Status ImageRemove(const Ctx& ctx, const std::string& id, bool force, bool prune_children);
  // The docker-save archive of the images.
  Status ImageSave(const Ctx& ctx, const std::vector<std::string>& names, const Sink& out);
  // Loads a docker-save archive; the engine's progress goes to `progress`.
  Status ImageLoad(const Ctx& ctx, const Source& archive, const Sink& progress);

  // Containers.
  Expected<std::vector<ContainerSummary>> ContainerList(const Ctx& ctx, bool all, const Filters& filters = {});
  Expected<CreateResponse> ContainerCreate(const Ctx& ctx, const std::string& name, const ContainerSettings& settings);
  Expected<ContainerInspect> ContainerInspectWithId(const Ctx& ctx, const std::string& id);
  Status ContainerStart(const Ctx& ctx, const std::string& id);
  // Stops with a grace period; negative: the engine's default.
  Status ContainerStop(const Ctx& ctx, const std::string& id, int timeout_seconds);
  Status ContainerRemove(const Ctx& ctx, const std::string& id, bool force);
  // The container's file system as a tar stream.
  Status ContainerExport(const Ctx& ctx, const std::string& id, const Sink& out);

  // One request whose answer comes back as the engine gave it, whatever its
  // status; only a request that gets no answer fails. For readers that
  // decode the engine's answers themselves (the metrics exporter).
  struct RawReply {
    long status = 0;
    std::string body;
  };
  Expected<RawReply> Raw(const Ctx& ctx, const std::string& method, const std::string& path,
                         std::vector<std::pair<std::string, std::string>> headers = {});

  // Follows the engine's event stream until `on_event` returns false, the
  // context ends or the stream breaks.
  Status Events(const Ctx& ctx, const Filters& filters, const std::function<bool(const Event&)>& on_event);

 private:
  struct Reply;
  explicit Client(ClientOptions opts, std::string base_url, std::unique_ptr<httpclient::Client> http);
  Expected<Reply> Call(const Ctx& ctx, const std::string& method, const std::string& path, std::string body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {}, const Sink* sink = nullptr,
                       const Source* source = nullptr);
  Status Failure(const std::string& what, const Status& transport, int kind) const;

  ClientOptions opts_;
  std::string base_url_;
  std::unique_ptr<httpclient::Client> http_;
  std::mutex version_mu_;
  std::string version_;  // guarded by version_mu_; empty until negotiated
};

// A client made from the environment. The agent makes its one client at
// start-up and hands it to every call and task through its service
// context, so all of them share the negotiated version.
Expected<std::shared_ptr<Client>> NewDockerClient();

// True when the engine answered that the object does not exist.
bool IsNotFound(const Status& err);

// The registry host of an image reference: the first path element when it
// names a host (it holds "." or ":" or is "localhost"), else "docker.io".
std::string RegistryHost(std::string_view ref);

// The X-Registry-Auth value for the credentials: the JSON object with
// "username" and "password" (empty members left out) in URL-safe base64
// with padding.
std::string EncodeAuth(const std::string& username, const std::string& password);

}  // namespace dockerapi
