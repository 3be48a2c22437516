#include "hub/observability/install_feed.h"

#include "base/crypto/blake3.h"
#include "base/crypto/bytes.h"
#include "base/json/decode.h"
#include "base/json/json.h"
#include "base/text/unicode.h"
#include "hub/observability/install_texts.h"

namespace zelm::installs {
namespace {

struct FeedBody {
  std::string install_id;
  std::string build;
  std::string platform;
  std::optional<std::string> source;
};

constexpr std::string_view kFeedStruct = "struct FeedBody";

std::expected<FeedBody, json::ParseError> decode_array(const json::Value& value) {
  const json::Array& items = value.as_array();
  if (items.empty() || items.size() > 4) {
    return std::unexpected(json::fault_at(value, json::invalid_length_text(items.size(), "struct FeedBody with 4 elements")));
  }
  FeedBody body;
  auto text = [&](std::size_t i, std::string& out) -> std::expected<void, json::ParseError> {
    if (i >= items.size()) return {};
    auto got = json::decode<std::string>(items[i]);
    if (!got) return std::unexpected(std::move(got.error()));
    out = std::move(*got);
    return {};
  };
  for (auto [i, out] : {std::pair{0U, &body.install_id}, {1U, &body.build}, {2U, &body.platform}}) {
    if (auto done = text(i, *out); !done) return std::unexpected(std::move(done.error()));
  }
  if (items.size() > 3) {
    auto got = json::decode<std::optional<std::string>>(items[3]);
    if (!got) return std::unexpected(std::move(got.error()));
    body.source = std::move(*got);
  }
  return body;
}

std::expected<FeedBody, json::ParseError> decode_feed(const json::Value& value) {
  if (value.is_array()) return decode_array(value);
  FeedBody body;
  json::ObjectReader r(value, kFeedStruct, json::ObjectReader::Unknown::Ignore);
  r.required("install_id", body.install_id)
      .optional("build", body.build)
      .optional("platform", body.platform)
      .optional("source", body.source);
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  return body;
}

}  // namespace

bool feed_secret_matches(std::optional<std::string_view> header, std::string_view secret) {
  std::string_view value = header && visible_text(*header) ? *header : std::string_view();
  value = text::trim_unicode_space(value);
  return crypto::constant_time_equal(crypto::blake3_hex(value), crypto::blake3_hex(secret));
}

std::expected<ActivityReport, FeedRefusal> read_feed_body(std::string_view body) {
  if (body.size() > kFeedBodyLimit) return std::unexpected(FeedRefusal{413, "body too large\n"});
  auto decoded = json::decode_text(body, decode_feed);
  if (!decoded) return std::unexpected(FeedRefusal{400, "invalid body: " + decoded.error().message() + "\n"});
  const std::string id(text::trim_unicode_space(decoded->install_id));
  if (!valid_install_id(id)) {
    return std::unexpected(FeedRefusal{400, "install_id must be 8-64 chars of [A-Za-z0-9._-]\n"});
  }
  ActivitySource source = ActivitySource::UpdateCheck;
  if (decoded->source) {
    const std::string_view s = text::trim_unicode_space(*decoded->source);
    if (s == "bug-report") {
      source = ActivitySource::BugReport;
    } else if (!s.empty() && s != "update-check") {
      return std::unexpected(FeedRefusal{400, "source must be update-check or bug-report\n"});
    }
  }
  BuildInfo build = parse_build_info(decoded->build);
  ActivityReport report;
  report.install_id = id;
  report.app_version = std::move(build.version);
  report.build_sha = std::move(build.sha);
  report.channel = std::move(build.channel);
  report.platform = parse_platform_text(decoded->platform);
  report.install_id_source = InstallIdSource::Header;
  report.last_source = source;
  return report;
}

}  // namespace zelm::installs
