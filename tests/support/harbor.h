// A Harbor stand-in of a test's own, for servers that only need their
// registry step to succeed at start-up: no docker-registry stands behind it,
// so it serves the management calls of start-up and nothing that needs
// blobs. Tests that push images use the harbor test service instead.
#pragma once

#include <memory>
#include <string>

#include "tests/support/https.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class PrivateHarbor {
 public:
  PrivateHarbor();
  ~PrivateHarbor();

  bool Started() const { return port_ > 0; }
  // The configuration section that points a server at it, with its work
  // directories below this stand-in's directory.
  std::string RegistryYAML() const;
  // The parent of those work directories.
  std::string StorageDir() const;

 private:
  TempDir dir_;
  TestCert cert_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

// The section Registry of the harbor test service, with `storage_dir` as the
// parent of the work directories and `key` as the trusted signing key.
std::string HarborServiceYAML(const std::string& storage_dir, const std::string& key);

}  // namespace testsupport
