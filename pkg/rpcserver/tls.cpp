#include "pkg/rpcserver/tls.h"

#include <grpcpp/security/server_credentials.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace rpcserver {

using errcode::Expected;
using errcode::Status;

namespace {

Expected<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Failf("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no PEM data found";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio MemBio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Checks that the files hold one certificate and its private key.
Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  ERR_clear_error();
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(MemBio(cert_pem).get(), nullptr, nullptr, nullptr));
  if (!cert) return Status::Failf("certificate: {}", OpenSSLError());
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(MemBio(key_pem).get(), nullptr, nullptr, nullptr));
  if (!key) return Status::Failf("private key: {}", OpenSSLError());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Status::Fail("private key does not match public key");
  }
  return {};
}

// Checks that a bundle holds at least one certificate.
Status CheckBundle(const std::string& path, const std::string& pem) {
  ERR_clear_error();
  std::unique_ptr<X509, X509Free> first(PEM_read_bio_X509(MemBio(pem).get(), nullptr, nullptr, nullptr));
  if (!first) return Status::Failf("no certificate in {}: {}", path, OpenSSLError());
  return {};
}

}  // namespace

std::string HostRootsFile() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  return env && *env ? env : X509_get_default_cert_file();
}

Expected<std::shared_ptr<grpc::ServerCredentials>> MutualTlsCredentials(const std::string& cert_file,
                                                                        const std::string& key_file,
                                                                        const std::string& ca_file) {
  auto cert = ReadText(cert_file);
  if (!cert.Ok()) return cert.Err().Wrap("load key pair");
  auto key = ReadText(key_file);
  if (!key.Ok()) return key.Err().Wrap("load key pair");
  if (auto st = CheckKeyPair(*cert, *key); !st.Ok())
    return st.Wrap(fmt::format("load key pair {} and {}", cert_file, key_file));

  std::string roots_file = ca_file.empty() ? HostRootsFile() : ca_file;
  auto roots = ReadText(roots_file);
  if (!roots.Ok()) return roots.Err().Wrap("load client certificate authorities");
  if (auto st = CheckBundle(roots_file, *roots); !st.Ok()) return st.Wrap("load client certificate authorities");

  grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = std::move(*roots);
  opts.pem_key_cert_pairs.push_back({std::move(*key), std::move(*cert)});
  return grpc::SslServerCredentials(opts);
}

}  // namespace rpcserver
