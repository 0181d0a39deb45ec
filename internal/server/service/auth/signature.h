// The command-line routes carry no login token: a node signs each request
// with a bcrypt hash of the command-line access code ("X-Signature"). The
// login-token step checks it, before anything of the request is recorded,
// and limits the failed checks of each source address, since one check
// costs a quarter of a second of a core.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server::service::auth {

// bcrypt costs a command-line signature may carry. Hashing at a higher cost
// takes seconds to hours of a worker, and the header comes unauthenticated.
inline constexpr int kMinSignatureCost = 4;
inline constexpr int kMaxSignatureCost = 12;

// Whether `signature` is a bcrypt hash of `code` of an accepted cost.
bool VerifySignature(const std::string& signature, const std::string& code);

// Whether the route (its pattern, such as "/api/v1/containers/:name/clirun")
// is one of the three command-line routes.
bool IsSignedRoute(std::string_view route_pattern, std::string_view method);

// The request value the login-token step sets once the signature holds, so
// the handler does not hash it again.
inline constexpr char kSignatureChecked[] = "cli.signature.checked";

// Signature checks per source address: each check takes one of the
// address's tokens before hashing (so parallel guesses count at once), and
// a signature that holds gives its token back. An address has `burst`
// tokens and gets one back every `refill`; without one, the request is
// refused before any hashing.
class SignatureGuard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  enum class Verdict { kValid, kInvalid, kLimited };

  explicit SignatureGuard(Clock clock = std::chrono::steady_clock::now, int burst = 5,
                          std::chrono::steady_clock::duration refill = std::chrono::seconds(12));

  Verdict Check(const std::string& address, const std::string& signature, const std::string& code);

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point at;
  };
  // Refills the address's bucket to now; takes a token when one is there.
  bool Take(const std::string& address);
  void GiveBack(const std::string& address);

  const Clock clock_;
  const double burst_;
  const std::chrono::steady_clock::duration refill_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;  // guarded by mu_; full buckets are dropped now and then
};

}  // namespace server::service::auth
