/*
 * Checks select_blob_backend against a map that stands in for the process environment, so no real
 * variable is read or changed. The cases cover the defaults, the strict split between environment
 * and section, the words accepted for allow_http, the exact refusal texts and the trimming of the
 * prefix.
 */
#include "hub/blob/selection.h"

#include <map>

#include <gtest/gtest.h>

namespace zelm::blob {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// A section with the given keys ("backend", "bucket", ...).
config::BlobCfg section(std::initializer_list<std::pair<std::string_view, std::string>> keys) {
  // Keys that are not named stay unset, which the selection treats differently from an empty
  // value. A key outside this list, such as "region", is silently ignored.
  config::BlobCfg cfg;
  for (const auto& [key, value] : keys) {
    if (key == "backend") cfg.backend = value;
    if (key == "bucket") cfg.bucket = value;
    if (key == "prefix") cfg.prefix = value;
    if (key == "account") cfg.account = value;
    if (key == "root") cfg.root = value;
    if (key == "allow_http") cfg.allow_http = value == "true";
  }
  return cfg;
}

// Runs the selection with "data" as the data directory, so a root of "data" in a result means that
// no root was configured. The lookup borrows env, which is sound because it is used only during
// this call.
Result<BlobSelection> select(const config::BlobCfg& cfg, const Env& env) {
  EnvLookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  return select_blob_backend(cfg, "data", lookup);
}

// Spelled out in full, so a change to the wording in the code under test fails here.
const std::string kS3Bucket =
    "blob backend `s3` selected but no bucket/container given \xe2\x80\x94 set ZELM_BLOB_BUCKET (or `[blob] bucket`). "
    "Refusing to fall back to per-task local disk: that is issue #177, where a published bundle is readable from one "
    "task only and is lost on recycle.";

// With neither source giving a value, the word falls back to "fs" and the root to the data
// directory.
TEST(BlobSelection, DefaultsToTheDataDirectory) {
  auto s = select({}, {});
  ASSERT_TRUE(s) << s.error().one_line();
  EXPECT_EQ(*s, (BlobSelection{.kind = BlobKind::Local, .prefix = "", .allow_http = false, .root = "data"}));
}

TEST(BlobSelection, EnvironmentModeIgnoresTheSection) {
  config::BlobCfg cfg = section({{"backend", "s3"}, {"bucket", "from-file"}, {"prefix", "p"}, {"root", "file-root"}});
  // The padded values show the cleaning: " S3 " is trimmed and lower-cased to "s3", "/bundles/"
  // loses its outer slashes, and " YES " counts as true.
  auto s = select(cfg, {{"ZELM_BLOB_BACKEND", " S3 "}, {"ZELM_BLOB_BUCKET", "b"}, {"ZELM_BLOB_PREFIX", "/bundles/"},
                        {"ZELM_BLOB_REGION", "eu-west-1"}, {"ZELM_BLOB_ENDPOINT", "http://127.0.0.1:9"},
                        {"ZELM_BLOB_ALLOW_HTTP", " YES "}});
  ASSERT_TRUE(s) << s.error().one_line();
  EXPECT_EQ(s->kind, BlobKind::S3);
  EXPECT_EQ(s->bucket, "b");
  EXPECT_EQ(s->prefix, "bundles");
  EXPECT_EQ(s->region, "eu-west-1");
  EXPECT_EQ(s->endpoint, "http://127.0.0.1:9");
  EXPECT_TRUE(s->allow_http);

  // The section still offers the bucket "from-file", so this refusal proves that it is not
  // borrowed when the variable is missing.
  auto missing = select(cfg, {{"ZELM_BLOB_BACKEND", "s3"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "select bundle blob backend");
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{kS3Bucket});

  auto local = select(cfg, {{"ZELM_BLOB_BACKEND", "file"}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->root, "data") << "ZELM_BLOB_ROOT unset: the section's root is not read";
}

// The reverse of the case above: without ZELM_BLOB_BACKEND, the other variables must have no
// effect even when they are set.
TEST(BlobSelection, ConfigurationModeIgnoresTheVariables) {
  config::BlobCfg cfg = section({{"backend", "azblob"}, {"bucket", "box"}, {"account", "acct"}, {"allow_http", "true"}});
  auto s = select(cfg, {{"ZELM_BLOB_BUCKET", "other"}, {"ZELM_BLOB_ROOT", "env-root"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, BlobKind::Azure);
  EXPECT_EQ(s->bucket, "box");
  EXPECT_EQ(s->account, "acct");
  EXPECT_TRUE(s->allow_http);
  // Both sources give a root; "r" wins because the backend variable is absent.
  auto local = select(section({{"backend", "local"}, {"root", "r"}}), {{"ZELM_BLOB_ROOT", "env-root"}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->root, "r");
}

TEST(BlobSelection, AllowHttpWords) {
  struct Case {
    const char* value;
    bool expected;
  };
  // "TRUE" passes through lower-casing; "on", "2" and the empty string are not among the accepted
  // words and give false without an error.
  for (Case c : {Case{"1", true}, Case{"TRUE", true}, Case{"yes", true}, Case{"on", false}, Case{"2", false},
                 Case{"", false}}) {
    auto s = select({}, {{"ZELM_BLOB_BACKEND", "fs"}, {"ZELM_BLOB_ALLOW_HTTP", c.value}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->allow_http, c.expected) << c.value;
  }
}

TEST(BlobSelection, Refusals) {
  struct Case {
    Env env;
    config::BlobCfg cfg;
    std::string text;
  };
  // The first two cases pin the empty word, which must not fall back to "fs", and the lower-cased
  // echo of "GCS". The last two show that an empty bucket is refused like a missing one, and that
  // "azblob" is reported under the name `azure`.
  const Case cases[] = {
      {{{"ZELM_BLOB_BACKEND", ""}}, {},
       "unknown blob backend `` (known: fs, s3, azure). Set ZELM_BLOB_BACKEND or `[blob] backend`."},
      {{}, section({{"backend", "GCS"}}),
       "unknown blob backend `gcs` (known: fs, s3, azure). Set ZELM_BLOB_BACKEND or `[blob] backend`."},
      {{{"ZELM_BLOB_BACKEND", "s3"}, {"ZELM_BLOB_BUCKET", ""}}, {}, kS3Bucket},
      {{}, section({{"backend", "azblob"}}),
       "blob backend `azure` selected but no bucket/container given \xe2\x80\x94 set ZELM_BLOB_BUCKET (or `[blob] "
       "bucket`). Refusing to fall back to per-task local disk: that is issue #177, where a published bundle is "
       "readable from one task only and is lost on recycle."},
  };
  for (const Case& c : cases) {
    auto s = select(c.cfg, c.env);
    ASSERT_FALSE(s) << c.text;
    // The context is the message and the specific text is its only cause, so both levels are
    // compared.
    EXPECT_EQ(s.error().message(), "select bundle blob backend");
    EXPECT_EQ(s.error().causes(), std::vector<std::string>{c.text});
  }
}

// Trimming takes slashes from both ends until none is left, so "///" becomes an empty prefix
// rather than a lone slash.
TEST(BlobSelection, PrefixOfSlashesOnlyIsEmpty) {
  auto s = select(section({{"prefix", "///"}}), {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->prefix, "");
}

}  // namespace
}  // namespace zelm::blob
