/*
 * Builds gRPC server credentials from PEM files: it reads the key pair, then the roots that client
 * certificates must chain to, and returns the first failure wrapped with the step it came from.
 */
#include "pkg/rpcserver/tls.h"

#include <grpcpp/security/server_credentials.h>

#include "pkg/utils/pem.h"

namespace rpcserver {

using errcode::Expected;

std::string HostRootsFile() { return utils::HostRootsFile(); }

Expected<std::shared_ptr<grpc::ServerCredentials>> MutualTlsCredentials(const std::string& cert_file,
                                                                        const std::string& key_file,
                                                                        const std::string& ca_file) {
  auto pair = utils::ReadKeyPair(cert_file, key_file);
  if (!pair.Ok()) return pair.Err().Wrap("load key pair");
  std::string roots_file = ca_file.empty() ? HostRootsFile() : ca_file;
  auto roots = utils::ReadBundle(roots_file);
  if (!roots.Ok()) return roots.Err().Wrap("load client certificate authorities");

  grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = std::move(*roots);
  // The braces fill gRPC's key and certificate pair by position, private key first, so swapping
  // them would still compile.
  opts.pem_key_cert_pairs.push_back({std::move(pair->key), std::move(pair->cert)});
  return grpc::SslServerCredentials(opts);
}

}  // namespace rpcserver
