/*
 * Tests the password functions against real Argon2, then the pooled hasher on a real runtime. The
 * strings under test come from hash_password, from the Argon2 library called directly with other
 * costs, and from handwritten bad values.
 */
#include "hub/auth/password.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include "net/runtime/runtime.h"

namespace zelm::auth {
namespace {

TEST(Password, HashIsArgon2idPhcWithTheFixedParameters) {
  auto hashed = hash_password("correct horse");
  ASSERT_TRUE(hashed) << hashed.error();
  ASSERT_TRUE(hashed->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hashed;
  // salt (16 bytes) and hash (32 bytes) in unpadded Base64: 22 and 43 characters.
  std::string_view rest = std::string_view(*hashed).substr(std::string_view("$argon2id$v=19$m=19456,t=2,p=1$").size());
  std::size_t dollar = rest.find('$');
  ASSERT_NE(dollar, std::string_view::npos);
  // Base64 turns 3 bytes into 4 characters. 16 bytes are five groups and one byte over, 20 + 2 =
  // 22; 32 bytes are ten groups and two bytes over, 40 + 3 = 43.
  EXPECT_EQ(dollar, 22u);
  EXPECT_EQ(rest.size() - dollar - 1, 43u);
  EXPECT_TRUE(verify_password("correct horse", *hashed));
  EXPECT_FALSE(verify_password("correct horsE", *hashed));
  auto again = hash_password("correct horse");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hashed) << "a fresh salt every time";
}

TEST(Password, OtherParametersKeepWorking) {
  // A record hashed with m=4096,t=3: verification reads the parameters.
  const std::string salt = "0123456789abcdef";
  // Built with the library directly, because hash_password offers no way to choose the costs. Both
  // costs stay within the limits verify_password sets.
  std::string phc(argon2_encodedlen(3, 4096, 1, salt.size(), 32, Argon2_id), '\0');
  ASSERT_EQ(argon2id_hash_encoded(3, 4096, 1, "older", 5, salt.data(), salt.size(), 32, phc.data(), phc.size()),
            ARGON2_OK);
  phc.resize(phc.find('\0'));
  ASSERT_TRUE(phc.starts_with("$argon2id$v=19$m=4096,t=3,p=1$")) << phc;
  EXPECT_TRUE(verify_password("older", phc));
  EXPECT_FALSE(verify_password("newer", phc));
}

TEST(Password, UnparsableStoredValuesMatchNothing) {
  // The rows stop at different steps: the first three lack the "$argon2id$" prefix, the fourth
  // exceeds the memory limit, and the last passes both checks, so Argon2 itself has to refuse its
  // empty salt and hash.
  for (std::string_view stored : {"invalid", "", "$argon2i$v=19$m=19456,t=2,p=1$AAAA$AAAA",
                                  "$argon2id$v=19$m=999999999,t=2,p=1$c29tZXNhbHQ$aGFzaA",  // absurd memory
                                  "$argon2id$v=19$m=19456,t=2,p=1$$"}) {
    EXPECT_FALSE(verify_password("", stored)) << stored;
    EXPECT_FALSE(verify_password("password", stored)) << stored;
  }
}

TEST(PasswordHasher, RunsOnThePoolUnderTheBound) {
  auto rt = runtime::Runtime::start(runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 8,
                                                            .blocking_drain = std::chrono::milliseconds(5000)});
  ASSERT_TRUE(rt);
  // With a bound of one, a call that kept its permit would leave the next one waiting forever.
  PasswordHasher hasher((*rt)->blocking(), 1);
  auto hashed = (*rt)->block_on(hasher.hash("pw-12345"));
  ASSERT_TRUE(hashed);
  EXPECT_TRUE((*rt)->block_on(hasher.verify("pw-12345", *hashed)));
  EXPECT_FALSE((*rt)->block_on(hasher.verify("pw-12346", *hashed)));
  // The single permit is back after three finished calls.
  EXPECT_EQ(hasher.permits().available(), 1u);
}

}  // namespace
}  // namespace zelm::auth
