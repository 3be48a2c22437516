/*
 * Polls the stored registry version and has the snapshot reinstalled when it differs from the
 * installed one. The loop awaits one tick, then the sleep it was given, so the period and the stop
 * signal both belong to the caller.
 */
#include "hub/registry/refresh.h"

#include <charconv>

#include "base/log/log.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "net/runtime/run_blocking.h"

namespace zelm::registry {

std::uint64_t refresh_interval(const config::EnvLookup& env) {
  auto raw = env(kRefreshVar);
  if (!raw || !text::is_valid_utf8(*raw)) return kDefaultRefreshSecs;
  std::string_view value = text::trim_ascii_space(*raw);
  // from_chars accepts no plus sign, so one is taken off here: "+7" gives 7, while "++7" still
  // starts with a plus and falls back to 5.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return kDefaultRefreshSecs;
  std::uint64_t secs = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  // from_chars succeeds on a numeric prefix. For "12x" it stops at the x, and only the end check
  // turns that into the default.
  if (ec != std::errc() || end != value.data() + value.size()) return kDefaultRefreshSecs;
  return secs;
}

boost::asio::awaitable<void> refresh_tick(RegistryState& state, runtime::BlockingPool& pool, const Installer& install) {
  std::shared_ptr<RegistryStore> store = state.store;
  // The closure owns a reference to the store, which keeps it alive while the read runs on the
  // pool.
  auto read = [store] { return load_version(*store->kv()); };
  auto stored = co_await runtime::run_blocking(pool, std::move(read));
  if (!stored) {
    log::warn(kLogTarget, kRefreshFailed, {{"error", stored.error().one_line()}});
    co_return;
  }
  const std::uint64_t installed = state.installed_version.load();
  // Tests for a difference, not for growth, so a stored version that went down also leads to a
  // reinstall.
  if (*stored == installed) co_return;
  const std::uint64_t known = store->version();
  store->set_version(*stored);
  // Named: g++ 12 mishandles an awaitable returned by a call inside co_await.
  boost::asio::awaitable<Result<SnapshotSummary>> installing = install();
  auto summary = co_await std::move(installing);
  if (!summary) {
    store->set_version(known);
    log::warn(kLogTarget, kRefreshFailed, {{"error", summary.error().one_line()}});
    co_return;
  }
  log::info(kLogTarget, kRefreshReinstalled,
            {{"from", installed},
             {"to", *stored},
             {"installed", summary->version},
             {"backends", summary->counts.backends},
             {"connectors", summary->counts.connectors}});
}

boost::asio::awaitable<void> refresh_loop(std::shared_ptr<RegistryState> state, runtime::BlockingPool& pool,
                                          Installer install, RefreshSleep sleep) {
  while (true) {
    co_await refresh_tick(*state, pool, install);
    boost::asio::awaitable<bool> wait = sleep();
    if (!co_await std::move(wait)) co_return;
  }
}

}  // namespace zelm::registry
