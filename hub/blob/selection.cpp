/*
 * Reduces the two sources of blob settings to one BlobSelection. select_blob_backend first picks
 * the source, depending on whether ZELM_BLOB_BACKEND is set, and gathers the raw values into one
 * BlobCfg; from there both sources share the same defaults, checks and refusals. The environment
 * is reached only through the EnvLookup argument, for which process_env is the real
 * implementation.
 */
#include "hub/blob/selection.h"

#include <cstdlib>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "hub/blob/blob_store.h"

namespace zelm::blob {
namespace {

constexpr std::string_view kContext = "select bundle blob backend";

// Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through intact.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The given text becomes the cause, and kContext the message on top of it.
std::unexpected<Error> refuse(std::string text) { return std::unexpected(Error(std::move(text)).context(std::string(kContext))); }

std::string bucket_message(std::string_view backend) {
  return "blob backend `" + std::string(backend) +
         "` selected but no bucket/container given \xe2\x80\x94 set ZELM_BLOB_BUCKET (or `[blob] bucket`). Refusing to "
         "fall back to per-task local disk: that is issue #177, where a published bundle is readable from one task "
         "only and is lost on recycle.";
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // A string_view need not end in a NUL, which getenv requires, hence the temporary string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

Result<BlobSelection> select_blob_backend(const config::BlobCfg& cfg, const std::string& data_dir,
                                          const EnvLookup& env) {
  std::optional<std::string> env_backend = env("ZELM_BLOB_BACKEND");
  config::BlobCfg s;
  // Set but empty still selects the environment: the word is then "" and is refused as unknown,
  // not replaced by "fs".
  if (env_backend) {
    s.backend = env_backend;
    s.bucket = env("ZELM_BLOB_BUCKET");
    s.prefix = env("ZELM_BLOB_PREFIX");
    s.region = env("ZELM_BLOB_REGION");
    s.account = env("ZELM_BLOB_ACCOUNT");
    s.endpoint = env("ZELM_BLOB_ENDPOINT");
    s.root = env("ZELM_BLOB_ROOT");
    if (auto allow = env("ZELM_BLOB_ALLOW_HTTP")) {
      std::string word = lower_ascii(text::trim_unicode_space(*allow));
      s.allow_http = word == "1" || word == "true" || word == "yes";
    }
  } else {
    s = cfg;
  }
  std::string word = lower_ascii(text::trim_unicode_space(s.backend.value_or("fs")));
  BlobSelection out;
  out.prefix = std::string(trim_slashes(s.prefix.value_or("")));
  out.allow_http = s.allow_http.value_or(false);
  // An empty bucket counts as none, so it is refused here rather than later by the service.
  const bool has_bucket = s.bucket && !s.bucket->empty();
  if (word == "fs" || word == "file" || word == "local") {
    out.kind = BlobKind::Local;
    out.root = s.root.value_or(data_dir);
  } else if (word == "s3") {
    if (!has_bucket) return refuse(bucket_message("s3"));
    out.kind = BlobKind::S3;
  } else if (word == "azure" || word == "azblob") {
    if (!has_bucket) return refuse(bucket_message("azure"));
    out.kind = BlobKind::Azure;
  } else {
    return refuse("unknown blob backend `" + word +
                  "` (known: fs, s3, azure). Set ZELM_BLOB_BACKEND or `[blob] backend`.");
  }
  // A local selection leaves these fields at their defaults, so ignored keys cannot make two equal
  // local selections compare unequal. The dereference holds because both object store branches
  // refused a missing bucket.
  if (out.kind != BlobKind::Local) {
    out.bucket = *s.bucket;
    out.region = s.region;
    out.account = s.account;
    out.endpoint = s.endpoint;
  }
  return out;
}

}  // namespace zelm::blob
