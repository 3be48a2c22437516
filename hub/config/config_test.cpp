/*
 * Checks the configuration reader at two levels. The table rows and value tests pass TOML text to
 * read, which yields a Config or an error with a reason and a key path; the loader tests go
 * through load_config_text or read_config_file, whose error has a code and a finished message with
 * the position in the file. Most inputs come from document, which writes a small valid file where
 * a named section can be replaced, or dropped with "-", and further text added at the end, so a
 * row shows just its fault. Messages are mostly compared in full, so a changed wording in the
 * reader means a change here too.
 */
#include "hub/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "hub/config/deserialize.h"
#include "hub/config/test_support.h"

namespace zelm::config {
namespace {

using testing::document;
using testing::read;

// ---- Refusals: one row per fault, the reason and the key path it names ----

struct Refusal {
  // The whole TOML text given to read, not a fragment. Apart from the fault under test it should
  // be valid, or an earlier fault in the file would be reported in its place.
  std::string text;
  // The expected reason without file name, line or column; those are added by the loader and have
  // their own tests below.
  std::string reason;
  // Dotted path of the key at fault, with list elements by index, as in `models[0].name`. A wrong
  // or unknown key is named itself, while a missing key is reported on the table that lacks it, so
  // a missing section has the empty path of the root.
  std::string path;
  // Printed when the row fails. The rows share one test body, so this text tells the reader which
  // rule was broken.
  const char* why;
};

// Holds no state because a row carries all its input. The suites below instantiate this one
// fixture by area, so a failing test name shows the section it belongs to, and a new refusal needs
// a row and no new test body.
class CoreRefusalTest : public ::testing::TestWithParam<Refusal> {};

// Runs once per row: reads the text, demands a failure and compares both parts of the error. The
// path is checked besides the reason because many rows share a reason such as "invalid type:
// integer `1`, expected a string" and differ just in the key.
TEST_P(CoreRefusalTest, RefusedWithReasonAndPath) {
  const Refusal& row = GetParam();
  auto result = read(row.text);
  // Must be an ASSERT: if the text is accepted there is no error to look at, and the two
  // comparisons below must not run.
  ASSERT_FALSE(result.has_value()) << row.why;
  EXPECT_EQ(result.error().reason, row.reason) << row.why;
  EXPECT_EQ(result.error().key_path, row.path) << row.why;
}

// The tail of the unknown-key message at the root, in the order the reader lists its sections.
// Three rows share it. A new section has to be added here at its place, and the row label that
// speaks of 29 names has to follow.
const std::string kRootKeys =
    "one of `server`, `paths`, `logging`, `auth`, `egress`, `audit`, `rate_limit`, `policy`, "
    "`plugins`, `vault`, `cache`, `models`, `proxy_connectors`, `connector_auth`, "
    "`connector_env`, `fallback_chains`, `forward_proxy`, `proxies`, `local_backends`, "
    "`stream_upstreams`, `search`, `provisioning`, `cost`, `mcp_upstreams`, `local_admin`, "
    "`compression`, `context_window`, `blob`, `secrets`";

// The same tail for the server table. It holds 20 names, the number that the row for `server = []`
// expects in "struct Server with 20 elements", so a new key changes both places.
const std::string kServerKeys =
    "one of `bind`, `tls_cert`, `tls_key`, `admin_bind`, `max_request_body_bytes`, "
    "`models_from_proxy`, `hub_id`, `trust_proxy_hops`, `ws_max_message_bytes`, `ws_message_budget_bytes`, "
    "`ws_budget_wait_seconds`, `ws_idle_seconds`, `ws_session_max_seconds`, `ws_pings_per_second`, `ws_max_sessions_per_principal`, "
    "`upstream_max_calls_per_principal`, `upstream_max_connections_per_origin`, `upstream_call_max_seconds`, `upstream_answer_budget_bytes`, "
    "`installs_new_per_principal_per_day`";

std::string srv(std::string_view body) {
  return document({{"server", "bind = \"127.0.0.1:8080\"\n" + std::string(body)}});
}

// Shows the order in which faults are found. Keys are read in file order and the first bad one
// ends the read; missing sections are looked for after that. So `zzz = 1` is reported although
// bind is wrong and paths is absent. Text such as `logging = 5` stands before the document because
// in TOML a plain key after a table header would belong to that table.
INSTANTIATE_TEST_SUITE_P(
    Root, CoreRefusalTest,
    ::testing::Values(
        Refusal{"", "missing field `server`", "", "an empty file lacks the first section"},
        Refusal{"# only a comment\n", "missing field `server`", "", "comments are not sections"},
        Refusal{document({{"paths", "-"}}), "missing field `paths`", "", "paths is required"},
        Refusal{document({{"auth", "-"}, {"policy", "-"}}), "missing field `auth`", "",
                "of two missing sections the first in declaration order is named"},
        Refusal{document({{"audit", "-"}}), "missing field `audit`", "", "audit is required"},
        Refusal{document({{"policy", "-"}}), "missing field `policy`", "", "policy is required"},
        Refusal{document({}, "[sever]\n"), "unknown field `sever`, expected " + kRootKeys,
                "sever", "a misspelt section lists the 29 names"},
        Refusal{"zzz = 1\n[server]\nbind = 5\n", "unknown field `zzz`, expected " + kRootKeys,
                "zzz", "the first fault in file order wins"},
        Refusal{"[paths]\ndata_dir = 1\n[server]\nbind = 5\n",
                "invalid type: integer `1`, expected a string", "paths.data_dir",
                "paths comes first in the file, so its fault is reported"},
        Refusal{std::string("server2.bind = 1\n") + document({}), "unknown field `server2`, expected " + kRootKeys,
                "server2", "dotted keys are keys of the root"},
        Refusal{std::string("logging = 5\n") + document({}),
                "invalid type: integer `5`, expected struct Logging", "logging",
                "a section must be a table or an array"}));

// The wording splits two cases: a value of the wrong kind is an "invalid type", as 1.5 for u64,
// while a value of the right kind outside the range is an "invalid value", as -1 for u64 or 0 for
// a period. The row with `server = []` drops the normal section with "-", because defining server
// twice would fail as TOML before the section reader saw it.
INSTANTIATE_TEST_SUITE_P(
    Server, CoreRefusalTest,
    ::testing::Values(
        Refusal{document({{"server", ""}}), "missing field `bind`", "server", "bind is required"},
        Refusal{std::string("server = []\n") + document({{"server", "-"}}),
                "invalid length 0, expected struct Server with 20 elements", "server",
                "an empty positional form cannot reach bind"},
        Refusal{document({{"server", "bind = 5"}}),
                "invalid type: integer `5`, expected socket address", "server.bind",
                "bind takes a string"},
        Refusal{document({{"server", "bind = \"localhost:8080\""}}),
                "invalid socket address syntax", "server.bind", "host names are not addresses"},
        Refusal{document({{"server", "bind = \"127.0.0.1\""}}), "invalid socket address syntax",
                "server.bind", "a port is required"},
        Refusal{document({{"server", "bind = \"::1:80\""}}), "invalid socket address syntax",
                "server.bind", "IPv6 needs brackets"},
        Refusal{document({{"server", "bind = \"127.0.0.1:65536\""}}),
                "invalid socket address syntax", "server.bind", "ports stop at 65535"},
        Refusal{document({{"server", "bind = 1979-05-27"}}),
                "invalid type: datetime `1979-05-27`, expected socket address", "server.bind",
                "no key takes a date"},
        Refusal{srv("tls_cert = 1"), "invalid type: integer `1`, expected a string",
                "server.tls_cert", "tls_cert is a path"},
        Refusal{srv("tls_key = true"), "invalid type: boolean `true`, expected a string",
                "server.tls_key", "tls_key is a path"},
        Refusal{srv("admin_bind = \"0.0.0.0\""), "invalid socket address syntax",
                "server.admin_bind", "admin_bind is a socket address"},
        Refusal{srv("max_request_body_bytes = -1"),
                "invalid value: integer `-1`, expected u64", "server.max_request_body_bytes",
                "unsigned keys refuse negatives"},
        Refusal{srv("max_request_body_bytes = 1.5"),
                "invalid type: floating point `1.5`, expected u64",
                "server.max_request_body_bytes", "integer keys refuse floats"},
        Refusal{srv("models_from_proxy = \"true\""),
                "invalid type: string \"true\", expected a boolean", "server.models_from_proxy",
                "booleans are not strings"},
        Refusal{srv("hub_id = 7"), "invalid type: integer `7`, expected a string", "server.hub_id",
                "hub_id is text"},
        Refusal{srv("trust_proxy_hops = -2"), "invalid value: integer `-2`, expected u64",
                "server.trust_proxy_hops", "hop counts are unsigned"},
        Refusal{srv("ws_idle_seconds = 0"), "invalid value: integer `0`, expected a period of at least 1 second",
                "server.ws_idle_seconds", "a zero idle bound would end every session at once"},
        Refusal{srv("ws_session_max_seconds = 0"),
                "invalid value: integer `0`, expected a period of at least 1 second", "server.ws_session_max_seconds",
                "a zero lifetime would end every session at once"},
        Refusal{srv("upstream_call_max_seconds = 0"),
                "invalid value: integer `0`, expected a period of at least 1 second",
                "server.upstream_call_max_seconds", "a zero bound would end every upstream call at once"},
        Refusal{srv("upstream_max_calls_per_principal = -1"), "invalid value: integer `-1`, expected u64",
                "server.upstream_max_calls_per_principal", "bounds are unsigned"},
        Refusal{srv("ws_message_budget_bytes = -1"), "invalid value: integer `-1`, expected u64",
                "server.ws_message_budget_bytes", "budgets are unsigned"},
        Refusal{srv("port = 1"), "unknown field `port`, expected " + kServerKeys, "server.port",
                "server lists its keys"}));

// In the positional form the required fields come first, so three values for paths are too few,
// yet the message names the full count of seven fields and not the four that are needed. A wrong
// value in an array is still reported by its field name: the sixth element 5 becomes
// `paths.sinks_dir`. The header `[paths.agents_dir]` makes that key a table, hence "invalid type:
// map".
INSTANTIATE_TEST_SUITE_P(
    PathsAndLogging, CoreRefusalTest,
    ::testing::Values(
        Refusal{document({{"paths", "data_dir = \"d\"\nconnectors_dir = \"c\"\nplugins_dir = \"p\""}}),
                "missing field `log_file`", "paths", "all four paths are required"},
        Refusal{std::string("paths = [\"d\", \"c\", \"p\"]\n") + document({{"paths", "-"}}),
                "invalid length 3, expected struct Paths with 7 elements", "paths",
                "a positional form needs four values"},
        Refusal{document({{"paths", "data_dir = 1"}}), "invalid type: integer `1`, expected a string",
                "paths.data_dir", "data_dir is a path"},
        Refusal{document({{"paths", "data_dir = \"d\"\nconnectors_dir = \"c\"\nplugins_dir = 1\nlog_file = \"l\""}}),
                "invalid type: integer `1`, expected a string", "paths.plugins_dir",
                "plugins_dir is a path"},
        Refusal{document({{"paths", "data_dir = \"d\"\nconnectors_dir = []\nplugins_dir = \"p\"\nlog_file = \"l\""}}),
                "invalid type: sequence, expected a string", "paths.connectors_dir",
                "connectors_dir is a path"},
        Refusal{document({}, "[paths.agents_dir]\n"), "invalid type: map, expected a string",
                "paths.agents_dir", "agents_dir is a path"},
        Refusal{std::string("paths = [\"d\", \"c\", \"p\", \"l\", \"a\", 5]\n") + document({{"paths", "-"}}),
                "invalid type: integer `5`, expected a string", "paths.sinks_dir",
                "sinks_dir is a path, also in the positional form"},
        Refusal{std::string("paths = [\"d\", \"c\", \"p\", \"l\", \"a\", \"s\", false]\n") + document({{"paths", "-"}}),
                "invalid type: boolean `false`, expected a string", "paths.models_dir",
                "models_dir is a path"},
        Refusal{document({}, "[logging]\nlevel = 1\n"),
                "invalid type: integer `1`, expected a string", "logging.level", "level is text"},
        Refusal{document({}, "[logging]\nformat = 2\n"),
                "invalid type: integer `2`, expected a string", "logging.format",
                "format is text"},
        Refusal{document({}, "[logging]\ncolour = true\n"),
                "unknown field `colour`, expected one of `level`, `format`, `retention`",
                "logging.colour", "logging lists its keys"},
        Refusal{document({}, "[logging.retention]\nmax_file_mb = -1\n"),
                "invalid value: integer `-1`, expected u64", "logging.retention.max_file_mb",
                "sizes are unsigned"},
        Refusal{document({}, "[logging.retention]\nmax_age_days = \"14\"\n"),
                "invalid type: string \"14\", expected u64", "logging.retention.max_age_days",
                "days are integers"},
        Refusal{document({}, "[logging.retention]\nmax_total_mb = 1.0\n"),
                "invalid type: floating point `1.0`, expected u64",
                "logging.retention.max_total_mb", "an integral float is still a float"},
        Refusal{document({}, "[logging.retention]\nsweep_interval_seconds = 0\n"),
                "invalid value: integer `0`, expected a period of at least 1 second",
                "logging.retention.sweep_interval_seconds", "a zero period would spin"},
        Refusal{document({}, "[logging.retention]\nmax_files = 1\n"),
                "unknown field `max_files`, expected one of `max_file_mb`, `max_age_days`, "
                "`max_total_mb`, `sweep_interval_seconds`",
                "logging.retention.max_files", "retention lists its keys"}));

// Covers how accepted names are joined: one name stands alone, two are joined with "or", and three
// or more follow "one of". It also shows that provisioning is optional as a whole but not once
// written: an empty `[provisioning]` fails on secret, and with secret given it fails on
// token_file. The positional form needs two values although its message counts three fields.
INSTANTIATE_TEST_SUITE_P(
    AuthAdminProvisioning, CoreRefusalTest,
    ::testing::Values(
        Refusal{document({{"auth", ""}}), "missing field `keystore`", "auth", "keystore is required"},
        Refusal{std::string("auth = []\n") + document({{"auth", "-"}}),
                "invalid length 0, expected struct Auth with 2 elements", "auth",
                "an empty positional auth"},
        Refusal{document({{"auth", "keystore = \"k\"\ndatabase_url = 5"}}),
                "invalid type: integer `5`, expected a string", "auth.database_url",
                "database_url is text"},
        Refusal{document({{"auth", "keystore = \"k\"\nurl = \"x\""}}),
                "unknown field `url`, expected `keystore` or `database_url`", "auth.url",
                "two accepted keys are joined with or"},
        Refusal{document({}, "[local_admin]\nenabled = \"yes\"\n"),
                "invalid type: string \"yes\", expected a boolean", "local_admin.enabled",
                "enabled is a boolean"},
        Refusal{document({}, "[local_admin]\nuser = \"admin\"\n"),
                "unknown field `user`, expected `enabled`", "local_admin.user",
                "one accepted key stands alone"},
        Refusal{document({}, "[provisioning]\n"), "missing field `secret`", "provisioning",
                "a written provisioning table needs both keys, secret first"},
        Refusal{document({}, "[provisioning]\nsecret = \"s\"\n"), "missing field `token_file`",
                "provisioning", "token_file is required"},
        Refusal{std::string("provisioning = [\"s\"]\n") + document({}),
                "invalid length 1, expected struct ProvisioningCfg with 3 elements",
                "provisioning", "a positional form needs two values"},
        Refusal{document({}, "[provisioning]\nsecret = 1\ntoken_file = \"t\"\n"),
                "invalid type: integer `1`, expected a string", "provisioning.secret",
                "secret is text"},
        Refusal{document({}, "[provisioning]\nsecret = \"s\"\ntoken_file = {}\n"),
                "invalid type: map, expected a string", "provisioning.token_file",
                "token_file is a path"},
        Refusal{document({}, "[provisioning]\nsecret = \"s\"\ntoken_file = \"t\"\nurl = \"u\"\n"),
                "unknown field `url`, expected one of `secret`, `token_file`, `principal`",
                "provisioning.url", "provisioning lists its keys"},
        Refusal{document({}, "[provisioning]\nsecret = \"s\"\ntoken_file = \"t\"\nprincipal = 1\n"),
                "invalid type: integer `1`, expected a string", "provisioning.principal",
                "principal is text"}));

// Fixes the integer limits. Both ends of u32 are tried on max_dispatch_depth: -1 is below it and
// 4294967296, which is 2 to the power 32, is one above the largest value 4294967295. A pull
// interval of 0 is refused as a period, whereas the staleness row tests the sign alone. In the
// audit rows redb_path is present wherever another key is at fault.
INSTANTIATE_TEST_SUITE_P(
    AuditPolicyPlugins, CoreRefusalTest,
    ::testing::Values(
        Refusal{document({{"audit", "log_bodies = true"}}), "missing field `redb_path`", "audit",
                "redb_path is required"},
        Refusal{document({{"audit", "redb_path = \"a\"\nsigning_key = \"k\""}}),
                "unknown field `signing_key`, expected one of `redb_path`, `signing_key_path`, "
                "`segment_max_records`, `log_bodies`, `max_body_log_bytes`, `per_instance`",
                "audit.signing_key", "audit lists its keys"},
        Refusal{document({{"audit", "redb_path = \"a\"\nsigning_key_path = 1"}}),
                "invalid type: integer `1`, expected a string", "audit.signing_key_path",
                "a key path is text"},
        Refusal{document({{"audit", "redb_path = \"a\"\nsegment_max_records = -1"}}),
                "invalid value: integer `-1`, expected u64", "audit.segment_max_records",
                "counts are unsigned"},
        Refusal{document({{"audit", "redb_path = \"a\"\nlog_bodies = 1"}}),
                "invalid type: integer `1`, expected a boolean", "audit.log_bodies",
                "log_bodies is a boolean"},
        Refusal{document({{"audit", "redb_path = \"a\"\nmax_body_log_bytes = \"x\""}}),
                "invalid type: string \"x\", expected u64", "audit.max_body_log_bytes",
                "a byte count is an integer"},
        Refusal{document({{"audit", "redb_path = \"a\"\nper_instance = \"no\""}}),
                "invalid type: string \"no\", expected a boolean", "audit.per_instance",
                "per_instance is a boolean"},
        Refusal{std::string("audit = []\n") + document({{"audit", "-"}}),
                "invalid length 0, expected struct AuditCfg with 6 elements", "audit",
                "an empty positional audit"},
        Refusal{document({{"policy", "local_file = \"l\""}}), "missing field `global_file`",
                "policy", "global_file is required"},
        Refusal{document({{"policy", "global_file = \"g\"\nlocal_file = 1"}}),
                "invalid type: integer `1`, expected a string", "policy.local_file",
                "local_file is a path"},
        Refusal{document({{"policy", "global_file = \"g\"\nsigning_key_pubkey = 1"}}),
                "invalid type: integer `1`, expected a string", "policy.signing_key_pubkey",
                "a key is hex text"},
        Refusal{document({{"policy", "global_file = \"g\"\nremote_url = false"}}),
                "invalid type: boolean `false`, expected a string", "policy.remote_url",
                "a URL is text"},
        Refusal{document({{"policy", "global_file = \"g\"\npull_interval_seconds = 0"}}),
                "invalid value: integer `0`, expected a period of at least 1 second",
                "policy.pull_interval_seconds", "a zero pull period would spin"},
        Refusal{document({{"policy", "global_file = \"g\"\nstaleness_threshold_seconds = -1"}}),
                "invalid value: integer `-1`, expected u64", "policy.staleness_threshold_seconds",
                "thresholds are unsigned"},
        Refusal{document({}, "[plugins]\nmax_dispatch_depth = -1\n"),
                "invalid value: integer `-1`, expected u32", "plugins.max_dispatch_depth",
                "u32 refuses negatives"},
        Refusal{document({}, "[plugins]\nmax_dispatch_depth = 4294967296\n"),
                "invalid value: integer `4294967296`, expected u32", "plugins.max_dispatch_depth",
                "u32 stops at 4294967295"},
        Refusal{document({}, "[plugins]\nsigning_key_pubkey = []\n"),
                "invalid type: sequence, expected a string", "plugins.signing_key_pubkey",
                "a key is text"},
        Refusal{document({}, "[plugins]\ndir = \"p\"\n"),
                "unknown field `dir`, expected `signing_key_pubkey` or `max_dispatch_depth`",
                "plugins.dir", "plugins lists its keys"}));

// Float keys also take integers, so `refill_per_sec = 0` passes the type check and fails on the
// range, and the message still calls it an integer. `nan` and `inf` are legal TOML floats and have
// to be refused by value. An enum is a string or a table with one key: a wrong name is reported at
// `cost[0].unit`, but content inside a known variant one level deeper, at `cost[0].unit.token`.
INSTANTIATE_TEST_SUITE_P(
    RateEgressModelsCost, CoreRefusalTest,
    ::testing::Values(
        Refusal{document({}, "[rate_limit]\nburst = 2.5\n"),
                "invalid type: floating point `2.5`, expected u32", "rate_limit.burst",
                "burst is an integer"},
        Refusal{document({}, "[rate_limit]\nburst = -1\n"),
                "invalid value: integer `-1`, expected u32", "rate_limit.burst",
                "burst is unsigned"},
        Refusal{document({}, "[rate_limit]\nburst = 4294967296\n"),
                "invalid value: integer `4294967296`, expected u32", "rate_limit.burst",
                "burst fits 32 bits"},
        Refusal{document({}, "[rate_limit]\nrefill_per_sec = 0\n"),
                "invalid value: integer `0`, expected a finite refill rate above 0 tokens per "
                "second",
                "rate_limit.refill_per_sec", "a bucket that never refills is refused"},
        Refusal{document({}, "[rate_limit]\nrefill_per_sec = -1.5\n"),
                "invalid value: floating point `-1.5`, expected a finite refill rate above 0 "
                "tokens per second",
                "rate_limit.refill_per_sec", "negative rates are refused"},
        Refusal{document({}, "[rate_limit]\nrefill_per_sec = inf\n"),
                "invalid value: floating point `inf`, expected a finite refill rate above 0 "
                "tokens per second",
                "rate_limit.refill_per_sec", "an infinite rate is refused"},
        Refusal{document({}, "[rate_limit]\nrefill_per_sec = nan\n"),
                "invalid value: floating point `NaN`, expected a finite refill rate above 0 "
                "tokens per second",
                "rate_limit.refill_per_sec", "NaN is refused"},
        Refusal{document({}, "[rate_limit]\nrefill_per_sec = \"1\"\n"),
                "invalid type: string \"1\", expected f64", "rate_limit.refill_per_sec",
                "a rate is a number"},
        Refusal{document({}, "[rate_limit]\nrate = 1\n"),
                "unknown field `rate`, expected `burst` or `refill_per_sec`", "rate_limit.rate",
                "rate_limit lists its keys"},
        Refusal{document({}, "[egress]\nallow_hosts = \"a.example\"\n"),
                "invalid type: string \"a.example\", expected a sequence", "egress.allow_hosts",
                "a list key takes an array"},
        Refusal{document({}, "[egress]\nallow_hosts = [1]\n"),
                "invalid type: integer `1`, expected a string", "egress.allow_hosts[0]",
                "list elements are strings"},
        Refusal{document({}, "[egress]\nconnection_sites = 1\n"),
                "invalid type: integer `1`, expected a sequence", "egress.connection_sites",
                "connection_sites is a list"},
        Refusal{document({}, "[egress]\nhosts = []\n"),
                "unknown field `hosts`, expected `allow_hosts` or `connection_sites`",
                "egress.hosts", "egress lists its keys"},
        Refusal{document({}, "[[models]]\nname = \"fast\"\n"), "missing field `connector`",
                "models[0]", "an alias needs its connector"},
        Refusal{std::string("models = [[\"fast\"]]\n") + document({}),
                "invalid length 1, expected struct ModelAliasCfg with 2 elements", "models[0]",
                "a positional alias needs both values"},
        Refusal{document({}, "[[models]]\nname = 1\nconnector = \"c\"\n"),
                "invalid type: integer `1`, expected a string", "models[0].name",
                "name is text"},
        Refusal{document({}, "[[models]]\nname = \"n\"\nconnector = 2\n"),
                "invalid type: integer `2`, expected a string", "models[0].connector",
                "connector is text"},
        Refusal{document({}, "[[cost]]\nconnector = 2\nunit = \"token\"\n"),
                "invalid type: integer `2`, expected a string", "cost[0].connector",
                "connector is text"},
        Refusal{document({}, "[[cost]]\nconnector = \"c\"\nunit = \"token\"\nprice = 1\n"),
                "unknown field `price`, expected one of `connector`, `unit`, `input_price_per_1k`, "
                "`output_price_per_1k`, `price_per_request`, `price_per_gb`",
                "cost[0].price", "a cost rule lists its keys"},
        Refusal{document({}, "[[models]]\nname = \"n\"\nconnector = \"c\"\nalias = \"x\"\n"),
                "unknown field `alias`, expected `name` or `connector`", "models[0].alias",
                "an alias lists its keys"},
        Refusal{document({}, "[models]\nname = \"n\"\n"),
                "invalid type: map, expected a sequence", "models",
                "models is a list of tables"},
        Refusal{document({}, "[[cost]]\nconnector = \"c\"\nunit = \"tokens\"\n"),
                "unknown variant `tokens`, expected one of `token`, `request`, `byte`",
                "cost[0].unit", "unknown unit names are listed"},
        Refusal{document({}, "[[cost]]\nconnector = \"c\"\nunit = 1\n"),
                "invalid type: integer `1`, expected enum CostUnit", "cost[0].unit",
                "an enum is a string or a one-key table"},
        Refusal{document({}, "[[cost]]\nconnector = \"c\"\nunit = {}\n"),
                "invalid value: a table with 0 keys, expected exactly one key naming a variant "
                "of enum CostUnit",
                "cost[0].unit", "an empty table names no variant"},
        Refusal{document({}, "[[cost]]\nconnector = \"c\"\nunit = { token = {}, byte = {} }\n"),
                "invalid value: a table with 2 keys, expected exactly one key naming a variant "
                "of enum CostUnit",
                "cost[0].unit", "two keys name two variants"},
        Refusal{document({}, "[[cost]]\nconnector = \"c\"\nunit = { token = 1 }\n"),
                "invalid type: integer `1`, expected unit variant (an empty table)",
                "cost[0].unit.token", "a variant without data takes no content"},
        Refusal{document({}, "[[cost]]\nconnector = \"c\"\nunit = { tokens = {} }\n"),
                "unknown variant `tokens`, expected one of `token`, `request`, `byte`",
                "cost[0].unit", "the table notation checks the name too"},
        Refusal{document({}, "[[cost]]\nconnector = \"c\"\n"), "missing field `unit`", "cost[0]",
                "unit is required"},
        Refusal{document({}, "[[cost]]\nconnector = \"c\"\nunit = \"token\"\n"
                             "input_price_per_1k = \"0.1\"\n"),
                "invalid type: string \"0.1\", expected f64", "cost[0].input_price_per_1k",
                "prices are numbers"},
        Refusal{document({}, "[[cost]]\nconnector = \"c\"\nunit = \"token\"\n"
                             "output_price_per_1k = true\n"),
                "invalid type: boolean `true`, expected f64", "cost[0].output_price_per_1k",
                "prices are numbers"},
        Refusal{document({}, "[[cost]]\nconnector = \"c\"\nunit = \"request\"\n"
                             "price_per_request = []\n"),
                "invalid type: sequence, expected f64", "cost[0].price_per_request",
                "prices are numbers"},
        Refusal{document({}, "[[cost]]\nconnector = \"c\"\nunit = \"byte\"\nprice_per_gb = {}\n"),
                "invalid type: map, expected f64", "cost[0].price_per_gb", "prices are numbers"},
        Refusal{document({}, "[[cost]]\nconnector = \"c\"\nunit = \"token\"\n"
                             "input_price_per_1k = nan\n"),
                "invalid value: floating point `NaN`, expected a finite price",
                "cost[0].input_price_per_1k", "a NaN price poisons every total"},
        Refusal{document({}, "[[cost]]\nconnector = \"c\"\nunit = \"byte\"\nprice_per_gb = -inf\n"),
                "invalid value: floating point `-inf`, expected a finite price",
                "cost[0].price_per_gb", "an infinite price"}));

// The TTL limit of 31536000000 seconds is 1000 years of 365 days (365 * 86400 = 31536000 seconds a
// year), and the row tries one second more. The azure and aws tables are optional, yet once
// written they need vault_url and region. Enum names are compared with case, so `Auto` is not
// `auto`.
INSTANTIATE_TEST_SUITE_P(
    SecretsBlobSearch, CoreRefusalTest,
    ::testing::Values(
        Refusal{document({}, "[secrets]\ncache_ttl_s = 31536000001\n"),
                "invalid value: integer `31536000001`, expected at most 31536000000 seconds "
                "(1000 years)",
                "secrets.cache_ttl_s", "the resolver cache bounds its TTL"},
        Refusal{document({}, "[secrets]\ncache_ttl_s = -1\n"),
                "invalid value: integer `-1`, expected u64", "secrets.cache_ttl_s",
                "a TTL is unsigned"},
        Refusal{document({}, "[secrets.azure]\n"), "missing field `vault_url`", "secrets.azure",
                "an empty azure table lacks its vault"},
        Refusal{document({}, "[secrets.azure]\nvault_url = \"https://v\"\ncredential = \"Auto\"\n"),
                "unknown variant `Auto`, expected one of `auto`, `managed_identity`, "
                "`developer`, `client_secret`",
                "secrets.azure.credential", "credential names are lower case"},
        Refusal{document({}, "[secrets.azure]\nvault_url = 1\n"),
                "invalid type: integer `1`, expected a string", "secrets.azure.vault_url",
                "vault_url is text"},
        Refusal{document({}, "[secrets.aws]\n"), "missing field `region`", "secrets.aws",
                "an empty aws table lacks its region"},
        Refusal{document({}, "[secrets.aws]\nregion = \"r\"\nprefix = 1\n"),
                "invalid type: integer `1`, expected a string", "secrets.aws.prefix",
                "prefix is text"},
        Refusal{document({}, "[secrets.aws]\nregion = \"r\"\nhard_delete = \"yes\"\n"),
                "invalid type: string \"yes\", expected a boolean", "secrets.aws.hard_delete",
                "hard_delete is a boolean"},
        Refusal{document({}, "[secrets.db]\nenabled = 1\n"),
                "invalid type: integer `1`, expected a boolean", "secrets.db.enabled",
                "db.enabled is a boolean"},
        Refusal{document({}, "[secrets]\ngcp = {}\n"),
                "unknown field `gcp`, expected one of `cache_ttl_s`, `azure`, `aws`, `db`",
                "secrets.gcp", "secrets lists its keys"},
        Refusal{document({}, "[blob]\nbackend = 1\n"),
                "invalid type: integer `1`, expected a string", "blob.backend", "backend is text"},
        Refusal{document({}, "[blob]\nallow_http = \"true\"\n"),
                "invalid type: string \"true\", expected a boolean", "blob.allow_http",
                "allow_http is a boolean"},
        Refusal{document({}, "[blob]\nbucket = 1\n"), "invalid type: integer `1`, expected a string",
                "blob.bucket", "bucket is text"},
        Refusal{document({}, "[blob]\nprefix = []\n"), "invalid type: sequence, expected a string",
                "blob.prefix", "prefix is text"},
        Refusal{document({}, "[blob]\nregion = true\n"),
                "invalid type: boolean `true`, expected a string", "blob.region", "region is text"},
        Refusal{document({}, "[blob]\nendpoint = 1.5\n"),
                "invalid type: floating point `1.5`, expected a string", "blob.endpoint",
                "endpoint is text"},
        Refusal{document({}, "[blob]\naccount = {}\n"), "invalid type: map, expected a string",
                "blob.account", "account is text"},
        Refusal{document({}, "[blob]\nroot = 5\n"), "invalid type: integer `5`, expected a string",
                "blob.root", "root is a path"},
        Refusal{document({}, "[blob]\ncontainer = \"c\"\n"),
                "unknown field `container`, expected one of `backend`, `bucket`, `prefix`, "
                "`region`, `endpoint`, `account`, `allow_http`, `root`",
                "blob.container", "blob lists its keys"},
        Refusal{document({}, "[search]\ndefault = 1\n"),
                "invalid type: integer `1`, expected a string", "search.default",
                "default is text"},
        Refusal{document({}, "[[search.providers]]\nbackend = \"anthropic\"\n"),
                "missing field `id`", "search.providers[0]", "a provider needs its id"},
        Refusal{document({}, "[[search.providers]]\nid = \"a\"\n"), "missing field `backend`",
                "search.providers[0]", "a provider needs its backend"},
        Refusal{document({}, "[[search.providers]]\nid = \"a\"\nbackend = \"anthropic\"\n"
                             "api_key = 1\n"),
                "invalid type: integer `1`, expected a string", "search.providers[0].api_key",
                "api_key is text"},
        Refusal{document({}, "[[search.providers]]\nid = \"a\"\nbackend = \"anthropic\"\n"
                             "model = false\n"),
                "invalid type: boolean `false`, expected a string", "search.providers[0].model",
                "model is text"},
        Refusal{document({}, "[search]\nbackends = []\n"),
                "unknown field `backends`, expected `default` or `providers`", "search.backends",
                "search lists its keys"}));

// A sub-table of a section is one of its keys.
TEST(CoreRefusal, NestedUnknownTableNamesIt) {
  // The header `[paths.x]` comes after the complete paths table and adds a key x to it. The reader
  // therefore sees an unknown key of paths and lists the seven accepted ones, not the root
  // sections.
  auto r = read(document({}, "[paths.x]\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason,
            "unknown field `x`, expected one of `data_dir`, `connectors_dir`, `plugins_dir`, "
            "`log_file`, `agents_dir`, `sinks_dir`, `models_dir`");
  EXPECT_EQ(r.error().key_path, "paths.x");
}

// ---- Defaults ----------------------------------------------------------------

TEST(CoreDefaults, MinimalFileTakesEveryAbsentValue) {
  // The text holds just the required sections, so what is checked below, apart from the bind
  // address, comes from defaults in the code. Changing a default changes the behaviour of
  // installed files that leave the key out, and this test makes that visible.
  auto r = read(document());
  // Stops the test on failure, as the reference taken next needs a loaded Config.
  ASSERT_TRUE(r) << r.error().reason;
  const Config& c = *r;
  EXPECT_EQ(c.server.bind.to_string(), "127.0.0.1:8080");
  EXPECT_FALSE(c.server.tls_cert);
  EXPECT_FALSE(c.server.admin_bind);
  EXPECT_EQ(c.server.max_request_body_bytes, 67108864u);
  EXPECT_FALSE(c.server.models_from_proxy);
  EXPECT_EQ(c.server.trust_proxy_hops, 0u);
  EXPECT_EQ(c.server.ws_max_message_bytes, 67108864u);
  // The budget is four messages of the largest size: 4 * 67108864 = 268435456 bytes. If the
  // message limit is raised, compare it with this value too.
  EXPECT_EQ(c.server.ws_message_budget_bytes, 268435456u);
  EXPECT_EQ(c.server.ws_budget_wait_seconds, 10u);
  EXPECT_EQ(c.server.ws_idle_seconds, 300u);
  EXPECT_EQ(c.server.ws_session_max_seconds, 3600u);
  EXPECT_EQ(c.server.ws_pings_per_second, 10u);
  EXPECT_EQ(c.server.ws_max_sessions_per_principal, 32u);
  // The loaded value keeps "not written" apart from a number. The share is worked out later by
  // calls_per_principal, here 256 / 4 = 64, so code that needs the bound should call that function
  // and not read the field.
  EXPECT_EQ(c.server.upstream_max_calls_per_principal, std::nullopt);
  EXPECT_EQ(calls_per_principal(c.server), 64u);
  EXPECT_EQ(c.server.upstream_max_connections_per_origin, 256u);
  EXPECT_EQ(c.server.upstream_call_max_seconds, 600u);
  EXPECT_EQ(c.server.upstream_answer_budget_bytes, 268435456u);
  // The two optional directories differ: agents_dir falls back to a name, while sinks_dir stays
  // unset, so its users have to handle the absent case.
  EXPECT_EQ(c.paths.agents_dir, "agents");
  EXPECT_FALSE(c.paths.sinks_dir);
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "json");
  // The four numbers follow the declaration order: max_file_mb, max_age_days, max_total_mb and
  // sweep_interval_seconds. Swapped members of the struct would show up here.
  EXPECT_EQ(c.logging.retention, (LoggingRetention{256, 14, 4096, 60}));
  EXPECT_FALSE(c.auth.database_url);
  EXPECT_EQ(c.audit.segment_max_records, 10000u);
  EXPECT_EQ(c.audit.max_body_log_bytes, 10000u);
  EXPECT_EQ(c.policy.pull_interval_seconds, 60u);
  EXPECT_EQ(c.policy.staleness_threshold_seconds, 86400u);
  EXPECT_EQ(c.plugins.max_dispatch_depth, 4u);
  EXPECT_EQ(c.rate_limit.burst, 60u);
  EXPECT_EQ(c.rate_limit.refill_per_sec, 1.0);
  EXPECT_TRUE(c.egress.allow_hosts.empty());
  EXPECT_TRUE(c.models.empty());
  EXPECT_TRUE(c.cost.empty());
  EXPECT_FALSE(c.provisioning);
  EXPECT_FALSE(c.local_admin.enabled);
  EXPECT_EQ(c.secrets.cache_ttl_s, 60u);
  EXPECT_FALSE(c.secrets.azure);
  EXPECT_FALSE(c.secrets.aws);
  // This switch is on by default, unlike the enabled flags of local_admin, cache, compression and
  // forward_proxy, which are off.
  EXPECT_TRUE(c.secrets.db.enabled);
  // Compares with a default-built struct, which ties the reader to the member defaults: a left-out
  // section must give the same value as a BlobCfg made in code.
  EXPECT_EQ(c.blob, BlobCfg{});
  EXPECT_FALSE(c.search.default_backend);
  EXPECT_TRUE(c.search.providers.empty());
  EXPECT_FALSE(c.cache.enabled);
  EXPECT_FALSE(c.compression.enabled);
  // Empty because the section is absent. A section that is written but empty gets a real address
  // instead, as a test below shows.
  EXPECT_EQ(c.forward_proxy.listen, "");
  EXPECT_FALSE(c.forward_proxy.enabled);
}

// One principal must not be able to fill an origin: left out, its bound is
// a share of the origin's.
TEST(CoreDefaults, CallsPerPrincipalFollowTheOriginBound) {
  // One pair of settings and the bound expected from it. An empty principal means the key was left
  // out, which is not the same as a written 0.
  struct Case {
    std::optional<std::uint64_t> principal;
    std::uint64_t origin;
    std::uint64_t bound;
  };
  // Left out, the bound is a quarter of the origin's: 256 gives 64 and 1000 gives 250. For 3 the
  // integer division would give 0, so the result is raised to 1, and an origin bound of 0 gives
  // 64. A written value is taken as it is, both 10 and 0, so 0 must not be treated as "not set".
  const Case cases[] = {
      {std::nullopt, 256, 64}, {std::nullopt, 1000, 250}, {std::nullopt, 3, 1},
      {std::nullopt, 0, 64},   {std::uint64_t{10}, 256, 10}, {std::uint64_t{0}, 256, 0},
  };
  for (const Case& c : cases) {
    // Built directly and not read from text, since the function needs just these two fields; the
    // rest keep their defaults.
    Server server;
    server.upstream_max_calls_per_principal = c.principal;
    server.upstream_max_connections_per_origin = c.origin;
    EXPECT_EQ(calls_per_principal(server), c.bound) << c.origin;
  }
}

// For the sections listed, writing an empty header must mean the same as leaving it out.
// forward_proxy is not in the list because its written form gets another listen address, and
// provisioning is not because it has required keys. A new section whose keys all have defaults
// belongs in this text.
TEST(CoreDefaults, EmptyTablesEqualLeftOutSections) {
  auto left_out = read(document());
  auto empty = read(document({}, "[logging]\n[logging.retention]\n[egress]\n[rate_limit]\n"
                                 "[plugins]\n[vault]\n[cache]\n[search]\n[local_admin]\n"
                                 "[compression]\n[context_window]\n[blob]\n[secrets]\n"
                                 "[secrets.db]\n"));
  ASSERT_TRUE(left_out);
  ASSERT_TRUE(empty) << empty.error().reason;
  // Compares whole Configs, so a default that differs between the absent and the empty form is
  // caught without naming the field.
  EXPECT_EQ(*left_out, *empty);
}

TEST(CoreDefaults, ForwardProxyWrittenEmptyListensOnDefault) {
  auto r = read(document({}, "[forward_proxy]\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->forward_proxy.listen, "0.0.0.0:8080");
  EXPECT_FALSE(r->forward_proxy.enabled);
  // An empty array counts as a written section too. It stands before the document so that it is a
  // key of the root.
  auto positional = read(std::string("forward_proxy = []\n") + document({}));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->forward_proxy.listen, "0.0.0.0:8080");
}

// Reads values in their less usual notations and checks that they arrive unchanged. Strings are
// not interpreted at this stage: "$PG_URL" and "$DEMO" keep their dollar sign and the hub_id of
// two blanks is not trimmed, so resolving or trimming them is left to the code that uses the
// Config.
TEST(CoreValues, KindsAndNotations) {
  auto r = read(document(
      {{"server", "bind = \"[::]:8080\"\nadmin_bind = \"[::1]:9090\"\nhub_id = \"  \""},
       {"auth", "keystore = \"k\"\ndatabase_url = \"$PG_URL\""}},
      "[rate_limit]\nrefill_per_sec = 2\n"
      "[[cost]]\nconnector = \"a\"\nunit = { token = {} }\ninput_price_per_1k = 3\n"
      "[[cost]]\nconnector = \"b\"\nunit = { byte = [] }\n"
      "[[cost]]\nconnector = \"c\"\nunit = \"request\"\n"
      "[provisioning]\nsecret = \"$DEMO\"\ntoken_file = \"t\"\n"
      "[secrets.azure]\nvault_url = \"https://v.vault\"\ncredential = { client_secret = {} }\n"
      "[search]\ndefault = \"anthropic\"\n[[search.providers]]\nid = \"a\"\nbackend = "
      "\"anthropic\"\n"));
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_EQ(r->server.bind.to_string(), "[::]:8080");
  EXPECT_TRUE(r->server.admin_bind->is_loopback());
  EXPECT_EQ(r->server.hub_id, "  ");
  EXPECT_EQ(r->auth.database_url, "$PG_URL");
  // The file has the integer 2, which a float key accepts and converts; the input price of 3 below
  // takes the same path.
  EXPECT_EQ(r->rate_limit.refill_per_sec, 2.0);
  ASSERT_EQ(r->cost.size(), 3u);
  EXPECT_EQ(r->cost[0].unit, CostUnit::Token);
  EXPECT_EQ(r->cost[0].input_price_per_1k, 3.0);
  // Written as `{ byte = [] }`. An empty array is accepted as the content of a variant without
  // data, just like the empty table used for token.
  EXPECT_EQ(r->cost[1].unit, CostUnit::Byte);
  EXPECT_EQ(r->cost[2].unit, CostUnit::Request);
  ASSERT_TRUE(r->provisioning);
  EXPECT_EQ(r->provisioning->secret, "$DEMO");
  // The file gives secret and token_file but no principal, so this is the default of the third,
  // optional key.
  EXPECT_EQ(r->provisioning->principal, "quor");
  EXPECT_EQ(r->secrets.azure->credential, AzureCredentialKind::ClientSecret);
  EXPECT_EQ(r->search.default_backend, "anthropic");
  // The provider entry has no model key, so the reader filled this name in; users of the list find
  // a model set here without a fallback of their own.
  EXPECT_EQ(r->search.providers[0].model, "claude-haiku-4-5");
}

// Array values fill the fields in declaration order, so reordering or inserting a field changes
// the meaning of such files. Trailing optional fields take their defaults, as tls_key does, and
// surplus elements are ignored, as the third string of the alias. The sections given as arrays are
// dropped from the document, since TOML does not allow them to be defined twice.
TEST(CoreValues, PositionalFormsFillDeclarationOrder) {
  auto r = read(std::string("server = [\"0.0.0.0:80\", \"c.pem\"]\n"
                            "paths = [\"d\", \"c\", \"p\", \"l\", \"ag\"]\n"
                            "models = [[\"fast\", \"openai\", \"ignored surplus\"]]\n"
                            "rate_limit = []\n"
                            "logging = [\"debug\", \"text\", [1, 2]]\n") +
                document({{"server", "-"}, {"paths", "-"}}));
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_EQ(r->server.tls_cert, "c.pem");
  EXPECT_FALSE(r->server.tls_key);
  EXPECT_EQ(r->paths.agents_dir, "ag");
  EXPECT_EQ(r->models[0].connector, "openai");
  // An empty array is enough here, because both fields of rate_limit have defaults.
  EXPECT_EQ(r->rate_limit.burst, 60u);
  EXPECT_EQ(r->logging.format, "text");
  EXPECT_EQ(r->logging.retention.max_file_mb, 1u);
  EXPECT_EQ(r->logging.retention.max_age_days, 2u);
  // The nested array [1, 2] sets the first two retention fields, and the third keeps its default
  // of 4096.
  EXPECT_EQ(r->logging.retention.max_total_mb, 4096u);
}

// Loading must depend on the text alone, and the equality must cover list elements such as the
// models entry used here. A NaN is not equal to itself, so a NaN price or rate that got through
// the reader could make two loads of one file differ; that is a further reason for the refusals of
// NaN above.
TEST(CoreValues, SameFileTwiceGivesEqualConfigs) {
  const std::string text = document({}, "[[models]]\nname = \"a\"\nconnector = \"b\"\n");
  auto a = read(text);
  auto b = read(text);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// ---- Socket addresses ----------------------------------------------------------

TEST(SocketAddr, ParseAndWriteBack) {
  // One address text with the result expected from parsing it; the loopback flag has no effect for
  // refused rows.
  struct Row {
    const char* text;
    const char* written;  // nullptr: refused
    bool loopback;
  };
  const Row rows[] = {
      {"0.0.0.0:8080", "0.0.0.0:8080", false},
      {"127.0.0.2:9090", "127.0.0.2:9090", true},
      {"[::1]:9090", "[::1]:9090", true},
      {"[::ffff:127.0.0.1]:9090", "[::ffff:127.0.0.1]:9090", false},
      {"[::]:8080", "[::]:8080", false},
      {"[0:0:0:0:0:0:0:1]:1", "[::1]:1", true},
      {"localhost:8080", nullptr, false},
      {"127.0.0.1", nullptr, false},
      {"127.0.0.1:", nullptr, false},
      {"127.0.0.1:x", nullptr, false},
      {"127.0.0.1:65536", nullptr, false},
      {"127.0.0.01:80", nullptr, false},
      {"[::1]", nullptr, false},
      {"[::1]80", nullptr, false},
      {"::1:80", nullptr, false},
      {" 127.0.0.1:80", nullptr, false},
      {"", nullptr, false},
  };
  for (const Row& row : rows) {
    auto a = SocketAddr::parse(row.text);
    if (row.written == nullptr) {
      EXPECT_FALSE(a) << row.text;
      // Ends a refused row here, as the checks below look into a parsed address.
      continue;
    }
    ASSERT_TRUE(a) << row.text;
    // Compares with the written form and not with the input, because parsing does not keep the
    // original spelling.
    EXPECT_EQ(a->to_string(), row.written);
    EXPECT_EQ(a->is_loopback(), row.loopback) << row.text;
  }
}

// ---- The loader: read and parse failures ---------------------------------------

class TempDir {
 public:
  // Makes a fresh directory for one test, so tests that run at the same time do not share files.
  // mkdtemp replaces the six X characters in the buffer it is given, so the buffer has to be a
  // writable array and not a pointer to a literal.
  TempDir() {
    char tmpl[] = "/tmp/zelm-config-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Removes the directory with its content, also when an ASSERT leaves the test early. The file
  // without permissions can be deleted as well, since on POSIX that depends on the rights of the
  // directory.
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Writes the content and returns the full path. Binary mode keeps the bytes as given, which the
  // UTF-8 test needs. The stream is a temporary that ends with its statement, so the file is
  // flushed and closed before the path is handed to the loader.
  [[nodiscard]] std::string file(std::string_view name, std::string_view content) const {
    const std::string p = path_ + "/" + std::string(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  // Also the prefix expected in error messages, so tests build their expected text from it.
  std::string path_;
};

// The plain success path through a real file; the other tests with a TempDir differ from it in one
// fault each.
TEST(Loader, ReadsAValidFile) {
  TempDir dir;
  auto r = read_config_file(dir.file("hub.toml", document()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->paths.data_dir, "data");
}

TEST(Loader, MissingFile) {
  TempDir dir;
  const std::string p = dir.path() + "/absent.toml";
  auto r = read_config_file(p);
  ASSERT_FALSE(r);
  // Read covers failures before there is text to parse, and Parse covers faults in the text. The
  // message is built as "read", the path and the system's text for the error.
  EXPECT_EQ(r.error().code(), ConfigErrorCode::Read);
  EXPECT_EQ(r.error().message(), "read " + p + ": No such file or directory");
}

// On Linux a directory can be opened for reading and it is the read that fails, so a loader that
// checked the open alone would not give this reason.
TEST(Loader, Directory) {
  TempDir dir;
  auto r = read_config_file(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + dir.path() + ": Is a directory");
}

TEST(Loader, Unreadable) {
  // Permission bits do not stop root, so the file would load and the test would fail in a
  // container that runs as root.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without permission";
  TempDir dir;
  const std::string p = dir.file("secret.toml", document());
  ::chmod(p.c_str(), 0);
  auto r = read_config_file(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + p + ": Permission denied");
}

// The two bytes cannot occur in UTF-8 and stand in a comment after an otherwise valid document.
// The text is thus checked as a whole, comments included, and the failure counts as a read error
// and not a parse error.
TEST(Loader, NotUtf8) {
  TempDir dir;
  const std::string p = dir.file("bad.toml", document() + "# \xff\xfe\n");
  auto r = read_config_file(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ConfigErrorCode::Read);
  EXPECT_EQ(r.error().message(), "read " + p + ": stream did not contain valid UTF-8");
}

// Linux paths are plain bytes and need not be UTF-8, but the message should be. The byte FF is
// shown as the replacement character U+FFFD, whose UTF-8 form is EF BF BD.
TEST(Loader, PathWithInvalidUtf8IsShownWithReplacement) {
  TempDir dir;
  const std::string p = dir.path() + "/conf\xff.toml";
  auto r = read_config_file(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "read " + dir.path() + "/conf\xEF\xBF\xBD.toml: No such file or directory");
  // C3 starts a two-byte character that is cut off by the end of the string; it becomes one
  // replacement character. read_error is called directly because this reason does not come from a
  // file.
  EXPECT_EQ(read_error("a\xc3", kBackgroundTaskFailed).message(),
            "read a\xEF\xBF\xBD: background task failed");
}

TEST(Loader, ParseErrorShowsLineColumnMarkerAndReason) {
  auto r = load_config_text("[server]\nbind = 5\n", "hub.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ConfigErrorCode::Parse);
  // Pins the full layout: position, the quoted line between gutter lines, a marker and the reason,
  // with a newline at the end. In `bind = 5` the value is the eighth character, so the column is 8
  // and the caret has seven blanks before it beyond the gutter.
  EXPECT_EQ(r.error().message(),
            "parse hub.toml: TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | bind = 5\n"
            "  |        ^\n"
            "invalid type: integer `5`, expected socket address\n");
}

TEST(Loader, OneLeadingByteOrderMarkIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  auto plain = load_config_text(document(), "h.toml");
  ASSERT_TRUE(plain) << plain.error().message();
  auto marked = load_config_text(bom + document(), "h.toml");
  ASSERT_TRUE(marked) << marked.error().message();
  // The mark must leave no trace in the loaded value.
  EXPECT_EQ(*marked, *plain);
  // Positions count from the text after the mark, as an editor shows it.
  auto fault = load_config_text(bom + "[server]\nbind = 5\n", "hub.toml");
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().message().rfind("parse hub.toml: TOML parse error at line 2, column 8\n", 0), 0u)
      << fault.error().message();
  // Only one, and only at the start.
  EXPECT_FALSE(load_config_text(bom + bom + document(), "h.toml"));
  // Here the mark stands between two lines, where it is an ordinary character that TOML does not
  // allow.
  EXPECT_FALSE(load_config_text("[server]\n" + bom + "bind = \"1.2.3.4:1\"\n", "h.toml"));
}

TEST(Loader, MarkerSpansTheOffendingTextAndCountsCodePoints) {
  auto r = load_config_text(document({}, "[blob]\n\"é\" = \"ü-x\"\n"), "h.toml");
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  EXPECT_NE(m.find("at line 15, column 1\n"), std::string::npos) << m;
  EXPECT_NE(m.find("15 | \"é\" = \"ü-x\"\n   | ^^^\nunknown field `é`"), std::string::npos) << m;
}

TEST(Loader, SyntaxErrorAndRepeatedKey) {
  auto bad = load_config_text("[server\n", "h.toml");
  ASSERT_FALSE(bad);
  // Leaves the column open, since where an unclosed header is noticed is up to the parser.
  EXPECT_EQ(bad.error().message().rfind("parse h.toml: TOML parse error at line 1, column ", 0), 0u)
      << bad.error().message();
  auto twice = load_config_text("[server]\nbind = \"1.2.3.4:1\"\nbind = \"1.2.3.4:2\"\n", "h.toml");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("at line 3"), std::string::npos);
  auto header = load_config_text("[server]\n[server]\n", "h.toml");
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().code(), ConfigErrorCode::Parse);
}

TEST(Loader, ControlCharactersAreRefusedWithTheirPosition) {
  // The length 6 is needed, because a string built from the literal alone would end at the first
  // zero byte and hold just the bracket. The first zero byte is the second character, hence column
  // 2.
  auto r = load_config_text(std::string("[\0\0\tr\n", 6), "h.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ConfigErrorCode::Parse);
  EXPECT_NE(r.error().message().find("at line 1, column 2\n"), std::string::npos)
      << r.error().message();
  EXPECT_NE(r.error().message().find("control character U+0000 is not allowed in TOML\n"),
            std::string::npos);
  auto del = load_config_text("# fine\na = \"x\x7f\"\n", "h.toml");
  ASSERT_FALSE(del);
  // In `a = "x` the x is the sixth character, so DEL stands at column 7. It is refused inside a
  // string as well, not just between tokens.
  EXPECT_NE(del.error().message().find("at line 2, column 7\n"), std::string::npos)
      << del.error().message();
  // Tabs and CRLF line ends are ordinary.
  EXPECT_TRUE(load_config_text(document({{"server", "bind\t= \"127.0.0.1:1\"\r\n"}}), "h.toml"));
}

// A section that is absent has no place in the text to point at, so the message names the document
// root and shows no quoted line.
TEST(Loader, MissingSectionHasNoPosition) {
  auto r = load_config_text("", "h.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "parse h.toml: TOML parse error at the document root\nmissing field `server`\n");
}

TEST(Loader, MissingKeyPointsAtItsTable) {
  auto r = load_config_text(document({{"paths", "data_dir = \"d\""}}), "h.toml");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("3 | [paths]\n  | ^^^^^^^\nmissing field `connectors_dir`\n"),
            std::string::npos)
      << r.error().message();
}

TEST(Loader, ExampleConfigurationLoads) {
  // The path comes from the environment because the example lies outside the test's own files. The
  // counts below describe that example, so editing it can require a change here.
  const char* path = std::getenv("ZELM_EXAMPLE_CONFIG");
  if (path == nullptr) GTEST_SKIP() << "run through ctest to locate examples/hub.toml";
  auto r = read_config_file(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->proxy_connectors.size(), 2u);
  EXPECT_EQ(r->fallback_chains.size(), 1u);
  EXPECT_EQ(r->proxies.size(), 1u);
  EXPECT_EQ(r->proxy_connectors[0].wire_format, ConnectorWireFormat::OpenAi);
}

TEST(Describe, WithoutPositionNamesTheKeyPath) {
  // The four zeros stand for "no position", and the source text is empty too. The heading then
  // falls back to the key path, so the user can still find the fault.
  DeserializeError e{"missing field `x`", 0, 0, 0, 0, "a.b[0]"};
  EXPECT_EQ(describe(e, ""), "TOML parse error at key `a.b[0]`\nmissing field `x`\n");
}

// Fixes the text form of enum values. The cost unit and the credential kind use the same spelling
// that the refusal messages above list as accepted input. The style is not uniform: static-headers
// has a hyphen while open_ai and opt_in have underscores, so a name cannot be derived by one
// general rule.
TEST(Names, CanonicalSpellings) {
  EXPECT_EQ(to_string(CostUnit::Request), "request");
  EXPECT_EQ(to_string(AzureCredentialKind::ManagedIdentity), "managed_identity");
  EXPECT_EQ(to_string(ConnectorWireFormat::OpenAi), "open_ai");
  EXPECT_EQ(to_string(ConnectorAuthProvider::StaticHeaders), "static-headers");
  EXPECT_EQ(to_string(ProxyUpstreamAuth::Override), "override");
  EXPECT_EQ(to_string(CacheMode::OptIn), "opt_in");
  EXPECT_EQ(to_string(VaultMode::Mask), "mask");
}

}  // namespace
}  // namespace zelm::config
