/*
 * Builds, compares and prints component values, which all share one layout whatever their kind.
 * Scalars, case indices, flag bits and handle representations go into one 64-bit word, while text,
 * members and a payload have separate storage. The builders go through `num`, which sets the kind
 * and the word, and then fill in what else that kind needs. Equality and printing pick the storage
 * to read from the kind, and for lists also from the byte flag.
 */
#include "wasm/component/value.h"

#include <cstring>
#include <fmt/format.h>

#include "wasm/component/instance.h"

namespace zelm::wasm::component {

Val Val::num(Kind k, std::uint64_t bits) {
  Val v;
  v.kind_ = k;
  v.bits_ = bits;
  return v;
}
Val Val::with_case(Kind k, std::uint32_t index, const Val* payload) {
  Val v = num(k, index);
  // Without a payload `items_` stays empty, which is how `payload()` comes to answer null.
  if (payload) v.items_.push_back(*payload);
  return v;
}
// Keeps the exact bit pattern in the low 32 bits, so 1.0f is stored as 0x3f800000; `as_f32` copies
// it back the same way.
Val Val::f32(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return num(Kind::F32, b);
}
Val Val::f64(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, 8);
  return num(Kind::F64, b);
}
float Val::as_f32() const {
  float f;
  auto b = static_cast<std::uint32_t>(bits_);
  std::memcpy(&f, &b, 4);
  return f;
}
double Val::as_f64() const {
  double d;
  std::memcpy(&d, &bits_, 8);
  return d;
}
Val Val::string(std::string s) {
  Val v = num(Kind::String, 0);
  v.str_ = std::move(s);
  return v;
}
Val Val::list(std::vector<Val> items) {
  Val v = num(Kind::List, 0);
  v.items_ = std::move(items);
  return v;
}
// Only `str_` is filled and `items()` stays empty, so code reading a list must test `is_bytes()`
// first.
Val Val::bytes(std::string data) {
  Val v = num(Kind::List, 0);
  v.str_ = std::move(data);
  v.is_bytes_ = true;
  return v;
}
Val Val::record(std::vector<Val> fields) {
  Val v = num(Kind::Record, 0);
  v.items_ = std::move(fields);
  return v;
}
Val Val::tuple(std::vector<Val> members) {
  Val v = num(Kind::Tuple, 0);
  v.items_ = std::move(members);
  return v;
}
Val Val::variant(std::uint32_t index) { return num(Kind::Variant, index); }
Val Val::variant(std::uint32_t index, Val payload) { return with_case(Kind::Variant, index, &payload); }
Val Val::enum_(std::uint32_t index) { return num(Kind::Enum, index); }
// Option and result keep their case in the same word as variants: none and ok are 0, some and err
// are 1.
Val Val::none() { return num(Kind::Option, 0); }
Val Val::some(Val p) { return with_case(Kind::Option, 1, &p); }
Val Val::ok() { return num(Kind::Result, 0); }
Val Val::ok(Val p) { return with_case(Kind::Result, 0, &p); }
Val Val::err() { return num(Kind::Result, 1); }
Val Val::err(Val p) { return with_case(Kind::Result, 1, &p); }
Val Val::own(std::shared_ptr<ResourceType> rt, std::uint32_t rep) {
  Val v = num(Kind::Own, rep);
  v.resource_ = std::move(rt);
  return v;
}
Val Val::borrow(std::shared_ptr<ResourceType> rt, std::uint32_t rep) {
  Val v = num(Kind::Borrow, rep);
  v.resource_ = std::move(rt);
  return v;
}

bool operator==(const Val& a, const Val& b) {
  if (a.kind_ != b.kind_) return false;
  // A list may be held as bytes or as one `Val` per element; both forms of the same u8 list
  // compare equal, so bytes "\x01\x02" match the list of u8 1 and 2.
  if (a.kind_ == Kind::List && (a.is_bytes_ || b.is_bytes_)) {
    if (a.is_bytes_ && b.is_bytes_) return a.str_ == b.str_;
    const Val& bytes = a.is_bytes_ ? a : b;
    const Val& items = a.is_bytes_ ? b : a;
    if (bytes.str_.size() != items.items_.size()) return false;
    // The cast to unsigned matters: where `char` is signed, byte 0x80 would widen to a huge number
    // and never match the stored 128.
    for (std::size_t i = 0; i < bytes.str_.size(); ++i)
      if (items.items_[i].bits_ != static_cast<std::uint8_t>(bytes.str_[i])) return false;
    return true;
  }
  // Floats compare by bits: a NaN equals an identical NaN, while 0.0 and -0.0 differ. Handles need
  // the same runtime type object as well as the same rep.
  return a.bits_ == b.bits_ && a.str_ == b.str_ && a.items_ == b.items_ && a.resource_ == b.resource_;
}

std::string Val::to_string() const {
  auto join = [&](const char* open, const char* close) {
    std::string s = open;
    for (std::size_t i = 0; i < items_.size(); ++i) s += (i ? ", " : "") + items_[i].to_string();
    return s + close;
  };
  // Adds the payload in parentheses if there is one: variant case 2 holding u8 5 prints as
  // case2(5).
  auto with_payload = [&](std::string head) {
    if (const Val* p = payload()) return head + "(" + p->to_string() + ")";
    return head;
  };
  switch (kind_) {
    case Kind::Bool: return bits_ ? "true" : "false";
    // Signed values were sign-extended to 64 bits when built, so the 64-bit reading prints s8 -1
    // as -1.
    case Kind::S8: case Kind::S16: case Kind::S32: case Kind::S64: return std::to_string(as_s64());
    case Kind::U8: case Kind::U16: case Kind::U32: case Kind::U64: return std::to_string(bits_);
    case Kind::F32: return fmt::format("{}", as_f32());
    case Kind::F64: return fmt::format("{}", as_f64());
    case Kind::Char: return fmt::format("'\\u{{{:x}}}'", bits_);
    case Kind::String: return "\"" + str_ + "\"";
    case Kind::List:
      if (is_bytes_) {
        std::string s = "[";
        for (std::size_t i = 0; i < str_.size(); ++i)
          s += (i ? ", " : "") + std::to_string(static_cast<std::uint8_t>(str_[i]));
        return s + "]";
      }
      return join("[", "]");
    // A value carries no field names, so only the members print, in order.
    case Kind::Record: return join("{", "}");
    case Kind::Tuple: return join("(", ")");
    case Kind::Variant: return with_payload("case" + std::to_string(bits_));
    case Kind::Enum: return "enum" + std::to_string(bits_);
    case Kind::Option: return bits_ ? with_payload("some") : "none";
    case Kind::Result: return with_payload(bits_ ? "err" : "ok");
    case Kind::Flags: return fmt::format("flags({:#x})", bits_);
    case Kind::Own: return fmt::format("own({}, {})", resource_ ? resource_->name() : "?", bits_);
    case Kind::Borrow: return fmt::format("borrow({}, {})", resource_ ? resource_->name() : "?", bits_);
    default: return "?";
  }
}

}  // namespace zelm::wasm::component
