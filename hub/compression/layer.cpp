/*
 * Undoes the content coding of a buffered request body, hands the request to the next handler, and
 * encodes the buffered answer when the settings and the client's Accept-Encoding allow it.
 * compression_layer drives this: it normalizes the request coding, chooses an answer coding while
 * it still owns the request headers, and decodes inline or on a blocking pool. A decoding failure
 * does not end the call there; it travels inside the request as a refusal or an error for whoever
 * reads the body. Settings, prefix table and counters come from one shared CompressionStats
 * object.
 */
#include "hub/compression/layer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/text/trim.h"
#include "base/log/log.h"
#include "net/codec/codec.h"
#include "net/runtime/run_blocking.h"
#include "net/server/body_budget.h"

namespace zelm::ingress::compression {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "zelm_hub::ingress";


// Calls f on each piece between separators, empty ones included: "a,,b" gives three pieces and ""
// gives one empty piece, so callers must tolerate empty names. The pieces are views into s.
template <class F>
void each_split(std::string_view s, char sep, F f) {
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    f(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

// Breaks ties between codings of equal client weight; the higher number wins.
int rank(CompressionAlgorithm c) {
  switch (c) {
    case CompressionAlgorithm::Zstd: return 4;
    case CompressionAlgorithm::Br: return 3;
    case CompressionAlgorithm::Gzip: return 2;
    case CompressionAlgorithm::Deflate: return 1;
  }
  return 0;
}

// Converts by number, so both enums must give the same coding the same value. A coding added to or
// moved in one enum needs the same change in the other.
codec::Coding codec_of(CompressionAlgorithm c) { return static_cast<codec::Coding>(static_cast<std::uint8_t>(c)); }

// Gzip and Deflate share gzip_level through the default branch.
int level_of(CompressionAlgorithm c, const CompressionCfg& s) {
  switch (c) {
    case CompressionAlgorithm::Zstd: return static_cast<int>(s.zstd_level);
    case CompressionAlgorithm::Br: return static_cast<int>(s.brotli_quality);
    default: return static_cast<int>(s.gzip_level);
  }
}

// Selection weight (thousandths): "0" or "1" before the dot, 0..3 digits after.
unsigned selection_weight(std::string_view text) {
  std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  unsigned integer;
  // A malformed weight yields 0, which counts as a refusal of that coding rather than as a missing
  // weight.
  if (whole == "0") integer = 0;
  else if (whole == "1") integer = 1;
  else return 0;
  if (dot == std::string_view::npos) return integer * 1000;
  std::string_view frac = text.substr(dot + 1);
  if (frac.size() > 3) return 0;
  unsigned f = 0;
  for (char c : frac) {
    if (c < '0' || c > '9') return 0;
    f = f * 10 + static_cast<unsigned>(c - '0');
  }
  // Pads to three digits so that lengths compare equally: "0.5" gives f = 5, then 50, then 500. An
  // empty fraction, as in "1.", adds 0.
  for (std::size_t i = frac.size(); i < 3; ++i) f *= 10;
  // Clamps values such as "1.5" to 1000 instead of rejecting them, unlike strict_weight.
  return std::min(1000U, integer * 1000 + f);
}

// Negotiation weight: exactly q=0|1[.ddd] <= 1; nullopt for a malformed one.
std::optional<unsigned> strict_weight(std::string_view param) {
  // The parameter must start with "q=" and hold at least one more character. No space is accepted
  // around the equals sign.
  if (param.size() < 3 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return std::nullopt;
  std::string_view v = param.substr(2);
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  unsigned w = v[0] == '1' ? 1000 : 0;
  if (v.size() > 1) {
    // Five characters is the longest form, as in "0.125". A further parameter after the weight
    // also ends here: in "0.5;x=1" the value is seven characters long.
    if (v[1] != '.' || v.size() > 5) return std::nullopt;
    unsigned f = 0;
    std::size_t digits = v.size() - 2;
    for (char c : v.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      f = f * 10 + static_cast<unsigned>(c - '0');
    }
    for (std::size_t i = digits; i < 3; ++i) f *= 10;
    w += f;
  }
  // The digits alone would let "1.001" through as 1001; it is malformed here, while "1.000"
  // passes.
  if (w > 1000) return std::nullopt;
  return w;
}

// True for a decimal floating-point literal above 0: an optional sign, then
// "inf", "infinity" or "nan" in any case, or digits with an optional "."
// (a digit on at least one side) and an optional exponent. strtod alone
// would also take hexadecimal forms and "nan(...)", which are no weights.
bool positive_float(std::string_view t) {
  // Only the syntax check drops the sign. The conversion at the end reads t with its sign, so "-1"
  // is well formed but not above 0.
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  bool named = net::iequals(body, "inf") || net::iequals(body, "infinity") || net::iequals(body, "nan");
  if (!named) {
    auto digits = [&](std::size_t at) {
      std::size_t n = 0;
      while (at + n < body.size() && body[at + n] >= '0' && body[at + n] <= '9') ++n;
      return n;
    };
    std::size_t at = digits(0);
    // Counts digits on both sides of the dot, so "5." and ".5" pass while "." alone fails.
    std::size_t mantissa = at;
    if (at < body.size() && body[at] == '.') {
      std::size_t frac = digits(at + 1);
      mantissa += frac;
      at += 1 + frac;
    }
    if (mantissa == 0) return false;
    if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
      ++at;
      if (at < body.size() && (body[at] == '+' || body[at] == '-')) ++at;
      std::size_t exp = digits(at);
      // An exponent mark needs digits after it: "1e" and "1e+" are rejected.
      if (exp == 0) return false;
      at += exp;
    }
    if (at != body.size()) return false;
  }
  // strtod needs a terminated string, which a view does not promise, hence the copy. NaN compares
  // false with 0, so "nan" passes the syntax check but yields false.
  std::string number(t);
  return std::strtod(number.c_str(), nullptr) > 0;
}

// Joins repeated Accept-Encoding lines into one comma-separated list, so that several lines mean
// the same as one. A line with unprintable content is skipped and the others still count.
std::string joined_accept(const net::Headers& headers) {
  std::string all;
  for (auto v : headers.get_all("accept-encoding")) {
    if (!net::is_visible_text(v)) continue;
    if (!all.empty()) all += ",";
    all += v;
  }
  return all;
}

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && net::iequals(s.substr(0, prefix.size()), prefix);
}

bool contains_icase(std::string_view s, std::string_view needle) {
  // The sum in the condition avoids the unsigned underflow that s.size() - needle.size() would
  // give for a needle longer than s.
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (net::iequals(s.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// Compares prefixes, so parameters and suffixes match too, as in "text/event-stream;
// charset=utf-8" or "application/grpc+proto".
bool is_stream_type(const net::Response& r) {
  auto ct = r.headers.get("content-type");
  return ct && (starts_with_icase(*ct, "text/event-stream") || starts_with_icase(*ct, "application/grpc"));
}

bool should_compress(const net::Response& r, std::uint64_t min_size) {
  // These statuses carry no body; encoding even an empty one would give
  // them one (with min_size 0), which HTTP forbids.
  if (r.status < 200 || r.status == 204 || r.status == 304) return false;
  // A second coding must not be stacked on an existing one, and the offsets in Content-Range
  // describe the bytes as they are now.
  if (r.headers.contains("content-encoding") || r.headers.contains("content-range")) return false;
  // A body of exactly min_size bytes is still encoded.
  if (r.no_compress || r.body.size() < min_size || is_stream_type(r)) return false;
  for (auto v : r.headers.get_all("cache-control")) {
    if (contains_icase(v, "no-transform")) return false;
  }
  return true;
}

// Sets no content type; a caller that wants one adds it.
net::Response plain_answer(unsigned status, std::string body) {
  net::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Splits into whole seconds and the remainder: 1,500,000,000 ns gives {1, 500000000}. The duration
// must not be negative, which differences of the steady clock satisfy.
std::pair<std::uint64_t, std::uint32_t> split_duration(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return {static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// A decoded body, or what a handler that reads the body gets instead: the
// guard's answer, the budget's, or the decoder's complaint as a body read
// error. `held` counts the decoded bytes against the process's body budget
// for as long as the decoded body lives.
struct Decoded {
  // decode_body sets exactly one of body, refusal and error, and fills held only together with
  // body.
  std::optional<std::string> body = std::nullopt;
  std::shared_ptr<const net::Response> refusal = nullptr;
  std::optional<std::string> error = std::nullopt;
  net::BodyReservation held = {};
};

// Decodes a buffered request body under the inflate guard, counting every
// decoded piece against `budget` (when there is one) before keeping it.
// Touches nothing but its arguments, so it may run on any thread.
Decoded decode_body(CompressionStats& stats, std::string_view path, std::string_view body,
                    CompressionAlgorithm coding, std::uint64_t ratio, std::uint64_t cap, net::BodyBudget* budget) {
  const std::uint64_t wire = body.size();
  auto decoder = codec::make_decoder(codec_of(coding), kDecodedPiece);
  if (!decoder) {
    return {.refusal = std::make_shared<const net::Response>(
                net::make_response(500, "text/plain; charset=utf-8", "internal error\n"))};
  }
  std::string out;
  std::uint64_t raw = 0;
  GuardVerdict verdict = GuardVerdict::Pass;
  bool over_budget = false;
  net::BodyReservation held(budget);
  Clock::duration spent{};
  // Checks the guard first, then the budget, and appends last, so the piece that crosses a limit
  // is not kept. raw already includes that piece when it is logged. Returning false stops the
  // decoder.
  auto sink = [&](std::string_view piece) {
    raw += piece.size();
    verdict = inflate_check(raw, wire, ratio, cap);
    if (verdict != GuardVerdict::Pass) return false;
    if (!held.grow(piece.size())) {
      over_budget = true;
      return false;
    }
    out.append(piece);
    return true;
  };
  auto t0 = Clock::now();
  auto pushed = (*decoder)->push(body, sink);
  Result<void> finished;
  // finish() runs only if push() took the whole input; after a stop by the sink, verdict or
  // over_budget holds the reason.
  if (pushed && *pushed) finished = (*decoder)->finish();
  spent += Clock::now() - t0;
  // The sink's own reasons are examined before the decoder's errors, so that a deliberate stop is
  // answered as 413 or 503 and not reported as damaged data.
  if (verdict != GuardVerdict::Pass) {
    stats.record_outcome(Direction::Ingress, coding, Outcome::BombRejected);
    log::warn(kTarget, kBombWarning,
              {{"path", path},
               {"coding", coding_label(coding)},
               {"wire_bytes", wire},
               {"raw_bytes", raw},
               {"cap", verdict == GuardVerdict::Ratio ? "ratio" : "absolute"}});
    return {.refusal = std::make_shared<const net::Response>(plain_answer(413, std::string(kBombBody)))};
  }
  if (over_budget) {
    log::warn(kTarget, kBodyBudgetWarning, {{"path", path}, {"coding", coding_label(coding)}, {"raw_bytes", raw}});
    net::Response busy = plain_answer(503, std::string(kBodyBudgetBody));
    busy.headers.add("content-type", "text/plain; charset=utf-8");
    return {.refusal = std::make_shared<const net::Response>(std::move(busy))};
  }
  // Takes whichever step failed. The text goes back as a body error, and no transcode or outcome
  // is recorded for it.
  const Error* error = !pushed ? &pushed.error() : (!finished ? &finished.error() : nullptr);
  if (error != nullptr) return {.error = error->message()};
  auto [s, ns] = split_duration(spent);
  stats.record_transcode(Direction::Ingress, coding, raw, wire, s, ns);
  stats.record_outcome(Direction::Ingress, coding, Outcome::Ok);
  // The reservation moves out with the body, so the bytes stay counted after this function
  // returns.
  return {.body = std::move(out), .held = std::move(held)};
}

// Encodes the answer body with `coding` in bounded input pieces.
bool encode_answer(CompressionStats& stats, net::Response& answer, CompressionAlgorithm coding,
                   const CompressionCfg& settings) {
  // Builds the result in a separate buffer and changes the answer only after finish() succeeds. On
  // false the answer is intact and can be sent unencoded.
  auto encoder = codec::make_encoder(codec_of(coding), level_of(coding, settings));
  if (!encoder) return false;
  std::string out;
  std::string_view in = answer.body;
  auto t0 = Clock::now();
  for (std::size_t at = 0; at < in.size(); at += kEncodeInputPiece) {
    if (!(*encoder)->push(in.substr(at, kEncodeInputPiece), out)) return false;
  }
  if (!(*encoder)->finish(out)) return false;
  auto [s, ns] = split_duration(Clock::now() - t0);
  // Sizes are recorded before the new body is assigned, because in is a view into the old one.
  stats.record_transcode(Direction::Egress, coding, in.size(), out.size(), s, ns);
  stats.record_outcome(Direction::Egress, coding, Outcome::Ok);
  answer.body = std::move(out);
  // Range support and length were stated for the plain bytes and would be wrong for the encoded
  // ones.
  answer.headers.erase("accept-ranges");
  answer.headers.erase("content-length");
  answer.headers.set("content-encoding", std::string(coding_label(coding)));
  return true;
}

// Counts an answer that this layer did not encode. When no case below fits, for instance a large
// plain body whose client did not accept the coding, nothing is recorded.
void classify_unencoded(CompressionStats& stats, const net::Response& answer, CompressionAlgorithm coding,
                        std::uint64_t min_size) {
  // An answer that already carries the chosen coding was coded upstream:
  // it counts as a transcode whose raw and wire sizes are equal, with the
  // outcome "ok". Any other answer is
  // classified by its facts alone, whatever kept it unencoded.
  auto existing = answer.headers.get("content-encoding");
  if (existing && *existing == coding_label(coding)) {
    stats.record_transcode(Direction::Egress, coding, answer.body.size(), answer.body.size(), 0, 0);
    stats.record_outcome(Direction::Egress, coding, Outcome::Ok);
    return;
  }
  if (is_stream_type(answer) || answer.no_compress) {
    stats.record_outcome(Direction::Egress, coding, Outcome::SkippedStream);
  } else if (!answer.body.empty() && answer.body.size() < min_size) {
    // An empty body is not counted as too small.
    stats.record_outcome(Direction::Egress, coding, Outcome::SkippedSmall);
  }
}

}  // namespace

GuardVerdict inflate_check(std::uint64_t raw, std::uint64_t wire, std::uint64_t ratio, std::uint64_t cap) {
  // Very small bodies are treated as if they had the floor size, so a high ratio on a few bytes is
  // not refused by itself.
  std::uint64_t base = std::max(wire, kInflateFloorBytes);
  std::uint64_t limit = 0;
  // With wire above the floor, 1,000,000 bytes at ratio 100 allow 100,000,000. If the product
  // exceeds 64 bits, no raw value can pass it, so the ratio test is skipped and cap alone decides.
  bool overflow = __builtin_mul_overflow(base, ratio, &limit);
  // Reaching a limit exactly passes. When both limits are exceeded, the ratio is the one reported.
  if (!overflow && raw > limit) return GuardVerdict::Ratio;
  if (raw > cap) return GuardVerdict::Absolute;
  return GuardVerdict::Pass;
}

std::string bomb_guard_text(std::uint64_t raw, std::uint64_t wire) {
  return "decompressed request body exceeded the inflate guard (" + std::to_string(raw) + " raw bytes from " +
         std::to_string(wire) + " wire bytes)";
}

// Ignores case and takes "x-gzip" as gzip. Callers must trim spaces first.
std::optional<CompressionAlgorithm> coding_from_name(std::string_view name) {
  if (net::iequals(name, "zstd")) return CompressionAlgorithm::Zstd;
  if (net::iequals(name, "br")) return CompressionAlgorithm::Br;
  if (net::iequals(name, "gzip") || net::iequals(name, "x-gzip")) return CompressionAlgorithm::Gzip;
  if (net::iequals(name, "deflate")) return CompressionAlgorithm::Deflate;
  return std::nullopt;
}

// Finds the name that a per-target override is matched against: the path segment after a fixed
// route, or else the id from the prefix table.
std::optional<std::string> override_target(std::string_view path, const PrefixTable& prefixes) {
  if (path.empty()) path = "/";
  auto segment_after = [&](std::string_view prefix) {
    std::string_view rest = path.substr(prefix.size());
    return std::string(rest.substr(0, rest.find('/')));
  };
  // "/v1/infer/abc/run" gives "abc". A path that ends right after the prefix gives an empty name,
  // and the prefix table is then not consulted.
  if (path.starts_with("/v1/infer/")) return segment_after("/v1/infer/");
  if (path.size() > 10 && path.starts_with("/v1/stream/")) return segment_after("/v1/stream/");
  // The first match in table order wins, so a longer prefix must stand before a shorter one that
  // it extends.
  for (const auto& [prefix, id] : prefixes) {
    if (path.starts_with(prefix)) return id;
  }
  return std::nullopt;
}

// Picks the configured coding with the highest client weight, or nullopt if none is acceptable.
// Identity is not weighed here; negotiate does that later.
std::optional<CompressionAlgorithm> select_response_coding(const net::Headers& headers,
                                                           const CompressionCfg& settings) {
  std::string all = joined_accept(headers);
  if (all.empty() || settings.algorithms.empty()) return std::nullopt;
  // Indexed by the enum's number, so the four codings must have the values 0 to 3. The flag tells
  // a coding named with weight 0 from one not named.
  std::array<std::pair<unsigned, bool>, 4> table{};
  unsigned star_weight = 0;
  bool star = false;
  each_split(all, ',', [&](std::string_view element) {
    std::size_t semi = element.find(';');
    std::string_view name = text::trim_ascii_space(element.substr(0, semi));
    if (name.empty()) return;
    unsigned weight = 1000;
    if (semi != std::string_view::npos) {
      bool found = false;
      each_split(element.substr(semi + 1), ';', [&](std::string_view part) {
        part = text::trim_ascii_space(part);
        // The first q parameter decides; other parameters and later q's are ignored.
        if (found || part.size() < 2 || (part[0] != 'q' && part[0] != 'Q') || part[1] != '=') return;
        found = true;
        weight = selection_weight(text::trim_ascii_space(part.substr(2)));
      });
    }
    if (name == "*") {
      star = true;
      star_weight = weight;
    } else if (auto c = coding_from_name(name)) {
      // A later element replaces an earlier one: "gzip, gzip;q=0" leaves gzip refused here,
      // whereas negotiate keeps the heavier.
      table[static_cast<std::size_t>(*c)] = {weight, true};
    }
  });
  std::optional<CompressionAlgorithm> best;
  unsigned best_weight = 0;
  for (auto c : settings.algorithms) {
    auto [w, present] = table[static_cast<std::size_t>(c)];
    // The star covers only codings that were not named: "gzip;q=0, *" excludes gzip but admits br
    // at 1000.
    if (!present) w = star_weight;
    if (!(present || star) || w == 0) continue;
    // For "gzip;q=0.8, br;q=0.8" both weigh 800 and br wins by rank, 3 against 2. The order of the
    // configured list does not matter.
    if (!best || w > best_weight || (w == best_weight && rank(c) > rank(*best))) {
      best = c;
      best_weight = w;
    }
  }
  return best;
}

// A second, stricter test of the coding already selected: it must be named itself, since "*" does
// not count here.
bool negotiate(const net::Headers& headers, CompressionAlgorithm coding) {
  // Elements weighing 0 are dropped and the heaviest remaining one wins, so
  // "gzip, gzip;q=0" still names gzip; 0 below stands for "not named".
  unsigned coding_weight = 0;
  unsigned identity_weight = 0;
  for (auto value : headers.get_all("accept-encoding")) {
    if (!net::is_visible_text(value)) continue;
    each_split(value, ',', [&](std::string_view element) {
      std::size_t semi = element.find(';');
      std::string_view name = text::trim_ascii_space(element.substr(0, semi));
      unsigned weight = 1000;
      if (semi != std::string_view::npos) {
        // Everything after the first semicolon must be one well-formed weight; otherwise the whole
        // element is ignored.
        auto w = strict_weight(text::trim_ascii_space(element.substr(semi + 1)));
        if (!w) return;
        weight = *w;
      }
      if (net::iequals(name, "identity")) {
        identity_weight = std::max(identity_weight, weight);
      } else if (auto c = coding_from_name(name); c && *c == coding) {
        coding_weight = std::max(coding_weight, weight);
      }
    });
  }
  // A tie with identity goes to the coding. "gzip;q=0.5, identity" gives 500 against 1000, so the
  // answer stays plain.
  return coding_weight > 0 && identity_weight <= coding_weight;
}

// Tells whether the value accepts zstd with a weight above 0. One accepting element is enough, so
// "zstd;q=0, zstd" is true; "*" is not considered.
bool preferred_encoding(std::string_view value) {
  bool accepted = false;
  each_split(value, ',', [&](std::string_view element) {
    if (accepted) return;
    std::size_t semi = element.find(';');
    if (!net::iequals(text::trim_ascii_space(element.substr(0, semi)), "zstd")) return;
    if (semi == std::string_view::npos) {
      accepted = true;
      return;
    }
    bool decided = false;
    each_split(element.substr(semi + 1), ';', [&](std::string_view part) {
      part = text::trim_ascii_space(part);
      if (decided || part.size() < 2 || (part[0] != 'q' && part[0] != 'Q') || part[1] != '=') return;
      decided = true;
      // Has no upper bound: "q=5" is accepted as readily as "q=1".
      accepted = positive_float(text::trim_ascii_space(part.substr(2)));
    });
    // Parameters without any q leave the default, which is acceptance.
    if (!decided) accepted = true;
  });
  return accepted;
}

asio::awaitable<net::Response> compression_layer(std::shared_ptr<CompressionStats> stats, std::uint64_t cap,
                                                 net::Request request, const Next& next,
                                                 runtime::BlockingPool* pool) {
  // The decoded body's bytes stay counted until the handler is done with it.
  std::shared_ptr<net::BodyBudget> budget_keep = request.body_budget;
  // Declared after budget_keep and therefore destroyed before it, so the budget still exists when
  // the reservation ends, although request has been moved away by then.
  net::BodyReservation decoded_held;
  // One snapshot serves the whole call, and holding the pointer keeps it alive across the awaits.
  std::shared_ptr<const CompressionCfg> settings = stats->settings();
  if (!settings->enabled) co_return co_await next(std::move(request));

  std::optional<std::string> request_coding;
  // A body that no handler reads was discarded unread: its coding does not
  // matter, so the request is answered as if it had none.
  if (settings->accept_compressed_requests && request.body_wanted) {
    auto values = request.headers.get_all("content-encoding");
    // This catches repeated header lines. A list inside one value, such as "gzip, br", matches no
    // coding name and gets the unsupported answer further down.
    if (values.size() >= 2) {
      stats->record_outcome(Direction::Ingress, std::nullopt, Outcome::UnsupportedCoding);
      net::Response r = plain_answer(415, std::string(kMultipleCodingsBody));
      r.headers.add("accept-encoding", std::string(kMultipleCodingsAccept));
      co_return r;
    }
    if (values.size() == 1) {
      std::string value(values.front());
      if (net::is_visible_text(value)) {
        std::string_view t = text::trim_ascii_space(value);
        // Rewrites the header to its plain label, so " X-GZIP " reaches the later checks as
        // "gzip". Unknown names stay as sent and are refused below.
        if (net::iequals(t, "identity")) {
          value = "identity";
        } else if (auto c = coding_from_name(t)) {
          value = std::string(coding_label(*c));
        }
        request.headers.set("content-encoding", value);
      }
      if (value != "identity") request_coding = value;
    }
  }

  bool answer_enabled = true;
  std::uint64_t min_size = settings->min_size;
  if (!settings->overrides.empty()) {
    if (auto target = override_target(request.path, *stats->prefixes())) {
      for (const auto& o : settings->overrides) {
        // The first override for the target wins, and one without its own min_size falls back to
        // the general value.
        if (o.target != *target) continue;
        answer_enabled = o.enabled;
        min_size = o.min_size.value_or(settings->min_size);
        break;
      }
    }
  }
  std::optional<CompressionAlgorithm> answer_coding;
  // Chosen before the handler runs, because the request headers are moved away with the request.
  if (settings->compress_responses && answer_enabled) answer_coding = select_response_coding(request.headers, *settings);
  if (!request_coding && !answer_coding) co_return co_await next(std::move(request));

  if (request_coding) {
    auto coding = coding_from_name(*request_coding);
    if (!coding || *request_coding != coding_label(*coding)) {
      stats->record_outcome(Direction::Ingress, std::nullopt, Outcome::UnsupportedCoding);
      net::Response r = plain_answer(415, "");
      r.headers.add("accept-encoding", std::string(kUnsupportedCodingAccept));
      co_return r;
    }
    // An empty body carries no coded data, so there is nothing to decode
    // or count: a bodiless GET that names a coding is answered as usual.
    if (!request.body_too_large) {
      if (!request.body.empty()) {
        // A failure reaches the client only through a handler that reads
        // the body (after it has settled the path).
        // A body that may decode to much is decoded on the blocking pool,
        // so that bombs sent in parallel never stall the io threads.
        net::BodyBudget* budget = request.body_budget.get();
        std::uint64_t ratio = settings->max_inflate_ratio;
        // These views and the raw budget pointer are lent to the job. They hold because request is
        // not changed until the job has finished, and budget_keep owns the budget.
        std::string_view path = request.path;
        std::string_view body = request.body;
        CompressionAlgorithm algorithm = *coding;
        auto job = [stats, path, body, algorithm, ratio, cap, budget] {
          return decode_body(*stats, path, body, algorithm, ratio, cap, budget);
        };
        // Not a conditional expression: g++ 12 mishandles a co_await in one.
        Decoded decoded;
        // Small bodies are decoded in place, as is everything when no pool is given.
        if (pool != nullptr && body.size() >= kDecodeInlineWireBytes) {
          decoded = co_await runtime::run_blocking(*pool, std::move(job));
        } else {
          decoded = job();
        }
        decoded_held = std::move(decoded.held);
        // After a failure the body becomes empty, and body_refusal or body_error says why.
        request.body = std::move(decoded.body).value_or(std::string());
        request.body_refusal = std::move(decoded.refusal);
        request.body_error = std::move(decoded.error);
      }
      // The body is plain now, so both headers would misdescribe it. They are removed for an empty
      // body too, but stay when the body was too large.
      request.headers.erase("content-encoding");
      request.headers.erase("content-length");
    }
  }

  // Must be computed before the move on the next line, since it reads the request headers.
  bool negotiated = answer_coding && negotiate(request.headers, *answer_coding);
  net::Response answer = co_await next(std::move(request));
  // 415 with Accept-Encoding is how HTTP says "that content coding is not
  // supported here", also when a handler says it about a decoded body.
  if (request_coding && answer.status == 415 && answer.headers.contains("accept-encoding")) {
    stats->record_outcome(Direction::Ingress, std::nullopt, Outcome::UnsupportedCoding);
  }
  if (!answer_coding) co_return answer;
  if (should_compress(answer, min_size)) {
    bool has_vary = false;
    for (auto v : answer.headers.get_all("vary")) has_vary = has_vary || contains_icase(v, "accept-encoding");
    // Added even if this client gets the plain body: another Accept-Encoding could get an encoded
    // one, and a cache must keep the two apart.
    if (!has_vary) answer.headers.add("vary", "accept-encoding");
    // If encoding fails, the untouched body goes out below, with Vary kept.
    if (negotiated && encode_answer(*stats, answer, *answer_coding, *settings)) co_return answer;
  }
  classify_unencoded(*stats, answer, *answer_coding, min_size);
  co_return answer;
}

}  // namespace zelm::ingress::compression
