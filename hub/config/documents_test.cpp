/*
 * Checks the document readers from the outside: refused inputs with their exact messages, accepted
 * inputs with the settings they give, and the reports written from those settings. The refusals
 * are tables of rows run through one parameterised test per section, so a new case needs a row and
 * no code. Messages are compared as whole strings, which fixes the wording, the order of listed
 * field names and the reported column. A change to a section's keys or defaults therefore shows up
 * here.
 */
#include "hub/config/documents.h"

#include <gtest/gtest.h>

namespace zelm::config {
namespace {

// One refused input with the error it must give. `why` is not compared; it is printed when an
// expectation fails, to tell which rule the row stands for.
struct DocumentRefusal {
  std::string json;
  DocumentErrorCode code;
  std::string message;
  const char* why;
};

// The fixture is empty; it exists so that the rows below can be bound to the cache reader by name.
class CacheDocumentTest : public ::testing::TestWithParam<DocumentRefusal> {};

TEST_P(CacheDocumentTest, Refused) {
  const auto& row = GetParam();
  auto r = parse_cache_document(row.json);
  // ASSERT rather than EXPECT: if the document were accepted, calling error() on the result below
  // would be undefined.
  ASSERT_FALSE(r) << row.why;
  EXPECT_EQ(r.error().code, row.code) << row.why;
  EXPECT_EQ(r.error().message, row.message) << row.why;
}

const DocumentErrorCode kParse = DocumentErrorCode::Parse;
const DocumentErrorCode kInvalid = DocumentErrorCode::Invalid;

// Columns count from 1 and point at the last character of the refused scalar or key. In
// {"enabled":null} the null fills columns 12 to 15, so 15 is reported; in the duplicate row the
// second key's closing quote is column 25. A fault of a whole object or array is placed just
// before its closing bracket: the rule without a connector closes at column 28 and is reported at
// 27. The 1e3 row shows that notation decides the kind: the value is whole, yet an exponent makes
// it a floating point number and it is refused.
INSTANTIATE_TEST_SUITE_P(
    Faults, CacheDocumentTest,
    ::testing::Values(
        DocumentRefusal{"{\"enabled\":true", kParse, "EOF while parsing an object at line 1 column 15",
                        "not JSON"},
        DocumentRefusal{"{\"enabled\":null}", kParse,
                        "invalid type: null, expected a boolean at line 1 column 15",
                        "null only stands for optional keys"},
        DocumentRefusal{"{\"max_bytes\":-1}", kParse,
                        "invalid value: integer `-1`, expected u64 at line 1 column 15",
                        "negative integers"},
        DocumentRefusal{"{\"max_ttl_s\":1.5}", kParse,
                        "invalid type: floating point `1.5`, expected u64 at line 1 column 16",
                        "fractions"},
        DocumentRefusal{"{\"default_ttl_s\":1e3}", kParse,
                        "invalid type: floating point `1000.0`, expected u64 at line 1 column 20",
                        "exponents"},
        DocumentRefusal{"{\"enabled\":true,\"enabled\":false}", kParse,
                        "duplicate field `enabled` at line 1 column 25", "a key given twice"},
        DocumentRefusal{"{\"size\":1}", kParse,
                        "unknown field `size`, expected one of `enabled`, `max_bytes`, "
                        "`max_entry_bytes`, `default_ttl_s`, `max_ttl_s`, `models`, "
                        "`provider_injection` at line 1 column 7",
                        "undeclared keys"},
        DocumentRefusal{"{\"models\":[{\"mode\":\"always\"}]}", kParse,
                        "missing field `connector` at line 1 column 27", "a rule needs its connector"},
        DocumentRefusal{"{\"models\":[{\"connector\":\"a\",\"mode\":\"opt-in\"}]}", kParse,
                        "unknown variant `opt-in`, expected one of `off`, `opt_in`, `always` at "
                        "line 1 column 43",
                        "mode names"},
        DocumentRefusal{"{\"models\":[{\"connector\":\"a\",\"share\":{\"org\":1}}]}", kParse,
                        "invalid type: integer `1`, expected unit variant (an empty table) at "
                        "line 1 column 44",
                        "the object notation takes null"},
        DocumentRefusal{"{\"models\":[[]]}", kParse,
                        "invalid length 0, expected struct CacheModelCfg with 5 elements at line 1 "
                        "column 12",
                        "positional rule without connector"},
        DocumentRefusal{"{\"provider_injection\":[{\"connector\":\"c\"}]}", kParse,
                        "missing field `points` at line 1 column 39", "points is required"},
        DocumentRefusal{"{\"models\":[{\"connector\":\"a\"},{\"connector\":\"a\"}]}", kParse,
                        "duplicate rule for connector `a` and no model in `cache.models`; only "
                        "the first would ever apply at line 1 column 45",
                        "shadowed rules"},
        DocumentRefusal{"[1]", kParse,
                        "invalid type: integer `1`, expected a boolean at line 1 column 2",
                        "a positional document is read in declaration order"}));

TEST(CacheDocument, OmittedKeysTakeDefaults) {
  auto r = parse_cache_document("{\"enabled\":true}");
  ASSERT_TRUE(r) << r.error().message;
  // The expectation is a default-constructed struct with one change, so the test follows the
  // defaults in the struct instead of repeating them.
  CacheCfg expected;
  expected.enabled = true;
  EXPECT_EQ(*r, expected);
  // Both lists are empty by default, hence the two zero counts.
  EXPECT_EQ(json::to_string(cache_reload_summary(*r)),
            "{\"enabled\":true,\"rules\":0,\"injection_rules\":0}");
}

// Mixes the accepted notations in one document. The first rule is an object with nulls for its
// optional keys and its mode in the object form; the second is an array read by position as
// connector, model, mode, ttl_s and share.
TEST(CacheDocument, NullsEnumsAndPositionalForm) {
  auto r = parse_cache_document(
      "{\"models\":[{\"connector\":\"a\",\"model\":null,\"ttl_s\":null,\"mode\":{\"always\":null}},"
      "[\"b\",\"m\",\"opt_in\",60,\"org\"]],"
      "\"provider_injection\":[{\"connector\":\"c\",\"points\":[\"P\",\"Q\"],\"ttl\":null}]}");
  ASSERT_TRUE(r) << r.error().message;
  // The size is asserted first because the lines below index both rules.
  ASSERT_EQ(r->models.size(), 2u);
  EXPECT_FALSE(r->models[0].model);
  EXPECT_EQ(r->models[0].mode, CacheMode::Always);
  EXPECT_EQ(r->models[1].model, "m");
  EXPECT_EQ(r->models[1].ttl_s, 60u);
  EXPECT_EQ(r->models[1].share, CacheShare::Org);
  EXPECT_FALSE(r->provider_injection[0].ttl);
  // A positional document may stop early: two elements fill enabled and max_bytes, and the
  // remaining fields keep their defaults.
  auto positional = parse_cache_document("[true, 1]");
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_TRUE(positional->enabled);
  EXPECT_EQ(positional->max_bytes, 1u);
}

// The value is built in memory, so there is no text to locate a fault in and the message must name
// the key path instead. Array elements appear in that path by zero-based index, as in models[0].
TEST(CacheDocument, FromAParsedValueNamesThePath) {
  json::Value copy;
  // The member is made an array explicitly before push_back, and its element an object before keys
  // are assigned.
  copy["models"] = json::Value::array();
  copy["models"].push_back(json::Value::object());
  copy["models"].at(0)["connector"] = "a";
  copy["models"].at(0)["mode"] = "never";
  auto r = read_cache_document(copy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "unknown variant `never`, expected one of `off`, `opt_in`, `always` at "
            "`models[0].mode`");
}

// A second fixture with the same row type: the suite is chosen by class name, so these rows reach
// the compression reader and not the cache one.
class CompressionDocumentTest : public ::testing::TestWithParam<DocumentRefusal> {};

TEST_P(CompressionDocumentTest, Refused) {
  const auto& row = GetParam();
  // This is the validating entry point, so a row can expect either code: Parse for a document that
  // cannot be read, Invalid for one that reads well but holds unusable settings.
  auto r = parse_compression_document(row.json);
  ASSERT_FALSE(r) << row.why;
  EXPECT_EQ(r.error().code, row.code) << row.why;
  EXPECT_EQ(r.error().message, row.message) << row.why;
}

// The Invalid rows carry no position because those checks run on the filled struct, after the text
// has been read. The levels sit one step outside their range: 0 and 20 for 1..=19, 12 for 0..=11,
// 10 for 0..=9. The value 4294967296 is 2^32, one more than a u32 can hold, so it fails while
// being read and gives Parse although it is also far outside the range. The empty override is
// refused because its first element, target, has no default.
INSTANTIATE_TEST_SUITE_P(
    Faults, CompressionDocumentTest,
    ::testing::Values(
        DocumentRefusal{"{\"zstd_level\":0}", kInvalid, "zstd_level 0 outside 1..=19", "too low"},
        DocumentRefusal{"{\"zstd_level\":20}", kInvalid, "zstd_level 20 outside 1..=19", "too high"},
        DocumentRefusal{"{\"brotli_quality\":12}", kInvalid, "brotli_quality 12 outside 0..=11",
                        "brotli"},
        DocumentRefusal{"{\"gzip_level\":10}", kInvalid, "gzip_level 10 outside 0..=9", "gzip"},
        DocumentRefusal{"{\"max_inflate_ratio\":0}", kInvalid, "max_inflate_ratio must be >= 1",
                        "ratio"},
        DocumentRefusal{"{\"zstd_level\":4294967296}", kParse,
                        "invalid value: integer `4294967296`, expected u32 at line 1 column 24",
                        "levels fit 32 bits"},
        DocumentRefusal{"{\"min_size\":-1}", kParse,
                        "invalid value: integer `-1`, expected u64 at line 1 column 14",
                        "negative sizes"},
        DocumentRefusal{"{\"min_size\":2.5}", kParse,
                        "invalid type: floating point `2.5`, expected u64 at line 1 column 15",
                        "fractional sizes"},
        DocumentRefusal{"{\"algorithms\":[\"lz4\"]}", kParse,
                        "unknown variant `lz4`, expected one of `zstd`, `br`, `gzip`, `deflate` "
                        "at line 1 column 20",
                        "algorithm names"},
        DocumentRefusal{"{\"enabled\":\"yes\"}", kParse,
                        "invalid type: string \"yes\", expected a boolean at line 1 column 16",
                        "booleans"},
        DocumentRefusal{"{\"overrides\":[{\"enabled\":false}]}", kParse,
                        "missing field `target` at line 1 column 30", "target is required"},
        DocumentRefusal{"{\"overrides\":[[]]}", kParse,
                        "invalid length 0, expected struct CompressionOverrideCfg with 3 elements "
                        "at line 1 column 15",
                        "positional override without target"},
        DocumentRefusal{"{\"ratio\":1}", kParse,
                        "unknown field `ratio`, expected one of `enabled`, `compress_responses`, "
                        "`accept_compressed_requests`, `algorithms`, `min_size`, "
                        "`max_inflate_ratio`, `zstd_level`, `brotli_quality`, `gzip_level`, "
                        "`overrides` at line 1 column 8",
                        "undeclared keys"},
        DocumentRefusal{"{\"enabled\":true,\"enabled\":true}", kParse,
                        "duplicate field `enabled` at line 1 column 25", "a key given twice"}));

TEST(CompressionDocument, OnlyEnabledGivesDefaultsElsewhere) {
  auto r = parse_compression_document("{\"enabled\":true}");
  ASSERT_TRUE(r) << r.error().message;
  CompressionCfg expected;
  expected.enabled = true;
  EXPECT_EQ(*r, expected);
  // Algorithms are printed in the order the settings hold them, which here differs from the order
  // in which the unknown variant message lists the names; deflate is not among the defaults.
  EXPECT_EQ(compression_summary(*r),
            "enabled=true responses=true requests=true algorithms=[Zstd, Gzip, Br] min_size=1024 "
            "ratio=100 levels=zstd:3/br:4/gzip:6 overrides=0");
}

TEST(CompressionDocument, BoundaryValuesAccepted) {
  // The values lie on the inclusive ends of their ranges. The empty array is a positional document
  // with no elements, accepted because each top-level field has a default, unlike an override,
  // which needs its target.
  for (const char* doc : {"{\"zstd_level\":1}", "{\"zstd_level\":19}", "{\"brotli_quality\":11}",
                          "{\"gzip_level\":9}", "{\"max_inflate_ratio\":1}", "[]"}) {
    EXPECT_TRUE(parse_compression_document(doc)) << doc;
  }
}

// The report spells out what the input left out: override "a" gains enabled true and min_size
// null, and the untouched top-level settings appear with their defaults.
TEST(CompressionDocument, ReportedAsTheSameObject) {
  auto r = parse_compression_document(
      "{\"enabled\":true,\"algorithms\":[\"br\"],\"overrides\":[{\"target\":\"a\"},"
      "{\"target\":\"b\",\"enabled\":false,\"min_size\":10}]}");
  ASSERT_TRUE(r) << r.error().message;
  const std::string written = json::to_string(compression_to_json(*r));
  EXPECT_EQ(written,
            "{\"enabled\":true,\"compress_responses\":true,\"accept_compressed_requests\":true,"
            "\"algorithms\":[\"br\"],\"min_size\":1024,\"max_inflate_ratio\":100,"
            "\"zstd_level\":3,\"brotli_quality\":4,\"gzip_level\":6,\"overrides\":["
            "{\"target\":\"a\",\"enabled\":true,\"min_size\":null},"
            "{\"target\":\"b\",\"enabled\":false,\"min_size\":10}]}");
  // Feeding the report back must give equal settings. This fails if a key is misspelled or missing
  // with a non-default value, or if a null min_size stops reading as absent.
  auto again = parse_compression_document(written);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *r);
}

// The trailing space belongs to each prefix, since the message is appended directly after it.
TEST(DocumentPrefixes, FixedTexts) {
  EXPECT_EQ(kJsonParseErrorPrefix, "json parse error: ");
  EXPECT_EQ(kConfigParseErrorPrefix, "config parse error: ");
  EXPECT_EQ(kInvalidConfigPrefix, "invalid config: ");
}

}  // namespace
}  // namespace zelm::config
