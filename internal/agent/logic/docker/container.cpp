// The container life cycle on this node: pull an image and mark its layers,
// run a container (replacing any of the same name), stop and remove it,
// remove it with its image, list containers and report image digests.
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "internal/agent/logic/docker/container_settings.h"
#include "internal/agent/logic/docker/engine.h"
#include "internal/agent/logic/docker/logic.h"
#include "internal/agent/qumar/library.h"
#include "internal/agent/svc/service_context.h"

namespace agent::logic::docker {

using dockerapi::Ctx;
using errcode::Status;

// The pull and the image look-ups after it share one deadline. After a good pull, the layer
// directories that the image's storage driver reports are marked one by one through Qumar. If
// Qumar's status is not positive or the image cannot be listed, the call still answers OK, with no
// marks set. A failed inspect or a failed mark fails the call, although the image stays pulled.
grpc::Status InstallLogic::Install(const ::docker::InstallRequest& in, ::docker::InstallResponse*) {
  if (in.image().empty()) return InvalidParams(logger_, "docker pull image error: image cannot be empty");
  auto ctx = Ctx::WithTimeout(kImageWorkLimit);
  const auto& client = svc_ctx_->Docker;
  if (!client.Ok()) {
    logger_.Errorf("docker pull image error: %s", client.Message());
    return Fail(client.Err());
  }
  const std::string& ref = in.image();
  std::string auth = RegistryAuthFor(ref, svc_ctx_->Config.Registry);
  // The chunk is written by its length because a string_view need not end in a zero byte. The
  // flush makes each piece of progress appear at once instead of waiting in the buffer.
  auto progress = [](std::string_view chunk) {
    std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    std::fflush(stdout);
    return true;
  };
  if (auto st = (*client)->ImagePull(ctx, ref, auth, progress); !st.Ok()) {
    logger_.Errorf("docker pull image error: %s", st.Message());
    return Fail(st);
  }

  if (svc_ctx_->Qumar->GetQumarStatus() <= 0) return grpc::Status::OK;
  auto images = (*client)->ImageList(ctx, ByReference(ref));
  if (!images.Ok() || images->empty()) return grpc::Status::OK;
  auto image = (*client)->ImageInspectWithId(ctx, images->front().Id);
  if (!image.Ok()) {
    logger_.Errorf("docker inspect image error: %s", image.Message());
    return Fail(image.Err());
  }
  std::vector<std::string> dirs;
  if (auto upper = image->Driver.Get("UpperDir"); !upper.empty()) dirs.push_back(upper);
  std::string lower = image->Driver.Get("LowerDir");
  // Splits the colon-separated list and skips empty pieces: "/a::/b" gives "/a" and "/b". At the
  // last piece the missing colon is taken as the end of the string, so at becomes size + 1 and the
  // loop ends. An empty list adds nothing.
  for (size_t at = 0; at <= lower.size();) {
    size_t colon = lower.find(':', at);
    if (colon == std::string::npos) colon = lower.size();
    if (colon > at) dirs.push_back(lower.substr(at, colon - at));
    at = colon + 1;
  }
  for (const auto& dir : dirs) {
    // The first failure ends the call, and the directories before it in the list keep their marks.
    // UpperDir comes first in the list, then the LowerDir entries in their own order.
    int code = svc_ctx_->Qumar->ExecSetDirXattr(dir);
    if (code != 0) {
      logger_.Errorf("qumar_exec_set_dir_xattr failed (code %d) for path %s", code, dir);
      return Fail(errcode::SecurityInterfaceError);
    }
  }
  return grpc::Status::OK;
}

// The order matters: the request is checked, the name is freed, shared directories are made, and
// then the container is created, inspected and started. Work on the container's root comes after
// the start, because some drivers give no root before it. A failure after the creation returns an
// error and leaves the new container on the node, where the next run with that name finds and
// removes it.
grpc::Status RunContainerLogic::RunContainer(const ::docker::RunContainerRequest& in,
                                             ::docker::RunContainerResponse* out) {
  auto ctx = Ctx::WithTimeout(kContainerWorkLimit);
  const auto& cfg = svc_ctx_->Config;
  // The engine would make up a name, and no later call could find the
  // container by it.
  if (in.name().empty()) return InvalidParams(logger_, "docker create container error: name cannot be empty");
  // A refusal here leaves a container that already has this name running as it was.
  if (auto st = CheckRunRequest(in); !st.Ok()) {
    logger_.Errorf("docker create container error: %s", st.Message());
    return Fail(st);
  }
  const auto& client = svc_ctx_->Docker;
  if (!client.Ok()) {
    logger_.Errorf("docker create container error: %s", client.Message());
    return Fail(client.Err());
  }
  auto& docker = **client;

  // The server makes a new container at every run: whatever still has the
  // name goes first, without a time limit.
  auto all = docker.ContainerList(Ctx::Background(), true);
  // A failed listing does not end the call. If the name is still taken, the engine refuses the
  // creation below and that error is returned.
  if (!all.Ok()) {
    logger_.Errorf("docker list container error: %s", all.Message());
  } else {
    // The engine lists names with a leading slash, so "web" is looked for as "/web". The whole
    // name is compared, so "/web2" does not match.
    const std::string wanted = "/" + in.name();
    for (const auto& c : *all) {
      if (std::find(c.Names.begin(), c.Names.end(), wanted) == c.Names.end()) continue;
      (void)docker.ContainerRemove(Ctx::Background(), c.Id, true);
      break;
    }
  }

  // The sources must exist before the engine mounts them. A directory that is already there is no
  // error, and a failure is logged without ending the run.
  for (const auto& dir : in.shared_directory()) {
    std::error_code ec;
    std::filesystem::create_directories(dir.source(), ec);
    if (ec) logger_.Errorf("Error creating directory %s : %s", dir.source(), ec.message());
  }
  auto settings = BuildContainerSettings(in, cfg);
  if (!settings.Ok()) {
    logger_.Errorf("docker create container error: %s", settings.Message());
    return Fail(settings.Err());
  }
  auto created = docker.ContainerCreate(ctx, in.name(), *settings);
  if (!created.Ok()) {
    logger_.Errorf("docker create container error: %s", created.Message());
    return Fail(created.Err());
  }
  auto info = docker.ContainerInspectWithId(ctx, created->Id);
  if (!info.Ok()) {
    logger_.Errorf("docker inspect container error: %s", info.Message());
    return Fail(info.Err());
  }
  // Before the start this is the merged directory or empty, since there is no running process to
  // take a root from.
  std::string root = ContainerRoot(*info);
  out->set_container_id(created->Id);
  out->set_root_path(root);
  if (auto st = docker.ContainerStart(ctx, created->Id); !st.Ok()) {
    logger_.Errorf("docker start container error: %s", st.Message());
    return Fail(st);
  }
  if (root.empty()) {
    // A driver without a merged directory: the root is the one the
    // container's init process sees, known once it runs.
    auto started = docker.ContainerInspectWithId(ctx, created->Id);
    if (!started.Ok()) {
      logger_.Errorf("docker inspect container error: %s", started.Message());
      return Fail(started.Err());
    }
    // This can still be empty if the process has already ended. The profile file then fails with a
    // logged error, and the removal of marks skips its entries.
    root = ContainerRoot(*started);
    out->set_root_path(root);
  }

  if (std::find(cfg.InitEntrypointsContainer.begin(), cfg.InitEntrypointsContainer.end(), in.name()) !=
      cfg.InitEntrypointsContainer.end()) {
    if (auto st = WriteProfileFile(root); !st.Ok()) logger_.Errorf("create dovr file error: %s", st.Message());
  }
  if (in.level() == 3 || in.level() == 4) RemoveCommandMarks(*svc_ctx_->Qumar, root, cfg.Commands, logger_);

  // The status needs a fresh inspect: the earlier results may be from before the start, and the
  // process may have ended since.
  auto after = docker.ContainerInspectWithId(ctx, created->Id);
  if (!after.Ok()) {
    logger_.Errorf("docker inspect container error: %s", after.Message());
    return Fail(after.Err());
  }
  out->set_status(after->State.Status);
  return grpc::Status::OK;
}

// An empty id and a container the engine no longer knows both count as stopped, so the call can be
// repeated without an error. A successful stop is followed by a forced removal.
grpc::Status StopContainerLogic::StopContainer(const ::docker::StopContainerRequest& in,
                                               ::docker::StopContainerResponse*) {
  if (in.container_id().empty()) return grpc::Status::OK;
  auto ctx = Ctx::WithTimeout(kContainerWorkLimit);
  const auto& client = svc_ctx_->Docker;
  if (!client.Ok()) return Fail(client.Err());
  // Clamping comes before the cast so that the value always fits an int: -5 becomes 0, 30 stays
  // 30, and anything above the int range becomes its maximum.
  int grace = static_cast<int>(std::clamp<int64_t>(in.timeout(), 0, std::numeric_limits<int>::max()));
  if (auto st = (*client)->ContainerStop(ctx, in.container_id(), grace); !st.Ok()) {
    if (dockerapi::IsNotFound(st)) return grpc::Status::OK;
    return Fail(st);
  }
  return Fail((*client)->ContainerRemove(ctx, in.container_id(), true));
}

// The container goes before its image, as the image may still be in use by it. Without
// force_remove the call ends after the container and the image is kept.
grpc::Status UninstallLogic::Uninstall(const ::docker::UninstallRequest& in, ::docker::UnInstallResponse*) {
  auto ctx = Ctx::WithTimeout(kImageWorkLimit);
  const auto& client = svc_ctx_->Docker;
  if (!client.Ok()) return Fail(client.Err());
  auto& docker = **client;
  if (!in.container_id().empty()) {
    auto found = docker.ContainerList(ctx, true, {{"id", {in.container_id()}}});
    // A failed listing is treated like an unknown container: nothing is removed and the call goes
    // on to the image.
    if (found.Ok() && !found->empty()) {
      if (auto st = docker.ContainerRemove(ctx, in.container_id(), in.force_remove()); !st.Ok()) {
        logger_.Errorf("docker remove container error: %s", st.Message());
        return Fail(st);
      }
    }
  }
  if (!in.force_remove()) return grpc::Status::OK;
  auto images = docker.ImageList(ctx, ByReference(in.image()));
  if (!images.Ok()) {
    logger_.Errorf("docker list image error: %s", images.Message());
    return Fail(images.Err());
  }
  // The first match alone is removed. A failure here is logged and the call still answers OK,
  // unlike a failed container removal.
  if (!images->empty()) {
    if (auto st = docker.ImageRemove(ctx, images->front().Id, true, true); !st.Ok())
      logger_.Errorf("docker remove image error: %s", st.Message());
  }
  return grpc::Status::OK;
}

grpc::Status ListContainerLogic::ListContainer(const ::docker::EmptyRequest&, ::docker::ListContainerResponse* out) {
  auto ctx = Ctx::WithTimeout(kContainerWorkLimit);
  const auto& client = svc_ctx_->Docker;
  if (!client.Ok()) return Fail(client.Err());
  auto all = (*client)->ContainerList(ctx, true);
  if (!all.Ok()) return Fail(all.Err());
  for (const auto& c : *all) {
    auto* item = out->add_containers();
    item->set_id(c.Id);
    // The name goes out as the engine lists it, with its leading slash. A container without names
    // gets an empty one.
    item->set_name(c.Names.empty() ? std::string() : c.Names.front());
    item->set_status(c.State);
  }
  return grpc::Status::OK;
}

// Collects the digests of each image that matches the reference, in listing order. No match gives
// an empty list and OK, while one failed inspect fails the whole call.
grpc::Status GetImageRepoDigestLogic::GetImageRepoDigest(const ::docker::RepoDigestRequest& in,
                                                         ::docker::RepoDigestResponse* out) {
  auto ctx = Ctx::WithTimeout(kImageWorkLimit);
  const auto& client = svc_ctx_->Docker;
  if (!client.Ok()) return Fail(client.Err());
  auto images = (*client)->ImageList(ctx, ByReference(in.image()));
  if (!images.Ok()) return Fail(images.Err());
  for (const auto& summary : *images) {
    auto image = (*client)->ImageInspectWithId(ctx, summary.Id);
    if (!image.Ok()) return Fail(image.Err());
    for (const auto& d : image->RepoDigests) out->add_digest(d);
  }
  return grpc::Status::OK;
}

}  // namespace agent::logic::docker
