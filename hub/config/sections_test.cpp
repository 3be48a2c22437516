// Routing and data-plane sections: refusals and defaults.
#include <functional>

#include <gtest/gtest.h>

#include "hub/config/config.h"
#include "hub/config/test_support.h"

namespace zelm::config {
namespace {

using testing::document;
using testing::read;

// One configuration text the reader must refuse, with the exact error it must give. Reason and
// path are compared as whole strings, so any change to the reader's wording, to a list of field
// names or to their order needs the matching rows changed too.
struct Refusal {
  std::string extra;  // appended after the required sections
  // The full message. Names appear in backticks and text values in double quotes, for instance:
  // invalid type: string "yes", expected a boolean.
  std::string reason;
  // Dotted path to the offending value, with list positions counted from 0. For a wrong value or
  // an unknown key it ends at that key, as in `proxies[0].token`; for a missing field it ends at
  // the entry that lacks it, as in `proxies[0]`.
  std::string path;
  // Only printed when a check fails, to tell the rows of one suite apart; it is never compared
  // with what the reader returns.
  const char* why;
};

// Holds no state and exists to carry the row type. The single test body below runs for each row of
// the five suites instantiated from it, whose names group the rows by configuration section.
class RoutingRefusalTest : public ::testing::TestWithParam<Refusal> {};

// Puts the row's text into an otherwise valid document, reads it and compares the error. Since the
// required sections are supplied by document(), the row's own text is the one thing left to be
// refused, so a row should hold a single mistake; with two, its result would depend on which the
// reader meets first.
TEST_P(RoutingRefusalTest, RefusedWithReasonAndPath) {
  const Refusal& row = GetParam();
  // Root-level assignments must precede the first table header.
  const bool root_level = !row.extra.starts_with('[');
  // Text such as `proxies = [["x", "/x"]]` is put in front, because after a table header TOML
  // would take `proxies` as a key of that table. Text that opens with a bracket brings its own
  // header, so document() can add it after the required sections. The first character alone
  // decides, so a row must not start with a blank or a comment.
  auto result = read(root_level ? row.extra + document() : document({}, row.extra));
  // Stops the test here when the text loads after all, since there is then no error to read in the
  // two checks that follow.
  ASSERT_FALSE(result.has_value()) << row.why;
  EXPECT_EQ(result.error().reason, row.reason) << row.why;
  EXPECT_EQ(result.error().key_path, row.path) << row.why;
}

// The base constants are the shortest entries the reader accepts. Each leaves its table open and
// ends in a newline, so that text added by with() becomes further keys of the same entry. This one
// needs an id and an upstream URL, and everything else about a connector is optional.
const char* const kPc = "[[proxy_connectors]]\nid = \"p\"\nupstream_url = \"http://u\"\n";
// The provider is `bearer` but no token is given, and the entry still loads: a token is not
// demanded on reading, as the defaults test further down confirms.
const char* const kAuth = "[[connector_auth]]\nconnector = \"c\"\nprovider = \"bearer\"\n";
// Used alone and as one half of the repeated-id rows, where its id `m` must stay equal to the id
// written out in the other half.
const char* const kMcp = "[[mcp_upstreams]]\nid = \"m\"\nurl = \"http://m\"\n";
// The prefix `/x` matters to the repeated-prefix row below, which adds a second entry with the
// same prefix and another id.
const char* const kProxy = "[[proxies]]\nid = \"x\"\nprefix = \"/x\"\nupstream = \"http://x\"\n";
// Needs an id, an executable and a health URL. Written twice in a row it gives the duplicate-id
// case, since the second header starts a new entry with the same id.
const char* const kBackend = "[[local_backends]]\nid = \"b\"\nexec = \"/bin/b\"\nhealth = \"http://h\"\n";
// The scanner's header is an array of tables inside `vault`, so a following
// `[vault.wasm.circuit_breaker]` header belongs to this latest scanner. That is why breaker errors
// are reported below `vault.wasm[0].circuit_breaker`.
const char* const kScanner = "[[vault.wasm]]\nname = \"s\"\npath = \"s.wasm\"\n";

// Turns both parts into std::string first, as a C string and a string_view cannot be added
// directly. Nothing is put between them: `more` has to begin with a key of the still open entry or
// with a new table header.
std::string with(const char* base, std::string_view more) { return std::string(base) + std::string(more); }

// Entries can also be positional, an array whose values fill the fields in declared order. The
// length message then counts the values given against all the fields, so one value for a proxy
// connector reads "invalid length 1" and "11 elements", although two would be enough. Paths go
// down into maps and lists, as in `upstream_headers.Authorization` and `connectors[0]`. Variant
// names must match exactly: `OpenAI` is refused while `open_ai` and its alias `openai` are listed,
// and `aws_sigv4` fails for its underscore.
INSTANTIATE_TEST_SUITE_P(
    Connectors, RoutingRefusalTest,
    ::testing::Values(
        Refusal{"[[proxy_connectors]]\nupstream_url = \"u\"\n", "missing field `id`",
                "proxy_connectors[0]", "id is required"},
        Refusal{"[[proxy_connectors]]\nid = \"p\"\n", "missing field `upstream_url`",
                "proxy_connectors[0]", "upstream_url is required"},
        Refusal{"proxy_connectors = [[\"p\"]]\n",
                "invalid length 1, expected struct ProxyConnectorCfg with 11 elements",
                "proxy_connectors[0]", "a positional entry needs id and url"},
        Refusal{with(kPc, "upstream_headers = { Authorization = 1 }\n"),
                "invalid type: integer `1`, expected a string",
                "proxy_connectors[0].upstream_headers.Authorization", "header values are text"},
        Refusal{with(kPc, "upstream_headers = [\"a\"]\n"), "invalid type: sequence, expected a map",
                "proxy_connectors[0].upstream_headers", "headers are a table"},
        Refusal{with(kPc, "stream_response = \"yes\"\n"),
                "invalid type: string \"yes\", expected a boolean",
                "proxy_connectors[0].stream_response", "stream_response is a boolean"},
        Refusal{with(kPc, "display_name = 1\n"), "invalid type: integer `1`, expected a string",
                "proxy_connectors[0].display_name", "display_name is text"},
        Refusal{with(kPc, "model = 1\n"), "invalid type: integer `1`, expected a string",
                "proxy_connectors[0].model", "model is text"},
        Refusal{with(kPc, "provider = []\n"), "invalid type: sequence, expected a string",
                "proxy_connectors[0].provider", "provider is text"},
        Refusal{with(kPc, "input = true\n"), "invalid type: boolean `true`, expected a string",
                "proxy_connectors[0].input", "input is text"},
        Refusal{with(kPc, "output = 2.5\n"), "invalid type: floating point `2.5`, expected a string",
                "proxy_connectors[0].output", "output is text"},
        Refusal{with(kPc, "modalities = \"text\"\n"),
                "invalid type: string \"text\", expected a sequence",
                "proxy_connectors[0].modalities", "modalities is a list"},
        Refusal{with(kPc, "wire_format = \"OpenAI\"\n"),
                "unknown variant `OpenAI`, expected one of `passthrough`, `open_ai`, `openai`",
                "proxy_connectors[0].wire_format", "names are case-sensitive, aliases listed"},
        Refusal{with(kPc, "headers = {}\n"),
                "unknown field `headers`, expected one of `id`, `upstream_url`, "
                "`upstream_headers`, `stream_response`, `display_name`, `model`, `provider`, "
                "`input`, `output`, `modalities`, `wire_format`",
                "proxy_connectors[0].headers", "entries list their keys"},
        Refusal{"[[fallback_chains]]\nname = \"c\"\n", "missing field `connectors`",
                "fallback_chains[0]", "connectors is required"},
        Refusal{"fallback_chains = [[\"c\"]]\n",
                "invalid length 1, expected struct FallbackChainCfg with 2 elements",
                "fallback_chains[0]", "both values are required"},
        Refusal{"[[fallback_chains]]\nname = \"c\"\nconnectors = \"a\"\n",
                "invalid type: string \"a\", expected a sequence", "fallback_chains[0].connectors",
                "connectors is a list"},
        Refusal{"[[fallback_chains]]\nname = 1\nconnectors = []\n",
                "invalid type: integer `1`, expected a string", "fallback_chains[0].name",
                "name is text"},
        Refusal{"[[connector_auth]]\nconnector = \"c\"\nprovider = \"aws_sigv4\"\n",
                "unknown variant `aws_sigv4`, expected one of `aws-sigv4`, `bearer`, "
                "`static-headers`, `none`",
                "connector_auth[0].provider", "the hyphen is part of the name"},
        Refusal{"[[connector_auth]]\nconnector = \"c\"\n", "missing field `provider`",
                "connector_auth[0]", "provider is required"},
        Refusal{"connector_auth = [[\"c\"]]\n",
                "invalid length 1, expected struct ConnectorAuthCfg with 8 elements",
                "connector_auth[0]", "a positional entry needs its provider"},
        Refusal{with(kAuth, "region = 1\n"), "invalid type: integer `1`, expected a string",
                "connector_auth[0].region", "region is text"},
        Refusal{with(kAuth, "service = 1\n"), "invalid type: integer `1`, expected a string",
                "connector_auth[0].service", "service is text"},
        Refusal{with(kAuth, "access_key_id = 1\n"), "invalid type: integer `1`, expected a string",
                "connector_auth[0].access_key_id", "access_key_id is text"},
        Refusal{with(kAuth, "secret_access_key = 1\n"),
                "invalid type: integer `1`, expected a string",
                "connector_auth[0].secret_access_key", "secret_access_key is text"},
        Refusal{with(kAuth, "token = 1\n"), "invalid type: integer `1`, expected a string",
                "connector_auth[0].token", "token is text"},
        Refusal{with(kAuth, "headers = { X = false }\n"),
                "invalid type: boolean `false`, expected a string", "connector_auth[0].headers.X",
                "header values are text"},
        Refusal{"connector_env = [[]]\n",
                "invalid length 0, expected struct ConnectorEnvCfg with 2 elements",
                "connector_env[0]", "an empty positional entry lacks its connector"},
        Refusal{"[[connector_env]]\nconnector = 1\n", "invalid type: integer `1`, expected a string",
                "connector_env[0].connector", "connector is text"},
        Refusal{"[[connector_env]]\nconnector = \"c\"\nvars = {}\n",
                "unknown field `vars`, expected `connector` or `env`", "connector_env[0].vars",
                "connector_env lists its keys"},
        Refusal{"[[fallback_chains]]\nname = \"c\"\nconnectors = [1]\n",
                "invalid type: integer `1`, expected a string", "fallback_chains[0].connectors[0]",
                "members are connector ids"},
        Refusal{with(kAuth, "key = 1\n"),
                "unknown field `key`, expected one of `connector`, `provider`, `region`, "
                "`service`, `access_key_id`, `secret_access_key`, `token`, `headers`",
                "connector_auth[0].key", "connector_auth lists its keys"},
        Refusal{"[[connector_env]]\nconnector = \"c\"\nenv = { A = 1 }\n",
                "invalid type: integer `1`, expected a string", "connector_env[0].env.A",
                "env values are text"}));

// For an unsigned field the two kinds of bad number differ: -1 is an integer outside the range and
// gives "invalid value", whereas 1.5 is another type altogether and gives "invalid type". Lists of
// allowed names also change form with their length: two are joined with "or", three or more follow
// "one of". The dotted id is refused because a tool name is split at its first dot: with upstream
// `a.b` and tool `t`, the name `a.b.t` would be split into `a` and `b.t`.
INSTANTIATE_TEST_SUITE_P(
    Upstreams, RoutingRefusalTest,
    ::testing::Values(
        Refusal{"mcp_upstreams = [[\"m\"]]\n",
                "invalid length 1, expected struct McpUpstreamCfg with 10 elements",
                "mcp_upstreams[0]", "id and url are required"},
        Refusal{"[[mcp_upstreams]]\nid = \"m\"\n", "missing field `url`", "mcp_upstreams[0]",
                "url is required"},
        Refusal{with(kMcp, "auth = \"Bearer\"\n"),
                "unknown variant `Bearer`, expected `none` or `bearer`", "mcp_upstreams[0].auth",
                "two names are joined with or"},
        Refusal{with(kMcp, "acl = 1\n"), "invalid type: integer `1`, expected a string",
                "mcp_upstreams[0].acl", "acl is text"},
        Refusal{with(kMcp, "token = 1\n"), "invalid type: integer `1`, expected a string",
                "mcp_upstreams[0].token", "token is text"},
        Refusal{with(kMcp, "enabled = \"yes\"\n"),
                "invalid type: string \"yes\", expected a boolean", "mcp_upstreams[0].enabled",
                "enabled is a boolean"},
        Refusal{with(kMcp, "timeout_ms = -1\n"), "invalid value: integer `-1`, expected u64",
                "mcp_upstreams[0].timeout_ms", "a negative time-out"},
        Refusal{with(kMcp, "timeout_ms = 1.5\n"),
                "invalid type: floating point `1.5`, expected u64", "mcp_upstreams[0].timeout_ms",
                "a fractional time-out"},
        Refusal{with(kMcp, "max_body_bytes = -5\n"), "invalid value: integer `-5`, expected u64",
                "mcp_upstreams[0].max_body_bytes", "a negative limit"},
        Refusal{"[[mcp_upstreams]]\nid = \"a.b\"\nurl = \"http://m\"\n",
                "invalid value: string \"a.b\", expected an id without \".\" (tool names are "
                "split at their first \".\")",
                "mcp_upstreams[0].id", "a dotted id could never receive a call"},
        Refusal{"stream_upstreams = [[\"s\"]]\n",
                "invalid length 1, expected struct StreamUpstreamCfg with 2 elements",
                "stream_upstreams[0]", "upstream_url is required"},
        Refusal{"[[stream_upstreams]]\nid = 1\nupstream_url = \"ws://a\"\n",
                "invalid type: integer `1`, expected a string", "stream_upstreams[0].id",
                "id is text"},
        Refusal{with(kMcp, "url2 = \"u\"\n"),
                "unknown field `url2`, expected one of `id`, `url`, `acl`, `auth`, `token`, "
                "`enabled`, `timeout_ms`, `max_body_bytes`, `max_tools`, `max_list_bytes`",
                "mcp_upstreams[0].url2", "an upstream lists its keys"},
        Refusal{with(kMcp, "max_tools = -1\n"), "invalid value: integer `-1`, expected u64",
                "mcp_upstreams[0].max_tools", "a negative tool cap"},
        Refusal{"[[mcp_upstreams]]\nid = \"m\"\nurl = 1\n",
                "invalid type: integer `1`, expected a string", "mcp_upstreams[0].url",
                "url is text"},
        Refusal{"[[stream_upstreams]]\nid = \"s\"\nupstream_url = 1\n",
                "invalid type: integer `1`, expected a string", "stream_upstreams[0].upstream_url",
                "a URL is text"}));

// `needs` takes a string or a list of strings, and when neither form fits the error names the
// whole key: the bad second item of `["a", 1]` is reported at `needs`, not at `needs[1]`. A
// positional backend with three values stops short of `health`, the fourth field, and is refused.
// A repeated backend id is an error placed on the second entry, `local_backends[1].id`, whereas
// the repeated ids in the RepeatTest rows at the end only give warnings.
INSTANTIATE_TEST_SUITE_P(
    ProxiesAndBackends, RoutingRefusalTest,
    ::testing::Values(
        Refusal{"proxies = [[\"x\", \"/x\"]]\n",
                "invalid length 2, expected struct ProxyCfg with 10 elements", "proxies[0]",
                "upstream is required"},
        Refusal{"[[proxies]]\nid = \"x\"\nprefix = \"/x\"\n", "missing field `upstream`",
                "proxies[0]", "upstream is required"},
        Refusal{with(kProxy, "zelm_auth = 1\n"), "invalid type: integer `1`, expected a boolean",
                "proxies[0].zelm_auth", "zelm_auth is a boolean"},
        Refusal{with(kProxy, "upstream_auth = \"Inject\"\n"),
                "unknown variant `Inject`, expected one of `passthrough`, `inject`, `override`, "
                "`none`",
                "proxies[0].upstream_auth", "names are lower case"},
        Refusal{with(kProxy, "auth_header = 1\n"), "invalid type: integer `1`, expected a string",
                "proxies[0].auth_header", "auth_header is text"},
        Refusal{with(kProxy, "auth_format = 1\n"), "invalid type: integer `1`, expected a string",
                "proxies[0].auth_format", "auth_format is text"},
        Refusal{with(kProxy, "token = 1\n"), "invalid type: integer `1`, expected a string",
                "proxies[0].token", "token is text"},
        Refusal{with(kProxy, "stream_response = 0\n"),
                "invalid type: integer `0`, expected a boolean", "proxies[0].stream_response",
                "stream_response is a boolean"},
        Refusal{with(kProxy, "backend = 1\n"), "invalid type: integer `1`, expected a string",
                "proxies[0].backend", "backend is an id"},
        Refusal{"[forward_proxy]\nenabled = \"yes\"\n",
                "invalid type: string \"yes\", expected a boolean", "forward_proxy.enabled",
                "enabled is a boolean"},
        Refusal{"[forward_proxy]\nlisten = 8080\n",
                "invalid type: integer `8080`, expected a string", "forward_proxy.listen",
                "listen is text"},
        Refusal{"[forward_proxy]\nca_cert = 1\n", "invalid type: integer `1`, expected a string",
                "forward_proxy.ca_cert", "ca_cert is a path"},
        Refusal{"[forward_proxy]\nca_key = false\n",
                "invalid type: boolean `false`, expected a string", "forward_proxy.ca_key",
                "ca_key is a path"},
        Refusal{"[[proxies]]\nid = 1\nprefix = \"/x\"\nupstream = \"u\"\n",
                "invalid type: integer `1`, expected a string", "proxies[0].id", "id is text"},
        Refusal{"[[proxies]]\nid = \"x\"\nprefix = \"/x\"\nupstream = []\n",
                "invalid type: sequence, expected a string", "proxies[0].upstream",
                "upstream is text"},
        Refusal{with(kProxy, "host = \"h\"\n"),
                "unknown field `host`, expected one of `id`, `prefix`, `upstream`, `zelm_auth`, "
                "`upstream_auth`, `auth_header`, `auth_format`, `token`, `stream_response`, "
                "`backend`",
                "proxies[0].host", "a proxy lists its keys"},
        Refusal{"[[local_backends]]\nid = \"b\"\nexec = 1\nhealth = \"h\"\n",
                "invalid type: integer `1`, expected a string", "local_backends[0].exec",
                "exec is a path"},
        Refusal{"[[local_backends]]\nid = \"b\"\nexec = \"e\"\nhealth = 1\n",
                "invalid type: integer `1`, expected a string", "local_backends[0].health",
                "health is a URL"},
        Refusal{with(kBackend, "restart = true\n"),
                "unknown field `restart`, expected one of `id`, `exec`, `args`, `health`, "
                "`needs`, `on_demand`, `env`",
                "local_backends[0].restart", "a backend lists its keys"},
        Refusal{"[forward_proxy]\nca = \"c\"\n",
                "unknown field `ca`, expected one of `enabled`, `listen`, `ca_cert`, `ca_key`",
                "forward_proxy.ca", "forward_proxy lists its keys"},
        Refusal{"local_backends = [[\"b\", \"/bin/b\", []]]\n",
                "invalid length 3, expected struct LocalBackendCfg with 7 elements",
                "local_backends[0]", "health comes fourth"},
        Refusal{"[[local_backends]]\nid = \"b\"\nexec = \"/bin/b\"\n", "missing field `health`",
                "local_backends[0]", "health is required"},
        Refusal{with(kBackend, "needs = 5\n"),
                "data did not match any variant of untagged enum OneOrMany",
                "local_backends[0].needs", "needs is a string or a list of strings"},
        Refusal{with(kBackend, "needs = [\"a\", 1]\n"),
                "data did not match any variant of untagged enum OneOrMany",
                "local_backends[0].needs", "a list of needs holds strings only"},
        Refusal{with(kBackend, "args = \"--serve\"\n"),
                "invalid type: string \"--serve\", expected a sequence", "local_backends[0].args",
                "args is a list"},
        Refusal{with(kBackend, "on_demand = \"no\"\n"),
                "invalid type: string \"no\", expected a boolean", "local_backends[0].on_demand",
                "on_demand is a boolean"},
        Refusal{with(kBackend, "env = { A = 1 }\n"), "invalid type: integer `1`, expected a string",
                "local_backends[0].env.A", "env values are text"},
        Refusal{std::string(kBackend) + kBackend,
                "duplicate id `b` in `local_backends`; each entry needs its own id",
                "local_backends[1].id", "two supervisors for one id"},
        Refusal{"[context_window]\nsize_supervised = 1\n",
                "invalid type: integer `1`, expected a boolean", "context_window.size_supervised",
                "a boolean"},
        Refusal{"[context_window]\nrefuse_over_limit = \"true\"\n",
                "invalid type: string \"true\", expected a boolean",
                "context_window.refuse_over_limit", "a boolean"},
        Refusal{"[context_window]\nkeep_alive = 30\n",
                "invalid type: integer `30`, expected a string", "context_window.keep_alive",
                "keep_alive is written as text"},
        Refusal{"[context_window]\nsize = 1\n",
                "unknown field `size`, expected one of `size_supervised`, `refuse_over_limit`, "
                "`keep_alive`",
                "context_window.size", "context_window lists its keys"}));

// Values out of their ranges load: the start-up checks them and reports
// "[compression] config: " with the check's message.
TEST(CompressionSection, OutOfRangeValuesLoadForTheStartUpToCheck) {
  // Each text sets a single key to a value that fits its integer type, which is all that reading
  // asks of it. Contrast `zstd_level = 4294967296` in the suite below, which does not fit 32 bits
  // and is refused at once. Turning one of these into a refusal here would take the report away
  // from the start-up check.
  for (std::string_view extra : {"[compression]\nzstd_level = 0\n", "[compression]\nbrotli_quality = 12\n",
                                 "[compression]\ngzip_level = 10\n", "[compression]\nmax_inflate_ratio = 0\n"}) {
    // The calls are qualified although the using declarations above already cover them; both
    // spellings name the same helpers.
    auto config = testing::read(testing::document({}, extra));
    EXPECT_TRUE(config.has_value()) << extra;
  }
}

// Only type and shape errors belong here, since a level that merely lies outside its useful range
// must load. The number 4294967296 is 2 to the power of 32, one more than the largest u32, so it
// is the smallest value refused for size. A bad algorithm name is reported at its place in the
// list, `algorithms[0]`, but a value that is no list at all is reported at `algorithms`.
INSTANTIATE_TEST_SUITE_P(
    Compression, RoutingRefusalTest,
    ::testing::Values(
        Refusal{"[compression]\nzstd_level = 4294967296\n",
                "invalid value: integer `4294967296`, expected u32", "compression.zstd_level",
                "levels fit 32 bits"},
        Refusal{"[compression]\nmin_size = -1\n", "invalid value: integer `-1`, expected u64",
                "compression.min_size", "sizes are unsigned"},
        Refusal{"[compression]\nenabled = 1\n", "invalid type: integer `1`, expected a boolean",
                "compression.enabled", "a boolean"},
        Refusal{"[compression]\ncompress_responses = \"y\"\n",
                "invalid type: string \"y\", expected a boolean", "compression.compress_responses",
                "a boolean"},
        Refusal{"[compression]\naccept_compressed_requests = 0\n",
                "invalid type: integer `0`, expected a boolean",
                "compression.accept_compressed_requests", "a boolean"},
        Refusal{"[compression]\nalgorithms = [\"lz4\"]\n",
                "unknown variant `lz4`, expected one of `zstd`, `br`, `gzip`, `deflate`",
                "compression.algorithms[0]", "algorithm names are listed"},
        Refusal{"[compression]\nalgorithms = \"gzip\"\n",
                "invalid type: string \"gzip\", expected a sequence", "compression.algorithms",
                "algorithms is a list"},
        Refusal{"[compression]\nlevel = 3\n",
                "unknown field `level`, expected one of `enabled`, `compress_responses`, "
                "`accept_compressed_requests`, `algorithms`, `min_size`, `max_inflate_ratio`, "
                "`zstd_level`, `brotli_quality`, `gzip_level`, `overrides`",
                "compression.level", "compression lists its keys"},
        Refusal{"[compression]\noverrides = [[]]\n",
                "invalid length 0, expected struct CompressionOverrideCfg with 3 elements",
                "compression.overrides[0]", "an override needs its target"},
        Refusal{"[[compression.overrides]]\nenabled = false\n", "missing field `target`",
                "compression.overrides[0]", "target is required"},
        Refusal{"[[compression.overrides]]\ntarget = \"a\"\nmin_size = 1.5\n",
                "invalid type: floating point `1.5`, expected u64",
                "compression.overrides[0].min_size", "an integer"}));

// A mode given as a number is a type error that names the enum, while an unknown name lists the
// variants. When a rule lacks both its id and its pattern, the id is reported, so the check
// follows field order. Spelling differs between enums and has to be kept: the cache mode is
// `opt_in`, and `opt-in` is refused. Breaker settings are u32 like the scanner's time-out, so both
// -1 and 4294967296 fail, and even 1.0 is refused because a floating point number is never taken
// as an integer.
INSTANTIATE_TEST_SUITE_P(
    VaultAndCache, RoutingRefusalTest,
    ::testing::Values(
        Refusal{"[vault]\nmode = \"Block\"\n",
                "unknown variant `Block`, expected one of `off`, `observe`, `block`, `mask`",
                "vault.mode", "modes are lower case"},
        Refusal{"[vault]\nmode = 2\n", "invalid type: integer `2`, expected enum VaultMode",
                "vault.mode", "a mode is a name"},
        Refusal{"[[vault.rules]]\nvalidator = \"luhn\"\n", "missing field `id`", "vault.rules[0]",
                "a missing id is reported before a missing pattern"},
        Refusal{"[[vault.rules]]\nid = \"r\"\n", "missing field `pattern`", "vault.rules[0]",
                "pattern is required"},
        Refusal{"vault = { rules = [[\"r\"]] }\n",
                "invalid length 1, expected struct RawRule with 3 elements", "vault.rules[0]",
                "a positional rule needs its pattern"},
        Refusal{"[[vault.rules]]\nid = \"r\"\npattern = \"x\"\nvalidator = \"visa\"\n",
                "unknown variant `visa`, expected one of `none`, `ssn`, `luhn`",
                "vault.rules[0].validator", "validators are listed"},
        Refusal{"[[vault.rules]]\nid = \"r\"\npattern = 1\n",
                "invalid type: integer `1`, expected a string", "vault.rules[0].pattern",
                "a pattern is text"},
        Refusal{"vault = { wasm = [[\"s\"]] }\n",
                "invalid length 1, expected struct WasmVaultCfg with 6 elements", "vault.wasm[0]",
                "a positional scanner needs its path"},
        Refusal{with(kScanner, "timeout_ms = -1\n"), "invalid value: integer `-1`, expected u32",
                "vault.wasm[0].timeout_ms", "time-outs are unsigned"},
        Refusal{with(kScanner, "timeout_ms = 4294967296\n"),
                "invalid value: integer `4294967296`, expected u32", "vault.wasm[0].timeout_ms",
                "time-outs fit 32 bits"},
        Refusal{with(kScanner, "timeout_ms = \"500\"\n"),
                "invalid type: string \"500\", expected u32", "vault.wasm[0].timeout_ms",
                "a time-out is a number"},
        Refusal{with(kScanner, "fail_closed = \"true\"\n"),
                "invalid type: string \"true\", expected a boolean", "vault.wasm[0].fail_closed",
                "a boolean"},
        Refusal{with(kScanner, "env = { A = 1 }\n"), "invalid type: integer `1`, expected a string",
                "vault.wasm[0].env.A", "env values are text"},
        Refusal{with(kScanner, "[vault.wasm.circuit_breaker]\nfailure_threshold = -1\n"),
                "invalid value: integer `-1`, expected u32",
                "vault.wasm[0].circuit_breaker.failure_threshold", "unsigned"},
        Refusal{with(kScanner, "circuit_breaker = { window_seconds = 4294967296 }\n"),
                "invalid value: integer `4294967296`, expected u32",
                "vault.wasm[0].circuit_breaker.window_seconds", "32 bits"},
        Refusal{with(kScanner, "circuit_breaker = { cooldown_seconds = 1.0 }\n"),
                "invalid type: floating point `1.0`, expected u32",
                "vault.wasm[0].circuit_breaker.cooldown_seconds", "an integer"},
        Refusal{with(kScanner, "circuit_breaker = { open_seconds = 1 }\n"),
                "unknown field `open_seconds`, expected one of `failure_threshold`, "
                "`window_seconds`, `cooldown_seconds`",
                "vault.wasm[0].circuit_breaker.open_seconds", "the breaker lists its keys"},
        Refusal{"[[vault.wasm]]\nname = \"s\"\n", "missing field `path`", "vault.wasm[0]",
                "path is required"},
        Refusal{"[[vault.wasm]]\nname = 1\npath = \"p\"\n",
                "invalid type: integer `1`, expected a string", "vault.wasm[0].name",
                "name is text"},
        Refusal{with(kScanner, "module = \"m\"\n"),
                "unknown field `module`, expected one of `name`, `path`, `fail_closed`, "
                "`timeout_ms`, `env`, `circuit_breaker`",
                "vault.wasm[0].module", "a scanner lists its keys"},
        Refusal{"[[vault.rules]]\nid = \"r\"\npattern = \"x\"\nflags = \"i\"\n",
                "unknown field `flags`, expected one of `id`, `pattern`, `validator`",
                "vault.rules[0].flags", "a rule lists its keys"},
        Refusal{"[vault]\nrule = []\n", "unknown field `rule`, expected one of `mode`, `rules`, `wasm`, `analyzer_url`",
                "vault.rule", "vault lists its keys"},
        Refusal{"[cache]\nmax_bytes = -1\n", "invalid value: integer `-1`, expected u64",
                "cache.max_bytes", "a negative capacity"},
        Refusal{"[cache]\nenabled = \"true\"\n", "invalid type: string \"true\", expected a boolean",
                "cache.enabled", "a boolean"},
        Refusal{"[cache]\nmax_entry_bytes = 1.5\n",
                "invalid type: floating point `1.5`, expected u64", "cache.max_entry_bytes",
                "an integer"},
        Refusal{"[cache]\ndefault_ttl_s = -3\n", "invalid value: integer `-3`, expected u64",
                "cache.default_ttl_s", "unsigned"},
        Refusal{"[cache]\nmax_ttl_s = \"1d\"\n", "invalid type: string \"1d\", expected u64",
                "cache.max_ttl_s", "seconds are a number"},
        Refusal{"[[cache.models]]\nmodel = \"m\"\n", "missing field `connector`", "cache.models[0]",
                "a rule needs its connector"},
        Refusal{"cache = { models = [[]] }\n",
                "invalid length 0, expected struct CacheModelCfg with 5 elements",
                "cache.models[0]", "an empty positional rule"},
        Refusal{"[[cache.models]]\nconnector = \"c\"\nmode = \"opt-in\"\n",
                "unknown variant `opt-in`, expected one of `off`, `opt_in`, `always`",
                "cache.models[0].mode", "the underscore is part of the name"},
        Refusal{"[[cache.models]]\nconnector = \"c\"\nshare = \"Org\"\n",
                "unknown variant `Org`, expected `principal` or `org`", "cache.models[0].share",
                "names are lower case"},
        Refusal{"[[cache.models]]\nconnector = \"c\"\nttl_s = -1\n",
                "invalid value: integer `-1`, expected u64", "cache.models[0].ttl_s", "unsigned"},
        Refusal{"[[cache.models]]\nconnector = \"c\"\nmodel = 1\n",
                "invalid type: integer `1`, expected a string", "cache.models[0].model",
                "a model is text"},
        Refusal{"[cache]\nrules = []\n",
                "unknown field `rules`, expected one of `enabled`, `max_bytes`, `max_entry_bytes`, "
                "`default_ttl_s`, `max_ttl_s`, `models`, `provider_injection`",
                "cache.rules", "cache lists its keys"},
        Refusal{"[[cache.models]]\nconnector = \"c\"\nscope = \"org\"\n",
                "unknown field `scope`, expected one of `connector`, `model`, `mode`, `ttl_s`, "
                "`share`",
                "cache.models[0].scope", "a rule lists its keys"},
        Refusal{"[[cache.provider_injection]]\nconnector = \"c\"\npoints = []\nwhen = 1\n",
                "unknown field `when`, expected one of `connector`, `points`, `ttl`",
                "cache.provider_injection[0].when", "an injection entry lists its keys"},
        Refusal{"[[compression.overrides]]\ntarget = \"a\"\nlevel = 1\n",
                "unknown field `level`, expected one of `target`, `enabled`, `min_size`",
                "compression.overrides[0].level", "an override lists its keys"},
        Refusal{"[[compression.overrides]]\ntarget = \"a\"\nenabled = \"no\"\n",
                "invalid type: string \"no\", expected a boolean", "compression.overrides[0].enabled",
                "a boolean"},
        Refusal{"[[cache.provider_injection]]\nconnector = \"c\"\n", "missing field `points`",
                "cache.provider_injection[0]", "points is required"},
        Refusal{"cache = { provider_injection = [[\"c\"]] }\n",
                "invalid length 1, expected struct CacheInjectionCfg with 3 elements",
                "cache.provider_injection[0]", "a positional entry needs its points"},
        Refusal{"[[cache.provider_injection]]\nconnector = \"c\"\npoints = [1]\n",
                "invalid type: integer `1`, expected a string", "cache.provider_injection[0].points[0]",
                "points are text"},
        Refusal{"[[cache.provider_injection]]\nconnector = \"c\"\npoints = []\nttl = 5\n",
                "invalid type: integer `5`, expected a string", "cache.provider_injection[0].ttl",
                "ttl is written as text"}));

// ---- Defaults and accepted forms --------------------------------------------------

TEST(RoutingDefaults, EntriesWithOnlyRequiredKeys) {
  // Each part begins with its own array-of-tables header, which closes the entry before it, so the
  // parts could stand in any order. The first constant is turned into a std::string because two C
  // strings cannot be added. Only required keys are written here; adding an optional one would
  // stop the checks below from testing its default.
  auto r = read(document({}, std::string(kPc) + kMcp + kProxy + kBackend + kScanner + kAuth +
                                 "[[fallback_chains]]\nname = \"f\"\nconnectors = [\"p\"]\n"
                                 "[[connector_env]]\nconnector = \"c\"\n"
                                 "[[stream_upstreams]]\nid = \"s\"\nupstream_url = \"ws://s\"\n"
                                 "[[vault.rules]]\nid = \"r\"\npattern = \"x\"\n"
                                 "[[cache.models]]\nconnector = \"p\"\n"
                                 "[[cache.provider_injection]]\nconnector = \"c\"\npoints = []\n"
                                 "[[compression.overrides]]\ntarget = \"x\"\n"));
  // Prints the reader's own reason and path on failure, which points to the part of this long text
  // that was refused.
  ASSERT_TRUE(r) << r.error().reason << " at " << r.error().key_path;
  // at() throws when the list is empty, so a lost entry fails the test instead of reading past the
  // end.
  const auto& pc = r->proxy_connectors.at(0);
  EXPECT_TRUE(pc.upstream_headers.empty());
  EXPECT_FALSE(pc.stream_response);
  // The model and the modalities are optionals, and the check is that they are absent. That
  // differs from the header map above, which is always there and merely empty.
  EXPECT_FALSE(pc.model);
  EXPECT_FALSE(pc.modalities);
  // Without a wire_format the connector is Passthrough; the OpenAI format applies only when it is
  // written.
  EXPECT_EQ(pc.wire_format, ConnectorWireFormat::Passthrough);
  const auto& m = r->mcp_upstreams.at(0);
  EXPECT_EQ(m.auth, McpUpstreamAuth::None);
  // An upstream that leaves out `enabled` is on. The row with a disabled entry in the repeated-id
  // suite therefore has to write `enabled = false`.
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.timeout_ms, 5000u);
  EXPECT_FALSE(m.acl);
  EXPECT_FALSE(m.token);
  // This limit stays absent when left out, unlike `max_tools` and `max_list_bytes`, which get real
  // numbers. Code that reads it must handle the missing case and not expect 0.
  EXPECT_FALSE(m.max_body_bytes);
  EXPECT_EQ(m.max_tools, 1000u);
  // Works out to 2097152, the same number as the default for `cache.max_entry_bytes`, though the
  // two are separate settings.
  EXPECT_EQ(m.max_list_bytes, 2u * 1024 * 1024);
  const auto& p = r->proxies.at(0);
  // On unless the entry says otherwise, so a proxy that must go without it has to write `zelm_auth
  // = false`.
  EXPECT_TRUE(p.zelm_auth);
  EXPECT_EQ(p.upstream_auth, ProxyUpstreamAuth::Passthrough);
  EXPECT_FALSE(p.stream_response);
  EXPECT_FALSE(p.backend);
  const auto& b = r->local_backends.at(0);
  EXPECT_TRUE(b.args.empty());
  // A missing `needs` becomes an empty list. Whichever form the key takes, the loaded value is a
  // vector, so later code has one shape to handle.
  EXPECT_TRUE(b.needs.empty());
  EXPECT_FALSE(b.on_demand);
  const auto& s = r->vault.wasm.at(0);
  // Leaving the key out gives the closed setting; failing open has to be asked for in the
  // configuration.
  EXPECT_TRUE(s.fail_closed);
  EXPECT_EQ(s.timeout_ms, 500u);
  // In order the values are failure_threshold 5, window_seconds 60 and cooldown_seconds 30. The
  // extra parentheses are needed because the preprocessor would otherwise split the braces at
  // their commas and see too many macro arguments.
  EXPECT_EQ(s.circuit_breaker, (CircuitBreakerCfg{5, 60, 30}));
  const auto& a = r->connector_auth.at(0);
  EXPECT_EQ(a.provider, ConnectorAuthProvider::Bearer);
  // Region and service are filled in although this entry uses `bearer`: the defaults do not depend
  // on the provider. A set region is therefore no sign that the entry signs its requests.
  EXPECT_EQ(a.region, "us-east-1");
  EXPECT_EQ(a.service, "execute-api");
  EXPECT_FALSE(a.token);
  EXPECT_EQ(r->vault.rules.at(0).validator, RuleValidator::None);
  // A cache rule that names only its connector is Off, so listing a connector is not enough to
  // have its answers cached; the rule must also state a mode.
  EXPECT_EQ(r->cache.models.at(0).mode, CacheMode::Off);
  // Sharing across the organisation is likewise opt-in: without the key the entry stays with the
  // principal.
  EXPECT_EQ(r->cache.models.at(0).share, CacheShare::Principal);
  EXPECT_FALSE(r->cache.provider_injection.at(0).ttl);
  // An override with nothing but a target is enabled.
  EXPECT_TRUE(r->compression.overrides.at(0).enabled);
  // Its size limit is absent instead of 0, which keeps "not given" apart from a limit of 0 that
  // someone wrote.
  EXPECT_FALSE(r->compression.overrides.at(0).min_size);
}

// Reads the required sections alone and pins the defaults of sections that are not there. Together
// with the test above it covers both ways a default arises: from a whole section left out and from
// a key left out of an entry that is present.
TEST(RoutingDefaults, SectionsLeftOut) {
  auto r = read(document());
  ASSERT_TRUE(r);
  // Comparing with a value-initialised struct shows that the reader adds nothing of its own to a
  // missing section. The next two checks name literal values as well, because a changed
  // initialiser would alter both sides of this comparison and go unnoticed.
  EXPECT_EQ(r->vault, VaultCfg{});
  EXPECT_EQ(r->vault.mode, VaultMode::Off);
  EXPECT_EQ(r->vault.analyzer_url, "http://127.0.0.1:3000");
  // This is 256 * 1024 * 1024 bytes, and the entry limit below is 2 * 1024 * 1024, so by these
  // figures 128 entries of the largest size make up the whole capacity.
  EXPECT_EQ(r->cache.max_bytes, 268435456u);
  EXPECT_EQ(r->cache.max_entry_bytes, 2097152u);
  // Five minutes, against a ceiling of one day in the next check. The time-to-live rows in the
  // rules tests are worked out from these two numbers, so changing either default breaks them as
  // well.
  EXPECT_EQ(r->cache.default_ttl_s, 300u);
  EXPECT_EQ(r->cache.max_ttl_s, 86400u);
  const CompressionCfg& c = r->compression;
  // The section's main switch is off while the two direction switches below are on. Setting
  // `enabled = true` alone is therefore enough to have responses compressed, and one direction can
  // then be turned off by itself.
  EXPECT_FALSE(c.enabled);
  EXPECT_TRUE(c.compress_responses);
  EXPECT_TRUE(c.accept_compressed_requests);
  // Vectors compare element by element, so the order is pinned too, even though choose_coding
  // ranks by weight and a fixed preference instead of list order. Deflate is missing from the
  // default and is offered only when configured.
  EXPECT_EQ(c.algorithms, (std::vector<CompressionAlgorithm>{CompressionAlgorithm::Zstd,
                                                             CompressionAlgorithm::Gzip,
                                                             CompressionAlgorithm::Br}));
  // The same 1024 that response_compression reports in the rules tests when no override sets a
  // size.
  EXPECT_EQ(c.min_size, 1024u);
  EXPECT_EQ(c.max_inflate_ratio, 100u);
  // These three defaults lie inside the ranges whose outside values the start-up check reports, so
  // a configuration without the section passes it.
  EXPECT_EQ(c.zstd_level, 3u);
  EXPECT_EQ(c.brotli_quality, 4u);
  EXPECT_EQ(c.gzip_level, 6u);
  // The two switches have opposite defaults, so they cannot share one expectation.
  EXPECT_TRUE(r->context_window.size_supervised);
  EXPECT_FALSE(r->context_window.refuse_over_limit);
  // Kept as text with its unit. The bare number 30 is refused for this key, so whoever uses the
  // value has to parse the string.
  EXPECT_EQ(r->context_window.keep_alive, "30m");
  // A list that is left out is an empty vector and no error, so consumers can loop over it without
  // testing for its presence. With no proxies, for example, select_proxy has nothing to choose
  // from and returns nullptr.
  EXPECT_TRUE(r->proxy_connectors.empty());
  EXPECT_TRUE(r->fallback_chains.empty());
  EXPECT_TRUE(r->connector_auth.empty());
  EXPECT_TRUE(r->connector_env.empty());
  EXPECT_TRUE(r->proxies.empty());
  EXPECT_TRUE(r->local_backends.empty());
  EXPECT_TRUE(r->stream_upstreams.empty());
  EXPECT_TRUE(r->mcp_upstreams.empty());
}

// Feeds the reader the less common spellings: positional entries, inline tables, enum variants
// written as one-key tables, a single string where a list is allowed, and zeros or empty lists
// where a default exists. Some values, such as `zstd_level = 19` and `gzip_level = 0`, are not
// checked afterwards; for them it is enough that the text loads.
TEST(RoutingValues, AcceptedNotations) {
  // This assignment is at root level, so it goes in front of document() by hand. The first backend
  // is positional: id, executable, args, health and needs. It ends after five of the seven fields,
  // and the last two, on_demand and env, take their defaults. The second is an inline table in the
  // same array, which shows that the two forms can be mixed.
  auto r = read(std::string("local_backends = [[\"b\", \"/bin/b\", [\"-v\"], \"http://h:1/\", "
                            "\"/models/a\"], { id = \"c\", exec = \"e\", health = \"h\", "
                            "needs = [\"/a\", \"/b\"], on_demand = true }]\n") +
                document({}, with(kPc, "wire_format = \"openai\"\nmodalities = [\"text\"]\n"
                                       "upstream_headers = { Authorization = \"Bearer $K\" }\n") +
                                 "[[proxy_connectors]]\nid = \"q\"\nupstream_url = \"u\"\n"
                                 "wire_format = { open_ai = {} }\n"
                                 "[vault]\nmode = { mask = {} }\nanalyzer_url = \"http://10.0.0.7:5002\"\n"
                                 "[[vault.rules]]\nid = \"r\"\npattern = \"x\"\nvalidator = \"ssn\"\n"
                                 "[[vault.wasm]]\nname = \"s\"\npath = \"p\"\ntimeout_ms = 0\n"
                                 "env = { TOKEN = \"$KEEP\" }\n"
                                 "[vault.wasm.circuit_breaker]\nfailure_threshold = 0\n"
                                 "[cache]\nenabled = true\n[[cache.models]]\nconnector = \"p\"\n"
                                 "mode = \"opt_in\"\nshare = \"org\"\nttl_s = 0\n"
                                 "[compression]\nalgorithms = []\nzstd_level = 19\n"
                                 "brotli_quality = 11\ngzip_level = 0\nmax_inflate_ratio = 1\n"
                                 "[forward_proxy]\nenabled = true\n"));
  ASSERT_TRUE(r) << r.error().reason << " at " << r.error().key_path;
  // The alias `openai` and the canonical `open_ai` lead to the same enumerator, so later code
  // never sees which spelling was used.
  EXPECT_EQ(r->proxy_connectors[0].wire_format, ConnectorWireFormat::OpenAi);
  // The reader keeps `$K` exactly as written. Whatever replaces such a reference has to do so
  // later, and a loaded value may still contain one.
  EXPECT_EQ(r->proxy_connectors[0].upstream_headers.at("Authorization"), "Bearer $K");
  // Here the variant was written as a table with one key, `{ open_ai = {} }`, which counts the
  // same as the plain string.
  EXPECT_EQ(r->proxy_connectors[1].wire_format, ConnectorWireFormat::OpenAi);
  // The bare string in the fifth position became a list with one element, the counterpart of the
  // missing key that gave an empty list.
  EXPECT_EQ(r->local_backends[0].needs, std::vector<std::string>{"/models/a"});
  EXPECT_EQ(r->local_backends[0].args, std::vector<std::string>{"-v"});
  // A list keeps all its items in the order written.
  EXPECT_EQ(r->local_backends[1].needs, (std::vector<std::string>{"/a", "/b"}));
  // The same one-key table form as for the wire format, now for the vault mode `{ mask = {} }`, so
  // the notation is not special to one enum.
  EXPECT_EQ(r->vault.mode, VaultMode::Mask);
  EXPECT_EQ(r->vault.analyzer_url, "http://10.0.0.7:5002");
  EXPECT_EQ(r->vault.rules[0].validator, RuleValidator::Ssn);
  // A written 0 is a value, not a request for the default: it stays 0 and does not turn into 500.
  EXPECT_EQ(r->vault.wasm[0].timeout_ms, 0u);
  // As with the connector's header, the dollar reference in a scanner's environment comes through
  // untouched.
  EXPECT_EQ(r->vault.wasm[0].env.at("TOKEN"), "$KEEP");
  // The breaker table sets this key alone, to 0, and the 0 is kept.
  EXPECT_EQ(r->vault.wasm[0].circuit_breaker.failure_threshold, 0u);
  // Its neighbour was not written and still gets 60. Defaults are applied key by key, so giving
  // part of a table does not clear the rest.
  EXPECT_EQ(r->vault.wasm[0].circuit_breaker.window_seconds, 60u);
  EXPECT_EQ(r->cache.models[0].share, CacheShare::Org);
  // Stored as 0 and not raised on reading. The lower bound of 1 second is applied later by
  // cache_ttl_seconds, where the rules tests show a rule's 0 giving 1.
  EXPECT_EQ(r->cache.models[0].ttl_s, 0u);
  // An explicit empty list replaces the default of three algorithms instead of falling back to it.
  // With no algorithms choose_coding returns nullopt, so bodies go out as they are.
  EXPECT_TRUE(r->compression.algorithms.empty());
  // The section is present with one key, and the listen address still comes from its default, on
  // all interfaces.
  EXPECT_EQ(r->forward_proxy.listen, "0.0.0.0:8080");
  EXPECT_TRUE(r->forward_proxy.enabled);
}

// An id need only be unique within its own kind of list, and in some lists not even there. The
// connector, the stream upstream and both proxies are all called `a`; the proxies differ in
// prefix, which is what routing goes by, and the two cache rules differ in that only one names a
// model.
TEST(RoutingValues, SameIdsInDifferentListsAreFine) {
  auto r = read(document({}, "[[proxy_connectors]]\nid = \"a\"\nupstream_url = \"u\"\n"
                             "[[stream_upstreams]]\nid = \"a\"\nupstream_url = \"ws://a\"\n"
                             "[[proxies]]\nid = \"a\"\nprefix = \"/a\"\nupstream = \"u\"\n"
                             "[[proxies]]\nid = \"a\"\nprefix = \"/b\"\nupstream = \"u\"\n"
                             "[[cache.models]]\nconnector = \"a\"\nmodel = \"m\"\n"
                             "[[cache.models]]\nconnector = \"a\"\n"
                             "[[vault.rules]]\nid = \"r\"\npattern = \"x\"\n"
                             "[[vault.rules]]\nid = \"r\"\npattern = \"y\"\n"));
  ASSERT_TRUE(r) << r.error().reason << " at " << r.error().key_path;
  // Two vault rules with the id `r` both stay, so a rule id labels a pattern and does not replace
  // an earlier one. Removing repeats here would silently drop the second pattern.
  EXPECT_EQ(r->vault.rules.size(), 2u);
}


// ---- Repeated ids: one entry stays, one warning per repeated id ----------

struct Repeat {
  // Handed to document() as it stands, with no check for root-level text as in the refusal test,
  // so it has to begin with a table header.
  std::string extra;
  // The complete list in the order the reader gives it. An empty list is a claim too: the row must
  // then load without a single warning.
  std::vector<std::string> warnings;
  std::function<bool(const Config&)> stayed;  // the winning entry is the one left
  // Printed with every failing check of the row. It matters most for the predicate, whose bare
  // true or false would not say which case went wrong.
  const char* why;
};

// Separate from the refusal fixture because these rows expect the opposite outcome: the text
// loads, and the interest lies in what was kept and what was reported.
class RepeatTest : public ::testing::TestWithParam<Repeat> {};

// Each row is checked twice over, by the warning text and by what is left in the Config. The two
// belong together: a warning that says the later entry wins would mislead if the first one had
// been kept.
TEST_P(RepeatTest, LoadsWithTheWinningEntryAndAWarning) {
  const Repeat& row = GetParam();
  auto result = read(document({}, row.extra));
  // Ends the test on a refusal, because both checks below reach into the loaded value.
  ASSERT_TRUE(result.has_value()) << row.why << ": " << result.error().reason;
  // Compares whole vectors, so an additional warning, a missing one or a different order fails the
  // row.
  EXPECT_EQ(result->warnings, row.warnings) << row.why;
  EXPECT_TRUE(row.stayed(*result)) << row.why;
}

// Which entry wins depends on the list. For models, proxy connectors, fallback chains, connector
// credentials, connector environments and stream upstreams the later one does; for cost,
// compression overrides and cache rules the first; for tool upstreams the first enabled one.
// Proxies are matched by prefix after a missing leading slash is supplied, so `a` and `/a` clash
// and give two warnings. Cache rules are matched by connector and model together, so four rules
// shrink to two. Warnings come once per repeated key, not once per dropped entry: three models
// named `n` give one.
INSTANTIATE_TEST_SUITE_P(
    Lists, RepeatTest,
    ::testing::Values(
        Repeat{"[[models]]\nname = \"n\"\nconnector = \"a\"\n[[models]]\nname = \"n\"\n"
               "connector = \"b\"\n[[models]]\nname = \"n\"\nconnector = \"c\"\n",
               {"`models` holds name `n` more than once; the later entry wins"},
               [](const Config& c) { return c.models.size() == 1 && c.models[0].connector == "c"; },
               "three entries of one alias: one warning, the last stays"},
        Repeat{std::string(kPc) + "[[proxy_connectors]]\nid = \"p\"\nupstream_url = \"http://v\"\n",
               {"`proxy_connectors` holds id `p` more than once; the later entry wins"},
               [](const Config& c) {
                 // The second entry's URL is the proof that the later one stayed; the size alone
                 // would also be right if the first had been kept.
                 return c.proxy_connectors.size() == 1 &&
                        c.proxy_connectors[0].upstream_url == "http://v";
               },
               "proxy connectors"},
        Repeat{"[[fallback_chains]]\nname = \"c\"\nconnectors = [\"a\"]\n[[fallback_chains]]\n"
               "name = \"c\"\nconnectors = [\"b\"]\n",
               {"`fallback_chains` holds name `c` more than once; the later entry wins"},
               [](const Config& c) {
                 // The surviving chain holds `b` alone, so the later entry replaces the earlier
                 // one and their member lists are not joined.
                 return c.fallback_chains.size() == 1 &&
                        c.fallback_chains[0].connectors == std::vector<std::string>{"b"};
               },
               "fallback chains"},
        Repeat{std::string(kAuth) + "[[connector_auth]]\nconnector = \"c\"\nprovider = \"none\"\n",
               {"`connector_auth` holds connector `c` more than once; the later entry wins"},
               [](const Config& c) { return c.connector_auth.size() == 1; },
               "connector credentials"},
        Repeat{"[[connector_env]]\nconnector = \"c\"\nenv = { A = \"1\" }\n[[connector_env]]\n"
               "connector = \"c\"\nenv = { B = \"2\" }\n",
               {"`connector_env` holds connector `c` more than once; the later entry wins"},
               [](const Config& c) {
                 // Only the later entry's variable is looked for. The entries are not merged, so
                 // `A` from the first goes with it, and anyone who splits one connector's
                 // variables over two entries keeps just the second half.
                 return c.connector_env.size() == 1 && c.connector_env[0].env.contains("B");
               },
               "connector environments"},
        Repeat{"[[stream_upstreams]]\nid = \"s\"\nupstream_url = \"ws://a\"\n[[stream_upstreams]]\n"
               "id = \"s\"\nupstream_url = \"ws://b\"\n",
               {"`stream_upstreams` holds id `s` more than once; the later entry wins"},
               [](const Config& c) {
                 // Size and URL are both needed: one says that an entry was dropped, the other
                 // that it was the first.
                 return c.stream_upstreams.size() == 1 &&
                        c.stream_upstreams[0].upstream_url == "ws://b";
               },
               "stream upstreams"},
        Repeat{std::string(kProxy) + "[[proxies]]\nid = \"y\"\nprefix = \"/x\"\nupstream = \"u\"\n",
               {"`proxies` holds prefix `/x` more than once; the later entry wins"},
               [](const Config& c) {
                 // Nothing is removed here, although the warning speaks of a winner. Both entries
                 // stay in file order, and select_proxy makes the choice later by preferring the
                 // later of two equal prefixes. That order must therefore be kept by whatever
                 // handles the list in between.
                 return c.proxies.size() == 2 && c.proxies[0].id == "x" && c.proxies[1].id == "y";
               },
               "proxies: both stay configured, routing takes the later"},
        Repeat{"[[proxies]]\nid = \"x\"\nprefix = \"/a\"\nupstream = \"u\"\n[[proxies]]\nid = "
               "\"y\"\nprefix = \"a\"\nupstream = \"u\"\n",
               {"`proxies[1].prefix` is `a`, without a leading \"/\"; it is read as `/a`",
                "`proxies` holds prefix `/a` more than once; the later entry wins"},
               [](const Config& c) {
                 // Kept as written: overrides match the prefix as the file gives it.
                 return c.proxies.size() == 2 && c.proxies[1].id == "y" &&
                        c.proxies[1].prefix == "a";
               },
               "a and /a are one prefix"},
        Repeat{"[[proxies]]\nid = \"x\"\nprefix = \"\"\nupstream = \"u\"\n",
               {"`proxies[0].prefix` is ``, without a leading \"/\"; it is read as `/`"},
               [](const Config& c) { return c.proxies.size() == 1; },
               "an empty prefix is the root"},
        Repeat{"[[cost]]\nconnector = \"c\"\nunit = \"token\"\n[[cost]]\nconnector = \"c\"\n"
               "unit = \"byte\"\n",
               {"`cost` holds connector `c` more than once; the first entry wins"},
               [](const Config& c) { return c.cost.size() == 1 && c.cost[0].unit == CostUnit::Token; },
               "cost rules"},
        Repeat{std::string(kMcp) + "[[mcp_upstreams]]\nid = \"m\"\nurl = \"http://n\"\n",
               {"`mcp_upstreams` holds id `m` more than once; the first enabled entry wins"},
               [](const Config& c) {
                 // Both entries are enabled, so the first stays, the reverse of the stream
                 // upstreams above. The next row shows the other side of the rule: when the first
                 // is disabled the two do not clash, both remain and no warning is given.
                 return c.mcp_upstreams.size() == 1 && c.mcp_upstreams[0].url == "http://m";
               },
               "tool upstreams"},
        Repeat{"[[mcp_upstreams]]\nid = \"m\"\nurl = \"http://m\"\nenabled = false\n" +
                   std::string(kMcp),
               {},
               [](const Config& c) { return c.mcp_upstreams.size() == 2; },
               "a disabled entry does not clash"},
        Repeat{"[[compression.overrides]]\ntarget = \"a\"\nenabled = false\n"
               "[[compression.overrides]]\ntarget = \"a\"\n",
               {"`compression.overrides` holds target `a` more than once; the first entry wins"},
               [](const Config& c) {
                 // The first entry is the disabled one. The second leaves out `enabled` and would
                 // default to true, so a false here can only come from the first.
                 return c.compression.overrides.size() == 1 && !c.compression.overrides[0].enabled;
               },
               "compression overrides"},
        Repeat{"[[cache.models]]\nconnector = \"c\"\nmodel = \"m\"\n[[cache.models]]\nconnector = "
               "\"c\"\nmodel = \"m\"\nmode = \"always\"\n[[cache.models]]\nconnector = \"c\"\n"
               "[[cache.models]]\nconnector = \"c\"\n",
               {"`cache.models` holds more than one rule for connector `c` and model `m`; the "
                "first entry wins",
                "`cache.models` holds more than one rule for connector `c` and no model; the "
                "first entry wins"},
               [](const Config& c) { return c.cache.models.size() == 2; },
               "cache rules"}));

}  // namespace
}  // namespace zelm::config
