#include "internal/server/service/image/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/server/service/harbor/harbor.h"
#include "internal/server/service/image/multipart.h"
#include "internal/server/service/image/names.h"
#include "internal/server/service/image/signature.h"
#include "pkg/http-common/image.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/models/setting.h"
#include "pkg/utils/extract.h"
#include "pkg/utils/fd.h"
#include "pkg/utils/utils.h"

namespace server::service::image {

namespace hc = http_common;
namespace models = storage::db::models;

namespace {

// An upload archive may unpack to this many times the size limit of an
// upload, and no more: enough for layers that compress well, and a bound
// for a gzip bomb.
constexpr int64_t kUnpackFactor = 4;
// Bytes of the upload waiting for the unpacking thread.
constexpr size_t kUnpackQueueBytes = 8 << 20;
// Layers go up in chunks of this size, each streamed from the archive. The
// registry spends a fixed time on every chunk (it reopens the upload and
// saves its digest state), which at 2 MiB chunks doubles the time of a
// push; at this size it is a few percent.
constexpr size_t kPushChunkBytes = 64 << 20;

bool SettingOn(storage::db::DB& db, const std::string& name) {
  auto v = models::Setting().Get(db, name);
  if (!v.Ok()) return true;
  if (const bool* b = std::get_if<bool>(&*v)) return *b;
  return true;
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A fresh directory below `parent`, named after the time in nanoseconds.
Expected<std::string> MakeUnpackDir(const std::string& parent) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 1000; ++i, ++ns) {
    std::string dir = fmt::format("{}/{}", parent, ns);
    if (::mkdir(dir.c_str(), 0755) == 0) return dir;
    if (errno != EEXIST) return Status::Failf("mkdir {}: {}", dir, std::strerror(errno));
  }
  return Status::Failf("mkdir {}: no free name", parent);
}

// The files of one upload in the upload directory: its unpack directory
// goes on every way out, and its archive too unless it is kept: under
// manual approval, once it has arrived whole, whatever the outcome.
class WorkFiles {
 public:
  explicit WorkFiles(std::string archive) : archive_(std::move(archive)) {}
  ~WorkFiles() { Remove(); }
  WorkFiles(const WorkFiles&) = delete;
  WorkFiles& operator=(const WorkFiles&) = delete;

  void SetUnpackDir(std::string dir) { unpack_dir_ = std::move(dir); }
  void KeepArchive() { archive_.clear(); }
  // Removes what is not kept; called again, it removes nothing.
  void Remove() {
    if (!unpack_dir_.empty()) RemoveAll(unpack_dir_);
    if (!archive_.empty()) ::unlink(archive_.c_str());
    unpack_dir_.clear();
    archive_.clear();
  }

 private:
  std::string archive_;  // empty when none was written, or it is kept
  std::string unpack_dir_;
};

constexpr std::string_view kInterruptedReason = "upload interrupted: the server stopped";

std::string Event(std::string_view payload) { return fmt::format("data: {}\n\n", payload); }

}  // namespace

// ---- settings and writer ----

UploadSettings UploadSettings::FromConfig(const config::RegistrySection& section) {
  UploadSettings s;
  s.max_bytes = section.Image.MaxSizeGB == 0 ? (4LL << 30) : static_cast<int64_t>(section.Image.MaxSizeGB) << 30;
  s.chunk_bytes = section.Image.ChunkSizeMB <= 0 ? (16u << 20) : static_cast<size_t>(section.Image.ChunkSizeMB) << 20;
  s.timeout = std::chrono::seconds(section.Image.Timeout <= 0 ? 1800 : section.Image.Timeout);
  s.verify_key_path = section.VerifySignPublicKeyPath;
  return s;
}

bool ManualApprove(storage::db::DB& db) { return SettingOn(db, "manualApprove"); }
bool SystemApprove(storage::db::DB& db) { return SettingOn(db, "systemApprove"); }

Status FailInterrupted(storage::db::Executor& ex) {
  namespace db = storage::db;
  const std::pair<const hc::ImageStatus*, const char*> steps[] = {
      {&hc::UploadPending, "上传失败"},
      {&hc::UploadTransmit, "上传失败"},
      {&hc::UploadAutoCheck, "校验失败"},
      {&hc::Uploading, "保存失败"},
  };
  for (const auto& [status, approve_reason] : steps) {
    auto n = db::UpdateColumns(ex, db::Statement::Of<models::Image>().Eq("status", *status),
                               {{"status", hc::UploadFailed},
                                {"approve_status", hc::ApproveFailed},
                                {"reason", std::string(kInterruptedReason)},
                                {"approve_reason", std::string(approve_reason)},
                                {"archive_path", std::string()}});
    if (!n) return n.Err();
    if (*n > 0) logger::Infof("%d image uploads left %s by the last run are now failed", *n, *status);
  }
  return {};
}

Status SweepUploadDir(storage::db::Executor& ex, const std::string& dir) {
  namespace db = storage::db;
  // What the rows name is kept: the archives that wait for their approval,
  // and those of failed uploads under manual approval that had arrived
  // whole. A row may reach this directory by another spelling (a link to
  // it, the directory moved behind one), so files are told apart by what
  // they are, not by their path texts.
  std::vector<db::Value> args;
  std::string sql = db::Statement::Of<models::Image>().Where("`archive_path` <> ''").SelectSQL({"archive_path"}, args);
  auto rows = ex.Query(sql, args);
  if (!rows) return rows.Err();
  std::set<std::pair<dev_t, ino_t>> kept;
  for (const auto& r : rows->rows) {
    struct stat st;
    if (!r.empty() && ::stat(r[0].Text().c_str(), &st) == 0) kept.emplace(st.st_dev, st.st_ino);
  }
  std::error_code ec;
  int removed = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && kept.count({st.st_dev, st.st_ino})) continue;
    std::error_code gone;
    std::filesystem::remove_all(it->path(), gone);
    if (gone) {
      logger::Warnf("remove %s: %s", it->path().string(), gone.message());
      continue;
    }
    ++removed;
  }
  if (ec) return Status::Failf("read {}: {}", dir, ec.message());
  if (removed > 0) logger::Infof("%d files of image uploads cut by the last stop removed from %s", removed, dir);
  return {};
}

Status StatusWriter::Write(const char* data, size_t n) {
  while (fd_ >= 0 && n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Status::Failf("write archive: {}", std::strerror(errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Status StatusWriter::Count(size_t n, int64_t limit) {
  std::lock_guard lock(mu_);
  written_ += n;
  if (limit < 0 || written_ > static_cast<uint64_t>(limit))
    return Status::Failf("http: request body too large: the limit is {} bytes", limit < 0 ? 0 : limit);
  return {};
}

void StatusWriter::Update(std::string status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

StatusWriter::Snapshot StatusWriter::Take() const {
  std::lock_guard lock(mu_);
  return {status_, written_, total_};
}

// ---- unpacking while the archive arrives ----

namespace upload_detail {

// A bounded hand-over of byte blocks from one thread to another.
class BlockQueue {
 public:
  using Block = std::shared_ptr<const std::string>;
  explicit BlockQueue(size_t max_bytes) : max_bytes_(max_bytes) {}

  // Hands over the next block; waits while the reader is behind. False once
  // the reader has stopped: the rest is not needed.
  bool Feed(Block block) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || queued_ < max_bytes_; });
    if (stopped_ || closed_) return false;
    queued_ += block->size();
    blocks_.push_back(std::move(block));
    cv_.notify_all();
    return true;
  }

  // No more blocks: the data is complete (OK) or broke off.
  void Finish(Status why) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    why_ = std::move(why);
    cv_.notify_all();
  }

  // The reader's next block; nullptr at the end.
  Expected<Block> Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !blocks_.empty() || closed_; });
    if (blocks_.empty()) {
      if (!why_.Ok()) return why_;
      return Block();
    }
    Block b = std::move(blocks_.front());
    blocks_.pop_front();
    queued_ -= b->size();
    cv_.notify_all();
    return b;
  }

  // The reader takes no more; writers go on without waiting.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    blocks_.clear();
    queued_ = 0;
    cv_.notify_all();
  }

  // The reader's view as an archive source: up to `n` further bytes.
  Expected<size_t> Take(char* buf, size_t n) {
    while (!current_ || offset_ == current_->size()) {
      auto next = Next();
      if (!next.Ok()) return next.Err();
      if (!*next) return size_t{0};
      current_ = std::move(*next);
      offset_ = 0;
    }
    size_t k = std::min(n, current_->size() - offset_);
    std::memcpy(buf, current_->data() + offset_, k);
    offset_ += k;
    return k;
  }

 private:
  const size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> blocks_;  // guarded by mu_
  size_t queued_ = 0;         // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  bool stopped_ = false;      // guarded by mu_
  Status why_;                // guarded by mu_
  Block current_;             // the reader's own: the block Take reads from
  size_t offset_ = 0;         // the reader's own
};

}  // namespace upload_detail

using upload_detail::BlockQueue;

// Unpacks the upload archive on a thread of its own as the transfer hands
// it the archive's bytes, so unpacking costs no time after the transfer.
class RegistryPusher::Unpacker {
 public:
  Unpacker(std::string dir, utils::ExtractOptions options)
      : dir_(std::move(dir)), options_(std::move(options)), queue_(kUnpackQueueBytes) {}
  ~Unpacker() {
    Finish(Status::Fail("upload ended"));
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    thread_ = std::thread([this] {
      result_ = utils::ExtractSignStream([this](char* buf, size_t n) { return queue_.Take(buf, n); }, dir_, options_);
      queue_.Stop();
    });
  }

  // Hands over the next bytes; waits while the thread is behind.
  void Feed(std::string_view data) { queue_.Feed(std::make_shared<const std::string>(data)); }

  // No more bytes: the archive is complete (OK) or the transfer failed.
  void Finish(Status source) { queue_.Finish(std::move(source)); }

  // The unpacking's outcome, once the thread has ended.
  Status Wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
  const utils::ExtractOptions options_;
  BlockQueue queue_;
  std::thread thread_;
  Status result_;  // written by the thread, read after it has ended
};

// Watches the image archive (the first file whose name ends in ".tar") as
// the unpacking writes it: one thread indexes it and takes every member's
// digest, another checks the signature over it, so that neither reads the
// archive again once it has arrived.
class RegistryPusher::ArchiveTap {
 public:
  ArchiveTap(std::string root, std::unique_ptr<SignatureCheck> check, uint64_t max_entries)
      : root_(std::move(root)), check_(std::move(check)), max_entries_(max_entries) {}
  ~ArchiveTap() {
    End(Status::Fail("upload ended"));
    if (scan_.joinable()) scan_.join();
    if (checking_.joinable()) checking_.join();
  }

  // On the unpacking thread, as each file starts.
  utils::FileTap Watch(const std::string& name) {
    if (!name.ends_with(".tar")) return {};
    if (!name_.empty()) {
      // The same name again replaces the file that was watched.
      if (name == name_) stale_ = true;
      return {};
    }
    name_ = name;
    pending_.reserve(kTapBlockBytes);
    scan_ = std::thread([this] {
      index_ = ImageArchiveIndex::Scan([this](char* buf, size_t n) { return to_index_.Take(buf, n); },
                                       root_ + "/" + name_, max_entries_);
      to_index_.Stop();
    });
    if (check_) {
      checking_ = std::thread([this] {
        for (;;) {
          auto b = to_check_.Next();
          if (!b.Ok() || !*b) {
            checked_all_ = b.Ok();
            break;
          }
          check_->Update(**b);
        }
        to_check_.Stop();
      });
    }
    return [this](std::string_view data) -> Status {
      pending_.append(data);
      if (pending_.size() >= kTapBlockBytes) Flush();
      return {};
    };
  }

  // After the unpacking has ended: the watched file is complete (OK), or
  // the unpacking broke off.
  void End(Status why) {
    if (ended_) return;
    ended_ = true;
    if (why.Ok() && !pending_.empty()) Flush();
    to_index_.Finish(why);
    to_check_.Finish(why);
  }

  // True when the image archive at `path` is the file watched, whole.
  bool Covers(const std::string& path) const {
    return !name_.empty() && !stale_ && utils::CleanPath(path) == utils::CleanPath(root_ + "/" + name_);
  }

  // The index with every member's digest, once the scan has ended.
  Expected<ImageArchiveIndex> TakeIndex() {
    if (scan_.joinable()) scan_.join();
    return std::move(index_);
  }

  // Whether the signature was checked here: false when no key could be
  // used, and the caller checks it another way.
  bool Checks() const { return check_ != nullptr; }
  // True when `signature_file` signs the watched file.
  bool Verified(const std::string& signature_file) {
    if (checking_.joinable()) checking_.join();
    return checked_all_ && check_->Verify(signature_file);
  }

 private:
  // Blocks go to the two threads at this size: each hand-over costs a lock
  // and a wake-up.
  static constexpr size_t kTapBlockBytes = 1 << 20;

  void Flush() {
    auto block = std::make_shared<const std::string>(std::move(pending_));
    pending_ = std::string();
    pending_.reserve(kTapBlockBytes);
    to_index_.Feed(block);
    if (check_) to_check_.Feed(block);
  }

  const std::string root_;
  const std::unique_ptr<SignatureCheck> check_;
  const uint64_t max_entries_;
  // The unpacking thread's own until it has ended, then the pipeline's.
  std::string name_;  // of the watched file, relative to root_
  bool stale_ = false;
  bool ended_ = false;
  std::string pending_;
  BlockQueue to_index_{kUnpackQueueBytes};
  BlockQueue to_check_{kUnpackQueueBytes};
  std::thread scan_;
  Expected<ImageArchiveIndex> index_ = Status::Fail("no image archive");  // the scan's; read once it has ended
  std::thread checking_;
  bool checked_all_ = false;  // the check's; read once it has ended
};

// ---- preparation ----

RegistryPusher::RegistryPusher(storage::db::DB& db, std::shared_ptr<const registry::RegistryServer> server,
                               std::shared_ptr<const registry::ClientSet> harbor, models::Image& image,
                               UploadSettings settings)
    : db_(db),
      server_(std::move(server)),
      harbor_(std::move(harbor)),
      image_(image),
      settings_(std::move(settings)),
      pusher_(*server_, kPushChunkBytes) {}

RegistryPusher::~RegistryPusher() { StopProgress(); }

std::unique_ptr<RegistryPusher> RegistryPusher::NewRegistryUploader(
    storage::db::DB& db, std::shared_ptr<const registry::RegistryServer> server,
    std::shared_ptr<const registry::ClientSet> harbor, models::Image& image, const UploadMeta& meta,
    UploadSettings settings) {
  std::unique_ptr<RegistryPusher> p(
      new RegistryPusher(db, std::move(server), std::move(harbor), image, std::move(settings)));
  p->auto_check_ = SystemApprove(db);
  image.Description = meta.description;
  image.Status = hc::UploadPending;
  image.ApproveEnabled = ManualApprove(db);
  // Keyed by the row: names like "a"+"b-c" and "a-b"+"c" never share a file.
  image.ArchivePath = fmt::format("{}/{}.tar", p->server_->UploadDir, image.ID);
  image.ProjectName = image.ApproveEnabled ? p->server_->ProjectApprove : p->server_->ProjectDefault;
  (void)image.Update(db);
  return p;
}

Status RegistryPusher::Store() {
  Status st = image_.Update(db_);
  if (!st.Ok())
    logger::Errorf("save image %s:%s as %s failed, %s", image_.Name, image_.Version, image_.Status, st.Message());
  return st;
}

void RegistryPusher::UpdateImageStatus(const std::string& status) {
  if (writer_) writer_->Update(status);
  image_.Status = status;
  (void)Store();
}

void RegistryPusher::UpdateImageError(const Status& failure, const std::string& approve_reason) {
  if (writer_) writer_->Update(hc::UploadFailed);
  image_.Status = hc::UploadFailed;
  image_.ApproveStatus = hc::ApproveFailed;
  // The failure may quote the upload's own bytes (an entry's name, a
  // manifest's member), which the utf8 column cannot take: the whole row
  // would stay at its step.
  image_.Reason = utils::ToValidUTF8(failure.Message(), /*bmp_only=*/true);
  image_.ApproveReason = approve_reason;
  (void)Store();
}

Status RegistryPusher::UpdateImageAndSave() {
  Status st = Store();
  if (writer_) writer_->Update(st.Ok() ? image_.Status : std::string(hc::UploadFailed));
  return st;
}

// ---- the pipeline ----

Status RegistryPusher::SaveAndPushImage(UploadExchange& ex) {
  deadline_ = std::chrono::steady_clock::now() + settings_.timeout;
  const std::string archive = image_.ArchivePath;
  ::unlink(archive.c_str());
  // The upload archive is kept only for the approval step, which may hand
  // it out; otherwise nothing reads it again, and it is not written at all.
  const bool keep = image_.ApproveEnabled;
  // Before anything is received: the row leaves "pending" and names no
  // archive, since none will arrive.
  auto fail_to_start = [&](const Status& st) {
    image_.ArchivePath.clear();
    UpdateImageError(st, "上传失败");
    return st;
  };
  utils::Fd file;
  if (keep) {
    file = utils::Fd(::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.fd < 0) return fail_to_start(Status::Failf("open {}: {}", archive, std::strerror(errno)));
  } else {
    image_.ArchivePath.clear();
  }
  // Declared before the threads that write into the upload directory, so
  // that on any way out it goes after they have ended.
  WorkFiles work(keep ? archive : std::string());
  auto unpack_dir = MakeUnpackDir(server_->UploadDir);
  if (!unpack_dir.Ok()) {
    file.Close();
    work.Remove();
    return fail_to_start(unpack_dir.Err());
  }
  work.SetUnpackDir(*unpack_dir);

  writer_ = std::make_unique<StatusWriter>(file.fd, ex.ContentLength());
  StartProgress(ex);

  // The signature is checked as the image archive arrives, against the
  // configured key only.
  std::unique_ptr<SignatureCheck> check;
  if (auto_check_ && !settings_.verify_key_path.empty() && utils::Exists(settings_.verify_key_path)) {
    auto opened = SignatureCheck::Open(settings_.verify_key_path);
    if (opened.Ok()) check = std::move(*opened);
  }
  // Declared before the unpacker, whose thread feeds it: the unpacker ends
  // first.
  ArchiveTap tap(*unpack_dir, std::move(check), settings_.max_entries);
  int64_t cap = settings_.max_bytes > 0 ? settings_.max_bytes * kUnpackFactor : 0;
  Unpacker unpacker(*unpack_dir, {.max_bytes = static_cast<uint64_t>(cap),
                                  .max_entries = settings_.max_entries,
                                  .tap = [&tap](const std::string& name) { return tap.Watch(name); }});
  // A failed upload leaves no unpacked files, and they go before its row
  // says "failed". Its archive goes with them when the transfer failed;
  // one that arrived whole stays under manual approval, named by the row,
  // for the approval list's download until the image is deleted or
  // uploaded again.
  auto fail = [&](const Status& st, const std::string& approve_reason, bool arrived = true) {
    unpacker.Finish(st);
    (void)unpacker.Wait();
    tap.End(st);
    file.Close();
    if (keep && arrived) {
      work.KeepArchive();
    } else {
      image_.ArchivePath.clear();
    }
    work.Remove();
    UpdateImageError(st, approve_reason);
    HandOver(hc::UploadFailed);
    StopProgress();
    return st;
  };
  UpdateImageStatus(hc::UploadTransmit);
  if (Status st = SaveFile(ex, unpacker); !st.Ok()) return fail(st, "上传失败", false);

  std::this_thread::sleep_for(settings_.check_pause);
  UpdateImageStatus(hc::UploadAutoCheck);
  std::this_thread::sleep_for(settings_.check_pause);

  auto files = UnTarImageFile(unpacker, keep);
  tap.End(files.Ok() ? Status() : files.Err());
  if (!files.Ok()) return fail(files.Err(), "校验失败");
  // openssl's check has the upload's time limit: a check that hangs fails
  // the upload rather than hold its request.
  auto verify_with_command = [limit = settings_.timeout, &f = *files] {
    return utils::VerifySignatureWithCommand(f.image_file, f.sign_file, f.key_file, limit);
  };
  Expected<bool> verified = true;
  Expected<Prepared> prepared = Status::Fail("not prepared");
  if (tap.Covers(files->image_file)) {
    // Indexed, digested and checked while it arrived.
    logger::Infof("extract oci image file %s to %s", files->image_file, files->image_file);
    auto index = tap.TakeIndex();
    if (!index.Ok()) logger::Errorf("gzip unarchive failed, %s", index.Message());
    if (auto_check_ && tap.Checks()) {
      verified = tap.Verified(files->sign_file);
    } else if (auto_check_) {
      verified = verify_with_command();
    }
    prepared = index.Ok() ? Prepare(std::move(*index)) : Expected<Prepared>(index.Err());
  } else {
    // openssl reads the image archive for its signature while this thread
    // indexes it and digests its blobs.
    std::future<Expected<bool>> checked;
    if (auto_check_) checked = std::async(std::launch::async, verify_with_command);
    prepared = PrePushHandler(files->image_file);
    if (auto_check_) verified = checked.get();
  }
  // Nothing is pushed before the signature holds.
  if (!verified.Ok()) return fail(Status::Failf("autocheck failed, {}", verified.Message()), "校验失败");
  if (!*verified) return fail(Status::Fail("autocheck failed, Verified not OK"), "校验失败");

  UpdateImageStatus(hc::Uploading);
  Status pushed = prepared.Ok() ? Push(*prepared) : prepared.Err();
  logger::Infof("clear image temp directory %s", *unpack_dir);
  RemoveAll(*unpack_dir);
  if (!pushed.Ok()) return fail(pushed, "保存失败");

  std::string final_status;
  if (!property_.empty()) {
    auto found = harbor::Harbor(harbor_).GetArtifactByImageTag(image_.ProjectName, image_.Name, image_.Version);
    if (found.Ok() && found->has_value()) image_.ArtifactDigest = (*found)->digest;
    image_.Status = hc::UploadCompleted;
    image_.RepositoryName = image_.Name;
    image_.RegistryUrl = property_.front().RepoTags;
    image_.TagName = property_.front().Tag;
    image_.Reason = "success";
    image_.ApproveReason = "";
    image_.ApproveStatus = image_.ApproveEnabled ? hc::ApprovePassing : hc::ApprovePassed;
    final_status = hc::UploadCompleted;
  } else {
    image_.Status = hc::UploadFailed;
    image_.Reason = "push failed";
    image_.ApproveStatus = hc::ApproveFailed;
    image_.ApproveReason = "保存失败";
    final_status = hc::UploadFailed;
  }
  if (keep) work.KeepArchive();
  file.Close();
  work.Remove();
  // The row is stored before the uploader hears the outcome, so a client
  // that reads the image on the last event sees it as the event says; a
  // row that could not be stored is no completed upload.
  Status stored = UpdateImageAndSave();
  HandOver(stored.Ok() ? final_status : std::string(hc::UploadFailed));
  StopProgress();
  return stored;
}

Status RegistryPusher::SaveFile(UploadExchange& ex, Unpacker& unpacker) {
  auto boundary = MultipartBoundary(ex.Header("Content-Type"));
  if (!boundary.Ok()) return boundary.Err();
  // Every byte of the body is counted as it arrives: a chunked body
  // declares no length, and a declared one may lie.
  BodySource source = [&](char* buf, size_t n) -> Expected<size_t> {
    auto got = ex.ReadBody(buf, n);
    if (got.Ok() && *got > 0) {
      if (Status st = writer_->Count(*got, settings_.max_bytes); !st.Ok()) return st;
    }
    return got;
  };
  FirstPartReader part(source, *boundary, settings_.chunk_bytes);
  if (Status st = part.Open(); !st.Ok()) return st;
  unpacker.Start();
  for (;;) {
    auto piece = part.Next();
    if (!piece.Ok()) return piece.Err();
    if (piece->empty()) break;
    if (Status st = writer_->Write(piece->data(), piece->size()); !st.Ok()) return st;
    unpacker.Feed(*piece);
  }
  unpacker.Finish(Status());
  // What follows the part counts against the limit as well.
  return part.Drain();
}

Expected<RegistryPusher::Unpacked> RegistryPusher::UnTarImageFile(Unpacker& unpacker, bool kept) {
  if (kept && !utils::Exists(image_.ArchivePath)) {
    logger::Errorf("autocheck image failed, err: file %s not exists", image_.ArchivePath);
    return Status::Fail("image file not exists");
  }
  Unpacked out;
  out.root = unpacker.dir();
  auto fail = [](const Status& st) {
    logger::Errorf("unarchive image failed, err: %s", st.Message());
    return st;
  };
  if (Status st = unpacker.Wait(); !st.Ok()) {
    logger::Errorf("unarchive singed file %s to %s", kept ? image_.ArchivePath : "upload", out.root);
    return fail(st);
  }
  out.sign_file = out.root + "/imagesm2.sig";
  if (auto_check_ && !utils::Exists(out.sign_file)) return fail(Status::Fail("invalid image, sign file not found"));
  // While signatures are checked, only the configured key is trusted: a key
  // shipped in the upload itself would let anyone sign.
  bool configured = !settings_.verify_key_path.empty() && utils::Exists(settings_.verify_key_path);
  if (configured) {
    out.key_file = settings_.verify_key_path;
  } else if (auto_check_) {
    return fail(Status::Fail("invalid image, no trusted key is configured"));
  } else if (utils::Exists(out.root + "/.sm2pubkey.pem")) {
    out.key_file = out.root + "/.sm2pubkey.pem";
  } else {
    return fail(Status::Fail("invalid image, key file not found"));
  }
  auto tars = utils::FindTarFiles(out.root);
  if (!tars.Ok() || tars->size() != 1) return fail(Status::Fail("invalid image, image .tar file not found"));
  out.image_file = tars->front();
  return out;
}

Expected<RegistryPusher::Prepared> RegistryPusher::PrePushHandler(const std::string& image_archive) {
  // The archive is read in place, not unpacked: the line names the work
  // directory the push reads it in.
  logger::Infof("extract oci image file %s to %s", image_archive,
                std::filesystem::path(image_archive).parent_path().string());
  auto index = ImageArchiveIndex::Read(image_archive, settings_.max_entries);
  if (!index.Ok()) {
    logger::Errorf("gzip unarchive failed, %s", index.Message());
    return index.Err();
  }
  return Prepare(std::move(*index));
}

Expected<RegistryPusher::Prepared> RegistryPusher::Prepare(ImageArchiveIndex index) {
  auto text = index.ReadMember("manifest.json", 16 << 20);
  if (!text.Ok()) {
    logger::Errorf("read manifest.json failed, %s", text.Message());
    return text.Err();
  }
  auto manifests = ParseImageManifest(*text, settings_.manifest);
  if (!manifests.Ok()) {
    logger::Errorf("unmarshal image manifest.json failed, %s", manifests.Message());
    return manifests.Err();
  }
  // Every file the manifest names must be inside the archive, and its
  // digest known before anything is pushed.
  for (const auto& m : *manifests) {
    std::vector<std::string> names = m.Layers;
    names.push_back(m.Config);
    for (const auto& name : names) {
      auto blob = index.Find(name);
      if (!blob.Ok()) return blob.Err();
      if (auto known = index.KnownDigest(*blob)) {
        pusher_.KnowDigest(*blob, *known);
      } else if (auto d = pusher_.DigestOf(*blob); !d.Ok()) {
        return d.Err();
      }
    }
  }
  return Prepared{std::move(index), std::move(*manifests)};
}

Status RegistryPusher::Push(const Prepared& image) {
  std::vector<ImageProperty> pushed;
  for (const auto& m : image.manifests) {
    logger::Infof("start push image archive %s", image_.Name);
    std::vector<registry::BlobFile> layers;
    for (const auto& l : m.Layers) layers.push_back(*image.index.Find(l));
    registry::BlobFile config = *image.index.Find(m.Config);
    for (size_t i = 0; i < m.RepoTags.size(); ++i) {
      const std::string& element = m.RepoTags[i];
      std::vector<std::string> pieces;
      for (std::string_view rest = element;;) {
        auto c = rest.find(':');
        pieces.emplace_back(rest.substr(0, c));
        if (c == std::string_view::npos) break;
        rest.remove_prefix(c + 1);
      }
      std::string repository, tag;
      if (i == 0) {
        repository = image_.ProjectName + "/" + image_.Name;
        tag = image_.Version;
      } else {
        std::string base = pieces[0].substr(pieces[0].rfind('/') + 1);
        // Further tags keep their own names, which the registry must take.
        if (pieces.size() < 2 || !CheckImageName(base).Ok() || !CheckImageVersion(pieces[1]).Ok()) {
          logger::Warnf("skip image tag %s: not a repository and tag the registry takes", element);
          continue;
        }
        repository = image_.ProjectName + "/" + base;
        tag = pieces[1];
      }
      logger::Debugf("old image=%s,tag=%s, new image=%s,tag=%s", pieces[0], pieces.size() > 1 ? pieces[1] : "",
                     repository, tag);
      for (size_t k = 0; k < layers.size(); ++k) {
        if (Status st = pusher_.PushLayer(layers[k], m.Layers[k], repository); !st.Ok()) {
          logger::Errorf("push layer %s Failed, %s", m.Layers[k], st.Message());
          return st;
        }
      }
      if (Status st = pusher_.PushConfig(config, m.Config, repository); !st.Ok()) {
        logger::Errorf("push image config failed,%s", st.Message());
        return st;
      }
      logger::Infof("start push manifest");
      if (Status st = pusher_.PushManifest(layers, config, repository, tag); !st.Ok()) {
        logger::Errorf("push manifest error,%s", st.Message());
        return st;
      }
      logger::Infof("push manifest done");
      pushed.push_back({image_.Name, "", tag, server_->Host() + "/" + repository + ":" + tag});
    }
  }
  logger::Infof("push image to registry success, image: %s:%s", image_.Name, image_.Version);
  property_ = std::move(pushed);
  return {};
}

// ---- progress task ----

void RegistryPusher::StartProgress(UploadExchange& ex) {
  if (!ex.BeginStream({{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}).Ok()) return;
  std::lock_guard lock(progress_mu_);
  progress_ended_ = false;
  progress_stop_ = false;
  progress_ = std::thread([this, &ex] { ProgressLoop(ex); });
}

void RegistryPusher::ProgressLoop(UploadExchange& ex) {
  auto next = std::chrono::steady_clock::now() + settings_.tick;
  std::unique_lock lock(progress_mu_);
  auto write = [&](const std::string& text) {
    lock.unlock();
    bool ok = ex.WriteStream(text).Ok();
    lock.lock();
    return ok;
  };
  for (;;) {
    if (progress_stop_ || std::chrono::steady_clock::now() >= deadline_) break;
    if (final_status_) {
      std::string status = std::move(*final_status_);
      final_status_.reset();
      progress_cv_.notify_all();
      if (!write(Event(fmt::format(R"({{"status": "{}"}})", status)))) break;
      continue;
    }
    auto wake = std::min(next, deadline_);
    progress_cv_.wait_until(lock, wake);
    if (std::chrono::steady_clock::now() < next || progress_stop_ || final_status_) continue;
    next += settings_.tick;
    lock.unlock();
    auto s = writer_->Take();
    std::string text;
    if (s.status != hc::UploadTransmit) {
      text = Event(fmt::format(R"({{"status": "{}"}})", s.status));
    } else if (!s.total) {
      // A chunked body gives no figure to compare with.
      text = Event(fmt::format(R"({{"status": "{}"}})", s.status));
    } else if (s.written != *s.total) {
      double percent = *s.total == 0 ? 0 : static_cast<double>(s.written) / static_cast<double>(*s.total) * 100;
      text = Event(fmt::format(R"({{"status": "{}", "progress": "{:.2f}"}})", s.status, percent));
    } else {
      text = Event(fmt::format(R"({{"status": "{}", "progress": "100.00"}})", s.status)) + Event("complete");
    }
    bool ok = ex.WriteStream(text).Ok();
    lock.lock();
    if (!ok) break;
  }
  progress_ended_ = true;
  progress_cv_.notify_all();
}

void RegistryPusher::HandOver(const std::string& status) {
  std::unique_lock lock(progress_mu_);
  if (progress_ended_) return;
  final_status_ = status;
  progress_cv_.notify_all();
  progress_cv_.wait(lock, [&] { return !final_status_ || progress_ended_; });
}

void RegistryPusher::StopProgress() {
  {
    std::lock_guard lock(progress_mu_);
    progress_stop_ = true;
    progress_cv_.notify_all();
  }
  if (progress_.joinable()) progress_.join();
}

}  // namespace server::service::image
