#include "hub/audit/startup.h"

#include "base/text/trim.h"
#include "base/text/unicode.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "hub/audit/records.h"

namespace zelm::audit {
namespace {

constexpr std::string_view kTarget = "zelm_hub::main";
constexpr std::size_t kSigningKeyLen = 32;
constexpr std::uint64_t kMaxIdFileBytes = 4096;

using text::trim_ascii_space;

// A set, non-blank, UTF-8 environment value, trimmed.
std::optional<std::string> env_value(const EnvReader& env, std::string_view name) {
  std::optional<std::string> raw = env(name);
  if (!raw || !text::is_valid_utf8(*raw)) return std::nullopt;
  std::string_view t = trim_ascii_space(*raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string hex8(std::uint32_t v) {
  std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                    static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return crypto::hex_encode(bytes);
}

std::uint32_t secure_random32() {
  std::array<std::uint8_t, 4> bytes{};
  if (!crypto::random_bytes(bytes)) std::abort();  // no entropy: nothing sound to fall back to
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         bytes[3];
}

std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

// The trimmed content of an identity file, or none when unreadable or blank.
std::optional<std::string> read_identity(const std::string& path) {
  auto content = fs::read_file(path, kMaxIdFileBytes);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  std::string_view t = trim_ascii_space(*content);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<void> persist_identity(const std::string& data_dir, std::string_view file, const std::string& id,
                              std::string_view persist_context) {
  if (auto made = fs::create_directories(data_dir, 0777); !made) {
    return std::unexpected(Error("mkdir -p " + data_dir).caused_by(made.error().detail));
  }
  std::string path = join_path(data_dir, file);
  if (auto written = fs::write_file_atomic(path, id + "\n", 0644); !written) {
    return std::unexpected(Error(std::string(persist_context) + path).caused_by(written.error().detail));
  }
  return {};
}


Error from_audit(AuditError e) { return e.error(); }

// `server.hub_id` without surrounding white space; blank counts as unset.
std::optional<std::string> configured_hub_id(const config::Config& config) {
  if (!config.server.hub_id) return std::nullopt;
  std::string_view t = text::trim_unicode_space(*config.server.hub_id);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

bool env_switch_on(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return false;
  std::string v(trim_ascii_space(*value));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

EnvReader process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

bool audit_per_instance_enabled(const config::AuditCfg& cfg, const EnvReader& env) {
  if (cfg.per_instance) return true;
  std::optional<std::string> v = env("ZELM_AUDIT_PER_INSTANCE");
  return v && env_switch_on(*v);
}

Result<std::string> resolve_hub_id(const config::Config& config, bool per_instance, const EnvReader& env,
                                   const std::function<std::uint32_t()>& random32) {
  const std::string& data_dir = config.paths.data_dir;
  auto rnd = [&] { return random32 ? random32() : secure_random32(); };
  const std::optional<std::string> configured = configured_hub_id(config);
  if (per_instance) {
    if (auto id = env_value(env, "ZELM_HUB_ID")) return *id;
    std::string base = configured.value_or("hub");
    if (auto host = env_value(env, "HOSTNAME")) return base + "-" + *host;
    std::string path = join_path(data_dir, kHubInstanceIdFile);
    if (auto instance = read_identity(path)) return base + "-" + *instance;
    std::string instance = hex8(rnd());
    if (auto saved = persist_identity(data_dir, kHubInstanceIdFile, instance, "persist per-instance hub id to ");
        !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    return base + "-" + instance;
  }
  if (configured) return *configured;
  std::string path = join_path(data_dir, kHubIdFile);
  if (auto id = read_identity(path)) return *id;
  std::string id = "hub-" + hex8(rnd());
  if (auto saved = persist_identity(data_dir, kHubIdFile, id, "persist hub id to "); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return id;
}

std::string audit_db_file_name(std::string_view redb_path, std::string_view hub_id) {
  std::size_t slash = redb_path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : redb_path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? redb_path : redb_path.substr(slash + 1);
  std::string_view stem = name;
  std::string_view ext;
  // A leading dot starts a hidden name, not an extension.
  if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  if (name == "..") stem = {};
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "audit";
  if (ext.empty() || !text::is_valid_utf8(ext)) ext = "redb";
  std::string safe(hub_id);
  for (char& c : safe) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) c = '_';
  }
  // Multi-byte characters collapse to one "_" each.
  std::string collapsed;
  for (std::size_t i = 0; i < hub_id.size();) {
    unsigned char c = static_cast<unsigned char>(hub_id[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    collapsed.push_back(len == 1 ? safe[i] : '_');
    i += len;
  }
  std::string hash = crypto::blake3_hex(hub_id).substr(0, 8);
  return std::string(dir) + std::string(stem) + "." + collapsed + "-" + hash + "." + std::string(ext);
}

Error signing_key_length_error(std::string_view path) {
  return Error("audit signing key must be exactly " + std::to_string(kSigningKeyLen) + " bytes (" +
               text::utf8_lossy(path) + ")");
}

Result<VerifiedChain> verify_chain(const AuditStore& store) {
  auto reader = store.begin_read("begin read tx");
  if (!reader) return std::unexpected(from_audit(std::move(reader.error())).context(std::string(kVerifyAuditChain)));
  VerifiedChain out;
  std::uint64_t prev_seq = 0;
  std::string prev_hex = zero_hash_hex();
  ChainHash prev_hash{};
  std::optional<Error> failure;
  auto walked = reader->for_each_event(
      0, UINT64_MAX,
      [&](std::uint64_t key, std::string_view bytes) {
        auto event = decode_stored_event(bytes);
        if (!event) {
          failure = Error("deserialize record at seq=" + std::to_string(key)).caused_by(event.error().message());
          return false;
        }
        if (event->seq != key) {
          failure = Error("chain corruption: stored seq " + std::to_string(event->seq) + " but key seq " +
                          std::to_string(key));
          return false;
        }
        if (key != prev_seq + 1) {
          failure = Error("chain corruption: expected seq " + std::to_string(prev_seq + 1) + " next, saw " +
                          std::to_string(event->seq));
          return false;
        }
        if (event->prev_hash_hex != prev_hex) {
          failure = Error("chain corruption: record " + std::to_string(event->seq) +
                          " prev_hash=" + event->prev_hash_hex + " but previous hash=" + prev_hex);
          return false;
        }
        prev_hash = chain_hash(bytes);
        prev_hex = hex32(prev_hash);
        prev_seq = key;
        ++out.events;
        return true;
      },
      "iter events", "read entry");
  if (!walked) return std::unexpected(from_audit(std::move(walked.error())).context(std::string(kVerifyAuditChain)));
  if (failure) return std::unexpected(std::move(*failure).context(std::string(kVerifyAuditChain)));
  out.state.last_hash = prev_hash;
  out.state.next_seq = prev_seq + 1;
  return out;
}

Result<void> read_segments_head(const AuditStore& store, ChainState& state,
                                const std::function<void(SealedSegment)>& missing_sidecar,
                                const std::function<std::string(std::uint64_t)>& sidecar_path) {
  auto reader = store.begin_read("read tx");
  if (!reader) return std::unexpected(from_audit(std::move(reader.error())).context(std::string(kReadSegmentsHead)));
  std::optional<SealedSegment> head;
  std::optional<Error> failure;
  auto walked = reader->for_each_segment(
      [&](std::uint64_t, std::string_view bytes) {
        auto segment = decode_sealed_segment(bytes);
        if (!segment) {
          failure = Error("parse SealedSegment").caused_by(segment.error().message());
          return false;
        }
        struct stat st{};
        if (missing_sidecar && ::stat(sidecar_path(segment->segment_id).c_str(), &st) != 0) missing_sidecar(*segment);
        head = std::move(*segment);
        return true;
      },
      "iter segments", "read segment entry");
  if (!walked) return std::unexpected(from_audit(std::move(walked.error())).context(std::string(kReadSegmentsHead)));
  if (failure) return std::unexpected(std::move(*failure).context(std::string(kReadSegmentsHead)));
  if (head) {
    state.next_segment_id = head->segment_id == UINT64_MAX ? UINT64_MAX : head->segment_id + 1;
    state.segment_start = head->last_seq == UINT64_MAX ? state.next_seq : head->last_seq + 1;
    if (state.segment_start == 0) state.segment_start = 1;
  }
  return {};
}

Result<std::uint64_t> read_or_init_chain_epoch(AuditStore& store) {
  auto wrap = [](AuditError e) { return std::unexpected(e.error().context(std::string(kReadChainEpoch))); };
  {
    auto reader = store.begin_read("meta read tx");
    if (!reader) return wrap(std::move(reader.error()));
    auto epoch = reader->meta(kChainEpochKey, "meta get");
    if (!epoch) return wrap(std::move(epoch.error()));
    if (*epoch) return **epoch;
  }
  auto writer = store.begin_write("meta write tx");
  if (!writer) return wrap(std::move(writer.error()));
  if (auto put = writer->put_meta(kChainEpochKey, 1, "meta insert"); !put) return wrap(std::move(put.error()));
  if (auto done = writer->commit("meta commit"); !done) return wrap(std::move(done.error()));
  return std::uint64_t{1};
}

namespace {

Result<std::optional<SigningKey>> load_signing_key(const config::AuditCfg& cfg) {
  if (!cfg.signing_key_path) return std::optional<SigningKey>();
  const std::string& path = *cfg.signing_key_path;
  auto content = fs::read_file(path, 1 << 20);
  if (!content) {
    return std::unexpected(Error("read audit signing key " + text::utf8_lossy(path)).caused_by(content.error().detail));
  }
  if (content->size() != kSigningKeyLen) return std::unexpected(signing_key_length_error(path));
  if (cfg.segment_max_records == 0) return std::unexpected(Error(std::string(kSegmentMaxRecordsZero)));
  SigningKey key;
  std::copy(content->begin(), content->end(), key.seed.begin());
  std::fill(content->begin(), content->end(), '\0');
  auto pub = crypto::ed25519_public_key(key.seed);
  if (!pub) return std::unexpected(Error("derive audit signing key").caused_by(pub.error().message));
  key.pubkey_hex = crypto::hex_encode(*pub);
  return std::optional<SigningKey>(std::move(key));
}

}  // namespace

Result<AuditStartup> open_at_startup(const config::Config& config, StartupOptions options) {
  AuditStartup out;
  out.per_instance = audit_per_instance_enabled(config.audit, options.env);
  auto hub_id = resolve_hub_id(config, out.per_instance, options.env, options.random32);
  if (!hub_id) return std::unexpected(std::move(hub_id.error()));
  out.hub_id = std::move(*hub_id);
  log::info(kTarget, kHubIdentityEvent, {{"hub_id", out.hub_id}, {"per_instance", out.per_instance}});
  out.audit_path = out.per_instance ? audit_db_file_name(config.audit.redb_path, out.hub_id) : config.audit.redb_path;
  if (out.per_instance) log::info(kTarget, kPerInstanceEvent, {{"audit_path", out.audit_path}});

  auto sink_error = [](Error e) { return std::unexpected(std::move(e).context(std::string(kOpenAuditSink))); };
  std::string dir = fs::parent_path(out.audit_path);
  if (!dir.empty()) {
    if (auto made = fs::create_directories(dir, 0777); !made) {
      return sink_error(Error("mkdir -p " + dir).caused_by(made.error().detail));
    }
  }
  auto store = AuditStore::open(out.audit_path);
  if (!store) return sink_error(store.error().error());
  // The store's lock is held now: a sidecar temporary of this store can
  // only be left by a process that died writing it.
  if (std::uint64_t removed = remove_stale_sidecar_temporaries(out.audit_path); removed > 0) {
    log::info(kTarget, kStaleSidecarTemporariesEvent, {{"removed", removed}, {"audit_path", out.audit_path}});
  }
  auto verified = verify_chain(**store);
  if (!verified) return sink_error(std::move(verified.error()));
  ChainState state = verified->state;
  std::vector<SealedSegment> missing;
  auto sidecar_of = [&](std::uint64_t id) { return sidecar_file_path(out.audit_path, id); };
  if (auto head = read_segments_head(**store, state, [&](SealedSegment s) { missing.push_back(std::move(s)); },
                                     sidecar_of);
      !head) {
    return sink_error(std::move(head.error()));
  }
  auto key = load_signing_key(config.audit);
  if (!key) return sink_error(std::move(key.error()));
  auto epoch = read_or_init_chain_epoch(**store);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  out.chain_epoch = *epoch;

  AuditLogOptions log_options;
  log_options.segment_max_records = config.audit.segment_max_records;
  log_options.signing = std::move(*key);
  log_options.clock = options.clock;
  log_options.stdout_copy = options.stdout_copy.value_or(stdout_mirror_enabled());
  log_options.inline_commit = inline_commit_enabled();
  out.log = AuditLog::start(std::move(*store), state, std::move(log_options));
  for (auto& s : missing) out.log->add_pending_sidecar(std::move(s));
  out.audit_len = out.log->next_seq() - 1;
  out.log->set_hub_id(out.hub_id);
  out.log->set_per_instance(out.per_instance);
  out.log->set_chain_epoch(out.chain_epoch);
  return out;
}

}  // namespace zelm::audit
