/*
 * Checks a detached SM3 signature over data that arrives in pieces. Open loads the key and starts
 * the digest, Update feeds it in stream order, and Verify finishes it, once, after the last piece.
 * They share one OpenSSL context and a flag that remembers a failed step.
 */
#include "internal/server/service/image/signature.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace server::service::image {

struct SignatureCheck::Impl {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool ok = true;  // every step so far succeeded
};

SignatureCheck::SignatureCheck(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
SignatureCheck::~SignatureCheck() = default;

errcode::Expected<std::unique_ptr<SignatureCheck>> SignatureCheck::Open(const std::string& public_key) {
  auto impl = std::make_unique<Impl>();
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(public_key.c_str(), "re"), &std::fclose);
  if (!f) return errcode::Status::Failf("open {}: cannot read the public key", public_key);
  impl->key.reset(PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr));
  if (!impl->key || !impl->ctx) return errcode::Status::Failf("{}: no public key in PEM form", public_key);
  // The same digest and defaults as the openssl command: SM3, and for an
  // SM2 key the library's default distinguishing ID.
  if (EVP_DigestVerifyInit_ex(impl->ctx.get(), nullptr, "SM3", nullptr, nullptr, impl->key.get(), nullptr) != 1)
    return errcode::Status::Failf("{}: the key cannot check SM3 signatures", public_key);
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<SignatureCheck>(new SignatureCheck(std::move(impl)));
}

void SignatureCheck::Update(std::string_view data) {
  // A failure sticks: later bytes are skipped and Verify returns false.
  if (impl_->ok && !data.empty()) impl_->ok = EVP_DigestVerifyUpdate(impl_->ctx.get(), data.data(), data.size()) == 1;
}

bool SignatureCheck::Verify(const std::string& signature_file) {
  std::ifstream in(signature_file, std::ios::binary);
  if (!in || !impl_->ok) return false;
  std::string sig((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 4096 bytes still reach OpenSSL; 4097 are refused.
  if (sig.empty() || sig.size() > 4096) return false;
  // A mismatch gives 0 and other errors may be negative, so only 1 counts as true.
  return EVP_DigestVerifyFinal(impl_->ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) == 1;
}

}  // namespace server::service::image
