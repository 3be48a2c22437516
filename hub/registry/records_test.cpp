/*
 * Feeds literal JSON rows to the registry decoders and checks what comes back, either by encoding
 * the decoded record again or by comparing the error's one-line text. The first test fixes the
 * exact bytes of full rows, the next two cover rows with members absent, repeated, unknown or
 * mistyped, and the last covers the seed marker with its additional array form. Nothing here needs
 * a store, so the tests share just the two constant rows below.
 */
#include "hub/registry/records.h"

#include <gtest/gtest.h>

namespace zelm::registry {
namespace {

// Spelled exactly as the encoder writes it: declared member order, no white space, and the absent
// probe as null. The row is compared as a whole text, so a member added to Backend has to be added
// here at its declared place too.
const char* kBackendRow =
    R"({"id":"azure-eus2","kind":"foundry","base_url":"https://x","auth":{"scheme":"api_key_header","header":"api-key","secret_ref":"ENV_VAR"},"extra_headers":{},"enabled":true,"version":1,"created_by":"seed","created_at":5,"last_probe":null,"source":"toml"})";

// Here the empty maps and the null optionals are written out as well, because the encoder does not
// leave out a member that holds its default.
const char* kConnectorRow =
    R"({"id":"azure-gpt5","backend_id":"azure-eus2","model":"gpt-5","deployment":null,"wire":"openai-chat","stream":true,"display_name":null,"modalities":["text-to-text"],"input":null,"output":null,"provider":"azure","aliases":["gpt5"],"upstream_path":null,"headers":{},"env":{},"catalog_override":null,"enabled":true,"quarantined":false,"version":1,"created_by":"p","created_at":1,"updated_at":2,"source":"admin"})";

TEST(Records, RowsRoundTripByteForByte) {
  auto backend = decode_backend_row(kBackendRow);
  ASSERT_TRUE(backend) << backend.error().one_line();
  EXPECT_EQ(encode_backend_row(*backend), kBackendRow);
  auto connector = decode_connector_row(kConnectorRow);
  ASSERT_TRUE(connector) << connector.error().one_line();
  EXPECT_EQ(encode_connector_row(*connector), kConnectorRow);
  const char* tier = R"({"name":"group:pro","connectors":["azure-gpt5"],"version":3,"source":"admin"})";
  auto t = decode_tier_row(tier);
  ASSERT_TRUE(t);
  EXPECT_EQ(encode_tier_row(*t), tier);
  // The marker is checked in the encoding direction alone; SeedMarkerForms covers the decoding.
  EXPECT_EQ(encode_seed_marker({1, 2, 4}), R"({"first_import_ms":1,"last_sync_ms":2,"syncs":4})");
}

// Stored rows with members left out, added or repeated.
TEST(Records, DecodeDefaultsAndRefusals) {
  // One stored backend row and its expected fate. A non-empty error marks a refusal, and then
  // reencoded_contains is not looked at.
  struct Case {
    const char* name;
    std::string row;
    std::string error;  // empty: decodes
    // A piece of the row after decoding and encoding again, which shows the defaults that were
    // filled in or the members that were dropped.
    std::string reencoded_contains;
  };
  // Holds the required members except id, without outer braces, so a case can put id and its own
  // additions in front. "enabled twice" relies on this: it gives enabled first and the base
  // repeats it.
  const std::string base =
      R"("kind":"openai","base_url":"u","auth":{"scheme":"none"},"enabled":true,"version":1,"created_by":"s","created_at":0)";
  // Cases that replace the auth object cut the base just before "auth", which leaves kind and
  // base_url, and then write the remaining members again. "kind case" and "unknown scheme" lack
  // other required members as well, yet expect the variant error: a bad value is reported before
  // absent members are looked for.
  const Case cases[] = {
      {"no source", "{\"id\":\"b\"," + base + "}", "", R"("last_probe":null,"source":"admin")"},
      {"no extra_headers", "{\"id\":\"b\"," + base + "}", "", R"("extra_headers":{})"},
      {"unknown member dropped", "{\"id\":\"b\",\"zzz\":1," + base + "}", "", R"({"id":"b","kind")"},
      {"no created_by",
       R"({"id":"b","kind":"openai","base_url":"u","auth":{"scheme":"none"},"enabled":true,"version":1,"created_at":0})",
       "decode backend row: missing field `created_by`", ""},
      {"no id and kind", R"({"base_url":"u"})", "decode backend row: missing field `id`", ""},
      {"enabled twice", "{\"id\":\"b\",\"enabled\":false," + base + "}", "decode backend row: duplicate field `enabled`",
       ""},
      {"kind case", R"({"id":"b","kind":"OpenAI"})",
       "decode backend row: unknown variant `OpenAI`, expected one of `foundry`, `bedrock`, `anthropic`, `openai`, "
       "`moonshot`, `openrouter`, `ollama`, `generic`",
       ""},
      {"second value", "{\"id\":\"b\"," + base + "} {}", "decode backend row: trailing characters", ""},
      {"array form", "[\"b\"]", "decode backend row: invalid type: sequence, expected struct Backend", ""},
      {"null for a defaulted member", "{\"id\":\"b\",\"source\":null," + base + "}",
       "decode backend row: invalid type: null, expected a string", ""},
      {"unknown scheme", R"({"id":"b","kind":"openai","auth":{"scheme":"basic"}})",
       "decode backend row: unknown variant `basic`, expected one of `api_key_header`, `bearer`, "
       "`o_auth2_client_credentials`, `oauth2_client_credentials`, `sig_v4`, `none`",
       ""},
      {"bearer without ref", R"({"id":"b","kind":"openai","base_url":"u","auth":{"scheme":"bearer"}})",
       "decode backend row: missing field `secret_ref`", ""},
      {"tag last", "{\"id\":\"b\"," + base.substr(0, base.find("\"auth\"")) +
                       R"("auth":{"secret_ref":"X","scheme":"bearer"},"enabled":true,"version":1,"created_by":"s","created_at":0})",
       "", R"("auth":{"scheme":"bearer","secret_ref":"X"})"},
      {"none ignores members", "{\"id\":\"b\"," + base.substr(0, base.find("\"auth\"")) +
                                   R"("auth":{"scheme":"none","header":"x"},"enabled":true,"version":1,"created_by":"s","created_at":0})",
       "", R"("auth":{"scheme":"none"})"},
      {"oauth alias", "{\"id\":\"b\"," + base.substr(0, base.find("\"auth\"")) +
                          R"("auth":{"scheme":"o_auth2_client_credentials","token_url":"t","client_id_ref":"i","client_secret_ref":"s"},"enabled":true,"version":1,"created_by":"s","created_at":0})",
       "", R"({"scheme":"oauth2_client_credentials","token_url":"t","client_id_ref":"i","client_secret_ref":"s"})"},
      {"probe without models", "{\"id\":\"b\",\"last_probe\":{\"ok\":true,\"latency_ms\":1,\"at_ms\":2}," + base + "}",
       "decode backend row: missing field `models`", ""},
      {"probe without optionals", "{\"id\":\"b\",\"last_probe\":{\"ok\":true,\"models\":[],\"latency_ms\":1,\"at_ms\":2}," + base + "}",
       "", R"("last_probe":{"ok":true,"wire_detected":null,"models":[],"latency_ms":1,"error":null,"at_ms":2})"},
  };
  // An ASSERT leaves the whole test function, so the first case with the wrong outcome hides those
  // after it; c.name in the message tells which one it was.
  for (const Case& c : cases) {
    auto decoded = decode_backend_row(c.row);
    if (!c.error.empty()) {
      ASSERT_FALSE(decoded) << c.name;
      std::string text = decoded.error().one_line();
      // Compared as a prefix, because the reader's position follows the message.
      EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.name << ": " << text;
      // The rows contain no line break, so the line is 1 in each case; the column is left open.
      EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << c.name << ": " << text;
      continue;
    }
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().one_line();
    EXPECT_NE(encode_backend_row(*decoded).find(c.reencoded_contains), std::string::npos)
        << c.name << ": " << encode_backend_row(*decoded);
  }
}

TEST(Records, ConnectorTierAndCatalogRules) {
  // Leaves out the members that have a default: the optionals, the lists, the maps, quarantined
  // and source. The checks below expect each of the listed ones back in the encoded row.
  const std::string minimal =
      R"({"id":"c","backend_id":"b","model":"m","wire":"wasm","stream":false,"enabled":true,"version":1,"created_by":"s","created_at":1,"updated_at":2})";
  auto c = decode_connector_row(minimal);
  ASSERT_TRUE(c) << c.error().one_line();
  EXPECT_EQ(c->source, "admin");
  EXPECT_EQ(c->wire, "wasm");
  std::string encoded = encode_connector_row(*c);
  for (const char* part : {R"("deployment":null)", R"("modalities":[])", R"("aliases":[])", R"("headers":{},"env":{})",
                           R"("quarantined":false)"}) {
    EXPECT_NE(encoded.find(part), std::string::npos) << part;
  }
  struct Refused {
    std::string row;
    std::string error;
  };
  // The first row lacks several members, and model is named because it is declared earliest among
  // them. In the third, the connector's own source may be absent, as the minimal row shows, so the
  // missing `source` is that of the nested catalog entry.
  const Refused refused[] = {
      {R"({"id":"c","backend_id":"b"})", "decode connector row: missing field `model`"},
      {R"({"id":"c","backend_id":"b","model":"m","wire":"w","stream":false,"enabled":true,"version":1,"created_by":"s","created_at":1})",
       "decode connector row: missing field `updated_at`"},
      {R"({"id":"c","backend_id":"b","model":"m","wire":"w","stream":false,"enabled":true,"version":1,"created_by":"s","created_at":1,"updated_at":1,"catalog_override":{"model":"m"}})",
       "decode connector row: missing field `source`"},
  };
  for (const auto& r : refused) {
    auto d = decode_connector_row(r.row);
    ASSERT_FALSE(d) << r.row;
    EXPECT_EQ(d.error().one_line().substr(0, r.error.size()), r.error) << d.error().one_line();
  }
  // The misnamed member "tier" is ignored as unknown, so the complaint is about the absent name
  // and not about the extra member.
  auto tier = decode_tier_row(R"({"tier":"group:pro","connectors":[],"version":1})");
  ASSERT_FALSE(tier);
  EXPECT_NE(tier.error().one_line().find("missing field `name`"), std::string::npos);

  // Written without sort_keys, so the members keep declared order. A whole price keeps its
  // fraction, 3.0 and not 3, and the unset context appears as null.
  CatalogEntry entry;
  entry.model = "m";
  entry.price_in_per_1m = 2.5;
  entry.price_out_per_1m = 3.0;
  entry.source = "op";
  EXPECT_EQ(json::to_string(catalog_entry_to_json(entry)),
            R"({"model":"m","context":null,"modalities":[],"price_in_per_1m":2.5,"price_out_per_1m":3.0,"source":"op"})");
  // Given as B then A, encoded as A then B: the order comes from the map and not from the way it
  // was filled.
  Connector with_headers = *c;
  with_headers.headers = {{"B", "1"}, {"A", "2"}};
  EXPECT_NE(encode_connector_row(with_headers).find(R"("headers":{"A":"2","B":"1"})"), std::string::npos);
  // With sorted keys "aliases" comes first, where declared order would begin with "id". The 12
  // characters compared are the opening brace, the quoted name, the colon and the opening bracket.
  EXPECT_EQ(json::to_string(connector_to_json(*c), {.sort_keys = true}).substr(0, 12), R"({"aliases":[)");
}

TEST(Records, SeedMarkerForms) {
  // Comparing with a whole Result makes a decoding error fail the check too, without a separate
  // assertion.
  EXPECT_EQ(decode_seed_marker(R"({"first_import_ms":1,"last_sync_ms":2,"syncs":3,"x":0})"), Result<SeedMarker>(SeedMarker{1, 2, 3}));
  EXPECT_EQ(decode_seed_marker("[1,2,3]"), Result<SeedMarker>(SeedMarker{1, 2, 3}));
  auto missing = decode_seed_marker(R"({"first_import_ms":1,"last_sync_ms":2})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().one_line().find("missing field `syncs`"), std::string::npos);
  EXPECT_FALSE(decode_seed_marker("not json"));
}

}  // namespace
}  // namespace zelm::registry
