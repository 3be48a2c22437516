// wasm/component/value.h: component-level values, as the host sees them.
//
// A `Val` is one value of a component type: a plain tree that owns its
// strings and members. The canonical ABI lifts guest memory into `Val`s and
// lowers `Val`s into guest memory, driven by the `CType` (types.h), so the
// host never writes flat core values by hand. A `list<u8>` is held as a byte
// string (`bytes()`), not one `Val` per byte.
//
// Handles: an `own` or `borrow` value holds the runtime resource type and the
// resource's representation (`rep`), not a table index; table indices exist
// only inside guests. Values are not tied to a thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/component/types.h"

namespace zelm::wasm::component {

class Val {
 public:
  Val() = default;

  [[nodiscard]] static Val bool_(bool v) { return num(Kind::Bool, v ? 1 : 0); }
  [[nodiscard]] static Val u8(std::uint8_t v) { return num(Kind::U8, v); }
  [[nodiscard]] static Val s8(std::int8_t v) { return num(Kind::S8, static_cast<std::uint64_t>(v)); }
  [[nodiscard]] static Val u16(std::uint16_t v) { return num(Kind::U16, v); }
  [[nodiscard]] static Val s16(std::int16_t v) { return num(Kind::S16, static_cast<std::uint64_t>(v)); }
  [[nodiscard]] static Val u32(std::uint32_t v) { return num(Kind::U32, v); }
  [[nodiscard]] static Val s32(std::int32_t v) { return num(Kind::S32, static_cast<std::uint64_t>(v)); }
  [[nodiscard]] static Val u64(std::uint64_t v) { return num(Kind::U64, v); }
  [[nodiscard]] static Val s64(std::int64_t v) { return num(Kind::S64, static_cast<std::uint64_t>(v)); }
  [[nodiscard]] static Val f32(float v);
  [[nodiscard]] static Val f64(double v);
  // REQUIRES: a Unicode scalar value (the lowering traps otherwise).
  [[nodiscard]] static Val char_(char32_t v) { return num(Kind::Char, v); }
  // REQUIRES: valid UTF-8 (checked when lowered).
  [[nodiscard]] static Val string(std::string v);
  [[nodiscard]] static Val list(std::vector<Val> items);
  // A list<u8> (or list<s8>) held as bytes.
  [[nodiscard]] static Val bytes(std::string data);
  [[nodiscard]] static Val record(std::vector<Val> fields);
  [[nodiscard]] static Val tuple(std::vector<Val> members);
  // Case `index` of a variant, with its payload when the case has one.
  [[nodiscard]] static Val variant(std::uint32_t index);
  [[nodiscard]] static Val variant(std::uint32_t index, Val payload);
  [[nodiscard]] static Val enum_(std::uint32_t index);
  [[nodiscard]] static Val none();
  [[nodiscard]] static Val some(Val v);
  [[nodiscard]] static Val ok();
  [[nodiscard]] static Val ok(Val v);
  [[nodiscard]] static Val err();
  [[nodiscard]] static Val err(Val v);
  // Bit i set = flag i set.
  [[nodiscard]] static Val flags(std::uint32_t bits) { return num(Kind::Flags, bits); }
  [[nodiscard]] static Val own(std::shared_ptr<ResourceType> rt, std::uint32_t rep);
  [[nodiscard]] static Val borrow(std::shared_ptr<ResourceType> rt, std::uint32_t rep);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool as_bool() const { return bits_ != 0; }
  [[nodiscard]] std::uint64_t as_u64() const { return bits_; }
  [[nodiscard]] std::int64_t as_s64() const { return static_cast<std::int64_t>(bits_); }
  [[nodiscard]] std::uint32_t as_u32() const { return static_cast<std::uint32_t>(bits_); }
  [[nodiscard]] std::int32_t as_s32() const { return static_cast<std::int32_t>(bits_); }
  [[nodiscard]] float as_f32() const;
  [[nodiscard]] double as_f64() const;
  [[nodiscard]] char32_t as_char() const { return static_cast<char32_t>(bits_); }
  // String text, or the bytes of a byte list.
  [[nodiscard]] const std::string& str() const { return str_; }
  // Members of a record, tuple or (non-byte) list.
  [[nodiscard]] const std::vector<Val>& items() const { return items_; }
  [[nodiscard]] std::vector<Val>& items() { return items_; }
  [[nodiscard]] bool is_bytes() const { return is_bytes_; }
  // Number of list elements, whichever form holds them.
  [[nodiscard]] std::size_t list_size() const { return is_bytes_ ? str_.size() : items_.size(); }
  // Variant, enum, option (0 none, 1 some), result (0 ok, 1 error): the case.
  [[nodiscard]] std::uint32_t case_index() const { return static_cast<std::uint32_t>(bits_); }
  // The payload of a variant case, some, ok or error; null when none.
  [[nodiscard]] const Val* payload() const { return items_.empty() ? nullptr : &items_[0]; }
  [[nodiscard]] std::uint32_t flag_bits() const { return static_cast<std::uint32_t>(bits_); }
  [[nodiscard]] const std::shared_ptr<ResourceType>& resource_type() const { return resource_; }
  [[nodiscard]] std::uint32_t rep() const { return static_cast<std::uint32_t>(bits_); }

  // Value in a WIT-like notation, for tests and diagnostics.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Val& a, const Val& b);

  // Internal builders used by the canonical ABI.
  [[nodiscard]] static Val num(Kind k, std::uint64_t bits);
  [[nodiscard]] static Val with_case(Kind k, std::uint32_t index, const Val* payload);

 private:
  Kind kind_ = Kind::Bool;
  bool is_bytes_ = false;
  std::uint64_t bits_ = 0;
  std::string str_;
  std::vector<Val> items_;
  std::shared_ptr<ResourceType> resource_;
};

}  // namespace zelm::wasm::component
