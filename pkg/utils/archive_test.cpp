/*
 * Runs the package's archive, file-walking, hashing and signature helpers on real files in
 * temporary directories. WriteTar turns a list of Entry values into a tar, gzipped on request; a
 * test hands it to ExtractSignFile, Decompress or UntarGz, or feeds its bytes to
 * ExtractSignStream, then checks the returned status and what is on disk. The extractors follow
 * different rules on gzip, links, modes and missing parents, and the tests pin those differences.
 * Most error texts are compared literally, so rewording a message in the package breaks a test
 * here. Table-driven archive cases each get their own directory, so nothing left by one can affect
 * the next.
 */
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/utils/command.h"
#include "pkg/utils/utils.h"
#include "tests/support/temp_dir.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;

// The defaults describe a plain file with mode 0644, so a case names just the fields that differ.
// Designated initializers must follow declaration order, so reordering these fields can stop the
// brace lists below from compiling.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  std::string link;  // symlink target, or hard-link source when hard is set
  // Tar marks a hard link by its target, and libarchive has no file type for it, so type stays
  // AE_IFREG and this flag tells the two apart.
  bool hard = false;
  mode_t perm = 0644;
};

// Writes a tar archive with exactly these entries, names unchecked, so tests
// can build the hostile archives a real tar would refuse to make.
void WriteTar(const std::string& path, const std::vector<Entry>& entries, bool gzip) {
  archive* a = archive_write_new();
  // Filter and format have to be chosen before the archive is opened, because opening sets up the
  // output chain.
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // ASSERT_EQ returns from the function it stands in, so WriteTar must return void. On failure the
  // test is marked failed, but the caller carries on.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.perm);
    // A fixed time gives ExtractSignFileRestoresFilesModesAndTimes a known value to compare with.
    archive_entry_set_mtime(en, 1700000000, 0);
    if (e.hard) {
      archive_entry_set_hardlink(en, e.link.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(en, e.link.c_str());
    }
    // The header goes out before the data and must already state its exact length: 5 for "hello",
    // 0 for directories, links and pipes, which have no body.
    archive_entry_set_size(en, e.type == AE_IFREG && !e.hard ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a, en);
    if (e.type == AE_IFREG && !e.hard) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing writes the end-of-archive blocks and flushes gzip, so the file is complete when the
  // caller opens it.
  archive_write_close(a);
  archive_write_free(a);
}

class ArchiveTest : public ::testing::Test {
 protected:
  // This just builds the path. A test that needs the directory to exist creates it first;
  // ExtractSignStream is run without it.
  std::string Dest() { return tmp_ / "dest"; }
  TempDir tmp_;
};

TEST_F(ArchiveTest, ExtractSignFileRestoresFilesModesAndTimes) {
  std::string tgz = tmp_ / "ok.tar.gz";
  // No entry declares deep or deep/er, so the extractor has to create those parents itself, while
  // dir comes with its own mode.
  WriteTar(tgz,
           {{.name = "dir", .type = AE_IFDIR, .perm = 0750},
            {.name = "dir/a.txt", .content = "hello", .perm = 0600},
            {.name = "deep/er/b.bin", .content = std::string(100000, 'z')}},
           true);
  fs::create_directory(Dest());
  ASSERT_TRUE(ExtractSignFile(tgz, Dest()).Ok());
  EXPECT_EQ(ReadFile(Dest() + "/dir/a.txt"), "hello");
  EXPECT_EQ(ReadFile(Dest() + "/deep/er/b.bin").size(), 100000u);
  struct stat st;
  ASSERT_EQ(::stat((Dest() + "/dir/a.txt").c_str(), &st), 0);
  // The mask drops the file type but keeps setuid, setgid and sticky along with the permissions,
  // so 0100600 becomes 0600 and a stray special bit would still show.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtime, 1700000000);
  ASSERT_EQ(::stat((Dest() + "/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(ArchiveTest, HostileArchives) {
  // The destination is t/dest. In "sibling prefix" the entry resolves to t/dest-sibling, which
  // begins with the same characters as t/dest, so a check by string prefix alone would let it
  // through. In "deep climb" the leading a cancels one step up and the other two leave t
  // altogether, so there is no path to look for. The 54 in the pipe case is the character '6',
  // tar's type flag for a FIFO, printed as a number.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string want;            // error text
    std::string kept;            // a file extracted before the failure, which stays
    std::string must_not_exist;  // a path outside the destination
  } cases[] = {
      {"parent step",
       {{.name = "../escape.txt", .content = "x"}},
       "dangrous operate, try to access other directory in file ../escape.txt",
       "",
       "escape.txt"},
      {"sibling prefix",
       {{.name = "../dest-sibling/x.txt", .content = "x"}},
       "dangrous operate, try to access other directory in file ../dest-sibling/x.txt",
       "",
       "dest-sibling"},
      {"deep climb",
       {{.name = "a/../../../etc/x", .content = "x"}},
       "dangrous operate, try to access other directory in file a/../../../etc/x",
       "",
       ""},
      {"symlink",
       {{.name = "first.txt", .content = "1"}, {.name = "link", .type = AE_IFLNK, .link = "/etc/passwd"}},
       "not support link file",
       "first.txt",
       ""},
      {"hard link",
       {{.name = "first.txt", .content = "1"}, {.name = "hl", .link = "first.txt", .hard = true}},
       "not support link file",
       "first.txt",
       ""},
      {"fifo", {{.name = "pipe", .type = AE_IFIFO}}, "unknown type 54 in file pipe", "", ""},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::string tgz = t / "x.tgz";
    std::string dest = t / "dest";
    fs::create_directory(dest);
    WriteTar(tgz, c.entries, true);
    auto st = ExtractSignFile(tgz, dest);
    ASSERT_FALSE(st.Ok()) << c.name;
    EXPECT_EQ(st.Message(), c.want) << c.name;
    if (!c.kept.empty()) {
      EXPECT_TRUE(fs::exists(dest + "/" + c.kept)) << c.name;
    }
    if (!c.must_not_exist.empty()) {
      // One step up from t/dest is t, so an escaped file would appear under that name here.
      EXPECT_FALSE(fs::exists(t / c.must_not_exist)) << c.name;
    }
  }
}

// A destination that already holds a link to a directory outside it (a
// volume a container filled, an earlier restore): no entry may be written,
// created or have its mode changed through that link, whatever its depth.
TEST_F(ArchiveTest, LinksAlreadyInTheDestinationAreNeverFollowed) {
  // Selects the function under test and, further down, whether the archive is gzipped.
  enum Extractor { kSignFile, kDecompress, kUntarGz };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    Extractor extractor;
  } cases[] = {
      {"file below a link", {{.name = "out/f.txt", .content = "x"}}, kSignFile},
      {"file deeper below a link", {{.name = "out/new/f.txt", .content = "x"}}, kSignFile},
      {"directory through a link", {{.name = "out/made", .type = AE_IFDIR}}, kSignFile},
      {"mode of a linked directory", {{.name = "out", .type = AE_IFDIR, .perm = 0777}}, kSignFile},
      {"link inside a real directory", {{.name = "in/out/f.txt", .content = "x"}}, kSignFile},
      {"decompress: file below a link", {{.name = "out/f.txt", .content = "x"}}, kDecompress},
      {"decompress: directory through a link", {{.name = "out/made", .type = AE_IFDIR}}, kDecompress},
      {"untargz: file below a link", {{.name = "out/f.txt", .content = "x"}}, kUntarGz},
      {"untargz: link inside a real directory", {{.name = "in/out/new/f.txt", .content = "x"}}, kUntarGz},
      {"untargz: directory through a link", {{.name = "out/made", .type = AE_IFDIR}}, kUntarGz},
  };
  for (const auto& c : cases) {
    // Adds the case name to each failure reported in this iteration, including those from inside
    // WriteTar.
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string outside = t / "outside";
    std::string dest = t / "dest";
    fs::create_directories(outside);
    // A known mode that differs from the 0777 asked for by the "mode of a linked directory" case,
    // so a change made through the link becomes visible.
    fs::permissions(outside, fs::perms(0700));
    fs::create_directories(dest + "/in");
    // The same outside directory is linked at the top and again below the real directory in. A
    // check of just the first path component would miss the second link.
    fs::create_directory_symlink(outside, dest + "/out");
    fs::create_directory_symlink(outside, dest + "/in/out");
    std::string archive_path = t / "x.tar";
    // Decompress is given a plain tar and the other two a gzipped one, so that a refusal comes
    // from the link and not from the format.
    WriteTar(archive_path, c.entries, c.extractor != kDecompress);
    auto st = c.extractor == kSignFile  ? ExtractSignFile(archive_path, dest)
              : c.extractor == kUntarGz ? UntarGz(archive_path, dest)
                                        : Decompress(archive_path, dest);
    EXPECT_FALSE(st.Ok());
    // The failed status is not enough, since an extractor could write through the link first and
    // fail afterwards.
    EXPECT_TRUE(fs::is_empty(outside)) << "written through the link";
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0700)) << "mode changed through the link";
  }
}

// Uploads are unpacked with a bound: a small gzip that expands to a lot, or
// an entry that only declares a huge size, stops at the bound; privileged
// mode bits never survive.
TEST_F(ArchiveTest, LimitsAndPrivilegedBits) {
  std::string bomb = tmp_ / "bomb.tgz";
  // Each file of 600000 bytes fits the bound of 1000000 alone; together they make 1200000. The
  // case therefore passes only if the count runs across entries.
  WriteTar(bomb,
           {{.name = "a", .content = std::string(600000, '\0')}, {.name = "b", .content = std::string(600000, '\0')}},
           true);
  // Shows that the archive itself is far below the bound, so what gets counted must be the
  // unpacked bytes.
  EXPECT_LT(fs::file_size(bomb), 10000u);
  fs::create_directory(Dest());
  auto st = ExtractSignFile(bomb, Dest(), {.max_bytes = 1000000});
  EXPECT_EQ(st.Message(), "archive unpacks to more than 1000000 bytes");
  // After a, 400000 bytes are left, too few for b, and no partial b may remain.
  EXPECT_FALSE(fs::exists(Dest() + "/b"));
  // Exactly 1200000 bytes pass under a bound of 1200000, so the bound is inclusive. The directory
  // roomy is not created beforehand.
  EXPECT_TRUE(ExtractSignFile(bomb, tmp_ / "roomy", {.max_bytes = 1200000}).Ok());

  std::string plain = tmp_ / "plain.tar";
  WriteTar(plain, {{.name = "l.tar", .content = std::string(5000, 'x')}}, false);
  // 5000 bytes against 4999: one byte over is already refused.
  EXPECT_EQ(Decompress(plain, tmp_ / "p", {.max_bytes = 4999}).Message(), "archive unpacks to more than 4999 bytes");

  std::string suid = tmp_ / "suid.tgz";
  // The directory carries setgid (02000) and the program setuid and setgid (06000); just those
  // bits are to be removed.
  WriteTar(suid, {{.name = "d", .type = AE_IFDIR, .perm = 02775}, {.name = "d/prog", .content = "x", .perm = 06755}},
           true);
  ASSERT_TRUE(ExtractSignFile(suid, tmp_ / "s").Ok());
  struct stat sb;
  ASSERT_EQ(::stat((tmp_ / "s/d/prog").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((tmp_ / "s/d").c_str(), &sb), 0);
  // The group write bit survives. A directory made under a umask of 022 and left alone would be
  // 0755, so the mode has to be set explicitly.
  EXPECT_EQ(sb.st_mode & 07777, 0775u);
}

// The streamed form unpacks what arrives through a callback, and a source
// that breaks off is reported as itself.
TEST_F(ArchiveTest, ExtractSignStream) {
  std::string tgz = tmp_ / "s.tgz";
  std::string content(300000, ' ');
  uint32_t x = 12345;
  // Unsigned arithmetic wraps by definition and the seed is fixed, so the content is the same on
  // each run. The top byte is taken because the low bits of such a generator repeat quickly.
  for (char& ch : content) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);  // gzip cannot shrink it
  WriteTar(tgz, {{.name = "x/y.txt", .content = content}}, true);
  std::string data = ReadFile(tgz);
  // Both sources below capture this position by reference, so it has to be reset between them.
  size_t off = 0;
  ArchiveSource source = [&](char* buf, size_t n) -> Expected<size_t> {
    // The smallest of the caller's room, the bytes left and 777 wins, so the last 1000 bytes
    // arrive as 777 and then 223. After that the result is 0, which marks the end of the stream.
    size_t k = std::min<size_t>({n, data.size() - off, 777});  // small, uneven blocks
    std::memcpy(buf, data.data() + off, k);
    off += k;
    return k;
  };
  ASSERT_TRUE(ExtractSignStream(source, Dest()).Ok());
  EXPECT_EQ(ReadFile(Dest() + "/x/y.txt"), content);

  off = 0;
  ArchiveSource broken = [&](char* buf, size_t n) -> Expected<size_t> {
    // Breaks off once more than half has been delivered, when the extractor is already in the
    // middle of the data.
    if (off > data.size() / 2) return Status::Fail("connection closed");
    // Not limited to the bytes left: a read starts at the halfway point at the latest, and the
    // archive stays near 300000 bytes, so 1000 more cannot run past its end.
    size_t k = std::min<size_t>(n, 1000);
    std::memcpy(buf, data.data() + off, k);
    off += k;
    return k;
  };
  // The source's own message has to come through, not a complaint about truncated gzip data.
  EXPECT_EQ(ExtractSignStream(broken, tmp_ / "b").Message(), "connection closed");
}

TEST_F(ArchiveTest, ExtractSignFileRefusesPlainTar) {
  std::string tar = tmp_ / "plain.tar";
  WriteTar(tar, {{.name = "a", .content = "x"}}, false);
  EXPECT_FALSE(ExtractSignFile(tar, Dest()).Ok());
  EXPECT_FALSE(ExtractSignFile(tmp_ / "missing.tgz", Dest()).Ok());
}

TEST_F(ArchiveTest, DecompressRules) {
  fs::create_directory(Dest());
  std::string tar = tmp_ / "img.tar";
  WriteTar(tar,
           {{.name = "layer", .type = AE_IFDIR},
            {.name = "layer/l.tar", .content = "layer"},
            {.name = "ln", .type = AE_IFLNK, .link = "/etc/passwd"},  // skipped
            {.name = "manifest.json", .content = "[]"}},
           false);
  ASSERT_TRUE(Decompress(tar, Dest()).Ok());
  EXPECT_EQ(ReadFile(Dest() + "/layer/l.tar"), "layer");
  EXPECT_EQ(ReadFile(Dest() + "/manifest.json"), "[]");
  // Calling exists on the path would follow a link and judge its target. symlink_status looks at
  // the name itself, so even a dangling link would be found.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Dest() + "/ln")));

  // A file whose directory entry comes later: parents are not created.
  std::string early = tmp_ / "early.tar";
  WriteTar(early, {{.name = "d/f", .content = "x"}, {.name = "d", .type = AE_IFDIR}}, false);
  // ExtractSignFile creates missing parents such as deep/er; Decompress relies on the archive
  // listing a directory before its files.
  auto st = Decompress(early, tmp_ / "dest2");
  ASSERT_FALSE(st.Ok());
  EXPECT_TRUE(st.Message().starts_with("failed to create file")) << st.Message();

  std::string evil = tmp_ / "evil.tar";
  WriteTar(evil, {{.name = "../../x", .content = "x"}}, false);
  EXPECT_EQ(Decompress(evil, Dest()).Message(), "dangrous operate, try to access other directory in file ../../x");

  EXPECT_TRUE(Decompress(tmp_ / "nope.tar", Dest()).Message().starts_with("failed to open file"));
}

// The names of an archive's entries, in order.
std::vector<std::string> EntryNames(const std::string& path) {
  std::vector<std::string> names;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) == ARCHIVE_OK) {
    // The reader owns this entry and reuses it for the next header, so it is not freed here and
    // the names are copied out.
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.push_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return names;
}

TEST_F(ArchiveTest, TarGzAndUntarGzRoundTrip) {
  std::string src = tmp_ / "src";
  fs::create_directories(src + "/b/deep");
  // Created after b but expected before it in the archive, which shows sorting rather than
  // creation order. Being empty, it survives the round trip only through an entry of its own.
  fs::create_directories(src + "/a-empty");
  // The temporary stream closes at the end of its statement, so the bytes are in the file before
  // TarGz reads it.
  std::ofstream(src + "/b/deep/big.bin") << std::string(300000, 'q');
  std::ofstream(src + "/b/x.txt") << "x";
  std::ofstream(src + "/c.txt") << "see";
  fs::permissions(src + "/c.txt", fs::perms(0600));
  fs::create_symlink("/etc/passwd", src + "/link");

  std::string tgz = tmp_ / "vol.tar.gz";
  ASSERT_TRUE(TarGz(src, tgz, 0600).Ok());
  // The last argument of TarGz is the mode of the archive file, not of its entries.
  EXPECT_EQ(fs::status(tgz).permissions(), fs::perms(0600));
  EXPECT_EQ(EntryNames(tgz),
            (std::vector<std::string>{"a-empty/", "b/", "b/deep/", "b/deep/big.bin", "b/x.txt", "c.txt", "link"}))
      << "lexical order, directories with a slash, the source itself without an entry";
  EXPECT_FALSE(TarGz(src, tgz, 0600).Ok()) << "an existing archive is never written over";
  EXPECT_THAT(TarGz(tmp_ / "missing", tmp_ / "m.tgz", 0600).Message(), ::testing::HasSubstr("missing"));

  std::string dest = tmp_ / "restored";
  fs::create_directories(dest);
  std::ofstream(dest + "/stays.txt") << "mine";
  // At 32 characters this is longer than the new "see", so an overwrite that did not truncate
  // would leave a tail behind.
  std::ofstream(dest + "/c.txt") << "old content, longer than the new";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(UntarGz(tgz, dest).Ok());
  // The source's symlink is stored in the archive and then skipped on unpacking with this line; 2
  // is tar's type flag for a symlink.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unsupported type: 2\n");
  EXPECT_EQ(ReadFile(dest + "/b/deep/big.bin"), std::string(300000, 'q'));
  EXPECT_EQ(ReadFile(dest + "/c.txt"), "see") << "existing files are overwritten";
  EXPECT_EQ(ReadFile(dest + "/stays.txt"), "mine") << "files the archive lacks stay";
  EXPECT_TRUE(fs::is_directory(dest + "/a-empty"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/link"))) << "links are skipped";
  // The archive records 0600 for c.txt, but the file keeps the mode it got when the test created
  // it. This needs a umask that leaves more than 0600, such as 022, which gives 0644.
  EXPECT_NE(fs::status(dest + "/c.txt").permissions(), fs::perms(0600)) << "modes are not applied";
}

TEST_F(ArchiveTest, UntarGzRefusesBrokenAndHostileArchives) {
  std::string src = tmp_ / "src";
  fs::create_directories(src + "/d");
  // Content that does not compress, so the archive spans many reads, and a
  // directory last, so that no file's data is read after the tar trailer.
  std::string noise(600000, '\0');
  uint32_t x = 2463534242u;
  for (char& ch : noise) {
    // A xorshift step maps zero to zero, so the seed must not be 0, or the noise would be all zero
    // bytes and compress well.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    ch = static_cast<char>(x);
  }
  std::ofstream(src + "/d/noise.bin", std::ios::binary) << noise;
  // The name sorts after d, which puts this entry last in the archive.
  fs::create_directories(src + "/z-last");
  std::string good = tmp_ / "good.tgz";
  ASSERT_TRUE(TarGz(src, good, 0600).Ok());
  const std::string bytes = ReadFile(good);
  // Whatever is cut off, the end of a file's data, the tar trailer or only
  // the gzip checksum, the archive does not read back as good.
  for (size_t keep : {bytes.size() / 3, bytes.size() / 2, bytes.size() - 40, bytes.size() - 8, bytes.size() - 1}) {
    // A gzip stream ends in 8 bytes, a checksum and a length. Keeping size - 8 removes exactly
    // those, size - 1 leaves the length one byte short, and size - 40 also cuts into the
    // compressed data.
    SCOPED_TRACE(keep);
    std::string cut = tmp_ / ("cut-" + std::to_string(keep));
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, keep);
    TempDir dest;
    EXPECT_FALSE(UntarGz(cut, dest.path().string()).Ok());
  }

  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // Compared as a substring, unlike the exact texts in HostileArchives.
    std::string want;
  } cases[] = {
      {"parent step", {{.name = "../escape.txt", .content = "x"}}, "archive entry ../escape.txt lies outside"},
      {"deep climb", {{.name = "a/../../../x", .content = "x"}}, "archive entry a/../../../x lies outside"},
      {"absolute", {{.name = "/tmp/abs.txt", .content = "x"}}, "archive entry /tmp/abs.txt has an absolute name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string tgz = t / "x.tgz";
    std::string dest = t / "dest";
    fs::create_directory(dest);
    WriteTar(tgz, c.entries, true);
    auto st = UntarGz(tgz, dest);
    EXPECT_THAT(st.Message(), ::testing::HasSubstr(c.want));
    EXPECT_FALSE(fs::exists(t / "escape.txt"));
  }

  // Links of the archive are skipped, so an entry below one lands in a
  // real directory of the target.
  TempDir t;
  std::string tgz = t / "links.tgz";
  // If out were created as a link, out/f.txt would be written to the outside directory. Skipping
  // the link lets UntarGz make out a real directory when it reaches the file.
  WriteTar(tgz,
           {{.name = "out", .type = AE_IFLNK, .link = t / "outside"},
            {.name = "hard", .link = "/etc/passwd", .hard = true},
            {.name = "out/f.txt", .content = "in"}},
           true);
  // The link's target has to exist; otherwise following it would simply fail and the emptiness
  // check below would prove nothing.
  fs::create_directories(t / "outside");
  fs::create_directories(t / "dest");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(UntarGz(tgz, t / "dest").Ok());
  // One line per skipped entry in archive order: 2 for the symlink, 1 for the hard link.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unsupported type: 2\nUnsupported type: 1\n");
  EXPECT_EQ(ReadFile(t / "dest/out/f.txt"), "in");
  EXPECT_TRUE(fs::is_empty(t / "outside"));
  EXPECT_FALSE(fs::exists(t / "dest/hard"));

  std::string plain = t / "plain.tar";
  WriteTar(plain, {{.name = "a", .content = "x"}}, false);
  EXPECT_EQ(UntarGz(plain, t / "dest").Message(), "failed to create gzip reader: gzip: invalid header");
  EXPECT_THAT(UntarGz(t / "missing.tgz", t / "dest").Message(), ::testing::StartsWith("failed to open tarball: "));
}

TEST_F(ArchiveTest, WalkersListInLexicalOrder) {
  // Written in unsorted order. Of the five names three end in .tar; x.tar.gz and a.txt are there
  // to be left out by FindTarFiles and counted by FilesPath.
  for (const char* f : {"b/z.tar", "b/a.txt", "a.tar", "c/d/e.tar", "x.tar.gz"}) tmp_.Write(std::string("w/") + f, "");
  auto tars = FindTarFiles(tmp_ / "w");
  ASSERT_TRUE(tars.Ok());
  std::string w = tmp_ / "w";
  EXPECT_EQ(*tars, (std::vector<std::string>{w + "/a.tar", w + "/b/z.tar", w + "/c/d/e.tar"}));
  // A path that is a file gives an empty list and success, while a missing path is an error.
  EXPECT_TRUE(FindTarFiles(w + "/a.tar")->empty());  // not a directory
  EXPECT_FALSE(FindTarFiles(w + "/missing").Ok());

  std::vector<std::string> all;
  ASSERT_TRUE(FilesPath(w, all).Ok());
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front(), w + "/a.tar");
  std::vector<std::string> one;
  // Given a single file, FilesPath returns that file, where FindTarFiles returns nothing.
  ASSERT_TRUE(FilesPath(w + "/a.tar", one).Ok());
  EXPECT_EQ(one, std::vector<std::string>{w + "/a.tar"});
}

TEST_F(ArchiveTest, FileSizeAndHash) {
  std::string f = tmp_.Write("f", "abc");
  EXPECT_EQ(*GetFileSize(f), 3);
  // The well-known SHA-256 test vector for "abc", in lower-case hex.
  EXPECT_EQ(*Sha256Hash(f), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(Sha256Hash(tmp_ / "missing").Ok());
  EXPECT_TRUE(Exists(f));
  EXPECT_FALSE(Exists(tmp_ / "missing"));
}

TEST_F(ArchiveTest, SM2SignatureWithOpenssl) {
  std::string key = tmp_ / "sm2.key", pub = tmp_ / "sm2.pub", sig = tmp_ / "file.sig";
  std::string file = tmp_.Write("image.tar", "image bytes");
  // Needs an openssl with SM2 support on the path; without one the test stops here as failed.
  ASSERT_TRUE(RunChecked({"openssl", "genpkey", "-algorithm", "SM2", "-out", key}).Ok());
  ASSERT_TRUE(RunChecked({"openssl", "pkey", "-in", key, "-pubout", "-out", pub}).Ok());
  ASSERT_TRUE(RunChecked({"openssl", "dgst", "-sm3", "-sign", key, "-out", sig, file}).Ok());

  // Folds the three outcomes into one string: an error gives its message, true gives "verified"
  // and false gives "refused".
  auto verdict = [](const std::string& f, const std::string& s, const std::string& k,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) -> std::string {
    auto r = VerifySignatureWithCommand(f, s, k, limit);
    return !r.Ok() ? r.Message() : *r ? "verified" : "refused";
  };
  EXPECT_EQ(verdict(file, sig, pub), "verified");
  std::string other = tmp_.Write("other.tar", "image bytes, changed");
  EXPECT_EQ(verdict(other, sig, pub), "refused");
  // A key file that does not exist counts as a failed check, not as an error.
  EXPECT_EQ(verdict(file, sig, tmp_ / "missing.pub"), "refused");

  // Without openssl on the path the check is false, not an error; an
  // openssl that never answers is stopped at the time limit.
  const char* path = std::getenv("PATH");
  // Copied at once, because the pointer from getenv may become invalid when setenv changes the
  // variable.
  std::string saved = path ? path : "";
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(verdict(file, sig, pub), "refused");
  std::string hung = tmp_ / "hung";
  // exec replaces the shell, so the sleep runs in the very process that was started and stopping
  // that one ends it. The full path is needed because PATH will hold just this directory.
  std::string fake = tmp_.Write("hung/openssl", "#!/bin/sh\nexec /bin/sleep 600\n");
  ::chmod(fake.c_str(), 0755);
  setenv("PATH", hung.c_str(), 1);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(verdict(file, sig, pub, std::chrono::milliseconds(300)), "the signature check took longer than 0.3 s");
  // A wide margin for slow machines, yet far below the 600 seconds of the sleep, so it still shows
  // that the command was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // PATH belongs to the whole process; the pipe check below needs the real openssl again, as do
  // later tests.
  setenv("PATH", saved.c_str(), 1);

  // A file that never ends (a pipe nobody writes) holds the check only for
  // its time limit.
  std::string pipe = tmp_ / "endless.tar";
  // Opening a FIFO for reading blocks until someone opens it for writing, which never happens
  // here.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(verdict(pipe, sig, pub, std::chrono::milliseconds(300)), "the signature check took longer than 0.3 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace utils
