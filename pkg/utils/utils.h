// Small functions that several subsystems share: the password digest, tests
// on error texts, the shell runner, file helpers, random texts, the two tar
// extractors, a time-out test and the SM2 signature check.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errcode/status.h"
#include "pkg/utils/fd.h"

namespace utils {

using errcode::Expected;
using errcode::Status;

// A text with a conversion to integer.
struct StrTo {
  std::string text;
  // The text as a decimal integer; 0 when it does not parse.
  int64_t MustInt() const;
};

// Lower-case hex SHA-256 of `text` followed by `salt` (the password salt,
// `Salt` of section `Password`, for passwords and refresh tokens).
std::string Sha256Sum(std::string_view text, std::string_view salt);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUTF8(std::string_view text);
// The offset of the first ill-formed UTF-8 sequence; npos when there is none.
size_t FirstInvalidUTF8(std::string_view text);
// Whether `text` has a character of four UTF-8 bytes (outside the Basic
// Multilingual Plane), which the database's utf8 columns cannot hold.
bool HasFourByteUTF8(std::string_view text);
// The text with each ill-formed sequence replaced by U+FFFD (one for each
// maximal subpart, as Unicode recommends); with `bmp_only`, each character
// outside the Basic Multilingual Plane as well, so that the database's utf8
// columns can hold the result.
std::string ToValidUTF8(std::string_view text, bool bmp_only = false);
// Why the database's utf8 columns cannot hold the text ("is not valid
// UTF-8", "holds a character outside the Basic Multilingual Plane");
// nullptr when they can.
const char* UnstorableText(std::string_view text);

// Runs "/bin/sh -c <command>" and returns standard output and error together.
// Only for fixed command texts of our own: never pass request text here.
// On failure logs "Error executing command ..." and returns no output; a
// command still running after kShellCommandLimit is killed and fails.
inline constexpr std::chrono::seconds kShellCommandLimit{60};
Expected<std::string> CmdDataProcessing(const std::string& command);

// True when the path's status can be read (links followed).
bool Exists(const std::string& path);

// Every regular entry below `dir` whose name ends with ".tar", in lexical
// order. A path that is not a directory gives an empty list.
Expected<std::vector<std::string>> FindTarFiles(const std::string& dir);

// Every non-directory entry below `path`, or the path itself when it is not
// a directory. A failure while walking is returned with what was gathered.
Status FilesPath(const std::string& path, std::vector<std::string>& out);

Expected<int64_t> GetFileSize(const std::string& path);
// Lower-case hex SHA-256 of the file's content.
Expected<std::string> Sha256Hash(const std::string& path);

// Random text of `count` characters from "abcdefghijklmnopqrstuvwxyz123456789",
// drawn from the cryptographic random source.
std::string RandStr(int count);

// Bounds on what one archive may unpack to.
struct ExtractLimits {
  // Largest sum of the sizes that the file entries declare; 0: no bound.
  uint64_t max_bytes = 0;
};

// Extracts a gzip-compressed tar archive below `dest`. Entries that would
// land outside `dest` and links of any kind are refused; set-user-ID and
// set-group-ID bits are dropped.
Status ExtractSignFile(const std::string& archive, const std::string& dest, const ExtractLimits& limits = {});
// Fills `buf` with up to `n` further bytes of an archive: 0 at its end.
using ArchiveSource = std::function<Expected<size_t>(char* buf, size_t n)>;
// ExtractSignFile on an archive read from `source` as it arrives. A failure
// of the source is returned as it is.
Status ExtractSignStream(const ArchiveSource& source, const std::string& dest, const ExtractLimits& limits = {});
// Extracts an uncompressed tar archive below `dest`; entries other than
// files and directories are skipped.
Status Decompress(const std::string& archive, const std::string& dest, const ExtractLimits& limits = {});

// Writes the tree below `source` (not the directory itself) into a new gzip
// tar archive created with `mode`, never over an existing file: names
// relative to `source` in lexical order, directories ending in "/", links
// not followed (a link, device or pipe is a header only; sockets are left
// out), headers with type, permissions, owners, size and modification time.
// Fails when any layer (tar, gzip, the file) fails to finish.
Status TarGz(const std::string& source, const std::string& archive, mode_t mode);
// Extracts a gzip tar archive below `target`: directories (mode 0755) and
// files (0666, created or truncated), without applying modes, owners or
// times from the archive. An absolute name or one that climbs out of
// `target` stops it with an error naming the entry; links and other kinds
// are skipped with "Unsupported type: <flag>" on standard output. Links
// already in the target are never followed.
Status UntarGz(const std::string& archive, const std::string& target);

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;
TimePoint SystemNow();

// True when start + duration lies before now (equal is not timed out).
bool TimeOut(TimePoint start, std::chrono::nanoseconds duration, const Clock& now = SystemNow);

// The time as RFC 3339 text in the local zone, with up to nine fractional
// digits of the second (none when they are zero) and "Z" for a zero offset:
// "2024-05-01T08:30:00.25+08:00", the form our clients parse.
std::string FormatRFC3339Nano(TimePoint t);

// Checks an SM2 signature over the SM3 digest of `file` with the openssl
// command. False on any failure, openssl missing included; a check that
// does not end within `timeout` is stopped and fails with the reason.
Expected<bool> VerifySignatureWithCommand(const std::string& file, const std::string& signature,
                                          const std::string& public_key, std::chrono::milliseconds timeout);

// ASCII case-insensitive equality (header names, JSON keys, YAML keys).
bool EqualFold(std::string_view a, std::string_view b);

// The text without white space (blank, tab, line ends, form feed, vertical
// tab) at either end.
std::string TrimSpace(std::string_view text);

// A request value that names one file or directory below another: not
// empty, ".", "..", and without "/" or NUL, so joining it to its parent can
// never leave the parent. The failure names the field and the value.
Status CheckPathElement(std::string_view field, const std::string& value);

// The first `max` bytes of `text` at most, ending on a whole UTF-8
// character, for the places that show a part of a long text.
std::string_view Utf8Prefix(std::string_view text, size_t max);

// Cleans a path lexically: removes "." and "x/.." elements and repeated
// slashes. "" becomes ".".
std::string CleanPath(std::string_view path);
// True when `target` is `root` or lies below it, comparing cleaned absolute
// paths. A sibling that merely extends root's last name is outside.
bool IsWithin(const std::string& root, const std::string& target);
// The host path of the file `path` (a path below `root`) names, with every
// link resolved the way the tree under `root` sees it: an absolute link or a
// ".." starts again at `root`, never above it. The answer is `root` followed
// by the path reached below it, so `root` may also be a container's root
// seen through its process ("/proc/<pid>/root"). Fails when the file does
// not exist (kNotFound, also for a missing directory on the way) or `path`
// is not below `root`.
Expected<std::string> ResolveInRoot(const std::string& root, const std::string& path);

// Opens the directory `target` (`root` itself or a cleaned path below it),
// one element at a time below `root` and never through a link, so links
// already in the tree cannot lead elsewhere. With `create`, missing
// directories are made with that mode like mkdir -p; `root` itself is made
// as a whole path, since the caller chose it.
Expected<Fd> OpenDirInRoot(const std::string& root, const std::string& target, std::optional<mode_t> create);

}  // namespace utils
