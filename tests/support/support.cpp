/*
 * Implements the temporary directory, whole-file reading and the lookup of test services and tree
 * paths. The lookups start from environment variables: a missing services directory or env file
 * gives nullopt, while the source and build directories fall back to values set at compile time.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/services.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / ("pelarix-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // False when the name is already taken, so a directory of another test is not shared; the next
    // round draws a new number.
    if (fs::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  fs::path p = path_ / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::map<std::string, std::string>> ServiceEnv(const std::string& name) {
  const char* dir = std::getenv("PELARIX_TEST_SERVICES");
  if (!dir) return std::nullopt;
  std::ifstream in(std::string(dir) + "/" + name + "/env");
  if (!in) return std::nullopt;
  std::map<std::string, std::string> env;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    // Split at the first '=', so A=b=c gives key A and value b=c. Lines without one are skipped.
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

std::string SourceDir() {
  const char* d = std::getenv("PELARIX_SOURCE_DIR");
  return d ? d : PELARIX_SOURCE_DIR_DEFAULT;
}

std::string BinaryDir() {
  const char* d = std::getenv("PELARIX_BINARY_DIR");
  return d ? d : PELARIX_BINARY_DIR_DEFAULT;
}

}  // namespace testsupport
