/*
 * Answers a model call from stored responses where a rule permits it, and later turns the outcome
 * into metrics, counters and an audit text. run goes from settings to rule, directive check, plan,
 * key and lookup, leaving its state in call.cache and a found answer in call.hit. When it returns
 * early there is no plan, and record_cache_disposition falls back on the connector and model names
 * saved beside it. That function has to come after run, on the same CallFacts, because it reads
 * the disposition and the plan set there.
 */
#include "hub/pipeline/cache_stage.h"

#include <chrono>

#include "base/log/log.h"
#include "hub/cache/cache_headers.h"
#include "hub/cache/response_cache.h"
#include "hub/guards/policy_state.h"
#include "hub/observability/usage.h"
#include "hub/pipeline/records.h"
#include "hub/state/hub_state.h"
#include "net/runtime/run_blocking.h"

namespace zelm::pipeline::cache_stage {
namespace {

using cache::CacheDirective;
using config::CacheMode;

// A cached answer handed to a caller that asked for a stream.
class OneChunk final : public ChunkStream {
 public:
  explicit OneChunk(Bytes chunk) : chunk_(std::move(chunk)) {}
  boost::asio::awaitable<std::optional<StreamItem>> next() override {
    if (!chunk_) co_return std::nullopt;
    // Hands out the chunk and clears the member in one step, so the second call to next() finds
    // null and ends the stream.
    co_return std::exchange(chunk_, nullptr);
  }
  // The chunk is in memory from the start, so next() never has to wait.
  bool ready() const override { return true; }

 private:
  Bytes chunk_;
};

// Index of the first character that is not JSON white space, or the size of the text when there is
// none. For two spaces followed by a brace it answers 2.
std::size_t skip_ascii_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The model the rules see: the dispatch body's "model" string when the
// body is 1 to 2 MiB and an object; else "".
std::string rules_model(const CallFacts& call) {
  std::string_view body = *call.dispatch_body;
  // An empty or oversized body yields an empty model name, and the rule is then picked with that.
  if (body.empty() || body.size() > kPeekLimit) return {};
  std::size_t i = skip_ascii_space(body);
  // The size test comes first because an all-blank body leaves i one past the last character. A
  // body that starts with an array or a plain value is turned away by the brace test.
  if (i == body.size() || body[i] != '{') return {};
  return call.dispatch_fields.model().value_or(std::string());
}

// Weighs the rule's mode against the caller's directive. With no directive, OptIn declines, since
// an empty optional equals neither value, while Always goes ahead, since an empty optional differs
// from NoStore. Refresh proceeds under both.
bool proceeds(CacheMode mode, std::optional<CacheDirective> directive) {
  switch (mode) {
    case CacheMode::Off: return false;
    case CacheMode::OptIn: return directive == CacheDirective::Use || directive == CacheDirective::Refresh;
    case CacheMode::Always: return directive != CacheDirective::NoStore;
  }
  return false;
}

bool contains_bytes(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Called by run on the paths that end without a hit, so an answer served from the cache adds
// nothing to this metric.
void count_injection(const state::HubState& state, const CallFacts& call, const cache::CacheSettings& settings) {
  for (const auto& id : settings.injection_connectors) {
    if (id != call.connector_id) continue;
    if (!contains_bytes(*call.dispatch_body, kCacheControl) && state.metrics) {
      state.metrics->provider_cache_injection.get({call.connector_id}).inc();
    }
    // Stops at the first matching id, so a connector listed twice still counts once per call.
    return;
  }
}

boost::asio::awaitable<cache::CacheKey> make_key(const state::HubState& state, cache::ResponseCache& rc,
                                                 const cache::CacheKey& epoch, const cache::CachePlan& plan,
                                                 const CallFacts& call) {
  std::optional<cache::KeyTriple> triple;
  if (call.passthrough) triple = cache::KeyTriple{call.passthrough->method, call.passthrough->path, call.passthrough->query};
  // Taken before any hand-over to the pool, so the observed time includes the wait for a pool
  // thread.
  time::MonotonicTime start = rc.clock().monotonic_now();
  cache::CacheKey key{};
  bool done = false;
  if (call.dispatch_body->size() > cache::kKeyOnPoolAbove && state.blocking != nullptr) {
    // The body buffer is shared, so the pool job keeps it alive; the texts
    // are copied.
    auto job = [epoch, scope = plan.scope, connector = plan.connector, model = plan.model,
                method = triple ? std::optional<std::string>(std::string(triple->method)) : std::nullopt,
                path = triple ? std::string(triple->path) : std::string(),
                query = triple ? std::string(triple->query) : std::string(), body = call.dispatch_body] {
      // Rebuilds the triple from the job's own strings. The optional method also tells whether
      // there was a passthrough at all, since path and query are empty strings without one.
      std::optional<cache::KeyTriple> t;
      if (method) t = cache::KeyTriple{*method, path, query};
      return cache::key_for(epoch, scope, connector, model, t, *body);
    };
    try {
      key = co_await runtime::run_blocking(*state.blocking, std::move(job));
      // Reached only when the pool returned a key. Any exception from the pool leaves the flag
      // false, and the key is computed on the call's task instead, so a pool failure costs time
      // but not the cache.
      done = true;
    } catch (...) {
      done = false;  // computed in place below
    }
  }
  if (!done) key = cache::key_for(epoch, plan.scope, plan.connector, plan.model, triple, *call.dispatch_body);
  cache::observe_op(rc.metrics(), metrics::CacheOp::Key, start, rc.clock());
  co_return key;
}

// Expects call.cache.plan to be set. It writes to the call only once a usable answer is ready, so
// every early return leaves the Miss that run put there.
boost::asio::awaitable<void> lookup(cache::ResponseCache& rc, CallFacts& call) {
  const cache::CachePlan& plan = *call.cache.plan;
  time::MonotonicTime start = rc.clock().monotonic_now();
  std::optional<cache::EntryPtr> found = rc.map().get(plan.key);
  cache::observe_op(rc.metrics(), metrics::CacheOp::Lookup, start, rc.clock());
  std::string key_text = cache::key_prefix(plan.key);
  // The map may answer nothing or a null entry; both are a miss.
  if (!found || !*found) {
    log::debug(cache::kLogTarget, kLookup,
               {{"key", key_text}, {"connector", plan.connector}, {"model", plan.model}, {"outcome", "miss"}});
    co_return;
  }
  cache::EntryPtr entry = *found;
  auto age = rc.clock().monotonic_now() - entry->created;
  // A negative age is reported as 0, which keeps the unsigned cast in the log line from wrapping.
  // Whole seconds are cut, not rounded: 1.9 s shows as 1.
  auto age_s = age.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(age).count() : 0;
  log::debug(cache::kLogTarget, kLookup,
             {{"key", key_text},
              {"connector", plan.connector},
              {"model", plan.model},
              {"outcome", "hit"},
              {"age_s", static_cast<std::uint64_t>(age_s)}});
  std::string body;
  bool compressed = false;
  // The stored bytes go out unchanged only if all three conditions hold. Under Mask, or for an
  // entry that was recorded from a stream, the plain text is needed, so the entry is inflated even
  // for a caller that accepts zstd.
  if (call.vault.effective != config::VaultMode::Mask && call.cache.accepts_zstd && entry->streamed == 0) {
    body = entry->body;
    compressed = true;
  } else {
    auto inflated = co_await cache::inflate(rc, entry);
    if (!inflated) co_return;  // logged and invalidated; the call goes on as a miss
    body = std::move(*inflated);
  }
  PipelineAnswer answer;
  answer.status = 200;
  answer.content_type = entry->content_type;
  // The shape follows what this request asked for, not how the entry was recorded: a stored stream
  // can be answered as one whole body, and a stored whole body as a single chunk.
  if (call.dispatch_fields.stream()) {
    answer.body = std::make_unique<OneChunk>(make_bytes(std::move(body)));
  } else {
    answer.body = std::move(body);
  }
  // The call is changed only from here on, after inflation can no longer fail, so a corrupted
  // entry leaves no half-written hit behind.
  call.hit = std::move(answer);
  call.cache.hit_text = entry->text;
  call.cache.served_compressed = compressed;
  call.cache.disposition = CacheDisposition::Hit;
}

}  // namespace

std::string_view disposition_text(CacheDisposition d) {
  switch (d) {
    case CacheDisposition::Off: return "off";
    case CacheDisposition::Bypass: return "bypass";
    case CacheDisposition::Hit: return "hit";
    case CacheDisposition::Miss: return "miss";
    case CacheDisposition::Stored: return "stored";
  }
  return "off";
}

boost::asio::awaitable<void> run(const state::HubState& state, CallFacts& call) {
  // Comes before the first return, so a call gets its id even when the cache is absent or
  // disabled.
  call.request_id = next_pipeline_request_id();
  if (!state.response_cache) co_return;
  cache::ResponseCache& rc = *state.response_cache;
  // The local shared_ptr keeps one set of settings alive across the awaits below, so the rule
  // choice and the final injection count work from the same configuration.
  std::shared_ptr<const cache::CacheSettings> settings = rc.settings();
  if (!settings || !settings->enabled) co_return;
  // record_cache_disposition does nothing for a call without this flag, so it is set as soon as
  // the cache is known to be on.
  call.cache.enabled = true;
  const cache::CacheDirectives none;
  const cache::CacheDirectives& directives = call.directives != nullptr ? *call.directives : none;
  call.cache.accepts_zstd = directives.accepts_zstd;

  // The caller may name another connector for the cache only on a passthrough call; on other calls
  // that directive is ignored and the call's own connector is used.
  const bool by_directive = directives.cache_connector.has_value() && call.passthrough.has_value();
  std::string name = by_directive ? *directives.cache_connector : call.connector_id;
  crypto::Blake3Digest policy_digest{};
  if (state.policy) {
    // The digest of the enforced policy's denials goes into the epoch key, which ties a cached
    // answer to the policy it was stored under.
    if (auto enforced = state.policy->enforced.load()) policy_digest = enforced->deny_digest;
  }
  std::string model = rules_model(call);
  // Copied now because name and model are moved into the plan further down, and the paths without
  // a plan still need them for the request metric.
  call.cache.rule_connector = name;
  call.cache.rule_model = model;

  const cache::CacheRule* rule = cache::pick_rule(*settings, name, model);
  if (rule == nullptr) {
    // With no matching rule the metric keeps the connector but gets an empty model. A bypass,
    // below, keeps both.
    call.cache.rule_model.clear();
    call.cache.disposition = CacheDisposition::Off;
    count_injection(state, call, *settings);
    co_return;
  }
  if (!proceeds(rule->mode, directives.directive)) {
    call.cache.bypass = true;
    call.cache.disposition = CacheDisposition::Bypass;
    count_injection(state, call, *settings);
    co_return;
  }
  cache::CachePlan plan;
  // A refresh skips the lookup but still gets a full plan and key.
  plan.refresh = directives.directive == CacheDirective::Refresh;
  plan.lookup = !plan.refresh;
  plan.ttl_s = cache::plan_ttl_s(*settings, *rule, directives.ttl_s);
  // The scope is part of the key: under Org sharing all principals meet in one scope, otherwise
  // two principals sending the same body get separate entries.
  plan.scope = rule->share == config::CacheShare::Org ? std::string("org") : call.principal.principal;
  plan.connector = std::move(name);
  plan.model = std::move(model);
  plan.counters = rule->counters;
  plan.max_entry_bytes = settings->max_entry_bytes;
  cache::CacheKey epoch = cache::current_epoch_key(rc, policy_digest);
  // Scope, connector and model go into the key, so they must be filled in before this call, and
  // the plan may move into the call only after it.
  plan.key = co_await make_key(state, rc, epoch, plan, call);
  call.cache.plan = std::move(plan);
  // Set before the lookup as the default; lookup replaces it with Hit on success.
  call.cache.disposition = CacheDisposition::Miss;

  // A passthrough call under a masking vault is not looked up. Its plan and key stay in place, and
  // it counts as a miss.
  const bool masked_passthrough = call.vault.effective == config::VaultMode::Mask && call.passthrough.has_value();
  if (call.cache.plan->lookup && !masked_passthrough) co_await lookup(rc, call);
  if (!call.hit) count_injection(state, call, *settings);
}

std::optional<std::string> record_cache_disposition(const state::HubState& state, CallFacts& call,
                                                    const PipelineResult& result, const usage::AnswerRead* answer) {
  if (!call.cache.enabled || !state.response_cache) return std::nullopt;
  cache::ResponseCache& rc = *state.response_cache;
  CacheFacts& c = call.cache;
  // Excluding streams is what allows the std::get of a string below. Hits are excluded because
  // their token counts belong to the earlier provider call and would be added again.
  if (result && !is_streamed(*result) && c.disposition != CacheDisposition::Hit) {
    const std::string& body = std::get<std::string>(result->body);
    auto tokens = answer != nullptr && answer->reads(body) ? usage::cache_token_counts(*answer)
                                                            : usage::cache_token_counts(body);
    if (tokens) {
      cache::record_provider_tokens(rc, call.connector_id, tokens->first, tokens->second);
    }
  }
  // Both views point into call.cache, which is not changed before they are used.
  std::string_view connector = c.plan ? std::string_view(c.plan->connector) : std::string_view(c.rule_connector);
  std::string_view model = c.plan ? std::string_view(c.plan->model) : std::string_view(c.rule_model);
  metrics::CacheOutcome outcome = metrics::CacheOutcome::Off;
  const bool refresh = c.plan && c.plan->refresh;
  switch (c.disposition) {
    case CacheDisposition::Off: outcome = metrics::CacheOutcome::Off; break;
    case CacheDisposition::Bypass: outcome = metrics::CacheOutcome::Bypass; break;
    case CacheDisposition::Hit: outcome = metrics::CacheOutcome::Hit; break;
    // Only the metric tells a refresh apart. A refreshed call that ends as Miss or Stored is
    // labelled Refresh here, yet raises the miss counters below and reports Miss or Stored to the
    // caller.
    case CacheDisposition::Miss: outcome = refresh ? metrics::CacheOutcome::Refresh : metrics::CacheOutcome::Miss; break;
    case CacheDisposition::Stored:
      outcome = refresh ? metrics::CacheOutcome::Refresh : metrics::CacheOutcome::Stored;
      break;
  }
  rc.metrics().cache_requests.get({connector, model, outcome}).inc();
  auto& counters = rc.counters();
  switch (c.disposition) {
    case CacheDisposition::Off: break;
    case CacheDisposition::Bypass: counters.bypasses.fetch_add(1, std::memory_order_relaxed); break;
    case CacheDisposition::Hit:
      counters.hits.fetch_add(1, std::memory_order_relaxed);
      // The rule's own counters are optional and are raised in addition to the cache-wide ones.
      if (c.plan && c.plan->counters) c.plan->counters->hits.fetch_add(1, std::memory_order_relaxed);
      break;
    case CacheDisposition::Miss:
    case CacheDisposition::Stored:
      counters.misses.fetch_add(1, std::memory_order_relaxed);
      if (c.plan && c.plan->counters) c.plan->counters->misses.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  if (call.directives != nullptr) {
    switch (c.disposition) {
      // Clears the status rather than leaving it alone, so nothing set earlier in the caller's
      // directives survives a call that matched no rule.
      case CacheDisposition::Off: call.directives->status = std::nullopt; break;
      case CacheDisposition::Bypass: call.directives->status = cache::CacheStatus::Bypass; break;
      case CacheDisposition::Hit: call.directives->status = cache::CacheStatus::Hit; break;
      case CacheDisposition::Miss: call.directives->status = cache::CacheStatus::Miss; break;
      case CacheDisposition::Stored: call.directives->status = cache::CacheStatus::Stored; break;
    }
    call.directives->served_compressed = c.served_compressed;
  }
  return std::string(disposition_text(c.disposition));
}

}  // namespace zelm::pipeline::cache_stage
