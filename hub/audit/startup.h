// hub/audit/startup.h: the start-up stages of the audit chain: audit mode
// and hub identity, then the chain store (open, verify, segment head, seal
// key, chain epoch) that makes the `AuditLog`.
//
// The process layer calls open_at_startup() once, in its ordered start-up,
// on the start-up thread before anything appends. Every failure is a
// start-up error chain (base/error.h) for the error report; nothing is ever
// repaired or truncated.
//
// Threads: blocking (files, fsync); start-up only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hub/audit/audit_log.h"
#include "hub/audit/audit_store.h"
#include "hub/config/config.h"

namespace zelm::audit {

inline constexpr std::string_view kHubIdFile = "hub-id";
inline constexpr std::string_view kHubInstanceIdFile = "hub-instance-id";
inline constexpr std::string_view kOpenAuditSink = "open audit sink";
inline constexpr std::string_view kVerifyAuditChain = "verify audit chain";
inline constexpr std::string_view kReadSegmentsHead = "read segments head";
inline constexpr std::string_view kSegmentMaxRecordsZero = "audit.segment_max_records must be > 0";
inline constexpr std::string_view kReadChainEpoch = "read local audit chain epoch";
inline constexpr std::string_view kHubIdentityEvent = "hub identity";
inline constexpr std::string_view kPerInstanceEvent = "per-instance audit chain (active-active)";
inline constexpr std::string_view kStaleSidecarTemporariesEvent = "removed stale seal sidecar temporary files";

// "1", "true", "yes", "on" after trimming white space and folding ASCII
// case; anything else (or none) is false.
[[nodiscard]] bool env_switch_on(std::optional<std::string_view> value);

// Reads an environment variable (none when unset); injectable for tests.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
[[nodiscard]] EnvReader process_env();

// Per-instance mode: `per_instance` of the audit section, or else the
// ZELM_AUDIT_PER_INSTANCE switch.
[[nodiscard]] bool audit_per_instance_enabled(const config::AuditCfg& cfg, const EnvReader& env);

// The hub identity of stage 14; writes hub-id / hub-instance-id in
// `data_dir` when it has to make one. `random32` gives the new number.
// `server.hub_id` is used without surrounding white space, and a blank one
// counts as unset.
// Errors: "mkdir -p <dir>", "persist hub id to <path>", "persist
// per-instance hub id to <path>", each over the system error.
[[nodiscard]] Result<std::string> resolve_hub_id(const config::Config& config, bool per_instance,
                                                 const EnvReader& env,
                                                 const std::function<std::uint32_t()>& random32);

// The per-instance store path: `redb_path` with its file name replaced by
// stem "." safe-id "-" hash8 "." extension.
[[nodiscard]] std::string audit_db_file_name(std::string_view redb_path, std::string_view hub_id);

// "audit signing key must be exactly 32 bytes (<path>)".
[[nodiscard]] Error signing_key_length_error(std::string_view path);

// What verifying the chain found: the state to continue from.
struct VerifiedChain {
  ChainState state;
  std::uint64_t events = 0;
};

// Walks `events` in key order in one read transaction (constant memory),
// checking seq, density and links. Errors (under kVerifyAuditChain):
// "deserialize record at seq=N", "chain corruption: stored seq A but key seq
// B", "chain corruption: expected seq A next, saw B", "chain corruption:
// record N prev_hash=X but previous hash=Y".
[[nodiscard]] Result<VerifiedChain> verify_chain(const AuditStore& store);

// Reads the highest segment and completes `state` (next segment id, first
// unsealed seq). `missing_sidecar` gets each stored segment whose sidecar
// file does not exist. Errors under kReadSegmentsHead.
[[nodiscard]] Result<void> read_segments_head(const AuditStore& store, ChainState& state,
                                              const std::function<void(SealedSegment)>& missing_sidecar,
                                              const std::function<std::string(std::uint64_t)>& sidecar_path);

// Reads chain_epoch from meta, writing 1 when absent. Errors under
// kReadChainEpoch, over the step that failed: "meta read tx", "meta get",
// "meta write tx", "meta insert" or "meta commit".
[[nodiscard]] Result<std::uint64_t> read_or_init_chain_epoch(AuditStore& store);

struct AuditStartup {
  std::shared_ptr<AuditLog> log;
  std::string hub_id;
  bool per_instance = false;
  std::string audit_path;
  std::uint64_t audit_len = 0;
  std::uint64_t chain_epoch = 0;
};

struct StartupOptions {
  EnvReader env = process_env();
  std::function<std::uint32_t()> random32;  // default: secure random
  const time::Clock* clock = &time::system_clock();
  // The ZELM_AUDIT_STDOUT switch; default: read from the process once.
  std::optional<bool> stdout_copy;
};

// Stages 14 and 15 and the audit length: identity, store, verification,
// segment head, seal key, chain epoch; fills the log's hub id, epoch and
// per-instance cells. Store failures are under "open audit sink".
[[nodiscard]] Result<AuditStartup> open_at_startup(const config::Config& config, StartupOptions options = {});

}  // namespace zelm::audit
