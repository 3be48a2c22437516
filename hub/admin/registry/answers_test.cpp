/*
 * Exercises the admin API's shared checks, error answers, request readers and row builders by
 * direct calls, with no server, store or audit chain running. Tables of inputs drive the parsing
 * tests. Answers are compared byte for byte where the whole text is fixed here, and by prefix,
 * suffix or fragment where part of the wording is left open. The row tests build rows from
 * requests, with and without a stored row, to show which fields survive an update and what the
 * audit form hides.
 */
#include "hub/admin/registry/answers.h"

#include <gtest/gtest.h>

#include "hub/admin/registry/requests.h"

namespace zelm::registry::admin {
namespace {

std::string body_of(const net::Response& r) { return r.body; }

TEST(IfMatch, ReadsTheVersionOrRefusesWithTheValueQuoted) {
  struct Case {
    std::vector<std::string> values;  // header values in order; empty: none
    std::optional<std::uint64_t> version;
    std::string message;
  };
  const std::string required = std::string(kIfMatchRequired);
  // The two 20-digit values sit on either side of the 64-bit limit: the one ending in 615 is
  // UINT64_MAX and is read, the next is refused and not wrapped to 0. Of "4" and "9" the first
  // counts. The value ending in a two-byte character gets the message for a missing header,
  // because its bytes are not visible ASCII.
  const Case cases[] = {
      {{}, std::nullopt, required},
      {{"7"}, 7, ""},
      {{" 7\t"}, 7, ""},
      {{"\"7\""}, 7, ""},
      {{"\"\"7\"\""}, 7, ""},
      {{"+5"}, 5, ""},
      {{"18446744073709551615"}, UINT64_MAX, ""},
      {{"4", "9"}, 4, ""},
      {{""}, std::nullopt, "If-Match must be an integer version, got \"\""},
      {{"7 7"}, std::nullopt, "If-Match must be an integer version, got \"7 7\""},
      {{"-5"}, std::nullopt, "If-Match must be an integer version, got \"-5\""},
      {{"+"}, std::nullopt, "If-Match must be an integer version, got \"+\""},
      {{"W/\"7\""}, std::nullopt, "If-Match must be an integer version, got \"W/\\\"7\\\"\""},
      {{"18446744073709551616"},
       std::nullopt,
       "If-Match must be an integer version, got \"18446744073709551616\""},
      {{"\t7\t"}, 7, ""},
      {{"7\xc3\xa9"}, std::nullopt, required},
  };
  for (const Case& c : cases) {
    net::Headers headers;
    // Added in lower case while the parser asks for "If-Match", so the cases also depend on names
    // matching without regard to case.
    for (const auto& v : c.values) headers.add("if-match", v);
    auto got = parse_if_match(headers);
    if (c.version) {
      ASSERT_TRUE(got) << c.values.front();
      EXPECT_EQ(*got, *c.version);
      continue;
    }
    // The first case has no values, and calling front() on an empty vector is undefined.
    ASSERT_FALSE(got) << (c.values.empty() ? "none" : c.values.front());
    EXPECT_EQ(got.error().status, 400u);
    // Building the expected body with json_error adds the JSON escaping, so the table holds the
    // message as it reads before that.
    EXPECT_EQ(body_of(got.error()), json_error(400, "invalid", c.message).body);
  }
}

TEST(IdRule, LengthFirstThenTheFirstCharacterOutsideTheSet) {
  const std::string quote_msg = "id contains '\\''; allowed: [A-Za-z0-9._:-]";
  struct Case {
    std::string id;
    std::optional<std::string> message;
  };
  // 43 characters of three bytes each make 129 bytes. The limit therefore counts bytes, and the
  // length message must win although the first character is outside the set too.
  std::string three_byte;
  for (int i = 0; i < 43; ++i) three_byte += "\xe2\x82\xac";  // 129 bytes
  // 128 and 129 letters mark the edge of the length rule. In the messages the apostrophe and the
  // tab appear escaped, while the accented letter appears as itself.
  const Case cases[] = {
      {"", std::string(kIdLength)},
      {std::string(128, 'a'), std::nullopt},
      {std::string(129, 'a'), std::string(kIdLength)},
      {three_byte, std::string(kIdLength)},
      {"a b", "id contains ' '; allowed: [A-Za-z0-9._:-]"},
      {"caf\xc3\xa9", "id contains '\xc3\xa9'; allowed: [A-Za-z0-9._:-]"},
      {"a'b", quote_msg},
      {"a\tb", "id contains '\\t'; allowed: [A-Za-z0-9._:-]"},
      {"Az09._:-", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_id(c.id), c.message) << c.id;
}

TEST(QueryFlag, ExactlyTrueOrFalseOnce) {
  // Each fallback is the opposite of the expected flag, so an error result fails the check instead
  // of passing as the right value.
  EXPECT_EQ(query_flag("", "hard").value_or(true), false);
  EXPECT_EQ(query_flag("hard=true", "hard").value_or(false), true);
  EXPECT_EQ(query_flag("other=1&hard=false", "hard").value_or(true), false);
  // The repeated flag is refused even though both values agree.
  for (const char* bad : {"hard=TRUE", "hard=1", "hard=", "hard=true&hard=true", "hard=yes"}) {
    EXPECT_FALSE(query_flag(bad, "hard")) << bad;
  }
}

TEST(ErrorAnswers, StoreAndSecretErrorsKeepTheirShapes) {
  RegistryError conflict;
  conflict.code = RegistryError::Code::VersionConflict;
  conflict.kind = "backend";
  conflict.id = "b";
  // The stored version is 4 and the caller's is 3; the message names both, but only the stored one
  // becomes a member of its own.
  conflict.current = 4;
  conflict.expected = 3;
  auto r = store_error_response(conflict);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(
      r.body,
      R"({"current_version":4,"error":"version_conflict","message":"backend b is at version 4, not 3"})");
  RegistryError referenced;
  referenced.code = RegistryError::Code::Referenced;
  referenced.kind = "backend";
  referenced.id = "b";
  referenced.referenced_by = {"c1", "c2"};
  EXPECT_EQ(
      store_error_response(referenced).body,
      R"({"error":"referenced","message":"backend b is referenced by connectors: c1, c2","referenced_by":["c1","c2"]})");
  // The exact body below shows that the cause, "disk on fire", does not reach the client.
  auto hidden = store_error_response(RegistryError::store(Error("disk on fire")));
  EXPECT_EQ(hidden.status, 500u);
  EXPECT_EQ(hidden.body, R"({"error":"store","message":"registry store failure"})");

  auto soft = secret_error_response(secrets::SecretError::soft_deleted("k", std::nullopt));
  EXPECT_EQ(soft.status, 409u);
  // The prefix stops where the message starts and the suffix check picks up after it, so the
  // message's wording is free to change. The missing purge time must show as null.
  EXPECT_TRUE(soft.body.starts_with(
      R"({"error":"soft_deleted","hint":"POST /admin/registry/secrets?recover=true with {scheme, name} to restore it (add value to rotate it at once), or DELETE /admin/registry/secrets/<scheme>/k?purge=true to free the name now","message":)"))
      << soft.body;
  EXPECT_TRUE(soft.body.ends_with(R"("name":"k","purge_after":null})")) << soft.body;
  auto purge = secret_error_response(secrets::SecretError::refused("purge", "k", "busy"));
  EXPECT_EQ(purge.status, 409u);
  EXPECT_TRUE(purge.body.starts_with(R"({"error":"purge_refused",)")) << purge.body;
  EXPECT_EQ(
      secret_error_response(secrets::SecretError::backend(secrets::SecretBackendKind::Db, "x"))
          .status,
      502u);
  EXPECT_EQ(secret_error_response(
                secrets::SecretError::unsupported(secrets::SecretBackendKind::Env, "put"))
                .status,
            405u);
}

TEST(RequestBodies, ReadingRules) {
  // Spliced into the bodies below so that each case differs from a valid request in one respect.
  const std::string auth = R"({"scheme":"none"})";
  struct Case {
    std::string body;
    bool ok;
    std::string needle;  // in the message, or empty
  };
  // A body may be an object or an array giving the members by position: id, kind, base_url, auth.
  // Three elements are too few, while six are accepted. Unknown members are ignored even when
  // nested, but a repeated one is refused. A newline may follow the document, other text may not,
  // and 200 nested arrays must end in an error about the recursion limit.
  const Case cases[] = {
      {"", false, "invalid JSON body: "},
      {" \r\n\t", false, "invalid JSON body: "},
      {"{}", false, "`kind`"},
      {R"({"kind":"openai","auth":)" + auth + "}", false, "`base_url`"},
      {R"({"kind":"openai","base_url":"http://h","auth":)" + auth + R"(,"extra":[1,{"x":null}]})",
       true, ""},
      {R"({"kind":"openai","base_url":"http://h","auth":)" + auth + "}\n", true, ""},
      {R"({"kind":"openai","base_url":"http://h","auth":)" + auth + "}x", false,
       "invalid JSON body: "},
      {R"({"id":"a","id":"a","kind":"openai","base_url":"http://h","auth":)" + auth + "}", false,
       "id"},
      {R"({"kind":"openai","base_url":"http://h","auth":)" + auth + R"(,"enabled":null})", false,
       "null, expected a boolean"},
      {R"({"kind":"openai","base_url":"http://h","auth":)" + auth + R"(,"enabled":"yes"})", false,
       "boolean"},
      {R"({"kind":"openai","base_url":"http://h","auth":)" + auth + R"(,"extra_headers":{"a":1}})",
       false, "string"},
      {R"({"kind":"OpenAI","base_url":"http://h","auth":)" + auth + "}", false, "unknown variant"},
      {R"([null,"openai","http://h",)" + auth + "]", true, ""},
      {R"([null,"openai","http://h"])", false, "invalid length 3"},
      {R"([null,"openai","http://h",)" + auth + R"(,{},true])", true, ""},
      {std::string(200, '[') + std::string(200, ']'), false, "recursion limit"},
  };
  for (const Case& c : cases) {
    auto got = parse_backend_req(c.body);
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
    if (!got) {
      EXPECT_EQ(got.error().status, 400u);
      EXPECT_TRUE(
          got.error().body.starts_with(R"({"error":"invalid","message":"invalid JSON body: )"))
          << got.error().body;
      EXPECT_NE(got.error().body.find(c.needle), std::string::npos)
          << c.body << " -> " << got.error().body;
    }
  }
  // A null id is accepted and leaves the id unset, whereas the table above refuses a null
  // "enabled".
  auto null_id = parse_backend_req(
      R"({"id":null,"kind":"openai","base_url":"http://h","auth":{"scheme":"none"}})");
  ASSERT_TRUE(null_id);
  EXPECT_FALSE(null_id->id);
  // The body leaves out stream, enabled and quarantined, so the checks below show their defaults.
  auto connector = parse_connector_req(R"({"backend_id":"b","model":"m","wire":"openai-chat"})");
  ASSERT_TRUE(connector);
  EXPECT_TRUE(connector->stream);
  EXPECT_TRUE(connector->enabled);
  EXPECT_FALSE(connector->quarantined);
  auto tier = parse_tier_req(R"({"note":1})");
  ASSERT_FALSE(tier);
  EXPECT_NE(tier.error().body.find("`connectors`"), std::string::npos);
  EXPECT_FALSE(parse_create_secret_req(R"({"scheme":"DB","name":"x","value":"v"})"));
  // The array form and the tolerance for unknown members hold for this smaller request too.
  EXPECT_TRUE(parse_value_req(R"(["v"])"));
  EXPECT_TRUE(parse_value_req(R"({"value":"x","note":1})"));
}

TEST(Rows, BuildersAndAuditRedaction) {
  BackendReq req;
  // Differs from the id passed to the builder, which must win over the one in the body.
  req.id = "other";
  req.kind = BackendKind::OpenAi;
  // The row loses both trailing slashes but keeps the user part; only the audit form replaces that
  // part with <redacted>.
  req.base_url = "https://u:p@h//";
  // One literal value and one "$" reference: the audit form must hide the first and keep the
  // second.
  req.extra_headers = {{"x-key", "sk-live"}, {"x-ref", "$OPENAI_KEY"}};
  Backend made = backend_from_req("b", req, "key:writer", std::nullopt);
  EXPECT_EQ(made.id, "b");
  EXPECT_EQ(made.base_url, "https://u:p@h");
  EXPECT_EQ(made.version, 0u);
  EXPECT_EQ(made.created_by, "key:writer");
  EXPECT_EQ(made.source, "admin");
  // These fields are set apart from what a fresh row would hold, so the update shows where each
  // comes from: version, creator and probe are carried over from the stored row, while the source
  // turns from "toml" back to "admin".
  Backend stored = made;
  stored.version = 4;
  stored.created_by = "someone";
  stored.last_probe = Probe{};
  stored.last_probe->ok = true;
  stored.source = "toml";
  Backend updated = backend_from_req("b", req, "key:writer", stored);
  EXPECT_EQ(updated.version, 4u);
  EXPECT_EQ(updated.created_by, "someone");
  EXPECT_TRUE(updated.last_probe);
  EXPECT_EQ(updated.source, "admin");
  std::string audited = json::to_string(audit_backend_json(made));
  EXPECT_EQ(audited.find("sk-live"), std::string::npos) << audited;
  EXPECT_EQ(audited.find("u:p"), std::string::npos) << audited;
  EXPECT_NE(audited.find("$OPENAI_KEY"), std::string::npos) << audited;
  EXPECT_NE(audited.find("https://<redacted>@h"), std::string::npos) << audited;
  // The @ comes after the path's slash, so it marks no user part and the address stays as it is.
  EXPECT_EQ(redact_userinfo("http://h/a@b"), "http://h/a@b");

  Connector stored_c;
  stored_c.id = "c";
  stored_c.env = {{"K", "secret"}};
  stored_c.version = 2;
  stored_c.created_by = "x";
  stored_c.created_at = 5;
  // The request sets no env, and the update must then keep the stored one instead of clearing it.
  ConnectorReq creq;
  creq.backend_id = "b";
  creq.model = "m";
  creq.wire = "anthropic";
  Connector c = connector_from_req("c", creq, "y", stored_c);
  EXPECT_EQ(c.env, stored_c.env);
  EXPECT_EQ(c.version, 2u);
  EXPECT_EQ(c.created_at, 5u);
  EXPECT_EQ(json::to_string(audit_connector_json(c)).find("secret"), std::string::npos);
  Connector fresh = connector_from_req("c", creq, "y", std::nullopt);
  // The two times must be equal on a new row, which separate clock readings could not promise.
  EXPECT_EQ(fresh.created_at, fresh.updated_at);
  EXPECT_TRUE(fresh.env.empty());
}

// The listing's direct writer gives the bytes of the sorted value form.
TEST(Rows, ConnectorTextMatchesTheSortedValue) {
  Connector c;
  // The quote here, the newline in the model and the accented header value make the direct writer
  // prove its escaping as well as its member order.
  c.id = "c\"1";
  c.backend_id = "b";
  c.model = "m\n";
  c.deployment = "d";
  c.wire = "anthropic";
  c.modalities = {"text-to-text", "x"};
  c.aliases = {"a1"};
  c.headers = {{"x-a", "1"}, {"x-b", "\u00e9"}};
  c.env = {{"K", "v"}};
  CatalogEntry entry;
  entry.model = "m";
  entry.context = 7;
  entry.price_in_per_1m = 1.5;
  entry.source = "admin";
  json::WriteOptions sorted;
  sorted.sort_keys = true;
  // The plain pass has to come first, because the override stays set on the connector once
  // assigned.
  for (bool with_override : {false, true}) {
    if (with_override) c.catalog_override = entry;
    std::string direct;
    append_connector_json(direct, c);
    EXPECT_EQ(direct, json::to_string(connector_to_json(c), sorted));
    json::Value facts = catalog_entry_to_json(entry);
    std::string with_facts;
    append_connector_json(with_facts, c, &facts);
    json::Value expected = connector_to_json(c);
    // The facts passed to the writer become a "catalog" member, which must land in its sorted
    // place among the connector's own.
    expected["catalog"] = facts;
    EXPECT_EQ(with_facts, json::to_string(expected, sorted));
  }
}

}  // namespace
}  // namespace zelm::registry::admin
