#include "internal/server/service/image/image_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "pkg/utils/fd.h"
#include "pkg/utils/json_parse.h"
#include "pkg/utils/utils.h"

namespace server::service::image {

namespace {

using errcode::Expected;
using errcode::Status;

// Links inside an archive lead on at most this many times.
constexpr int kMaxLinkHops = 16;

// A member's name as manifest.json refers to it: cleaned, relative to the
// top level; empty for a name that would leave it.
std::string MemberName(std::string_view name) {
  std::string clean = utils::CleanPath(name);
  while (clean.starts_with("/")) clean.erase(0, 1);
  if (clean.empty() || clean == "." || clean == ".." || clean.starts_with("../")) return "";
  return clean;
}

Status NotInside(std::string_view name) {
  return Status::Failf("open {}: no such file inside the image archive", name);
}

}  // namespace

Expected<ImageArchiveIndex> ImageArchiveIndex::Read(const std::string& path) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    return Status::Failf("failed to open file {}: {}", path, archive_error_string(a.get()));
  ImageArchiveIndex index;
  index.path_ = path;
  archive_entry* e;
  for (;;) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Status::Failf("failed to read tar header: {}", archive_error_string(a.get()));
    const char* raw = archive_entry_pathname(e);
    std::string name = MemberName(raw ? raw : "");
    if (name.empty()) continue;  // never addressable
    Member m;
    if (const char* hard = archive_entry_hardlink(e)) {
      m.kind = Member::kLink;
      m.target = MemberName(hard);
    } else if (archive_entry_filetype(e) == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      std::string target = t ? t : "";
      // A link leads to a name of the archive, never out of it: an absolute
      // target starts again at the top level.
      std::string dir = name.find('/') == std::string::npos ? "" : name.substr(0, name.rfind('/'));
      m.kind = Member::kLink;
      m.target = MemberName(target.starts_with("/") ? target : dir + "/" + target);
    } else if (archive_entry_filetype(e) == AE_IFREG && archive_entry_sparse_count(e) == 0) {
      m.kind = Member::kFile;
      // The reader has consumed exactly the entry's headers: its data
      // starts here in the uncompressed file.
      m.offset = static_cast<uint64_t>(archive_filter_bytes(a.get(), 0));
      m.size = static_cast<uint64_t>(archive_entry_size(e));
    }
    index.members_[name] = std::move(m);
  }
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_NONE)
    return Status::Fail("the image archive is compressed; Docker's image-save format is a plain tar");
  return index;
}

Expected<registry::BlobFile> ImageArchiveIndex::Find(const std::string& name) const {
  std::string at = MemberName(name);
  for (int hop = 0; !at.empty() && hop <= kMaxLinkHops; ++hop) {
    auto it = members_.find(at);
    if (it == members_.end()) break;
    if (it->second.kind == Member::kFile) return registry::BlobFile(path_, it->second.offset, it->second.size);
    if (it->second.kind != Member::kLink) break;
    at = it->second.target;
  }
  return NotInside(name);
}

Expected<std::string> ImageArchiveIndex::ReadMember(const std::string& name, size_t limit) const {
  auto blob = Find(name);
  if (!blob.Ok()) return blob.Err();
  if (*blob->size > limit) return Status::Failf("{} is larger than {} bytes", name, limit);
  utils::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return Status::Failf("open {}: {}", path_, std::strerror(errno));
  std::string out(*blob->size, '\0');
  for (size_t got = 0; got < out.size();) {
    ssize_t n = ::pread(fd.fd, out.data() + got, out.size() - got, static_cast<off_t>(blob->offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::Failf("read {}: {}", name, n < 0 ? std::strerror(errno) : "unexpected end of file");
    got += static_cast<size_t>(n);
  }
  return out;
}

Expected<std::vector<ImageManifest>> ParseImageManifest(const std::string& text) {
  auto j = utils::ParseJSONOrDiscarded(text);
  if (!j.is_array()) return Status::Fail("json: cannot unmarshal manifest.json into a list of image manifests");
  auto member = [](const nlohmann::json& o, std::string_view key) -> const nlohmann::json* {
    for (auto it = o.begin(); it != o.end(); ++it)
      if (utils::EqualFold(it.key(), key)) return &it.value();
    return nullptr;
  };
  std::vector<ImageManifest> out;
  for (const auto& e : j) {
    if (!e.is_object()) return Status::Fail("json: cannot unmarshal an entry of manifest.json");
    ImageManifest m;
    if (const auto* c = member(e, "Config"); c && c->is_string()) m.Config = c->get<std::string>();
    if (const auto* t = member(e, "RepoTags"); t && t->is_array())
      for (const auto& x : *t)
        if (x.is_string()) m.RepoTags.push_back(x.get<std::string>());
    if (const auto* l = member(e, "Layers"); l && l->is_array())
      for (const auto& x : *l)
        if (x.is_string()) m.Layers.push_back(x.get<std::string>());
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace server::service::image
