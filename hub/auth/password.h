// hub/auth/password.h: Argon2id password hashes in PHC string form.
//
// hash_password and verify_password are the blocking primitives (about
// 19 MiB of memory and tens of milliseconds each). Servers use
// PasswordHasher, which runs them on the blocking pool under a small
// concurrency bound, so a burst of sign-ins can neither exhaust memory nor
// occupy io threads: callers beyond the bound wait, suspended, in arrival
// order.
//
// Threads: the primitives are pure and thread-safe; a PasswordHasher may be
// used from any thread and must outlive its calls.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/runtime/async_semaphore.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::auth {

// Argon2id, version 19, m=19456 KiB, t=2, p=1, 32-byte output, fresh
// 16-byte salt: "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" in unpadded
// standard Base64. Error: the library's or the random source's text.
[[nodiscard]] std::expected<std::string, std::string> hash_password(std::string_view password);

// True when `password` matches `phc`. The algorithm, version and
// parameters come from the stored string; a string that does not parse as
// an Argon2id PHC string (or asks for absurd parameters) matches nothing.
[[nodiscard]] bool verify_password(std::string_view password, std::string_view phc);

// Hashes at most this many passwords at once by default (each ~19 MiB).
inline constexpr std::size_t kDefaultHashConcurrency = 4;

class PasswordHasher {
 public:
  // `pool` must outlive the hasher.
  explicit PasswordHasher(runtime::BlockingPool& pool, std::size_t concurrency = kDefaultHashConcurrency)
      : pool_(pool), permits_(concurrency) {}

  // The two primitives on the blocking pool, under the bound. The texts are
  // copied into the job and wiped after it.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> hash(std::string password);
  [[nodiscard]] boost::asio::awaitable<bool> verify(std::string password, std::string phc);

  [[nodiscard]] runtime::AsyncSemaphore& permits() { return permits_; }

 private:
  runtime::BlockingPool& pool_;
  runtime::AsyncSemaphore permits_;
};


}  // namespace zelm::auth
