#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/utils/command.h"
#include "pkg/utils/utils.h"
#include "tests/support/temp_dir.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;

struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  std::string link;  // symlink target, or hard-link source when hard is set
  bool hard = false;
  mode_t perm = 0644;
};

// Writes a tar archive with exactly these entries, names unchecked, so tests
// can build the hostile archives a real tar would refuse to make.
void WriteTar(const std::string& path, const std::vector<Entry>& entries, bool gzip) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.perm);
    archive_entry_set_mtime(en, 1700000000, 0);
    if (e.hard) {
      archive_entry_set_hardlink(en, e.link.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(en, e.link.c_str());
    }
    archive_entry_set_size(en, e.type == AE_IFREG && !e.hard ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a, en);
    if (e.type == AE_IFREG && !e.hard) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

class ArchiveTest : public ::testing::Test {
 protected:
  std::string Dest() { return tmp_ / "dest"; }
  TempDir tmp_;
};

TEST_F(ArchiveTest, ExtractSignFileRestoresFilesModesAndTimes) {
  std::string tgz = tmp_ / "ok.tar.gz";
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
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtime, 1700000000);
  ASSERT_EQ(::stat((Dest() + "/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(ArchiveTest, HostileArchives) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string want;           // error text
    std::string kept;           // a file extracted before the failure, which stays
    std::string must_not_exist; // a path outside the destination
  } cases[] = {
      {"parent step", {{.name = "../escape.txt", .content = "x"}},
       "dangrous operate, try to access other directory in file ../escape.txt", "", "escape.txt"},
      {"sibling prefix", {{.name = "../dest-sibling/x.txt", .content = "x"}},
       "dangrous operate, try to access other directory in file ../dest-sibling/x.txt", "", "dest-sibling"},
      {"deep climb", {{.name = "a/../../../etc/x", .content = "x"}},
       "dangrous operate, try to access other directory in file a/../../../etc/x", "", ""},
      {"symlink", {{.name = "first.txt", .content = "1"}, {.name = "link", .type = AE_IFLNK, .link = "/etc/passwd"}},
       "not support link file", "first.txt", ""},
      {"hard link", {{.name = "first.txt", .content = "1"}, {.name = "hl", .link = "first.txt", .hard = true}},
       "not support link file", "first.txt", ""},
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
      EXPECT_FALSE(fs::exists(t / c.must_not_exist)) << c.name;
    }
  }
}

// A destination that already holds a link to a directory outside it (a
// volume a container filled, an earlier restore): no entry may be written,
// created or have its mode changed through that link, whatever its depth.
TEST_F(ArchiveTest, LinksAlreadyInTheDestinationAreNeverFollowed) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool gzip;  // ExtractSignFile when set, Decompress otherwise
  } cases[] = {
      {"file below a link", {{.name = "out/f.txt", .content = "x"}}, true},
      {"file deeper below a link", {{.name = "out/new/f.txt", .content = "x"}}, true},
      {"directory through a link", {{.name = "out/made", .type = AE_IFDIR}}, true},
      {"mode of a linked directory", {{.name = "out", .type = AE_IFDIR, .perm = 0777}}, true},
      {"link inside a real directory", {{.name = "in/out/f.txt", .content = "x"}}, true},
      {"decompress: file below a link", {{.name = "out/f.txt", .content = "x"}}, false},
      {"decompress: directory through a link", {{.name = "out/made", .type = AE_IFDIR}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string outside = t / "outside";
    std::string dest = t / "dest";
    fs::create_directories(outside);
    fs::permissions(outside, fs::perms(0700));
    fs::create_directories(dest + "/in");
    fs::create_directory_symlink(outside, dest + "/out");
    fs::create_directory_symlink(outside, dest + "/in/out");
    std::string archive_path = t / "x.tar";
    WriteTar(archive_path, c.entries, c.gzip);
    auto st = c.gzip ? ExtractSignFile(archive_path, dest) : Decompress(archive_path, dest);
    EXPECT_FALSE(st.Ok());
    EXPECT_TRUE(fs::is_empty(outside)) << "written through the link";
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0700)) << "mode changed through the link";
  }
}

// Uploads are unpacked with a bound: a small gzip that expands to a lot, or
// an entry that only declares a huge size, stops at the bound; privileged
// mode bits never survive.
TEST_F(ArchiveTest, LimitsAndPrivilegedBits) {
  std::string bomb = tmp_ / "bomb.tgz";
  WriteTar(bomb, {{.name = "a", .content = std::string(600000, '\0')}, {.name = "b", .content = std::string(600000, '\0')}},
           true);
  EXPECT_LT(fs::file_size(bomb), 10000u);
  fs::create_directory(Dest());
  auto st = ExtractSignFile(bomb, Dest(), {.max_bytes = 1000000});
  EXPECT_EQ(st.Message(), "archive unpacks to more than 1000000 bytes");
  EXPECT_FALSE(fs::exists(Dest() + "/b"));
  EXPECT_TRUE(ExtractSignFile(bomb, tmp_ / "roomy", {.max_bytes = 1200000}).Ok());

  std::string plain = tmp_ / "plain.tar";
  WriteTar(plain, {{.name = "l.tar", .content = std::string(5000, 'x')}}, false);
  EXPECT_EQ(Decompress(plain, tmp_ / "p", {.max_bytes = 4999}).Message(), "archive unpacks to more than 4999 bytes");

  std::string suid = tmp_ / "suid.tgz";
  WriteTar(suid, {{.name = "d", .type = AE_IFDIR, .perm = 02775}, {.name = "d/prog", .content = "x", .perm = 06755}}, true);
  ASSERT_TRUE(ExtractSignFile(suid, tmp_ / "s").Ok());
  struct stat sb;
  ASSERT_EQ(::stat((tmp_ / "s/d/prog").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((tmp_ / "s/d").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0775u);
}

// The streamed form unpacks what arrives through a callback, and a source
// that breaks off is reported as itself.
TEST_F(ArchiveTest, ExtractSignStream) {
  std::string tgz = tmp_ / "s.tgz";
  std::string content(300000, ' ');
  uint32_t x = 12345;
  for (char& ch : content) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);  // gzip cannot shrink it
  WriteTar(tgz, {{.name = "x/y.txt", .content = content}}, true);
  std::string data = ReadFile(tgz);
  size_t off = 0;
  ArchiveSource source = [&](char* buf, size_t n) -> Expected<size_t> {
    size_t k = std::min<size_t>({n, data.size() - off, 777});  // small, uneven blocks
    std::memcpy(buf, data.data() + off, k);
    off += k;
    return k;
  };
  ASSERT_TRUE(ExtractSignStream(source, Dest()).Ok());
  EXPECT_EQ(ReadFile(Dest() + "/x/y.txt"), content);

  off = 0;
  ArchiveSource broken = [&](char* buf, size_t n) -> Expected<size_t> {
    if (off > data.size() / 2) return Status::Fail("connection closed");
    size_t k = std::min<size_t>(n, 1000);
    std::memcpy(buf, data.data() + off, k);
    off += k;
    return k;
  };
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
  EXPECT_FALSE(fs::exists(fs::symlink_status(Dest() + "/ln")));

  // A file whose directory entry comes later: parents are not created.
  std::string early = tmp_ / "early.tar";
  WriteTar(early, {{.name = "d/f", .content = "x"}, {.name = "d", .type = AE_IFDIR}}, false);
  auto st = Decompress(early, tmp_ / "dest2");
  ASSERT_FALSE(st.Ok());
  EXPECT_TRUE(st.Message().starts_with("failed to create file")) << st.Message();

  std::string evil = tmp_ / "evil.tar";
  WriteTar(evil, {{.name = "../../x", .content = "x"}}, false);
  EXPECT_EQ(Decompress(evil, Dest()).Message(), "dangrous operate, try to access other directory in file ../../x");

  EXPECT_TRUE(Decompress(tmp_ / "nope.tar", Dest()).Message().starts_with("failed to open file"));
}

TEST_F(ArchiveTest, WalkersListInLexicalOrder) {
  for (const char* f : {"b/z.tar", "b/a.txt", "a.tar", "c/d/e.tar", "x.tar.gz"}) tmp_.Write(std::string("w/") + f, "");
  auto tars = FindTarFiles(tmp_ / "w");
  ASSERT_TRUE(tars.Ok());
  std::string w = tmp_ / "w";
  EXPECT_EQ(*tars, (std::vector<std::string>{w + "/a.tar", w + "/b/z.tar", w + "/c/d/e.tar"}));
  EXPECT_TRUE(FindTarFiles(w + "/a.tar")->empty());  // not a directory
  EXPECT_FALSE(FindTarFiles(w + "/missing").Ok());

  std::vector<std::string> all;
  ASSERT_TRUE(FilesPath(w, all).Ok());
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front(), w + "/a.tar");
  std::vector<std::string> one;
  ASSERT_TRUE(FilesPath(w + "/a.tar", one).Ok());
  EXPECT_EQ(one, std::vector<std::string>{w + "/a.tar"});
}

TEST_F(ArchiveTest, FileSizeAndHash) {
  std::string f = tmp_.Write("f", "abc");
  EXPECT_EQ(*GetFileSize(f), 3);
  EXPECT_EQ(*Sha256Hash(f), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(Sha256Hash(tmp_ / "missing").Ok());
  EXPECT_TRUE(Exists(f));
  EXPECT_FALSE(Exists(tmp_ / "missing"));
}

TEST_F(ArchiveTest, SM2SignatureWithOpenssl) {
  std::string key = tmp_ / "sm2.key", pub = tmp_ / "sm2.pub", sig = tmp_ / "file.sig";
  std::string file = tmp_.Write("image.tar", "image bytes");
  ASSERT_TRUE(RunChecked({"openssl", "genpkey", "-algorithm", "SM2", "-out", key}).Ok());
  ASSERT_TRUE(RunChecked({"openssl", "pkey", "-in", key, "-pubout", "-out", pub}).Ok());
  ASSERT_TRUE(RunChecked({"openssl", "dgst", "-sm3", "-sign", key, "-out", sig, file}).Ok());

  EXPECT_TRUE(VerifySignatureWithCommand(file, sig, pub));
  std::string other = tmp_.Write("other.tar", "image bytes, changed");
  EXPECT_FALSE(VerifySignatureWithCommand(other, sig, pub));
  EXPECT_FALSE(VerifySignatureWithCommand(file, sig, tmp_ / "missing.pub"));

  // Without openssl on the path the check is false, not an error.
  const char* path = std::getenv("PATH");
  std::string saved = path ? path : "";
  setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(VerifySignatureWithCommand(file, sig, pub));
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace utils
