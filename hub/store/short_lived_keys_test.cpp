/*
 * Exercises minting, lookup, sweeping, removal and parsing of short-lived keys against real files
 * in a per-test scratch directory. The fixture sets a manual clock to a fixed second, mints
 * through the public call, then changes modes, owners, contents or time on disk and checks what
 * the next lookup or mint makes of it. Expiries are written as offsets from that second, so
 * results don't depend on when the tests run. The ownership tests need root and skip otherwise;
 * the parser table needs no files.
 */
#include "hub/store/short_lived_keys.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hub/store/keystore.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::store {
namespace {

using testing::read_all;
using testing::Scratch;
using testing::write_all;
namespace fs = std::filesystem;

constexpr std::int64_t kT = 1'800'000'000;  // seconds since the epoch

void set_mtime(const std::string& path, std::int64_t seconds) {
  // The first entry is the access time and the second the modification time; both get the same
  // second.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so a stray one would fail a comparison
// with 0600.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class ShortLivedKeys : public ::testing::Test {
 protected:
  // The clock takes milliseconds while key records hold seconds, hence the factor of 1000 here and
  // at each later clock change.
  ShortLivedKeys() { clock_.set_wall_ms(kT * 1000); }
  std::string keystore() const { return scratch_.path("keys.redb"); }
  // The suffix is spelled out instead of calling short_lived_dir, so a change of the on-disk name
  // makes these tests fail.
  std::string dir() const { return keystore() + ".ephemeral"; }
  std::string file_of(const std::string& secret) const { return dir() + "/" + key_digest(secret); }
  // A failed mint is recorded but doesn't stop the test; the caller then goes on with an empty
  // secret.
  std::string mint(std::uint64_t ttl = 60, std::string_view principal = "svc-a") {
    auto secret = write_short_lived_key(keystore(), principal, ttl, clock_);
    EXPECT_TRUE(secret) << secret.error().one_line();
    return secret.value_or("");
  }
  std::optional<std::string> find(const std::string& secret) { return find_short_lived_key(dir(), secret, clock_); }

  Scratch scratch_;
  time::ManualClock clock_;
};

TEST_F(ShortLivedKeys, MintWritesTheRecordPrivately) {
  std::string secret = mint(60);
  EXPECT_EQ(read_all(file_of(secret)), "svc-a\n" + std::to_string(kT + 60) + "\n");
  EXPECT_EQ(mode_of(file_of(secret)), 0600);
  EXPECT_EQ(mode_of(dir()), 0700);
  EXPECT_EQ(find(secret), std::optional<std::string>("svc-a"));
  std::size_t entries = 0;
  // The iterator skips only "." and "..", so a leftover ".tmp-" file would be counted too.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

TEST_F(ShortLivedKeys, TtlBounds) {
  struct Case {
    std::uint64_t ttl;
    bool ok;
  };
  for (auto c : {Case{0, false}, Case{1, true}, Case{3600, true}, Case{3601, false}}) {
    auto secret = write_short_lived_key(keystore(), "svc", c.ttl, clock_);
    EXPECT_EQ(secret.has_value(), c.ok) << c.ttl;
    if (!secret) {
      EXPECT_EQ(secret.error().one_line(), "--ttl must be 1..=3600 seconds");
    }
  }
}

TEST_F(ShortLivedKeys, PrincipalRule) {
  struct Case {
    std::string principal;
    const char* why;
  };
  // Some literals are split before the "b" because a hex escape takes every hex digit that
  // follows: "\xa0b" would be read as one escape.
  const Case refused[] = {
      {"", "empty"},
      {"a b", "inner space"},
      {"a\tb", "inner tab"},
      {"a\xc2\xa0" "b", "U+00A0"},
      {"a\xe3\x80\x80" "b", "U+3000"},
      {"a\x01", "control character"},
      {"a\xc2\x85", "U+0085 next line"},
      {"bad\xff", "not UTF-8"},
  };
  for (const auto& c : refused) {
    auto secret = write_short_lived_key(keystore(), c.principal, 60, clock_);
    // Must be an ASSERT: reading error() from a successful result is undefined.
    ASSERT_FALSE(secret) << c.why;
    EXPECT_EQ(secret.error().one_line(), kBadShortLivedPrincipal) << c.why;
  }
  // The é is the bytes C3 A9, so the rule can't simply refuse bytes above 0x7F.
  EXPECT_TRUE(write_short_lived_key(keystore(), "caf\xc3\xa9:svc", 60, clock_)) << "non-ASCII letters are fine";
}

TEST_F(ShortLivedKeys, LookupRefusesLooseModesAndLinks) {
  std::string secret = mint();
  ::chmod(file_of(secret).c_str(), 0640);
  EXPECT_EQ(find(secret), std::nullopt) << "file readable by group";
  ::chmod(file_of(secret).c_str(), 0600);
  ::chmod(dir().c_str(), 0750);
  EXPECT_EQ(find(secret), std::nullopt) << "directory open to group";
  ::chmod(dir().c_str(), 0700);
  // Shows that the refusals above came from the modes alone and that neither lookup deleted the
  // file.
  EXPECT_EQ(find(secret), std::optional<std::string>("svc-a"));

  std::string other = mint();
  std::string target = scratch_.path("elsewhere");
  // The target gets a valid record and, below, mode 0600, which a new file wouldn't have under a
  // common umask. That leaves the link itself as the only reason to refuse.
  write_all(target, read_all(file_of(other)));
  ::chmod(target.c_str(), 0600);
  fs::remove(file_of(other));
  fs::create_symlink(target, file_of(other));
  EXPECT_EQ(find(other), std::nullopt) << "a symbolic link to a valid record";
}

TEST_F(ShortLivedKeys, LookupRefusesForeignOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  std::string secret = mint();
  // Only the file changes hands; the directory still belongs to this process, so the file's own
  // owner check is what gets tested.
  ASSERT_EQ(::chown(file_of(secret).c_str(), 65534, 65534), 0);
  EXPECT_EQ(find(secret), std::nullopt);
}

TEST_F(ShortLivedKeys, MintRefusesForeignDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
  // Created by hand so that the mint finds a directory it didn't make.
  fs::create_directory(dir());
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
  auto secret = write_short_lived_key(keystore(), "svc", 60, clock_);
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().one_line(), "refusing short-lived key directory " + dir() +
                                           ": it is owned by uid 65534, not by this process's user (uid 0)");
}

TEST_F(ShortLivedKeys, ExpiryAndCeiling) {
  std::string secret = mint(60);
  clock_.set_wall_ms((kT + 59) * 1000);
  EXPECT_EQ(find(secret), std::optional<std::string>("svc-a"));
  clock_.set_wall_ms((kT + 60) * 1000);
  EXPECT_EQ(find(secret), std::nullopt) << "at expiry = now";
  // No mint has run since the key expired, so the lookup itself did the deleting.
  EXPECT_FALSE(fs::exists(file_of(secret))) << "the expired file is removed";

  clock_.set_wall_ms(kT * 1000);
  std::string ahead = mint(60);
  // Overwriting in place keeps mode 0600, so only the expiry can cause a refusal. The ceiling is
  // 3600 + 60 = 3660 seconds ahead: 3661 is refused and 3660 accepted.
  write_all(file_of(ahead), "svc-a\n" + std::to_string(kT + 3661) + "\n");
  EXPECT_EQ(find(ahead), std::nullopt) << "beyond the ceiling";
  EXPECT_TRUE(fs::exists(file_of(ahead))) << "and left in place";
  write_all(file_of(ahead), "svc-a\n" + std::to_string(kT + 3660) + "\n");
  EXPECT_EQ(find(ahead), std::optional<std::string>("svc-a")) << "exactly at the ceiling";
}

TEST_F(ShortLivedKeys, MintSweepsDeadFilesOnly) {
  std::string live = mint(600);
  std::string dying = mint(10);
  // The dead entries are planted after both mints, since each mint sweeps and would remove them
  // early.
  write_all(dir() + "/garbage", "not a record");
  fs::create_directory(dir() + "/subdir");
  write_all(dir() + "/.tmp-young", "half");
  write_all(dir() + "/.tmp-stale", "half");
  // Pinned to the manual clock's time, as new files carry the system's. At kT + 11 the young file
  // is 11 seconds old and the stale one 3611, past the hour.
  set_mtime(dir() + "/.tmp-young", kT);
  set_mtime(dir() + "/.tmp-stale", kT - 3600);
  clock_.set_wall_ms((kT + 11) * 1000);
  // Called for its sweep; the new secret isn't needed.
  mint(60);
  EXPECT_TRUE(fs::exists(file_of(live)));
  EXPECT_FALSE(fs::exists(file_of(dying)));
  EXPECT_FALSE(fs::exists(dir() + "/garbage"));
  EXPECT_FALSE(fs::exists(dir() + "/subdir"));
  EXPECT_TRUE(fs::exists(dir() + "/.tmp-young")) << "a mint in progress elsewhere is left alone";
  EXPECT_FALSE(fs::exists(dir() + "/.tmp-stale")) << "left by a mint that died an hour ago";
}

TEST_F(ShortLivedKeys, Remove) {
  std::string secret = mint();
  EXPECT_EQ(remove_short_lived_key(keystore(), secret), StoreResult<bool>(true));
  // Compares whole results, so an error can't pass for the false that means there was no file.
  EXPECT_EQ(remove_short_lived_key(keystore(), secret), StoreResult<bool>(false));
  EXPECT_EQ(find(secret), std::nullopt);
}

TEST(ParseKeyRecord, Table) {
  struct Case {
    std::string text;
    std::optional<KeyRecord> expected;
    const char* why;
  };
  // The two long numbers are 2^64, which must be refused and not wrap to 0, and 2^64 - 1, the
  // largest expiry that fits.
  const Case cases[] = {
      {"svc\n100\n", KeyRecord{"svc", 100}, "the written form"},
      {"svc\r\n100\r\n", KeyRecord{"svc", 100}, "CR LF line ends"},
      {"svc\n100", KeyRecord{"svc", 100}, "no final newline"},
      {" svc \n +100 \n", KeyRecord{"svc", 100}, "trimmed principal and signed expiry"},
      {"svc\n-100\n", std::nullopt, "negative expiry"},
      {"svc\n+\n", std::nullopt, "sign alone"},
      {"svc\n18446744073709551616\n", std::nullopt, "overflow"},
      {"svc\n18446744073709551615\n", KeyRecord{"svc", 18446744073709551615ull}, "largest value"},
      {"svc\n100\n\n", std::nullopt, "an empty third line"},
      {"svc\n", std::nullopt, "one line"},
      {"", std::nullopt, "empty text"},
      {"  \n100\n", std::nullopt, "blank principal"},
      {"svc\n1 0\n", std::nullopt, "inner space in the number"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_key_record(c.text), c.expected) << c.why;
}

}  // namespace
}  // namespace zelm::store
