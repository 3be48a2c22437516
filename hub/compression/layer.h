// hub/compression/layer.h: transport compression of the main
// listener, both directions.
//
// compression_layer wraps the rest of the router (`next`). Per request it
// loads one settings snapshot, then:
//   - decodes a request body sent with gzip, deflate, br or zstd, piece by
//     piece (at most 4096 decoded bytes a piece) under the inflate guard:
//     after every piece the decoded size may be at most
//     max(wire bytes, 1024) x max_inflate_ratio and at most `cap` (the
//     route's body limit); the piece that crosses either is never kept and
//     a handler that reads the body then gets the 413 "decompressed
//     request body exceeds the inflate guard\n" (Request::body_refusal);
//     a coded body that does not decode reaches it as a body read error
//     (Request::body_error, the decoder's text); an empty coded body
//     reaches `next` as an empty body, uncounted;
//   - refuses several Content-Encoding fields, and unknown codings, with 415;
//   - leaves the request side alone when no handler reads the body (the
//     listener discarded it): such a request is answered as without one;
//   - encodes the answer with the best coding the client accepts and the
//     settings allow, in pieces of at most 65536 input bytes, unless the
//     answer is small, streamed, already coded, a range, marked no_compress,
//     no-transform, an event stream, or of a status without a body (1xx,
//     204, 304);
//   - records every decision in CompressionStats; an answer that already
//     carries the chosen coding counts as a transcode with raw = wire and
//     the outcome "ok".
// The request body arrives buffered (bounded by the listener's body limit),
// so the wire count the guard uses is the whole received body.
//
// Never fails: every refusal is an answer. Runs on the request's coroutine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/compression/stats.h"
#include "net/runtime/blocking_pool.h"
#include "net/server/http.h"

namespace zelm::ingress::compression {

inline constexpr std::string_view kBombBody = "decompressed request body exceeds the inflate guard\n";
inline constexpr std::string_view kMultipleCodingsBody = "multiple content codings are not supported\n";
inline constexpr std::string_view kMultipleCodingsAccept = "gzip, zstd, br, deflate";
inline constexpr std::string_view kUnsupportedCodingAccept = "zstd,gzip,deflate,br";
inline constexpr std::string_view kBombWarning = "request inflate aborted mid-stream by bomb guard";
inline constexpr std::size_t kDecodedPiece = 4096;
inline constexpr std::size_t kEncodeInputPiece = 65536;
inline constexpr std::uint64_t kInflateFloorBytes = 1024;
inline constexpr std::size_t kDecodeInlineWireBytes = 1024;
inline constexpr std::string_view kBodyBudgetBody = "request bodies in memory are at their limit; retry later\n";
inline constexpr std::string_view kBodyBudgetWarning = "request body decoding stopped: the process body budget is full";

using Next = std::function<boost::asio::awaitable<net::Response>(net::Request)>;

// `pool`: where bodies of at least kDecodeInlineWireBytes coded bytes are
// decoded (null: on the calling coroutine's thread).
[[nodiscard]] boost::asio::awaitable<net::Response> compression_layer(std::shared_ptr<CompressionStats> stats,
                                                                      std::uint64_t cap, net::Request request,
                                                                      const Next& next,
                                                                      runtime::BlockingPool* pool = nullptr);

// Exact length, ASCII case-insensitive; "x-gzip" is gzip; else nullopt.
[[nodiscard]] std::optional<CompressionAlgorithm> coding_from_name(std::string_view name);

// The connector or proxy id whose override applies to `path`.
[[nodiscard]] std::optional<std::string> override_target(std::string_view path, const PrefixTable& prefixes);

// The answer coding chosen from Accept-Encoding and the allowed codings.
[[nodiscard]] std::optional<CompressionAlgorithm> select_response_coding(const net::Headers& headers,
                                                                         const CompressionCfg& settings);

// The final negotiation over {coding, identity}: true when the client names
// the coding with a weight above 0 and does not weigh identity higher.
[[nodiscard]] bool negotiate(const net::Headers& headers, CompressionAlgorithm coding);

// True when the one Accept-Encoding value accepts zstd.
[[nodiscard]] bool preferred_encoding(std::string_view value);

// The inflate guard's verdict on `raw` decoded bytes after `wire` received.
enum class GuardVerdict : std::uint8_t { Pass, Ratio, Absolute };
[[nodiscard]] GuardVerdict inflate_check(std::uint64_t raw, std::uint64_t wire, std::uint64_t ratio,
                                         std::uint64_t cap);

// "decompressed request body exceeded the inflate guard (R raw bytes from W wire bytes)"
[[nodiscard]] std::string bomb_guard_text(std::uint64_t raw, std::uint64_t wire);

}  // namespace zelm::ingress::compression
