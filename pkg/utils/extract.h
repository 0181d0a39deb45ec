// Unpacking an upload archive with more say for its caller than
// utils::ExtractSignStream gives: a bound on the number of entries, and a
// look at each regular file's bytes as they are written, so that a caller
// can digest a file while the archive is still arriving instead of reading
// it again afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/utils.h"

struct archive;

namespace utils {

// Sees a file's bytes in order, holes of a sparse entry as zeros; a failure
// stops the unpacking with it.
using FileTap = std::function<Status(std::string_view data)>;

struct ExtractOptions {
  // Largest sum of the sizes that the file entries declare; 0: no bound.
  uint64_t max_bytes = 0;
  // Most entries of any kind; 0: no bound. A few kilobytes of gzip can
  // hold hundreds of thousands of empty files.
  uint64_t max_entries = 0;
  // Called as each regular file starts, with its name relative to the
  // destination (cleaned); the tap it returns, when not empty, gets the
  // file's bytes.
  std::function<FileTap(const std::string& name)> tap;
};

// libarchive's view of an ArchiveSource: libarchive asks for the next block
// and gets it from the caller's function, in `block`.
struct ArchiveSourceReader {
  const ArchiveSource* source;
  std::vector<char> block;
  Status failure;  // why the source stopped, when it failed

  // archive_read_open of `a` on this reader, which must outlive the reads;
  // libarchive's result.
  int Open(::archive* a);
};

// ExtractSignStream with these options.
Status ExtractSignStream(const ArchiveSource& source, const std::string& dest, const ExtractOptions& options);

}  // namespace utils
