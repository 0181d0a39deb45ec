/*
 * Loads certificates and keys as PEM text and has OpenSSL parse them before handing the text on,
 * so a caller gets an error naming the file instead of unusable material. ReadKeyPair and
 * ReadBundle both read the whole file, decode from memory and return the original text, not the
 * parsed objects. OpenSSL reports through an error queue kept per thread, so it is cleared before
 * parsing and drained after a failure.
 */
#include "pkg/utils/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace utils {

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

// Takes the oldest queued error, the first thing that went wrong, and drops the rest so that they
// cannot be blamed on a later call.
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

// The BIO reads the string's own memory without a copy, so `text` must outlive it.
Bio MemBio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  ERR_clear_error();
  // Decodes the first certificate in the text, so in a chain the one belonging to the key has to
  // come first; those after it are not looked at here.
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(MemBio(cert_pem).get(), nullptr, nullptr, nullptr));
  if (!cert) return Status::Failf("certificate: {}", OpenSSLError());
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(MemBio(key_pem).get(), nullptr, nullptr, nullptr));
  if (!key) return Status::Failf("private key: {}", OpenSSLError());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // The mismatch leaves an entry in the queue, and the fixed message below does not use it.
    ERR_clear_error();
    return Status::Fail("private key does not match public key");
  }
  return {};
}

}  // namespace

Expected<KeyPairPEM> ReadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadText(cert_file);
  if (!cert.Ok()) return cert.Err();
  auto key = ReadText(key_file);
  if (!key.Ok()) return key.Err();
  // Either file may be the wrong one of the pair, so the error names both.
  if (auto st = CheckKeyPair(*cert, *key); !st.Ok()) return st.Wrap(fmt::format("{} and {}", cert_file, key_file));
  return KeyPairPEM{std::move(*cert), std::move(*key)};
}

Expected<std::string> ReadBundle(const std::string& path) {
  auto pem = ReadText(path);
  if (!pem.Ok()) return pem.Err();
  ERR_clear_error();
  // One readable certificate is enough to accept the bundle; the full text is returned, later
  // entries undecoded.
  std::unique_ptr<X509, X509Free> first(PEM_read_bio_X509(MemBio(*pem).get(), nullptr, nullptr, nullptr));
  if (!first) return Status::Failf("no certificate in {}: {}", path, OpenSSLError());
  return pem;
}

std::string HostRootsFile() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  // An empty variable counts as unset. The path is not checked for existence.
  return env && *env ? env : X509_get_default_cert_file();
}

}  // namespace utils
