#include "pkg/logger/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace logger {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// A gzip file's content; fails the test when it is not a whole, valid one.
std::string ReadGzip(const std::string& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  EXPECT_NE(in, nullptr) << path;
  if (!in) return "";
  std::string out;
  char buf[16384];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << path << ": a damaged stream";
  EXPECT_EQ(gzdirect(in), 0) << path << " is not compressed";
  EXPECT_EQ(gzclose_r(in), Z_OK) << path;
  return out;
}

// The file names below `dir`, and the content of each, uncompressed.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    files[name] = name.ends_with(".gz") ? ReadGzip(e.path()) : testsupport::ReadFile(e.path());
  }
  return files;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A local time in March 2024.
Time March(int day, int h, int m, int s) {
  struct tm tm {};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&tm));
}

// Many threads log while the file rotates by size: every line is whole, in
// exactly one file, and in order; no file outgrows the limit; the rotated
// files are valid gzip files, and only the newest are kept when a count is
// set. A frozen clock gives every rotation the same time, so the names
// must tell them apart.
TEST(RotatingFileTest, SizeRotationUnderManyWriters) {
  constexpr int kThreads = 8, kLines = 2000;
  constexpr int64_t kMaxBytes = 16 * 1024;
  struct Case {
    const char* name;
    int64_t max_backups;
    bool compress;
    bool frozen_clock;
  } cases[] = {
      {"all kept, compressed", 0, true, false},
      {"the newest three kept, compressed, one time", 3, true, true},
      {"the newest two kept, plain", 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    RotationOptions opts;
    opts.by = RotationOptions::By::kSize;
    opts.max_bytes = kMaxBytes;
    opts.max_backups = c.max_backups;
    opts.compress = c.compress;
    if (c.frozen_clock) opts.now = [] { return Time(1709600000s); };
    auto file = RotatingFile::Open(dir / "app.log", opts);
    ASSERT_TRUE(file.Ok()) << file.Message();
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          (*file)->Write(fmt::format("thread {} line {:05} {}\n", t, i, std::string(40 + (i * 7 + t) % 50, 'x')));
      });
    for (auto& w : writers) w.join();
    ASSERT_TRUE((*file)->WaitForCleanerForTest(60s));

    auto files = Files(dir.path());
    ASSERT_TRUE(files.count("app.log"));
    size_t rotated = files.size() - 1;
    if (c.max_backups > 0) {
      EXPECT_EQ(rotated, static_cast<size_t>(c.max_backups));
    } else {
      EXPECT_GT(rotated, 50u);
    }
    // Per thread, the line numbers seen: each once, and what is left after
    // pruning is the thread's last lines.
    std::vector<std::set<int>> seen(kThreads);
    for (const auto& [name, text] : files) {
      SCOPED_TRACE(name);
      EXPECT_EQ(name.ends_with(".gz"), c.compress && name != "app.log");
      EXPECT_TRUE(name == "app.log" || name.starts_with("app.log-")) << name;
      EXPECT_LE(text.size(), static_cast<size_t>(kMaxBytes));
      ASSERT_TRUE(text.empty() || text.back() == '\n');
      for (const auto& line : Lines(text)) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
        EXPECT_EQ(line.size(), 20 + 40 + (i * 7 + t) % 50) << "a whole line: " << line;
        EXPECT_TRUE(seen[t].insert(i).second) << "twice: " << line;
      }
    }
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(t);
      // A thread that ended early may have all its lines in pruned files.
      if (c.max_backups > 0 && seen[t].empty()) continue;
      ASSERT_FALSE(seen[t].empty());
      EXPECT_EQ(*seen[t].rbegin(), kLines - 1);
      EXPECT_EQ(seen[t].size(), static_cast<size_t>(kLines - *seen[t].begin())) << "a gap: a line was lost";
      if (c.max_backups == 0) EXPECT_EQ(*seen[t].begin(), 0);
    }
  }
}

// Daily rotation and pruning by age, on a clock the test sets: a file kept
// from an earlier day, lines on both sides of midnight, a day without lines.
TEST(RotatingFileTest, DailyRotationAndAgePruning) {
  testsupport::TempDir dir;
  // The file an earlier process wrote on March 3rd.
  std::string path = dir.Write("app.log", "old\n");
  auto mtime = std::chrono::system_clock::to_time_t(March(3, 12, 0, 0));
  timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  std::atomic<int64_t> now{March(4, 10, 0, 0).time_since_epoch().count()};
  auto set = [&](Time t) { now = t.time_since_epoch().count(); };
  RotationOptions opts;
  opts.keep_days = 2;
  opts.compress = true;
  opts.now = [&] { return Time(Time::duration(now.load())); };
  auto file = RotatingFile::Open(path, opts);
  ASSERT_TRUE(file.Ok()) << file.Message();
  auto write = [&](Time t, const char* line) {
    set(t);
    (*file)->Write(line);
    ASSERT_TRUE((*file)->WaitForCleanerForTest(60s));
  };

  write(March(4, 10, 0, 0), "a1\n");
  write(March(4, 23, 59, 59), "a2\n");
  write(March(5, 0, 0, 1), "b1\n");
  EXPECT_THAT(Files(dir.path()), UnorderedElementsAre(Pair("app.log", "b1\n"), Pair("app.log-2024-03-03.gz", "old\n"),
                                                      Pair("app.log-2024-03-04.gz", "a1\na2\n")));

  // Nothing on the 6th; on the 7th at noon the 5th's file is rotated, and
  // what ended more than two days before goes.
  write(March(5, 13, 0, 0), "b2\n");
  write(March(7, 12, 0, 0), "d1\n");
  EXPECT_THAT(Files(dir.path()),
              UnorderedElementsAre(Pair("app.log", "d1\n"), Pair("app.log-2024-03-05.gz", "b1\nb2\n")));
  EXPECT_THAT(Lines(testsupport::ReadFile(path)), ElementsAre("d1"));
}

// Two writers at midnight: the first to read the clock gets a time before
// it and is held up there until the other has written, or a second passed.
// Its line still comes first, and the day before ends in one file: the
// clock is read under the file's lock, so the other writer waits.
TEST(RotatingFileTest, ALineTimedBeforeMidnightNeverFollowsTheNewDay) {
  testsupport::TempDir dir;
  // What the thread writes; null on the cleaner's thread. Plain, so that
  // nothing of it outlives the writers.
  static thread_local const char* line = nullptr;
  std::atomic<bool> first_day{true}, midnight{false}, wrote{false};
  std::string before_midnight;  // the line of the first reader; read after the joins
  RotationOptions opts;
  opts.now = [&]() -> Time {
    if (first_day) return March(4, 12, 0, 0);
    if (!line || midnight.exchange(true)) return March(5, 0, 0, 0) + 1ms;
    before_midnight = line;
    for (auto until = std::chrono::steady_clock::now() + 1s; !wrote && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    return March(5, 0, 0, 0) - 1ms;
  };
  auto file = RotatingFile::Open(dir / "app.log", opts);
  ASSERT_TRUE(file.Ok()) << file.Message();
  (*file)->Write("noon\n");
  first_day = false;
  std::vector<std::thread> writers;
  for (const char* name : {"one", "two"})
    writers.emplace_back([&, name] {
      line = name;
      (*file)->Write(std::string(name) + "\n");
      wrote = true;
    });
  for (auto& w : writers) w.join();
  ASSERT_TRUE((*file)->WaitForCleanerForTest(60s));
  const std::string after_midnight = before_midnight == "one" ? "two" : "one";
  EXPECT_THAT(Files(dir.path()), UnorderedElementsAre(Pair("app.log", after_midnight + "\n"),
                                                      Pair("app.log-2024-03-04", "noon\n" + before_midnight + "\n")));
}

// The cleaner compresses and removes only what a rotation names: the
// layout's time, maybe ".<n>", maybe ".gz" (or a ".gz.tmp" a compression
// left). An operator's copy beside the file stays as it is, however old.
TEST(RotatingFileTest, TheCleanerTakesOnlyTheNamesOfRotatedFiles) {
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {"app.log-2024-03-01", true},         {"app.log-2024-03-02.3", true},
      {"app.log-2024-03-03.gz", true},      {"app.log-2024-03-04.12.gz", true},
      {"app.log-2024-03-05.gz.tmp", true},  {"app.log-incident42", false},
      {"app.log-2024-03-01-copy", false},   {"app.log-2024-03-01.gz.bak", false},
      {"app.log-2024-3-1", false},          {"app.log-2024-03-01.x", false},
      {"app.log-2024-03-01.1.2", false},    {"app.log-2024-03-01.", false},
      {"app.log-incident42.gz.tmp", false}, {"app.log-.gz", false},
  };
  testsupport::TempDir dir;
  const Time old = Time(1709251200s);  // 2024-03-01
  for (const auto& c : cases) {
    std::string path = dir.Write(c.name, "kept\n");
    auto t = std::chrono::system_clock::to_time_t(old);
    timespec times[2] = {{0, UTIME_OMIT}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  RotationOptions opts;
  opts.keep_days = 1;
  opts.compress = true;
  opts.now = [old] { return old + 24h * 30; };
  auto file = RotatingFile::Open(dir / "app.log", opts);
  ASSERT_TRUE(file.Ok()) << file.Message();
  ASSERT_TRUE((*file)->WaitForCleanerForTest(60s));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(left.count(c.name), c.ours ? 0u : 1u) << (c.ours ? "an old rotated file goes" : "not ours: kept");
    if (!c.ours) EXPECT_EQ(testsupport::ReadFile(dir / c.name), "kept\n");
  }
  EXPECT_EQ(left.size(), 1 + std::ranges::count_if(cases, [](const Case& c) { return !c.ours; }))
      << "the file itself and the operator's";
}

}  // namespace
}  // namespace logger
