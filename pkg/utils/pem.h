// PEM files of TLS set-ups: reading key pairs and certificate bundles with
// checks that tell a missing, unparsable or mismatched file apart, and the
// host's file of trusted roots. The agent's server and the server's agent
// clients read their files the same way.
#pragma once

#include <string>

#include "pkg/errcode/status.h"

namespace utils {

struct KeyPairPEM {
  std::string cert;  // the certificate chain
  std::string key;   // the private key
};

// Reads a certificate chain and its private key, and checks that the first
// certificate and the key parse and belong together.
errcode::Expected<KeyPairPEM> ReadKeyPair(const std::string& cert_file, const std::string& key_file);

// Reads a bundle of certificates and checks that it holds at least one.
errcode::Expected<std::string> ReadBundle(const std::string& path);

// The file of the host's trusted root certificates (OpenSSL's default,
// SSL_CERT_FILE when set).
std::string HostRootsFile();

}  // namespace utils
