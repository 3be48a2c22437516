/*
 * Makes and checks Argon2id password strings. The two free functions do the work on the calling
 * thread. The PasswordHasher coroutines first take a semaphore permit, then move the texts into a
 * job that calls one of those functions on the blocking pool, and resume with its result. Before a
 * check, the costs named in the stored string are bounded, since Argon2 would otherwise spend
 * whatever the string asks for.
 */
#include "hub/auth/password.h"

#include <argon2.h>

#include <array>
#include <cstdint>

#include "base/crypto/bytes.h"
#include "base/crypto/random.h"
#include "net/runtime/run_blocking.h"

namespace zelm::auth {
namespace {

constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kHashLen = 32;
constexpr std::size_t kSaltLen = 16;
// A stored string asking for more memory than this matches nothing rather
// than letting a planted file make every sign-in allocate gigabytes.
constexpr std::uint32_t kMaxVerifyMemoryKiB = 256 * 1024;
constexpr std::uint32_t kMaxVerifyPasses = 16;

// The m= and t= values of a PHC string, when it has them.
bool parameters_bounded(std::string_view phc) {
  // Reads the decimal number right after the first occurrence of `key`. A missing key, no digit
  // after it or a value above UINT32_MAX gives none, and the caller then refuses the string.
  auto number_after = [&](std::string_view key) -> std::optional<std::uint64_t> {
    std::size_t at = phc.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::uint64_t n = 0;
    std::size_t i = at + key.size();
    if (i >= phc.size() || phc[i] < '0' || phc[i] > '9') return std::nullopt;
    for (; i < phc.size() && phc[i] >= '0' && phc[i] <= '9'; ++i) {
      n = n * 10 + static_cast<std::uint64_t>(phc[i] - '0');
      // Tested after each digit, so n is at most UINT32_MAX before the next step and n * 10 + 9
      // cannot overflow 64 bits.
      if (n > UINT32_MAX) return std::nullopt;
    }
    return n;
  };
  auto m = number_after("$m=");
  auto t = number_after(",t=");
  // Both limits are inclusive: m=262144 with t=16 passes, m=262145 does not.
  return m && t && *m <= kMaxVerifyMemoryKiB && *t <= kMaxVerifyPasses;
}

}  // namespace

std::expected<std::string, std::string> hash_password(std::string_view password) {
  std::array<std::uint8_t, kSaltLen> salt{};
  if (auto drawn = crypto::random_bytes(salt); !drawn) return std::unexpected(drawn.error().message);
  // This length counts the terminating NUL, which the library writes into the buffer.
  std::size_t encoded_len = argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltLen, kHashLen, Argon2_id);
  std::string encoded(encoded_len, '\0');
  int rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(),
                                 salt.size(), kHashLen, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  // Cuts the terminator off; otherwise the returned string would end in NUL bytes that a stored or
  // compared value must not have.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_password(std::string_view password, std::string_view phc) {
  if (!phc.starts_with("$argon2id$") || !parameters_bounded(phc)) return false;
  std::string stored(phc);  // argon2_verify wants a NUL-terminated text
  return argon2id_verify(stored.c_str(), password.data(), password.size()) == ARGON2_OK;
}

boost::asio::awaitable<std::expected<std::string, std::string>> PasswordHasher::hash(std::string password) {
  // Taken before the job is queued, so a waiting caller is suspended without holding a pool
  // thread. The permit lives in the coroutine frame and so lasts until the job's result is back.
  auto permit = co_await permits_.acquire();
  auto job = [password = std::move(password)]() mutable {
    auto hashed = hash_password(password);
    // Wiping writes to the captured copy, which is why the lambda is mutable; it must come after
    // the hash is computed.
    crypto::secure_wipe(password);
    return hashed;
  };
  co_return co_await runtime::run_blocking(pool_, std::move(job));
}

boost::asio::awaitable<bool> PasswordHasher::verify(std::string password, std::string phc) {
  auto permit = co_await permits_.acquire();
  auto job = [password = std::move(password), phc = std::move(phc)]() mutable {
    bool matched = verify_password(password, phc);
    crypto::secure_wipe(password);
    return matched;
  };
  co_return co_await runtime::run_blocking(pool_, std::move(job));
}

}  // namespace zelm::auth
