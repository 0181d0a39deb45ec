/*
 * Checks a bcrypt signature over a code and limits how often an address may fail. Check takes a
 * token from the address's bucket, verifies, and returns the token on success, so only failures
 * use up the allowance. The buckets are shared between threads under one mutex, which is not held
 * during the slow hash. IsSignedRoute separately picks out three POST routes by their pattern, not
 * by a concrete path.
 */
#include "internal/server/service/auth/signature.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

namespace server::service::auth {

bool VerifySignature(const std::string& signature, const std::string& code) {
  // "$2a$NN$" followed by 53 characters of salt and hash.
  if (signature.size() != 60 || signature[0] != '$' || signature[1] != '2' || signature[3] != '$' ||
      signature[6] != '$')
    return false;
  if (std::string("abxy").find(signature[2]) == std::string::npos) return false;
  if (!std::isdigit(static_cast<unsigned char>(signature[4])) ||
      !std::isdigit(static_cast<unsigned char>(signature[5])))
    return false;
  int cost = (signature[4] - '0') * 10 + (signature[5] - '0');
  // The cost comes from the signature itself and each step doubles the work, so it is bounded
  // before any hashing.
  if (cost < kMinSignatureCost || cost > kMaxSignatureCost) return false;
  crypt_data data{};
  // The signature doubles as the setting: crypt_rn reads the method, cost and salt from its start,
  // and a matching code reproduces the whole text. The local buffer keeps concurrent calls apart.
  const char* out = crypt_rn(code.c_str(), signature.c_str(), &data, sizeof data);
  if (!out || out[0] == '*') return false;
  std::string hashed(out);
  // Compared in constant time, so the duration does not show how many bytes agree.
  return hashed.size() == signature.size() && CRYPTO_memcmp(hashed.data(), signature.data(), hashed.size()) == 0;
}

bool IsSignedRoute(std::string_view route_pattern, std::string_view method) {
  return method == "POST" &&
         (route_pattern == "/api/v1/containers/:name/clirun" || route_pattern == "/api/v1/containers/:name/clistop" ||
          route_pattern == "/api/v1/containers/:name/clirestart");
}

namespace {
// Above this many addresses, the full buckets (addresses quiet for a while)
// are dropped: an address costs memory only while it fails.
constexpr size_t kPruneAbove = 4096;
}  // namespace

SignatureGuard::SignatureGuard(Clock clock, int burst, std::chrono::steady_clock::duration refill)
    : clock_(std::move(clock)), burst_(burst), refill_(refill) {}

bool SignatureGuard::Take(const std::string& address) {
  const auto now = clock_();
  auto refilled = [&](const Bucket& b) {
    double gained = std::chrono::duration<double>(now - b.at) / std::chrono::duration<double>(refill_);
    // The clock is read before the lock, so another thread may have stored a later time; the max
    // keeps a negative gain from taking tokens. With a refill of 10 s, 25 s add 2.5 tokens.
    return std::min(burst_, b.tokens + std::max(0.0, gained));
  };
  std::lock_guard lock(mu_);
  if (buckets_.size() > kPruneAbove)
    std::erase_if(buckets_, [&](const auto& kv) { return refilled(kv.second) >= burst_; });
  // A new address starts full, which is why dropping a full bucket above loses nothing.
  auto [it, fresh] = buckets_.try_emplace(address, Bucket{burst_, now});
  Bucket& b = it->second;
  if (!fresh) b = {refilled(b), now};
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void SignatureGuard::GiveBack(const std::string& address) {
  std::lock_guard lock(mu_);
  if (auto it = buckets_.find(address); it != buckets_.end())
    it->second.tokens = std::min(burst_, it->second.tokens + 1);
}

SignatureGuard::Verdict SignatureGuard::Check(const std::string& address, const std::string& signature,
                                              const std::string& code) {
  // Taken before the hash, so simultaneous calls cannot all start on the same last token. An
  // address without tokens is refused even with a valid signature.
  if (!Take(address)) return Verdict::kLimited;
  if (!VerifySignature(signature, code)) return Verdict::kInvalid;
  GiveBack(address);
  return Verdict::kValid;
}

}  // namespace server::service::auth
