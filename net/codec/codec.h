// net/codec/codec.h: streaming content codings (zstd, br, gzip, deflate).
//
// An Encoder or Decoder turns input handed to it piece by piece into output
// handed to a sink piece by piece, so neither side ever holds a whole body:
// a decoder hands out pieces of at most `max_piece` bytes and stops as soon
// as the sink refuses one, which is what lets a caller stop a decompression
// bomb after one small piece. "deflate" is the zlib format, as HTTP names it.
//
// Errors: corrupt or truncated input ("corrupt gzip data: ..."), or a codec
// that refused its parameters. An error leaves the object unusable.
//
// Threads: one object is used by one thread at a time; separate objects are
// independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelm::codec {

enum class Coding : std::uint8_t { Zstd, Br, Gzip, Deflate };

// "zstd", "br", "gzip", "deflate".
[[nodiscard]] std::string_view coding_name(Coding coding);

// Receives one output piece; answers false to stop the codec.
using Sink = std::function<bool(std::string_view piece)>;

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes `input`, handing out pieces of at most the decoder's piece size.
  // Answers false when the sink stopped the decoding.
  [[nodiscard]] virtual Result<bool> push(std::string_view input, const Sink& sink) = 0;
  // Ends the input. Error when the coded stream is incomplete.
  [[nodiscard]] virtual Result<void> finish() = 0;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Appends the coded form of `input` to `out` (may append nothing yet).
  [[nodiscard]] virtual Result<void> push(std::string_view input, std::string& out) = 0;
  // Ends the stream, appending what the codec still holds.
  [[nodiscard]] virtual Result<void> finish(std::string& out) = 0;
};

// `max_piece` at least 1.
[[nodiscard]] Result<std::unique_ptr<Decoder>> make_decoder(Coding coding, std::size_t max_piece);
// `level`: zstd 1..19, br 0..11, gzip and deflate 0..9 (clamped).
[[nodiscard]] Result<std::unique_ptr<Encoder>> make_encoder(Coding coding, int level);

// Whole-buffer helpers (tests, small bodies).
[[nodiscard]] Result<std::string> encode_all(Coding coding, int level, std::string_view input);
[[nodiscard]] Result<std::string> decode_all(Coding coding, std::string_view input);

}  // namespace zelm::codec
