/*
 * Stores hub secrets in AWS Secrets Manager by turning each operation into signed JSON POSTs. The
 * public coroutines build a request body and await call(), which gets credentials, signs, sends,
 * and reduces whatever went wrong to a Failure of label and code. The coroutines act on the codes
 * they know, such as a missing secret, and hand the rest to backend(). asm_endpoint() yields an
 * address with no trailing slash, the form call() relies on when it appends its own.
 */
#include "hub/secrets/asm_provider.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/crypto/hex.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "net/aws/sigv4.h"

namespace zelm::secrets {
namespace {

constexpr std::string_view kTarget = "zelm_hub::secrets::asm";
constexpr std::string_view kVanished = "secrets: asm secret gone before its description; skipped in the listing";

struct Failure {
  std::string label;
  std::string code;
};

using CallResult = std::expected<json::Value, Failure>;

SecretError backend(const Failure& f) { return SecretError::backend(SecretBackendKind::Asm, f.label + " " + f.code); }

// "com.amazonaws.secretsmanager#ResourceNotFoundException" or
// "ResourceNotFoundException:http://..." -> "ResourceNotFoundException".
std::string clean_code(std::string_view raw) {
  if (auto hash = raw.rfind('#'); hash != std::string_view::npos) raw = raw.substr(hash + 1);
  if (auto colon = raw.find(':'); colon != std::string_view::npos) raw = raw.substr(0, colon);
  return std::string(raw);
}

// Seconds since the epoch (a JSON number) in milliseconds, or nullopt on
// overflow or a negative result.
std::optional<std::uint64_t> epoch_ms(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  auto f = v->as_f64();
  if (!f || !std::isfinite(*f)) return std::nullopt;
  // floor rounds towards minus infinity, so the fraction is not negative: 1700000100.25 splits
  // into 1700000100 s and 250000000 ns, giving 1700000100250 ms. An input of -0.5 becomes -1 s
  // plus 500 ms, which is -500 and is turned away below.
  double seconds = std::floor(*f);
  double nanos = std::round((*f - seconds) * 1e9);
  double ms = seconds * 1000.0 + std::floor(nanos / 1e6);
  // The literal rounds to 2^64 as a double, the first value that does not fit, hence >=. The check
  // has to come before the cast, because converting an out-of-range double to an integer is
  // undefined.
  if (ms < 0 || ms >= 18446744073709551615.0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

class AsmProvider final : public SecretProvider {
 public:
  explicit AsmProvider(AsmOptions o) : o_(std::move(o)) {}

  SecretBackendKind kind() const override { return SecretBackendKind::Asm; }

  SecretTask<std::string> get(SecretRef ref) override {
    json::Value body = json::Value::object();
    body.as_object().insert_or_assign("SecretId", json::Value(o_.prefix + ref.name));
    if (ref.version) body.as_object().insert_or_assign("VersionId", json::Value(*ref.version));
    auto answer = co_await call("GetSecretValue", std::move(body));
    if (!answer) {
      if (answer.error().code == "ResourceNotFoundException") co_return std::unexpected(SecretError::not_found(ref.text()));
      co_return std::unexpected(backend(answer.error()));
    }
    const json::Value* s = answer->find("SecretString");
    if (s == nullptr || !s->is_string()) {
      co_return std::unexpected(
          SecretError::backend(SecretBackendKind::Asm, ref.text() + " holds binary data, not a string"));
    }
    co_return s->as_string();
  }

  // Tries to create first and adds a new version only when the name is taken, so a put needs no
  // lookup beforehand. `created` ends up with the reply of whichever request came last, and the
  // version is read from it in both cases.
  SecretTask<SecretRef> put(std::string name, std::string value) override {
    std::string id = o_.prefix + name;
    json::Value create = json::Value::object();
    create.as_object().insert_or_assign("Name", json::Value(id));
    create.as_object().insert_or_assign("SecretString", json::Value(value));
    create.as_object().insert_or_assign("ClientRequestToken", json::Value(token()));
    auto created = co_await call("CreateSecret", std::move(create));
    if (!created && created.error().code == "ResourceExistsException") {
      json::Value again = json::Value::object();
      again.as_object().insert_or_assign("SecretId", json::Value(id));
      again.as_object().insert_or_assign("SecretString", json::Value(value));
      // Secrets Manager uses this token as the id of the new version, so the second request draws
      // its own instead of repeating the first.
      again.as_object().insert_or_assign("ClientRequestToken", json::Value(token()));
      created = co_await call("PutSecretValue", std::move(again));
    }
    if (!created) co_return std::unexpected(backend(created.error()));
    SecretRef ref{.name = std::move(name), .scheme = SecretBackendKind::Asm};
    if (const json::Value* v = created->find("VersionId"); v != nullptr && v->is_string()) ref.version = v->as_string();
    co_return ref;
  }

  SecretTask<void> remove(std::string name) override {
    json::Value body = json::Value::object();
    body.as_object().insert_or_assign("SecretId", json::Value(o_.prefix + name));
    // The service rejects a request that carries both fields, so exactly one is set.
    if (o_.hard_delete) {
      body.as_object().insert_or_assign("ForceDeleteWithoutRecovery", json::Value(true));
    } else {
      body.as_object().insert_or_assign("RecoveryWindowInDays", json::Value(7));
    }
    auto answer = co_await call("DeleteSecret", std::move(body));
    if (!answer) {
      if (answer.error().code == "ResourceNotFoundException") {
        co_return std::unexpected(SecretError::not_found("asm://" + name));
      }
      co_return std::unexpected(backend(answer.error()));
    }
    co_return SecretResult<void>{};
  }

  // Walks the pages with NextToken and describes each match in turn. A failure other than a
  // vanished secret ends the whole listing with an error, so a caller does not get a partial
  // result.
  SecretTask<std::vector<SecretMeta>> list() override {
    std::vector<SecretMeta> out;
    std::optional<std::string> next;
    do {
      json::Value body = json::Value::object();
      if (!o_.prefix.empty()) {
        json::Value filter = json::Value::object();
        filter.as_object().insert_or_assign("Key", json::Value("name"));
        json::Value values = json::Value::array();
        values.as_array().push_back(json::Value(o_.prefix));
        filter.as_object().insert_or_assign("Values", std::move(values));
        json::Value filters = json::Value::array();
        filters.as_array().push_back(std::move(filter));
        body.as_object().insert_or_assign("Filters", std::move(filters));
      }
      if (next) body.as_object().insert_or_assign("NextToken", json::Value(*next));
      auto page = co_await call("ListSecrets", std::move(body));
      if (!page) co_return std::unexpected(backend(page.error()));
      // Cleared before the new token is read; otherwise the last page, which has none, would leave
      // the old token in place and the loop would not end.
      next.reset();
      if (const json::Value* t = page->find("NextToken"); t != nullptr && t->is_string()) next = t->as_string();
      const json::Value* list = page->find("SecretList");
      // In a do-while, continue jumps to the condition, so a page without a usable list still
      // leads on to the next page.
      if (list == nullptr || !list->is_array()) continue;
      for (const json::Value& item : list->as_array()) {
        const json::Value* name = item.find("Name");
        if (name == nullptr || !name->is_string()) continue;
        const std::string& full = name->as_string();
        // The filter on the service side may let other names through. This check also guards the
        // substr below, which would cut the wrong characters, or throw, on a name shorter than the
        // prefix.
        if (!full.starts_with(o_.prefix)) continue;
        json::Value describe = json::Value::object();
        describe.as_object().insert_or_assign("SecretId", json::Value(full));
        auto d = co_await call("DescribeSecret", std::move(describe));
        if (!d) {
          if (d.error().code == "ResourceNotFoundException") {
            log::warn(kTarget, kVanished, {{"name", full}});
            continue;
          }
          co_return std::unexpected(backend(d.error()));
        }
        if (d->find("DeletedDate") != nullptr) continue;
        SecretMeta meta{.name = full.substr(o_.prefix.size()), .scheme = SecretBackendKind::Asm};
        if (const json::Value* stages = d->find("VersionIdsToStages"); stages != nullptr && stages->is_object()) {
          // The object maps version id to labels: {"v1":["AWSPREVIOUS"],"v2":["AWSCURRENT"]}
          // yields version v2. If no entry has the label, version stays unset.
          for (const auto& member : stages->as_object()) {
            const json::Value& labels = member.value;
            if (!labels.is_array()) continue;
            bool current = false;
            for (const auto& l : labels.as_array()) current = current || (l.is_string() && l.as_string() == "AWSCURRENT");
            if (current) {
              meta.version = member.key;
              break;
            }
          }
        }
        const json::Value* when = d->find("LastChangedDate");
        if (when == nullptr) when = d->find("CreatedDate");
        meta.created_at = epoch_ms(when);
        out.push_back(std::move(meta));
      }
    } while (next);
    co_return out;
  }

 private:
  // A fresh idempotency token in the form the service documents (a UUID).
  std::string token() {
    std::array<std::uint8_t, 16> b{};
    (void)o_.random->fill(b);
    // Marks the bytes as a version 4 UUID: the high half of byte 6 becomes 4 (0xAB to 0x4B) and
    // the top two bits of byte 8 become 10 (0xFF to 0xBF).
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string h = crypto::hex_encode(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
  }

  boost::asio::awaitable<CallResult> call(std::string operation, json::Value body) {
    auto creds = co_await o_.credentials->credentials();
    if (!creds) co_return std::unexpected(Failure{"dispatch failure", ""});
    net::ClientRequest request;
    request.method = "POST";
    request.url = o_.endpoint + "/";
    request.headers.add("Content-Type", "application/x-amz-json-1.1");
    request.headers.add("X-Amz-Target", "secretsmanager." + operation);
    request.body = json::to_string(body);
    auto now = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(o_.clock->wall_now().time_since_epoch()));
    // SigV4 covers the path, the signed headers and a hash of the body, so the request must be
    // final here; changing one of them later would make the service refuse it.
    if (!net::aws::sign_request(request, *creds, {o_.region, "secretsmanager"}, now)) {
      co_return std::unexpected(Failure{"construction failure", ""});
    }
    auto answer = co_await o_.client->send(std::move(request));
    if (!answer) {
      switch (answer.error().code) {
        case net::ClientErrorCode::InvalidRequest: co_return std::unexpected(Failure{"construction failure", ""});
        case net::ClientErrorCode::Timeout: co_return std::unexpected(Failure{"timeout", ""});
        case net::ClientErrorCode::TooLarge: co_return std::unexpected(Failure{"response error", ""});
        default: co_return std::unexpected(Failure{"dispatch failure", ""});
      }
    }
    // Parsed before the status is looked at because both outcomes use it. On an error status a
    // body that is not JSON is tolerated, since the code may come from the header alone.
    auto parsed = json::parse(answer->body);
    if (answer->status >= 200 && answer->status < 300) {
      if (!parsed || !parsed->is_object()) co_return std::unexpected(Failure{"response error", ""});
      co_return std::move(*parsed);
    }
    std::string code;
    if (auto header = answer->headers.get("x-amzn-ErrorType")) code = clean_code(*header);
    // The body is consulted only when the header gave nothing, first __type, then code. If all are
    // missing the code stays empty.
    if (code.empty() && parsed && parsed->is_object()) {
      if (const json::Value* t = parsed->find("__type"); t != nullptr && t->is_string()) code = clean_code(t->as_string());
      if (const json::Value* t = parsed->find("code"); code.empty() && t != nullptr && t->is_string()) code = t->as_string();
    }
    co_return std::unexpected(Failure{"service error", code});
  }

  // clock and random are plain pointers, so what they point to must outlive the provider.
  AsmOptions o_;
};

}  // namespace

std::string asm_endpoint(const std::string& region, const net::aws::EnvLookup& env) {
  std::string endpoint;
  // The more specific variable wins, and one set to the empty string counts as unset. An override
  // replaces the whole address, region included.
  if (auto v = env("AWS_ENDPOINT_URL_SECRETS_MANAGER"); v && !v->empty()) {
    endpoint = *v;
  } else if (auto w = env("AWS_ENDPOINT_URL"); w && !w->empty()) {
    endpoint = *w;
  } else {
    endpoint = "https://secretsmanager." + region + ".amazonaws.com";
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint;
}

std::shared_ptr<SecretProvider> make_asm_provider(AsmOptions options) {
  return std::make_shared<AsmProvider>(std::move(options));
}

}  // namespace zelm::secrets
