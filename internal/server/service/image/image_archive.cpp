/*
 * Turns a plain tar into a map from cleaned member name to a byte range or a link target, so that
 * a layer is handed on as an offset and size within the file itself. Read and Scan both pass a
 * libarchive reader to Index, which walks the headers once; Scan has the file data hashed on the
 * way and then empties its source. Find resolves links through the finished map, and ReadMember
 * reads the range that Find returns. ParseImageManifest stands apart and works on text alone.
 */
#include "internal/server/service/image/image_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "pkg/utils/extract.h"
#include "pkg/utils/fd.h"
#include "pkg/utils/json_parse.h"
#include "pkg/utils/utils.h"

namespace server::service::image {

namespace {

using errcode::Expected;
using errcode::Status;

using ArchivePtr = std::unique_ptr<::archive, decltype(&archive_read_free)>;

// Links inside an archive lead on at most this many times.
constexpr int kMaxLinkHops = 16;

// A member's name as manifest.json refers to it: cleaned, relative to the
// top level; empty for a name that would leave it.
std::string MemberName(std::string_view name) {
  std::string clean = utils::CleanPath(name);
  while (clean.starts_with("/")) clean.erase(0, 1);
  // The empty result does double duty: Index leaves such an entry out of the map, and Find stops
  // on it, whether it came from the caller or from a link's target.
  if (clean.empty() || clean == "." || clean == ".." || clean.starts_with("../")) return "";
  return clean;
}

Status NotInside(std::string_view name) {
  return Status::Failf("open {}: no such file inside the image archive", name);
}

}  // namespace

Expected<ImageArchiveIndex> ImageArchiveIndex::Read(const std::string& path, uint64_t max_entries) {
  ArchivePtr a(archive_read_new(), &archive_read_free);
  // Only the tar format is enabled and no decompression filter, so positions that libarchive
  // counts in the stream are also positions in the file, which the stored offsets rely on.
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    return Status::Failf("failed to open file {}: {}", path, archive_error_string(a.get()));
  // Without digests the file data is not read here; the next header call skips it, and KnownDigest
  // has no answer for this index.
  return Index(a.get(), path, max_entries, false);
}

namespace {

std::string Sha256Hex(EVP_MD_CTX* sha) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalising ends the context's current hash, so Index must initialise it again before the next
  // file.
  EVP_DigestFinal_ex(sha, md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits come first: the byte 0xa5 is written as "a5". The 32 bytes of SHA-256
    // give 64 digits after the prefix.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace

Expected<ImageArchiveIndex> ImageArchiveIndex::Scan(const utils::ArchiveSource& source, const std::string& path,
                                                    uint64_t max_entries) {
  ArchivePtr a(archive_read_new(), &archive_read_free);
  archive_read_support_format_tar(a.get());
  utils::ArchiveSourceReader reader{&source, std::vector<char>(1 << 20)};
  Expected<ImageArchiveIndex> out = Status::Fail("not read");
  if (reader.Open(a.get()) != ARCHIVE_OK) {
    out = Status::Failf("failed to open file {}: {}", path, archive_error_string(a.get()));
  } else {
    out = Index(a.get(), path, max_entries, true);
  }
  // When the source itself failed, libarchive's error is only a consequence, so the reader's own
  // failure is the one returned.
  if (!out.Ok() && !reader.failure.Ok()) return reader.failure;
  if (!out.Ok()) return out;
  // The rest (the archive's end blocks) is read, so the feeder never waits
  // on a reader that has gone.
  for (;;) {
    // The reader's block can serve as scratch space, since libarchive reads nothing more once
    // Index has returned.
    auto n = source(reader.block.data(), reader.block.size());
    if (!n.Ok()) return n.Err();
    if (*n == 0) break;
  }
  return out;
}

Expected<ImageArchiveIndex> ImageArchiveIndex::Index(archive* a, const std::string& path, uint64_t max_entries,
                                                     bool digest) {
  ImageArchiveIndex index;
  index.path_ = path;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  archive_entry* e;
  uint64_t entries = 0;
  for (;;) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall as severity rises, so an entry that came with a mere warning is
    // still indexed, while a failed or fatal one ends the walk.
    if (r < ARCHIVE_WARN) return Status::Failf("failed to read tar header: {}", archive_error_string(a));
    // Each header counts, including directories, links and repeated names. With a bound of 3 the
    // fourth header is refused; with 0 the counter is never touched.
    if (max_entries > 0 && ++entries > max_entries)
      return Status::Failf("the image archive holds more than {} entries", max_entries);
    const char* raw = archive_entry_pathname(e);
    std::string name = MemberName(raw ? raw : "");
    Member m;
    // Hard links are tested before the file type, because a tar reader may report them as regular
    // files though they carry no data of their own. Their target is already relative to the top
    // level, unlike a symbolic link's.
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
      // A relative target starts from the link's own directory: "a/layer.tar" pointing to
      // "../b/layer.tar" gives "a/../b/layer.tar", which cleans to "b/layer.tar".
      m.target = MemberName(target.starts_with("/") ? target : dir + "/" + target);
    } else if (archive_entry_filetype(e) == AE_IFREG && archive_entry_sparse_count(e) == 0) {
      m.kind = Member::kFile;
      // The reader has consumed exactly the entry's headers: its data
      // starts here in the uncompressed file.
      m.offset = static_cast<uint64_t>(archive_filter_bytes(a, 0));
      m.size = static_cast<uint64_t>(archive_entry_size(e));
      // Hashing comes after the offset is recorded, since reading data blocks moves the position
      // that archive_filter_bytes reports.
      if (digest) {
        EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
        const void* buf;
        size_t size;
        la_int64_t offset;
        for (;;) {
          int d = archive_read_data_block(a, &buf, &size, &offset);
          if (d == ARCHIVE_EOF) break;
          if (d < ARCHIVE_WARN) return Status::Failf("failed to read tar entry: {}", archive_error_string(a));
          EVP_DigestUpdate(sha.get(), buf, size);
        }
        index.digests_[m.offset] = Sha256Hex(sha.get());
      }
    }
    if (name.empty()) continue;  // never addressable
    // A repeated name replaces the earlier entry, so the last one in the archive wins, as it would
    // on extraction.
    index.members_[name] = std::move(m);
  }
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_NONE)
    return Status::Fail("the image archive is compressed; Docker's image-save format is a plain tar");
  return index;
}

std::optional<std::string> ImageArchiveIndex::KnownDigest(const registry::BlobFile& blob) const {
  // Offsets mean something only within one file, so a blob of another path gets no digest even if
  // its offset matches.
  if (blob.path != path_) return std::nullopt;
  auto it = digests_.find(blob.offset);
  if (it == digests_.end()) return std::nullopt;
  return it->second;
}

Expected<registry::BlobFile> ImageArchiveIndex::Find(const std::string& name) const {
  std::string at = MemberName(name);
  // Hops 0 to 16 allow the name itself and 16 links after it. A cycle such as a to b to a
  // therefore ends as not found instead of looping.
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
  // The size comes from the tar header, so it is compared with the limit before a buffer of that
  // size is allocated.
  if (*blob->size > limit) return Status::Failf("{} is larger than {} bytes", name, limit);
  utils::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return Status::Failf("open {}: {}", path_, std::strerror(errno));
  std::string out(*blob->size, '\0');
  for (size_t got = 0; got < out.size();) {
    // pread may return fewer bytes than asked, so each turn continues at the offset plus what has
    // arrived. A file that has become shorter since it was indexed ends in an error, not in zero
    // bytes.
    ssize_t n = ::pread(fd.fd, out.data() + got, out.size() - got, static_cast<off_t>(blob->offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::Failf("read {}: {}", name, n < 0 ? std::strerror(errno) : "unexpected end of file");
    got += static_cast<size_t>(n);
  }
  return out;
}

Expected<std::vector<ImageManifest>> ParseImageManifest(const std::string& text, const ManifestLimits& limits) {
  auto j = utils::ParseJSONOrDiscarded(text);
  // A discarded parse result is not an array either, so malformed text and a valid non-list fail
  // alike.
  if (!j.is_array()) return Status::Fail("json: cannot unmarshal manifest.json into a list of image manifests");
  if (j.size() > limits.max_images)
    return Status::Failf("manifest.json lists {} images, more than the {} an upload may hold", j.size(),
                         limits.max_images);
  auto member = [](const nlohmann::json& o, std::string_view key) -> const nlohmann::json* {
    // nlohmann keeps object keys sorted, upper case before lower, so if both "Config" and "config"
    // are present, "Config" is taken.
    for (auto it = o.begin(); it != o.end(); ++it)
      if (utils::EqualFold(it.key(), key)) return &it.value();
    return nullptr;
  };
  std::vector<ImageManifest> out;
  for (const auto& e : j) {
    if (!e.is_object()) return Status::Fail("json: cannot unmarshal an entry of manifest.json");
    ImageManifest m;
    // A field that is absent or of the wrong type stays empty, and non-string list elements are
    // dropped; the caller has to decide whether an entry is usable.
    if (const auto* c = member(e, "Config"); c && c->is_string()) m.Config = c->get<std::string>();
    if (const auto* t = member(e, "RepoTags"); t && t->is_array())
      for (const auto& x : *t)
        if (x.is_string()) m.RepoTags.push_back(x.get<std::string>());
    if (const auto* l = member(e, "Layers"); l && l->is_array())
      for (const auto& x : *l)
        if (x.is_string()) m.Layers.push_back(x.get<std::string>());
    // Only the tags kept above count. With the default limit, 64 pass and 65 fail.
    if (m.RepoTags.size() > limits.max_tags)
      return Status::Failf("manifest.json gives an image {} tags, more than the {} an image may have",
                           m.RepoTags.size(), limits.max_tags);
    if (m.Layers.size() > limits.max_layers)
      return Status::Failf("manifest.json gives an image {} layers, more than the {} an image may have",
                           m.Layers.size(), limits.max_layers);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace server::service::image
