// hub/store/mem_kv.h: `MemKv`, the in-memory `KvStore`.
//
// Ordered maps (namespace -> key -> value, byte-wise order) behind one
// mutex, "memkv lock". Every operation, a whole put_batch included, holds
// the mutex for its in-memory work only and is atomic with respect to every
// other operation. Nothing is durable; contents end with the object.
//
// In ordinary use no operation fails. For tests the store has failure
// knobs: `fail_nth(n)` makes the n-th operation from now fail with an
// Unavailable error and no effect, so every I/O path of a caller can be run
// through a "fail the Nth operation" loop. Knobs are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "hub/store/kv_store.h"

namespace zelm::store {

// The text of an injected failure.
inline constexpr std::string_view kInjectedFailure = "injected failure";

class MemKv final : public KvStore {
 public:
  MemKv() = default;

  [[nodiscard]] std::string debug_string() const override;
  [[nodiscard]] StoreResult<void> ensure_namespace(std::string_view ns) override;
  [[nodiscard]] StoreResult<std::optional<Bytes>> get(std::string_view ns,
                                                      std::string_view key) override;
  [[nodiscard]] StoreResult<void> put(std::string_view ns, std::string_view key,
                                      std::string_view value) override;
  [[nodiscard]] StoreResult<bool> remove(std::string_view ns, std::string_view key) override;
  [[nodiscard]] StoreResult<std::vector<KvPair>> scan(std::string_view ns) override;
  [[nodiscard]] StoreResult<void> put_batch(std::span<const KvEntry> entries) override;
  [[nodiscard]] StoreResult<bool> put_batch_if(std::span<const KvExpect> expect,
                                               std::span<const KvEntry> entries) override;

  // Failure knob: the `n`-th operation counted from this call (1 = the next
  // one) fails, with no effect, under its usual step context. 0 disarms.
  void fail_nth(std::uint64_t n);
  // Failure knob: every operation from now on fails until cleared (a store
  // that has gone away).
  void fail_all(bool on);
  // Number of operations attempted since construction (failed ones too).
  [[nodiscard]] std::uint64_t operations() const { return operations_.load(); }

 private:
  using Namespace = std::map<std::string, Bytes, std::less<>>;

  // put and put_batch: every entry under one hold of the mutex.
  // `expect` is checked under the same hold; false when one fails.
  [[nodiscard]] StoreResult<bool> write_entries(std::span<const KvExpect> expect,
                                                std::span<const KvEntry> entries, std::string_view step);
  // Counts the operation and answers the injected failure, if any.
  [[nodiscard]] StoreResult<void> next_operation(std::string_view step);

  mutable std::mutex mutex_;  // "memkv lock"
  std::map<std::string, Namespace, std::less<>> inner_;  // GUARDED_BY(mutex_)

  std::atomic<std::uint64_t> operations_{0};
  std::atomic<std::uint64_t> fail_at_{0};  // absolute operation number, 0 = none
  std::atomic<bool> fail_all_{false};
};

// A new, empty memory store.
[[nodiscard]] std::shared_ptr<MemKv> make_memory_store();

}  // namespace zelm::store
