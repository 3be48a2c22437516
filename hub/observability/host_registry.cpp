#include "hub/observability/host_registry.h"

#include <algorithm>
#include <utility>

#include "base/json/decode.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "net/runtime/run_blocking.h"

namespace zelm::hostreg {
namespace {

constexpr std::string_view kTarget = "zelm_hub::hostreg";
constexpr std::string_view kLoopStarted = "host heartbeat loop started";
constexpr std::string_view kWriteFailed = "host heartbeat write failed";
constexpr std::string_view kUnparseable = "unparseable host row; skipping (not reaping)";

std::uint64_t unix_secs(const time::Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Result<HostBeat> decode_beat(const json::Value& value) {
  HostBeat beat;
  json::ObjectReader r(value, "struct HostBeat", json::ObjectReader::Unknown::Ignore);
  r.required("hub_id", beat.hub_id);
  r.required("build_sha", beat.build_sha);
  r.required("uptime_secs", beat.uptime_secs);
  r.required("last_seen_unix", beat.last_seen_unix);
  r.optional("inflight", beat.inflight);
  r.optional("rss_bytes", beat.rss_bytes);
  r.optional("cpu_seconds", beat.cpu_seconds);
  r.optional("audit_events", beat.audit_events);
  r.optional("chain_epoch", beat.chain_epoch);
  r.optional("chain_mirrored", beat.chain_mirrored);
  if (auto done = r.finish(); !done) return fail(done.error().message());
  return beat;
}

}  // namespace

std::string encode_beat(const HostBeat& beat) {
  std::string out;
  out.reserve(256);
  out += "{\"hub_id\":";
  json::append_quoted(out, beat.hub_id);
  out += ",\"build_sha\":";
  json::append_quoted(out, beat.build_sha);
  out += ",\"uptime_secs\":";
  json::append_integer(out, beat.uptime_secs);
  out += ",\"last_seen_unix\":";
  json::append_integer(out, beat.last_seen_unix);
  out += ",\"inflight\":";
  json::append_integer(out, beat.inflight);
  out += ",\"rss_bytes\":";
  json::append_integer(out, beat.rss_bytes);
  out += ",\"cpu_seconds\":";
  json::append_double(out, beat.cpu_seconds);
  out += ",\"audit_events\":";
  json::append_integer(out, beat.audit_events);
  out += ",\"chain_epoch\":";
  json::append_integer(out, beat.chain_epoch);
  out += ",\"chain_mirrored\":";
  out += beat.chain_mirrored ? "true" : "false";
  out += '}';
  return out;
}

Result<HostBeat> parse_beat(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error().message());
  return decode_beat(*parsed);
}

Result<std::vector<HostBeat>> list_hosts(store::KvStore& hosts, const time::Clock& clock) {
  auto pairs = hosts.scan(kHostsNamespace);
  if (!pairs) return std::unexpected(pairs.error().error());
  const std::uint64_t now = unix_secs(clock);
  std::vector<HostBeat> live;
  live.reserve(pairs->size());
  for (store::KvPair& pair : *pairs) {
    Result<HostBeat> beat = parse_beat(pair.value);
    if (!beat) {
      log::warn(kTarget, kUnparseable, {{"key", pair.key}, {"error", beat.error().one_line()}});
      continue;
    }
    const std::uint64_t age = beat->last_seen_unix > now ? 0 : now - beat->last_seen_unix;
    if (age > kReapAgeSecs) {
      (void)hosts.remove(kHostsNamespace, pair.key);
      continue;
    }
    live.push_back(std::move(*beat));
  }
  std::sort(live.begin(), live.end(), [](const HostBeat& a, const HostBeat& b) { return a.hub_id < b.hub_id; });
  return live;
}

boost::asio::awaitable<void> heartbeat_loop(std::string hub_id, BeatSource beat, std::shared_ptr<store::KvStore> hosts,
                                            runtime::BlockingPool& pool, BeatSleep sleep) {
  log::info(kTarget, kLoopStarted, {{"hub_id", hub_id}});
  while (true) {
    std::string row = encode_beat(beat());
    auto write = [hosts, &hub_id, &row] { return hosts->put(kHostsNamespace, hub_id, row); };
    store::StoreResult<void> written = co_await runtime::run_blocking(pool, std::move(write));
    if (!written) log::debug(kTarget, kWriteFailed, {{"error", written.error().error().one_line()}});
    bool again = co_await sleep();
    if (!again) co_return;
  }
}

}  // namespace zelm::hostreg
