/*
 * Compresses and decompresses zstd, br, gzip and deflate streams behind one Encoder and one
 * Decoder interface. make_encoder() and make_decoder() choose the class for a coding, and made()
 * runs its init() so that callers receive only a coder that is set up. Input then goes through
 * push() in pieces of the caller's choosing, and finish() comes last: it writes an encoder's
 * closing bytes, or checks that a decoder saw the end of its stream. Decoders hand output to a
 * sink in bounded pieces, while encoders append to a string. encode_all() and decode_all() run
 * that sequence for data held in memory.
 */
#include "net/codec/codec.h"

#include <algorithm>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

namespace zelm::codec {
namespace {

// Output scratch of the encoders; any size works, this keeps calls few.
constexpr std::size_t kEncodeScratch = 16384;

// Gives texts such as "corrupt gzip data: truncated stream".
std::string corrupt(Coding coding, std::string_view why) {
  return std::string("corrupt ") + std::string(coding_name(coding)) + " data: " + std::string(why);
}

// ---- zlib (gzip, deflate) -----------------------------------------------------

int zlib_window(Coding coding) { return coding == Coding::Gzip ? 15 + 16 : 15; }

class ZlibDecoder final : public Decoder {
 public:
  ZlibDecoder(Coding coding, std::size_t piece) : coding_(coding), out_(piece) {}
  ~ZlibDecoder() override {
    // inflateEnd() may run only on a stream that was set up, and the destructor also runs when
    // init() has failed.
    if (ready_) inflateEnd(&z_);
  }
  Result<void> init() {
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer; plain 15 means the
    // zlib wrapper. Deflate therefore stands for zlib-wrapped data here, not for a raw deflate
    // stream.
    if (inflateInit2(&z_, zlib_window(coding_)) != Z_OK) return fail("zlib decoder set-up failed");
    ready_ = true;
    return {};
  }
  Result<bool> push(std::string_view input, const Sink& sink) override {
    // zlib declares its input pointer non-const but does not write through it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    // Once the stream has ended, an empty push does nothing, while leftover input enters the loop
    // and is refused. A second gzip member after the first is refused that way too.
    while (z_.avail_in > 0 || !ended_) {
      if (ended_) return fail(corrupt(coding_, "data after the end of the stream"));
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      std::size_t produced = out_.size() - z_.avail_out;
      if (rc == Z_STREAM_END) ended_ = true;
      else if (rc == Z_BUF_ERROR && produced == 0) break;
      else if (rc != Z_OK) return fail(corrupt(coding_, z_.msg != nullptr ? z_.msg : "inflate failed"));
      // False means the sink wants no more and is not an error. The rest of this push's input is
      // lost, so decoding cannot be resumed afterwards.
      if (produced > 0 && !sink(std::string_view(out_.data(), produced))) return false;
      // A full buffer may mean that zlib still holds output, so the loop goes round again even
      // without input. With pieces of 65536, input that inflates to 200000 bytes reaches the sink
      // as three full pieces and one of 3392.
      if (!ended_ && z_.avail_in == 0 && z_.avail_out != 0) break;
    }
    return true;
  }
  Result<void> finish() override {
    // push() has already handed out everything it could, so only the missing end mark is left to
    // detect.
    if (!ended_) return fail(corrupt(coding_, "truncated stream"));
    return {};
  }

 private:
  Coding coding_;
  // zlib's inner state points back to this struct, so the object must stay where init() ran.
  // made() passes on the unique_ptr and leaves the object in place.
  z_stream z_{};
  bool ready_ = false;
  bool ended_ = false;
  std::vector<char> out_;
};

class ZlibEncoder final : public Encoder {
 public:
  explicit ZlibEncoder(Coding coding) : coding_(coding) {}
  ~ZlibEncoder() override {
    if (ready_) deflateEnd(&z_);
  }
  Result<void> init(int level) {
    // Out-of-range levels are moved to the nearest end, so -1 becomes 0, which stores without
    // compressing, and is not read as zlib's default.
    level = std::clamp(level, 0, 9);
    if (deflateInit2(&z_, level, Z_DEFLATED, zlib_window(coding_), 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail("zlib encoder set-up failed");
    ready_ = true;
    return {};
  }
  // zlib may keep the input to itself for now, so a push can succeed and append nothing.
  Result<void> push(std::string_view input, std::string& out) override { return run(input, out, Z_NO_FLUSH); }
  Result<void> finish(std::string& out) override { return run({}, out, Z_FINISH); }

 private:
  Result<void> run(std::string_view input, std::string& out, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    char scratch[kEncodeScratch];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(scratch);
      z_.avail_out = sizeof scratch;
      int rc = deflate(&z_, flush);
      // Z_BUF_ERROR is let through: it means there was nothing to do, as in the round after the
      // scratch was filled exactly. The scratch is then still empty, and the test below ends the
      // loop.
      if (rc == Z_STREAM_ERROR) return fail("deflate failed");
      out.append(scratch, sizeof scratch - z_.avail_out);
      // Finishing goes on until zlib reports the end of the stream. Otherwise the input must be
      // used up and the scratch not full, since a full one may hide more output.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
    }
  }

  Coding coding_;
  z_stream z_{};
  bool ready_ = false;
};

// ---- zstd ---------------------------------------------------------------------

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(std::size_t piece) : ctx_(ZSTD_createDCtx()), out_(piece) {}
  // zstd accepts null here, so a failed creation needs no separate flag.
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }
  Result<void> init() { return ctx_ != nullptr ? Result<void>{} : fail("zstd decoder set-up failed"); }
  Result<bool> push(std::string_view input, const Sink& sink) override {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      // Tells a call that took input from one that only drained output. If a frame's last input
      // fills the buffer, pending_ stays non-zero until a later call without input flushes the
      // rest and returns 0.
      std::size_t before = in.pos;
      std::size_t rc = ZSTD_decompressStream(ctx_, &out, &in);
      if (ZSTD_isError(rc)) return fail(corrupt(Coding::Zstd, ZSTD_getErrorName(rc)));
      // 0 ends a frame; a later call without new input only hints at the
      // next frame's header and must not undo that.
      if (rc == 0 || in.pos > before) pending_ = rc;
      if (out.pos > 0 && !sink(std::string_view(out_.data(), out.pos))) return false;
      // The same rule as for zlib: a full buffer may leave output behind in the context. Input
      // left after a finished frame is decoded as a further frame, whose output follows on from
      // the first.
      if (in.pos == in.size && out.pos < out.size) return true;
    }
  }
  Result<void> finish() override {
    if (pending_ != 0) return fail(corrupt(Coding::Zstd, "truncated stream"));
    return {};
  }

 private:
  ZSTD_DCtx* ctx_;
  std::vector<char> out_;
  std::size_t pending_ = 1;  // no frame seen yet counts as incomplete
};

class ZstdEncoder final : public Encoder {
 public:
  ZstdEncoder() : ctx_(ZSTD_createCCtx()) {}
  ~ZstdEncoder() override { ZSTD_freeCCtx(ctx_); }
  Result<void> init(int level) {
    if (ctx_ == nullptr) return fail("zstd encoder set-up failed");
    // Negative levels and those from 20 to 22 exist in zstd but cannot be reached through this
    // clamp.
    if (ZSTD_isError(ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, std::clamp(level, 1, 19))))
      return fail("zstd encoder refused its level");
    return {};
  }
  Result<void> push(std::string_view input, std::string& out) override { return run(input, out, ZSTD_e_continue); }
  Result<void> finish(std::string& out) override { return run({}, out, ZSTD_e_end); }

 private:
  Result<void> run(std::string_view input, std::string& out, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    char scratch[kEncodeScratch];
    for (;;) {
      ZSTD_outBuffer o{scratch, sizeof scratch, 0};
      std::size_t rc = ZSTD_compressStream2(ctx_, &o, &in, mode);
      if (ZSTD_isError(rc)) return fail(std::string("zstd encoding failed: ") + ZSTD_getErrorName(rc));
      out.append(scratch, o.pos);
      // At the end, rc is the number of bytes still to be flushed, so 0 means the frame is
      // complete. While continuing, it is enough that the input was taken; output still inside the
      // context comes with a later call.
      bool done = mode == ZSTD_e_end ? rc == 0 : in.pos == in.size;
      if (done) return {};
    }
  }
  ZSTD_CCtx* ctx_;
};

// ---- brotli -------------------------------------------------------------------

class BrotliDecoder final : public Decoder {
 public:
  explicit BrotliDecoder(std::size_t piece) : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)), out_(piece) {}
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }
  Result<void> init() { return state_ != nullptr ? Result<void>{} : fail("br decoder set-up failed"); }
  Result<bool> push(std::string_view input, const Sink& sink) override {
    std::size_t avail_in = input.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    for (;;) {
      std::size_t avail_out = out_.size();
      auto* next_out = reinterpret_cast<std::uint8_t*>(out_.data());
      BrotliDecoderResult rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      if (rc == BROTLI_DECODER_RESULT_ERROR)
        return fail(corrupt(Coding::Br, BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_))));
      std::size_t produced = out_.size() - avail_out;
      if (produced > 0 && !sink(std::string_view(out_.data(), produced))) return false;
      // Success means that the brotli stream is complete. Output decoded before surplus input is
      // noticed has already gone to the sink by then.
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        if (avail_in > 0) return fail(corrupt(Coding::Br, "data after the end of the stream"));
        return true;
      }
      // The one result left is a request for more output room, which the next round meets by
      // reusing the buffer from its start.
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
    }
  }
  Result<void> finish() override {
    if (!BrotliDecoderIsFinished(state_)) return fail(corrupt(Coding::Br, "truncated stream"));
    return {};
  }

 private:
  BrotliDecoderState* state_;
  std::vector<char> out_;
};

class BrotliEncoder final : public Encoder {
 public:
  BrotliEncoder() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliEncoder() override { BrotliEncoderDestroyInstance(state_); }
  Result<void> init(int quality) {
    if (state_ == nullptr) return fail("br encoder set-up failed");
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(std::clamp(quality, 0, 11)));
    // Sets a window of 22 bits, about 4 MiB. Parameters have to be set before the first compress
    // call, as brotli refuses them later.
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_LGWIN, 22);
    return {};
  }
  Result<void> push(std::string_view input, std::string& out) override {
    return run(input, out, BROTLI_OPERATION_PROCESS);
  }
  Result<void> finish(std::string& out) override { return run({}, out, BROTLI_OPERATION_FINISH); }

 private:
  Result<void> run(std::string_view input, std::string& out, BrotliEncoderOperation op) {
    std::size_t avail_in = input.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    for (;;) {
      std::uint8_t scratch[kEncodeScratch];
      std::size_t avail_out = sizeof scratch;
      std::uint8_t* next_out = scratch;
      if (!BrotliEncoderCompressStream(state_, op, &avail_in, &next_in, &avail_out, &next_out, nullptr))
        return fail("br encoding failed");
      out.append(reinterpret_cast<char*>(scratch), sizeof scratch - avail_out);
      // Processing ends once the input is taken and no output is waiting, though brotli may still
      // hold data it has not encoded. Finishing ends only when the closing bytes are out as well.
      bool done = op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(state_)
                                                : (avail_in == 0 && !BrotliEncoderHasMoreOutput(state_));
      if (done) return {};
    }
  }
  BrotliEncoderState* state_;
};

// On failure the object is destroyed on return, so each destructor must cope with an init() that
// did not succeed.
template <class T, class... A>
Result<std::unique_ptr<T>> made(std::unique_ptr<T> object, A... init_args) {
  auto ready = object->init(init_args...);
  if (!ready) return std::unexpected(std::move(ready.error()));
  return object;
}

}  // namespace

std::string_view coding_name(Coding coding) {
  switch (coding) {
    case Coding::Zstd: return "zstd";
    case Coding::Br: return "br";
    case Coding::Gzip: return "gzip";
    case Coding::Deflate: return "deflate";
  }
  // Reached only by a value outside the four enumerators.
  return "none";
}

Result<std::unique_ptr<Decoder>> make_decoder(Coding coding, std::size_t max_piece) {
  // A decoder with an empty buffer could never hand on a byte, so a size of 0 becomes 1.
  max_piece = std::max<std::size_t>(max_piece, 1);
  switch (coding) {
    case Coding::Zstd: return made(std::make_unique<ZstdDecoder>(max_piece));
    case Coding::Br: return made(std::make_unique<BrotliDecoder>(max_piece));
    case Coding::Gzip:
    case Coding::Deflate: return made(std::make_unique<ZlibDecoder>(coding, max_piece));
  }
  return fail("unknown coding");
}

// The level is clamped by each encoder to its own scale: 12 stays 12 for zstd but becomes 11 for
// br and 9 for gzip, while 0 is raised to 1 for zstd only.
Result<std::unique_ptr<Encoder>> make_encoder(Coding coding, int level) {
  switch (coding) {
    case Coding::Zstd: return made(std::make_unique<ZstdEncoder>(), level);
    case Coding::Br: return made(std::make_unique<BrotliEncoder>(), level);
    case Coding::Gzip:
    case Coding::Deflate: return made(std::make_unique<ZlibEncoder>(coding), level);
  }
  return fail("unknown coding");
}

Result<std::string> encode_all(Coding coding, int level, std::string_view input) {
  auto encoder = make_encoder(coding, level);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  std::string out;
  if (auto r = (*encoder)->push(input, out); !r) return std::unexpected(std::move(r.error()));
  // The output is not a complete stream before this call. Empty input still yields a valid,
  // non-empty stream, because the framing is written regardless.
  if (auto r = (*encoder)->finish(out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

Result<std::string> decode_all(Coding coding, std::string_view input) {
  auto decoder = make_decoder(coding, 65536);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  std::string out;
  // The sink accepts every piece, so push() cannot return false here and only its error needs
  // checking.
  auto pushed = (*decoder)->push(input, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  // A cut stream passes push() without error and is caught only here. Empty input fails here as
  // well, since no stream ever ended.
  if (auto r = (*decoder)->finish(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace zelm::codec
