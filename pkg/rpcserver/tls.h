// Server credentials for mutual TLS.
#pragma once

#include <memory>
#include <string>

#include "pkg/errcode/status.h"

namespace grpc {
class ServerCredentials;
}

namespace rpcserver {

// Credentials that present the key pair in cert_file/key_file (PEM) and
// require every client to present a certificate that verifies, for client
// authentication, against ca_file, or against the host's trusted roots when
// ca_file is empty. Fails when a file cannot be read, does not parse, or the
// key does not belong to the certificate: a server without a usable
// certificate could never complete a handshake.
errcode::Expected<std::shared_ptr<grpc::ServerCredentials>> MutualTlsCredentials(const std::string& cert_file,
                                                                                 const std::string& key_file,
                                                                                 const std::string& ca_file);

// The file of the host's trusted root certificates (OpenSSL's default,
// SSL_CERT_FILE when set).
std::string HostRootsFile();

}  // namespace rpcserver
