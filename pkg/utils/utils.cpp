/*
 * Shared helpers that turn texts, files and times into checked or formatted values, reporting
 * failures of system calls as a Status that carries the path and the errno text. The UTF-8
 * functions rest on one decoder, CharacterAt, and step through a text by the lengths it returns.
 * The two file listings share Walk, which recurses in sorted order and hands entries to a
 * callback. Path checks build on CleanPath, which looks at the text alone; ResolveInRoot adds the
 * kernel's own lookup for trees that contain links. The functions keep no state of their own
 * between calls.
 */
#include "pkg/utils/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "pkg/logger/logger.h"
#include "pkg/utils/command.h"
#include "pkg/utils/fd.h"
#include "pkg/utils/localzone.h"

namespace utils {

// The sign is taken off by hand and the digits are read as unsigned, so a second sign, as in
// "+-5", does not parse and gives 0. So do an empty text, a lone sign, trailing characters and
// values outside int64_t.
int64_t StrTo::MustInt() const {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  if (neg) {
    // The negative range reaches one further than the positive one. For "-9223372036854775808" v
    // is 2^63, which passes here; 0 - v wraps to 2^63 again and the cast makes it INT64_MIN.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return 0;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int64_t>(v);
}

namespace {

// Each byte gives two digits, high half first: 0xA7 becomes "a7".
std::string Hex(const unsigned char* d, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

}  // namespace

// Two updates on one context digest text and salt as if joined, without building a string that
// holds both.
std::string Sha256Sum(std::string_view text, std::string_view salt) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, text.data(), text.size());
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return Hex(md, len);
}

namespace {

// The length of the well-formed UTF-8 character at the start of `text`, or
// 0 when it is ill-formed; then `*subpart` is the length of the ill-formed
// sequence there (its maximal subpart in Unicode's terms, at least 1), which
// one U+FFFD replaces.
size_t CharacterAt(std::string_view text, size_t* subpart) {
  // `text` must not be empty, since its first byte is read at once; the loops that call this stop
  // at the end of their text.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range; later ones are always 80..BF
  // C0 and C1 could only start overlong forms, and F5 to FF lie past U+10FFFF. They end in the
  // last branch together with stray continuation bytes, each a sequence of one byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    *subpart = 1;
    return 0;
  }
  // Counts the bytes that fit. E2 82 41 stops at i = 2, so the subpart is 2 and the 41 is read
  // next as a letter of its own. ED A0 80 fails at the second byte, so the subpart is 1, and the
  // two bytes left over count as one ill-formed sequence each.
  size_t i = 1;
  for (; i < n && i < text.size(); ++i) {
    unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  // A text that ends inside a character also leaves the loop early, with i below n, and counts as
  // ill-formed.
  if (i == n) return n;
  *subpart = i;
  return 0;
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

size_t FirstInvalidUTF8(std::string_view text) {
  size_t subpart = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = CharacterAt(text.substr(i), &subpart);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

bool IsValidUTF8(std::string_view text) { return FirstInvalidUTF8(text) == std::string_view::npos; }

// Looks for lead bytes F0 to F7 only, which continuation bytes (80 to BF) cannot match. It does
// not check the sequence, so the answer is exact only for text already known to be well-formed.
bool HasFourByteUTF8(std::string_view text) {
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xF8) == 0xF0) return true;
  return false;
}

std::string ToValidUTF8(std::string_view text, bool bmp_only) {
  std::string out;
  // Only a first guess: a replacement takes three bytes, so a single bad byte makes the result
  // longer than the input.
  out.reserve(text.size());
  size_t subpart = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = CharacterAt(text.substr(i), &subpart);
    // A well-formed four-byte character is replaced as a whole, by one U+FFFD and a step of 4. An
    // ill-formed one steps by its subpart, which is at least 1, so the loop always moves on.
    if (n == 0 || (bmp_only && n == 4)) {
      out += kReplacementCharacter;
      i += n == 0 ? subpart : n;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

const char* UnstorableText(std::string_view text) {
  // Validity comes first because the four-byte test reads lead bytes only and relies on it.
  if (!IsValidUTF8(text)) return "is not valid UTF-8";
  if (HasFourByteUTF8(text)) return "holds a character outside the Basic Multilingual Plane";
  return nullptr;
}

Expected<std::string> CmdDataProcessing(const std::string& command) {
  auto r = RunCommand({"/bin/sh", "-c", command}, {.timeout = kShellCommandLimit, .merge_stderr = true});
  // Two kinds of failure meet here: the command could not be run, or it ran and did not succeed,
  // in which case its exit text becomes the message. Either way the output gathered so far is not
  // returned.
  Status failure = !r.Ok() ? r.Err() : r->Success() ? Status() : Status::Fail(r->ExitText());
  if (!failure.Ok()) {
    logger::Errorf("Error executing command %s: %s", "/bin/sh -c " + command, failure.Message());
    return failure;
  }
  return std::move(r->out);
}

// A link whose target is gone counts as absent, and so does a path below a directory that may not
// be searched.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Walks a tree in lexical order without following links, calling visit on
// every entry below the root (the root itself included). A failure to read a
// directory ends the walk and is returned.
Status Walk(const std::string& root, const std::function<void(const std::string&, bool is_dir)>& visit) {
  struct stat st;
  // lstat rather than stat: a link is reported as a non-directory and not entered, so a link back
  // to a parent cannot make the walk endless.
  if (::lstat(root.c_str(), &st) != 0) return Status::Failf("lstat {}: {}", root, std::strerror(errno));
  bool is_dir = S_ISDIR(st.st_mode);
  visit(root, is_dir);
  if (!is_dir) return {};
  DIR* d = ::opendir(root.c_str());
  if (!d) return Status::Failf("open {}: {}", root, std::strerror(errno));
  // The names are collected and the directory closed before going deeper, so the walk holds one
  // directory open at a time however deep the tree is.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // The order holds within each directory, not over whole paths: "a" sorts before "a.tar", so
  // "a/x" is visited before "a.tar", although as plain text "a.tar" is the smaller.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string child = root.ends_with('/') ? root + n : root + "/" + n;
    if (auto st2 = Walk(child, visit); !st2.Ok()) return st2;
  }
  return {};
}

}  // namespace

Expected<std::vector<std::string>> FindTarFiles(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Status::Failf("stat {}: {}", dir, std::strerror(errno));
  std::vector<std::string> out;
  if (!S_ISDIR(st.st_mode)) return out;
  // A failure part-way ends the walk; what was found so far still counts.
  (void)Walk(dir, [&](const std::string& p, bool is_dir) {
    // Anything but a directory qualifies, a link with such a name included.
    if (!is_dir && p.ends_with(".tar")) out.push_back(p);
  });
  return out;
}

// Appends to `out` without clearing it, so results of several calls can be gathered in one list.
Status FilesPath(const std::string& path, std::vector<std::string>& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Status::Failf("stat {}: {}", path, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) {
    out.push_back(path);
    return {};
  }
  return Walk(path, [&](const std::string& p, bool is_dir) {
    if (!is_dir) out.push_back(p);
  });
}

Expected<int64_t> GetFileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Status::Failf("stat {}: {}", path, std::strerror(errno));
  return static_cast<int64_t>(st.st_size);
}

Expected<std::string> Sha256Hash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Failf("open {}: {}", path, std::strerror(errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(65536);
  // A read failure is kept here instead of returned at once, so that the descriptor is closed and
  // the digest context freed on both ways out.
  Status failure;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal may interrupt the read before any data arrived; the same read is then tried
      // again.
      if (errno == EINTR) continue;
      failure = Status::Failf("read {}: {}", path, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (!failure.Ok()) return failure;
  return Hex(md, len);
}

// Each letter takes six random bits, a number from 0 to 63, and there are 35 letters. Numbers from
// 35 up are thrown away instead of reduced by a modulo, which would make some letters likelier
// than others.
std::string RandStr(int count) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz123456789";
  constexpr int kLetterBits = 6;
  constexpr uint64_t kLetterMask = (1u << kLetterBits) - 1;
  constexpr int kLettersPerDraw = 63 / kLetterBits;
  constexpr uint64_t kLen = sizeof kLetters - 1;
  if (count <= 0) return "";
  auto draw = [] {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();  // no entropy: never guess
    // Clears the top bit. The 63 bits left yield ten groups of six, and the last three bits go
    // unused.
    return v & INT64_MAX;
  };
  std::string out(static_cast<size_t>(count), ' ');
  uint64_t cache = draw();
  int remain = kLettersPerDraw;
  for (int i = count - 1; i >= 0;) {
    if (remain == 0) {
      cache = draw();
      remain = kLettersPerDraw;
    }
    uint64_t idx = cache & kLetterMask;
    // The position moves only when a letter is accepted; the bits are used up either way.
    if (idx < kLen) out[static_cast<size_t>(i--)] = kLetters[idx];
    cache >>= kLetterBits;
    --remain;
  }
  return out;
}

TimePoint SystemNow() { return std::chrono::system_clock::now(); }

// The cast adds the duration in nanoseconds, so none of it is lost if the clock ticks more
// coarsely.
bool TimeOut(TimePoint start, std::chrono::nanoseconds duration, const Clock& now) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(start) + duration < now();
}

std::string FormatRFC3339Nano(TimePoint t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t).time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder. A quarter
  // second before the epoch gives secs 0 and frac -250000000, corrected to secs -1 and frac
  // 750000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // The offset is the one in force at that instant, not today's, so times on either side of a
  // clock change each get their own. Adding it to the seconds lets the civil conversion yield
  // local fields.
  const int32_t zone_offset = LocalZone::Current().OffsetAt(secs);
  const CivilTime c = CivilFromSeconds(secs + zone_offset);
  // Written by hand: a reply's list writes one per row.
  char buf[48];
  char* p = buf;
  // Fills `width` places from the right with leading zeros, then moves p past them: 7 in width 2
  // gives "07".
  auto digits = [&p](int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    p += width;
  };
  // The digits helper has neither a sign nor room for a fifth digit, so such years go through fmt.
  if (c.year < 0 || c.year > 9999) {
    p = fmt::format_to(p, "{:04d}", c.year);
  } else {
    digits(c.year, 4);
  }
  *p++ = '-';
  digits(c.month, 2);
  *p++ = '-';
  digits(c.day, 2);
  *p++ = 'T';
  digits(c.hour, 2);
  *p++ = ':';
  digits(c.minute, 2);
  *p++ = ':';
  digits(c.second, 2);
  if (frac != 0) {
    *p++ = '.';
    // Trailing zeros go, leading ones must stay, hence the width shrinks along with the number: 5
    // ms is 5000000, cut to 5 with width 3, and prints ".005".
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    digits(frac, width);
  }
  int32_t off = zone_offset;
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = off < 0 ? '-' : '+';
    // The sign is already written, so the parts are taken from the absolute value: -12600 gives 3
    // hours and 210 % 60 = 30 minutes, "-03:30".
    if (off < 0) off = -off;
    digits(off / 3600, 2);
    *p++ = ':';
    digits(off / 60 % 60, 2);
  }
  return std::string(buf, static_cast<size_t>(p - buf));
}

Expected<bool> VerifySignatureWithCommand(const std::string& file, const std::string& signature,
                                          const std::string& public_key, std::chrono::milliseconds timeout) {
  // A timeout of zero or less is raised to 1 ms for the run.
  auto r = RunCommand({"openssl", "dgst", "-sm3", "-verify", public_key, "-signature", signature, file},
                      {.timeout = std::max(timeout, std::chrono::milliseconds(1))});
  // Must come before the general test below, which would turn a time-out into a plain "not
  // verified".
  if (r.Ok() && r->timed_out)
    return Status::Failf("the signature check took longer than {:g} s", std::chrono::duration<double>(timeout).count());
  if (!r.Ok() || !r->Success()) return false;
  // Both a successful exit and the confirming text are required, and the text is looked for in
  // both output streams.
  return (r->out + r->err).find("Verified OK") != std::string::npos;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; other bytes, those of UTF-8 characters included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string TrimSpace(std::string_view text) {
  const char* ws = " \t\n\r\f\v";
  auto b = text.find_first_not_of(ws);
  // A text of white space only ends here, because b would be no valid offset for the cut below.
  if (b == std::string_view::npos) return "";
  return std::string(text.substr(b, text.find_last_not_of(ws) - b + 1));
}

Status CheckPathElement(std::string_view field, const std::string& value) {
  // NUL is refused because system calls end a name there and would see a shorter one than was
  // checked.
  if (value.empty() || value == "." || value == ".." || value.find('/') != std::string::npos ||
      value.find('\0') != std::string::npos)
    return Status::Failf("{} must be a single path element, not \"{}\"", field, value);
  return {};
}

std::string_view Utf8Prefix(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // text[n] is the first byte cut off. While it is a continuation byte the cut falls inside a
  // character and moves back to its lead byte: "aé" is 61 C3 A9, so max 2 steps back to 1 and
  // gives "a".
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the element before it. With none left it is dropped in a rooted path, as
      // "/.." is "/", but kept in a relative one: "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool IsWithin(const std::string& root, const std::string& target) {
  std::string r = CleanPath(root), t = CleanPath(target);
  if (t == r) return true;
  // The slash keeps siblings out: "/database" does not start with "/data/". A root of "/" already
  // has it.
  if (!r.ends_with('/')) r += '/';
  return t.starts_with(r);
}

Expected<std::string> ResolveInRoot(const std::string& root, const std::string& path) {
  // A first check on the text alone; links are dealt with by the kernel lookup below.
  if (!IsWithin(root, path)) return Status::Failf("{} is not inside {}", path, root);
  const std::string r = CleanPath(root), p = CleanPath(path);
  // The lookup needs a path relative to the root: "/srv/r/etc/x" below "/srv/r" leaves "etc/x".
  // The root itself leaves nothing and is looked up as ".".
  std::string rel = p.substr(r.size());
  while (rel.starts_with('/')) rel.erase(0, 1);
  if (rel.empty()) rel = ".";
  // A missing file, or a missing directory on the way, is kNotFound.
  auto failed = [](const std::string& path) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    auto kind = err == ENOENT || err == ENOTDIR ? errcode::ErrorKind::kNotFound : errcode::ErrorKind::kOther;
    return Status::Failf(kind, "open {}: {}", path, std::strerror(err));
  };
  Fd dir(::open(r.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return failed(r);
  open_how how{};
  // O_PATH only locates the file: it needs no read permission on it and does not open a device or
  // pipe for use.
  how.flags = O_PATH | O_CLOEXEC;
  // The first flag makes dir.fd the root for absolute links and ".." during this lookup. The
  // second refuses links such as those in /proc/<pid>/fd, which jump straight to an object instead
  // of following a path.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  // A kernel without openat2 fails here with ENOSYS, which is reported as kOther, not as a missing
  // file.
  Fd file(static_cast<int>(::syscall(SYS_openat2, dir.fd, rel.c_str(), &how, sizeof how)));
  if (file.fd < 0) return failed(p);
  // The kernel's names for the two handles give the path as it was really
  // reached. A root seen through another mount namespace (a container's
  // "/proc/<pid>/root") is named as that namespace sees it, so the host's
  // path is the root followed by the file's name below the root's name.
  auto name = [](int fd) -> Expected<std::string> {
    char buf[PATH_MAX];
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
      return Status::Failf("readlink {}: {}", self, std::strerror(errno));
    // readlink adds no closing NUL, so the length it returned sets the end.
    return std::string(buf, static_cast<size_t>(n));
  };
  auto root_name = name(dir.fd);
  if (!root_name.Ok()) return root_name.Err();
  auto file_name = name(file.fd);
  if (!file_name.Ok()) return file_name.Err();
  if (!IsWithin(*root_name, *file_name)) return Status::Failf("{} is not inside {}", *file_name, *root_name);
  // A root named "/" has no name to cut off, and cutting one character would lose the slash. With
  // root "/proc/42/root" named "/" and the file named "/etc/hosts", the result is
  // "/proc/42/root/etc/hosts".
  std::string below = file_name->substr(*root_name == "/" ? 0 : root_name->size());
  // The root itself is answered without a trailing slash, and a root of "/" is not put in front,
  // which would double the slash.
  return below.empty() || below == "/" ? r : r == "/" ? below : r + below;
}

}  // namespace utils
