/*
 * Decides whether a call may go ahead, by taking tokens from buckets held in sharded,
 * mutex-guarded tables. admit() and admit_upstream() take one policy snapshot, turn the entries
 * that match into a list of Slots, and pass it to admit_set(), which locks, refills, checks and
 * charges them together. Failures reported through record_upstream_failure() feed a separate
 * cooldown table that admit_upstream() consults before it looks at a bucket. retry_after() reads
 * the state a refused admit() left behind, so it belongs right after one. The free functions at
 * the end build and split the text keys that the upstream tables are looked up by.
 */
#include "hub/guards/qos_limiter.h"

#include <algorithm>
#include <cmath>

namespace zelm::guards {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMaxWaitSeconds = static_cast<double>(kMaxQosWait.count());

// Seconds as a duration, cut to [0, kMaxQosWait]; NaN counts as 0.
std::chrono::nanoseconds bounded_seconds(double seconds) {
  // Written as a negated comparison because NaN fails every ordering; `seconds <= 0` would let it
  // through to llround.
  if (!(seconds > 0)) return std::chrono::nanoseconds::zero();
  // This cut has to come before the conversion: one year is about 3.2e16 ns and fits in 64 bits,
  // while 1e300 seconds would not.
  if (seconds >= kMaxWaitSeconds) return kMaxQosWait;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

// Brings `bucket` to `now` under `cfg`: takes a changed configuration (tokens
// cut to the new burst), then adds the refill since the last touch. A clock
// reading before the last touch refills nothing and changes nothing else.
void refill(TokenBucket& bucket, const BucketConfig& cfg, time::MonotonicTime now) {
  // A NaN stored rate never compares equal, so it is always replaced.
  if (bucket.burst != cfg.burst || !(bucket.refill_per_sec == cfg.refill_per_sec)) {
    bucket.burst = cfg.burst;
    bucket.refill_per_sec = cfg.refill_per_sec;
    // Raising the burst adds no tokens by itself, the extra room fills at the refill rate.
    // Lowering it from 60 to 10 with 59 tokens left leaves 10.
    bucket.tokens = std::min(bucket.tokens, static_cast<double>(cfg.burst));
  }
  // `last` stays at the later reading, so time that was already credited is not credited again
  // once the clock catches up.
  if (now <= bucket.last) return;
  const double elapsed = std::chrono::duration<double>(now - bucket.last).count();
  // A negative or NaN rate counts as 0, so tokens can't shrink or turn into NaN here.
  const double rate = cfg.refill_per_sec > 0 ? cfg.refill_per_sec : 0.0;
  bucket.tokens = std::min(bucket.tokens + rate * elapsed, static_cast<double>(cfg.burst));
  bucket.last = now;
}

// The end is exclusive: a 1 s cooldown is over at exactly `since` + 1 s, and a length of zero or
// NaN is over at `since` itself.
bool cooldown_active(const UpstreamCooldown& cooldown, time::MonotonicTime now) {
  return now < cooldown.since + bounded_seconds(cooldown.seconds);
}

// The pointer leads into the map, so the caller must hold the policy snapshot for as long as it
// uses the result.
const BucketConfig* find_config(const TextMap<BucketConfig>& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// principal NUL suffix, in `out` (reused, so the hot path rarely allocates).
std::string_view pair_key(std::string& out, std::string_view principal, std::string_view suffix) {
  out.assign(principal);
  // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" + "c"
  // and "a" + "bc". The returned view is valid only until `out` changes.
  out.push_back('\0');
  out.append(suffix);
  return out;
}

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// One bucket of an admission: where it lives and what it is configured as.
struct QosLimiter::Slot {
  Table::Shard* shard = nullptr;
  // Not owned: the text behind it must stay unchanged until admit_set() returns. A new bucket gets
  // its own copy of the key.
  std::string_view key;
  BucketConfig cfg;
  TokenBucket* bucket = nullptr;  // found or created under the shard's lock
};

QosLimiter::QosLimiter(QosPolicy initial, const time::Clock& clock) : clock_(clock), policy_(std::move(initial)) {}

Admission QosLimiter::admit_set(std::span<Slot> slots) {
  // No configured bucket means no limit.
  if (slots.empty()) return Admission::Admitted;
  // Lock every shard involved once, in address order: two admissions that
  // share shards always lock them in the same order.
  constexpr std::size_t kInline = 8;
  std::array<std::mutex*, kInline> inline_locks{};
  std::vector<std::mutex*> spilled;
  std::span<std::mutex*> locks;
  if (slots.size() <= kInline) {
    for (std::size_t i = 0; i < slots.size(); ++i) inline_locks[i] = &slots[i].shard->mutex;
    locks = std::span(inline_locks.data(), slots.size());
  } else {
    // Reached with nine or more slots, for example the principal's own bucket, the pair bucket and
    // seven groups.
    for (const Slot& slot : slots) spilled.push_back(&slot.shard->mutex);
    locks = spilled;
  }
  // std::less gives a total order even for pointers into different tables, which the plain `<`
  // operator does not promise.
  std::sort(locks.begin(), locks.end(), std::less<>());
  // Two keys can hash to the same shard, and locking a std::mutex twice from one thread is
  // undefined behaviour.
  auto last = std::unique(locks.begin(), locks.end());
  locks = locks.first(static_cast<std::size_t>(last - locks.begin()));
  for (std::mutex* m : locks) m->lock();

  // Read once the locks are held, so time spent waiting for them counts towards the refill, and
  // all the slots see the same instant.
  const time::MonotonicTime now = clock_.monotonic_now();
  bool allowed = true;
  for (Slot& slot : slots) {
    auto& entries = slot.shard->entries;
    auto it = entries.find(slot.key);
    if (it == entries.end()) {
      // A new bucket stays in the table even if this admission is then refused.
      it = entries
               .emplace(std::string(slot.key), TokenBucket{.refill_per_sec = slot.cfg.refill_per_sec,
                                                           .burst = slot.cfg.burst,
                                                           .tokens = static_cast<double>(slot.cfg.burst),
                                                           .last = now})
               .first;
    }
    // Used again in the charging loop, after later slots may have inserted into the same shard, so
    // the map must keep element addresses stable across inserts.
    slot.bucket = &it->second;
    refill(*slot.bucket, slot.cfg, now);
    // The loop goes on after a shortfall so that the remaining buckets are refilled too; wait_of()
    // relies on that, since it does no refill itself.
    if (slot.bucket->tokens < 1.0) allowed = false;
  }
  if (allowed) {
    for (Slot& slot : slots) slot.bucket->tokens -= 1.0;
  }
  for (auto it = locks.rbegin(); it != locks.rend(); ++it) (*it)->unlock();
  return allowed ? Admission::Admitted : Admission::Throttled;
}

Admission QosLimiter::admit(std::string_view principal, std::span<const std::string> groups,
                            std::string_view scope) {
  std::shared_ptr<const QosPolicy> policy = policy_.load();
  // Reused by later calls on the same thread to save allocations. The slots hold views into
  // `pair`, the arguments and the snapshot, so they are cleared before each use and mean nothing
  // after the return.
  thread_local std::string pair;
  thread_local std::vector<Slot> slots;
  slots.clear();

  const BucketConfig* own = find_config(policy->principal_rps, principal);
  // The default is only a fallback: a principal with its own entry is never charged against both.
  // Each principal on the default still gets a separate bucket, keyed by its id.
  if (own == nullptr && policy->default_principal_rps) own = &*policy->default_principal_rps;
  if (own != nullptr) slots.push_back(Slot{&principal_buckets_.shard_for(principal), principal, *own});

  if (!policy->principal_connector_rps.empty()) {
    std::string_view key = pair_key(pair, principal, scope);
    if (const BucketConfig* cfg = find_config(policy->principal_connector_rps, key)) {
      slots.push_back(Slot{&principal_connector_buckets_.shard_for(key), key, *cfg});
    }
  }

  if (!policy->group_rps.empty()) {
    // Duplicates are searched for from here on only, so a principal whose id happens to equal a
    // group name doesn't hide that group's bucket.
    const std::size_t first_group = slots.size();
    auto add_group = [&](std::string_view group) {
      const BucketConfig* cfg = find_config(policy->group_rps, group);
      if (cfg == nullptr) return;
      for (std::size_t i = first_group; i < slots.size(); ++i) {
        if (slots[i].key == group) return;
      }
      slots.push_back(Slot{&group_buckets_.shard_for(group), group, *cfg});
    };
    if (auto mapped = policy->principal_groups.find(principal); mapped != policy->principal_groups.end()) {
      add_group(mapped->second);
    }
    for (const std::string& group : groups) add_group(group);
  }
  return admit_set(slots);
}

std::optional<std::chrono::nanoseconds> QosLimiter::wait_of(Table& table, std::string_view key,
                                                            const BucketConfig& cfg) {
  // Finds but never creates a bucket, and returns nullopt when there is none. Tokens are taken as
  // of the last refill, so the wait counts from that moment.
  Table::Shard& shard = table.shard_for(key);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return std::nullopt;
  if (!(cfg.refill_per_sec > 0) || it->second.tokens >= 1.0) return std::chrono::nanoseconds::zero();
  // With 0.25 tokens at 0.5 per second this gives 0.75 / 0.5 = 1.5 s.
  return bounded_seconds((1.0 - it->second.tokens) / cfg.refill_per_sec);
}

std::chrono::nanoseconds QosLimiter::retry_after(std::string_view principal, std::string_view scope) {
  std::shared_ptr<const QosPolicy> policy = policy_.load();
  std::chrono::nanoseconds wait = std::chrono::nanoseconds::zero();
  const BucketConfig* own = find_config(policy->principal_rps, principal);
  if (own == nullptr && policy->default_principal_rps) own = &*policy->default_principal_rps;
  if (own != nullptr) wait = std::max(wait, wait_of(principal_buckets_, principal, *own).value_or(wait));
  std::string pair;
  std::string_view key = pair_key(pair, principal, scope);
  if (const BucketConfig* cfg = find_config(policy->principal_connector_rps, key)) {
    wait = std::max(wait, wait_of(principal_connector_buckets_, key, *cfg).value_or(wait));
  }
  return wait;
}

Admission QosLimiter::admit_upstream(std::string_view principal, std::string_view upstream) {
  std::shared_ptr<const QosPolicy> policy = policy_.load();
  const std::string key = ascii_lower(upstream);
  // A view into `key`. Cooldowns use the whole key and buckets only the host, so "h:8443" cooling
  // down doesn't hold up "h:443", yet both draw on the bucket "h".
  const std::string_view host = upstream_host(key);
  {
    // The inner scope releases this lock before admit_set() takes bucket locks, so the two kinds
    // are never held together.
    auto& shard = cooldowns_.shard_for(key);
    std::lock_guard lock(shard.mutex);
    if (auto it = shard.entries.find(key); it != shard.entries.end()) {
      if (cooldown_active(it->second, clock_.monotonic_now())) return Admission::Throttled;
      shard.entries.erase(it);
    }
  }
  std::array<Slot, 2> slots;
  std::size_t used = 0;
  if (const BucketConfig* cfg = find_config(policy->upstream_rps, host)) {
    slots[used++] = Slot{&upstream_buckets_.shard_for(host), host, *cfg};
  }
  // Declared outside the `if` because the slot keeps a view into it until admit_set() is done.
  std::string pair;
  if (!policy->principal_upstream_rps.empty()) {
    std::string_view pair_view = pair_key(pair, principal, host);
    if (const BucketConfig* cfg = find_config(policy->principal_upstream_rps, pair_view)) {
      slots[used++] = Slot{&principal_upstream_buckets_.shard_for(pair_view), pair_view, *cfg};
    }
  }
  return admit_set(std::span(slots.data(), used));
}

void QosLimiter::record_upstream_failure(std::span<const std::string> upstream_keys) {
  for (const std::string& raw : upstream_keys) {
    std::shared_ptr<const QosPolicy> policy = policy_.load();
    const CooldownConfig& c = policy->upstream_cooldown;
    const std::string key = ascii_lower(raw);
    const time::MonotonicTime now = clock_.monotonic_now();
    auto& shard = cooldowns_.shard_for(key);
    // Held from the lookup to the write, so that of two failures arriving together the second sees
    // the first and multiplies its length.
    std::lock_guard lock(shard.mutex);
    double next = c.base_seconds;
    if (auto it = shard.entries.find(key); it != shard.entries.end() && cooldown_active(it->second, now)) {
      // Grows from the stored, already capped length. With a multiplier of 2 and a maximum of 60,
      // 32 becomes 64 and is cut to 60.
      next = it->second.seconds * c.multiplier;
    }
    if (next > c.max_seconds) next = c.max_seconds;  // a NaN maximum leaves `next` as it is
    if (next > kMaxWaitSeconds) next = kMaxWaitSeconds;
    // The new length runs from this failure; what was left of the old cooldown is not added.
    shard.entries.insert_or_assign(key, UpstreamCooldown{.seconds = next, .since = now});
  }
}

void QosLimiter::clear_upstream_cooldown(std::string_view upstream) {
  const std::string key = ascii_lower(upstream);
  auto& shard = cooldowns_.shard_for(key);
  std::lock_guard lock(shard.mutex);
  if (auto it = shard.entries.find(key); it != shard.entries.end()) shard.entries.erase(it);
}

bool QosLimiter::cooling_down(std::string_view upstream) {
  const std::string key = ascii_lower(upstream);
  auto& shard = cooldowns_.shard_for(key);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(key);
  return it != shard.entries.end() && cooldown_active(it->second, clock_.monotonic_now());
}

QosPolicy QosLimiter::current_policy() const { return *policy_.load(); }

// Buckets and cooldowns survive the change. A bucket whose entry disappears keeps its tokens and
// is picked up again if the key is configured later.
void QosLimiter::replace_policy(QosPolicy policy) { policy_.store(std::move(policy)); }

std::size_t QosLimiter::bucket_count() {
  // Shards are locked one after another, so the sum is not a single-moment snapshot while calls
  // are running. Cooldowns are not counted.
  return principal_buckets_.size() + principal_connector_buckets_.size() + upstream_buckets_.size() +
         principal_upstream_buckets_.size() + group_buckets_.size();
}

// ---- upstream keys ----------------------------------------------------------------

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upstream_key(std::string_view host, std::optional<std::string_view> port) {
  std::string key(host);
  if (port) {
    key.push_back(':');
    key.append(*port);
  }
  return key;
}

std::string_view upstream_host(std::string_view key) {
  if (key.starts_with('[')) {
    std::size_t close = key.find(']');
    return close == std::string_view::npos ? key : key.substr(0, close + 1);
  }
  std::size_t colon = key.rfind(':');
  // The digits check rejects an empty tail, so "h:443" gives "h" while "host:" and "a:b" come back
  // whole.
  if (colon != std::string_view::npos && all_ascii_digits(key.substr(colon + 1))) return key.substr(0, colon);
  return key;
}

std::optional<std::string> upstream_of_url(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (char c : url.substr(0, scheme_end)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // Cut before the "@" is looked for, so that one in the path or query is not taken for the end of
  // the user part.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so "a:b:1" has the port "b:1", which the digits check below
    // rejects.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return std::nullopt;
  if (port && !port->empty() && !all_ascii_digits(*port)) return std::nullopt;
  // An empty port ("host:") names none.
  if (port && port->empty()) port.reset();
  return ascii_lower(upstream_key(host, port));
}

std::function<void(std::string_view)> clear_cooldown_for_url(std::shared_ptr<QosLimiter> limiter) {
  return [limiter = std::move(limiter)](std::string_view url) {
    // Text that yields no key is ignored.
    if (auto key = upstream_of_url(url)) limiter->clear_upstream_cooldown(*key);
  };
}

}  // namespace zelm::guards
