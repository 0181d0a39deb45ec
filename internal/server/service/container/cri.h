// The container service: install, list and uninstall container records;
// run, stop, restart and upgrade them on their nodes; deliver their
// security policy to the node's security module; and the command-line
// operations that a node asks for itself. Handlers build one per request
// over what start-up owns.
//
// Every start first checks the image digest, and a restart or upgrade does
// so before anything is taken down, so a refused image leaves the old
// container running. After the agent started a container the whole policy
// is delivered before the answer; a refusal stops the new container again
// and stores "stopped". An upgrade writes the new tag with the new Docker id
// only after the start succeeded. An uninstall removes the container on the
// node, then every row of it by node and name in the request itself, so a
// name installed again at once keeps its new rows. The list's total is the
// database's count; the agents' answers only fill the rows.
//
// The command-line routes carry no login token: "X-Signature" is checked
// first, and the node is the one registered under the request's source
// address. A command-line run or restart starts the container on the node
// alone, without network or volume work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/server/service/container/hooks.h"
#include "internal/server/service/container/record.h"
#include "internal/server/service/service-common/clients.h"
#include "pkg/config/config.h"
#include "pkg/http-common/container.h"
#include "pkg/http-common/json_record.h"
#include "pkg/http-common/queries.h"
#include "pkg/proto/docker/docker.pb.h"
#include "pkg/proto/exporter/export.pb.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/utils/task_pool.h"

namespace server::service::container {

// The records below are written with the JSON form of http_common.
using http_common::ToJSON;

// ---- request and reply records of the life-cycle routes ----

struct InstallContainerRequest {
  std::string ImageName;
  std::string ImageTag;
  std::string Name;
  std::string RegistryImage;  // required, not used: the catalogue names the reference
  std::string Description;

  template <class V>
  void Visit(V& v) {
    v("image_name", ImageName, "required");
    v("image_tag", ImageTag, "required");
    v("name", Name, "required");
    v("registry_image", RegistryImage, "required");
    v("description", Description);
  }
};

struct UpdateContainerRequest {
  std::string ImageName;
  std::string ImageTag;
  std::string ContainerName;  // required, not used: the path names the container
  std::string RegistryImage;  // required, not used

  template <class V>
  void Visit(V& v) {
    v("image_name", ImageName, "required");
    v("image_tag", ImageTag, "required");
    v("container_name", ContainerName, "required");
    v("registry_image", RegistryImage, "required");
  }
};

struct ContainerList {
  std::vector<http_common::ContainerItem> Containers;
  int64_t Total = 0;

  template <class V>
  void Visit(V& v) {
    v("containers", Containers);
    v("total", Total);
  }
};

struct TerminalResponse {
  std::string ContainerID;
  std::string TcpAddress;

  template <class V>
  void Visit(V& v) {
    v("container_id", ContainerID);
    v("tcp_address", TcpAddress);
  }
};

struct GetContainerImageVersResponse {
  std::string Image;
  std::string CurrentVersion;
  std::vector<std::string> Versions;

  template <class V>
  void Visit(V& v) {
    v("image", Image);
    v("c_ver", CurrentVersion);
    v("vers", Versions);
  }
};

struct ContainerIDResponse {
  std::string ContainID;

  template <class V>
  void Visit(V& v) {
    v("contain_id", ContainID);
  }
};

struct CriInfoResponse {
  uint64_t ID = 0;
  std::string Name;
  std::string UUID;
  uint64_t NodeID = 0;
  std::string ContainerID;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("name", Name);
    v("uuid", UUID);
    v("node_id", NodeID);
    v("container_id", ContainerID);
  }
};

// The remote terminal of a node listens there.
inline constexpr int kTerminalPort = 51753;
// bcrypt costs a command-line signature may carry. Hashing at a higher cost
// takes seconds to hours of a worker, and the header comes unauthenticated.
inline constexpr int kMinSignatureCost = 4;
inline constexpr int kMaxSignatureCost = 12;

// The agent's run request for a container row and its high-availability
// row (an empty one when it has none): `ip` is left empty.
docker::RunContainerRequest NewRunContainerRequest(storage::db::Executor& ex, const models::Cri& cri,
                                                   const models::Ha& ha);
// Whether any process of the reply's trees runs the application script.
bool HasAppSHProcess(const export_::ProcessDetailRes& reply);
// Whether `signature` is a bcrypt hash of `code` of an accepted cost.
bool VerifySignature(const std::string& signature, const std::string& code);

class Cri {
 public:
  // `background` runs the install pulls and the clean-ups after the reply;
  // without one they run in the caller's task.
  Cri(storage::db::DB& db, const config::ServerConfig& cfg, service_common::Clients& clients,
      utils::TaskPool* background, const Hooks& hooks)
      : db_(db), cfg_(cfg), clients_(clients), background_(background), hooks_(hooks) {}

  // ---- records ----
  // Stores the row with its companions in one transaction and pulls the
  // image on the node in the background; the row reads "installing", then
  // "stopped" or "install_failed".
  Status InstallContainer(uint64_t node_id, const std::string& image_name, const std::string& image_tag,
                          const std::string& name, const std::string& description);
  Expected<ContainerList> ListContainers(uint64_t node_id, const http_common::Queries& q);
  Status UninstallContainer(uint64_t node_id, const std::string& name);
  Expected<TerminalResponse> RemoteTerminal(uint64_t node_id, const std::string& name);
  Expected<GetContainerImageVersResponse> GetContainerImageVersV3(uint64_t node_id, const std::string& name,
                                                                  const http_common::Queries& q);
  Expected<CriInfoResponse> GetCriInfoByUUID(const std::string& text);
  // The Docker id of the container's latest run; empty when it never ran.
  Expected<std::string> GetContainerID(uint64_t node_id, const std::string& name);
  Status CleanHaConfig(const std::string& name, uint64_t node_id);

  // ---- life cycle ----
  // `caller_ip` is the requesting client's address, which a graphical
  // container's display goes to.
  Status RunContainer(uint64_t node_id, const std::string& name, const std::string& caller_ip);
  Status StopContainer(uint64_t node_id, const std::string& name);
  Status RestartContainer(uint64_t node_id, const std::string& name, const std::string& caller_ip);
  Status UpdateContainer(uint64_t node_id, const std::string& name, const std::string& caller_ip,
                         const std::string& image_name, const std::string& image_tag);
  // Whether the node holds the catalogue's image: one digest it reports
  // contains the approved image's artifact digest. A mismatch raises the
  // tampered-image alert.
  bool CheckDigest(const models::Node& node, const models::Cri& cri, const std::string& image_name,
                   const std::string& image_tag, const std::string& registry_image,
                   const service_common::ClientFactory& agent);

  // ---- command line: the node of the caller's address, by name ----
  Status CliRun(const std::string& name, const std::string& source_ip);
  Status CliStop(const std::string& name, const std::string& source_ip);
  Status CliRestart(const std::string& name, const std::string& source_ip);

  // ---- security policy ----
  // Pushes the whole policy under the row's new Docker id and root path
  // and stores that id in the policy rows. `update`: a restart or upgrade,
  // which first switches the module off for the id the rows held. Any
  // refusal of the node fails the delivery.
  Status DeliverPolicy(const Target& t, bool update, const service_common::ClientFactory& agent);
  // Switches the module off for the row's stored Docker id; failures are
  // logged.
  void StopPolicy(const Target& t);

 private:
  struct StartKind {
    // A restart or upgrade: the module is first switched off for the
    // Docker id the policy rows held.
    bool update = false;
    // The container's interfaces, rate limits and whitelists are made; a
    // command-line start touches none of them.
    bool networks = true;
    // An upgrade's tag and reference, written with the row only once the
    // start succeeded.
    const models::Cri* new_version = nullptr;
  };
  // The start sequence after the agent started the container: networks,
  // policy, then the row.
  Status AfterStart(Target& t, const docker::RunContainerResponse& started, const StartKind& kind,
                    const service_common::ClientFactory& agent);
  // Before a command-line stop or restart: a container a REST run gave
  // interfaces loses them, and everything on them, as a REST stop takes
  // them down; one without any up is left as the command line leaves it.
  void TakeDownNetworksIfUp(const Target& t);
  // The node's agent set once the node's copy of the container's image
  // passed the digest check: GetGrpcClientError or InvalidImageError
  // otherwise.
  Expected<service_common::ClientFactoryPtr> CheckedAgent(const Target& t);
  // The stop steps of the other areas and of the security policy.
  void StopSteps(const Target& t);
  // Stops the container's Docker container; a container already gone
  // counts as stopped when `gone_ok`.
  Status StopOnNode(const Target& t, const service_common::ClientFactory& agent, bool gone_ok);
  // Reads the high-availability row and starts the container.
  Expected<docker::RunContainerResponse> StartOnNode(const Target& t, const std::string& caller_ip,
                                                     const service_common::ClientFactory& agent, const char* ha_log);
  Expected<Target> CliTarget(const std::string& name, const std::string& source_ip);
  void Background(std::function<void()> task);

  storage::db::DB& db_;
  const config::ServerConfig& cfg_;
  service_common::Clients& clients_;
  utils::TaskPool* background_;
  const Hooks& hooks_;
};

}  // namespace server::service::container
