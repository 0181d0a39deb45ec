// The SM2 signature (over SM3) of an image archive, checked over the
// archive's bytes as they arrive, so that the check costs no read of the
// archive after the transfer. It accepts what `openssl dgst -sm3 -verify`
// accepts: a DER signature made without a distinguishing ID of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/errcode/status.h"

namespace server::service::image {

class SignatureCheck {
 public:
  // Starts a check against the PEM public key in `public_key`.
  static errcode::Expected<std::unique_ptr<SignatureCheck>> Open(const std::string& public_key);
  ~SignatureCheck();

  // The next bytes of the signed file.
  void Update(std::string_view data);
  // True when `signature_file` holds a signature, by the key, of every byte
  // given; false for anything else (no file, no signature, another key).
  bool Verify(const std::string& signature_file);

 private:
  struct Impl;
  explicit SignatureCheck(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace server::service::image
