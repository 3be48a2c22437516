/*
 * Turns each kind of pipeline error into one HTTP response by visiting the error variant. Most
 * kinds become plain text through text(); a vault block and a context overflow become JSON objects
 * through json(). An overflow also builds one warning sentence that serves twice, in the body and
 * in the warning header, under different rules for odd bytes.
 */
#include "hub/ingress/outcome.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/utf8.h"

namespace zelm::ingress {
namespace {

constexpr std::string_view kTarget = "zelm_hub::ingress";

// Joins several lambdas into one callable whose overloads std::visit picks from by variant type.
// There is no catch-all lambda below, so a variant type that none of them accepts fails to
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// This function and json() share their names with namespaces; a name before :: is looked up
// without functions, so text::utf8_lossy and json::Value still resolve.
net::Response text(unsigned status, std::string body) { return net::make_response(status, kTextPlain, std::move(body)); }

// JSON text must be UTF-8; model names and rule ids may come from a
// request path, where any byte can arrive percent-encoded.
std::string json_text(std::string_view s) { return text::utf8_lossy(s); }

net::Response json(unsigned status, const json::Value& body) {
  return net::make_response(status, kApplicationJson, json::to_string(body, {.sort_keys = true}));
}

}  // namespace

std::uint64_t retry_after_seconds(const pipeline::RetryAfter& wait) {
  return std::max<std::uint64_t>(wait.seconds, 1);
}

std::string context_overflow_warning(const pipeline::ContextOverflow& o) {
  return fmt::format(kContextOverflowFormat, o.estimated_tokens, o.model, o.limit_tokens);
}

void set_context_warning_header(net::Headers& headers, const std::optional<std::string>& warning) {
  if (!warning) return;
  for (char ch : *warning) {
    auto c = static_cast<unsigned char>(ch);
    // The cast above matters where char is signed: byte C3 would read as -61, pass the <= 0x08
    // test and drop valid UTF-8. A line feed is refused because it would end the header line
    // early.
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return;
  }
  headers.set(std::string(kContextWarningHeader), *warning);
}

// The error is taken by value so that the branches can move its message into the body.
net::Response pipeline_error_response(pipeline::PipelineError error) {
  return std::visit(
      Overloaded{
          [](pipeline::Unauthorized&) { return text(401, std::string(kUnauthorizedBody)); },
          [](pipeline::Forbidden&) { return text(403, std::string(kForbiddenBody)); },
          [](pipeline::ContentDenied&) { return text(403, std::string(kForbiddenBody)); },
          [](pipeline::Throttled& t) {
            net::Response r = text(429, std::string(kRateLimitBody));
            r.headers.add(std::string(kRetryAfterHeader), std::to_string(retry_after_seconds(t.retry_after)));
            return r;
          },
          [](pipeline::VaultBlocked& v) {
            json::Object o;
            o.emplace_back("error", std::string(kVaultBlockedCode));
            if (v.masked_body) o.emplace_back("masked_body", json_text(*v.masked_body));
            o.emplace_back("matches", v.matches);
            json::Array rules;
            for (const auto& id : v.rules) rules.emplace_back(json_text(id));
            o.emplace_back("rules", std::move(rules));
            return json(422, json::Value(std::move(o)));
          },
          [](pipeline::Unavailable& u) { return text(503, std::move(u.message)); },
          [](pipeline::Internal& i) {
            log::error(kTarget, kPipelineInternalError, {{"error", i.message}});
            return text(500, std::string(kInternalErrorBody));
          },
          [](pipeline::BadRequest& b) { return text(400, std::move(b.message)); },
          [](pipeline::ContextOverflow& c) {
            std::string warning = context_overflow_warning(c);
            json::Object o;
            o.emplace_back("error", std::string(kContextOverflowCode));
            o.emplace_back("estimated_tokens", c.estimated_tokens);
            o.emplace_back("limit_tokens", c.limit_tokens);
            o.emplace_back("message", json_text(warning));
            o.emplace_back("model", json_text(c.model));
            net::Response r = json(413, json::Value(std::move(o)));
            // The header gets the raw sentence, not the json_text form. A model name with a line
            // feed therefore loses the header but keeps the 413 body.
            set_context_warning_header(r.headers, warning);
            return r;
          },
          [](pipeline::BadGateway& g) { return text(g.status, std::move(g.message)); },
      },
      error);
}

}  // namespace zelm::ingress
