/*
 * Checks how the compression layer picks codings, guards request decoding and encodes answers. The
 * first tests call the helper functions directly with tables of header values and sizes. The later
 * ones send requests through compression_layer by way of run_layer, whose handler notes what
 * reached it, and then compare the answer, the handler's view and the counters. Settings and
 * counters share one CompressionStats object, so a test that reuses it across runs checks running
 * totals, and one that needs separate counts per case builds a fresh object.
 */
#include "hub/compression/layer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/codec/codec.h"
#include "net/server/body_budget.h"

namespace zelm::ingress::compression {
namespace {

namespace asio = boost::asio;
using A = CompressionAlgorithm;

// Builds headers with a single Accept-Encoding field, so a list of codings is tested as one
// comma-separated value.
net::Headers accept(std::string value) {
  net::Headers h;
  h.add("accept-encoding", std::move(value));
  return h;
}

// Only a coding in the settings can win, and the order of the settings list does not break ties:
// gzip_br lists Gzip first, yet equal weights give Br. With "gzip;q=0.1234, deflate;q=0.05" the
// four-digit weight counts as 0, so Deflate wins with the smaller number. An empty result means
// the answer stays plain.
TEST(Selection, Table) {
  CompressionCfg all;
  all.algorithms = {A::Gzip, A::Br, A::Zstd, A::Deflate};
  CompressionCfg gzip_br;
  gzip_br.algorithms = {A::Gzip, A::Br};
  struct Case {
    std::string accept;
    const CompressionCfg* cfg;
    std::optional<A> expect;
    const char* why;
  } cases[] = {
      {"gzip;q=0.5, br;q=0.5", &gzip_br, A::Br, "tie goes to rank"},
      {"*", &all, A::Zstd, "star"},
      {"gzip;q=0", &all, std::nullopt, "weight zero"},
      {"*;q=0", &all, std::nullopt, "star zero"},
      {"zstd;q=1.5", &all, A::Zstd, "capped at 1000"},
      {"gzip;q=0.1234, deflate;q=0.05", &all, A::Deflate, "four digits weigh zero"},
      {"GZip", &gzip_br, A::Gzip, "case"},
      {"x-gzip", &gzip_br, A::Gzip, "alias"},
      {"identity", &all, std::nullopt, "identity only"},
      {"", &all, std::nullopt, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(select_response_coding(accept(c.accept), *c.cfg), c.expect) << c.why;
}

// negotiate reads weights more strictly than select_response_coding. "*" and "zstd;q=1.5" both
// select Zstd in the table above, but here neither counts as naming the coding. Changing one
// parser to match the other would break one of the two tables.
TEST(Negotiation, Table) {
  struct Case {
    std::string accept;
    A coding;
    bool expect;
    const char* why;
  } cases[] = {
      {"*", A::Zstd, false, "star is ignored"},
      {"zstd;q=0.5, identity", A::Zstd, false, "identity weighs more"},
      {"zstd;q=1.5", A::Zstd, false, "malformed weight ignored"},
      {"zstd;q= 1", A::Zstd, false, "space after equals ignored"},
      {"zstd", A::Zstd, true, "named"},
      {"x-gzip", A::Gzip, true, "alias"},
      {"gzip;q=0.5, identity;q=0.5", A::Gzip, true, "identity loses ties"},
      {"gzip, gzip;q=0", A::Gzip, true, "a later zero-weight element is dropped, not a veto"},
      {"gzip;q=0, gzip;q=0.3", A::Gzip, true, "heaviest element of the coding counts"},
      {"gzip;q=0.5, identity, identity;q=0", A::Gzip, false, "heaviest identity element counts"},
      {"gzip;q=0", A::Gzip, false, "zero weight only"},
      {"br;q=1, x-gzip;q=0.1", A::Gzip, true, "other codings do not compete"},
      {"gzip, gzip;q=0, gzip;q=1.5", A::Gzip, true, "malformed last element ignored, zero one dropped"},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate(accept(c.accept), c.coding), c.expect) << c.why;
}

// preferred_encoding has a third set of weight rules, close to those of a floating-point parser:
// exponents, a bare leading or trailing point, a plus sign and INF pass, while hex, nan and
// trailing text fail. A space after the equals sign is fine here, although negotiate ignores such
// an element. "*" does not stand for zstd.
TEST(PreferredEncoding, Table) {
  for (auto v : {"gzip, ZSTD", "zstd;q=0.001", "zstd;foo=1", "zstd;q=0, zstd"}) EXPECT_TRUE(preferred_encoding(v)) << v;
  for (auto v : {"zstd;q=0", "zstd;q=abc", "*"}) EXPECT_FALSE(preferred_encoding(v)) << v;
  for (auto v : {"zstd;q=1e-3", "zstd;q=.5", "zstd;q=1.", "zstd;q=+1", "zstd;q=INF", "zstd;q= 0.2 ", "zstd; Q=1"})
    EXPECT_TRUE(preferred_encoding(v)) << v;
  for (auto v : {"zstd;q=0x1", "zstd;q=nan", "zstd;q=1e", "zstd;q=.", "zstd;q=-1", "zstd;q=", "zstd;q=1 2",
                 "zstd;q=-0.0", "gzip;q=1"})
    EXPECT_FALSE(preferred_encoding(v)) << v;
}

TEST(InflateGuard, Limits) {
  // 1000 wire bytes are raised to the 1024 floor, so the limit is 1024 x 100 = 102400: exactly
  // that many decoded bytes pass and one more fails.
  EXPECT_EQ(inflate_check(102400, 1000, 100, 1 << 26), GuardVerdict::Pass);
  EXPECT_EQ(inflate_check(102401, 1000, 100, 1 << 26), GuardVerdict::Ratio);
  // Above the floor the real wire size counts: 5000 x 100 = 500000, and reaching the limit is
  // still allowed.
  EXPECT_EQ(inflate_check(500000, 5000, 100, 1 << 26), GuardVerdict::Pass);
  EXPECT_EQ(inflate_check(1025, 10, 1, 1 << 26), GuardVerdict::Ratio);
  // The ratio alone would allow 1048576 x 100 = 104857600 bytes, so the cap of 67108864 is what
  // stops this one.
  EXPECT_EQ(inflate_check(67108865, 1 << 20, 100, 67108864), GuardVerdict::Absolute);
  EXPECT_EQ(inflate_check(67108864, 1 << 20, 100, 67108864), GuardVerdict::Pass) << "inclusive";
  // The product of wire size and ratio does not fit in 64 bits. The ratio must then stop limiting
  // anything, leaving 1000 against the cap of 999.
  EXPECT_EQ(inflate_check(1000, 1 << 20, UINT64_MAX, 999), GuardVerdict::Absolute) << "overflow leaves the cap";
  EXPECT_EQ(bomb_guard_text(5, 2), "decompressed request body exceeded the inflate guard (5 raw bytes from 2 wire bytes)");
}

// Under /v1/infer/ the target is the whole next path segment, so "slowest" is not taken for
// "slow". Other paths go through the prefix table, written here longest first, the order
// install_overrides produces: /p/x/y fits both entries and must give "b".
TEST(Override, Targets) {
  PrefixTable t{{"/p/x", "b"}, {"/p", "a"}};
  EXPECT_EQ(override_target("/v1/infer/slow/some-model", t), "slow");
  EXPECT_EQ(override_target("/v1/infer/slowest", t), "slowest");
  EXPECT_EQ(override_target("/p/x/y", t), "b");
  EXPECT_EQ(override_target("/q", t), std::nullopt);
}

// Runs the layer once over an echo handler that reports what it received.
// Like a handler that reads its body, it answers a body refusal or read
// error the layer left in the request instead.
struct LayerRun {
  // What the layer returned, after any encoding of the handler's answer.
  net::Response answer;
  // Stays empty when the handler found a refusal or read error, or was never called.
  std::string seen_body;
  // The Content-Encoding the handler saw; nullopt also when the layer removed the field after
  // decoding.
  std::optional<std::string> seen_coding;
};

// `answer` is what the handler answers; its body is `answer_body`. `inside`
// runs in the handler, before it answers.
LayerRun run_layer(std::shared_ptr<CompressionStats> stats, net::Request request, std::string answer_body,
                   std::uint64_t cap = 1 << 26,
                   net::Response answer = net::make_response(200, "application/json", ""),
                   const std::function<void()>& inside = {}, runtime::BlockingPool* pool = nullptr) {
  // Everything the coroutine refers to lives in this frame: the handler writes to `out` by
  // reference, and compression_layer takes `next` by reference. That holds because io.run()
  // finishes the work before the function returns.
  asio::io_context io;
  LayerRun out;
  // Must come before the lambda below, which copies `answer` when it is created.
  answer.body = std::move(answer_body);
  Next next = [&out, answer, &inside](net::Request r) -> asio::awaitable<net::Response> {
    // Runs before the refusal checks, so the hook fires even for a request whose body was refused.
    if (inside) inside();
    if (r.body_refusal) co_return *r.body_refusal;
    if (r.body_error) co_return net::make_response(400, "text/plain; charset=utf-8", "body error: " + *r.body_error);
    out.seen_body = r.body;
    if (auto c = r.headers.get("content-encoding")) out.seen_coding = std::string(*c);
    co_return answer;
  };
  auto f = asio::co_spawn(io, compression_layer(stats, cap, std::move(request), next, pool), asio::use_future);
  // Drives the coroutine on this thread. Calling f.get() first would block forever, since nothing
  // else runs the context; after the run it returns the answer or rethrows an exception from the
  // layer.
  io.run();
  out.answer = f.get();
  return out;
}

// Enabled settings with Gzip and Zstd for answers and no metrics object. Fields not set here, such
// as the minimum answer size and the inflate ratio, keep their defaults, and several tests below
// depend on them.
std::shared_ptr<CompressionStats> enabled_stats() {
  auto stats = std::make_shared<CompressionStats>(nullptr);
  CompressionCfg cfg;
  cfg.enabled = true;
  cfg.algorithms = {A::Gzip, A::Zstd};
  stats->install_config(cfg);
  return stats;
}

// The body is sent as given, so callers encode it themselves or pass junk on purpose. The path
// makes "c1" the override target.
net::Request coded_request(std::string coding, std::string body) {
  net::Request r;
  r.method = "POST";
  r.path = "/v1/infer/c1";
  r.headers.add("Content-Encoding", std::move(coding));
  r.body = std::move(body);
  return r;
}

// Outcome counts of one layer run, read from the metric family.
struct Outcomes {
  // Must be declared before `stats`: members are initialised in declaration order, and the
  // initialiser of `stats` passes this pointer on.
  std::shared_ptr<metrics::HubMetrics> metrics = std::make_shared<metrics::HubMetrics>();
  std::shared_ptr<CompressionStats> stats = [this] {
    auto s = std::make_shared<CompressionStats>(metrics);
    CompressionCfg cfg;
    cfg.enabled = true;
    cfg.algorithms = {A::Gzip};
    s->install_config(cfg);
    return s;
  }();
  std::uint64_t count(metrics::Direction d, metrics::CompressionAlgorithm a, metrics::CompressionOutcome o) {
    return metrics->compression_requests.get({d, a, o}).value();
  }
};

// No settings are installed, so the default ones must leave the layer off: the handler gets the
// gzip bytes and their header unchanged.
TEST(Layer, DisabledPassesEverythingThrough) {
  auto stats = std::make_shared<CompressionStats>(nullptr);
  std::string gz = *codec::encode_all(codec::Coding::Gzip, 6, "hello");
  LayerRun r = run_layer(stats, coded_request("gzip", gz), std::string(5000, 'a'));
  EXPECT_EQ(r.seen_body, gz);
  EXPECT_EQ(r.seen_coding, "gzip");
  EXPECT_FALSE(r.answer.headers.contains("vary"));
}

// Covers both directions in one run. The request uses the alias in capitals, and its coding field
// must be gone once the body is decoded, or the handler would try to decode plain text.
TEST(Layer, DecodesRequestsAndEncodesAnswers) {
  auto stats = enabled_stats();
  net::Request req = coded_request("X-GZIP", *codec::encode_all(codec::Coding::Gzip, 6, "hello body"));
  req.headers.add("accept-encoding", "gzip");
  LayerRun r = run_layer(stats, std::move(req), std::string(5000, 'a'));
  EXPECT_EQ(r.seen_body, "hello body");
  EXPECT_EQ(r.seen_coding, std::nullopt);
  EXPECT_EQ(r.answer.headers.get("content-encoding"), "gzip");
  EXPECT_EQ(r.answer.headers.get("vary"), "accept-encoding");
  EXPECT_EQ(*codec::decode_all(codec::Coding::Gzip, r.answer.body), std::string(5000, 'a'));
  // One transcode for the request body and one for the answer; both directions share the counter
  // of the coding.
  EXPECT_EQ(stats->coding(A::Gzip).transcodes.load(), 2U);
}

// enabled_stats leaves min_size at its default, which this fixes at 1024, inclusive: 1023 bytes
// stay plain and 1024 are encoded.
TEST(Layer, SmallAnswersStayPlain) {
  auto stats = enabled_stats();
  net::Request req;
  req.method = "GET";
  req.path = "/x";
  req.headers.add("accept-encoding", "gzip");
  EXPECT_FALSE(run_layer(stats, req, std::string(1023, 'a')).answer.headers.contains("content-encoding"));
  EXPECT_TRUE(run_layer(stats, req, std::string(1024, 'a')).answer.headers.contains("content-encoding"));
}

// Spaces and capitals around the name must not turn identity into an unknown coding, which would
// give a 415.
TEST(Layer, IdentityPassesUntouchedAndUncounted) {
  Outcomes o;
  net::Request req = coded_request(" Identity ", "raw");
  LayerRun r = run_layer(o.stats, req, "ok");
  EXPECT_EQ(r.answer.status, 200U);
  EXPECT_EQ(r.seen_body, "raw");
  EXPECT_EQ(r.seen_coding, "identity") << "canonical name";
  using MD = metrics::Direction;
  using MA = metrics::CompressionAlgorithm;
  using MO = metrics::CompressionOutcome;
  EXPECT_EQ(o.count(MD::Ingress, MA::None, MO::UnsupportedCoding), 0U);
  for (auto a : {MA::Zstd, MA::Br, MA::Gzip, MA::Deflate}) EXPECT_EQ(o.count(MD::Ingress, a, MO::Ok), 0U);
  EXPECT_EQ(o.stats->unsupported_codings(), 0U);
}

// With request decoding off the layer does not judge the coding at all: "compress" would otherwise
// get a 415, and "coded" is not valid gzip, so a decoding attempt would show up as a read error.
TEST(Layer, RequestDecodingOffPassesCodedBodies) {
  auto stats = enabled_stats();
  // Changes a copy of the current settings; the snapshot itself stays as it is until
  // install_config replaces it.
  CompressionCfg cfg = *stats->settings();
  cfg.accept_compressed_requests = false;
  stats->install_config(cfg);
  for (const char* coding : {"gzip", "compress"}) {
    LayerRun r = run_layer(stats, coded_request(coding, "coded"), "ok");
    EXPECT_EQ(r.answer.status, 200U) << coding;
    EXPECT_EQ(r.seen_body, "coded") << coding;
    EXPECT_EQ(r.seen_coding, coding) << coding;
  }
  EXPECT_EQ(stats->unsupported_codings(), 0U);
}

TEST(Layer, OverrideDisablesOnlyTheAnswerSide) {
  Outcomes o;
  CompressionCfg cfg = *o.stats->settings();
  // With a general minimum of 1 byte, only the override's own minimum of 100 can keep the 99-byte
  // answer plain.
  cfg.min_size = 1;
  cfg.overrides = {{.target = "slow", .enabled = false, .min_size = std::nullopt},
                   {.target = "big", .enabled = true, .min_size = 100}};
  o.stats->install_config(cfg);
  auto request = [](std::string path) {
    net::Request r = coded_request("gzip", *codec::encode_all(codec::Coding::Gzip, 6, "in"));
    r.path = std::move(path);
    r.headers.add("accept-encoding", "gzip");
    return r;
  };
  struct Case {
    std::string path;
    std::size_t answer_size;
    bool encoded;
    const char* why;
  } cases[] = {
      {"/v1/infer/slow/some-model", 5000, false, "override disables answers"},
      {"/v1/infer/slowest", 5000, true, "another target"},
      {"/v1/infer/big", 99, false, "override's own minimum"},
      {"/v1/infer/big", 100, true, "override's own minimum reached"},
  };
  for (const auto& c : cases) {
    LayerRun r = run_layer(o.stats, request(c.path), std::string(c.answer_size, 'a'));
    EXPECT_EQ(r.seen_body, "in") << c.why << ": the request body is decoded regardless";
    EXPECT_EQ(r.answer.headers.contains("content-encoding"), c.encoded) << c.why;
  }
  LayerRun slow = run_layer(o.stats, request("/v1/infer/slow"), std::string(5000, 'a'));
  EXPECT_FALSE(slow.answer.headers.contains("vary")) << "no answer coding chosen at all";
}

// A minimum of 0 rules out size as the reason these empty answers stay plain, so only the status
// can be. The 200 at the end is the counter-check: the same empty body does get encoded there.
TEST(Layer, BodilessStatusesAreNeverEncoded) {
  auto stats = std::make_shared<CompressionStats>(nullptr);
  CompressionCfg cfg;
  cfg.enabled = true;
  cfg.min_size = 0;
  cfg.algorithms = {A::Gzip};
  stats->install_config(cfg);
  net::Request req;
  req.method = "GET";
  req.path = "/x";
  req.headers.add("accept-encoding", "gzip");
  for (unsigned status : {204U, 304U, 101U}) {
    LayerRun r = run_layer(stats, req, "", 1 << 26, net::make_response(status, "", ""));
    EXPECT_FALSE(r.answer.headers.contains("content-encoding")) << status;
    EXPECT_EQ(r.answer.body, "") << status;
  }
  LayerRun ok = run_layer(stats, req, "", 1 << 26, net::make_response(200, "", ""));
  EXPECT_EQ(ok.answer.headers.get("content-encoding"), "gzip") << "an empty 200 still meets min_size 0";
}

TEST(Layer, RefusalsTable) {
  auto stats = enabled_stats();
  // 10 MiB of zeros is well below run_layer's default cap of 64 MiB, so the 413 has to come from
  // the ratio limit.
  std::string bomb = *codec::encode_all(codec::Coding::Zstd, 3, std::string(10 << 20, '\0'));
  struct Case {
    net::Request req;
    unsigned status;
    std::string body;
    std::string accept_encoding;
    const char* why;
  } cases[] = {
      {coded_request("br, gzip", "x"), 415, "", "zstd,gzip,deflate,br", "list of codings"},
      {coded_request("compress", "x"), 415, "", "zstd,gzip,deflate,br", "unknown coding"},
      {coded_request("zstd", bomb), 413, "decompressed request body exceeds the inflate guard\n", "", "bomb"},
  };
  for (auto& c : cases) {
    LayerRun r = run_layer(stats, c.req, "ok");
    EXPECT_EQ(r.answer.status, c.status) << c.why;
    EXPECT_EQ(r.answer.body, c.body) << c.why;
    EXPECT_EQ(std::string(r.answer.headers.get("accept-encoding").value_or("")), c.accept_encoding) << c.why;
  }
  // Two separate fields take another path than the list "br, gzip" in one field: this refusal has
  // a body text and a different Accept-Encoding value, while the list is answered like an unknown
  // coding.
  net::Request twice = coded_request("gzip", "x");
  twice.headers.add("content-encoding", "gzip");
  LayerRun r = run_layer(stats, twice, "ok");
  EXPECT_EQ(r.answer.status, 415U);
  EXPECT_EQ(r.answer.body, "multiple content codings are not supported\n");
  EXPECT_EQ(r.answer.headers.get("accept-encoding"), "gzip, zstd, br, deflate");
  EXPECT_EQ(stats->bomb_rejects(), 1U);
  // The list, the unknown coding and the doubled field; the bomb counts only in bomb_rejects.
  EXPECT_EQ(stats->unsupported_codings(), 3U);
}

// The same body passes with a cap of 5000, so the ratio is not what stops it at 4999. The cap is
// inclusive.
TEST(Layer, RouteCapBoundsTheDecodedSize) {
  auto stats = enabled_stats();
  std::string coded = *codec::encode_all(codec::Coding::Gzip, 6, std::string(5000, 'z'));
  EXPECT_EQ(run_layer(stats, coded_request("gzip", coded), "ok", 4999).answer.status, 413U);
  EXPECT_EQ(run_layer(stats, coded_request("gzip", coded), "ok", 5000).answer.status, 200U);
}

TEST(Layer, DecodedBytesCountAgainstTheProcessBudgetUntilTheHandlerIsDone) {
  auto stats = enabled_stats();
  std::string coded = *codec::encode_all(codec::Coding::Gzip, 6, std::string(5000, 'z'));
  // One byte less than the decoded body needs.
  auto small = std::make_shared<net::BodyBudget>(4999);
  net::Request refused = coded_request("gzip", coded);
  refused.body_budget = small;
  LayerRun r = run_layer(stats, std::move(refused), "ok");
  EXPECT_EQ(r.answer.status, 503U);
  EXPECT_EQ(r.answer.body, kBodyBudgetBody);
  EXPECT_EQ(small->used(), 0U) << "a refused decoding gives its bytes back";

  auto enough = std::make_shared<net::BodyBudget>(5000);
  net::Request served = coded_request("gzip", coded);
  served.body_budget = enough;
  std::uint64_t inside = 0;
  // The budget has to be read inside the handler, because by the time run_layer returns the bytes
  // have been given back.
  r = run_layer(stats, std::move(served), "ok", 1 << 26, net::make_response(200, "application/json", ""),
                [&] { inside = enough->used(); });
  EXPECT_EQ(r.answer.status, 200U);
  EXPECT_EQ(inside, 5000U) << "counted while the handler holds the body";
  EXPECT_EQ(enough->used(), 0U) << "given back once it is done";
}

TEST(Layer, LargeCodedBodiesDecodeOnTheBlockingPool) {
  runtime::BlockingPool pool(2);
  auto stats = enabled_stats();
  std::string plain;
  // A fixed seed gives the same letters on every run. Zeros would shrink below the pool threshold,
  // while mixed letters keep the coded body large. The first step gives 7 x 1103515245 + 12345,
  // which wraps to 3429651764; shifted right by 16 that is 52332, and modulo 26 it is 20, so the
  // text starts with 'u'.
  std::uint32_t x = 7;
  for (int i = 0; i < 200'000; ++i) {
    x = x * 1103515245 + 12345;
    plain.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  std::string coded = *codec::encode_all(codec::Coding::Zstd, 3, plain);
  // Below this size the body is decoded on the calling coroutine's thread, and the test would pass
  // without ever using the pool. The bomb is checked for the same reason.
  ASSERT_GE(coded.size(), kDecodeInlineWireBytes);
  // 20,000,000 bytes are below the cap of 67108864, so here too it is the ratio that must stop the
  // decoding.
  std::string bomb = *codec::encode_all(codec::Coding::Gzip, 9, std::string(20'000'000, '\0'));
  ASSERT_GE(bomb.size(), kDecodeInlineWireBytes);
  LayerRun r = run_layer(stats, coded_request("zstd", coded), "ok", 1 << 26,
                         net::make_response(200, "application/json", ""), {}, &pool);
  EXPECT_EQ(r.answer.status, 200U);
  EXPECT_EQ(r.seen_body, plain);
  r = run_layer(stats, coded_request("gzip", bomb), "ok", 1 << 26, net::make_response(200, "application/json", ""),
                {}, &pool);
  EXPECT_EQ(r.answer.status, 413U) << "the guard holds on the pool too";
}

// The layer does not answer a corrupt body itself: the 400 and the "body error: " prefix come from
// run_layer's handler, and only the text after them is the decoder's. Calling rfind with position
// 0 tests for a prefix, so the rest of the message may vary.
TEST(Layer, CorruptBodyReachesTheHandlerAsAReadError) {
  LayerRun r = run_layer(enabled_stats(), coded_request("gzip", "not gzip"), "ok");
  EXPECT_EQ(r.answer.status, 400U);
  EXPECT_EQ(r.answer.body.rfind("body error: corrupt gzip data", 0), 0U) << r.answer.body;
}

// If the body were wanted, these three would give a 415, a 413 and a read error. With body_wanted
// false all must reach the handler and leave the counters at zero.
TEST(Layer, BodyNoHandlerReadsIsNotLookedAt) {
  auto stats = enabled_stats();
  std::string bomb = *codec::encode_all(codec::Coding::Zstd, 3, std::string(10 << 20, '\0'));
  for (const char* coding : {"compress", "zstd", "gzip"}) {
    net::Request req = coded_request(coding, std::string(coding) == "zstd" ? bomb : std::string("not gzip"));
    req.body_wanted = false;
    LayerRun r = run_layer(stats, req, "ok");
    EXPECT_EQ(r.answer.status, 200U) << coding;
  }
  EXPECT_EQ(stats->bomb_rejects(), 0U);
  EXPECT_EQ(stats->unsupported_codings(), 0U);
}

// Empty input is not a valid gzip stream, so it has to bypass the decoder. Br and Deflate are
// accepted although enabled_stats lists only Gzip and Zstd: that list governs answers.
TEST(Layer, EmptyCodedBodyReachesTheHandler) {
  auto stats = enabled_stats();
  for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
    net::Request req = coded_request(coding, "");
    req.headers.add("content-length", "0");
    LayerRun r = run_layer(stats, req, "ok");
    EXPECT_EQ(r.answer.status, 200U) << coding;
    EXPECT_EQ(r.seen_body, "") << coding;
    EXPECT_EQ(r.seen_coding, std::nullopt) << coding;
  }
  for (auto c : {A::Gzip, A::Deflate, A::Br, A::Zstd}) EXPECT_EQ(stats->coding(c).transcodes.load(), 0U);
}

TEST(Layer, UnencodedAnswersAreClassifiedByTheirFacts) {
  using MD = metrics::Direction;
  using MA = metrics::CompressionAlgorithm;
  using MO = metrics::CompressionOutcome;
  net::Request req;
  req.method = "GET";
  req.path = "/x";
  req.headers.add("accept-encoding", "gzip");
  auto coded = [](std::string coding) {
    net::Response a = net::make_response(200, "application/json", "");
    a.headers.add("content-encoding", std::move(coding));
    return a;
  };
  struct Case {
    net::Response answer;
    std::string body;
    // Expected counts for the outcomes SkippedSmall, SkippedStream and Ok. A row may be zero in
    // all three, as for a large answer in another coding.
    std::uint64_t small, stream, ok;
    const char* why;
  } cases[] = {
      {coded("gzip"), "tiny", 0, 0, 1, "already in the chosen coding: a transcode, raw = wire, ok"},
      {coded("gzip"), std::string(5000, 'a'), 0, 0, 1, "already in the chosen coding, large: the same"},
      {coded("br"), "tiny", 1, 0, 0, "coded otherwise and small"},
      {coded("br"), std::string(5000, 'a'), 0, 0, 0, "coded otherwise, large"},
      {net::make_response(200, "text/event-stream", ""), "data: x\n\n", 0, 1, 0, "event stream"},
      {net::make_response(200, "application/json", ""), "", 0, 0, 0, "empty body"},
  };
  for (auto& c : cases) {
    // Fresh counters for each case, so every expected count is 0 or 1. The event stream row also
    // fixes the order of the checks: its 9 bytes are below the minimum, yet it counts as a stream,
    // not as small.
    Outcomes o;
    LayerRun r = run_layer(o.stats, req, c.body, 1 << 26, c.answer);
    EXPECT_EQ(r.answer.body, c.body) << c.why;
    EXPECT_EQ(o.count(MD::Egress, MA::Gzip, MO::SkippedSmall), c.small) << c.why;
    EXPECT_EQ(o.count(MD::Egress, MA::Gzip, MO::SkippedStream), c.stream) << c.why;
    EXPECT_EQ(o.count(MD::Egress, MA::Gzip, MO::Ok), c.ok) << c.why;
    const auto& gzip = o.stats->coding(A::Gzip);
    EXPECT_EQ(gzip.transcodes.load(), c.ok) << c.why;
    // No bytes were saved, so raw and wire are both the body size: 4 for "tiny", 5000 for the
    // large one, and 0 when nothing was counted as a transcode.
    EXPECT_EQ(gzip.raw.load(), c.ok * c.body.size()) << c.why;
    EXPECT_EQ(gzip.wire.load(), c.ok * c.body.size()) << c.why;
  }
}

// The layer decodes the gzip body without trouble, and the 415 comes from the handler. It still
// counts as an unsupported coding because the request carried one; the plain request afterwards
// must leave the count at 1.
TEST(Layer, HandlerRefusingACodingIsCounted) {
  Outcomes o;
  net::Response refusal = net::make_response(415, "", "");
  refusal.headers.add("accept-encoding", "identity");
  std::string gz = *codec::encode_all(codec::Coding::Gzip, 6, "hello");
  LayerRun r = run_layer(o.stats, coded_request("gzip", gz), "", 1 << 26, refusal);
  EXPECT_EQ(r.answer.status, 415U);
  EXPECT_EQ(o.stats->unsupported_codings(), 1U);
  EXPECT_EQ(o.count(metrics::Direction::Ingress, metrics::CompressionAlgorithm::None,
                    metrics::CompressionOutcome::UnsupportedCoding),
            1U);
  net::Request plain;
  plain.method = "POST";
  plain.path = "/x";
  run_layer(o.stats, plain, "", 1 << 26, refusal);
  EXPECT_EQ(o.stats->unsupported_codings(), 1U) << "no request coding: the handler's 415 is its own business";
}

// A settings swap and the requests around it: a request keeps the snapshot
// it loaded when it entered the layer; the next one sees the new settings.
TEST(SettingsSwap, ARunningRequestKeepsItsSnapshotTheNextSeesTheNewOne) {
  auto stats = std::make_shared<CompressionStats>(nullptr);
  CompressionCfg open;
  open.enabled = true;
  open.max_inflate_ratio = 100;
  open.algorithms = {A::Gzip};
  stats->install_config(open);
  // 50 KiB of zeros from a few hundred wire bytes: inside ratio 100, far
  // outside ratio 2.
  auto bomb = codec::encode_all(codec::Coding::Gzip, 6, std::string(50 * 1024, '\0'));
  ASSERT_TRUE(bomb);
  net::Request request = coded_request("gzip", *bomb);
  request.headers.add("accept-encoding", "gzip");
  const net::Response answer = net::make_response(200, "text/plain", "");
  const std::string answer_body(4096, 'x');

  // With fewer than 1024 wire bytes the floor applies, so the decoded limit falls from 1024 x 100
  // = 102400 to 1024 x 2 = 2048 bytes, and the 51200 zeros no longer fit. The empty algorithms
  // list turns off answer coding but not request decoding.
  CompressionCfg strict = open;
  strict.max_inflate_ratio = 2;
  strict.algorithms = {};
  // The swap happens inside the handler, after the request was decoded and before the answer is
  // encoded. A layer that loaded the settings again for the answer would find no coding allowed
  // and send it plain.
  LayerRun first = run_layer(stats, request, answer_body, 1 << 24, answer,
                             [&] { ASSERT_TRUE(stats->swap_runtime_config(strict)); });
  EXPECT_EQ(first.answer.status, 200U);
  EXPECT_EQ(first.answer.headers.get("content-encoding"), "gzip")
      << "the answer is coded by the snapshot it started with";

  // The 16 MiB cap is far above 51200 bytes, so only the new ratio can cause this refusal.
  LayerRun second = run_layer(stats, request, answer_body, 1 << 24, answer);
  EXPECT_EQ(second.answer.status, 413U);
  EXPECT_EQ(second.answer.body, kBombBody);
  EXPECT_EQ(second.seen_body, "") << "the handler got the guard's answer, not the body";
  EXPECT_EQ(stats->bomb_rejects(), 1U);
}

}  // namespace
}  // namespace zelm::ingress::compression
