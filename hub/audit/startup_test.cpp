/*
 * Exercises the way an audit log is brought up: environment switches, the hub id, per-instance
 * file names, leftover temporaries, signing key rules, chain verification and the chain epoch.
 * Each test works in its own scratch directory, and the environment and random source are passed
 * in as functions, so that generated ids are predictable. The corruption tests first write a store
 * by hand, close it, and then run the verifying or opening code on the same path. Failures are
 * checked layer by layer, the outer message first and then its causes going inward.
 */
#include "hub/audit/startup.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <filesystem>
#include <map>
#include <vector>

#include "base/fs/fs.h"
#include "hub/audit/reads.h"
#include "hub/audit/test_support.h"

namespace zelm::audit {
namespace {

using testing::event;
using testing::ScratchDir;

// The returned reader owns the map, so it can outlive the caller's arguments. A name that is
// missing gives nullopt, while a name mapped to an empty string gives that empty string; the code
// under test can tell the two apart.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Only names the paths. The data directory does not exist yet, so a test that plants files there
// before startup has to create it first.
config::Config config_in(const ScratchDir& dir) {
  config::Config c;
  c.paths.data_dir = dir.file("data");
  c.audit.redb_path = dir.file("data/audit.redb");
  return c;
}

// The fixed random value is what makes a generated hub id come out as "hub-00ab12cd" in the tests
// below.
StartupOptions quiet(std::map<std::string, std::string> vars = {}) {
  StartupOptions o;
  o.env = env_of(std::move(vars));
  o.random32 = [] { return 0x00ab12cdu; };
  o.stdout_copy = false;
  return o;
}

TEST(EnvSwitchTest, Table) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // The accepted words are matched after trimming and without regard to case, as " Yes " and
  // "TRUE" show. Near misses such as "y" and "enabled" count as off, and so does an unset
  // variable.
  const Case cases[] = {{"1", true},    {"TRUE", true},  {" Yes ", true}, {"on", true},       {"2", false},
                        {"y", false},   {"", false},     {"enabled", false}, {std::nullopt, false},
                        {"\xff", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(env_switch_on(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt), c.on)
        << c.value.value_or("(unset)");
  }
}

// The steps share one directory and depend on their order: files left by an earlier call are what
// a later call reads.
TEST(HubIdTest, Rules) {
  ScratchDir dir;
  config::Config c = config_in(dir);
  auto r = [] { return 0x00ab12cdu; };
  // Per-instance with ZELM_HUB_ID: taken as is, no file.
  EXPECT_EQ(*resolve_hub_id(c, true, env_of({{"ZELM_HUB_ID", " edge-7 "}}), r), "edge-7");
  EXPECT_FALSE(std::filesystem::exists(dir.file("data/hub-instance-id")));
  // Per-instance with HOSTNAME.
  EXPECT_EQ(*resolve_hub_id(c, true, env_of({{"HOSTNAME", "node-a"}}), r), "hub-node-a");
  // Per-instance without either: a new instance file, kept.
  EXPECT_EQ(*resolve_hub_id(c, true, env_of({}), r), "hub-00ab12cd");
  // The instance file holds the bare eight hex digits, and the "hub-" prefix is added to the
  // result. The hub-id file checked further down stores the whole id, prefix included.
  EXPECT_EQ(*fs::read_file(dir.file("data/hub-instance-id")), "00ab12cd\n");
  // This generator would give "hub-00000001", so getting the old id back proves that it came from
  // the file.
  EXPECT_EQ(*resolve_hub_id(c, true, env_of({}), [] { return 1u; }), "hub-00ab12cd");
  // Shared mode ignores ZELM_HUB_ID; the hub-id file decides and is kept.
  EXPECT_EQ(*resolve_hub_id(c, false, env_of({{"ZELM_HUB_ID", "x"}}), r), "hub-00ab12cd");
  EXPECT_EQ(*fs::read_file(dir.file("data/hub-id")), "hub-00ab12cd\n");
  EXPECT_EQ(*resolve_hub_id(c, false, env_of({}), [] { return 2u; }), "hub-00ab12cd");
  // A blank file is replaced.
  ASSERT_TRUE(fs::write_file_atomic(dir.file("data/hub-id"), "  \n"));
  // Two spaces and a newline count as no id. The new one is made from the generator's 2, padded to
  // eight hex digits.
  EXPECT_EQ(*resolve_hub_id(c, false, env_of({}), [] { return 2u; }), "hub-00000002");
  // A configured id wins.
  c.server.hub_id = "fixed";
  EXPECT_EQ(*resolve_hub_id(c, false, env_of({}), r), "fixed");
}

TEST(AuditDbFileNameTest, Table) {
  // The suffix hashes the id as given, before the space turns into an underscore. Ids that look
  // alike after that replacement, such as "hub-node a" and "hub-node_a", therefore still get
  // different file names.
  std::string h = crypto::blake3_hex(std::string_view("hub-node a")).substr(0, 8);
  EXPECT_EQ(audit_db_file_name("/d/audit.redb", "hub-node a"), "/d/audit.hub-node_a-" + h + ".redb");
  std::string h2 = crypto::blake3_hex(std::string_view("x")).substr(0, 8);
  EXPECT_EQ(audit_db_file_name("/d/audit", "x"), "/d/audit.x-" + h2 + ".redb");
  // An extension already present is kept, whereas the path without one above gets ".redb".
  EXPECT_EQ(audit_db_file_name("chain.db", "x"), "chain.x-" + h2 + ".db");
}

TEST(OpenAtStartupTest, EmptyStore) {
  ScratchDir dir;
  // Nothing has created the data directory at this point, so this also covers startup making it.
  auto opened = open_at_startup(config_in(dir), quiet());
  ASSERT_TRUE(opened) << opened.error().report();
  EXPECT_EQ(opened->audit_len, 0u);
  EXPECT_EQ(opened->chain_epoch, 1u);
  EXPECT_EQ(opened->hub_id, "hub-00ab12cd");
  EXPECT_EQ(*opened->log->hub_id(), "hub-00ab12cd");
  EXPECT_EQ(opened->log->next_seq(), 1u);
  auto seq = opened->log->append_wait(event("x"));
  ASSERT_TRUE(seq);
  auto rows = read_range(*opened->log, 1, 1, 1);
  // The closing brace in the searched text pins the position too: hub_id is directly followed by
  // chain_epoch, which is the last member of its object.
  EXPECT_NE(rows->at(0).find("\"hub_id\":\"hub-00ab12cd\",\"chain_epoch\":1}"), std::string::npos) << rows->at(0);
}

TEST(OpenAtStartupTest, RemovesOnlyThisStoresSidecarTemporaries) {
  ScratchDir dir;
  ASSERT_TRUE(fs::create_directories(dir.file("data")));
  // The second name has nothing after "tmp-" and a segment id of two digits; both still match.
  const std::vector<std::string> stale = {".audit.redb.seg-3.seal.tmp-4242-0-1a2b", ".audit.redb.seg-10.seal.tmp-"};
  const std::vector<std::string> kept = {
      "audit.redb.seg-3.seal",                    // a sidecar
      ".other.redb.seg-1.seal.tmp-1-0-1",         // another store's
      ".audit.redb.seg-.seal.tmp-1",              // no segment id
      ".audit.redb.seg-1x.seal.tmp-1",            // not a segment id
      ".audit.redb.tmp-1-0-1",                    // not a sidecar's
      "audit.redb.seg-1.seal.tmp-1",              // not hidden
      ".audit.redb.seg-1.seal.tmpx",              // not a temporary
  };
  for (const std::string& name : stale) ASSERT_TRUE(fs::write_file_atomic(dir.file("data/" + name), "{"));
  for (const std::string& name : kept) ASSERT_TRUE(fs::write_file_atomic(dir.file("data/" + name), "{"));
  // Only regular files go: a directory and a link of that name stay.
  std::filesystem::create_directory(dir.file("data/.audit.redb.seg-4.seal.tmp-dir"));
  // The link points at an existing regular file, so a check that followed links would take it for
  // one and delete it.
  std::filesystem::create_symlink(dir.file("data/audit.redb.seg-3.seal"), dir.file("data/.audit.redb.seg-5.seal.tmp-l"));

  auto opened = open_at_startup(config_in(dir), quiet());
  ASSERT_TRUE(opened) << opened.error().report();
  for (const std::string& name : stale) EXPECT_FALSE(std::filesystem::exists(dir.file("data/" + name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(dir.file("data/" + name))) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("data/.audit.redb.seg-4.seal.tmp-dir")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("data/.audit.redb.seg-5.seal.tmp-l")));
  opened->log->shutdown();
  // Startup has already removed both stale files, and the directory and the link are not counted,
  // so a second pass reports zero.
  EXPECT_EQ(remove_stale_sidecar_temporaries(dir.file("data/audit.redb")), 0u);
}

TEST(OpenAtStartupTest, PerInstancePath) {
  ScratchDir dir;
  auto opened = open_at_startup(config_in(dir), quiet({{"ZELM_AUDIT_PER_INSTANCE", " Yes "}, {"ZELM_HUB_ID", "e"}}));
  ASSERT_TRUE(opened) << opened.error().report();
  EXPECT_TRUE(opened->per_instance);
  // The expected path comes from the function itself: this checks that startup uses it with the
  // right id, while the exact format is pinned by the table test above.
  EXPECT_EQ(opened->audit_path, audit_db_file_name(dir.file("data/audit.redb"), "e"));
  EXPECT_TRUE(opened->log->per_instance());
}

// One config is taken through three states: a key one byte short, a proper key with a zero segment
// limit, and finally both valid.
TEST(OpenAtStartupTest, SigningKeyRules) {
  ScratchDir dir;
  config::Config c = config_in(dir);
  ASSERT_TRUE(fs::create_directories(dir.file("data")));
  c.audit.signing_key_path = dir.file("k");
  ASSERT_TRUE(fs::write_file_atomic(dir.file("k"), std::string(31, 'k')));
  auto short_key = open_at_startup(c, quiet());
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "open audit sink");
  EXPECT_EQ(short_key.error().causes().at(0), "audit signing key must be exactly 32 bytes (" + dir.file("k") + ")");

  ASSERT_TRUE(fs::write_file_atomic(dir.file("k"), std::string(32, 'k')));
  c.audit.segment_max_records = 0;
  auto zero = open_at_startup(c, quiet());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().causes().at(0), "audit.segment_max_records must be > 0");

  c.audit.segment_max_records = 2;
  auto ok = open_at_startup(c, quiet());
  ASSERT_TRUE(ok) << ok.error().report();
  // An Ed25519 public key has 32 bytes, hence 64 hex digits.
  EXPECT_EQ(ok->log->pubkey_hex()->size(), 64u);
}

// Together with the test above, this pins that a zero limit is refused only when a signing key is
// configured.
TEST(OpenAtStartupTest, ZeroSegmentMaxWithoutKeyIsFine) {
  ScratchDir dir;
  config::Config c = config_in(dir);
  c.audit.segment_max_records = 0;
  EXPECT_TRUE(open_at_startup(c, quiet()));
}

// Writes rows straight into a fresh store.
void write_rows(const std::string& path, const std::vector<std::pair<std::uint64_t, std::string>>& rows) {
  // A failing ASSERT returns from this helper alone, and the calling test goes on. The store is
  // closed on return, which lets the caller open the path again.
  auto store = AuditStore::open(path);
  ASSERT_TRUE(store);
  auto w = (*store)->begin_write("w");
  ASSERT_TRUE(w);
  // The key is given apart from the seq inside the text, and neither is checked against the other
  // here, so a case can make them disagree.
  for (const auto& [k, v] : rows) ASSERT_TRUE(w->put_event(k, v, "put"));
  ASSERT_TRUE(w->commit("c"));
}

// Everything but the seq and the link is fixed, so equal arguments give equal text and the
// expected hashes can be computed in the test.
std::string row(std::uint64_t seq, const std::string& prev) {
  StoredEvent e;
  e.seq = seq;
  e.timestamp_ms = 1;
  e.kind = "Ingress";
  e.fields.principal = "p";
  e.prev_hash_hex = prev;
  return serialize_event(e);
}

TEST(VerifyChainTest, CorruptionMessagesNameTheSeq) {
  ScratchDir dir;
  // Each link is the BLAKE3 hash of the preceding row's exact text, and the first row links to the
  // zero hash.
  std::string r1 = row(1, zero_hash_hex());
  std::string r2 = row(2, crypto::blake3_hex(r1));
  std::string r3 = row(3, crypto::blake3_hex(r2));
  std::string r4 = row(4, crypto::blake3_hex(r3));
  struct Case {
    std::vector<std::pair<std::uint64_t, std::string>> rows;
    std::string error;
  };
  std::string flipped = r2;
  // find gives the opening quote, so one further is the letter. The JSON stays valid and only the
  // hash of the row changes.
  flipped[flipped.find("\"p\"") + 1] = 'q';  // one byte of event 2 changed
  // A changed record is noticed at its successor, which is why altering event 2 is reported for
  // record 3. In the gap case and the key mismatch case the link is wrong as well, yet the seq
  // error is expected, so the seq checks must run before the hash comparison.
  const Case cases[] = {
      {{{1, r1}, {2, r2}, {3, r3}}, ""},
      {{{1, r1}, {2, row(2, std::string(64, 'a'))}},
       "chain corruption: record 2 prev_hash=" + std::string(64, 'a') + " but previous hash=" + crypto::blake3_hex(r1)},
      {{{1, r1}, {2, r2}, {4, r4}}, "chain corruption: expected seq 3 next, saw 4"},
      {{{1, r1}, {2, r3}}, "chain corruption: stored seq 3 but key seq 2"},
      {{{1, r1}, {2, flipped}, {3, r3}},
       "chain corruption: record 3 prev_hash=" + crypto::blake3_hex(r2) + " but previous hash=" +
           crypto::blake3_hex(flipped)},
      {{{1, "{nope"}}, "deserialize record at seq=1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A file per case, because a shared one would still hold the rows of the case before.
    std::string path = dir.file("s" + std::to_string(n++) + ".redb");
    write_rows(path, c.rows);
    auto store = AuditStore::open(path);
    ASSERT_TRUE(store);
    auto v = verify_chain(**store);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error().one_line();
      continue;
    }
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error().message(), "verify audit chain");
    EXPECT_EQ(v.error().causes().at(0), c.error);
  }
}

TEST(VerifyChainTest, CorruptedByteStopsStartup) {
  ScratchDir dir;
  config::Config c = config_in(dir);
  {
    // The enclosing block ends the log's life, so the store is closed before it is edited by hand.
    auto opened = open_at_startup(c, quiet());
    ASSERT_TRUE(opened);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(opened->log->append_wait(event("message " + std::to_string(i))));
  }
  {
    auto store = AuditStore::open(c.audit.redb_path);
    auto reader = (*store)->begin_read("r");
    std::string bytes(**reader->event(3, "get"));
    // Message 2 was the third append, hence seq 3. Offset 8 is the digit after "message ", so the
    // text becomes "message 9" and the break shows at record 4.
    bytes[bytes.find("message 2") + 8] = '9';
    auto w = (*store)->begin_write("w");
    ASSERT_TRUE(w->put_event(3, bytes, "put"));
    ASSERT_TRUE(w->commit("c"));
  }
  auto reopened = open_at_startup(c, quiet());
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message(), "open audit sink");
  EXPECT_EQ(reopened.error().causes().at(0), "verify audit chain");
  EXPECT_TRUE(reopened.error().causes().at(1).starts_with("chain corruption: record 4 prev_hash="))
      << reopened.error().report();
}

// Puts raw bytes under a meta key, past the store's own checks.
void put_raw_meta(const std::string& path, std::string_view key, std::string_view bytes) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  // LMDB wants the number of named tables set before the environment is opened. MDB_NOSUBDIR below
  // makes the path the data file itself instead of a directory.
  ASSERT_EQ(mdb_env_set_maxdbs(env, 8), 0);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi = 0;
  // Without MDB_CREATE the table must already exist, so the store has to have been opened once
  // before this helper runs.
  ASSERT_EQ(mdb_dbi_open(txn, std::string(kMetaTable).c_str(), 0, &dbi), 0);
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{bytes.size(), const_cast<char*>(bytes.data())};
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  // LMDB must not have one file open twice in a process, so the environment is closed before the
  // test opens the store again.
  mdb_env_close(env);
}

TEST(ChainEpochTest, ReadOrFirstWritten) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // raw meta bytes; none: a fresh store
    std::optional<std::uint64_t> epoch;
    std::vector<std::string> causes;    // of a failure, outermost first
  };
  // The stored number is little-endian: a first byte of 7 followed by seven zeros reads as 7. The
  // explicit length 8 is needed because a plain C string would end at the first zero byte.
  const Case cases[] = {
      {"fresh", std::nullopt, 1, {}},
      {"stored", std::string("\x07\0\0\0\0\0\0\0", 8), 7, {}},
      {"short value", std::string("abc"), std::nullopt, {"meta get", "meta value is not an 8-byte number"}},
  };
  for (const Case& c : cases) {
    std::string path = dir.file(c.name + ".redb");
    // Opening and dropping the store creates the meta table that put_raw_meta relies on.
    ASSERT_TRUE(AuditStore::open(path)) << c.name;
    if (c.stored) put_raw_meta(path, kChainEpochKey, *c.stored);
    auto store = AuditStore::open(path);
    ASSERT_TRUE(store) << c.name;
    // For the short value, the second pass also shows that the first one left the bad bytes in
    // place and did not write a new epoch over them.
    for (int again = 0; again < 2; ++again) {  // a second start reads what the first left
      auto epoch = read_or_init_chain_epoch(**store);
      if (!c.epoch) {
        ASSERT_FALSE(epoch) << c.name;
        EXPECT_EQ(epoch.error().message(), kReadChainEpoch) << c.name;
        EXPECT_EQ(epoch.error().causes(), c.causes) << epoch.error().report();
        continue;
      }
      ASSERT_TRUE(epoch) << c.name << ": " << epoch.error().one_line();
      EXPECT_EQ(*epoch, *c.epoch) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelm::audit
