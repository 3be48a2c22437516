/*
 * Drives the periodic refresh as a plain loop of sleep and cycle, with the sleep passed in by the
 * caller. A cycle awaits its steps one after another, and a failed reload ends in a log line
 * instead of an early return. The loop keeps its own copy of the targets, so the tables outlive
 * each cycle it awaits.
 */
#include "hub/process/coherence_poller.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "net/runtime/run_blocking.h"

namespace zelm::process {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zelm_hub";

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  // `as_tuple` delivers a cancelled wait as an error code instead of an exception, which lets the
  // next line answer false.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// A view rebuild lists its store: on the blocking pool when there is one.
template <class Catalog>
asio::awaitable<void> rebuild_view(std::shared_ptr<Catalog> catalog, runtime::BlockingPool* blocking) {
  if (!catalog) co_return;
  // Holds its own reference, so the catalog stays alive while a pool thread rebuilds it.
  auto job = [catalog] { catalog->rebuild(); };
  if (blocking == nullptr) {
    job();
    co_return;
  }
  co_await runtime::run_blocking(*blocking, std::move(job));
}

}  // namespace

asio::awaitable<void> coherence_cycle(const CoherenceTargets& targets) {
  if (targets.blocklist) {
    Result<void> reloaded = co_await targets.blocklist->reload();
    if (!reloaded) log::warn(kTarget, kBlocklistRefreshFailed, {{"error", reloaded.error().one_line()}});
  }
  if (targets.directory) {
    Result<void> reloaded = co_await targets.directory->reload();
    if (!reloaded) log::warn(kTarget, kDirectoryRefreshFailed, {{"error", reloaded.error().one_line()}});
  }
  co_await rebuild_view(targets.agents, targets.blocking);
  co_await rebuild_view(targets.knowledge_bases, targets.blocking);
}

asio::awaitable<void> coherence_refresh_loop(CoherenceTargets targets, CoherenceSleep sleep) {
  while (true) {
    asio::awaitable<bool> wait = sleep();
    if (!co_await std::move(wait)) co_return;
    co_await coherence_cycle(targets);
  }
}

CoherenceSleep steady_sleep(std::chrono::steady_clock::duration interval) {
  return [interval] { return sleep_for(interval); };
}

}  // namespace zelm::process
