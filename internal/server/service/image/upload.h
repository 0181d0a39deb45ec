// The upload pipeline of one signed image archive. Inside the request that
// carries it: the upload (a tar of the image archive and its signature) is
// unpacked, through a bounded queue, by a thread of its own as it arrives
// (entry sizes and entry count bounded, no links, no paths out, no
// set-user-ID bits; every byte of the body counts against the limit). The
// upload itself is saved under the upload directory only under manual
// approval, whose step may hand it out. Once it has arrived whole it stays,
// named by the row, also when a later step fails (the approval list can hand
// it out) until the image is approved, deleted from the approval list or
// uploaded again; a transfer that fails or is cut takes it away, and the unpacked
// files always go. As the image archive inside is written, two more threads
// see its bytes: one indexes it and takes every member's digest
// (image_archive.h), the other checks its SM2/SM3 signature (signature.h;
// while "systemApprove" is on, against the configured key only), so nothing
// reads it again; nothing is pushed before the signature holds. The image
// archive is not unpacked: its layers, configuration and manifest (images,
// tags and layers bounded) are pushed into the registry straight from the
// archive's stretches. The image record follows every step, and a progress
// task beside the pipeline reports to the uploader as server-sent events on
// the same response; the pipeline hands it the final status after the row is
// stored and waits for it to end. One upload of a row runs at a time in a
// process. An upload that a stopped server left under way is failed at the
// next start (FailInterrupted), and what it left in the upload directory is
// removed (SweepUploadDir).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/server/service/image/image_archive.h"
#include "pkg/config/config.h"
#include "pkg/errcode/status.h"
#include "pkg/registry/push.h"
#include "pkg/registry/registry.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/image.h"

namespace server::service::image {

using errcode::Expected;
using errcode::Status;

// The request as the pipeline sees it. The web layer implements it; its
// stream calls may come from the progress task while the body is read.
class UploadExchange {
 public:
  virtual ~UploadExchange() = default;
  // The declared length of the whole body; nullopt when it is chunked.
  virtual std::optional<uint64_t> ContentLength() const = 0;
  virtual std::string Header(std::string_view name) const = 0;
  // Up to `n` further bytes of the body; 0 at its end.
  virtual Expected<size_t> ReadBody(char* buf, size_t n) = 0;
  // Sends status 200 with these headers and starts the event stream.
  virtual Status BeginStream(const std::vector<std::pair<std::string, std::string>>& headers) = 0;
  // Sends this text of the stream at once.
  virtual Status WriteStream(std::string_view text) = 0;
};

// The upload's limits, from section Registry of the configuration.
struct UploadSettings {
  int64_t max_bytes = 4LL << 30;               // largest body; a negative limit refuses every upload
  size_t chunk_bytes = 16 << 20;               // read block while saving
  std::chrono::seconds timeout{1800};          // life of the progress stream
  std::string verify_key_path;                 // the trusted SM2 public key
  std::chrono::milliseconds tick{200};         // progress interval
  std::chrono::milliseconds check_pause{200};  // pauses around "autoChecking"
  // Entries of the upload archive, and of the image archive inside it:
  // an image of 128 layers has some 600.
  uint64_t max_entries = 10000;
  ManifestLimits manifest;

  static UploadSettings FromConfig(const config::RegistrySection& section);
};

// The name, version and description of an upload, from its headers.
struct UploadMeta {
  std::string name;
  std::string version;
  std::string description;
};

// One pushed repository tag.
struct ImageProperty {
  std::string RepositoryName;
  std::string ArtifactDigest;
  std::string Tag;
  std::string RepoTags;  // registry host/repository:tag
};

// The writer through which an upload is saved, shared by the pipeline and
// its progress task.
class StatusWriter {
 public:
  StatusWriter(int fd, std::optional<uint64_t> total) : fd_(fd), total_(total) {}
  // Writes to the archive file; nothing when none is kept (fd < 0).
  Status Write(const char* data, size_t n);
  // Counts bytes of the body taken in; fails beyond `limit`.
  Status Count(size_t n, int64_t limit);
  void Update(std::string status);

  struct Snapshot {
    std::string status;
    uint64_t written = 0;
    std::optional<uint64_t> total;
  };
  Snapshot Take() const;

 private:
  const int fd_;
  const std::optional<uint64_t> total_;
  mutable std::mutex mu_;
  uint64_t written_ = 0;  // guarded by mu_
  std::string status_;    // guarded by mu_
};

class RegistryPusher {
 public:
  // Prepares an upload of `image`: reads the two approval settings, sets
  // the record's description, status "pending", approval switch, archive
  // path and target project, and stores it (a failed store is not
  // reported).
  static std::unique_ptr<RegistryPusher> NewRegistryUploader(storage::db::DB& db,
                                                             std::shared_ptr<const registry::RegistryServer> server,
                                                             std::shared_ptr<const registry::ClientSet> harbor,
                                                             storage::db::models::Image& image, const UploadMeta& meta,
                                                             UploadSettings settings);
  ~RegistryPusher();

  // Runs the pipeline within the request and returns once it and its
  // progress task have ended. A returned failure means the upload failed;
  // none means the pipeline ran to its end and left the record "completed"
  // or "failed" (nothing pushed).
  Status SaveAndPushImage(UploadExchange& ex);

  const std::vector<ImageProperty>& Property() const { return property_; }

 private:
  RegistryPusher(storage::db::DB& db, std::shared_ptr<const registry::RegistryServer> server,
                 std::shared_ptr<const registry::ClientSet> harbor, storage::db::models::Image& image,
                 UploadSettings settings);

  class Unpacker;
  class ArchiveTap;

  Status SaveFile(UploadExchange& ex, Unpacker& unpacker);
  struct Unpacked {
    std::string root;        // the unpack directory
    std::string image_file;  // the image archive
    std::string sign_file;
    std::string key_file;
  };
  // `kept`: the upload archive was saved.
  Expected<Unpacked> UnTarImageFile(Unpacker& unpacker, bool kept);
  // The image archive's manifest and members, with every blob's digest.
  struct Prepared {
    ImageArchiveIndex index;
    std::vector<ImageManifest> manifests;
  };
  Expected<Prepared> PrePushHandler(const std::string& image_archive);
  // The manifest of an indexed archive, checked against it, with every
  // blob's digest.
  Expected<Prepared> Prepare(ImageArchiveIndex index);
  Status Push(const Prepared& image);

  // The record updates log a failed store; only the last one's failure
  // changes the outcome.
  Status Store();
  void UpdateImageStatus(const std::string& status);
  void UpdateImageError(const Status& failure, const std::string& approve_reason);
  Status UpdateImageAndSave();

  // ---- progress task ----
  void StartProgress(UploadExchange& ex);
  void ProgressLoop(UploadExchange& ex);
  // Offers the final status to the task and waits until it took it or ended.
  void HandOver(const std::string& status);
  void StopProgress();

  storage::db::DB& db_;
  std::shared_ptr<const registry::RegistryServer> server_;
  std::shared_ptr<const registry::ClientSet> harbor_;
  storage::db::models::Image& image_;
  const UploadSettings settings_;
  bool auto_check_ = true;  // "systemApprove" when the upload began
  registry::Pusher pusher_;
  std::vector<ImageProperty> property_;
  std::unique_ptr<StatusWriter> writer_;

  std::mutex progress_mu_;
  std::condition_variable progress_cv_;
  std::optional<std::string> final_status_;  // guarded by progress_mu_: offered, not yet taken
  bool progress_stop_ = false;               // guarded by progress_mu_
  bool progress_ended_ = true;               // guarded by progress_mu_
  std::chrono::steady_clock::time_point deadline_;
  std::thread progress_;
};

// The two approval settings; true when the setting cannot be read.
bool ManualApprove(storage::db::DB& db);
bool SystemApprove(storage::db::DB& db);

// An upload runs inside its request, so one that a stopped server left
// under way never ends: at start-up its row is failed at the step it had
// reached, as the pipeline would have failed it, and can be uploaded again.
Status FailInterrupted(storage::db::Executor& ex);

// At start-up, before any upload can begin: removes every entry of the
// upload directory that is not the file some row names as its archive
// (compared as files, not as path texts, so that a row that reaches the
// directory by another spelling keeps its archive), which is what uploads
// cut by the stop left there (their rows no longer name theirs once
// FailInterrupted has run).
Status SweepUploadDir(storage::db::Executor& ex, const std::string& dir);

}  // namespace server::service::image
