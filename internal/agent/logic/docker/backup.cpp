// Container backups on this node. A backup is a directory under a path the
// server chooses: gzip tar archives of the container's volumes and shared
// directories, optionally the saved image, the configuration text the
// server built, and last a metadata file. A restore puts the archived data
// back; the server re-creates the container itself.
//
// A backup holds the containers' environment values, so its directories
// are private (0700) and its files too (0600).
//
// A backup is written into a staging directory of its own beside the
// backup path's other entries (".backup-in-progress~XXXXXX") and takes the
// backup's name only once every step succeeded, by one atomic rename that
// swaps it with the earlier backup of that name, if any. So a failed or
// killed backup leaves the earlier one whole, and of two backups of one
// name each lands whole, the later replacing the earlier. A staging
// directory is locked (flock) by its backup while it runs; one left by a
// killed agent is unlocked and goes at the next backup into that path.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/agent/logic/docker/engine.h"
#include "internal/agent/logic/docker/logic.h"
#include "internal/agent/svc/service_context.h"
#include "pkg/http-common/container.h"
#include "pkg/http-common/json_record.h"
#include "pkg/utils/fd.h"
#include "pkg/utils/json.h"
#include "pkg/utils/json_parse.h"
#include "pkg/utils/utils.h"

namespace agent::logic::docker {

namespace fs = std::filesystem;
using errcode::Expected;
using errcode::Status;

namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;
// Configuration and metadata files are small; a larger one is not ours.
constexpr size_t kMaxRecordFile = 64 << 20;

// One archived mount in the metadata.
struct MountBackup {
  std::string Type;  // "volume" or "bind"
  std::string Source;
  std::string Name;  // the archive's file name
  bool RW = false;
  std::string Destination;

  template <class V>
  void Visit(V& v) {
    v("type", Type);
    v("source", Source);
    v("name", Name);
    v("rw", RW);
    v("destination", Destination);
  }
};

// "metadata.json": written last, so a backup without it is incomplete.
struct ContainerBackup {
  std::string ContainerName;
  std::string BackupName;
  std::string ImageName;
  std::string BackupTime;
  std::vector<MountBackup> Mounts;

  template <class V>
  void Visit(V& v) {
    v("container_name", ContainerName);
    v("backup_name", BackupName);
    v("image_name", ImageName);
    v("backup_time", BackupTime);
    v("mounts", Mounts);
  }
};

// "backup_image/image_info.json".
struct ImageInfo {
  std::string Name;
  std::string Version;
  std::string Sign;

  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("version", Version);
    v("sign", Sign);
  }
};

std::string Errno() { return std::strerror(errno); }

// Creates a new private file; an existing one (or a link) is refused.
Expected<utils::Fd> CreateFile(const std::string& path) {
  utils::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFile));
  if (fd.fd < 0) return Status::Failf("open {}: {}", path, Errno());
  return fd;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Failf("write {}: {}", path, Errno());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The data must be on the disk before the backup counts as written.
Status Finish(utils::Fd& fd, const std::string& path) {
  if (::fsync(fd.fd) != 0) return Status::Failf("sync {}: {}", path, Errno());
  int raw = fd.fd;
  fd.fd = -1;
  if (::close(raw) != 0) return Status::Failf("close {}: {}", path, Errno());
  return {};
}

Status WriteNewFile(const std::string& path, std::string_view data) {
  auto fd = CreateFile(path);
  if (!fd.Ok()) return fd.Err();
  if (auto st = WriteAll(fd->fd, data, path); !st.Ok()) return st;
  return Finish(*fd, path);
}

// The record as indented JSON with a final newline, "<", ">" and "&"
// escaped inside strings.
template <class R>
Status writeTofile(const std::string& path, const R& record) {
  return WriteNewFile(path, utils::PeerJSONText(http_common::ToJSON(record).dump(
                                2, ' ', false, nlohmann::json::error_handler_t::replace)) +
                                "\n");
}

Expected<std::string> ReadSmallFile(const std::string& path) {
  utils::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return Status::Failf("open {}: {}", path, Errno());
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Failf("read {}: {}", path, Errno());
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxRecordFile) return Status::Failf("read {}: file too large", path);
  }
}

// One JSON value into the record; keys it does not have are ignored.
template <class R>
Status readFromFile(const std::string& path, R& record) {
  auto text = ReadSmallFile(path);
  if (!text.Ok()) return text.Err();
  auto j = utils::ParseJSONOrDiscarded(*text);
  if (j.is_discarded()) return Status::Failf("invalid JSON in {}", path);
  return http_common::FromJSON(j, record);
}

Status EnsureDirExists(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Status::Failf("路径 '{}' 已存在但不是目录", dir);
    return {};
  }
  if (errno != ENOENT) return Status::Failf("stat {}: {}", dir, Errno());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) ::chmod(dir.c_str(), mode);
  if (ec) return Status::Failf("创建目录失败: mkdir {}: {}", dir, ec.message());
  return {};
}

// The backup directory of a request: its path must be absolute (a relative
// one would depend on where the agent runs) and its name one element below.
Expected<std::string> BackupDir(const std::string& backup_path, const std::string& backup_name) {
  if (backup_path.empty() || backup_path[0] != '/')
    return Status::Failf("backup_path must be an absolute path, not \"{}\"", backup_path);
  if (auto st = utils::CheckPathElement("backup_name", backup_name); !st.Ok()) return st;
  std::string root = utils::CleanPath(backup_path);
  return (root == "/" ? "" : root) + "/" + backup_name;
}

Status CheckAbsolute(const char* field, const std::string& path) {
  if (path.empty() || path[0] != '/') return Status::Failf("{} must be an absolute path, not \"{}\"", field, path);
  return {};
}

// Everything a backup request names, checked before anything is written.
Status CheckBackupRequest(const ::docker::BackupOrRestoreContainerRequest& in, bool restore) {
  for (const auto& v : in.volume()) {
    if (v.name() == "-") continue;
    if (auto st = utils::CheckPathElement("volume name", v.name()); !st.Ok()) return st;
    if (auto st = CheckAbsolute("volume source", v.source()); !st.Ok()) return st;
  }
  for (const auto& d : in.shared_directory())
    if (auto st = CheckAbsolute("shared directory source", d.source()); !st.Ok()) return st;
  if (!restore && in.has_image()) {
    const std::string& ref = in.registry_name();
    if (auto st = utils::CheckPathElement("registry_name's last element", ref.substr(ref.rfind('/') + 1)); !st.Ok())
      return st;
  }
  return {};
}

std::string LocalTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The steps of one backup into its new directory `dir`.
class Backup {
 public:
  Backup(const ::docker::BackupOrRestoreContainerRequest& in, std::string dir,
         const Expected<std::shared_ptr<dockerapi::Client>>& docker, const rpcserver::CallLogger& log)
      : in_(in), dir_(std::move(dir)), docker_(docker), log_(log) {}

  Status Run() {
    ContainerBackup meta{in_.container_name(), in_.backup_name(), in_.registry_name(), "", {}};
    for (const auto& v : in_.volume()) {
      if (v.name() == "-") continue;
      if (auto st = Archive(v.source(), "backup_volume", v.name()); !st.Ok()) return st;
      meta.Mounts.push_back({"volume", v.source(), v.name(), false, v.destination()});
    }
    for (int i = 0; i < in_.shared_directory_size(); ++i) {
      const auto& d = in_.shared_directory(i);
      const std::string name = "bind" + std::to_string(i);
      if (auto st = Archive(d.source(), "backup_bind", name); !st.Ok()) return st;
      meta.Mounts.push_back({"bind", d.source(), name, !d.read_only(), d.target()});
    }
    if (in_.has_image()) {
      if (auto st = SaveImage(); !st.Ok()) return st;
    }
    if (auto st = EnsureDirExists(dir_ + "/backup_conf", kPrivateDir); !st.Ok()) return st;
    const std::string conf = dir_ + "/backup_conf/.conf";
    if (auto st = WriteNewFile(conf, in_.container_config()); !st.Ok()) {
      log_.Errorf("backup image:failed to create output file: %s\n", st.Message());
      return st;
    }
    meta.BackupTime = LocalTime();
    return writeTofile(dir_ + "/metadata.json", meta);
  }

 private:
  Status Archive(const std::string& source, const char* kind, const std::string& name) {
    const std::string parent = dir_ + "/" + kind;
    if (auto st = EnsureDirExists(parent, kPrivateDir); !st.Ok()) {
      log_.Errorf("docker backup container error: %s", st.Message());
      return st;
    }
    const std::string archive = parent + "/" + name;
    if (auto st = utils::TarGz(source, archive, kPrivateFile); !st.Ok()) {
      log_.Errorf("backup failed: %s -> %s: %s\n", source, archive, st.Message());
      return st;
    }
    return {};
  }

  Status SaveImage() {
    const std::string& ref = in_.registry_name();
    auto colon = ref.rfind(':');
    ImageInfo info{ref.substr(0, colon), colon == std::string::npos ? "" : ref.substr(colon + 1), ""};
    const std::string images = dir_ + "/backup_image";
    if (auto st = EnsureDirExists(images, kPrivateDir); !st.Ok()) return st;
    if (auto st = writeTofile(images + "/image_info.json", info); !st.Ok()) return st;

    const std::string path = images + "/" + ref.substr(ref.rfind('/') + 1);
    auto out = CreateFile(path);
    if (!out.Ok()) {
      log_.Errorf("backup image:failed to create output file: %s\n", out.Message());
      return out.Err();
    }
    const auto& client = docker_;
    if (!client.Ok()) {
      log_.Errorf("backup image:failed to save Docker image: %s", client.Message());
      return client.Err();
    }
    Status copied;
    auto sink = [&](std::string_view chunk) {
      copied = WriteAll(out->fd, chunk, path);
      return copied.Ok();
    };
    Status saved = (*client)->ImageSave(dockerapi::Ctx::WithTimeout(kImageWorkLimit), {ref}, sink);
    if (!copied.Ok()) {
      log_.Errorf("backup image:failed to copy data to output file: %s", copied.Message());
      return copied;
    }
    if (!saved.Ok()) {
      log_.Errorf("backup image:failed to save Docker image: %s", saved.Message());
      return saved;
    }
    if (auto st = Finish(*out, path); !st.Ok()) {
      log_.Errorf("backup image:failed to copy data to output file: %s", st.Message());
      return st;
    }
    return {};
  }

  const ::docker::BackupOrRestoreContainerRequest& in_;
  const std::string dir_;
  const Expected<std::shared_ptr<dockerapi::Client>>& docker_;  // the process's client
  const rpcserver::CallLogger& log_;
};

// ---- staging and replacing ------------------------------------------------

constexpr std::string_view kStagingPrefix = ".backup-in-progress~";
// What a backup directory holds; a directory with anything else is not a
// backup and is never replaced.
constexpr std::array<std::string_view, 5> kBackupEntries = {"metadata.json", "backup_conf", "backup_volume",
                                                            "backup_bind", "backup_image"};

bool IsStaging(const std::string& name) { return name.rfind(kStagingPrefix, 0) == 0; }

// Making a staging directory and locking it is one step for the stale
// clean-up, which takes every unlocked staging directory for a dead one.
std::mutex staging_mu;

// An existing backup directory may be replaced; anything else of that name
// (a file, a link, a directory of other data) is refused.
Status CheckReplaceable(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Status::Failf("lstat {}: {}", dir, Errno());
  }
  const Status not_backup = Status::Failf("{} exists and is not a backup: it is left as it is", dir);
  if (!S_ISDIR(st.st_mode)) return not_backup;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::find(kBackupEntries.begin(), kBackupEntries.end(), name) == kBackupEntries.end()) return not_backup;
  }
  if (ec) return Status::Failf("read directory {}: {}", dir, ec.message());
  return {};
}

// The staging directories under `root` that no running backup holds: left
// by a killed agent.
void RemoveStaleStaging(const std::string& root, const rpcserver::CallLogger& log) {
  std::lock_guard<std::mutex> lock(staging_mu);
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsStaging(name)) continue;
    const std::string path = it->path().string();
    utils::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0 || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code rm;
    fs::remove_all(path, rm);
    if (rm) log.Errorf("docker backup container error: remove %s: %s", path, rm.message());
  }
}

// A backup's own staging directory, locked while it exists.
class Staging {
 public:
  static Expected<Staging> Make(const std::string& root) {
    std::lock_guard<std::mutex> lock(staging_mu);
    std::string path = (root == "/" ? "" : root) + "/" + std::string(kStagingPrefix) + "XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) return Status::Failf("mkdtemp {}: {}", path, Errno());
    Staging s;
    s.path_ = path;
    s.lock_.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (s.lock_.fd < 0 || ::flock(s.lock_.fd, LOCK_EX) != 0) {
      Status failed = Status::Failf("lock {}: {}", path, Errno());
      std::error_code ec;
      fs::remove_all(path, ec);
      return failed;
    }
    return s;
  }

  const std::string& Path() const { return path_; }

  void Remove(const rpcserver::CallLogger& log) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) log.Errorf("docker backup container error: remove %s: %s", path_, ec.message());
  }

 private:
  std::string path_;
  utils::Fd lock_;  // holds the flock
};

Status SyncDir(const std::string& dir) {
  utils::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0 || ::fsync(fd.fd) != 0) return Status::Failf("sync {}: {}", dir, Errno());
  return {};
}

// The finished staging directory takes the backup's name. An earlier
// backup of the name moves to the staging name in the same step, for the
// caller to remove.
Status ReplaceWith(const std::string& staging, const std::string& dir) {
  if (auto st = SyncDir(staging); !st.Ok()) return st;
  const std::string parent = fs::path(dir).parent_path().string();
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) == 0) return SyncDir(parent);
  if (errno == EEXIST) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) return SyncDir(parent);
    if (errno != EINVAL && errno != ENOSYS) return Status::Failf("replace {}: {}", dir, Errno());
  } else if (errno != EINVAL && errno != ENOSYS) {
    return Status::Failf("rename {} to {}: {}", staging, dir, Errno());
  }
  // A file system without atomic exchange: the earlier backup steps aside
  // under a staging name, and comes back when the new one cannot move in.
  const std::string aside = staging + "-earlier";
  bool moved_aside = ::rename(dir.c_str(), aside.c_str()) == 0;
  if (!moved_aside && errno != ENOENT) return Status::Failf("rename {}: {}", dir, Errno());
  if (::rename(staging.c_str(), dir.c_str()) != 0) {
    Status failed = Status::Failf("rename {} to {}: {}", staging, dir, Errno());
    if (moved_aside) (void)::rename(aside.c_str(), dir.c_str());
    return failed;
  }
  if (moved_aside) {
    std::error_code ec;
    fs::remove_all(aside, ec);
  }
  return SyncDir(parent);
}

}  // namespace

grpc::Status BackupContainerLogic::BackupContainer(const ::docker::BackupOrRestoreContainerRequest& in,
                                                   ::docker::BackupOrRestoreContainerResponse*) {
  auto dir = BackupDir(in.backup_path(), in.backup_name());
  Status checked = dir.Ok() ? CheckBackupRequest(in, false) : dir.Err();
  if (checked.Ok()) checked = CheckReplaceable(*dir);
  if (checked.Ok()) checked = EnsureDirExists(utils::CleanPath(in.backup_path()), 0755);
  if (!checked.Ok()) {
    logger_.Errorf("docker backup container error: %s", checked.Message());
    return Fail(checked);
  }
  const std::string root = utils::CleanPath(in.backup_path());
  RemoveStaleStaging(root, logger_);
  auto staging = Staging::Make(root);
  if (!staging.Ok()) {
    logger_.Errorf("docker backup container error: %s", staging.Message());
    return Fail(staging.Err());
  }
  Status done = Backup(in, staging->Path(), svc_ctx_->Docker, logger_).Run();
  if (done.Ok()) done = ReplaceWith(staging->Path(), *dir);
  if (!done.Ok()) logger_.Errorf("docker backup container error: %s", done.Message());
  // What stays under the staging name now is this backup's unfinished
  // directory, or the earlier backup it replaced: neither is kept.
  staging->Remove(logger_);
  return done.Ok() ? grpc::Status::OK : Fail(done);
}

grpc::Status RestoreContainerLogic::RestoreContainer(const ::docker::BackupOrRestoreContainerRequest& in,
                                                     ::docker::BackupOrRestoreContainerResponse*) {
  // The configuration text may hold environment values; a restore does not
  // use it and it stays out of the log.
  ::docker::BackupOrRestoreContainerRequest shown = in;
  shown.clear_container_config();
  logger_.Infof("docker RestoreContainer  request %s received ", shown.ShortDebugString());

  auto dir = BackupDir(in.backup_path(), in.backup_name());
  Status checked = dir.Ok() ? CheckBackupRequest(in, true) : dir.Err();
  if (!checked.Ok()) return Fail(checked);
  struct stat st;
  if (::stat(dir->c_str(), &st) != 0 && errno == ENOENT) return Fail(Status::Failf("stat {}: {}", *dir, Errno()));
  ContainerBackup meta;
  if (auto read = readFromFile(*dir + "/metadata.json", meta); !read.Ok())
    return Fail(Status::Failf("error reading from file: {}", read.Message()));

  for (const auto& shared : in.shared_directory()) {
    for (const auto& m : meta.Mounts) {
      if (m.Type != "bind" || m.Source != shared.source()) continue;
      // The metadata lies in the backup directory and names the archive:
      // it must stay an archive of that directory.
      Status done = utils::CheckPathElement("archive name", m.Name);
      const std::string archive = *dir + "/backup_bind/" + m.Name;
      if (done.Ok()) done = EnsureDirExists(shared.source(), 0755);
      if (done.Ok()) done = utils::UntarGz(archive, shared.source());
      if (!done.Ok()) {
        logger_.Errorf("restore failed: %s -> %s: %s\n", archive, shared.source(), done.Message());
        return Fail(done);
      }
    }
  }
  for (const auto& v : in.volume()) {
    if (v.name() == "-") continue;
    const std::string archive = *dir + "/backup_volume/" + v.name();
    if (auto done = utils::UntarGz(archive, v.source()); !done.Ok()) {
      logger_.Errorf("restore failed: %s -> %s: %s\n", archive, v.source(), done.Message());
      return Fail(done);
    }
  }
  return grpc::Status::OK;
}

grpc::Status ListBackupLogic::ListBackup(const ::docker::ListBackupRequest& in, ::docker::ListBackupResponse* out) {
  const std::string& path = in.backup_path();
  if (path.empty() || path[0] != '/') {
    logger_.Errorf("failed to read directory %s: %s", path, "not an absolute path");
    return grpc::Status::OK;
  }
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    logger_.Errorf("failed to read directory %s: %s", path,
                   fmt::format("failed to read directory {}: {}", path, ec.message()));
    return grpc::Status::OK;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec) || entry.is_symlink(type_ec)) continue;
    if (IsStaging(entry.path().filename().string())) continue;
    const std::string file = entry.path().string() + "/metadata.json";
    ContainerBackup meta;
    if (auto read = readFromFile(file, meta); !read.Ok()) {
      logger_.Errorf("Warning: Failed to read metadata in directory %s: %s\n", file, read.Message());
      continue;
    }
    auto* b = out->add_backup_containers();
    b->set_container_name(meta.ContainerName);
    b->set_backup_name(meta.BackupName);
    b->set_backup_time(meta.BackupTime);
    b->set_image_name(meta.ImageName);
  }
  return grpc::Status::OK;
}

grpc::Status GetBackupConfLogic::GetBackupConf(const ::docker::GetBackupConfRequest& in,
                                               ::docker::GetBackupConfResponse* out) {
  auto dir = BackupDir(in.backup_path(), in.backup_name());
  if (!dir.Ok()) return Fail(dir.Err());
  http_common::ContainerBackupConf conf;
  if (auto read = readFromFile(*dir + "/backup_conf/.conf", conf); !read.Ok())
    return Fail(Status::Failf("failed to read from file: {}", read.Message()));
  out->set_container_config(utils::DumpJSON(http_common::ToJSON(conf)));
  return grpc::Status::OK;
}

}  // namespace agent::logic::docker
