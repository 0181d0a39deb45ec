/*
 * Unpacks tar archives into a directory and packs a directory tree into a tar.gz, through
 * libarchive. The extractors share one path: read a header, join the entry's name to the absolute
 * destination, check that the result lies within it, open the parent directory by descriptor with
 * OpenDirInRoot, and stream the data with CopyData. They differ in strictness: ExtractSign fails
 * on a link or special file, while Decompress and UntarGz skip it. Packing runs the other way,
 * with TarGz opening the output and WriteTree recursing through the source. A failed call leaves
 * what it has already written on disk.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/logger/logger.h"
#include "pkg/utils/extract.h"
#include "pkg/utils/fd.h"
#include "pkg/utils/utils.h"

namespace utils {
namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Reads errno at the moment of the call, so call it before anything else can change the value.
std::string Errno() { return std::strerror(errno); }

// libarchive may have no message to give, and building a string from a null pointer is undefined.
std::string ArchiveError(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown archive error";
}

// The result is the root for every later step: IsWithin compares targets with it and OpenDirInRoot
// cuts it off by length, so both sides must be absolute and cleaned alike.
std::string AbsoluteDest(const std::string& dest) {
  if (!dest.empty() && dest[0] == '/') return CleanPath(dest);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return CleanPath(cwd.string() + "/" + dest);
}

// mkdir -p with the given mode for every directory it creates.
Status MakeDirs(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::string cur;
  for (const auto& part : p) {
    // For "/a/b" the parts are "/", "a" and "b", and `cur` becomes "/", "/a" and "/a/b". The
    // special case for "/" avoids a double slash.
    cur = cur.empty() ? part.string() : (cur == "/" ? "/" + part.string() : cur + "/" + part.string());
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Status::Failf("mkdir {}: {}", cur, Errno());
  }
  struct stat st;
  // EEXIST above is also what mkdir reports for a plain file, so the final path is checked to be a
  // directory. stat follows links, so a link to a directory is accepted here.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Status::Failf("mkdir {}: not a directory", path);
  return {};
}

// The directory of `target` and its last element.
std::pair<std::string, std::string> SplitLast(const std::string& target) {
  // "/a/b" gives "/a" and "b". For "/a" the slash is at 0, and one character is kept so that the
  // parent is "/" and not empty. "/" itself gives an empty last element, which callers refuse.
  auto slash = target.rfind('/');
  return {target.substr(0, slash == 0 ? 1 : slash), target.substr(slash + 1)};
}

// Copies the current entry's data into fd, showing it to `tap` when one is
// given (`e` is the entry, whose size ends a sparse file's last hole).
Status CopyData(archive* a, int fd, const FileTap& tap = {}, archive_entry* e = nullptr) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  la_int64_t shown = 0;  // the tap has seen the bytes before this offset
  // A sparse entry's holes are zeros to whoever reads the file.
  auto show_up_to = [&](la_int64_t end) -> Status {
    static const std::string zeros(64 * 1024, '\0');
    while (shown < end) {
      // Zeros go out in pieces of at most 64 KiB: a hole of 100000 bytes is shown as 65536 and
      // then 34464. Nothing is shown when `shown` has already reached `end`.
      size_t k = static_cast<size_t>(std::min<la_int64_t>(end - shown, static_cast<la_int64_t>(zeros.size())));
      if (Status st = tap(std::string_view(zeros.data(), k)); !st.Ok()) return st;
      shown += static_cast<la_int64_t>(k);
    }
    return {};
  };
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) {
      if (tap && e && archive_entry_size_is_set(e)) return show_up_to(archive_entry_size(e));
      return {};
    }
    // libarchive's codes get lower as matters get worse, so this lets warnings pass and stops on
    // ARCHIVE_FAILED and ARCHIVE_FATAL. The header loops below use the same test.
    if (r < ARCHIVE_WARN) return Status::Fail(ArchiveError(a));
    // Sparse entries come with offsets; write where the block belongs.
    const char* p = static_cast<const char*>(buf);
    if (tap) {
      // The tap must see the file's bytes in order and without gaps, so the hole before this block
      // comes first. The tap runs ahead of the write, so it may have seen bytes whose write then
      // fails.
      if (Status st = show_up_to(offset); !st.Ok()) return st;
      if (Status st = tap(std::string_view(p, size)); !st.Ok()) return st;
      shown = offset + static_cast<la_int64_t>(size);
    }
    size_t left = size;
    off_t at = offset;
    while (left > 0) {
      // pwrite may take only part of the block: if 5 of 8 bytes go in at offset 4096, the next
      // round writes the other 3 at 4101.
      ssize_t n = ::pwrite(fd, p, left, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::Fail(Errno());
      }
      p += n;
      left -= static_cast<size_t>(n);
      at += n;
    }
  }
}

// The tar type flag byte of an entry that is neither file nor directory.
int TypeFlag(archive_entry* e) {
  // Tested before the file type, because a hard link entry is told apart by its link name and not
  // by its type.
  if (archive_entry_hardlink(e)) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFLNK:
      return '2';
    case AE_IFCHR:
      return '3';
    case AE_IFBLK:
      return '4';
    case AE_IFIFO:
      return '6';
    default:
      return 0;
  }
}

// The entry's permission bits without set-user-ID and set-group-ID: an
// upload never gets to plant a privileged program.
mode_t SafePerm(archive_entry* e) { return archive_entry_perm(e) & ~static_cast<mode_t>(S_ISUID | S_ISGID); }

// Works on the open descriptor once the data is in, since later writes would move the modification
// time again. fchmod also sets the bits that the umask took away at creation. Failures are only
// logged, so an extraction does not fail for them.
void RestoreTimesAndMode(int fd, const std::string& target, archive_entry* e) {
  struct timespec ts[2];
  ts[1] = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
  // An entry without an access time gets its modification time for both, which is why ts[1] is
  // filled first.
  ts[0] = archive_entry_atime_is_set(e) ? timespec{archive_entry_atime(e), archive_entry_atime_nsec(e)} : ts[1];
  if (::futimens(fd, ts) != 0) logger::Infof("cannot set file %s timestrip: %s", target, Errno());
  if (::fchmod(fd, SafePerm(e)) != 0) logger::Infof("cannot set file %s permission: %s", target, Errno());
}

// Returns a reader that still has to be opened. Registering the gzip filter allows gzip but does
// not demand it: a plain tar would be read too, so callers that insist on gzip check
// archive_filter_code themselves. Without the filter a compressed file is not unpacked.
ArchivePtr OpenTar(bool gzip) {
  ArchivePtr a(archive_read_new(), &archive_read_free);
  if (gzip) archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  return a;
}

std::string DangerText(const char* name) {
  return fmt::format("dangrous operate, try to access other directory in file {}", name);
}

}  // namespace

// Opens `target` by walking down from `root` one name at a time, each relative to the descriptor
// of the directory above. `target` must already be known to lie within `root`, as the root's part
// is cut off by length alone. With `create` missing directories are made with that mode; without
// it they are an error. If both paths are equal the root itself is returned.
Expected<Fd> OpenDirInRoot(const std::string& root, const std::string& target, std::optional<mode_t> create) {
  if (create) {
    if (auto st = MakeDirs(root, *create); !st.Ok()) return st;
  }
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return Status::Failf("open {}: {}", root, Errno());
  std::string cur = root;
  // For root "/d" and target "/d/a/b" the rest is "/a/b", which iterates as "/", "a" and "b"; the
  // leading "/" is skipped below.
  for (const auto& part : std::filesystem::path(target.substr(std::min(target.size(), root.size())))) {
    std::string name = part.string();
    if (name.empty() || name == "/") continue;
    cur += (cur.ends_with('/') ? "" : "/") + name;
    if (create && ::mkdirat(dir.fd, name.c_str(), *create) != 0 && errno != EEXIST)
      return Status::Failf("mkdir {}: {}", cur, Errno());
    // O_NOFOLLOW makes a link in place of a directory an error at each step, which one open of the
    // whole path would check only for its last name. It also settles what an EEXIST from mkdirat
    // left open: whether the name is a directory.
    Fd next(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return Status::Failf("{} {}: {}", create ? "mkdir" : "open", cur, Errno());
    dir = std::move(next);
  }
  return dir;
}

namespace {

// The read callback that libarchive calls for more input: 0 bytes means the end and -1 an error.
// The data stays in the reader's own block, which the next call overwrites. A failure of the
// source is kept in the reader so that ExtractSignStream can return it in place of libarchive's
// wording.
la_ssize_t ReadFromSource(archive* a, void* user, const void** out) {
  auto* r = static_cast<ArchiveSourceReader*>(user);
  auto n = (*r->source)(r->block.data(), r->block.size());
  if (!n.Ok()) {
    r->failure = n.Err();
    archive_set_error(a, EIO, "%s", r->failure.Message().c_str());
    return -1;
  }
  *out = r->block.data();
  return static_cast<la_ssize_t>(*n);
}

// Counts what the entries declare, sparse ones included, so neither a gzip
// bomb nor a sparse entry of a huge size can fill the disk.
Status CountEntry(archive_entry* e, const ExtractLimits& limits, uint64_t& total) {
  // A limit of 0 means no limit, and an entry that declares no size is not counted.
  if (limits.max_bytes == 0 || !archive_entry_size_is_set(e)) return {};
  la_int64_t size = archive_entry_size(e);
  if (size < 0) return {};
  total += static_cast<uint64_t>(size);
  // The limit itself is still allowed: with 100 bytes, entries of 60 and 40 pass and one more byte
  // fails. Callers count before they write the entry's data.
  if (total > limits.max_bytes) return Status::Failf("archive unpacks to more than {} bytes", limits.max_bytes);
  return {};
}

// `a` must be opened already. Stops at the first entry it does not accept.
Status ExtractSign(archive* a, const std::string& dest, const ExtractOptions& options) {
  const std::string root = AbsoluteDest(dest);
  const ExtractLimits limits{.max_bytes = options.max_bytes};
  archive_entry* e;
  bool checked_gzip = false;
  uint64_t total = 0, entries = 0;
  for (;;) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) {
      // An archive without entries never reaches the check in the loop body, so the gzip test is
      // made here as well.
      if (!checked_gzip && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP)
        return Status::Fail("gzip: invalid header");
      return {};
    }
    if (r < ARCHIVE_WARN) return Status::Fail(ArchiveError(a));
    if (!checked_gzip) {
      if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return Status::Fail("gzip: invalid header");
      checked_gzip = true;
    }
    // Counted before the entry is looked at, so directories and refused kinds count too. With a
    // maximum of 2 the third header fails; 0 turns the limit off.
    if (options.max_entries > 0 && ++entries > options.max_entries)
      return Status::Failf("archive holds more than {} entries", options.max_entries);
    const char* name = archive_entry_pathname(e);
    if (!name) name = "";
    std::string target = CleanPath(root + "/" + name);
    if (!IsWithin(root, target)) return Status::Fail(DangerText(name));

    if (archive_entry_hardlink(e) || archive_entry_filetype(e) == AE_IFLNK)
      return Status::Fail("not support link file");
    if (Status st = CountEntry(e, limits, total); !st.Ok()) return st;
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      auto dir = OpenDirInRoot(root, target, 0755);
      if (!dir.Ok()) return dir.Err();
      RestoreTimesAndMode(dir->fd, target, e);
    } else if (type == AE_IFREG) {
      auto [parent, leaf] = SplitLast(target);
      // A file entry whose name cleans to the destination itself has its parent outside: for root
      // "/d" and an empty name the target is "/d" and the parent "/".
      if (!IsWithin(root, parent) || leaf.empty()) return Status::Fail(DangerText(name));
      auto dir = OpenDirInRoot(root, parent, 0755);
      if (!dir.Ok()) return dir.Err();
      // O_NOFOLLOW: a link planted in the destination cannot redirect the write.
      Fd fd(::openat(dir->fd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, SafePerm(e)));
      if (fd.fd < 0) return Status::Failf("open {}: {}", target, Errno());
      // The tap is asked for by the path below the root: "/d/a/f" under "/d" gives "a/f". A root
      // of "/" already ends in the separator, so no extra character is skipped.
      FileTap tap = options.tap ? options.tap(target.substr(root.size() + (root.ends_with('/') ? 0 : 1))) : FileTap();
      if (Status st = CopyData(a, fd.fd, tap, e); !st.Ok()) return st;
      RestoreTimesAndMode(fd.fd, target, e);
    } else {
      return Status::Failf("unknown type {} in file {}", TypeFlag(e), name);
    }
  }
}

}  // namespace

// libarchive keeps `this` as its callback data, so the reader must neither move nor go away while
// the archive is being read.
int ArchiveSourceReader::Open(::archive* a) { return archive_read_open(a, this, nullptr, &ReadFromSource, nullptr); }

Status ExtractSignFile(const std::string& archive_path, const std::string& dest, const ExtractLimits& limits) {
  ArchivePtr a = OpenTar(true);
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 65536) != ARCHIVE_OK)
    return Status::Fail(ArchiveError(a.get()));
  return ExtractSign(a.get(), dest, {.max_bytes = limits.max_bytes});
}

Status ExtractSignStream(const ArchiveSource& source, const std::string& dest, const ExtractLimits& limits) {
  return ExtractSignStream(source, dest, ExtractOptions{.max_bytes = limits.max_bytes});
}

Status ExtractSignStream(const ArchiveSource& source, const std::string& dest, const ExtractOptions& options) {
  ArchivePtr a = OpenTar(true);
  ArchiveSourceReader reader{&source, std::vector<char>(256 * 1024)};
  if (reader.Open(a.get()) != ARCHIVE_OK)
    return reader.failure.Ok() ? Status::Fail(ArchiveError(a.get())) : reader.failure;
  Status st = ExtractSign(a.get(), dest, options);
  // The source's own failure (the upload broke off) says more than the
  // archive's complaint about it.
  if (!st.Ok() && !reader.failure.Ok()) return reader.failure;
  return st;
}

// Reads plain tar only. Stored modes and times are not applied: new files and directories get 0666
// and 0777 less the umask.
Status Decompress(const std::string& archive_path, const std::string& dest, const ExtractLimits& limits) {
  ArchivePtr a = OpenTar(false);
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 65536) != ARCHIVE_OK)
    return Status::Failf("failed to open file {}: {}", archive_path, ArchiveError(a.get()));
  const std::string root = AbsoluteDest(dest);
  archive_entry* e;
  uint64_t total = 0;
  for (;;) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return Status::Failf("failed to read tar header: {}", ArchiveError(a.get()));
    const char* name = archive_entry_pathname(e);
    if (!name) name = "";
    std::string target = CleanPath(root + "/" + name);
    if (!IsWithin(root, target)) return Status::Fail(DangerText(name));

    if (archive_entry_hardlink(e)) continue;  // links are skipped, like every other kind
    auto type = archive_entry_filetype(e);
    // Only regular files write data here, so only they count toward the limit.
    if (type == AE_IFREG) {
      if (Status st = CountEntry(e, limits, total); !st.Ok()) return st;
    }
    if (type == AE_IFDIR) {
      if (auto dir = OpenDirInRoot(root, target, 0777); !dir.Ok())
        return Status::Failf("failed to create directory {}: {}", target, dir.Message());
    } else if (type == AE_IFREG) {
      auto [parent, leaf] = SplitLast(target);
      if (!IsWithin(root, parent) || leaf.empty()) return Status::Fail(DangerText(name));
      // Parents are not created here: an archive lists its directories first.
      auto dir = OpenDirInRoot(root, parent, std::nullopt);
      if (!dir.Ok()) return Status::Failf("failed to create file {}: {}", target, dir.Message());
      Fd fd(::openat(dir->fd, leaf.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (fd.fd < 0) return Status::Failf("failed to create file {}: {}", target, Errno());
      if (Status st = CopyData(a.get(), fd.fd); !st.Ok())
        return Status::Failf("failed to write file {}: {}", target, st.Message());
    }
  }
}

namespace {

using WriterPtr = std::unique_ptr<archive, decltype(&archive_write_free)>;
using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// Writes the entries of the directory `dir` (open as `fd`), whose path
// inside the archive is `prefix` ("" or ending in "/"), in lexical order and
// without following links.
Status WriteTree(archive* a, int fd, const std::string& prefix) {
  // fdopendir takes its descriptor over and closedir closes it, while `fd` is still needed for the
  // calls relative to it below; hence the duplicate.
  int listing_fd = ::dup(fd);
  if (listing_fd < 0) return Status::Fail(Errno());
  DIR* d = ::fdopendir(listing_fd);
  if (!d) {
    ::close(listing_fd);
    return Status::Fail(Errno());
  }
  // All names are collected and the listing closed before any entry is written, so each level of
  // the recursion holds one directory descriptor and not two.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared first and saved before closedir can change it.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err) return Status::Failf("read {}: {}", prefix.empty() ? "." : prefix, std::strerror(read_err));
  std::sort(names.begin(), names.end());

  std::vector<char> buf(1 << 16);
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Status::Failf("{}{}: {}", prefix, name, Errno());
    // A socket has no form in a tar archive; it is only an endpoint anyway.
    if (S_ISSOCK(st.st_mode)) continue;
    EntryPtr e(archive_entry_new(), &archive_entry_free);
    // The slash marks a directory in the archive and also makes `path` the prefix for its
    // contents: "a/" leads to "a/b".
    const std::string path = prefix + name + (S_ISDIR(st.st_mode) ? "/" : "");
    archive_entry_set_pathname(e.get(), path.c_str());
    archive_entry_copy_stat(e.get(), &st);
    // Only regular files are followed by data. The size that stat gives for a directory or link
    // would promise bytes that never come.
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(e.get(), 0);
    Fd file;
    if (S_ISLNK(st.st_mode)) {
      // readlinkat cuts a long target silently and adds no terminator, so the buffer is one byte
      // larger than the reported length and is then shrunk to what was read. Some file systems
      // report a length of 0 for links, and those get 4096 bytes.
      std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096, '\0');
      ssize_t n = ::readlinkat(fd, name.c_str(), target.data(), target.size());
      if (n < 0) return Status::Failf("{}: {}", path, Errno());
      target.resize(static_cast<size_t>(n));
      archive_entry_set_symlink(e.get(), target.c_str());
    } else if (S_ISREG(st.st_mode)) {
      // Opened before the header is written, so a file that cannot be read fails before its entry
      // is begun.
      file = Fd(::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (file.fd < 0) return Status::Failf("open {}: {}", path, Errno());
    }
    if (archive_write_header(a, e.get()) < ARCHIVE_WARN) return Status::Failf("{}: {}", path, ArchiveError(a));
    if (file.fd >= 0) {
      // The header promised st_size bytes: a file that shrinks meanwhile
      // fails the archive rather than leave a short entry.
      int64_t left = st.st_size;
      while (left > 0) {
        // Never asks for more than is left of st_size, so a file that grows meanwhile is stored
        // only up to the size in its header.
        ssize_t n = ::read(file.fd, buf.data(), std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status::Failf("read {}: {}", path, Errno());
        if (n == 0) return Status::Failf("read {}: file shrank while archived", path);
        if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) < 0)
          return Status::Failf("{}: {}", path, ArchiveError(a));
        left -= n;
      }
    }
    // The directory's own entry is already written, so it stands before its contents, the order
    // needed by an extractor that does not create parents.
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) return Status::Failf("open {}: {}", path, Errno());
      if (auto status = WriteTree(a, sub.fd, path); !status.Ok()) return status;
    }
  }
  return {};
}

}  // namespace

Status TarGz(const std::string& source, const std::string& archive_path, mode_t mode) {
  // O_EXCL makes an existing archive an error rather than overwriting it.
  Fd out(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.fd < 0) return Status::Failf("failed to create destination file: open {}: {}", archive_path, Errno());
  Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (src.fd < 0) return Status::Failf("lstat {}: {}", source, Errno());

  // Declared after `out`, so on an early return the writer is freed first, while the descriptor it
  // may still flush to is open.
  WriterPtr a(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  // Keeps the last block from being padded to the full block size, so no filler follows the gzip
  // trailer.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_fd(a.get(), out.fd) != ARCHIVE_OK) return Status::Fail(ArchiveError(a.get()));
  if (auto st = WriteTree(a.get(), src.fd, ""); !st.Ok()) return st;
  // Every layer must close cleanly: a tar or gzip trailer that did not reach
  // the disk leaves an archive that cannot be read back.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return Status::Failf("failed to close archive {}: {}", archive_path, ArchiveError(a.get()));
  if (::fsync(out.fd) != 0) return Status::Failf("failed to sync {}: {}", archive_path, Errno());
  // The descriptor is taken out of its owner before the close, so that it is closed once and an
  // error from close can still be reported.
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return Status::Failf("failed to close {}: {}", archive_path, Errno());
  return {};
}

Status UntarGz(const std::string& archive_path, const std::string& target) {
  ArchivePtr a = OpenTar(true);
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 65536) != ARCHIVE_OK)
    return Status::Failf("failed to open tarball: {}", ArchiveError(a.get()));
  const std::string root = AbsoluteDest(target);
  archive_entry* e;
  for (bool first = true;; first = false) {
    int r = archive_read_next_header(a.get(), &e);
    // Tested before the result of the read, so input that is not gzip gets this message whether it
    // is empty, broken or a plain tar.
    if (first && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
      return Status::Fail("failed to create gzip reader: gzip: invalid header");
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return Status::Failf("failed to read tar header: {}", ArchiveError(a.get()));
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    // Joining would quietly place "/etc/x" below the root, so an absolute name is refused before
    // the join.
    if (!name.empty() && name[0] == '/') return Status::Failf("archive entry {} has an absolute name", name);
    const std::string path = CleanPath(root + "/" + name);
    if (!IsWithin(root, path)) return Status::Failf("archive entry {} lies outside {}", name, root);

    auto type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) || (type != AE_IFREG && type != AE_IFDIR)) {
      std::printf("Unsupported type: %c\n", TypeFlag(e));
      std::fflush(stdout);
      continue;
    }
    if (type == AE_IFDIR) {
      if (auto dir = OpenDirInRoot(root, path, 0755); !dir.Ok())
        return Status::Failf("failed to create directory: {}", dir.Message());
      continue;
    }
    auto [parent, leaf] = SplitLast(path);
    if (!IsWithin(root, parent) || leaf.empty()) return Status::Failf("archive entry {} lies outside {}", name, root);
    // Missing parents are created here, so unlike in Decompress a file may come before its
    // directory or without one.
    auto dir = OpenDirInRoot(root, parent, 0755);
    if (!dir.Ok()) return Status::Failf("failed to create output file: {}", dir.Message());
    // O_NOFOLLOW: a link in the target cannot redirect the write.
    Fd fd(::openat(dir->fd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.fd < 0) return Status::Failf("failed to create output file: open {}: {}", path, Errno());
    if (Status st = CopyData(a.get(), fd.fd); !st.Ok())
      return Status::Failf("failed to copy file content: {}", st.Message());
    // Closed by hand because some write errors show only at close, and they must fail the
    // extraction.
    int raw_fd = fd.fd;
    fd.fd = -1;
    if (::close(raw_fd) != 0) return Status::Failf("failed to copy file content: close {}: {}", path, Errno());
  }
}

}  // namespace utils
